// The routes of the service, one factory each; create_app() puts them into the route table in its
// fixed order. Each factory captures what its handler needs from the assembled App, which owns
// the settings, the data directory, the model manager and the knowledge base and outlives its routes.
#pragma once

#include "brightwick/llm/manager.h"
#include "brightwick/rag/index.h"
#include "brightwick/server/app.h"
#include "brightwick/server/context.h"

namespace brightwick::server {

// GET /api/health, POST /api/generate, POST /api/model/unload.
Route health_route(const App& app);
Route generate_route(const App& app);
Route unload_route(const App& app);

// POST /api/attachments/extract, POST /api/rag/ingest, POST /api/rag/ingest/batch.
Route extract_route(const App& app);
Route ingest_route(const App& app);
Route ingest_batch_route(const App& app);

// GET /api/status, POST /api/rag/query, GET /api/rag/documents, DELETE /api/rag/documents/{doc_name}.
Route status_route(const App& app);
Route rag_query_route(const App& app);
Route documents_route(const App& app);
Route remove_document_route(const App& app);

// POST /api/model/select (server/models.h), POST /api/model/load.
Route model_select_route(const App& app);
Route model_load_route(const App& app);

// GET /v1/models, POST /v1/chat/completions, and the catch-all for /v1/ when they are switched off.
Route oai_models_route(const App& app);
Route oai_chat_route(const App& app);
Route oai_disabled_route(const App& app);

// GET /: a short page (HTML for a browser, JSON otherwise) naming the version and pointing to the
// documentation; no access check.
Route front_page_route();

// The declared request bodies.
const BodySchema& generate_request_schema();
const BodySchema& rag_query_request_schema();
const BodySchema& oai_chat_request_schema();

// The system prompt of a knowledge-base answer: the caller's prompt and a blank line (when it is not
// empty), the instruction, then each hit as "[Source: name]\n<text>", hits separated by a blank line.
std::string augmented_system_prompt(const std::string& system_prompt, const std::vector<rag::RetrievalHit>& hits);

// The retrieved context put into a knowledge-base request. Without history, the system prompt
// becomes augmented_system_prompt. With history, the system prompt stays as the caller sent it and
// the same context block (the instruction and the hits) opens the newest user message, followed by
// a blank line: the conversation so far then renders as before, and a model that keeps its context
// reads only the new message and its context.
void add_context(llm::GenerationRequest& request, const std::vector<rag::RetrievalHit>& hits);

// An OpenAI-style conversation folded into what the model manager takes: the last system message,
// the user and assistant turns (the final user turn removed when it is last), and the last user
// message as the prompt.
// A conversation that ends with tool results (role "tool") is kept whole in the history, with no
// user prompt: the model answers the results.
struct FoldedConversation {
    std::string system_prompt;
    std::vector<llm::Message> history;
    std::string user_prompt;
    bool ends_with_user = true;
};
FoldedConversation fold_messages(const nlohmann::ordered_json& messages);

// What a generating route's checked body asks for, read the same way by every such route: the
// conversation (a native body's system_prompt, user_prompt and history, or an OpenAI-style body's
// messages folded as fold_messages does), the sampling (temperature, max_tokens, and stop, top_p
// and seed where the body has them) and whether to stream. Throws std::invalid_argument for a
// history item without a text role or content.
struct GenerationAsk {
    llm::GenerationRequest request;
    bool stream = false;
};
enum class RequestShape { native, openai };
// The thinking of the request follows the THINKING and REASONING_BUDGET settings; an OpenAI-style
// body may change it and add tools and a response format (read_chat_options).
GenerationAsk read_generation_request(const nlohmann::ordered_json& body, RequestShape shape,
                                      const config::Settings& settings);

// The chat options of an OpenAI-style body beyond the conversation: tools, tool_choice,
// parallel_tool_calls, response_format, chat_template_kwargs, reasoning_effort and
// reasoning_budget, over `chat` (the settings' thinking). A malformed member is a 422 naming it;
// a well-formed one that cannot be honoured (a schema no grammar enforces, a named tool that is not
// offered) a 400 naming it.
void read_chat_options(const nlohmann::ordered_json& body, llm::ChatOptions& chat);

// Refuses with 403 "RAG is disabled." when the knowledge base is switched off.
void require_rag(bool enabled);

// Refuses with 503 and `detail` when the service was built without a model file.
void require_model(bool has_model, const char* detail = "Model file missing.");

// The refusals every generating route documents besides the access and body checks.
std::vector<std::pair<int, std::string>> generation_refusals();

// A generating route reads at most this much JSON (a conversation with its tools and schema, far
// more than any context holds); a larger body is refused with 413 before any of it is parsed.
inline constexpr std::size_t kMaxGenerationBody = std::size_t{4} << 20;
// Sets that limit, with its sentence, on a generating route.
void limit_generation_body(Route& route);

// The whole reply of `request`, generated while the client waits; the generation stops as soon as
// the client has gone away (as a stream's does), so that it frees the model for the next request.
llm::GenerationResult generate_whole(Context& ctx, llm::LLMManager& manager, const llm::GenerationRequest& request);

// What the native token stream holds, and the whole answer's reasoning, for the docs.
extern const char* const kNativeStreamDescription;
extern const char* const kReasoningDescription;

// Answers with the native token stream of `stream`: `opening` (framed events, may be empty), one
// event {"token": piece} per piece, then [DONE]; a reply that fails on the way ends with an event
// {"error": text} before [DONE]. Throws, before anything is sent, what preparing the stream throws.
void send_native_stream(httplib::Response& res, llm::LLMManager::Stream stream, std::string opening = {});

// The history items of a request body as message records; throws std::invalid_argument for an item
// without a text `role` or `content`.
std::vector<llm::Message> to_messages(const nlohmann::ordered_json& items);

}  // namespace brightwick::server
