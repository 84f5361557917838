/*
 * Exercises the service's upload endpoints over real HTTP: text extraction for attachments,
 * ingestion into the knowledge base, and batch ingestion. A test builds its settings, starts a
 * service on a loopback port, posts multipart forms through the small helpers here, then checks
 * the status, the JSON body and often the index inside the running service. The fixture redirects
 * the system's temporary directory before the test body runs, so the service has to be created
 * inside the test to receive its files there. Most tests end by looking into that directory while
 * the service is still alive, which shows that cleanup belongs to the request and not to shutdown.
 */
#include "brightwick/attachments/ocr.h"
#include "brightwick/server/routes.h"
#include "raw_connection.h"
#include "service_fixture.h"

#include "attachments/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using json = nlohmann::json;
using quillon::testing::RawConnection;
using quillon::testing::RunningService;
using quillon::testing::ScopedEnv;
using quillon::testing::TempDir;

namespace {

// Counted in bytes. Being constexpr lets kLimit and kLimit + 1 fill size_t members in a braced
// table, a signed-to-unsigned narrowing that is allowed only for constants that fit.
constexpr std::int64_t kLimit = 1000;

// Chunks of 100 with an overlap of 10 start every 90 characters. The chunk counts expected further
// down rest on these two numbers, so changing either means working those out again.
brightwick::config::Settings small_limit(bool rag = true) {
    auto s = RunningService::base_settings();
    s.max_upload_bytes = kLimit;
    s.rag_enabled = rag;
    s.rag_chunk_size = 100;
    s.rag_chunk_overlap = 10;
    return s;
}

// Opens a new client, and so a new connection, for each call. The result is empty when the
// exchange itself fails; an HTTP error status still gives a result.
httplib::Result upload(RunningService& service, const std::string& path, const std::string& content,
                       const std::string& filename, const std::string& field = "file") {
    // The declared content type is the same for every file, so the differences between file kinds
    // in these tests can only come from the name or the bytes.
    httplib::UploadFormDataItems items = {{field, content, filename, "application/octet-stream"}};
    return service.client().Post(path, items);
}

// Uploads go through the system's temporary directory; each test points it at a directory of its
// own so it can see that nothing is left behind.
class Uploads : public ::testing::Test {
protected:
    // Works while a service is running: entries whose name starts with the test prefix are passed
    // over, and whatever else is found counts as a leftover of an upload.
    void expect_temp_dir_empty() const {
        for (const auto& entry : fs::directory_iterator(temp_folder)) {
            // The running service's own data directories live here too.
            if (entry.path().filename().string().rfind("quillon-test-", 0) == 0) continue;
            // Not fatal, so the loop goes on and one run names every leftover.
            ADD_FAILURE() << "left behind: " << entry.path();
        }
    }
    // The order of these three members matters: temp_folder is built from tmp, and tmpdir from
    // temp_folder. Destruction runs in reverse, so the redirection ends before the directory it
    // points at goes away.
    TempDir tmp;
    // Named in scripts no single Windows code page spells, as a user's temporary folder may be.
    fs::path temp_folder = [this] {
        // The folder is a level below tmp, so a test can put files of its own straight into tmp
        // without their being counted as leftovers.
        const fs::path folder = tmp / "\u4E34\u65F6 Zo\u00EB";
        fs::create_directories(folder);
        return folder;
    }();
    quillon::testing::ScopedTempDirectory tmpdir{temp_folder};
};

// Builds exactly n characters by repeating the vocabulary, cutting the surplus and overwriting the
// last character: words(6) grows to "owl tea ", is cut to "owl te" and becomes "owl tx". The final
// x means the text never ends in a space, wherever the cut falls. n must be at least 1, because
// back() on an empty string is undefined.
std::string words(std::size_t n) {
    std::string s;
    const char* vocab[] = {"owl ", "tea ", "river ", "lamp "};
    for (std::size_t i = 0; s.size() < n; ++i) s += vocab[i % 4];
    s.resize(n);
    s.back() = 'x';
    return s;
}

}  // namespace

