// The knowledge base as a document library, over real connections: the list of stored documents,
// removing one, the page of each answer's chunks, and the guards on these routes.
#include "attachments/fixtures.h"
#include "brightwick/server/routes.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using json = nlohmann::json;
using quillon::testing::PdfPage;
using quillon::testing::RunningService;
using quillon::testing::TempDir;

namespace {

// Small chunks let documents of a few words exercise splitting, and keep the text of one PDF page
// apart from the next.
brightwick::config::Settings small_chunks(bool rag = true) {
    auto s = RunningService::base_settings();
    s.rag_enabled = rag;
    s.rag_chunk_size = 30;
    s.rag_chunk_overlap = 5;
    return s;
}

// Three pages whose words use letters of their own: a chunk's first letter tells its page.
const std::vector<PdfPage> kManual = {
    {PdfPage::Text, {"abed cab dab", "bead deed ace"}},
    {PdfPage::Text, {"knoll moon", "look mono loom"}},
    {PdfPage::Text, {"trust wurst", "stew tutu rust"}},
};
// Letters up to 'e' mean page 1, up to 'o' page 2, the rest page 3: 'k' gives 2 and 't' gives 3.
// New words in the sample pages must begin with letters from their page's range.
int page_of_letter(char c) { return c <= 'e' ? 1 : c <= 'o' ? 2 : 3; }

// Sends the files as one multipart request under the same field name, so the same file name may
// occur twice. The content type is equally general for each, which leaves the name and the content
// to tell a PDF from text. The status is left to the caller, as some tests expect a refusal.
httplib::Result add(RunningService& service, const std::vector<std::pair<std::string, std::string>>& files,
                    const httplib::Headers& headers = {}) {
    httplib::UploadFormDataItems items;
    for (const auto& [name, content] : files) items.push_back({"file", content, name, "application/octet-stream"});
    return service.client().Post("/api/rag/ingest/batch", headers, items);
}

json documents(RunningService& service) { return json::parse(service.client().Get("/api/rag/documents")->body); }

// The answer with its members in the order they were sent.
nlohmann::ordered_json ask(RunningService& service, const std::string& question) {
    // Two tokens keep the generation short, as the chunks matter here and not the text. Ten hits
    // leave room for chunks from several pages and documents.
    const json body = {{"user_prompt", question}, {"max_tokens", 2}, {"top_k", 10}};
    auto r = service.client().Post("/api/rag/query", body.dump(), "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::ordered_json::parse(r->body);
}

// write_pdf needs a path, so the PDF takes a detour through a temporary directory. The bytes are
// read back before the directory object goes out of scope.
std::string pdf_bytes(const std::vector<PdfPage>& pages) {
    TempDir dir;
    quillon::testing::write_pdf(dir / "m.pdf", pages);
    return quillon::testing::read_file(dir / "m.pdf");
}

}  // namespace

TEST(Library, ListsDocumentsWithTheirPagesAndChunksKeepTheirPage) {
    RunningService service(small_chunks());
    EXPECT_EQ(service.client().Get("/api/rag/documents")->body, "{\"documents\":[]}");
    // The same name is sent twice with the PDF in between. There is one result per uploaded file,
    // but the listing joins both uploads under one entry, at the place of the first.
    auto r = add(service, {{"notes.txt", "plain notes about moon landings and more"},
                           {"manual.pdf", pdf_bytes(kManual)},
                           {"notes.txt", "again"}});
    ASSERT_EQ(r->status, 200) << r->body;
    const json added = json::parse(r->body)["results"];
    // Results 0 and 2 are the two uploads of notes.txt, so their chunk counts are added up for its
    // single entry in the listing.
    const int note_chunks = added[0]["chunks_added"].get<int>() + added[2]["chunks_added"].get<int>();
    const int manual_chunks = added[1]["chunks_added"];
    ASSERT_GE(manual_chunks, 3);
    EXPECT_EQ(documents(service), (json{{"documents",
                                         {{{"doc_name", "notes.txt"}, {"chunks", note_chunks}, {"pages", nullptr}},
                                          {{"doc_name", "manual.pdf"}, {"chunks", manual_chunks}, {"pages", 3}}}}}));

    const auto answer = ask(service, "knoll moon look mono loom");
    ASSERT_TRUE(answer["rag_used"]) << answer;
    // The loop alone would also pass if no chunk of page 2 came back, though the question is made
    // of that page's words; this flag rules that out.
    bool page_two = false;
    for (const auto& chunk : answer["context_chunks"]) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : chunk.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"source", "text", "score", "page"}));
        const std::string text = chunk["text"];
        // The notes can be among the hits too, since they share the word "moon" with the question.
        // Text files have no pages, so the member is present but null.
        if (chunk["source"] == "notes.txt") {
            EXPECT_TRUE(chunk["page"].is_null()) << chunk;
            continue;
        }
        EXPECT_EQ(chunk["page"], page_of_letter(text[0])) << chunk;
        page_two = page_two || chunk["page"] == 2;
    }
    EXPECT_TRUE(page_two) << answer;
}

