// What every reader of documents through MuPDF shares: a context per extraction, MuPDF's failures
// turned into exceptions, its objects dropped when they go out of scope, and the text of a page.
// Only the attachment module includes this header.
#pragma once

#include "brightwick/attachments/pdf.h"
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"

#include <mupdf/fitz.h>

#include <memory>
#include <string>
#include <type_traits>

namespace brightwick::attachments::mupdf {

// The page a reflowable document is laid out on: wide enough that no paragraph wraps, tall enough
// that a long page takes few of them.
constexpr float kLayoutWidth = 100000.0f;
constexpr float kLayoutHeight = 100000.0f;
constexpr float kLayoutEm = 12.0f;

// The text layer as plain text: ligatures and white space kept as the page has them, characters
// outside the page's media box left out.
constexpr int kTextFlags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;

inline std::shared_ptr<spdlog::logger> logger() {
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
using Image = Owned<fz_image, fz_drop_image>;

// MuPDF's own warnings and error traces go to the log instead of standard error.
inline void log_mupdf(void*, const char* message) { logger()->debug("MuPDF: {}", message); }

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

inline std::string page_text(fz_context* ctx, fz_page* page) {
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

// A file opened by the reader of `mime_type` whatever its content looks like (its extension chose
// the reader), with the number of its pages.
class OpenDocument {
public:
    OpenDocument(fz_context* ctx, const std::string& name, const char* mime_type)
        : _stream(ctx, guarded(ctx, ("cannot open " + name).c_str(), [&] { return fz_open_file(ctx, name.c_str()); })),
          _doc(ctx, guarded(ctx, ("cannot open " + name).c_str(),
                            [&] { return fz_open_document_with_stream(ctx, mime_type, _stream.get()); })) {}
    // The document given as its bytes (`name` only names it in messages).
    OpenDocument(fz_context* ctx, const std::string& name, const char* mime_type, const std::string& bytes)
        : _bytes(ctx, guarded(ctx, ("cannot open " + name).c_str(),
                              [&] {
                                  return fz_new_buffer_from_copied_data(
                                      ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
                              })),
          _stream(ctx, guarded(ctx, ("cannot open " + name).c_str(), [&] { return fz_open_buffer(ctx, _bytes.get()); })),
          _doc(ctx, guarded(ctx, ("cannot open " + name).c_str(),
                            [&] { return fz_open_document_with_stream(ctx, mime_type, _stream.get()); })) {}
    fz_document* get() const { return _doc.get(); }
    int page_count(fz_context* ctx, const std::string& name) const {
        return guarded(ctx, ("cannot read " + name).c_str(), [&] { return fz_count_pages(ctx, _doc.get()); });
    }

private:
    Buffer _bytes{nullptr, nullptr};
    Stream _stream;
    Document _doc;
};

}  // namespace brightwick::attachments::mupdf