TEST_F(Uploads, SizeLimitIsInclusiveAndEachEndpointHasItsText) {
    RunningService service(small_limit());
    struct Case {
        const char* path;
        std::size_t size;
        int status;
        const char* detail;
    };
    // Exactly 1000 bytes pass and 1001 are refused. Only the attachment endpoint quotes the limit
    // in its refusal, which is why the text is kept per case; a null detail marks a success whose
    // body is not compared.
    const Case cases[] = {
        {"/api/attachments/extract", kLimit, 200, nullptr},
        {"/api/attachments/extract", kLimit + 1, 413, "File too large. Max 1000 bytes."},
        {"/api/rag/ingest", kLimit, 200, nullptr},
        {"/api/rag/ingest", kLimit + 1, 413, "File too large."},
    };
    for (const auto& c : cases) {
        auto r = upload(service, c.path, words(c.size), "notes.txt");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.size << ": " << r->body;
        if (c.detail) {
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments. The inner pair starts with a string, so the library builds an object and
            // not an array.
            EXPECT_EQ(json::parse(r->body), (json{{"detail", c.detail}}));
        }
    }
    expect_temp_dir_empty();
}

TEST_F(Uploads, LargeUploadIsRefusedWhileArriving) {
    RunningService service(small_limit());
    // Far past the limit: refused from the declared length, without the service storing it.
    const std::string big(8 * 1024 * 1024, 'a');
    for (const char* path : {"/api/attachments/extract", "/api/rag/ingest"}) {
        auto r = upload(service, path, big, "big.txt");
        if (r) {  // the client may also see the connection closed early
            EXPECT_EQ(r->status, 413) << path;
        }
    }
    // Streamed without a declared length (chunked): refused once the count passes the limit.
    auto client = service.client();
    // Counts file content only, not the multipart header. It also serves as the provider's state:
    // zero means that nothing has been sent yet.
    std::size_t sent = 0;
    const std::string boundary = "----quillon-test-boundary";
    auto r = client.Post(
        "/api/attachments/extract",
        [&](std::size_t, httplib::DataSink& sink) {
            // The header goes out once, and the same call carries on to send the first block,
            // after which sent is no longer zero.
            if (sent == 0) {
                const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.txt\"\r\n\r\n";
                sink.write(head.data(), head.size());
            }
            // Reached after 64 blocks of 64 KiB, and only if the service has let the client go on
            // that long. done() ends the chunked body; without it the provider would be called
            // again.
            if (sent >= 4 * 1024 * 1024) {
                const std::string tail = "\r\n--" + boundary + "--\r\n";
                sink.write(tail.data(), tail.size());
                sink.done();
                return true;
            }
            const std::string block(64 * 1024, 'b');
            sent += block.size();
            // A failed write returns false, which makes the client abandon the request. The result
            // is then empty, hence the check on r below.
            return sink.write(block.data(), block.size());
        },
        "multipart/form-data; boundary=" + boundary);
    if (r) {
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(json::parse(r->body), (json{{"detail", "File too large. Max 1000 bytes."}}));
    }
    // Refusing oversized bodies must not cost the service its ability to answer the next request.
    EXPECT_EQ(service.client().Get("/api/health")->status, 200);
    expect_temp_dir_empty();
}

TEST_F(Uploads, DisabledKnowledgeBaseRefusesIngestFirst) {
    RunningService service(small_limit(/*rag=*/false));
    // At 3000 bytes the file is also three times over the limit, so a 403 shows that the switch is
    // considered ahead of the size.
    auto r = upload(service, "/api/rag/ingest", words(kLimit * 3), "notes.txt");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(json::parse(r->body), (json{{"detail", "RAG is disabled."}}));
    // Switching the knowledge base off leaves attachment extraction working.
    r = upload(service, "/api/attachments/extract", "hello", "notes.txt");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["text"], "hello");
}

