// Any bytes read as an HTML page: first measured by the nesting scanner, then, when within the
// budget, laid out by MuPDF's reader. Properties: the scanner stops at the first limit passed (its
// depth at most one past a small limit), the budget check refuses with a DocumentError or lets the
// page through, and a page let through gives valid UTF-8 text or a PdfError; nothing else escapes,
// nothing crashes and nothing runs away (libFuzzer's time and memory limits).
#include "brightwick/attachments/books.h"
#include "brightwick/attachments/html_scan.h"
#include "brightwick/attachments/pdf.h"
#include "brightwick/core/text.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>

namespace att = brightwick::attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string page(reinterpret_cast<const char*>(data), size);
    constexpr int kSmallDepth = 8;
    constexpr std::size_t kSmallElements = 64;
    const att::HtmlShape small = att::measure_html(page, kSmallDepth, kSmallElements);
    FUZZ_CHECK(small.depth <= kSmallDepth + 1, std::to_string(small.depth) + " " + quillon::fuzz::printable(page));
    FUZZ_CHECK(small.elements <= kSmallElements + 1 + kSmallDepth, std::to_string(small.elements));
    FUZZ_CHECK(small.within_budget == (small.depth <= kSmallDepth && small.elements <= kSmallElements),
               quillon::fuzz::printable(page));

    // The doctype's subset is only ever taken out.
    FUZZ_CHECK(att::without_internal_subset(page).size() <= page.size(), quillon::fuzz::printable(page));

    try {
        const std::string text = att::extract_html_bytes(page);
        FUZZ_CHECK(brightwick::text::to_valid_utf8(text) == text, quillon::fuzz::printable(text));
    } catch (const att::DocumentError&) {
        // Past the budget: refused before MuPDF saw it.
    } catch (const att::PdfError&) {
    }
    return 0;
}
