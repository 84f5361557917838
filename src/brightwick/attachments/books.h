// Books and office documents through MuPDF. EPUB books are laid out by MuPDF's own reader, as HTML
// pages are, each spine document a chapter; FB2 books are read from their XML, each section of the
// body a chapter; Word (.docx) and LibreOffice (.odt) texts and slides (.pptx, .odp) are read from
// their XML parts through MuPDF's archive and XML readers. A container (every one of these but FB2)
// is read to at most kMaxUnpackedBytes of unpacked data and kMaxEntries entries before any of it is
// taken apart. Thread-safe: every call works in a MuPDF context of its own.
#pragma once

#include "brightwick/core/page_start.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brightwick::attachments {

// The file cannot be read as what its extension says: damaged, encrypted, past the container
// limits, or not that kind of file. The message is a sentence for the person who sent it.
class DocumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{256} << 20;
inline constexpr int kMaxEntries = 10000;

// A document's text with where its numbered parts start: chapters of a book, slides of a
// presentation (none for a text document).
struct DocumentPages {
    std::string text;
    std::vector<PageStart> page_starts;
    std::optional<int> page_count;
};

enum class BookFormat { epub, fb2 };
enum class OfficeFormat { docx, odt, pptx, odp };

// The book's text in reading order, each chapter that has text starting on a line of its own with
// its number (1-based) as its page. Throws DocumentError.
DocumentPages extract_book(const std::filesystem::path& path, BookFormat format);

// The text of an office document: paragraphs, headings and list items on lines of their own, the
// cells of a table row separated by a tab, headers, footers and speaker notes left out; slides in
// the presentation's order, each slide's number as its page. Throws DocumentError.
DocumentPages extract_office(const std::filesystem::path& path, OfficeFormat format);

// The same from the bytes of the file (as the fuzz target feeds them).
DocumentPages extract_office_bytes(const std::string& bytes, OfficeFormat format);

}  // namespace brightwick::attachments
