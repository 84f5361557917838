// The knowledge-base answer, the status report, the list of stored documents and their removal.
#include "brightwick/core/event_json.h"
#include "brightwick/core/text.h"
#include "brightwick/server/errors.h"
#include "brightwick/server/routes.h"
#include "brightwick/utils/paths.h"
#include "brightwick/server/security.h"

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

}  // namespace

// The listing and removal handlers call this before they touch the index. The query handler does
// not: with the knowledge base off it still answers, only without context.
void require_rag(bool enabled) {
    if (!enabled) throw HttpError(403, "RAG is disabled.");
}

// Hits a.txt "x" and b.txt "y" give the instruction, a blank line, "[Source: a.txt]\nx", a blank
// line and "[Source: b.txt]\ny". Nothing follows the last hit, so a caller that appends more text
// adds its own separator. An empty list would still yield the instruction, which is why the query
// handler returns before this point when nothing was found.
std::string context_block(const std::vector<rag::RetrievalHit>& hits) {
    std::string out = "Use the following context to answer the user:\n\n";
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i) out += "\n\n";
        out += "[Source: " + hits[i].doc_name + "]\n" + hits[i].text;
    }
    return out;
}

std::string augmented_system_prompt(const std::string& system_prompt, const std::vector<rag::RetrievalHit>& hits) {
    std::string out;
    if (!system_prompt.empty()) out += system_prompt + "\n\n";
    return out + context_block(hits);
}

// Changes exactly one of the two prompts, and not idempotently: a second call on the same request
// would put the block in twice. It has to run after retrieval, because with history it rewrites
// user_prompt, which is also the search text.
void add_context(llm::GenerationRequest& request, const std::vector<rag::RetrievalHit>& hits) {
    if (request.history.empty()) {
        request.system_prompt = augmented_system_prompt(request.system_prompt, hits);
    } else {
        request.user_prompt = context_block(hits) + "\n\n" + request.user_prompt;
    }
}

// Built on the first call and kept for the life of the program. The route stores a pointer to it,
// so it must not become a temporary or a per-call object.
const BodySchema& rag_query_request_schema() {
    // Each row gives name, type, whether it is required, default and description. Only user_prompt
    // is required, so it alone has no usable default.
    static const BodySchema schema{"RAGQueryRequest",
                                   {
                                       {"system_prompt", FieldType::String, false, "", "The caller's system prompt"},
                                       {"user_prompt", FieldType::String, true, nullptr, "The question; also the text searched for"},
                                       {"temperature", FieldType::Number, false, 0.7, "Sampling temperature"},
                                       {"max_tokens", FieldType::Integer, false, 512, "Reply length limit"},
                                       {"top_k", FieldType::Integer, false, 4, "Most chunks to retrieve"},
                                       {"history", FieldType::ObjectList, false, json::array(),
                                        "Earlier turns, oldest first, each {role, content}; retrieval uses the prompt alone. With history the "
                                        "retrieved context opens the newest user message; without, it follows the system prompt"},
                                       {"stream", FieldType::Boolean, false, false,
                                        "true: answer with the token stream, after one event with rag_used and context_chunks"},
                                   }};
    return schema;
}

// Combines two kinds of state: the switches, fixed when the route is built, and the model and
// index figures, asked for anew on each request.
Route status_route(const App& app) {
    Route r;
    r.methods = {"GET"};
    r.path = "/api/status";
    r.summary = "Model, knowledge base and API switches";
    r.tag = "service";
    r.response_schema = {{"type", "object"},
                         {"properties",
                          {{"model_loaded", {{"type", "boolean"}}},
                           {"model_path", {{"type", "string"}, {"nullable", true}}},
                           {"rag_enabled", {{"type", "boolean"}}},
                           {"rag_stats", {{"type", "object"}}},
                           {"openai_compat_enabled", {{"type", "boolean"}}},
                           {"device",
                            {{"type", "string"},
                             {"nullable", true},
                             {"description", "Where the loaded model runs: \"CPU\" or the GPU device's name; null while no "
                                             "model is loaded"}}},
                           {"thinking",
                            {{"type", "boolean"},
                             {"nullable", true},
                             {"description", "Whether the loaded model is a thinking model (it reasons before it answers); "
                                             "null while no model is loaded"}}}}},
                         {"description", "When no model can be loaded, a last member model_error says why in a sentence "
                                         "that names the file and the reason (the model file is missing, or its last load "
                                         "failed); it is absent otherwise."}};
    // Copied into the handler by value, so the answer reports the switches as they stood when the
    // route was built. The app itself is captured by reference and has to outlive the route.
    const bool rag_enabled = app.settings().rag_enabled;
    const bool openai = app.settings().openai_compat_enabled;
    r.handler = [&app, rag_enabled, openai](Context& ctx) {
        bool loaded = false;
        std::optional<std::filesystem::path> model_path;  // the active model, which may change
        std::optional<std::string> device;
        std::optional<bool> thinking;
        // This starting value survives only when there is no manager; otherwise the block below
        // replaces it.
        std::optional<std::string> model_error = "Model file missing.";
        if (const auto& manager = app.manager()) {  // none when the model was missing at start
            device = manager->device();
            thinking = manager->supports_thinking();
            // Derived from the device rather than asked separately, so model_loaded is true
            // exactly when device is not null.
            loaded = device.has_value();
            model_path = manager->model_path();
            // A loaded model clears the message. Without one, load_error() may itself be empty,
            // and then model_loaded is false with no model_error beside it.
            model_error = loaded ? std::nullopt : manager->load_error();
        }
        // Present only when there is a reason, after the members clients have always read.
        json stats = json::object();
        // With the knowledge base off the index is not consulted and rag_stats stays an empty
        // object, not null.
        if (rag_enabled) {
            const rag::Stats s = app.rag_index().stats();
            stats = {{"total_chunks", s.total_chunks}, {"total_docs", s.total_docs}};
        }
        // Both arms of each conditional are wrapped in json because they need one common type.
        // Unknown values are written as explicit nulls, so these members are present in every
        // answer.
        json status{{"model_loaded", loaded},
                    {"model_path", model_path ? json(model_path->string()) : json(nullptr)},
                    {"rag_enabled", rag_enabled},
                    {"rag_stats", stats},
                    {"openai_compat_enabled", openai},
                    {"device", device ? json(*device) : json(nullptr)},
                    {"thinking", thinking ? json(*thinking) : json(nullptr)}};
        // ordered_json keeps insertion order, so adding the member here makes it the last one.
        if (model_error) status["model_error"] = *model_error;
        send_json(ctx.response, status);
    };
    return r;
}

