#include "brightwick/attachments/pdf.h"
#include "brightwick/attachments/image_header.h"
#include "brightwick/core/byte_order.h"

#include "brightwick/attachments/books.h"
#include "brightwick/attachments/decode_budget.h"
#include "brightwick/attachments/html_scan.h"
#include "brightwick/attachments/mupdf_support.h"
#include "brightwick/attachments/ocr.h"
#include "brightwick/attachments/scaled_images.h"
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"

#include <mupdf/fitz.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace brightwick::attachments {
namespace fs = std::filesystem;
namespace {
using namespace mupdf;

// The upper limit; recognise_page goes lower for very large pages.
constexpr float kOcrDpi = 200.0f;


// The pixmap as a PNG file's bytes, made in memory.
std::string png_of(fz_context* ctx, fz_pixmap* pixmap, const char* what) {
    Buffer png(ctx, guarded(ctx, what, [&] { return fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params); }));
    unsigned char* data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, png.get(), &data);
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Renders the page at 200 dpi (grey: the engine works on grey levels anyway) into a PNG in memory and
// recognises it.
std::string recognise_page(fz_context* ctx, fz_page* page, int page_number, const StopCheck& stop) {
    // 200 dpi, or less for a page so large that it would take more than the pixel budget.
    fz_rect bounds{};
    guarded(ctx, "cannot measure the page", [&] { bounds = fz_bound_page(ctx, page); });
    const double area_pt = std::max(1.0, static_cast<double>(bounds.x1 - bounds.x0) * (bounds.y1 - bounds.y0));
    // (A little under the budget: the render rounds the page's edges out to whole pixels.)
    const float dpi = static_cast<float>(std::min<double>(kOcrDpi, 0.999 * 72.0 * std::sqrt(kOcrPixels / area_pt)));
    if (dpi < kOcrDpi)
        logger()->info("Page {} is read at {:.0f} dpi to stay within {:.0f} megapixels.", page_number, dpi, kOcrPixels / 1e6);
    const fz_matrix scale = fz_scale(dpi / 72.0f, dpi / 72.0f);
    std::string png;
    {
        // The render and its PNG (at most about as large again) are held at once.
        const double pixels = area_pt * (dpi / 72.0) * (dpi / 72.0);
        const DecodeBudget::Reservation held = decode_budget().reserve(static_cast<std::uint64_t>(2 * pixels) + (1 << 20), stop);
        Pixmap pixmap(ctx, guarded(ctx, "cannot render the page", [&] {
                          return fz_new_pixmap_from_page(ctx, page, scale, fz_device_gray(ctx), 0);
                      }));
        fz_set_pixmap_resolution(ctx, pixmap.get(), static_cast<int>(dpi), static_cast<int>(dpi));
        png = png_of(ctx, pixmap.get(), "cannot make the page image");
    }
    return recognise_image(std::move(png), stop).first;
}

}  // namespace

std::string extract_pdf(const fs::path& path) { return extract_pdf_pages(path).text; }

PdfText extract_pdf_pages(const fs::path& path, const ExtractOptions& options) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = paths::utf8_path(path);

    const OpenDocument doc(ctx, name, "application/pdf");
    if (guarded(ctx, "cannot read the PDF", [&] { return fz_needs_password(ctx, doc.get()); }) != 0)
        throw DocumentError("The PDF is protected by a password; Quillon cannot read it.");
    const int pages = doc.page_count(ctx, name);

    PdfText out;
    out.page_count = pages;
    bool first = true;
    std::optional<bool> ocr;  // asked only when a page needs it
    int recognised = 0;       // pages read by OCR so far
    for (int i = 0; i < pages; ++i) {
        throw_if_stopped(options.stop);
        Page page(ctx, guarded(ctx, ("cannot read page " + std::to_string(i + 1)).c_str(),
                               [&] { return fz_load_page(ctx, doc.get(), i); }));
        std::string kept = page_text(ctx, page.get());
        if (text::is_blank(kept)) {
            if (!ocr) ocr = _configure_tesseract();
            if (*ocr && recognised >= options.ocr_max_pages) {
                ++out.ocr_pages_left_out;
                continue;
            }
            if (*ocr) ++recognised;
            kept = *ocr ? recognise_page(ctx, page.get(), i + 1, options.stop) : std::string();
            if (text::is_blank(kept)) continue;
        }
        if (!first) out.text += '\n';
        out.page_starts.push_back({out.text.size(), i + 1});
        out.text += kept;
        first = false;
    }
    if (out.ocr_pages_left_out > 0)
        logger()->info("OCR read {} pages of {} and left {} pages without text unread (the OCR page budget).", recognised,
                       name, out.ocr_pages_left_out);
    return out;
}