TEST_F(Uploads, NamesAreCleanedAndDecideTheType) {
    RunningService service(small_limit());
    struct Case {
        const char* filename;
        const char* content;
        int extract_status;
        const char* extract_message;
        const char* text;
        int ingest_status;
    };
    // The two endpoints judge the same file differently. An unsupported type is a 200 with empty
    // text and an explanation when extracted, but a 422 when ingested; blank.txt comes back
    // unchanged from extraction, yet holds nothing to ingest. Extensions match in either case, and
    // CRLF becomes LF. Contents are C strings, so each ends at its first zero byte.
    const Case cases[] = {
        {"", "some words here", 200, "Unsupported file type: ", "", 422},
        {"notes.TXT", "line one\r\nline two", 200, "Plain text read", "line one\nline two", 200},
        {"scan.tif", "II*\0", 200, "Unsupported file type: .tif", "", 422},
        {"../../etc/passwd.md", "# heading", 200, "Plain text read", "# heading", 200},
        {"blank.txt", " \n\t ", 200, "Plain text read", " \n\t ", 422},
        {"guide.rst", "Owls\n====\n", 200, "Plain text read", "Owls\n====\n", 200},
        {"tool.py", "print('owls')", 200, "Plain text read", "print('owls')", 200},
        {"page.HTML", "<p>Owls <b>hunt</b> &amp; sleep</p>", 200, "HTML text extracted", "Owls hunt & sleep\n\n", 200},
    };
    for (const auto& c : cases) {
        auto r = upload(service, "/api/attachments/extract", c.content, c.filename);
        ASSERT_EQ(r->status, c.extract_status) << c.filename;
        const json b = json::parse(r->body);
        EXPECT_EQ(b["message"].get<std::string>(), c.extract_message) << c.filename;
        EXPECT_EQ(b["text"].get<std::string>(), c.text) << c.filename;
        // Null means that OCR played no part in the answer; the image test below expects false
        // instead.
        EXPECT_TRUE(b["ocr_available"].is_null()) << c.filename;
        // Checked on the raw body because the parsed json type sorts its keys: after parsing,
        // "message" would come before "text" whatever the service had sent.
        EXPECT_EQ(r->body.find("{\"text\":"), 0u) << "members in order: " << r->body;
        r = upload(service, "/api/rag/ingest", c.content, c.filename);
        EXPECT_EQ(r->status, c.ingest_status) << c.filename << ": " << r->body;
        if (c.ingest_status == 422) {
            EXPECT_EQ(json::parse(r->body), (json{{"detail", "No text could be extracted from file."}}));
        }
    }
    expect_temp_dir_empty();
}

TEST_F(Uploads, IngestStoresUnderTheCleanedNameAndTwiceMeansTwice) {
    RunningService service(small_limit());
    // 20 characters of sentence plus 300 of filler make 320, with the words to search for in the
    // first chunk.
    const std::string text = "Owls hunt at night. " + words(300);
    json first, second;
    for (json* out : {&first, &second}) {
        auto r = upload(service, "/api/rag/ingest", text, "My Report (final).txt");
        ASSERT_EQ(r->status, 200) << r->body;
        *out = json::parse(r->body);
        EXPECT_EQ(r->body.find("{\"doc_name\":"), 0u);
    }
    // The space and the opening parenthesis become one underscore each, hence the double one in
    // the middle; the dot of the extension stays.
    EXPECT_EQ(first["doc_name"], "My_Report__final_.txt");
    EXPECT_EQ(first["chunks_added"], second["chunks_added"]);
    const int per_upload = first["chunks_added"].get<int>();
    // Windows start at 0, 90, 180 and 270; the last one holds the remaining 50 characters.
    EXPECT_EQ(per_upload, 4) << "320 characters in windows of 100 every 90";
    const auto stats = service.app().rag_index().stats();
    // Chunks add up to 8 over the two uploads, while documents are counted by name and stay at 1.
    EXPECT_EQ(stats.total_chunks, 2 * per_upload);
    EXPECT_EQ(stats.total_docs, 1);
    const auto hits = service.app().rag_index().query("owls hunt at night", 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].doc_name, "My_Report__final_.txt");
    expect_temp_dir_empty();
}