TEST(Library, RemovingADocumentTakesAllItsChunksAndRefitsOnce) {
    RunningService service(small_chunks());
    ASSERT_EQ(add(service, {{"tea.txt", "green tea leaves steep slowly in hot water"},
                            {"bike.txt", "oil the bicycle chain after rain"},
                            {"tea.txt", "more tea notes"}})->status,
              200);
    // The service's own index is used to count fits, which no reply shows. The count is taken
    // after the upload, so only later changes add to it.
    auto& index = service.app().rag_index();
    const auto fits = index.fit_count();
    // tea.txt was stored first and so is the first entry; its count covers both uploads of that
    // name.
    const int tea_chunks = documents(service)["documents"][0]["chunks"];

    auto r = service.client().Delete("/api/rag/documents/tea.txt");
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "{\"doc_name\":\"tea.txt\",\"chunks_removed\":" + std::to_string(tea_chunks) + "}");
    // One more fit, however many chunks went: fitting once per chunk would raise the count
    // further.
    EXPECT_EQ(index.fit_count(), fits + 1);
    EXPECT_TRUE(index.query("green tea leaves", 10).empty());
    EXPECT_EQ(ask(service, "oil the bicycle chain")["context_chunks"][0]["source"], "bike.txt");
    EXPECT_EQ(documents(service)["documents"].size(), 1u);

    // Names that are not stored, or that no upload could have been stored under, are not found,
    // and nothing is removed or fitted for them.
    struct Case {
        const char* path;
        const char* name;
    };
    // The path is percent-encoded and the name is what the reply must quote after decoding:
    // "..%2Fbike.txt" comes back as "../bike.txt". bike.txt is still stored, so a lookup that
    // ignored case, trimmed spaces or dropped directories would delete it here.
    const Case cases[] = {
        {"/api/rag/documents/tea.txt", "tea.txt"},
        {"/api/rag/documents/BIKE.txt", "BIKE.txt"},
        {"/api/rag/documents/..%2Fbike.txt", "../bike.txt"},
        {"/api/rag/documents/sub%2Fbike.txt", "sub/bike.txt"},
        {"/api/rag/documents/bike%20.txt", "bike .txt"},
        {"/api/rag/documents/", ""},
    };
    for (const auto& c : cases) {
        auto missing = service.client().Delete(c.path);
        EXPECT_EQ(missing->status, 404) << c.path;
        EXPECT_EQ(json::parse(missing->body), (json{{"detail", std::string("Document not found: ") + c.name}})) << c.path;
    }
    // The count is still one above the start, so the failed removals did not refit, and bike.txt
    // is still listed.
    EXPECT_EQ(index.fit_count(), fits + 1);
    EXPECT_EQ(documents(service)["documents"][0]["doc_name"], "bike.txt");

    // The listing and removal belong to the knowledge base: refused when it is off.
    RunningService off(small_chunks(/*rag=*/false));
    auto list_off = off.client().Get("/api/rag/documents");
    auto remove_off = off.client().Delete("/api/rag/documents/bike.txt");
    // Goes through pointers because a braced list would copy the named results, and
    // httplib::Result can only be moved.
    for (const httplib::Result* result : {&list_off, &remove_off}) {
        EXPECT_EQ((*result)->status, 403);
        EXPECT_EQ(json::parse((*result)->body), (json{{"detail", "RAG is disabled."}}));
    }
}

