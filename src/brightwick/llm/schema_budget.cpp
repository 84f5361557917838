/*
 * Refuses JSON schemas and grammars that could not be enforced or would grow too large, by
 * throwing ChatOptionsError with the path of the member at fault. The schema check walks the
 * parsed schema depth first, keeps totals of visits and alternatives for the whole walk, and looks
 * at the counts, ranges and patterns of the schemas it reaches. The grammar check limits the
 * text's size, then scans it much as llama.cpp's parser would, with a position and a rule count
 * that the parsing methods share. Both stop at the first problem they find.
 */
#include "brightwick/llm/schema_budget.h"

#include "brightwick/llm/generation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

namespace brightwick::llm {
namespace {

using json = nlohmann::json;

[[noreturn]] void refuse(const std::string& where, const std::string& why) { throw ChatOptionsError(where + ": " + why); }

// A name from the request as part of a member path: control characters written as escapes, so the
// refusal stays one line in the log.
std::string shown(std::string_view key) {
    std::string out;
    for (const char c : key) {
        // The byte is compared as unsigned: with a signed char, the bytes of UTF-8 letters would
        // be negative, fall below 0x20 and be escaped. A tab comes out as \x09, from its high half
        // 0 and low half 9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string number_text(long double value) {
    // Whole numbers print without a fraction, so 5.0 reads "5" and 2.5 reads "2.5". The limit of
    // 1e18 keeps the cast within long long, whose largest value is about 9.2e18.
    if (value == std::floor(value) && std::fabs(value) < 1e18L) return std::to_string(static_cast<long long>(value));
    return json(static_cast<double>(value)).dump();
}

// A bound of a schema as a number, when it is one (the converter's own reading fails on others).
std::optional<long double> number_of(const json& schema, const char* key) {
    const auto it = schema.find(key);
    if (it == schema.end() || !it->is_number()) return std::nullopt;
    // Unsigned is asked first because nlohmann's is_number_integer is also true for unsigned
    // values, and reading one above the int64 maximum as signed would turn it negative.
    if (it->is_number_unsigned()) return static_cast<long double>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return static_cast<long double>(it->get<std::int64_t>());
    return static_cast<long double>(it->get<double>());
}

// A count keyword (minLength, maxItems, ...): a whole number from 0 to what an int holds, which is
// what the converter reads it as.
std::optional<long long> count_of(const json& schema, const char* key, const std::string& where) {
    const std::optional<long double> value = number_of(schema, key);
    // An absent keyword and one that is not a number look the same here: no count, and no refusal.
    // A number must be whole, so 3.0 passes as 3 and 2.5 is refused.
    if (!value) return std::nullopt;
    const std::string at = where + "." + key;
    if (!std::isfinite(static_cast<double>(*value)) || *value != std::floor(*value))
        refuse(at, number_text(*value) + " is not a whole number");
    if (*value < 0) refuse(at, number_text(*value) + " is negative");
    if (*value > INT_MAX) refuse(at, number_text(*value) + " is more than this service can enforce");
    return static_cast<long long>(*value);
}

// The bounds of one schema that no value can satisfy at once, or that need more repetitions than the
// grammar may hold.
void check_counts(const json& schema, const std::string& where, const char* min_key, const char* max_key,
                  const char* what) {
    const std::optional<long long> min = count_of(schema, min_key, where);
    const std::optional<long long> max = count_of(schema, max_key, where);
    if (min && max && *min > *max)
        refuse(where, std::string(min_key) + " " + std::to_string(*min) + " is more than " + max_key + " " +
                          std::to_string(*max) + ", so no " + what + " can satisfy the schema");
    // minProperties is exempt from this limit, though its order against maxProperties is still
    // checked above.
    if (min && *min > kMaxRequiredRepetitions && std::string_view(min_key) != "minProperties")
        refuse(where + "." + min_key, std::to_string(*min) + " is more than the " +
                                          std::to_string(kMaxRequiredRepetitions) + " a schema may require");
}

bool mentions_type(const json& schema, const char* type) {
    const auto it = schema.find("type");
    if (it == schema.end()) return false;
    if (it->is_string()) return *it == type;
    if (it->is_array())
        return std::any_of(it->begin(), it->end(), [&](const json& t) { return t.is_string() && t == type; });
    return false;
}

// minimum, maximum and their exclusive forms: a range that holds no value, and for integers bounds
// the converter can write.
void check_range(const json& schema, const std::string& where) {
    const bool integer = mentions_type(schema, "integer");
    const char* keys[] = {"minimum", "exclusiveMinimum", "maximum", "exclusiveMaximum"};
    std::optional<long double> bound[4];
    for (int i = 0; i < 4; ++i) {
        bound[i] = number_of(schema, keys[i]);
        if (!bound[i]) continue;
        if (!std::isfinite(static_cast<double>(*bound[i]))) refuse(where + "." + keys[i], "is not a finite number");
        if (integer && std::fabs(*bound[i]) > static_cast<long double>(kMaxIntegerBound))
            refuse(where + "." + keys[i], number_text(*bound[i]) + " is beyond the integers this service can enforce");
    }
    // The smallest and largest value allowed; for integers the exclusive bounds move to the next whole number.
    std::optional<long double> low, high;
    std::string low_text, high_text;
    auto take_low = [&](long double value, const std::string& text) {
        if (!low || value > *low) {
            low = value;
            low_text = text;
        }
    };
    auto take_high = [&](long double value, const std::string& text) {
        if (!high || value < *high) {
            high = value;
            high_text = text;
        }
    };
    // Rounding inward lets an empty integer range show up as low above high. With exclusiveMinimum
    // 3 and exclusiveMaximum 4, low becomes floor(3) + 1 = 4 and high ceil(4) - 1 = 3, so the
    // range is refused. With minimum 2.2 and maximum 2.8, low is 3 and high is 2.
    if (bound[0]) take_low(integer ? std::ceil(*bound[0]) : *bound[0], "minimum " + number_text(*bound[0]));
    if (bound[1]) take_low(integer ? std::floor(*bound[1]) + 1 : *bound[1], "exclusiveMinimum " + number_text(*bound[1]));
    if (bound[2]) take_high(integer ? std::floor(*bound[2]) : *bound[2], "maximum " + number_text(*bound[2]));
    if (bound[3]) take_high(integer ? std::ceil(*bound[3]) - 1 : *bound[3], "exclusiveMaximum " + number_text(*bound[3]));
    if (!low || !high) return;
    const bool exclusive = !integer && (low_text.starts_with("exclusive") || high_text.starts_with("exclusive"));
    if (*low > *high || (exclusive && *low == *high))
        refuse(where, low_text + " is more than " + high_text + ", so no " + (integer ? "integer" : "number") +
                          " can satisfy the schema");
}

// One code point of a pattern's character class, as the converter passes it on: an escape of the
// grammar (\xHH, \uHHHH, \UHHHHHHHH, \t, \n, ...) or one UTF-8 character. std::nullopt: an escape the
// converter does not take (it then leaves the pattern unchecked, which the caller refuses anyway).
std::optional<std::uint32_t> class_char(std::string_view p, std::size_t& i) {
    // Moves i past what it read when it returns a value, and leaves it in place on std::nullopt.
    // The caller must pass an i inside p, since p[i] is read at once.
    if (p[i] == '\\') {
        if (i + 1 >= p.size()) return std::nullopt;
        const char kind = p[i + 1];
        std::size_t digits = 0;
        switch (kind) {
            case 'x': digits = 2; break;
            case 'u': digits = 4; break;
            case 'U': digits = 8; break;
            case 't': i += 2; return '\t';
            case 'r': i += 2; return '\r';
            case 'n': i += 2; return '\n';
            case '\\': case '"': case '[': case ']': i += 2; return static_cast<std::uint32_t>(kind);
            default: return std::nullopt;
        }
        // All the digits must be there: \x4 at the end of the text is not read, while \x41 gives 4
        // * 16 + 1 = 65 and moves i on by 4.
        if (i + 2 + digits > p.size()) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t k = i + 2; k < i + 2 + digits; ++k) {
            const char h = p[k];
            const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint32_t>(d);
        }
        i += 2 + digits;
        return value;
    }
    const auto lead = static_cast<unsigned char>(p[i]);
    // The lead byte tells how many bytes the character has; a byte that fits no lead pattern is
    // taken alone with its own value. For the bytes C3 A9, length is 2, the lead leaves 0x03 after
    // the mask 0x1F, and (0x03 << 6) | 0x29 gives 0xE9.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    std::uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < p.size(); ++k)
        value = (value << 6) | (static_cast<unsigned char>(p[i + k]) & 0x3F);
    i = std::min(p.size(), i + length);
    return value;
}

std::string code_point_text(std::uint32_t c) {
    // A space and other characters that would not show in the message are written by number: a
    // space becomes U+0020, while z stays z.
    if (c >= 0x21 && c < 0x7F) return std::string(1, static_cast<char>(c));
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", c);
    return text;
}

// One walk over one schema: the totals and the set of followed references belong to the whole
// walk, so a second run would start from what the first one left. It keeps a reference to the
// root, which must outlive it.
class Walker {
public:
    Walker(const json& root, std::string member) : _root(root), _member(std::move(member)) {}

