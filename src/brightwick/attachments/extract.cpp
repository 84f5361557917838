#include "brightwick/attachments/extract.h"

#include "brightwick/core/open_file.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"

#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace brightwick::attachments {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 1> kPdfExtensions = {".pdf"};
constexpr std::array<std::string_view, 6> kImageExtensions = {".bmp", ".jpg", ".jpeg", ".tiff", ".webp", ".png"};
constexpr std::array<std::string_view, 4> kTextExtensions = {".md", ".csv", ".log", ".txt"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view ext) {
    for (std::string_view e : set)
        if (e == ext) return true;
    return false;
}

std::string lower(std::string_view s) {
    std::u32string cps = text::decode(s);
    for (char32_t& cp : cps) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    return text::encode(cps);
}

ExtractionResult extract_image(const fs::path& path) {
    if (!_configure_tesseract())
        return {"", false,
                "OCR unavailable. Tesseract binaries not found.\n"
                "Either place Tesseract in vendor/tesseract/ folder or install Tesseract-OCR system-wide."};
    auto [recognised, available] = extract_image_ocr(path);
    if (recognised.empty()) return {"", available, "OCR ran but extracted no text"};
    return {std::move(recognised), available, "Image OCR complete"};
}

}  // namespace

std::string file_extension(const fs::path& path) {
    const std::string name = paths::utf8_path(path.filename());
    const std::size_t stem_start = name.find_first_not_of('.');
    if (stem_start == std::string::npos) return "";
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < stem_start || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

std::string read_plain_text(const fs::path& path) {
    std::FILE* file = open_file(path, "rb");
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + paths::utf8_path(path));
    std::string bytes;
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, file);
        bytes.append(buf, n);
        if (n < sizeof buf) break;
    }
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot read " + paths::utf8_path(path));

    const std::string valid = text::to_valid_utf8(bytes);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (valid[i] != '\r') {
            out += valid[i];
        } else {
            out += '\n';
            if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
        }
    }
    return out;
}

bool is_supported_file(const fs::path& path) {
    const std::string ext = lower(file_extension(path));
    return contains(kPdfExtensions, ext) || contains(kImageExtensions, ext) || contains(kTextExtensions, ext);
}

nlohmann::ordered_json to_json(const ExtractionResult& result) {
    nlohmann::ordered_json j;
    j["text"] = result.text;
    j["ocr_available"] = result.ocr_available ? nlohmann::ordered_json(*result.ocr_available) : nlohmann::ordered_json();
    j["message"] = result.message;
    return j;
}

ExtractionResult extract_file(const fs::path& path) {
    const std::string ext = lower(file_extension(path));

    if (contains(kPdfExtensions, ext)) {
        const bool ocr = _configure_tesseract();
        PdfText pdf = extract_pdf_pages(path);
        return {std::move(pdf.text), ocr,
                ocr ? "PDF extracted (with OCR fallback for scanned pages)"
                    : "PDF extracted (text-only; install Tesseract for scanned pages)",
                std::move(pdf.page_starts), pdf.page_count};
    }
    if (contains(kImageExtensions, ext)) return extract_image(path);
    if (contains(kTextExtensions, ext)) {
        try {
            return {read_plain_text(path), std::nullopt, "Plain text read"};
        } catch (const std::exception& e) {
            return {"", std::nullopt, std::string("Read error: ") + text::to_valid_utf8(e.what())};
        }
    }
    return {"", std::nullopt, "Unsupported file type: " + ext};
}

}  // namespace brightwick::attachments
