#include "brightwick/server/body.h"

#include "brightwick/server/errors.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& message) { throw HttpError(422, message); }

// Builds the declared fields of a request body in time linear in its size and without recursion,
// however deep it nests. nlohmann's own builder has two faults with bodies from outside:
//  - it finds each member name by walking the object's members, so an object of n distinct names
//    costs n²/2 comparisons (half a megabyte of names held a worker for ten seconds; the largest
//    accepted body would have held it for hours);
//  - an object grows as a vector of pairs whose name is const, so every reallocation copies the
//    members instead of moving them, and a copy recurses once per level of nesting: a member
//    nested a million levels deep followed by one more member overflowed the stack.
// Here each open object collects its members in a vector that moves them, with an index of their
// names, and becomes an object once it is closed, in one allocation. A repeated name behaves as
// with nlohmann's builder: the member keeps its first place and takes the last value.
//
// Only what the check can use is kept: the contents of undeclared members, of a container given
// where a single value is declared, and of a body that is not an object are read past, not stored.
// What is kept is limited too, in nesting and in the number of values: a document costs some 50
// bytes a value, so the largest accepted body made of tiny values ("[0,0,0,…]") would otherwise take
// over a gigabyte per request, and no real request holds anywhere near a million values.
constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxValues = 1'000'000;

class BodyBuilder {
public:
    BodyBuilder(json& root, const BodySchema& schema) : _root(root), _schema(schema) {}

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(json::number_integer_t v) { return add(v); }
    bool number_unsigned(json::number_unsigned_t v) { return add(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return add(v); }
    bool string(json::string_t& v) { return add(std::move(v)); }
    bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(json::object(), true); }
    bool key(json::string_t& name) {
        if (_skipped > 0) return true;
        Open& top = _open.back();
        if (_open.size() == 1) {
            const Field* field = declared(name);
            _next = !field ? Next::Skip : is_single(field->type) ? Next::Single : Next::Keep;
            if (!field) return true;
        }
        const auto [it, inserted] = top.names.try_emplace(name, top.members.size());
        if (inserted) top.members.emplace_back(std::move(name), nullptr);
        _member = &top.members[it->second].second;
        return true;
    }
    bool end_object() {
        if (_skipped > 0) return close_skipped();
        Open& top = _open.back();
        auto& object = top.value->get_ref<json::object_t&>();
        object.reserve(top.members.size());
        for (auto& [name, value] : top.members) object.emplace_back(std::move(name), std::move(value));
        _open.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::array(), false); }
    bool end_array() {
        if (_skipped > 0) return close_skipped();
        _open.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        // Numbers out of range (1e400) arrive here too, as what they are: not JSON this service takes.
        _error = std::string("Request body is not valid JSON: ") + e.what();
        return false;
    }

    // Why the parse stopped.
    const std::string& error() const { return _error; }