std::optional<std::pair<int, int>> image_dimensions(const fs::path& path) {
    if (auto own = header_dimensions(path)) return own;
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

// The image at `path` drawn in grey at `width` x `height` pixels, as a PNG.
std::string scaled_image_png(const fs::path& path, int width, int height) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = paths::utf8_path(path);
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
    return png_of(ctx, pixmap.get(), "cannot make the scaled image");
}

// `width` x `height` grey pixels as a PNG.
std::string grey_png(const std::vector<unsigned char>& pixels, int width, int height) {
    const Context context;
    fz_context* ctx = context.get();
    Pixmap pixmap(ctx, guarded(ctx, "cannot make the scaled image", [&] {
                      return fz_new_pixmap(ctx, fz_device_gray(ctx), width, height, nullptr, 0);
                  }));
    std::copy(pixels.begin(), pixels.end(), fz_pixmap_samples(ctx, pixmap.get()));
    return png_of(ctx, pixmap.get(), "cannot make the scaled image");
}

// A PNG read a row at a time and scaled down to `width` x `height` grey pixels as it is read, so
// that a huge image never stands whole in memory (MuPDF's own reader inflates it whole, twice).
// Takes 8- and 16-bit grey, grey with alpha, RGB, RGBA and 8-bit palette images; nothing for
// anything else (or a file that is not such a PNG), which the caller then draws whole. Of an
// interlaced image only the last of its seven passes is read: it holds every odd row whole, each of
// which then stands for itself and the row above (the image is being scaled down anyway, so little
// is lost, and the passes before need never be held). Throws DocumentError when not one row can be
// decoded (a header without pixel data, say).
std::optional<std::string> scaled_png(const fs::path& path, int width, int height, const StopCheck& stop) {
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 33 || file.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || file.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    const std::uint32_t w = bytes::be32(bytes + 16), h = bytes::be32(bytes + 20);
    const int depth = bytes[24], type = bytes[25], interlace = bytes[28];
    const int channels = type == 0 ? 1 : type == 2 ? 3 : type == 3 ? 1 : type == 4 ? 2 : type == 6 ? 4 : 0;
    if (w == 0 || h == 0 || channels == 0 || interlace > 1 || !(depth == 8 || (depth == 16 && type != 3)))
        return std::nullopt;
    const bool interlaced = interlace == 1;
    if (interlaced && h < 2) return std::nullopt;
    // The palette (as grey) and the compressed data, gathered from the chunks.
    std::vector<unsigned char> palette(256, 0);
    std::string compressed;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = bytes::be32(bytes + at);
        if (length > file.size() - at - 12) return std::nullopt;
        const std::string_view kind(file.data() + at + 4, 4);
        const unsigned char* data = bytes + at + 8;
        if (kind == "PLTE")
            for (std::uint32_t i = 0; i < length / 3 && i < 256; ++i)
                palette[i] = static_cast<unsigned char>((299 * data[3 * i] + 587 * data[3 * i + 1] + 114 * data[3 * i + 2]) / 1000);
        if (kind == "IDAT") compressed.append(reinterpret_cast<const char*>(data), length);
        if (kind == "IEND") break;
        at += 12 + length;
    }
    file.clear();
    file.shrink_to_fit();

    const std::size_t pixel_bytes = static_cast<std::size_t>(channels) * (depth / 8);
    const std::size_t stride = pixel_bytes * w;
    std::vector<unsigned char> row(stride), previous(stride, 0), grey_row(w);
    GreyRowScaler scaler(w, h, width, height);

    const Context context;
    fz_context* ctx = context.get();
    Buffer packed(ctx, guarded(ctx, "cannot read the image", [&] {
                      return fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(compressed.data()),
                                                            compressed.size());
                  }));
    compressed.clear();
    compressed.shrink_to_fit();
    Stream raw(ctx, guarded(ctx, "cannot read the image", [&] { return fz_open_buffer(ctx, packed.get()); }));
    Stream inflated(ctx, guarded(ctx, "cannot read the image", [&] { return fz_open_flated(ctx, raw.get(), 15); }));
    const char* const undecodable = "The image's pixels cannot be decoded; the file may be damaged.";
    if (interlaced) {
        // Passes 1 to 6, skipped: (x0, y0, dx, dy) of each of Adam7's passes.
        constexpr std::uint32_t passes[6][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}};
        std::uint64_t skip = 0;
        for (const auto& p : passes) {
            const std::uint64_t pw = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
            const std::uint64_t ph = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
            if (pw > 0 && ph > 0) skip += ph * (1 + pw * pixel_bytes);
        }
        while (skip > 0) {
            throw_if_stopped(stop);
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(skip, std::uint64_t{1} << 24));
            const std::size_t got = guarded(ctx, undecodable, [&] { return fz_skip(ctx, inflated.get(), piece); });
            if (got == 0) throw DocumentError(undecodable);
            skip -= got;
        }
    }
    // The rows read: every row, or every odd row of an interlaced image.
    const std::uint32_t rows = interlaced ? h / 2 : h;
    for (std::uint32_t y = 0; y < rows; ++y) {
        if (y % 256 == 0) throw_if_stopped(stop);
        unsigned char filter = 0;
        std::size_t got = guarded(ctx, "cannot read the image", [&] { return fz_read(ctx, inflated.get(), &filter, 1); });
        if (got == 1)
            got = guarded(ctx, "cannot read the image", [&] { return fz_read(ctx, inflated.get(), row.data(), stride); });
        if (got != stride && y == 0) throw DocumentError(undecodable);
        if (got != stride) std::fill(row.begin(), row.end(), 255);  // a short image: the rest is white
        for (std::size_t i = 0; i < stride && got == stride; ++i) {
            const unsigned a = i >= pixel_bytes ? row[i - pixel_bytes] : 0, b = previous[i],
                           c = i >= pixel_bytes ? previous[i - pixel_bytes] : 0;
            unsigned predicted = 0;
            switch (filter) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: {
                const int p = static_cast<int>(a + b) - static_cast<int>(c);
                const int pa = std::abs(p - static_cast<int>(a)), pb = std::abs(p - static_cast<int>(b)),
                          pc = std::abs(p - static_cast<int>(c));
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default: break;
            }
            row[i] = static_cast<unsigned char>(row[i] + predicted);
        }
        const std::size_t step = depth / 8;  // 16-bit samples: their high byte
        for (std::uint32_t x = 0; x < w; ++x) {
            const unsigned char* px = row.data() + x * pixel_bytes;
            unsigned grey;
            if (type == 3) grey = palette[px[0]];
            else if (channels >= 3) grey = (299u * px[0] + 587u * px[step] + 114u * px[2 * step]) / 1000;
            else grey = px[0];
            // Transparent pixels lie on white paper.
            if (type == 4 || type == 6) {
                const unsigned alpha = px[(channels - 1) * step];
                grey = (grey * alpha + 255 * (255 - alpha)) / 255;
            }
            grey_row[x] = static_cast<unsigned char>(grey);
        }
        // An odd row of an interlaced image stands for the even one above it too, and the last row
        // of an image of odd height for itself alone.
        scaler.add_repeated(grey_row.data(), interlaced ? (y + 1 == rows && h % 2 == 1 ? 3 : 2) : 1);
        previous.swap(row);
    }
    return grey_png(scaler.finish(), width, height);
}

}  // namespace

