// The body check of every declared request body against an oracle built from its contract (the
// reference JSON parser, the declared types, the nesting limit), and what the handlers then read
// from a body that passed. Input: one byte choosing the schema, then the body.
#include "brightwick/server/errors.h"
#include "brightwick/server/routes.h"
#include "fuzz_check.h"

#include <cstdint>
#include <functional>
#include <string_view>

using json = nlohmann::ordered_json;
namespace server = brightwick::server;
using server::FieldType;

namespace {

// The deepest nesting anywhere in the text, members later replaced by a repeated name included.
struct DepthCounter {
    // current is the number of containers open at this point, and deepest is the highest it has
    // reached. Closing never lowers deepest, so "[[],[[]]]" ends with current back at 0 and
    // deepest at 3.
    std::size_t current = 0, deepest = 0;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool key(json::string_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Returning false stops the parse, so for malformed text deepest covers only what was read up
    // to the error.
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
    bool open() {
        // The increment comes before the comparison, so a lone "{}" already counts as depth 1.
        deepest = std::max(deepest, ++current);
        return true;
    }
    bool close() {
        --current;
        return true;
    }
};

// Counts on parser events rather than on a parsed tree, because a tree no longer shows a replaced
// member: {"a":[[1]],"a":0} is 3 deep here, while the finished object is only 1 deep.
std::size_t depth(std::string_view body) {
    DepthCounter counter;
    json::sax_parse(body.begin(), body.end(), &counter);
    return counter.deepest;
}

// Each contains() must come before its []: on a const json object, reading a missing member with
// [] is undefined rather than null.
bool is_text_message(const json& m) {
    return m.is_object() && m.contains("role") && m["role"].is_string() && m.contains("content") && m["content"].is_string();
}

bool is_text(const json& object, const char* member) { return object.contains(member) && object[member].is_string(); }

// A chat message: a text role; tool calls (when given and not null) a list of {id, type "function"
// or none, function {name, arguments}} with texts; a text content, which an assistant's message
// with calls may leave out or set null; a tool result's text tool_call_id.
bool is_chat_message(const json& m) {
    if (!m.is_object() || !is_text(m, "role")) return false;
    bool calls = false;
    // A null tool_calls counts as left out, so calls stays false and the content is still
    // required.
    if (m.contains("tool_calls") && !m["tool_calls"].is_null()) {
        if (!m["tool_calls"].is_array()) return false;
        for (const auto& call : m["tool_calls"]) {
            if (!call.is_object() || !is_text(call, "id")) return false;
            // A missing type passes, but one that is present must equal "function"; a null or a
            // number is refused.
            if (call.contains("type") && call["type"] != "function") return false;
            if (!call.contains("function") || !call["function"].is_object()) return false;
            if (!is_text(call["function"], "name") || !is_text(call["function"], "arguments")) return false;
        }
        // An empty list is well formed but counts as no calls, so an assistant message with
        // "tool_calls": [] still needs a text content.
        calls = !m["tool_calls"].empty();
    }
    const bool content_optional = m["role"] == "assistant" && calls;
    const bool no_content = !m.contains("content") || m["content"].is_null();
    // The exception covers only absent or null content. A number or a list is refused even from an
    // assistant with calls.
    if (!(content_optional && no_content) && !is_text(m, "content")) return false;
    return m["role"] != "tool" || is_text(m, "tool_call_id");
}

bool has_type(FieldType type, const json& v) {
    switch (type) {
        case FieldType::String: return v.is_string();
        case FieldType::Number: return v.is_number();
        // Goes by how the number is written: 3 is an integer, 3.0 is not.
        case FieldType::Integer: return v.is_number_integer();
        case FieldType::Boolean: return v.is_boolean();
        case FieldType::OptionalString: return v.is_string() || v.is_null();
        case FieldType::OptionalNumber: return v.is_number() || v.is_null();
        case FieldType::OptionalInteger: return v.is_number_integer() || v.is_null();
        case FieldType::OptionalObject: return v.is_object() || v.is_null();
        case FieldType::Any: return true;
        // One text, a list of texts or null; an empty list passes because no item fails.
        case FieldType::StopTexts:
            if (v.is_string() || v.is_null()) return true;
            if (!v.is_array()) return false;
            for (const auto& item : v)
                if (!item.is_string()) return false;
            return true;
        // The three lists share the array and object checks and differ only in what they ask of
        // each item. An empty list passes for all of them.
        case FieldType::ObjectList:
        case FieldType::MessageList:
        case FieldType::ChatMessageList:
            if (!v.is_array()) return false;
            for (const auto& item : v) {
                if (!item.is_object()) return false;
                if (type == FieldType::MessageList && !is_text_message(item)) return false;
                if (type == FieldType::ChatMessageList && !is_chat_message(item)) return false;
            }
            return true;
    }
    return false;
}

// The chat options of an OpenAI body, as its handler reads them: a malformed or impossible member is
// a refusal (422 or 400), never anything else.
void llm_chat_options(const json& body) {
    // The options read are thrown away; only the way the call ends matters. An exception of
    // another type is not caught here, so it ends the run as a crash.
    brightwick::llm::ChatOptions chat;
    try {
        server::read_chat_options(body, chat);
    } catch (const brightwick::server::HttpError& e) {
        FUZZ_CHECK(e.status() == 422 || e.status() == 400, "chat options are refused with 422 or 400");
    }
}

// What the handlers read from a checked body, each the way its handler does.
void read_like_the_handlers(const server::BodySchema& schema, const json& body) {
    // Relies on the body holding each declared field, which the caller has checked, since [] on a
    // const object needs the member to exist.
    for (const auto& field : schema.fields) {
        const json& v = body[field.name];
        switch (field.type) {
            case FieldType::String: (void)v.get<std::string>(); break;
            case FieldType::Number: (void)v.get<double>(); break;
            case FieldType::Integer: (void)v.get<int>(); break;
            case FieldType::Boolean: (void)v.get<bool>(); break;
            default: break;
        }
    }
    if (body.contains("history")) {
        bool all_text = true;
        // Stays false after the first unfit item, and is true for an empty history, which
        // to_messages must then accept.
        for (const auto& item : body["history"]) all_text = all_text && is_text_message(item);
        bool threw = false;
        try {
            const auto messages = server::to_messages(body["history"]);
            FUZZ_CHECK(messages.size() == body["history"].size(), "one message per history item");
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        FUZZ_CHECK(threw == !all_text, "to_messages refuses exactly the items without text role and content");
    }
    if (body.contains("messages")) {
        const server::FoldedConversation folded = server::fold_messages(body["messages"]);
        std::string system, user, last_role;
        std::size_t turns = 0;
        // Works out the expected folding separately. Later messages overwrite earlier ones, so the
        // last system and user texts win. Roles outside the four named here count as no turn.
        for (const auto& m : body["messages"]) {
            const std::string role = m["role"];
            if (role == "system") system = m["content"];
            if (role == "user") user = m["content"];
            if (role == "user" || role == "assistant" || role == "tool") {
                ++turns;
                last_role = role;
            }
        }
        FUZZ_CHECK(folded.system_prompt == system, "the last system message is the system prompt");
        // Tool results to answer leave no user prompt: the conversation goes as it stands.
        FUZZ_CHECK(folded.user_prompt == (last_role == "tool" ? "" : user), "the last user message is the prompt");
        // This is expected to be true after a final assistant message too, not just after a user
        // one.
        FUZZ_CHECK(folded.ends_with_user == (last_role != "tool"), "only tool results end a conversation otherwise");
        // For system, user, assistant, user there are 3 turns and 2 stay in the history; for
        // system, user, assistant both turns stay, although the user text is also the prompt.
        FUZZ_CHECK(folded.history.size() == turns - (last_role == "user" ? 1 : 0),
                   "history holds the turns but a final user one");
        llm_chat_options(body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The order and number of entries give the first byte its meaning, so changing them makes
    // saved inputs test another schema.
    const std::function<const server::BodySchema&()> schemas[] = {server::generate_request_schema, server::rag_query_request_schema,
                                                                  server::oai_chat_request_schema};
    // For example, a first byte of 4 gives 4 % 3 = 1, the RAG query schema.
    const server::BodySchema& schema = schemas[data[0] % 3]();
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    // With exceptions off, malformed text, an empty body included, comes back as a discarded
    // value, which the next line tests first.
    const json reference = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    // The limit is inclusive: 512 levels pass and 513 are refused.
    bool expect_valid = !reference.is_discarded() && reference.is_object() && depth(body) <= 512;
    if (expect_valid) {
        for (const auto& field : schema.fields) {
            const auto it = reference.find(field.name);
            // An absent field matters only if it is required, but a present one must have its
            // declared type even when optional.
            if (it == reference.end() ? field.required : !has_type(field.type, *it)) expect_valid = false;
        }
    }

    json checked;
    try {
        checked = server::check_body(schema, body);
    } catch (const brightwick::server::HttpError& e) {
        FUZZ_CHECK(!expect_valid, std::string("refused a usable body: ") + e.what() + "\n" + quillon::fuzz::printable(body));
        FUZZ_CHECK(e.status() == 422, "refusals are 422");
        FUZZ_CHECK(std::string_view(e.what()).size() > 0, "a refusal says why");
        return 0;
    }
    FUZZ_CHECK(expect_valid, "accepted a body the contract refuses: " + quillon::fuzz::printable(body));
    // Undeclared members must have been dropped. The equal sizes also keep out within the object
    // in the loop below, which steps once per field.
    FUZZ_CHECK(checked.is_object() && checked.size() == schema.fields.size(), "exactly the declared fields");
    auto out = checked.begin();
    for (const auto& field : schema.fields) {
        FUZZ_CHECK(out.key() == field.name, "fields in their declared order");
        const auto it = reference.find(field.name);
        // An absent optional field must come out as its default, so the handlers find every
        // declared name.
        FUZZ_CHECK(*out == (it == reference.end() ? field.default_value : *it),
                   "field '" + field.name + "' as the reference parser reads it: " + quillon::fuzz::printable(body));
        ++out;
    }
    read_like_the_handlers(schema, checked);
    return 0;
}