private:
    struct Open {
        json* value = nullptr;
        bool is_object = false;
        // Objects only: the members so far, and name → index among them.
        std::vector<std::pair<std::string, json>> members;
        std::unordered_map<std::string, std::size_t> names;
    };
    // What becomes of the next value of the body's own object.
    enum class Next { Keep, Skip, Single };

    static bool is_single(FieldType type) {
        return type != FieldType::ObjectList && type != FieldType::MessageList && type != FieldType::OptionalObject &&
               type != FieldType::StopTexts && type != FieldType::ChatMessageList && type != FieldType::Any;
    }

    const Field* declared(const std::string& name) const {
        for (const Field& field : _schema.fields)
            if (field.name == name) return &field;
        return nullptr;
    }

    // Whether the value about to start is read past: inside a skipped one, an undeclared member,
    // or anything within a body that is not an object. Consumes the decision for the member.
    bool skipping_next() {
        if (_skipped > 0) return true;
        if (_open.empty()) return false;
        if (!_open.front().is_object) return true;
        if (_open.size() > 1) return false;
        const bool skip = _next == Next::Skip;
        if (skip) _next = Next::Keep;
        return skip;
    }

    bool open(json&& empty, bool is_object) {
        if (too_deep()) return false;
        if (skipping_next()) {
            ++_skipped;
            return true;
        }
        const bool single = _open.size() == 1 && _next == Next::Single;
        json* slot = place(std::move(empty));
        if (!slot) return false;
        if (single) {
            // A container where one value is declared: its kind is enough to refuse it.
            _next = Next::Keep;
            ++_skipped;
            return true;
        }
        _open.emplace_back().value = slot;
        _open.back().is_object = is_object;
        return true;
    }
    bool close_skipped() {
        --_skipped;
        return true;
    }

    // Puts a value where the document expects the next one and returns where it lives. Only the
    // last value of each open container can itself be open, and nothing is added to a container
    // while one of its values is open, so the addresses held in _open stay valid.
    json* place(json&& value) {
        if (++_values > kMaxValues) {
            _error = "Request body holds more than " + std::to_string(kMaxValues) + " values";
            return nullptr;
        }
        if (_open.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Open& top = _open.back();
        if (top.is_object) {
            *_member = std::move(value);
            if (_open.size() == 1) _next = Next::Keep;
            return _member;
        }
        auto& items = top.value->get_ref<json::array_t&>();
        items.push_back(std::move(value));
        return &items.back();
    }
    bool add(json&& value) {
        if (skipping_next()) return true;
        return place(std::move(value)) != nullptr;
    }
    bool too_deep() {
        if (_open.size() + _skipped < kMaxDepth) return false;
        _error = "Request body nests deeper than " + std::to_string(kMaxDepth) + " levels";
        return true;
    }

    json& _root;
    const BodySchema& _schema;
    std::deque<Open> _open;  // a deque never moves its elements
    json* _member = nullptr;
    Next _next = Next::Keep;
    std::size_t _skipped = 0;  // levels open inside a value that is read past
    std::size_t _values = 0;
    std::string _error;
};

const char* type_name(FieldType type) {
    switch (type) {
        case FieldType::String: return "a string";
        case FieldType::Number: return "a number";
        case FieldType::Integer: return "an integer";
        case FieldType::Boolean: return "a boolean";
        case FieldType::ObjectList: return "a list of objects";
        case FieldType::MessageList: return "a list of messages";
        case FieldType::OptionalString: return "a string or null";
        case FieldType::OptionalNumber: return "a number or null";
        case FieldType::OptionalInteger: return "an integer or null";
        case FieldType::OptionalObject: return "an object or null";
        case FieldType::StopTexts: return "a string, a list of strings or null";
        case FieldType::ChatMessageList: return "a list of messages";
        case FieldType::Any: return "a value";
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
        case FieldType::OptionalNumber: return v.is_number() || v.is_null();
        case FieldType::OptionalInteger: return v.is_number_integer() || v.is_null();
        case FieldType::OptionalObject: return v.is_object() || v.is_null();
        case FieldType::StopTexts:
            if (v.is_string() || v.is_null()) return true;
            if (!v.is_array()) return false;
            for (const auto& item : v)
                if (!item.is_string()) return false;
            return true;
        case FieldType::Any: return true;
        case FieldType::ObjectList:
        case FieldType::MessageList:
        case FieldType::ChatMessageList:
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

// Chat messages as described at FieldType::ChatMessageList.
void check_chat_messages(const std::string& field, const json& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& m = list[i];
        const std::string where = "Field '" + field + "' item " + std::to_string(i) + ": ";
        auto text_member = [&](const json& object, const char* member, const std::string& prefix) {
            const auto it = object.find(member);
            if (it == object.end()) refuse(where + "'" + prefix + member + "' is required");
            if (!it->is_string()) refuse(where + "'" + prefix + member + "' must be a string");
        };
        text_member(m, "role", "");
        bool has_calls = false;
        if (const auto calls = m.find("tool_calls"); calls != m.end() && !calls->is_null()) {
            if (!calls->is_array()) refuse(where + "'tool_calls' must be a list of tool calls");
            for (std::size_t k = 0; k < calls->size(); ++k) {
                const json& call = (*calls)[k];
                const std::string prefix = "tool_calls[" + std::to_string(k) + "].";
                if (!call.is_object()) refuse(where + "'" + prefix.substr(0, prefix.size() - 1) + "' must be an object");
                text_member(call, "id", prefix);
                if (const auto type = call.find("type"); type != call.end() && *type != "function")
                    refuse(where + "'" + prefix + "type' must be \"function\"");
                const auto function = call.find("function");
                if (function == call.end() || !function->is_object())
                    refuse(where + "'" + prefix + "function' must be an object");
                text_member(*function, "name", prefix + "function.");
                text_member(*function, "arguments", prefix + "function.");
                // The chat template reads the arguments as JSON; text that is not fails there.
                if (!json::accept(function->at("arguments").get_ref<const std::string&>()))
                    refuse(where + "'" + prefix + "function.arguments' must be a JSON text");
            }
            has_calls = !calls->empty();
        }
        const std::string& role = m["role"].get_ref<const std::string&>();
        const auto content = m.find("content");
        // An assistant's turn that calls tools may have no text.
        const bool content_optional = role == "assistant" && has_calls;
        if (!(content_optional && (content == m.end() || content->is_null()))) text_member(m, "content", "");
        if (role == "tool") text_member(m, "tool_call_id", "");
    }
}

}  // namespace

