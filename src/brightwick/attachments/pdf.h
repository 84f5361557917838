// PDF text through MuPDF: the text layer of each page as MuPDF lays it out, with OCR of a 200-dpi
// render for pages that have none. Thread-safe: every call works in a MuPDF context of its own.
#pragma once

#include "brightwick/attachments/stop.h"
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
    // Pages without a text layer left unread because the OCR page budget was spent.
    int ocr_pages_left_out = 0;
};
// At most `options.ocr_max_pages` pages are read by OCR; the stop check is asked before each page
// and while the engine runs (ExtractionStopped).
PdfText extract_pdf_pages(const std::filesystem::path& path, const ExtractOptions& options = {});

// The pixel budget of OCR: an image or page above kOcrPixels is read at that many pixels (text
// stays readable at that size); an image above kImagePixels, or with a side above kImageSide, is
// refused.
inline constexpr double kOcrPixels = 40e6;
inline constexpr double kImagePixels = 1000e6;
// An image is read a row at a time, so one row must fit in memory too: at most this many pixels a
// side (no camera or scanner comes near it).
inline constexpr int kImageSide = 100000;

// Width and height from an image file's header, without decoding its pixels: PNG, BMP and TIFF
// read here (MuPDF refuses to read the header of an image larger than it will decode, which would
// leave the size sentence unsaid), JPEG and the other types MuPDF reads; nothing when the header
// cannot be read.
std::optional<std::pair<int, int>> image_dimensions(const std::filesystem::path& path);

// The recognised text of the image at `path` drawn in grey at `width` x `height` pixels (made in
// memory), and whether the engine ran. Throws PdfError when MuPDF cannot read or draw it.
// Interlaced PNGs are read from their last pass (every other row, whole), so that they too are
// scaled as they are read. The decoding takes its share of the process's decode budget first.
// Throws DocumentError for an image whose pixels cannot be decoded.
std::pair<std::string, bool> recognise_scaled_image(const std::filesystem::path& path, int width, int height,
                                                    const StopCheck& stop = {});

// The text of an HTML or XHTML page as a reader sees it, laid out by MuPDF's HTML reader (which
// takes XHTML too, well-formed or not): no tags, scripts or styles, entities decoded, each
// paragraph, heading and list item on a line of its own (the page is laid out wide enough that no
// line wraps). The page is held to the nesting and element limits of html_scan.h first (a
// DocumentError with a sentence when it passes one); the internal subset of an XHTML doctype is
// left out. Throws PdfError when MuPDF cannot read it.
std::string extract_html(const std::filesystem::path& path, const StopCheck& stop = {});
// The same for the page's bytes (as the fuzz target feeds them).
std::string extract_html_bytes(std::string page, const StopCheck& stop = {});

}  // namespace brightwick::attachments