    void run() { visit(_root, _member, 0, 1); }

private:
    // How many times the converter visits a schema: once per type of a list of types.
    static std::size_t visits_per_type(const json& schema) {
        const auto it = schema.find("type");
        // At least 1, so an empty list of types does not turn the count of everything below it
        // into 0.
        return it != schema.end() && it->is_array() ? std::max<std::size_t>(1, it->size()) : 1;
    }

    void count_visits(std::size_t n, const std::string& where) {
        _visits += n;
        if (_visits > kMaxSchemaVisits)
            refuse(where, "the schema has more than " + std::to_string(kMaxSchemaVisits) + " parts, the most one may have");
    }

    // Two limits apply: one to a single choice, and one to the sum over the schema. Many choices
    // that each stay within the first can still break the second.
    void count_alternatives(std::size_t n, const std::string& where) {
        if (n > kMaxChoiceAlternatives)
            refuse(where, std::to_string(n) + " alternatives are more than the " +
                              std::to_string(kMaxChoiceAlternatives) + " one choice may offer");
        _alternatives += n;
        if (_alternatives > kMaxSchemaAlternatives)
            refuse(where, "the schema offers more than " + std::to_string(kMaxSchemaAlternatives) +
                              " alternatives in all, the most one may offer");
    }

    // The schema a local reference ("#/$defs/x") points to, as the converter follows it.
    const json* resolve(const std::string& ref) const {
        // Only references into this schema are followed; any other gives a null pointer, and the
        // caller then goes no further.
        if (!ref.starts_with("#/")) return nullptr;
        const json* target = &_root;
        std::size_t begin = 2;
        // For "#/$defs/x", begin starts after "#/": the first token is "$defs", begin becomes 8,
        // and the second is "x". At the last token find gives npos, cut down to the size, so begin
        // ends one past the size and the loop stops.
        while (begin <= ref.size()) {
            const std::size_t end = std::min(ref.find('/', begin), ref.size());
            const std::string token = ref.substr(begin, end - begin);
            if (target->is_object()) {
                const auto it = target->find(token);
                if (it == target->end()) return nullptr;
                target = &*it;
            } else if (target->is_array()) {
                // An index into a list has to be digits alone; nine of them at most stay within
                // what std::stoul holds.
                if (token.empty() || token.size() > 9 || !std::all_of(token.begin(), token.end(), ::isdigit)) return nullptr;
                const std::size_t index = std::stoul(token);
                if (index >= target->size()) return nullptr;
                target = &(*target)[index];
            } else {
                return nullptr;
            }
            begin = end + 1;
        }
        return target;
    }