std::pair<std::string, bool> recognise_scaled_image(const fs::path& path, int width, int height, const StopCheck& stop) {
    const std::optional<std::pair<int, int>> source = image_dimensions(path);
    const double source_pixels = source ? static_cast<double>(source->first) * source->second : kImagePixels;
    const double scaled_pixels = static_cast<double>(width) * height;
    std::optional<std::string> png;
    try {
        // Everything decoded is gone before the engine starts on the scaled copy.
        {
            // Read a row at a time: the scaled image, its sums and its PNG, and a few source rows.
            const DecodeBudget::Reservation held = decode_budget().reserve(
                static_cast<std::uint64_t>(4 * scaled_pixels + 64.0 * (source ? source->first : 0)) + (1 << 20), stop);
            png = scaled_png(path, width, height, stop);
            if (!png) {
                std::ifstream in(path, std::ios::binary);
                const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const auto is = [&](std::size_t at, std::string_view magic) { return file.compare(at, magic.size(), magic) == 0; };
                std::optional<std::vector<unsigned char>> grey;
                if (is(0, "RIFF") && is(8, "WEBP")) {
                    grey = scaled_webp(file, width, height);
                } else if (is(0, std::string_view("II*\0", 4)) || is(0, std::string_view("MM\0*", 4))) {
                    grey = scaled_tiff(file, width, height);
                } else if (is(0, "BM")) {
                    grey = scaled_bmp(file, width, height);
                }
                if (grey) png = grey_png(*grey, width, height);
            }
        }
        if (!png) {
            // MuPDF decodes the whole image (up to four bytes a pixel) before it scales it.
            throw_if_stopped(stop);
            const DecodeBudget::Reservation held =
                decode_budget().reserve(static_cast<std::uint64_t>(4 * source_pixels + 2 * scaled_pixels), stop);
            png = scaled_image_png(path, width, height);
        }
    } catch (const PdfError& e) {
        // The image is no PDF: its failure is said as the image's.
        logger()->info("An image could not be decoded: {}", e.what());
        throw DocumentError("The image's pixels cannot be decoded; the file may be damaged.");
    }
    return recognise_image(std::move(*png), stop);
}