json check_body(const BodySchema& schema, std::string_view body) {
    json parsed;
    BodyBuilder builder(parsed, schema);
    if (!json::sax_parse(body.begin(), body.end(), &builder)) refuse(builder.error());
    if (!parsed.is_object()) refuse("Request body must be a JSON object");

    json out = json::object();
    // Room for every field up front: a growing object copies its members (see BodyBuilder).
    out.get_ref<json::object_t&>().reserve(schema.fields.size());
    for (const Field& field : schema.fields) {
        const auto it = parsed.find(field.name);
        if (it == parsed.end()) {
            if (field.required) refuse("Field '" + field.name + "' is required");
            out[field.name] = field.default_value;
            continue;
        }
        if (!matches(field.type, *it)) {
            std::string reason = std::string("must be ") + type_name(field.type);
            if (it->is_array() && field.type != FieldType::StopTexts) reason += " (every item an object)";
            refuse("Field '" + field.name + "' " + reason);
        }
        if (field.type == FieldType::MessageList) check_messages(field.name, *it);
        if (field.type == FieldType::ChatMessageList) check_chat_messages(field.name, *it);
        // Moved, never copied: a copy recurses once per level of nesting.
        out[field.name] = std::move(*it);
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
            case FieldType::OptionalNumber: p["type"] = "number"; p["nullable"] = true; break;
            case FieldType::OptionalInteger: p["type"] = "integer"; p["nullable"] = true; break;
            case FieldType::OptionalObject: p["type"] = "object"; p["nullable"] = true; break;
            case FieldType::StopTexts:
                p["oneOf"] = json::array({{{"type", "string"}}, {{"type", "array"}, {"items", {{"type", "string"}}}}});
                p["nullable"] = true;
                break;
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
            case FieldType::ChatMessageList:
                p["type"] = "array";
                p["items"] = {
                    {"type", "object"},
                    {"properties",
                     {{"role", {{"type", "string"}}},
                      {"content", {{"type", "string"}, {"nullable", true},
                                   {"description", "Null or absent only in an assistant message with tool_calls"}}},
                      {"tool_calls",
                       {{"type", "array"},
                        {"items",
                         {{"type", "object"},
                          {"properties",
                           {{"id", {{"type", "string"}}},
                            {"type", {{"type", "string"}, {"enum", {"function"}}}},
                            {"function",
                             {{"type", "object"},
                              {"properties", {{"name", {{"type", "string"}}}, {"arguments", {{"type", "string"}}}}},
                              {"required", {"name", "arguments"}}}}}},
                          {"required", {"id", "function"}}}}}},
                      {"tool_call_id", {{"type", "string"}, {"description", "Required in a message of role \"tool\""}}}}},
                    {"required", {"role"}}};
                break;
            case FieldType::Any: break;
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

int int_value(const json& value) {
    constexpr auto lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    if (value.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), hi));
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), lo, hi));
}

}  // namespace brightwick::server