    void visit_each(const json& list, const std::string& where, int depth, std::size_t times) {
        if (list.is_array()) {
            for (std::size_t i = 0; i < list.size(); ++i) visit(list[i], where + "[" + std::to_string(i) + "]", depth, times);
        } else if (list.is_object()) {
            for (const auto& [key, value] : list.items()) visit(value, where + "." + shown(key), depth, times);
        }
    }

    // `times`: how often the converter visits this schema (each list of types above it multiplies).
    void visit(const json& schema, const std::string& where, int depth, std::size_t times) {
        // A schema may also be a plain true or false, as in additionalProperties: false; it holds
        // nothing to check and is not counted.
        if (!schema.is_object()) return;
        if (depth > kMaxSchemaDepth)
            refuse(where, "schemas nest more than " + std::to_string(kMaxSchemaDepth) + " levels deep, the most they may");
        // Lists of types multiply on the way down: a schema with two types whose items have three
        // gives times 1 * 2 = 2, then 2 * 3 = 6. The cap one above the limit still makes
        // count_visits refuse, and it keeps the product from growing from level to level.
        times = std::min(times * visits_per_type(schema), kMaxSchemaVisits + 1);
        count_visits(times, where);

        // Each reference text is followed once in the whole walk, which is what ends the walk of a
        // schema that refers to itself. The target is visited with times 1, whatever the times of
        // the schema that refers to it.
        if (const auto ref = schema.find("$ref"); ref != schema.end()) {
            // The converter follows a reference once and reads nothing else of this schema.
            if (ref->is_string() && _followed.insert(ref->get<std::string>()).second)
                if (const json* target = resolve(ref->get<std::string>())) visit(*target, where + ".$ref", depth + 1, 1);
            return;
        }
        if (const auto type = schema.find("type"); type != schema.end() && type->is_array())
            count_alternatives(type->size(), where + ".type");
        for (const char* key : {"oneOf", "anyOf"}) {
            const auto it = schema.find(key);
            if (it == schema.end()) continue;
            count_alternatives(it->size(), where + "." + key);
            visit_each(*it, where + "." + key, depth + 1, times);
        }
        if (const auto it = schema.find("enum"); it != schema.end()) count_alternatives(it->size(), where + ".enum");

        if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
            std::unordered_set<std::string> required;
            if (const auto r = schema.find("required"); r != schema.end() && r->is_array())
                for (const json& name : *r)
                    if (name.is_string()) required.insert(name.get<std::string>());
            // A property is optional when required does not name it; a name in required with no
            // property of its own changes nothing here. For properties a, b, c and required ["a",
            // "z"], the count is 2.
            const auto optional = static_cast<std::size_t>(std::count_if(
                properties->items().begin(), properties->items().end(),
                [&](const auto& item) { return required.count(item.key()) == 0; }));
            if (optional > kMaxOptionalProperties)
                refuse(where + ".properties", std::to_string(optional) + " optional properties are more than the " +
                                                  std::to_string(kMaxOptionalProperties) + " one object may have");
            if (properties->size() > kMaxProperties)
                refuse(where + ".properties", std::to_string(properties->size()) + " properties are more than the " +
                                                  std::to_string(kMaxProperties) + " one object may have");
            for (const auto& [name, value] : properties->items())
                visit(value, where + ".properties." + shown(name), depth + 1, times);
        }
        if (const auto extra = schema.find("additionalProperties"); extra != schema.end())
            visit(*extra, where + ".additionalProperties", depth + 1, times);
        if (const auto all = schema.find("allOf"); all != schema.end()) {
            count_alternatives(all->size(), where + ".allOf");
            visit_each(*all, where + ".allOf", depth + 1, times);
        }
        for (const char* key : {"items", "prefixItems"}) {
            const auto it = schema.find(key);
            if (it == schema.end()) continue;
            if (it->is_array())
                visit_each(*it, where + "." + key, depth + 1, times);
            else
                visit(*it, where + "." + key, depth + 1, times);
        }

