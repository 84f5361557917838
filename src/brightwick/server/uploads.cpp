// The two upload endpoints: the text of one uploaded file, or that text added to the knowledge
// base. The upload itself is received by receive_upload (uploads.h).
#include "brightwick/server/uploads.h"

#include "brightwick/attachments/extract.h"
#include "brightwick/core/errors.h"
#include "brightwick/core/text.h"
#include "brightwick/rag/ingest.h"
#include "brightwick/server/routes.h"
#include "brightwick/utils/security.h"

#include <cstdio>
#include <memory>

namespace fs = std::filesystem;

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

// Room for the multipart framing around the file: boundaries, part headers and a long file name.
constexpr std::uint64_t kFramingAllowance = 64 * 1024;

// The temporary file keeps the name's extension, which decides how the text is extracted. No
// known type has a longer one; a longer one would only make the file name too long to create.
constexpr std::size_t kMaxSuffixBytes = 32;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

json file_schema() {
    return {{"type", "object"},
            {"properties", {{"file", {{"type", "string"}, {"format", "binary"}}}}},
            {"required", {"file"}}};
}

}  // namespace

TempFile::~TempFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
}

Upload receive_upload(Context& ctx, std::uint64_t limit, const std::string& too_large) {
    const httplib::Request& req = ctx.request;
    if (!ctx.content_reader || !req.is_multipart_form_data()) throw HttpError(422, "Field 'file' is required (a multipart form upload)");
    if (req.has_header("Content-Length")) {
        const std::string declared = req.get_header_value("Content-Length");
        if (declared.size() > 19 || std::stoull("0" + declared) > limit + kFramingAllowance) throw HttpError(413, too_large);
    }

    Upload upload;
    std::unique_ptr<std::FILE, FileCloser> out;
    bool in_file_part = false, seen_file = false, over_limit = false;
    std::uint64_t received = 0;
    std::exception_ptr failure;

    const bool complete = (*ctx.content_reader)(
        [&](const httplib::FormData& part) {
            in_file_part = part.name == "file" && !seen_file;
            if (!in_file_part) return true;
            seen_file = true;
            try {
                upload.cleaned_name = security::sanitize_filename(part.filename.empty() ? "upload" : part.filename);
                std::string suffix = attachments::file_extension(upload.cleaned_name);
                if (suffix.size() > kMaxSuffixBytes) suffix.clear();
                const std::string path = security::safe_temp_file(suffix);
                upload.file = std::make_unique<TempFile>(path);
                out.reset(std::fopen(path.c_str(), "wb"));
                if (!out) throw std::system_error(errno, std::generic_category(), "cannot open the temporary file");
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        },
        [&](const char* data, std::size_t len) {
            if (!in_file_part) return true;
            received += len;
            if (received > limit) {
                over_limit = true;
                return false;
            }
            if (std::fwrite(data, 1, len, out.get()) != len) {
                failure = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "cannot write the upload"));
                return false;
            }
            return true;
        });
    if (failure) std::rethrow_exception(failure);
    if (over_limit) throw HttpError(413, too_large);
    // The body ended early (the client went away) or its framing is broken: what arrived may be
    // any prefix of the file, so none of it is used.
    if (!complete) throw HttpError(400, "Upload is incomplete or not a valid multipart form");
    if (!seen_file) throw HttpError(422, "Field 'file' is required");
    if (std::fclose(out.release()) != 0) throw std::system_error(errno, std::generic_category(), "cannot write the upload");
    return upload;
}

Route extract_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/attachments/extract";
    r.summary = "Text of an uploaded file (PDF, image by OCR, plain text)";
    r.tag = "documents";
    r.upload_schema = file_schema();
    r.response_schema = {{"type", "object"},
                         {"properties",
                          {{"text", {{"type", "string"}}},
                           {"ocr_available", {{"type", "boolean"}, {"nullable", true}}},
                           {"message", {{"type", "string"}}}}}};
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, app.settings().max_upload_bytes));
    r.handler = [limit](Context& ctx) {
        const Upload upload = receive_upload(ctx, limit, "File too large. Max " + std::to_string(limit) + " bytes.");
        send_json(ctx.response, attachments::to_json(attachments::extract_file(upload.file->path())));
    };
    return r;
}

Route ingest_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/rag/ingest";
    r.summary = "Add an uploaded document to the knowledge base";
    r.tag = "knowledge base";
    r.upload_schema = file_schema();
    r.response_schema = {{"type", "object"},
                         {"properties", {{"doc_name", {{"type", "string"}}}, {"chunks_added", {{"type", "integer"}}}}}};
    const config::Settings& s = app.settings();
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.max_upload_bytes));
    r.handler = [limit, enabled = s.rag_enabled, chunk_size = s.rag_chunk_size, overlap = s.rag_chunk_overlap](Context& ctx) {
        if (!enabled) throw HttpError(403, "RAG is disabled.");
        std::string text, name;
        {
            const Upload upload = receive_upload(ctx, limit, "File too large.");
            text = attachments::extract_file(upload.file->path()).text;
            name = upload.cleaned_name;
        }  // the temporary file is gone once the extraction is over
        if (text::is_blank(text)) throw HttpError(422, "No text could be extracted from file.");
        int added = 0;
        try {
            added = rag::ingest_text(text, name, _get_rag_index(), chunk_size, overlap);
        } catch (const std::invalid_argument& e) {
            throw HttpError(500, std::string("Knowledge-base settings are not usable: ") + e.what());
        }
        send_json(ctx.response, json{{"doc_name", name}, {"chunks_added", added}});
    };
    return r;
}

}  // namespace brightwick::server