// The handler takes one of four ways: knowledge base off, nothing stored, nothing found, or hits.
// The first three pass the request on unchanged with an empty chunk list; only the last adds
// context. All of them finish in the answer lambda, which alone decides between a whole reply and
// a stream.
Route rag_query_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/rag/query";
    r.summary = "Answer from the knowledge base";
    r.tag = "knowledge base";
    r.body = &rag_query_request_schema();
    r.response_schema = {
        {"type", "object"},
        {"properties",
         {{"text", {{"type", "string"}}},
          {"rag_used", {{"type", "boolean"}}},
          {"context_chunks",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"source", {{"type", "string"}}},
                {"text", {{"type", "string"}}},
                {"score", {{"type", "number"}}},
                {"page", {{"type", "integer"}, {"nullable", true}, {"description", "1-based page of the chunk's first character; null for sources without pages"}}}}}}}}},
          {"note", {{"type", "string"}}},
          {"reasoning", {{"type", "string"}, {"description", kReasoningDescription}}}}}};
    // The first literal is wrapped in std::string because kNativeStreamDescription is a plain
    // character pointer, and two pointers cannot be added.
    r.stream_description = std::string("With stream true: first one event with rag_used, context_chunks and (when no "
                                       "context was used) note, as in the whole answer; then the native token stream. ") +
                           kNativeStreamDescription;
    r.refusals = generation_refusals();
    limit_generation_body(r);
    const bool rag_enabled = app.settings().rag_enabled;
    r.handler = [&app, rag_enabled](Context& ctx) {
        const json& b = ctx.body;
        const GenerationAsk ask = read_generation_request(b, RequestShape::native, app.settings());
        const bool stream = ask.stream;

        // Every branch ends in a generation, refused first when there is no model.
        auto answer = [&](llm::GenerationRequest request, json chunks, const char* note) {
            // Both ways below dereference the manager, which is null when there is no model, so
            // this check must stay ahead of them.
            require_model(app.manager() != nullptr);
            // Must be read before chunks is moved into the reply: a moved-from json value is null
            // and counts as empty, which would turn rag_used to false.
            const bool rag_used = !chunks.empty();
            if (!stream) {
                const llm::GenerationResult result = generate_whole(ctx, *app.manager(), request);
                json out = {{"text", result.text}, {"rag_used", rag_used}, {"context_chunks", std::move(chunks)}};
                // A null note leaves the member out. That is the case when context was used and
                // also when the knowledge base is off.
                if (note) out["note"] = note;
                if (!result.reasoning.empty()) out["reasoning"] = result.reasoning;
                send_json(ctx.response, out);
                return;
            }
            // The sources go first, so a streaming client can show them while the reply arrives.
            json sources = {{"rag_used", rag_used}, {"context_chunks", std::move(chunks)}};
            if (note) sources["note"] = note;
            // The sources are framed as one event and passed as the opening, which puts them ahead
            // of the first token. The request is the lambda's own copy, so it can be moved into
            // the stream.
            send_native_stream(ctx.response, app.manager()->generate_stream(std::move(request)), sse_event(sources));
        };

        // No note here, unlike the two other ways without context: a client sees rag_used false
        // and no explanation.
        if (!rag_enabled) return answer(ask.request, json::array(), nullptr);
        rag::RAGIndex& index = app.rag_index();
        // Serves twice: zero ends the search before it starts, and any other count caps top_k
        // below.
        const auto stored = index.stats().total_chunks;
        if (stored == 0) return answer(ask.request, json::array(), "No documents in knowledge base.");
        // No more chunks can be found than are stored: a larger top_k only costs the search room.
        const int top_k = static_cast<int>(std::min<std::int64_t>(int_value(b["top_k"]), stored));
        // Searches with the prompt as the caller sent it; add_context runs later, so the context
        // block never becomes part of its own query.
        const std::vector<rag::RetrievalHit> hits = index.query(ask.request.user_prompt, top_k);
        if (hits.empty()) return answer(ask.request, json::array(), "No relevant chunks found.");
        // The reported chunks and the context given to the model come from the same hits in the
        // same order, so the first chunk listed is the first source in the prompt.
        json chunks = json::array();
        for (const auto& hit : hits)
            chunks.push_back({{"source", hit.doc_name},
                              {"text", hit.text},
                              {"score", hit.score},
                              {"page", hit.page ? json(*hit.page) : json(nullptr)}});
        // ask is const, so the context goes into a copy.
        llm::GenerationRequest request = ask.request;
        add_context(request, hits);
        answer(std::move(request), std::move(chunks), nullptr);
    };
    return r;
}