        check_counts(schema, where, "minLength", "maxLength", "string");
        check_counts(schema, where, "minItems", "maxItems", "list");
        check_counts(schema, where, "minProperties", "maxProperties", "object");
        check_range(schema, where);
        if (const auto pattern = schema.find("pattern"); pattern != schema.end() && pattern->is_string())
            check_pattern(pattern->get<std::string>(), where + ".pattern");
    }

    // What in a pattern the converter turns into a grammar that cannot work: a NUL (the grammar is
    // C text), a repetition {m,n} with m above n, a range [z-a], more repetitions or branches than
    // the limits.
    void check_pattern(const std::string& p, const std::string& where) {
        if (p.size() > kMaxPatternBytes)
            refuse(where, "the pattern is longer than " + std::to_string(kMaxPatternBytes) + " bytes, the most one may be");
        if (p.find('\0') != std::string::npos) refuse(where, "a pattern cannot hold a NUL character");
        // Per open group: its branches, and the largest number of repetitions written inside it
        // (repetitions of a repeated group multiply).
        struct Group {
            std::size_t branches = 1;
            long long inner = 1;
        };
        // The first entry stands for the pattern outside all groups. It is never popped, so
        // groups.back() is valid even after an unmatched closing parenthesis.
        std::vector<Group> groups{{}};
        long long closed_inner = 1;  // what the group just closed holds
        bool after_group = false;
        for (std::size_t i = 0; i < p.size();) {
            const char c = p[i];
            bool closes_group = false;
            if (c == '\\') {
                // An escape is stepped over as two characters, so an escaped bracket, brace or bar
                // is not taken as syntax. A backslash at the end carries i past the size, which
                // the loop's condition stops.
                i += 2;
            } else if (c == '[') {
                std::size_t k = i + 1;
                if (k < p.size() && p[k] == '^') ++k;
                while (k < p.size() && p[k] != ']') {
                    const std::optional<std::uint32_t> low = class_char(p, k);
                    if (!low) return;  // an escape the converter does not take: refused as unenforced
                    // A hyphen makes a range only between two characters: in [a-] it stands for
                    // itself. In [z-a], low is 0x7A and high 0x61, so the range is refused.
                    if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
                        ++k;
                        const std::optional<std::uint32_t> high = class_char(p, k);
                        if (!high) return;
                        if (*high < *low)
                            refuse(where, "the range " + code_point_text(*low) + "-" + code_point_text(*high) +
                                              " is backwards, so no character matches it");
                    }
                }
                i = k + 1;
            } else if (c == '(') {
                groups.push_back({});
                ++i;
            } else if (c == ')') {
                if (groups.size() > 1) {
                    // The largest count inside a group passes to the group around it, so nesting
                    // is still seen further out. In (a{10}){30}, the inner count is 10, closing
                    // the group hands on 10, and {30} then asks for 30 * 10 = 300.
                    closed_inner = groups.back().inner;
                    groups.pop_back();
                    groups.back().inner = std::max(groups.back().inner, closed_inner);
                }
                closes_group = true;
                ++i;
            } else if (c == '|') {
                ++groups.back().branches;
                count_alternatives(1, where);
                if (groups.back().branches > kMaxChoiceAlternatives)
                    refuse(where, "more than " + std::to_string(kMaxChoiceAlternatives) +
                                      " alternatives in one group of the pattern, the most one choice may offer");
                ++i;
            } else if (c == '{') {
                const std::size_t close = p.find('}', i);
                if (close == std::string::npos) return;
                const std::string inside = p.substr(i + 1, close - i - 1);
                const std::size_t comma = inside.find(',');
                auto read = [](const std::string& digits) -> std::optional<long long> {
                    // Twelve digits at most keep std::stoll within range; text that is empty or
                    // holds other characters gives no number.
                    if (digits.empty() || digits.size() > 12 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
                        return std::nullopt;
                    return std::stoll(digits);
                };
                const std::optional<long long> min = read(comma == std::string::npos ? inside : inside.substr(0, comma));
                // {3} gives min and max 3, {3,} gives min 3 and no max, and {,5} gives no min and
                // max 5. A missing bound counts as 0 below, and the count is at least 1.
                const std::optional<long long> max = comma == std::string::npos ? min : read(inside.substr(comma + 1));
                const std::string written = "{" + shown(inside) + "}";
                if (min && max && *min > *max)
                    refuse(where, written + " asks for at least " + std::to_string(*min) + " and at most " +
                                      std::to_string(*max) + " repetitions, so no string matches the pattern");
                const long long count = std::max<long long>({1, min.value_or(0), max.value_or(0)});
                const long long repeated = after_group ? closed_inner : 1;
                // count is tested alone first, so the product is formed only from two factors that
                // are each within the limit; the inner counts were tested the same way before they
                // were stored.
                if (count > kMaxRequiredRepetitions || count * repeated > kMaxRequiredRepetitions)
                    refuse(where, written + " asks for more than the " + std::to_string(kMaxRequiredRepetitions) +
                                      " repetitions a pattern may have");
                groups.back().inner = std::max(groups.back().inner, count * repeated);
                i = close + 1;
            } else {
                ++i;
            }
            // A repetition multiplies by the group's count only when it comes directly after the
            // closing parenthesis; in (a{10})b{30}, the b resets this and 30 counts alone.
            after_group = closes_group;
        }
    }

