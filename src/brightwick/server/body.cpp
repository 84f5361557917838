#include "brightwick/server/body.h"

#include "brightwick/core/errors.h"

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& message) { throw HttpError(422, message); }

const char* type_name(FieldType type) {
    switch (type) {
        case FieldType::String: return "a string";
        case FieldType::Number: return "a number";
        case FieldType::Integer: return "an integer";
        case FieldType::Boolean: return "a boolean";
        case FieldType::ObjectList: return "a list of objects";
        case FieldType::MessageList: return "a list of messages";
        case FieldType::OptionalString: return "a string or null";
    }
    return "a value";
}

bool matches(FieldType type, const json& v) {
    switch (type) {
        case FieldType::String: return v.is_string();
        case FieldType::Number: return v.is_number();
        case FieldType::Integer: return v.is_number_integer();
        case FieldType::Boolean: return v.is_boolean();
        case FieldType::OptionalString: return v.is_string() || v.is_null();
        case FieldType::ObjectList:
        case FieldType::MessageList:
            if (!v.is_array()) return false;
            for (const auto& item : v)
                if (!item.is_object()) return false;
            return true;
    }
    return false;
}

// Each message needs a text `role` and a text `content`.
void check_messages(const std::string& field, const json& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (const char* member : {"role", "content"}) {
            const auto it = list[i].find(member);
            const std::string where = "Field '" + field + "' item " + std::to_string(i) + ": '" + member + "' ";
            if (it == list[i].end()) refuse(where + "is required");
            if (!it->is_string()) refuse(where + "must be a string");
        }
    }
}

}  // namespace

json check_body(const BodySchema& schema, std::string_view body) {
    json parsed;
    try {
        parsed = json::parse(body.begin(), body.end());
    } catch (const json::parse_error& e) {
        refuse(std::string("Request body is not valid JSON: ") + e.what());
    }
    if (!parsed.is_object()) refuse("Request body must be a JSON object");

    json out = json::object();
    for (const Field& field : schema.fields) {
        const auto it = parsed.find(field.name);
        if (it == parsed.end()) {
            if (field.required) refuse("Field '" + field.name + "' is required");
            out[field.name] = field.default_value;
            continue;
        }
        if (!matches(field.type, *it)) {
            std::string reason = std::string("must be ") + type_name(field.type);
            if (it->is_array()) reason += " (every item an object)";
            refuse("Field '" + field.name + "' " + reason);
        }
        if (field.type == FieldType::MessageList) check_messages(field.name, *it);
        out[field.name] = *it;
    }
    return out;
}

json json_schema(const BodySchema& schema) {
    json properties = json::object();
    json required = json::array();
    for (const Field& field : schema.fields) {
        json p = json::object();
        switch (field.type) {
            case FieldType::String: p["type"] = "string"; break;
            case FieldType::Number: p["type"] = "number"; break;
            case FieldType::Integer: p["type"] = "integer"; break;
            case FieldType::Boolean: p["type"] = "boolean"; break;
            case FieldType::OptionalString: p["type"] = "string"; p["nullable"] = true; break;
            case FieldType::ObjectList:
                p["type"] = "array";
                p["items"] = {{"type", "object"}};
                break;
            case FieldType::MessageList:
                p["type"] = "array";
                p["items"] = {{"type", "object"},
                              {"properties", {{"role", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                              {"required", {"role", "content"}}};
                break;
        }
        if (!field.description.empty()) p["description"] = field.description;
        if (field.required)
            required.push_back(field.name);
        else
            p["default"] = field.default_value;
        properties[field.name] = p;
    }
    json out = {{"title", schema.name}, {"type", "object"}, {"properties", properties}};
    if (!required.empty()) out["required"] = required;
    return out;
}

}  // namespace brightwick::server
