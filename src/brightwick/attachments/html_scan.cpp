#include "brightwick/attachments/html_scan.h"

#include "brightwick/attachments/books.h"
#include "brightwick/core/number_text.h"
#include "brightwick/core/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace brightwick::attachments {
namespace {

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view n) {
    return is_one_of(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                         "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements whose content is not markup: the scanner skips to their end tag.
bool is_raw_text(std::string_view n) {
    return is_one_of(n, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

bool is_formatting(std::string_view n) {
    return is_one_of(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

bool is_heading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// Start tags that close an open paragraph first.
bool closes_paragraph(std::string_view n) {
    return is_heading(n) ||
           is_one_of(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                         "fieldset", "figcaption", "figure", "footer", "form", "header", "hgroup", "hr", "li", "listing",
                         "main", "menu", "nav", "ol", "p", "pre", "section", "summary", "table", "ul", "dd", "dt"});
}

// Where the search for an open paragraph, list item or cell ends.
bool is_scope_boundary(std::string_view n) {
    return is_one_of(n, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "button"});
}

// One open element: its name and, for a formatting element, its entry in the formatting list.
struct Open {
    std::string name;
    long long entry = -1;
};

// One formatting element the parser remembers, to reopen it in the blocks that follow until its
// end tag comes.
struct Entry {
    std::string name;
    std::string key;  // name and attributes: the parser keeps at most three alike
    long long at = -1;  // its place on the stack while open
    bool live = true;
};

class Scanner {
public:
    Scanner(int max_depth, std::size_t max_elements) : _max_depth(max_depth), _max_elements(max_elements) {}

    bool start_tag(const std::string& name, std::string_view attributes) {
        if (is_one_of(name, {"html", "head", "body"})) return true;
        if (closes_paragraph(name)) close_in_scope({"p"}, false);
        if (name == "li") close_in_scope({"li"}, true);
        if (name == "dd" || name == "dt") close_in_scope({"dd", "dt"}, true);
        if (name == "td" || name == "th") close_in_scope({"td", "th"}, true);
        if (name == "tr") close_in_table({"tr"});
        if (name == "thead" || name == "tbody" || name == "tfoot") close_in_table({"thead", "tbody", "tfoot"});
        if (is_heading(name) && !_stack.empty() && is_heading(_stack.back().name)) pop();
        if ((name == "option" || name == "optgroup") && !_stack.empty() && _stack.back().name == "option") pop();
        if (name == "a" || name == "nobr" || name == "button") {
            // A second one closes the first (the parser's answer to <a> inside <a>).
            for (std::size_t i = _stack.size(); i-- > 0;)
                if (_stack[i].name == name) {
                    while (_stack.size() > i) pop();
                    break;
                }
            if (auto& live = _by_name[name]; !live.empty()) forget(live.back());
        }
        if (!closes_paragraph(name) && !reopen()) return false;
        if (is_void(name)) return count(1);
        if (!push(name)) return false;
        if (is_formatting(name)) remember(name, attributes);
        return true;
    }

    void end_tag(const std::string& name) {
        if (is_one_of(name, {"html", "head", "body"})) return;
        for (std::size_t i = _stack.size(); i-- > 0;)
            if (_stack[i].name == name) {
                while (_stack.size() > i) pop();
                break;
            }
        // A formatting element whose end tag came is not reopened, whether or not it was still open.
        if (is_formatting(name)) {
            auto& live = _by_name[name];
            if (!live.empty()) forget(live.back());
        }
    }

    bool text() { return reopen(); }

    HtmlShape shape() const { return {_depth, _elements, _within}; }

private:
    bool count(std::size_t n) {
        _elements += n;
        if (_elements > _max_elements) _within = false;
        return _within;
    }

    bool push(const std::string& name, long long entry = -1) {
        _stack.push_back({name, entry});
        if (entry >= 0) _entries[static_cast<std::size_t>(entry)].at = static_cast<long long>(_stack.size() - 1);
        _depth = std::max(_depth, static_cast<int>(_stack.size()));
        if (_depth > _max_depth) _within = false;
        return count(1) && _within;
    }

    // Pops the top element. A formatting element stays remembered (to be reopened) unless its own
    // end tag came, which end_tag handles.
    void pop() {
        const Open& top = _stack.back();
        if (top.entry >= 0 && static_cast<std::size_t>(top.entry) < _entries.size())
            _entries[static_cast<std::size_t>(top.entry)].at = -1;
        _stack.pop_back();
    }

    // Closes the nearest open element named in `names`, with everything above it, unless a scope
    // boundary (or, for list items and cells, any other block) comes first.
    void close_in_scope(std::initializer_list<std::string_view> names, bool blocks_bound) {
        for (std::size_t i = _stack.size(); i-- > 0;) {
            const std::string& n = _stack[i].name;
            if (is_one_of(n, names)) {
                while (_stack.size() > i) pop();
                return;
            }
            if (is_scope_boundary(n)) return;
            if (blocks_bound && is_one_of(n, {"ul", "ol", "dl", "table", "tr", "tbody", "thead", "tfoot", "select"})) return;
        }
    }

    // Closes the nearest open element named in `names` within the innermost table.
    void close_in_table(std::initializer_list<std::string_view> names) {
        for (std::size_t i = _stack.size(); i-- > 0;) {
            const std::string& n = _stack[i].name;
            if (is_one_of(n, names)) {
                while (_stack.size() > i) pop();
                return;
            }
            if (n == "table" || n == "template") return;
        }
    }

    void remember(const std::string& name, std::string_view attributes) {
        std::string key = name;
        key += ' ';
        key.append(attributes);
        auto& alike = _by_key[key];
        // The parser keeps at most three alike elements; the earliest goes.
        if (alike.size() >= 3) forget(alike.front());
        const auto index = static_cast<long long>(_entries.size());
        _entries.push_back({name, key, static_cast<long long>(_stack.size() - 1), true});
        _stack.back().entry = index;
        _by_key[key].push_back(static_cast<std::size_t>(index));
        _by_name[name].push_back(static_cast<std::size_t>(index));
    }

    void forget(std::size_t index) {
        Entry& e = _entries[index];
        if (!e.live) return;
        e.live = false;
        if (e.at >= 0) _stack[static_cast<std::size_t>(e.at)].entry = -1;
        e.at = -1;
        auto drop = [index](auto& list) {
            const auto it = std::find(list.begin(), list.end(), index);
            if (it != list.end()) list.erase(it);
        };
        drop(_by_key[e.key]);
        drop(_by_name[e.name]);
        while (!_entries.empty() && !_entries.back().live) _entries.pop_back();
    }

    // Reopens the remembered formatting elements that a block closed, as the parser does before
    // text or an inline element: the elements after the last one still open.
    bool reopen() {
        std::size_t first = _entries.size();
        while (first > 0 && (!_entries[first - 1].live || _entries[first - 1].at < 0)) --first;
        for (std::size_t i = first; i < _entries.size(); ++i) {
            if (!_entries[i].live) continue;
            if (!push(_entries[i].name, static_cast<long long>(i))) return false;
        }
        return true;
    }

    int _max_depth;
    std::size_t _max_elements;
    std::vector<Open> _stack;
    std::vector<Entry> _entries;
    std::unordered_map<std::string, std::deque<std::size_t>> _by_key;
    std::unordered_map<std::string, std::vector<std::size_t>> _by_name;
    int _depth = 0;
    std::size_t _elements = 0;
    bool _within = true;
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_' ||
           c == '.';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Case-insensitive search for `what` (lower case) in `s` from `from`.
std::size_t find_ci(std::string_view s, std::string_view what, std::size_t from) {
    if (what.empty() || s.size() < what.size()) return std::string_view::npos;
    for (std::size_t i = from; i + what.size() <= s.size(); ++i) {
        std::size_t k = 0;
        while (k < what.size() && lower_ascii(s[i + k]) == what[k]) ++k;
        if (k == what.size()) return i;
    }
    return std::string_view::npos;
}

// Where a doctype starting at `at` ends (one past its '>'), its internal subset included; and where
// that subset starts and ends (npos when it has none).
struct Doctype {
    std::size_t end;
    std::size_t subset_begin = std::string_view::npos;
    std::size_t subset_end = std::string_view::npos;
};

Doctype doctype_at(std::string_view s, std::size_t at) {
    char quote = 0;
    for (std::size_t i = at; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return {i + 1};
        } else if (c == '[') {
            // The subset runs to its "]" (declarations inside quote their '>' and ']' freely).
            char inner = 0;
            for (std::size_t j = i + 1; j < s.size(); ++j) {
                const char d = s[j];
                if (inner) {
                    if (d == inner) inner = 0;
                } else if (d == '"' || d == '\'') {
                    inner = d;
                } else if (d == ']') {
                    const std::size_t gt = s.find('>', j);
                    return {gt == std::string_view::npos ? s.size() : gt + 1, i, j + 1};
                }
            }
            return {s.size(), i, s.size()};
        }
    }
    return {s.size()};
}

}  // namespace

HtmlShape measure_html(std::string_view s, int max_depth, std::size_t max_elements, const StopCheck& stop) {
    Scanner scanner(max_depth, max_elements);
    std::size_t at = 0, next_check = 0;
    while (at < s.size()) {
        if (at >= next_check) {
            throw_if_stopped(stop);
            next_check = at + (std::size_t{1} << 20);
        }
        const std::size_t lt = s.find('<', at);
        const std::size_t text_end = lt == std::string_view::npos ? s.size() : lt;
        if (std::any_of(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(text_end),
                        [](char c) { return !is_space(c); }) &&
            !scanner.text())
            break;
        if (lt == std::string_view::npos) break;
        at = lt;
        const std::string_view rest = s.substr(at);
        if (rest.substr(0, 4) == "<!--") {
            const std::size_t end = s.find("-->", at + 4);
            at = end == std::string_view::npos ? s.size() : end + 3;
            continue;
        }
        if (rest.size() >= 2 && (rest[1] == '!' || rest[1] == '?')) {
            if (find_ci(rest.substr(0, 9), "<!doctype", 0) == 0) {
                at = doctype_at(s, at).end;
            } else {
                const std::size_t end = s.find('>', at);
                at = end == std::string_view::npos ? s.size() : end + 1;
            }
            continue;
        }
        const bool closing = rest.size() >= 2 && rest[1] == '/';
        std::size_t name_at = at + (closing ? 2 : 1);
        if (name_at >= s.size() || !((s[name_at] | 0x20) >= 'a' && (s[name_at] | 0x20) <= 'z')) {
            // A '<' that starts no tag is text.
            if (!scanner.text()) break;
            at += 1;
            continue;
        }
        std::size_t name_end = name_at;
        while (name_end < s.size() && is_name_char(s[name_end])) ++name_end;
        std::string name = text::ascii_lower(s.substr(name_at, name_end - name_at));
        // Attributes run to the first '>' outside quotes.
        std::size_t i = name_end;
        char quote = 0;
        for (; i < s.size(); ++i) {
            if (quote) {
                if (s[i] == quote) quote = 0;
            } else if (s[i] == '"' || s[i] == '\'') {
                quote = s[i];
            } else if (s[i] == '>') {
                break;
            }
        }
        const std::string_view attributes = s.substr(name_end, std::min(i, s.size()) - name_end);
        at = i < s.size() ? i + 1 : s.size();
        if (closing) {
            scanner.end_tag(name);
            continue;
        }
        // A self-closing slash ends only void elements (and svg's and math's): any other stays open,
        // as the HTML parser has it.
        if (!scanner.start_tag(name, attributes)) break;
        if (name == "plaintext") break;
        if (is_raw_text(name)) {
            const std::size_t end = find_ci(s, "</" + name, at);
            at = end == std::string_view::npos ? s.size() : end;
        }
    }
    return scanner.shape();
}

void check_html_budget(std::string_view page, const StopCheck& stop) {
    const HtmlShape shape = measure_html(page, kMaxHtmlDepth, kMaxHtmlElements, stop);
    if (shape.depth > kMaxHtmlDepth)
        throw DocumentError("The page nests its elements more than " + text::grouped_integer(kMaxHtmlDepth) +
                            " deep (unclosed tags, say); Quillon reads pages nested at most that deep.");
    if (!shape.within_budget)
        throw DocumentError("The page has more than " + text::grouped_integer(static_cast<std::int64_t>(kMaxHtmlElements)) +
                            " elements; Quillon reads pages of at most that many.");
}

std::string without_internal_subset(std::string page) {
    const std::size_t at = find_ci(page, "<!doctype", 0);
    if (at == std::string::npos) return page;
    // Only a doctype before the first element counts.
    const std::size_t first_tag = page.find('<');
    if (first_tag != at) {
        const std::string_view before(page.data(), at);
        for (std::size_t lt = before.find('<'); lt != std::string_view::npos; lt = before.find('<', lt + 1))
            if (lt + 1 < before.size() && before[lt + 1] != '?' && before[lt + 1] != '!') return page;
    }
    const Doctype d = doctype_at(page, at);
    if (d.subset_begin == std::string::npos) return page;
    page.erase(d.subset_begin, d.subset_end - d.subset_begin);
    return page;
}

std::string without_empty_end_tags(std::string page) {
    std::size_t at = page.find("</>");
    if (at == std::string::npos) return page;
    std::string out;
    out.reserve(page.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = page.find("</>", from)) {
        out.append(page, from, at - from);
        from = at + 3;
    }
    out.append(page, from, std::string::npos);
    return out;
}

}  // namespace brightwick::attachments