    const json& _root;
    const std::string _member;
    std::size_t _visits = 0;
    std::size_t _alternatives = 0;
    std::set<std::string> _followed;
};

// What llama.cpp's grammar parser would make of a GBNF text, read the way it reads it: the rules it
// would refuse (and then write the whole grammar to the standard error) and the repetitions it would
// expand without end. The parser's own limit: a repetition may require at most 2000 copies, and the
// rules a repeated item holds times its repetitions stay below 2000.
class GrammarScan {
public:
    explicit GrammarScan(std::string_view g) : _g(g) {}

    // Throws std::runtime_error with the reason when the parser would not take the grammar.
    void run() {
        // at() returns a NUL for positions past the end, so a NUL inside the text would look like
        // the end.
        if (_g.find('\0') != std::string_view::npos) throw std::runtime_error("it holds a NUL byte");
        skip_space(true);
        while (_pos < _g.size()) {
            const std::string name = parse_name();
            symbol(name);
            _defined.insert(name);
            skip_space(false);
            if (_g.substr(_pos, 3) != "::=") throw std::runtime_error("a rule without ::=");
            _pos += 3;
            skip_space(true);
            parse_alternates(false);
            // A rule ends at its line break, with \r\n taken as one; anything else left here is
            // text that parse_sequence could not read.
            if (_pos < _g.size() && _g[_pos] == '\r') _pos += _pos + 1 < _g.size() && _g[_pos + 1] == '\n' ? 2 : 1;
            else if (_pos < _g.size() && _g[_pos] == '\n') ++_pos;
            else if (_pos < _g.size()) throw std::runtime_error("text it cannot read after a rule");
            skip_space(true);
        }
        // Used and defined names are compared only after the last rule, because a rule may refer
        // to one that comes later.
        for (const std::string& name : _used)
            if (_defined.count(name) == 0) throw std::runtime_error("the rule " + shown(name) + " is used but not defined");
        if (_defined.count("root") == 0) throw std::runtime_error("it has no root rule");
    }

private:
    static constexpr std::uint64_t kParserLimit = 2000;
    static constexpr std::uint64_t kNoMax = UINT64_MAX;

