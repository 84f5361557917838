// Any bytes read as each office format (through MuPDF's ZIP and XML readers and the document
// walkers). Properties: the reader gives valid UTF-8 text with its page starts inside the text and
// ascending, or refuses with a DocumentError; nothing else escapes and nothing crashes.
#include "brightwick/attachments/books.h"
#include "brightwick/core/text.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>

namespace att = brightwick::attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (auto format : {att::OfficeFormat::docx, att::OfficeFormat::odt, att::OfficeFormat::pptx, att::OfficeFormat::odp}) {
        try {
            const att::DocumentPages doc = att::extract_office_bytes(bytes, format);
            FUZZ_CHECK(brightwick::text::to_valid_utf8(doc.text) == doc.text, quillon::fuzz::printable(doc.text));
            std::size_t previous = 0;
            for (const auto& start : doc.page_starts) {
                FUZZ_CHECK(start.offset <= doc.text.size(), std::to_string(start.offset));
                FUZZ_CHECK(start.offset >= previous, std::to_string(start.offset));
                FUZZ_CHECK(start.page >= 1, std::to_string(start.page));
                previous = start.offset;
            }
        } catch (const att::DocumentError&) {
        }
    }
    return 0;
}
