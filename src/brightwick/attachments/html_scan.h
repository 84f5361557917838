// What an HTML or XHTML page is checked for before MuPDF's reader sees it. That reader builds the
// whole tree and walks it recursively: a page nested thousands deep (unclosed tags are enough)
// overflows the stack, and hundreds of thousands of open elements take gigabytes. So the page is
// first read by a small scanner of our own that follows the HTML parser's main rules (void
// elements, tags that close an open paragraph or list item, formatting elements reopened in each
// new block) closely enough to know, or overestimate, how deep the tree gets and how many elements
// it holds; it stops at the first limit passed. Pure functions; safe on any thread.
#pragma once

#include "brightwick/attachments/stop.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace brightwick::attachments {

// The deepest nesting of elements MuPDF's reader is given (browsers stop at 512; real pages stay
// far below 100), and the most elements in one page.
inline constexpr int kMaxHtmlDepth = 256;
inline constexpr std::size_t kMaxHtmlElements = 500000;

struct HtmlShape {
    int depth = 0;              // the deepest nesting seen (up to where the scan stopped)
    std::size_t elements = 0;   // elements the tree would hold (up to where the scan stopped)
    bool within_budget = true;  // false: a limit was passed and the scan stopped there
};

// The shape of `page` as far as the limits allow. `stop` is asked now and then.
HtmlShape measure_html(std::string_view page, int max_depth = kMaxHtmlDepth,
                       std::size_t max_elements = kMaxHtmlElements, const StopCheck& stop = {});

// Throws DocumentError with a sentence for the person who sent the page when it passes a limit.
void check_html_budget(std::string_view page, const StopCheck& stop = {});

// The page with the internal subset of its doctype (the "[ <!ENTITY …> ]" an XHTML page may carry)
// left out: the HTML parser ends the doctype at its first '>' and would show the rest as text.
std::string without_internal_subset(std::string page);

// The page without empty end tags ("</>"), which the HTML parser ignores anyway and on which
// MuPDF's reader, followed by an element it does not know, reads through a null pointer.
std::string without_empty_end_tags(std::string page);

}  // namespace brightwick::attachments
