#include "brightwick/attachments/pdf.h"

#include "brightwick/attachments/books.h"
#include "brightwick/attachments/mupdf_support.h"
#include "brightwick/attachments/ocr.h"
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <mupdf/fitz.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <system_error>
#include <type_traits>
#include <vector>

namespace brightwick::attachments {
namespace fs = std::filesystem;
namespace {
using namespace mupdf;

constexpr float kOcrDpi = 200.0f;


// A page image beside the PDF. The name is reserved by creating the file exclusively, so no other
// extraction, in this process or another, can use it; the file is removed when this goes out of
// scope, whatever happened in between.
class PageImage {
public:
    PageImage(const fs::path& dir, int page_number) {
        std::random_device rd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const unsigned long long token = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
            char name[64];
            std::snprintf(name, sizeof name, ".quillon-page-%d-%016llx.png", page_number, token);
            const fs::path candidate = dir / name;
            if (platform::create_exclusive_file(candidate)) {
                _path = candidate;
                return;
            }
        }
        throw std::system_error(std::make_error_code(std::errc::file_exists),
                                "no free page-image name in " + paths::utf8_path(dir));
    }
    ~PageImage() {
        std::error_code ec;
        fs::remove(_path, ec);
    }
    PageImage(const PageImage&) = delete;
    PageImage& operator=(const PageImage&) = delete;
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
};

// Renders the page at 200 dpi (grey: the engine works on grey levels anyway), writes it as a PNG
// beside the PDF and recognises it.
std::string recognise_page(fz_context* ctx, fz_page* page, const fs::path& pdf_dir, int page_number) {
    // 200 dpi, or less for a page so large that it would take more than the pixel budget.
    fz_rect bounds{};
    guarded(ctx, "cannot measure the page", [&] { bounds = fz_bound_page(ctx, page); });
    const double area_pt = std::max(1.0, static_cast<double>(bounds.x1 - bounds.x0) * (bounds.y1 - bounds.y0));
    // (A little under the budget: the render rounds the page's edges out to whole pixels.)
    const float dpi = static_cast<float>(std::min<double>(kOcrDpi, 0.999 * 72.0 * std::sqrt(kOcrPixels / area_pt)));
    if (dpi < kOcrDpi)
        logger()->info("Page {} is read at {:.0f} dpi to stay within {:.0f} megapixels.", page_number, dpi, kOcrPixels / 1e6);
    const fz_matrix scale = fz_scale(dpi / 72.0f, dpi / 72.0f);
    Pixmap pixmap(ctx, guarded(ctx, "cannot render the page", [&] {
                      return fz_new_pixmap_from_page(ctx, page, scale, fz_device_gray(ctx), 0);
                  }));
    fz_set_pixmap_resolution(ctx, pixmap.get(), static_cast<int>(dpi), static_cast<int>(dpi));

    const PageImage image(pdf_dir, page_number);
    const std::string image_name = paths::utf8_path(image.path());
    guarded(ctx, "cannot write the page image",
            [&] { fz_save_pixmap_as_png(ctx, pixmap.get(), image_name.c_str()); });
    return extract_image_ocr(image.path()).first;
}

}  // namespace

std::string extract_pdf(const fs::path& path) { return extract_pdf_pages(path).text; }

PdfText extract_pdf_pages(const fs::path& path) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = paths::utf8_path(path);

    const OpenDocument doc(ctx, name, "application/pdf");
    if (guarded(ctx, "cannot read the PDF", [&] { return fz_needs_password(ctx, doc.get()); }) != 0)
        throw DocumentError("The PDF is protected by a password; Quillon cannot read it.");
    const int pages = doc.page_count(ctx, name);

    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    PdfText out;
    out.page_count = pages;
    bool first = true;
    std::optional<bool> ocr;  // asked only when a page needs it
    for (int i = 0; i < pages; ++i) {
        Page page(ctx, guarded(ctx, ("cannot read page " + std::to_string(i + 1)).c_str(),
                               [&] { return fz_load_page(ctx, doc.get(), i); }));
        std::string kept = page_text(ctx, page.get());
        if (text::is_blank(kept)) {
            if (!ocr) ocr = _configure_tesseract();
            kept = *ocr ? recognise_page(ctx, page.get(), dir, i + 1) : std::string();
            if (text::is_blank(kept)) continue;
        }
        if (!first) out.text += '\n';
        out.page_starts.push_back({out.text.size(), i + 1});
        out.text += kept;
        first = false;
    }
    return out;
}

