/*
 * Turns a file into text by looking its lower-cased extension up in one table and passing the path
 * to the reader for that kind. extract_file is the entry point; the same table also answers which
 * types are supported and, through part_unit, what a document's numbered parts are called. Images
 * pass size checks on their header before OCR decodes them, and text files pass a probe for NUL
 * bytes before they are read in full. Some failures come back as a message in the result, while
 * others are thrown to the caller.
 */
#include "brightwick/attachments/extract.h"
#include "brightwick/attachments/image_header.h"

#include "brightwick/core/log.h"
#include "brightwick/core/number_text.h"
#include "brightwick/core/open_file.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

namespace brightwick::attachments {
namespace fs = std::filesystem;
namespace {

constexpr FileKind kPdf = FileKind::pdf, kImage = FileKind::image, kText = FileKind::text, kHtml = FileKind::html,
                   kBook = FileKind::book, kOffice = FileKind::office;

// Entries must be lower case with their dot, since kind_of compares them exactly with an extension
// that has already been lowered. Their order is the order in which supported_extensions lists
// them.
constexpr SupportedType kSupportedTypes[] = {
    {".pdf", kPdf},
    {".png", kImage}, {".jpg", kImage}, {".jpeg", kImage}, {".bmp", kImage}, {".tiff", kImage}, {".webp", kImage},
    {".html", kHtml}, {".htm", kHtml}, {".xhtml", kHtml},
    {".epub", kBook}, {".fb2", kBook},
    {".docx", kOffice}, {".odt", kOffice}, {".pptx", kOffice}, {".odp", kOffice},
    // Notes, markup and data.
    {".txt", kText}, {".md", kText}, {".csv", kText}, {".log", kText}, {".rst", kText}, {".adoc", kText}, {".org", kText},
    {".tex", kText}, {".json", kText}, {".yaml", kText}, {".yml", kText}, {".xml", kText}, {".toml", kText}, {".ini", kText},
    {".tsv", kText},
    // Source code.
    {".c", kText}, {".h", kText}, {".cc", kText}, {".cpp", kText}, {".cxx", kText}, {".hpp", kText}, {".hh", kText},
    {".cs", kText}, {".java", kText}, {".kt", kText}, {".kts", kText}, {".scala", kText}, {".go", kText}, {".rs", kText},
    {".swift", kText}, {".m", kText}, {".py", kText}, {".rb", kText}, {".php", kText}, {".pl", kText}, {".pm", kText},
    {".lua", kText}, {".r", kText}, {".jl", kText}, {".dart", kText}, {".js", kText}, {".mjs", kText}, {".cjs", kText},
    {".jsx", kText}, {".ts", kText}, {".tsx", kText}, {".vue", kText}, {".svelte", kText}, {".css", kText},
    {".scss", kText}, {".less", kText}, {".sql", kText}, {".sh", kText}, {".bash", kText}, {".zsh", kText},
    {".fish", kText}, {".ps1", kText}, {".bat", kText}, {".cmd", kText}, {".cmake", kText}, {".gradle", kText},
    {".hs", kText}, {".ml", kText}, {".ex", kText}, {".exs", kText}, {".erl", kText}, {".clj", kText}, {".el", kText},
    {".vim", kText}, {".proto", kText}, {".graphql", kText}, {".diff", kText}, {".patch", kText}, {".cfg", kText},
    {".conf", kText}, {".properties", kText},
};

// A text file with a NUL byte this early is binary (an executable, an archive, UTF-16 text).
constexpr std::size_t kBinaryProbeBytes = 8192;

// An empty extension matches no entry, so a name without one has no kind.
std::optional<FileKind> kind_of(std::string_view ext) {
    for (const SupportedType& type : kSupportedTypes)
        if (type.extension == ext) return type.kind;
    return std::nullopt;
}

bool starts_binary(const fs::path& path) {
    std::FILE* file = open_file(path, "rb");
    if (!file) return false;  // reading it fails, and says so, as before
    char buf[kBinaryProbeBytes];
    const std::size_t n = std::fread(buf, 1, sizeof buf, file);
    std::fclose(file);
    // Only the n bytes actually read are searched, as the rest of the buffer is uninitialised. An
    // empty file gives n = 0 and so counts as text.
    return std::memchr(buf, '\0', n) != nullptr;
}

// The reader of a book or an office document of this (lower-case) extension.
BookFormat book_format(std::string_view ext) { return ext == ".epub" ? BookFormat::epub : BookFormat::fb2; }
// Whatever is not one of the first three is taken for .odp, so callers must first know from
// kind_of that the extension is an office one. book_format relies on the same for .fb2.
OfficeFormat office_format(std::string_view ext) {
    return ext == ".docx"  ? OfficeFormat::docx
           : ext == ".odt"  ? OfficeFormat::odt
           : ext == ".pptx" ? OfficeFormat::pptx
                            : OfficeFormat::odp;
}

// Lowers code point by code point rather than byte by byte, so letters outside ASCII are lowered
// too and multi-byte characters stay whole.
std::string lower(std::string_view s) {
    std::u32string cps = text::decode(s);
    for (char32_t& cp : cps) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    return text::encode(cps);
}

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get_logger("brightwick.attachments.extract");
    return instance;
}

// Rounds to the nearest million: 12,400,000 pixels read as "12 megapixels", and fewer than half a
// million as "0 megapixels".
std::string megapixels(double pixels) {
    return text::grouped_integer(static_cast<std::int64_t>(std::llround(pixels / 1e6))) + " megapixels";
}

// Checks for the OCR engine first, so without it even a damaged or oversized image gets the "OCR
// unavailable" result and no exception. After that, an unreadable header or a size past either
// limit throws DocumentError, and only an image within both limits reaches OCR.
ExtractionResult extract_image(const fs::path& path, const StopCheck& stop) {
    if (!_configure_tesseract())
        return {"", false,
                "OCR unavailable. Tesseract binaries not found.\n"
                "Either place Tesseract in vendor/tesseract/ folder or install Tesseract-OCR system-wide."};
    // The pixel budget, from the header before anything is decoded.
    // MuPDF reads the headers of most types; WebP's, which it does not know, is read here.
    std::optional<std::pair<int, int>> size = image_dimensions(path);
    const bool webp = !size;
    if (webp) size = header_dimensions(path);
    if (!size) throw DocumentError("The image's size cannot be read from its header; the file may be damaged.");
    const auto [width, height] = *size;
    // Multiplied as double because the product can pass the range of int: 50,000 × 50,000 is 2.5
    // billion.
    const double pixels = static_cast<double>(width) * height;
    // The side limit is separate from the pixel limit below, since a very long, thin image can
    // have few pixels in all and still be too long.
    if (std::max(width, height) > kImageSide)
        throw DocumentError("The image is " + text::grouped_integer(width) + " × " + text::grouped_integer(height) +
                            " pixels; Quillon reads images of at most " + text::grouped_integer(kImageSide) +
                            " pixels a side.");
    if (pixels > kImagePixels)
        throw DocumentError("The image is " + text::grouped_integer(width) + " × " + text::grouped_integer(height) +
                            " pixels (" + megapixels(pixels) + "); Quillon reads images of at most " +
                            megapixels(kImagePixels) + ".");
    std::pair<std::string, bool> ocr;
    if (pixels > kOcrPixels) {
        // The square root spreads the reduction over both sides, keeping the proportions. An image
        // with four times kOcrPixels gets a scale of 0.5, so 8000 × 6000 would be read at 4000 ×
        // 3000. The floor of 1 keeps the short side of a thin image from being truncated to 0.
        const double scale = std::sqrt(kOcrPixels / pixels);
        const int w = std::max(1, static_cast<int>(width * scale)), h = std::max(1, static_cast<int>(height * scale));
        logger()->info("The image of {} × {} pixels is read at {} × {} ({}).", width, height, w, h, megapixels(kOcrPixels));
        ocr = recognise_scaled_image(path, w, h, stop);
    } else {
        ocr = extract_image_ocr(path, stop);
    }
    auto [recognised, available] = std::move(ocr);
    if (recognised.empty()) return {"", available, "OCR ran but extracted no text"};
    return {std::move(recognised), available, "Image OCR complete"};
}

}  // namespace