Route documents_route(const App& app) {
    Route r;
    r.methods = {"GET"};
    r.path = "/api/rag/documents";
    r.summary = "The stored documents, in the order they were first added";
    r.tag = "knowledge base";
    r.response_schema = {
        {"type", "object"},
        {"properties",
         {{"documents",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"doc_name", {{"type", "string"}}},
                {"chunks", {{"type", "integer"}}},
                {"pages", {{"type", "integer"}, {"nullable", true}, {"description", "Pages of a PDF; null otherwise"}}}}}}}}}}}};
    r.refusals = {{403, "The knowledge base is disabled"}};
    // The switch is captured by value when the route is built; the documents are read from the
    // index on each request.
    r.handler = [&app, enabled = app.settings().rag_enabled](Context& ctx) {
        require_rag(enabled);
        // Starts as an array so that an empty knowledge base answers with [] and not null.
        json documents = json::array();
        for (const rag::DocumentInfo& d : app.rag_index().documents())
            documents.push_back({{"doc_name", d.doc_name},
                                 {"chunks", d.chunks},
                                 {"pages", d.pages ? json(*d.pages) : json(nullptr)}});
        send_json(ctx.response, json{{"documents", std::move(documents)}});
    };
    return r;
}

Route remove_document_route(const App& app) {
    // Static, so the handler can use it without capturing it and it still exists after this
    // function has returned.
    static const std::string prefix = "/api/rag/documents/";
    Route r;
    r.methods = {"DELETE"};
    r.path = prefix;
    // Matches any path that begins with r.path; doc_path is the form with the placeholder.
    r.prefix = true;
    r.doc_path = prefix + "{doc_name}";
    r.parameters = json::array({{{"name", "doc_name"},
                                 {"in", "path"},
                                 {"required", true},
                                 {"description", "The document's name as listed (URL-encoded)"},
                                 {"schema", {{"type", "string"}}}}});
    r.summary = "Remove one document from the knowledge base, fitting the index once";
    r.tag = "knowledge base";
    r.response_schema = {{"type", "object"},
                         {"properties", {{"doc_name", {{"type", "string"}}}, {"chunks_removed", {{"type", "integer"}}}}}};
    r.refusals = {{403, "The knowledge base is disabled"}, {404, "No document of that name"}};
    r.handler = [&app, enabled = app.settings().rag_enabled](Context& ctx) {
        require_rag(enabled);
        // The prefix match ensures the path is long enough for substr, which would otherwise
        // throw. "/api/rag/documents/notes.pdf" gives "notes.pdf"; the bare prefix gives an empty
        // name, which ends in the 404 below.
        const std::string name = ctx.request.path.substr(prefix.size());
        // Only names an upload can be stored under are looked up: such a name is one plain file
        // name of safe characters. Nothing else is ever stored, and no path is built from it.
        const bool possible = !name.empty() && text::is_valid_utf8(name) && security::sanitize_filename(name) == name;
        // Zero stands both for a name that cannot be stored and for one the index does not hold,
        // so the client gets the same 404 for either.
        const std::int64_t removed = possible ? app.rag_index().remove_document(name) : 0;
        // The name can still be invalid UTF-8 here, as the check above only skips the lookup; it
        // is made valid before it enters the message.
        if (removed == 0) throw HttpError(404, "Document not found: " + text::to_valid_utf8(name));
        send_json(ctx.response, json{{"doc_name", name}, {"chunks_removed", removed}});
    };
    return r;
}

}  // namespace brightwick::server
