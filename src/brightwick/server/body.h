// The declared request bodies and the body check that every route with a JSON body runs before
// its handler: not JSON (or nested deeper than 512 levels, or holding over a million values in its
// declared fields), a missing required field or a wrongly
// typed value is a 422 naming the field; members beyond the declared ones are ignored; absent
// optional fields take their defaults. Parsing takes time linear in the body's size.
// Types are strict, as in a typed request model: no text for a number, but an integer is accepted
// where a real number is declared. Pure, thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brightwick::server {

enum class FieldType {
    String,
    Number,   // real number; integers accepted
    Integer,
    Boolean,
    ObjectList,      // a list of JSON objects (their members are checked by the handler)
    MessageList,     // a list of {role, content} objects, both texts, other members ignored
    OptionalString,  // text or null
    OptionalNumber,  // real number or null; integers accepted
    OptionalInteger, // integer or null
    OptionalObject,  // an object (its members are read by the handler) or null
    StopTexts,       // one text, a list of texts, or null
    // A list of chat messages: {role, content} texts, or an assistant's {role, tool_calls} (content
    // null or absent) with its calls {id, type "function", function {name, arguments}}, or a tool
    // result {role "tool", tool_call_id, content}; other members ignored.
    ChatMessageList,
    Any,  // any JSON value (the handler checks it)
};

struct Field {
    std::string name;
    FieldType type;
    bool required = false;
    nlohmann::ordered_json default_value = nullptr;
    std::string description;
};

struct BodySchema {
    std::string name;  // e.g. "GenerateRequest"
    std::vector<Field> fields;
};

// Parses and checks `body`; returns an object holding exactly the declared fields, defaults
// filled in. Throws HttpError(422) whose detail names the field and the reason.
nlohmann::ordered_json check_body(const BodySchema& schema, std::string_view body);

// An integer field as an int. JSON integers have no size limit; values beyond int's range mean
// "as many as possible" (or as few), so they are clamped instead of wrapped.
int int_value(const nlohmann::ordered_json& value);

// The JSON Schema of a body, for the API description.
nlohmann::ordered_json json_schema(const BodySchema& schema);

}  // namespace brightwick::server