    char at(std::size_t i) const { return i < _g.size() ? _g[i] : '\0'; }
    static bool word_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || (c >= '0' && c <= '9');
    }

    // Comments are skipped up to their line break, not past it: the break itself is whitespace
    // only when newline_ok is set, so a comment cannot hide the end of a rule.
    void skip_space(bool newline_ok) {
        while (_pos < _g.size()) {
            const char c = _g[_pos];
            if (c == '#') {
                while (_pos < _g.size() && _g[_pos] != '\r' && _g[_pos] != '\n') ++_pos;
            } else if (c == ' ' || c == '\t' || (newline_ok && (c == '\r' || c == '\n'))) {
                ++_pos;
            } else {
                break;
            }
        }
    }

    std::string parse_name() {
        const std::size_t begin = _pos;
        while (word_char(at(_pos))) ++_pos;
        if (_pos == begin) throw std::runtime_error("a rule name is missing");
        return std::string(_g.substr(begin, _pos - begin));
    }

    void symbol(const std::string& name) {
        // A name counts as a rule the first time it is seen, whether it is used or defined there;
        // later uses add nothing.
        if (_symbols_seen.insert(name).second) ++_symbols;
    }

    // One character of a literal or a class, as the parser decodes it.
    std::uint32_t parse_char() {
        if (at(_pos) == '\\') {
            const char kind = at(_pos + 1);
            std::size_t digits = 0;
            switch (kind) {
                case 'x': digits = 2; break;
                case 'u': digits = 4; break;
                case 'U': digits = 8; break;
                case 't': _pos += 2; return '\t';
                case 'r': _pos += 2; return '\r';
                case 'n': _pos += 2; return '\n';
                case '\\': case '"': case '[': case ']': _pos += 2; return static_cast<std::uint32_t>(kind);
                default: throw std::runtime_error("an unknown escape");
            }
            _pos += 2;
            std::uint32_t value = 0;
            for (std::size_t k = 0; k < digits; ++k, ++_pos) {
                const char h = at(_pos);
                const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                if (d < 0) throw std::runtime_error("an escape without its digits");
                value = value * 16 + static_cast<std::uint32_t>(d);
            }
            return value;
        }
        // The loops that look for a closing quote or bracket end here when it is missing: at()
        // would give them a NUL forever, and this throw is what stops them.
        if (_pos >= _g.size()) throw std::runtime_error("an unexpected end");
        std::size_t k = _pos;
        const std::optional<std::uint32_t> c = class_char(_g, k);
        _pos = k;
        return c.value_or(0);
    }