TEST_F(Uploads, MissingFieldAndAccessCheck) {
    auto keyed = small_limit();
    keyed.brightwick_api_key = "k";
    RunningService service(keyed);
    // Sent with the first two requests so that they get past the access check and fail on the form
    // itself. The upload helper sends no such header, so the later two stop at 401 although their
    // forms are complete.
    const httplib::Headers auth = {{"Authorization", "Bearer k"}};
    httplib::UploadFormDataItems other = {{"document", "text", "a.txt", "text/plain"}};
    auto r = service.client().Post("/api/attachments/extract", auth, other);
    EXPECT_EQ(r->status, 422);
    r = service.client().Post("/api/rag/ingest", auth, "{}", "application/json");
    EXPECT_EQ(r->status, 422);
    r = upload(service, "/api/attachments/extract", "hello", "a.txt");
    EXPECT_EQ(r->status, 401);
    r = upload(service, "/api/rag/ingest", "hello", "a.txt");
    EXPECT_EQ(r->status, 401);
    expect_temp_dir_empty();
}

TEST_F(Uploads, ImageWithoutOcrEngine) {
    // No engine anywhere: an empty search path and no bundled copy above an empty directory.
    TempDir nowhere;
    ScopedEnv path("PATH", nowhere.path().string());
    // Both places to search are changed before the probe is reset, so that the next probe sees the
    // empty ones and not an earlier result.
    brightwick::attachments::_set_tesseract_search_start(nowhere.path());
    brightwick::attachments::_reset_tesseract_probe();
    ASSERT_FALSE(brightwick::attachments::_configure_tesseract());

    RunningService service(small_limit());
    // The content is just the eight-byte PNG signature, with no image behind it. The missing
    // engine is reported as a 200 with a message, whereas ingestion below answers 422 because it
    // gets no text.
    auto r = upload(service, "/api/attachments/extract", "\x89PNG\r\n\x1a\n", "photo.PNG");
    ASSERT_EQ(r->status, 200);
    const json b = json::parse(r->body);
    EXPECT_EQ(b["text"], "");
    EXPECT_EQ(b["ocr_available"], false);
    EXPECT_EQ(b["message"],
              "OCR unavailable. Tesseract binaries not found.\nEither place Tesseract in vendor/tesseract/ folder or install Tesseract-OCR system-wide.");
    r = upload(service, "/api/rag/ingest", "\x89PNG\r\n\x1a\n", "photo.png");
    EXPECT_EQ(r->status, 422);
    expect_temp_dir_empty();
    // No scoped object holds this setting, so it is put back by hand, before the directory it
    // names is destroyed at the end of the test.
    brightwick::attachments::_set_tesseract_search_start(std::nullopt);
}

