// Attachment text extraction: turns a file into plain text by its extension alone: the text layer
// of a PDF (with OCR for pages that have none), the recognised text of an image, or the content of
// a text file (one with a NUL byte in its first 8 KiB is binary, and refused as unsupported). Free functions; safe on any thread (see ocr.h for the one-time engine probe).
#pragma once

#include "brightwick/attachments/books.h"
#include "brightwick/attachments/ocr.h"
#include "brightwick/attachments/pdf.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brightwick::attachments {

// What extract_file answers. Serialised as {"text", "ocr_available", "message"} in this order;
// ocr_available is null for plain-text and unsupported files, where OCR does not apply.
struct ExtractionResult {
    std::string text;
    std::optional<bool> ocr_available;
    std::string message;
    // Where each page's text starts in `text` (a PDF's pages, a book's chapters, a presentation's
    // slides), and how many the document has. Not part of the JSON form.
    std::vector<PageStart> page_starts = {};
    std::optional<int> page_count = std::nullopt;
};

// {"text": ..., "ocr_available": true | false | null, "message": ...}, members in this order.
nlohmann::ordered_json to_json(const ExtractionResult& result);

// The extraction result for the file at `path`, chosen by its lower-cased extension. A PDF that
// MuPDF cannot open or read, or a page that cannot be rendered or written, throws (PdfError or
// std::system_error); a book or office document that cannot be read (damaged, encrypted, past the
// container limits) throws DocumentError; every other failure ends in a result. An HTML page past
// the nesting or element limits, and an image past the pixel budget or whose pixels cannot be
// decoded, throw DocumentError too. `options` bound the OCR of a PDF (a result whose pages without
// text were not all read says so in its message) and can stop the work (ExtractionStopped).
ExtractionResult extract_file(const std::filesystem::path& path, const ExtractOptions& options = {});

// How a file of a supported type is read.
enum class FileKind { pdf, image, text, html, book, office };

struct SupportedType {
    std::string_view extension;  // lower case, with its dot
    FileKind kind;
};

// Every file type extract_file reads, by extension: PDFs, images (by OCR) and text of every kind
// (notes, markup, data and source code, read as .txt is). The one list the service's API
// description, the README and the desktop's file dialogs take their types from.
std::span<const SupportedType> supported_types();

// The extensions of `kind` (of every kind when none is given), in list order, joined by
// `separator` and each put between `before` and `after`: supported_extensions({}, ", ") is
// ".pdf, .png, …"; supported_extensions({}, " ", "*") is "*.pdf *.png …" for a file dialog.
std::string supported_extensions(std::optional<FileKind> kind, std::string_view separator,
                                 std::string_view before = "", std::string_view after = "");

// Whether extract_file reads files with this name's extension (any letter case).
bool is_supported_file(const std::filesystem::path& path);

// The extension of the last name component, dot included, as written (not lower-cased): from its
// last dot on. Empty for a name without a dot, one that ends in a dot, and one whose dots all lead
// it (".hidden").
std::string file_extension(const std::filesystem::path& path);

// What a document's numbered parts are, by its file name (any letter case): a book's (.epub, .fb2)
// are chapters, a presentation's (.pptx, .odp) slides, every other document's pages.
enum class PartUnit { page, chapter, slide };
PartUnit part_unit(const std::filesystem::path& name);

// The whole file decoded as UTF-8, ill-formed bytes as U+FFFD, "\r\n" and a lone "\r" as "\n"; a
// byte-order mark stays. Throws std::system_error when the file cannot be read.
std::string read_plain_text(const std::filesystem::path& path);

}  // namespace brightwick::attachments