std::string file_extension(const fs::path& path) {
    const std::string name = paths::utf8_path(path.filename());
    // Leading dots belong to the stem, so ".hidden" has no extension while "..notes.txt" has
    // ".txt". A name made of dots alone has no stem and ends here.
    const std::size_t stem_start = name.find_first_not_of('.');
    if (stem_start == std::string::npos) return "";
    const std::size_t dot = name.rfind('.');
    // The last test turns away a name ending in a dot, such as "notes.". For "archive.tar.gz" the
    // last dot counts, which gives ".gz".
    if (dot == std::string::npos || dot < stem_start || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

std::string read_plain_text(const fs::path& path) {
    const std::string valid = text::to_valid_utf8(read_binary_file(path));
    std::string out;
    // Line ends only shrink or keep their length, so the output never outgrows this reservation.
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (valid[i] != '\r') {
            out += valid[i];
        } else {
            out += '\n';
            // Skips the second half of a "\r\n" pair so that it yields one line end: "a\r\nb\rc"
            // becomes "a\nb\nc".
            if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
        }
    }
    return out;
}

std::span<const SupportedType> supported_types() { return kSupportedTypes; }

// The separator goes in only once something has been written, so none leads or trails. For the
// book kind, with a space between and "*" before, the result is "*.epub *.fb2".
std::string supported_extensions(std::optional<FileKind> kind, std::string_view separator, std::string_view before,
                                 std::string_view after) {
    std::string out;
    for (const SupportedType& type : kSupportedTypes) {
        if (kind && type.kind != *kind) continue;
        if (!out.empty()) out += separator;
        out += before;
        out += type.extension;
        out += after;
    }
    return out;
}

// Judges the name alone and does not open the file, so a .txt with binary content passes here
// though extract_file refuses it.
bool is_supported_file(const fs::path& path) { return kind_of(lower(file_extension(path))).has_value(); }

// An unknown extension has an empty kind, which equals neither value tested, so it falls through
// to pages, as .docx and .odt do.
PartUnit part_unit(const fs::path& name) {
    const std::string ext = lower(file_extension(name));
    const std::optional<FileKind> kind = kind_of(ext);
    if (kind == kBook) return PartUnit::chapter;
    if (kind == kOffice) {
        const OfficeFormat format = office_format(ext);
        if (format == OfficeFormat::pptx || format == OfficeFormat::odp) return PartUnit::slide;
    }
    return PartUnit::page;
}

nlohmann::ordered_json to_json(const ExtractionResult& result) {
    nlohmann::ordered_json j;
    j["text"] = result.text;
    // Both branches are spelt as JSON values to give the conditional one type; the default-built
    // one is null.
    j["ocr_available"] = result.ocr_available ? nlohmann::ordered_json(*result.ocr_available) : nlohmann::ordered_json();
    j["message"] = result.message;
    return j;
}

// Each kind returns from its own branch, and an empty kind matches none of them, so an unknown
// extension reaches the last line. The PDF, image, book and office branches let their readers'
// exceptions through; the HTML and text branches turn read errors into a message with empty text.
ExtractionResult extract_file(const fs::path& path, const ExtractOptions& options) {
    const std::string ext = lower(file_extension(path));
    const std::optional<FileKind> kind = kind_of(ext);

    if (kind == kPdf) {
        const bool ocr = _configure_tesseract();
        PdfText pdf = extract_pdf_pages(path, options);
        std::string message = ocr ? "PDF extracted (with OCR fallback for scanned pages)"
                                  : "PDF extracted (text-only; install Tesseract for scanned pages)";
        // The first note needs a positive limit, as "the first 0 pages" would make no sense. With
        // a limit of 20 and 15 pages left out, it says that the first 20 were read and the other
        // 15 were not.
        if (pdf.ocr_pages_left_out > 0 && options.ocr_max_pages > 0)
            message += ". OCR read the first " + text::grouped_integer(options.ocr_max_pages) +
                       " pages without text; the other " + text::grouped_integer(pdf.ocr_pages_left_out) +
                       " were left out (OCR_MAX_PAGES sets how many are read)";
        else if (pdf.ocr_pages_left_out > 0)
            message += ". OCR_MAX_PAGES allows no OCR, so the " + text::grouped_integer(pdf.ocr_pages_left_out) +
                       " pages without text were left out";
        return {std::move(pdf.text), ocr, std::move(message), std::move(pdf.page_starts), pdf.page_count};
    }
    // PDFs get the stop check through their options. The book, office and plain-text readers take
    // none, so this is the one point here at which their work can be stopped.
    throw_if_stopped(options.stop);
    if (kind == kImage) return extract_image(path, options.stop);
    if (kind == kHtml) {
        // A page MuPDF cannot read (or a build of it without its HTML reader) is no text, as an
        // unreadable text file is: the answer says why.
        try {
            return {extract_html(path, options.stop), std::nullopt, "HTML text extracted"};
        } catch (const PdfError& e) {
            // The error text may hold bytes that are not UTF-8, which the JSON library refuses
            // when it writes a string out, so it is repaired first.
            return {"", std::nullopt, std::string("HTML could not be read: ") + text::to_valid_utf8(e.what())};
        }
    }
    if (kind == kBook || kind == kOffice) {
        DocumentPages doc = kind == kBook ? extract_book(path, book_format(ext)) : extract_office(path, office_format(ext));
        return {std::move(doc.text), std::nullopt, kind == kBook ? "Book text extracted" : "Document text extracted",
                std::move(doc.page_starts), doc.page_count};
    }
    // The probe opens the file only when the extension is a text one. A binary file fails the
    // condition and falls through to the unsupported answer below.
    if (kind == kText && !starts_binary(path)) {
        try {
            return {read_plain_text(path), std::nullopt, "Plain text read"};
        } catch (const std::exception& e) {
            // Nothing read so far is kept: a failure part-way gives empty text and the reason.
            return {"", std::nullopt, std::string("Read error: ") + text::to_valid_utf8(e.what())};
        }
    }
    return {"", std::nullopt, "Unsupported file type: " + ext};
}

}  // namespace brightwick::attachments