TEST_F(Uploads, IncompleteOrMalformedBodyIsRefusedAndNothingIsKept) {
    RunningService service(small_limit());
    const std::string boundary = "quillon-boundary";
    const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n\r\n";
    // 420 characters, well under the limit of 1000, so size cannot be the reason for a refusal
    // here.
    const std::string content = "Owls hunt at night. " + words(400);
    auto& index = service.app().rag_index();

    // Every announced byte arrives, but the closing boundary never does: what arrived may be any
    // prefix of the file.
    for (const char* path : {"/api/rag/ingest", "/api/attachments/extract"}) {
        // The body is sent as a ready-made string, since the form helper would add the closing
        // boundary by itself.
        auto r = service.client().Post(path, head + content, "multipart/form-data; boundary=" + boundary);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path << ": " << r->body;
        EXPECT_EQ(json::parse(r->body), (json{{"detail", "Upload is incomplete or not a valid multipart form"}})) << path;
    }
    EXPECT_EQ(index.stats().total_chunks, 0) << "a document without its end was stored";

    // The client goes away half-way through the file (no reply can reach it then).
    auto uploads_in_progress = [&] {
        // A receiving upload shows up as a file in the temporary folder, which lets the test
        // follow the request's progress from outside. The service's own directories are left out,
        // as in the fixture's check.
        int n = 0;
        for (const auto& entry : fs::directory_iterator(temp_folder))
            if (entry.path().filename().string().rfind("quillon-test-", 0) != 0) ++n;
        return n;
    };
    {
        // The inner scope ends the connection's life, and with it the client, at the closing
        // brace.
        RawConnection connection("127.0.0.1", service.port());
        const std::string whole = head + content + "\r\n--" + boundary + "--\r\n";
        // The header announces the full 533 bytes but only 266 follow: 89 of part header and 177
        // of the file. The cut has to fall beyond the part header, or no file content would have
        // arrived.
        ASSERT_TRUE(connection.send("POST /api/rag/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n"
                                    "Content-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole.substr(0, whole.size() / 2)));
        // Waits up to ten seconds for the file to appear. Dropping the connection sooner could let
        // the later wait for zero succeed before the upload had even begun.
        for (int i = 0; i < 1000 && uploads_in_progress() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(uploads_in_progress(), 1) << "the half that arrived is being received";
    }
    // The request is over once its temporary file is gone; a handler that went on with the half
    // would store it within milliseconds of that.
    for (int i = 0; i < 1000 && uploads_in_progress() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A document that is not stored gives no event to wait for, so a fixed pause leaves time for a
    // wrong one to turn up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(index.stats().total_chunks, 0) << "the half of a document whose client went away was stored";
    expect_temp_dir_empty();
    EXPECT_EQ(service.client().Get("/api/health")->status, 200);
}

namespace {

// Each pair is a file name and its content. Every part uses the same field name, "file", and keeps
// its place in the list, which the batch answer is compared against.
httplib::Result upload_many(RunningService& service, const std::vector<std::pair<std::string, std::string>>& files) {
    httplib::UploadFormDataItems items;
    for (const auto& [name, content] : files) items.push_back({"file", content, name, "application/octet-stream"});
    return service.client().Post("/api/rag/ingest/batch", items);
}

}  // namespace

// Good, blank, unsupported and oversized files in one request: each answered in request order, the
// failures with the single upload's texts, the good ones stored and fitted once.
TEST_F(Uploads, BatchAnswersEachFileInOrderAndFailuresStopNothing) {
    RunningService service(small_limit());
    const std::string owls = "Owls hunt at night. " + words(300);
    // Together these hold well over 2000 bytes, yet the request is accepted: the limit of 1000
    // applies to each file and not to the batch as a whole.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"notes.txt", owls},
        {"blank.txt", "  \n\t "},
        {"image.xyz", "not a known type"},
        {"huge.txt", words(kLimit + 1)},
        {"limit.md", words(kLimit)},
        {"My Report.txt", "Kettles boil water."},
        {"notes.txt", owls},  // the same name again: stored again, as the single upload does
    };
    auto& index = service.app().rag_index();
    const auto fits_before = index.fit_count();
    auto r = upload_many(service, files);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // The 1000 characters of limit.md give 11 chunks, starting at 0, 90 and so on to 900, where
    // the last window ends exactly at the end of the text. With 4 for each notes.txt and 1 for the
    // short report, the index holds 20.
    const json expected = {{"results",
                            {{{"doc_name", "notes.txt"}, {"chunks_added", 4}},
                             {{"doc_name", "blank.txt"}, {"error", "No text could be extracted from file."}},
                             {{"doc_name", "image.xyz"}, {"error", "No text could be extracted from file."}},
                             {{"doc_name", "huge.txt"}, {"error", "File too large."}},
                             {{"doc_name", "limit.md"}, {"chunks_added", 11}},
                             {{"doc_name", "My_Report.txt"}, {"chunks_added", 1}},
                             {{"doc_name", "notes.txt"}, {"chunks_added", 4}}}}};
    EXPECT_EQ(json::parse(r->body), expected);
    // Parsing loses the order of members, so the raw text is checked for doc_name coming first.
    EXPECT_EQ(r->body.find("{\"results\":[{\"doc_name\":\"notes.txt\",\"chunks_added\":4}"), 0u) << r->body;
    // One fit for five stored files: the index is fitted after the batch, not after each file.
    EXPECT_EQ(index.fit_count(), fits_before + 1);
    EXPECT_EQ(index.stats().total_chunks, 20);
    EXPECT_EQ(index.query("owls hunt", 1).at(0).doc_name, "notes.txt");
    EXPECT_EQ(index.query("kettles boil", 1).at(0).doc_name, "My_Report.txt");

    // The single upload says the same of each refused file.
    for (const auto& [name, content] : {files[1], files[2], files[3]}) {
        auto single = upload(service, "/api/rag/ingest", content, name);
        // Looking an item up by its uploaded name works because cleaning leaves these three names
        // as they are.
        const auto batch_item = std::find_if(expected["results"].begin(), expected["results"].end(),
                                             [&](const json& item) { return item["doc_name"] == name; });
        EXPECT_EQ(json::parse(single->body), (json{{"detail", (*batch_item)["error"]}})) << name;
    }
    expect_temp_dir_empty();
}

TEST_F(Uploads, BatchRefusalsOfTheWholeRequest) {
    auto s = small_limit();
    RunningService service(s);
    // No file part, or not a form at all.
    httplib::UploadFormDataItems other = {{"note", "hello", "", "text/plain"}};
    auto r = service.client().Post("/api/rag/ingest/batch", other);
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(json::parse(r->body), (json{{"detail", "Field 'file' is required"}}));
    r = service.client().Post("/api/rag/ingest/batch", "{}", "application/json");
    EXPECT_EQ(r->status, 422);

    // A declared size past the limit of a batch is refused before any of it is read.
    RawConnection connection("127.0.0.1", service.port());
    // The declared length is 256 MiB plus one byte, and only five bytes of body follow, so an
    // answer can come from the header alone.
    ASSERT_TRUE(connection.send("POST /api/rag/ingest/batch HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 268435457\r\n\r\n--b\r\n"));
    // The text passed here is the tail of the expected body.
    const std::string answer = connection.read(std::chrono::seconds(10), "bytes.\"}");
    EXPECT_NE(answer.find("413"), std::string::npos) << answer;
    EXPECT_NE(answer.find("{\"detail\":\"Batch too large. Max 268435456 bytes.\"}"), std::string::npos) << answer;

    // Knowledge base off: refused first.
    RunningService off(small_limit(/*rag=*/false));
    auto refused = upload_many(off, {{"a.txt", "words"}});
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(json::parse(refused->body), (json{{"detail", "RAG is disabled."}}));
    expect_temp_dir_empty();
}

namespace {

// Writes the archive to disk and reads it back as upload content. Binary mode matters on Windows,
// where text mode would alter the bytes. The archive stays in dir, which must therefore not be the
// folder checked for leftovers.
std::string zip_bytes(const TempDir& dir, const std::string& name, const std::vector<quillon::testing::ZipEntry>& entries) {
    const fs::path path = dir / name;
    quillon::testing::write_zip(path, entries);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Books and office documents through every upload: their text found by a query with its chapter or
// slide as the page, the attachment text the same; a damaged or oversized one refused with 422 and a
// sentence, in the batch too, with nothing of it stored and nothing left behind.
TEST_F(Uploads, BooksAndOfficeDocumentsAreReadAndBrokenOnesRefused) {
    namespace docs = quillon::testing::documents;
    // Starts from the base settings because the archives should not be held to the 1000 bytes used
    // elsewhere.
    auto settings = RunningService::base_settings();
    // Chunks shorter than a chapter, so that the one about owls starts in the owls' chapter.
    settings.rag_chunk_size = 24;
    settings.rag_chunk_overlap = 0;
    RunningService service(settings);
    auto& index = service.app().rag_index();

    const std::string epub = zip_bytes(tmp, "birds.epub", docs::epub());
    auto r = upload(service, "/api/rag/ingest", epub, "birds.epub");
    ASSERT_EQ(r->status, 200) << r->body;
    const auto owl = index.query("hunts at dusk", 1);
    ASSERT_FALSE(owl.empty());
    EXPECT_EQ(owl[0].doc_name, "birds.epub");
    // The page is the chapter's number, so the owls' chapter is the third.
    EXPECT_EQ(owl[0].page, 3);

    const std::string pptx = zip_bytes(tmp, "talk.pptx", docs::pptx());
    const std::string docx = zip_bytes(tmp, "guide.docx", docs::docx());
    // 257 times 1 MiB of zeros is 257 MiB, one more than the limit the message names, while such
    // data packs into very little.
    std::vector<quillon::testing::ZipEntry> bomb = {{"word/document.xml", "<w:document/>"},
                                                    {"zeros", std::string(1 << 20, '\0'), 257}};
    const std::string bomb_bytes = zip_bytes(tmp, "bomb.docx", bomb);
    const std::string too_many = "The file unpacks to more than 256 MiB; Quillon reads at most 256 MiB of a document.";
    r = upload_many(service, {{"talk.pptx", pptx}, {"bomb.docx", bomb_bytes}, {"guide.docx", docx}, {"noise.odt", "not a zip"}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    // Shows that the refusal rests on the unpacked size and not on the size of the upload.
    EXPECT_LT(bomb_bytes.size(), 1u << 20) << "a small file";
    ASSERT_EQ(r->status, 200) << r->body;
    const json results = json::parse(r->body)["results"];
    EXPECT_GT(results[0]["chunks_added"].get<int>(), 0) << r->body;
    EXPECT_EQ(results[1]["error"], too_many);
    EXPECT_GT(results[2]["chunks_added"].get<int>(), 0) << r->body;
    EXPECT_EQ(results[3]["error"], "The file is not an OpenDocument text that can be read: it may be damaged, or protected by a password.");
    const auto swift = index.query("swift returns", 1);
    ASSERT_FALSE(swift.empty());
    EXPECT_EQ(swift[0].doc_name, "talk.pptx");
    EXPECT_EQ(swift[0].page, 2);
    // Taken after the batch, so that the comparison below covers the two single uploads of the
    // same archive.
    const auto docs_stored = index.stats().total_docs;

    r = upload(service, "/api/rag/ingest", bomb_bytes, "bomb.docx");
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(json::parse(r->body), (json{{"detail", too_many}}));
    // Extraction answers 422 here, unlike the 200 it gives for an unsupported type: a known type
    // that cannot be read counts as a failure.
    r = upload(service, "/api/attachments/extract", bomb_bytes, "bomb.docx");
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(index.stats().total_docs, docs_stored);

    r = upload(service, "/api/attachments/extract", docx, "guide.docx");
    ASSERT_EQ(r->status, 200) << r->body;
    // The tab between the two values has to survive extraction.
    EXPECT_NE(json::parse(r->body)["text"].get<std::string>().find("Swift\t12"), std::string::npos) << r->body;
    // Starts with the PDF signature but has no usable document after it, so the failure comes from
    // reading the file and not from its type.
    r = upload(service, "/api/attachments/extract", "%PDF-1.4 broken", "broken.pdf");
    EXPECT_EQ(r->status, 422);
    EXPECT_EQ(json::parse(r->body), (json{{"detail", "The PDF could not be read; the file may be damaged."}}));
    expect_temp_dir_empty();
}
