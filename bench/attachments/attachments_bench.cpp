// attachments_bench text [--no-ocr] <pdf>...
//     Extracts each PDF with extract_pdf and writes the text to standard output (the driver sends
//     it to /dev/null, as it does mutool's); per-file time and size go to standard error as
//     "file<TAB>seconds<TAB>bytes". --no-ocr makes the engine unavailable, so pages
//     without text are skipped as a text-only extraction would (mutool does no OCR either).
// attachments_bench pages <pdf>
//     Prints the page count.
// attachments_bench ocr <pdf> <pages>
//     Turns the first <pages> pages of <pdf> into a "scanned" PDF (each page only a 150-dpi grey
//     image of itself, as a scanner would give), extracts it with the real engine, and prints the
//     seconds per page and the number of words recognised.
#include "brightwick/attachments/extract.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
namespace att = brightwick::attachments;
using Clock = std::chrono::steady_clock;

namespace {

void quiet(void*, const char*) {}

fz_context* new_context() {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx) throw std::runtime_error("cannot create a MuPDF context");
    fz_set_warning_callback(ctx, quiet, nullptr);
    fz_set_error_callback(ctx, quiet, nullptr);
    return ctx;
}

int page_count(const fs::path& pdf) {
    fz_context* ctx = new_context();
    int n = -1;
    fz_document* doc = nullptr;
    fz_var(doc);
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
        doc = fz_open_document(ctx, pdf.c_str());
        n = fz_count_pages(ctx, doc);
    }
    fz_always(ctx) { fz_drop_document(ctx, doc); }
    fz_catch(ctx) { n = -1; }
    fz_drop_context(ctx);
    return n;
}

void disable_ocr() {
    // No bundled engine (the search starts in an empty directory) and nothing on the search path.
    static const fs::path empty = fs::temp_directory_path() / ("attachments-bench-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    att::_set_tesseract_search_start(empty);
    att::_reset_tesseract_probe();
    if (att::_configure_tesseract()) throw std::runtime_error("could not switch OCR off");
    fs::remove(empty);
}

int run_text(int argc, char** argv) {
    int i = 2;
    if (i < argc && std::string(argv[i]) == "--no-ocr") {
        disable_ocr();
        ++i;
    }
    for (; i < argc; ++i) {
        const auto start = Clock::now();
        const std::string text = att::extract_pdf(argv[i]);
        std::fwrite(text.data(), 1, text.size(), stdout);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::fprintf(stderr, "%s\t%.4f\t%zu\n", argv[i], seconds, text.size());
    }
    return 0;
}

// Writes an image-only copy of the first `pages` pages of `src` to `dst`.
void make_scanned(const fs::path& src, const fs::path& dst, int pages) {
    fz_context* ctx = new_context();
    fz_document* in = nullptr;
    pdf_document* out = nullptr;
    fz_pixmap* pix = nullptr;
    fz_image* image = nullptr;
    fz_buffer* contents = nullptr;
    pdf_obj* resources = nullptr;
    pdf_obj* page = nullptr;
    bool failed = false;
    fz_var(in);
    fz_var(out);
    fz_var(pix);
    fz_var(image);
    fz_var(contents);
    fz_var(resources);
    fz_var(page);
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
        in = fz_open_document(ctx, src.c_str());
        out = pdf_create_document(ctx);
        const int n = std::min(pages, fz_count_pages(ctx, in));
        for (int i = 0; i < n; ++i) {
            fz_page* p = fz_load_page(ctx, in, i);
            const fz_rect box = fz_bound_page(ctx, p);
            pix = fz_new_pixmap_from_page(ctx, p, fz_scale(150.0f / 72, 150.0f / 72), fz_device_gray(ctx), 0);
            fz_drop_page(ctx, p);
            image = fz_new_image_from_pixmap(ctx, pix, nullptr);
            resources = pdf_new_dict(ctx, out, 1);
            pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
            pdf_dict_puts_drop(ctx, xobjects, "Im1", pdf_add_image(ctx, out, image));
            contents = fz_new_buffer(ctx, 64);
            fz_append_printf(ctx, contents, "q %g 0 0 %g 0 0 cm /Im1 Do Q\n", box.x1 - box.x0, box.y1 - box.y0);
            page = pdf_add_page(ctx, out, fz_make_rect(0, 0, box.x1 - box.x0, box.y1 - box.y0), 0, resources, contents);
            pdf_insert_page(ctx, out, -1, page);
            pdf_drop_obj(ctx, page);
            page = nullptr;
            pdf_drop_obj(ctx, resources);
            resources = nullptr;
            fz_drop_buffer(ctx, contents);
            contents = nullptr;
            fz_drop_image(ctx, image);
            image = nullptr;
            fz_drop_pixmap(ctx, pix);
            pix = nullptr;
        }
        pdf_save_document(ctx, out, dst.c_str(), nullptr);
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, page);
        pdf_drop_obj(ctx, resources);
        fz_drop_buffer(ctx, contents);
        fz_drop_image(ctx, image);
        fz_drop_pixmap(ctx, pix);
        pdf_drop_document(ctx, out);
        fz_drop_document(ctx, in);
    }
    fz_catch(ctx) { failed = true; }
    const std::string message = failed ? fz_caught_message(ctx) : "";
    fz_drop_context(ctx);
    if (failed) throw std::runtime_error("cannot make the scanned PDF: " + message);
}

int count_words(const std::string& text) {
    int words = 0;
    bool in_word = false;
    for (unsigned char c : text) {
        const bool letter = std::isalnum(c) || c >= 0x80;
        if (letter && !in_word) ++words;
        in_word = letter;
    }
    return words;
}

int run_ocr(int argc, char** argv) {
    if (argc != 4) return 2;
    const fs::path dir = fs::temp_directory_path() / ("attachments-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path scanned = dir / "scanned.pdf";
    make_scanned(argv[2], scanned, std::atoi(argv[3]));
    const int pages = page_count(scanned);
    if (!att::_configure_tesseract()) throw std::runtime_error("Tesseract is not available");

    const auto start = Clock::now();
    const std::string text = att::extract_pdf(scanned);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove_all(dir);
    std::printf("ocr\t%d pages\t%.2f s/page\t%d words\n", pages, seconds / pages, count_words(text));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "text") return run_text(argc, argv);
        if (mode == "ocr") return run_ocr(argc, argv);
        if (mode == "pages" && argc == 3) {
            std::printf("%d\n", page_count(argv[2]));
            return 0;
        }
        std::cerr << "usage: attachments_bench text [--no-ocr] <pdf>... | pages <pdf> | ocr <pdf> <pages>\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "attachments_bench: " << e.what() << "\n";
        return 1;
    }
}