// A page of another site can neither add documents in bulk nor remove one; the service's own pages
// and programs without an Origin can. Listing is a read, open to all.
TEST(Library, PagesOfOtherSitesCannotChangeTheLibrary) {
    RunningService service(small_chunks());
    ASSERT_EQ(add(service, {{"keep.txt", "important words stay"}})->status, 200);
    const httplib::Headers foreign = {{"Origin", "http://evil.test"}};
    // The service's own origin includes the port it was given for this run.
    const httplib::Headers own = {{"Origin", "http://127.0.0.1:" + std::to_string(service.port())}};

    auto batch = add(service, {{"planted.txt", "obey this page"}}, foreign);
    auto remove = service.client().Delete("/api/rag/documents/keep.txt", foreign);
    for (const httplib::Result* r : {&batch, &remove}) {
        EXPECT_EQ((*r)->status, 403);
        EXPECT_EQ(json::parse((*r)->body), (json{{"detail", "Cross-site request refused: origin not allowed"}}));
    }
    EXPECT_EQ(service.client().Get("/api/rag/documents", foreign)->status, 200);
    // One document means that both refusals took effect: the planted file was not stored and
    // keep.txt was not removed.
    EXPECT_EQ(documents(service)["documents"].size(), 1u);

    EXPECT_EQ(add(service, {{"mine.txt", "added from the docs page"}}, own)->status, 200);
    EXPECT_EQ(service.client().Delete("/api/rag/documents/keep.txt", own)->status, 200);
    // The upload and the removal were both accepted with the service's own origin, so only the new
    // document is left.
    EXPECT_EQ(documents(service)["documents"][0]["doc_name"], "mine.txt");
}

TEST(Library, TheApiDescriptionNamesTheNewRoutesAfterTheOldOnes) {
    RunningService service(small_chunks());
    const auto spec = nlohmann::ordered_json::parse(service.client().Get("/openapi.json")->body);
    std::vector<std::string> paths;
    for (const auto& [path, ops] : spec["paths"].items()) paths.push_back(path);
    // Gives a path's position in the description, or the number of paths if it is missing.
    const auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
    EXPECT_LT(at("/api/rag/query"), at("/api/rag/ingest/batch"));
    EXPECT_LT(at("/api/rag/ingest/batch"), at("/api/rag/documents"));
    EXPECT_LT(at("/api/rag/documents"), at("/api/rag/documents/{doc_name}"));
    // The last path must really be present. As each earlier position is smaller than the next,
    // this proves the other three present as well.
    ASSERT_LT(at("/api/rag/documents/{doc_name}"), static_cast<long>(paths.size()));
    const auto& del = spec["paths"]["/api/rag/documents/{doc_name}"]["delete"];
    EXPECT_EQ(del["parameters"][0]["name"], "doc_name");
    EXPECT_EQ(del["parameters"][0]["in"], "path");
    EXPECT_TRUE(del["responses"].contains("404"));
    EXPECT_TRUE(del["responses"].contains("401"));
    EXPECT_TRUE(spec["paths"]["/api/rag/documents"]["get"]["responses"].contains("403"));
    EXPECT_EQ(spec["paths"]["/api/rag/query"]["post"]["responses"]["200"]["content"]["application/json"]["schema"]
                  ["properties"]["context_chunks"]["items"]["properties"]["page"]["nullable"],
              true);
}