    void parse_alternates(bool nested) {
        parse_sequence(nested);
        while (at(_pos) == '|') {
            ++_pos;
            skip_space(true);
            parse_sequence(nested);
        }
    }

    void parse_sequence(bool nested) {
        bool have_item = false;
        // How many rules the item just read stands for; a repetition multiplies by it. A literal,
        // class, token or name counts as 1, a group as the rules made inside it.
        std::uint64_t previous_rules = 1;
        // `max`: kNoMax when the repetition has no upper bound.
        auto repetition = [&](std::uint64_t min, std::uint64_t max) {
            if (!have_item) throw std::runtime_error("a repetition of nothing");
            // An upper bound above 2000 is treated as none, so {0,5000} is judged as {0,}: total
            // is 1.
            if (max != kNoMax && max > kParserLimit) max = kNoMax;
            const std::uint64_t total = max != kNoMax && max > 0 ? max : (min > 0 ? min : 1);
            if (max != kNoMax && max < min)
                throw std::runtime_error("a repetition of at least " + std::to_string(min) + " and at most " +
                                         std::to_string(max));
            // In a first rule root ::= (a b){3}, the group's own rule and two new names make
            // previous_rules 3, so 3 * 3 = 9 passes and is stored. A {700} there would give 3 *
            // 700 = 2100 and throw.
            if (previous_rules * total >= kParserLimit)
                throw std::runtime_error("a repetition of " + std::to_string(total) + " copies of " +
                                         std::to_string(previous_rules) + " rules, more than it can hold");
            // Each optional copy adds a rule: {2,5} adds 3, and an open end adds 1.
            _symbols += max != kNoMax ? max - min : 1;
            previous_rules *= total;
        };
        while (_pos < _g.size()) {
            const char c = _g[_pos];
            if (c == '"') {
                ++_pos;
                while (at(_pos) != '"') parse_char();
                ++_pos;
                // Outside a group a line break ends the rule, so nested decides whether the space
                // after an item may include one.
                skip_space(nested);
                have_item = true;
                previous_rules = 1;
            } else if (c == '[') {
                ++_pos;
                if (at(_pos) == '^') ++_pos;
                while (at(_pos) != ']') {
                    const std::uint32_t low = parse_char();
                    if (at(_pos) == '-' && at(_pos + 1) != ']') {
                        if (_pos + 1 >= _g.size()) throw std::runtime_error("an unexpected end");
                        ++_pos;
                        const std::uint32_t high = parse_char();
                        if (high < low) throw std::runtime_error("a backwards character range");
                    }
                }
                ++_pos;
                skip_space(nested);
                have_item = true;
                previous_rules = 1;
            } else if (c == '<' || c == '!') {
                if (c == '!') ++_pos;
                if (at(_pos) != '<') throw std::runtime_error("a token without <");
                const std::size_t close = _g.find('>', _pos);
                if (close == std::string_view::npos) throw std::runtime_error("a token without >");
                _pos = close + 1;
                skip_space(nested);
                have_item = true;
                previous_rules = 1;
            } else if (word_char(c)) {
                const std::string name = parse_name();
                symbol(name);
                _used.insert(name);
                skip_space(nested);
                have_item = true;
                previous_rules = 1;
            } else if (c == '(') {
                ++_pos;
                skip_space(true);
                // _symbols also grows in nested groups and repetitions, so the difference taken
                // after the group covers what is inside at any depth.
                const std::uint64_t before = _symbols;
                ++_symbols;  // the group's own rule
                parse_alternates(true);
                previous_rules = std::max<std::uint64_t>(1, _symbols - before);
                if (at(_pos) != ')') throw std::runtime_error("a group without )");
                ++_pos;
                skip_space(nested);
                have_item = true;
            } else if (c == '.') {
                ++_pos;
                skip_space(nested);
                have_item = true;
                previous_rules = 1;
            } else if (c == '*' || c == '+' || c == '?') {
                ++_pos;
                skip_space(nested);
                if (c == '*') repetition(0, kNoMax);
                if (c == '+') repetition(1, kNoMax);
                if (c == '?') repetition(0, 1);
            } else if (c == '{') {
                ++_pos;
                skip_space(nested);
                const std::uint64_t min = parse_int();
                skip_space(nested);
                // {3} sets both bounds to 3; {3,} leaves max at kNoMax, as no digit follows the
                // comma.
                std::uint64_t max = min;
                if (at(_pos) == ',') {
                    ++_pos;
                    skip_space(nested);
                    max = kNoMax;
                    if (at(_pos) >= '0' && at(_pos) <= '9') max = parse_int();
                    skip_space(nested);
                }
                if (at(_pos) != '}') throw std::runtime_error("a repetition without }");
                ++_pos;
                skip_space(nested);
                // An upper bound over the limit can be dropped, but a lower one asks for that many
                // copies, so it is refused outright.
                if (min > kParserLimit) throw std::runtime_error("a repetition of " + std::to_string(min) + " copies");
                repetition(min, max);
            } else {
                // What starts no item ends the sequence and is left for the caller: a bar for
                // parse_alternates, a closing parenthesis for the group, a line break for run.
                break;
            }
        }
    }