namespace {

// The page with its headings (h1 to h6) made paragraphs. MuPDF makes an outline entry of every
// heading and, at every layout, finds each one by a walk of the whole page: a manual of thousands
// of headings took seconds (an 8 MB page 9 s, nearly all of it in that walk). Headings stand on
// lines of their own either way.
std::string without_headings(const std::string& page) {
    std::string out;
    out.reserve(page.size());
    for (std::size_t at = 0; at < page.size();) {
        const std::size_t lt = page.find('<', at);
        if (lt == std::string::npos) {
            out.append(page, at, std::string::npos);
            break;
        }
        out.append(page, at, lt - at);
        const std::size_t name = lt + 1 + (lt + 1 < page.size() && page[lt + 1] == '/' ? 1 : 0);
        const bool heading = name + 2 <= page.size() && (page[name] == 'h' || page[name] == 'H') &&
                             page[name + 1] >= '1' && page[name + 1] <= '6' &&
                             (name + 2 == page.size() || std::string_view(" \t\r\n/>").find(page[name + 2]) != std::string_view::npos);
        if (!heading) {
            out += '<';
            at = lt + 1;
            continue;
        }
        out.append(page, lt, name - lt);
        out += 'p';
        at = name + 2;
    }
    return out;
}

}  // namespace

namespace {
std::string html_text(std::string page, const std::string& name, const StopCheck& stop);
}  // namespace

std::string extract_html(const fs::path& path, const StopCheck& stop) {
    const std::string name = paths::utf8_path(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PdfError("cannot open " + name);
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return html_text(std::move(page), name, stop);
}

std::string extract_html_bytes(std::string page, const StopCheck& stop) { return html_text(std::move(page), "the page", stop); }

namespace {

std::string html_text(std::string page, const std::string& name, const StopCheck& stop) {
    // The limits come before MuPDF's reader, which can be neither bounded nor stopped once it runs.
    check_html_budget(page, stop);
    page = without_headings(without_empty_end_tags(without_internal_subset(std::move(page))));
    const Context context;
    fz_context* ctx = context.get();
    const OpenDocument doc(ctx, name, "text/html", page);
    page.clear();
    page.shrink_to_fit();
    throw_if_stopped(stop);
    guarded(ctx, ("cannot lay out " + name).c_str(),
            [&] { fz_layout_document(ctx, doc.get(), kLayoutWidth, kLayoutHeight, kLayoutEm); });
    const int pages = doc.page_count(ctx, name);
    std::string out;
    for (int i = 0; i < pages; ++i) {
        throw_if_stopped(stop);
        Page p(ctx, guarded(ctx, ("cannot read page " + std::to_string(i + 1)).c_str(),
                            [&] { return fz_load_page(ctx, doc.get(), i); }));
        const std::string kept = page_text(ctx, p.get());
        if (text::is_blank(kept)) continue;
        if (!out.empty()) out += '\n';
        out += kept;
    }
    return out;
}

}  // namespace

}  // namespace brightwick::attachments
