#include "brightwick/attachments/pdf.h"

#include "brightwick/attachments/ocr.h"
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <mupdf/fitz.h>

#include <cstdio>
#include <random>
#include <system_error>
#include <type_traits>
#include <vector>

namespace brightwick::attachments {
namespace fs = std::filesystem;
namespace {

constexpr float kOcrDpi = 200.0f;

// The page a reflowable document is laid out on: wide enough that no paragraph wraps, tall enough
// that a long page takes few of them.
constexpr float kLayoutWidth = 100000.0f;
constexpr float kLayoutHeight = 100000.0f;
constexpr float kLayoutEm = 12.0f;

// The text layer as plain text: ligatures and white space kept as the page has them, characters
// outside the page's media box left out.
constexpr int kTextFlags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get_logger("brightwick.attachments.extract");
    return instance;
}

// MuPDF reports failures by longjmp from inside fz_try. Every MuPDF call goes through guarded(),
// which turns such a failure into a PdfError once the fz_try block has been left. The callable may
// only call MuPDF and assign plain values: the jump skips its frame, so nothing in it may need a
// destructor.
template <class F>
auto guarded(fz_context* ctx, const char* what, F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    bool failed = false;
    if constexpr (std::is_void_v<R>) {
        fz_try(ctx) { f(); }
        fz_catch(ctx) { failed = true; }
        if (failed) throw PdfError(std::string(what) + ": " + fz_caught_message(ctx));
    } else {
        // Volatile: it is assigned inside the setjmp region (and read only when no jump happened).
        volatile R result{};
        fz_try(ctx) { result = f(); }
        fz_catch(ctx) { failed = true; }
        if (failed) throw PdfError(std::string(what) + ": " + fz_caught_message(ctx));
        return result;
    }
}

// A MuPDF object dropped when it goes out of scope.
template <class T, void (*Drop)(fz_context*, T*)>
class Owned {
public:
    Owned(fz_context* ctx, T* p) : _ctx(ctx), _p(p) {}
    ~Owned() {
        if (_p) Drop(_ctx, _p);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return _p; }

private:
    fz_context* _ctx;
    T* _p;
};

using Document = Owned<fz_document, fz_drop_document>;
using Stream = Owned<fz_stream, fz_drop_stream>;
using Page = Owned<fz_page, fz_drop_page>;
using TextPage = Owned<fz_stext_page, fz_drop_stext_page>;
using Buffer = Owned<fz_buffer, fz_drop_buffer>;
using Pixmap = Owned<fz_pixmap, fz_drop_pixmap>;

// MuPDF's own warnings and error traces go to the log instead of standard error.
void log_mupdf(void*, const char* message) { logger()->debug("MuPDF: {}", message); }

// One MuPDF context per extraction: contexts made by fz_new_context share no state, so extractions
// on several threads need no locks.
class Context {
public:
    Context() : _ctx(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT)) {
        if (!_ctx) throw PdfError("cannot create a MuPDF context");
        fz_set_warning_callback(_ctx, log_mupdf, nullptr);
        fz_set_error_callback(_ctx, log_mupdf, nullptr);
        fz_context* ctx = _ctx;
        try {
            guarded(ctx, "cannot set up MuPDF", [ctx] { fz_register_document_handlers(ctx); });
        } catch (...) {
            fz_drop_context(_ctx);
            throw;
        }
    }
    ~Context() { fz_drop_context(_ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    fz_context* get() const { return _ctx; }

private:
    fz_context* _ctx;
};

std::string page_text(fz_context* ctx, fz_page* page) {
    fz_stext_options options{};
    options.flags = kTextFlags;
    TextPage stext(ctx, guarded(ctx, "cannot read the page's text",
                                [&] { return fz_new_stext_page_from_page(ctx, page, &options); }));
    Buffer buffer(ctx, guarded(ctx, "cannot read the page's text",
                               [&] { return fz_new_buffer_from_stext_page(ctx, stext.get()); }));
    unsigned char* data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, buffer.get(), &data);
    return text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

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
    const fz_matrix scale = fz_scale(kOcrDpi / 72.0f, kOcrDpi / 72.0f);
    Pixmap pixmap(ctx, guarded(ctx, "cannot render the page", [&] {
                      return fz_new_pixmap_from_page(ctx, page, scale, fz_device_gray(ctx), 0);
                  }));
    fz_set_pixmap_resolution(ctx, pixmap.get(), static_cast<int>(kOcrDpi), static_cast<int>(kOcrDpi));

    const PageImage image(pdf_dir, page_number);
    const std::string image_name = paths::utf8_path(image.path());
    guarded(ctx, "cannot write the page image",
            [&] { fz_save_pixmap_as_png(ctx, pixmap.get(), image_name.c_str()); });
    return extract_image_ocr(image.path()).first;
}

// A file opened by the reader of `mime_type` whatever its content looks like (its extension chose
// the reader), with the number of its pages.
class OpenDocument {
public:
    OpenDocument(fz_context* ctx, const std::string& name, const char* mime_type)
        : _stream(ctx, guarded(ctx, ("cannot open " + name).c_str(), [&] { return fz_open_file(ctx, name.c_str()); })),
          _doc(ctx, guarded(ctx, ("cannot open " + name).c_str(),
                            [&] { return fz_open_document_with_stream(ctx, mime_type, _stream.get()); })) {}
    fz_document* get() const { return _doc.get(); }
    int page_count(fz_context* ctx, const std::string& name) const {
        return guarded(ctx, ("cannot read " + name).c_str(), [&] { return fz_count_pages(ctx, _doc.get()); });
    }

private:
    Stream _stream;
    Document _doc;
};

}  // namespace

std::string extract_pdf(const fs::path& path) { return extract_pdf_pages(path).text; }

PdfText extract_pdf_pages(const fs::path& path) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = paths::utf8_path(path);

    const OpenDocument doc(ctx, name, "application/pdf");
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
