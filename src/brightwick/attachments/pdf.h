// PDF text through MuPDF: the text layer of each page as MuPDF lays it out, with OCR of a 200-dpi
// render for pages that have none. Thread-safe: every call works in a MuPDF context of its own.
#pragma once

#include "brightwick/core/page_start.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

namespace brightwick::attachments {

// MuPDF could not open, read or render the document, or a page image could not be made.
class PdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of the PDF at `path`: page texts in document order joined with "\n"; a page whose text
// layer is blank contributes its recognised text when OCR is available, otherwise (or when nothing
// is recognised) nothing at all. Page images are made in memory and handed to the engine; nothing is
// written to disk. Throws PdfError.
std::string extract_pdf(const std::filesystem::path& path);

using brightwick::PageStart;

// The same text, with where each page that contributed to it starts (ascending) and the number of
// pages in the document (blank ones included).
struct PdfText {
    std::string text;
    std::vector<PageStart> page_starts;
    int page_count = 0;
};
PdfText extract_pdf_pages(const std::filesystem::path& path);

// The pixel budget of OCR: an image or page above kOcrPixels is read at that many pixels (text
// stays readable at that size); an image above kImagePixels, or with a side above kImageSide, is
// refused.
inline constexpr double kOcrPixels = 40e6;
inline constexpr double kImagePixels = 1000e6;
// An image is read a row at a time, so one row must fit in memory too: at most this many pixels a
// side (no camera or scanner comes near it).
inline constexpr int kImageSide = 100000;

// Width and height from an image file's header, without decoding its pixels (PNG, JPEG, BMP, TIFF
// and the other types MuPDF reads); nothing when the header cannot be read.
std::optional<std::pair<int, int>> image_dimensions(const std::filesystem::path& path);

// The recognised text of the image at `path` drawn in grey at `width` x `height` pixels (made in
// memory), and whether the engine ran. Throws PdfError when MuPDF cannot read or draw it.
std::pair<std::string, bool> recognise_scaled_image(const std::filesystem::path& path, int width, int height);

// The text of an HTML or XHTML page as a reader sees it, laid out by MuPDF's HTML reader (which
// takes XHTML too, well-formed or not): no tags, scripts or styles, entities decoded, each
// paragraph, heading and list item on a line of its own (the page is laid out wide enough that no
// line wraps). Throws PdfError when MuPDF cannot read it.
std::string extract_html(const std::filesystem::path& path);

}  // namespace brightwick::attachments