std::optional<std::pair<int, int>> image_dimensions(const fs::path& path) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = paths::utf8_path(path);
    try {
        Buffer bytes(ctx, guarded(ctx, "cannot read the image", [&] { return fz_read_file(ctx, name.c_str()); }));
        // Only the header is read here: the pixels are decoded when they are asked for.
        Image image(ctx, guarded(ctx, "cannot read the image's header",
                                 [&] { return fz_new_image_from_buffer(ctx, bytes.get()); }));
        if (image.get()->w <= 0 || image.get()->h <= 0) return std::nullopt;
        return std::pair{image.get()->w, image.get()->h};
    } catch (const PdfError& e) {
        logger()->info("No image size in the header of {}: {}", name, e.what());
        return std::nullopt;
    }
}

namespace {

// Draws the image at `path` in grey at `width` x `height` pixels into a PNG at `out`.
void write_scaled_image(const fs::path& path, const fs::path& out, int width, int height) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = paths::utf8_path(path);
    const std::string out_name = paths::utf8_path(out);
    Buffer bytes(ctx, guarded(ctx, "cannot read the image", [&] { return fz_read_file(ctx, name.c_str()); }));
    Image image(ctx, guarded(ctx, "cannot read the image", [&] { return fz_new_image_from_buffer(ctx, bytes.get()); }));
    Pixmap pixmap(ctx, guarded(ctx, "cannot make the scaled image", [&] {
                      return fz_new_pixmap(ctx, fz_device_gray(ctx), width, height, nullptr, 0);
                  }));
    guarded(ctx, "cannot draw the scaled image", [&] {
        fz_clear_pixmap_with_value(ctx, pixmap.get(), 255);
        fz_device* device = fz_new_draw_device(ctx, fz_identity, pixmap.get());
        fz_try(ctx) {
            fz_fill_image(ctx, device, image.get(), fz_scale(static_cast<float>(width), static_cast<float>(height)), 1.0f,
                          fz_default_color_params);
            fz_close_device(ctx, device);
        }
        fz_always(ctx) { fz_drop_device(ctx, device); }
        fz_catch(ctx) { fz_rethrow(ctx); }
    });
    guarded(ctx, "cannot write the scaled image", [&] { fz_save_pixmap_as_png(ctx, pixmap.get(), out_name.c_str()); });
}

}  // namespace

std::pair<std::string, bool> recognise_scaled_image(const fs::path& path, int width, int height) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const PageImage scaled(dir, 0);
    // Everything MuPDF decoded is gone before the engine starts on the scaled copy.
    write_scaled_image(path, scaled.path(), width, height);
    return extract_image_ocr(scaled.path());
}

std::string extract_html(const fs::path& path) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = paths::utf8_path(path);

    const OpenDocument doc(ctx, name, "text/html");
    guarded(ctx, ("cannot lay out " + name).c_str(),
            [&] { fz_layout_document(ctx, doc.get(), kLayoutWidth, kLayoutHeight, kLayoutEm); });
    const int pages = doc.page_count(ctx, name);
    std::string out;
    for (int i = 0; i < pages; ++i) {
        Page page(ctx, guarded(ctx, ("cannot read page " + std::to_string(i + 1)).c_str(),
                               [&] { return fz_load_page(ctx, doc.get(), i); }));
        const std::string kept = page_text(ctx, page.get());
        if (text::is_blank(kept)) continue;
        if (!out.empty()) out += '\n';
        out += kept;
    }
    return out;
}

}  // namespace brightwick::attachments