    std::uint64_t parse_int() {
        const std::size_t begin = _pos;
        while (at(_pos) >= '0' && at(_pos) <= '9') ++_pos;
        // Eighteen digits at most always fit in 64 bits, so std::stoull cannot overflow.
        if (_pos == begin || _pos - begin > 18) throw std::runtime_error("a repetition count it cannot read");
        return std::stoull(std::string(_g.substr(begin, _pos - begin)));
    }

    std::string_view _g;
    std::size_t _pos = 0;
    std::uint64_t _symbols = 0;
    std::unordered_set<std::string> _symbols_seen, _defined, _used;
};

}  // namespace

void check_schema_budget(const std::string& schema, const std::string& member) {
    // The false asks for no exceptions: text that is not JSON comes back discarded and is passed
    // over here without a refusal, as is a schema that is not an object.
    json parsed = json::parse(schema, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return;
    Walker(parsed, member).run();
}

// Joins lines with "; ", except where a line ends in a colon, an opening parenthesis or a
// semicolon. "x\ny" becomes "x; y", "a:\nb" becomes "a: b", and "f(\ny" becomes "f(y". Blank lines
// add nothing more, since the trailing space is removed first and the semicolon is then already
// there.
std::string one_line(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            if (!out.empty() && !out.ends_with(":") && !out.ends_with("(") && !out.ends_with(";")) out += ";";
            if (!out.empty() && !out.ends_with("(")) out += " ";
        } else if (c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

void check_grammar_budget(const std::string& grammar, const std::string& member) {
    // The size is tested first, so the limit also bounds the length of text the scan has to read.
    if (grammar.size() > kMaxGrammarBytes)
        refuse(member, "the grammar that enforces it would take " + std::to_string(grammar.size() / 1024) +
                           " KiB, more than the " + std::to_string(kMaxGrammarBytes / 1024) + " KiB one reply may have");
    try {
        GrammarScan(grammar).run();
    } catch (const std::runtime_error& e) {
        refuse(member, std::string("the grammar that enforces it cannot be built (") + e.what() + ")");
    }
}

}  // namespace brightwick::llm
