// The upload endpoints: the text of one uploaded file, that text added to the knowledge base, and
// many files added to it in one request. The uploads themselves are received by receive_upload and
// receive_uploads (uploads.h).
#include "brightwick/server/uploads.h"

#include "brightwick/attachments/extract.h"
#include "brightwick/core/log.h"
#include "brightwick/core/open_file.h"
#include "brightwick/core/text.h"
#include "brightwick/rag/ingest.h"
#include "brightwick/server/errors.h"
#include "brightwick/server/routes.h"
#include "brightwick/utils/paths.h"
#include "brightwick/server/security.h"

#include <cstdio>
#include <memory>

namespace fs = std::filesystem;

namespace brightwick::server {
namespace {

using json = nlohmann::ordered_json;

// Room for the multipart framing around the file: boundaries, part headers and a long file name.
constexpr std::uint64_t kFramingAllowance = 64 * 1024;

// The most a batch request may carry, files and framing together.
constexpr std::uint64_t kMaxBatchBytes = std::uint64_t{256} << 20;
// Framing allowed per file of a batch, on top of the files themselves.
constexpr std::uint64_t kBatchFramingPerFile = 4 * 1024;

// The temporary file keeps the name's extension, which decides how the text is extracted. No
// known type has a longer one; a longer one would only make the file name too long to create.
constexpr std::size_t kMaxSuffixBytes = 32;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get_logger("brightwick.server.uploads");
    return instance;
}

// What a 422 of the routes that read a file means besides a malformed upload.
constexpr const char* kUnreadable =
    "Body check failed, or a file that cannot be read: damaged, protected by a password, a container past "
    "256 MiB unpacked or 10,000 entries, an image past 1,000 megapixels or without a readable header, a page "
    "nested over 256 deep or of over 500,000 elements";

// The file types the service reads, for the docs.
std::string file_types_description() {
    using attachments::FileKind;
    return "A PDF (" + attachments::supported_extensions(FileKind::pdf, ", ") + "), an image read by OCR (" +
           attachments::supported_extensions(FileKind::image, ", ") + "), an HTML page (" +
           attachments::supported_extensions(FileKind::html, ", ") + "), a book (" +
           attachments::supported_extensions(FileKind::book, ", ") + "), an office document (" +
           attachments::supported_extensions(FileKind::office, ", ") + ") or a text file (" +
           attachments::supported_extensions(FileKind::text, ", ") + ")";
}

json file_schema() {
    return {{"type", "object"},
            {"properties", {{"file", {{"type", "string"}, {"format", "binary"}, {"description", file_types_description()}}}}},
            {"required", {"file"}}};
}

// A temporary file for a part named `cleaned_name`, keeping its extension, opened for writing.
std::unique_ptr<TempFile> open_part_file(const std::string& cleaned_name, UniqueFile& out) {
    std::string suffix = attachments::file_extension(cleaned_name);
    if (suffix.size() > kMaxSuffixBytes) suffix.clear();
    const fs::path path = paths::path_from_utf8(security::safe_temp_file(suffix));
    auto file = std::make_unique<TempFile>(path);
    out.reset(open_file(path, "wb"));
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot open the temporary file");
    return file;
}

std::string cleaned_part_name(const httplib::FormData& part) {
    return security::sanitize_filename(part.filename.empty() ? "upload" : part.filename);
}

// What an extraction for a request may do: read the OCR page budget's pages, and go on while its
// client waits and the service runs (one that stops early throws, and its answer reaches nobody).
attachments::ExtractOptions extract_options(const App& app, const Context& ctx) {
    attachments::ExtractOptions options;
    options.ocr_max_pages = app.settings().ocr_max_pages;
    options.stop = [&app, &request = ctx.request] { return app.stopping() || request.is_connection_closed(); };
    return options;
}

// The text of a received file with its pages; refused with 422, as the single upload does, when it
// has none. A document that cannot be read (damaged, encrypted, past the container limits) throws
// what the extraction throws, which the error map answers with 422 and a sentence saying why.
rag::DocumentText extract_document(const fs::path& file, const attachments::ExtractOptions& options) {
    attachments::ExtractionResult extracted = attachments::extract_file(file, options);
    if (text::is_blank(extracted.text)) throw HttpError(422, "No text could be extracted from file.");
    return rag::DocumentText{std::move(extracted.text), std::move(extracted.page_starts), extracted.page_count};
}

// Stores the chunks of `doc` under `name` without refitting; returns the number stored. Chunk
// settings that cannot work are refused with 500 and the single upload's text.
int store_extracted(rag::RAGIndex& index, const rag::DocumentText& doc, const std::string& name, int chunk_size,
                    int overlap) {
    try {
        return rag::store_document(doc, name, index, chunk_size, overlap);
    } catch (const std::invalid_argument& e) {
        throw HttpError(500, std::string("Knowledge-base settings are not usable: ") + e.what());
    }
}

// The documents of a batch waiting to be stored. They are stored in groups, each group in one
// transaction with a savepoint per document (RAGIndex::store_documents): the disk is flushed once
// per group instead of once per file, which is most of the cost of storing a small file, while a
// document that cannot be stored still fails alone. A group is stored once its chunk text reaches
// kGroupBytes, which bounds the memory it holds and how long it keeps the write lock.
class BatchGroup {
public:
    static constexpr std::size_t kGroupBytes = std::size_t{16} << 20;

    BatchGroup(rag::RAGIndex& index, std::vector<json>& results) : _index(index), _results(results) {}

    void add(std::size_t result_index, rag::DocumentChunks rows) {
        for (const std::string& c : rows.chunks) _bytes += c.size();
        _indexes.push_back(result_index);
        _documents.push_back(std::move(rows));
        if (_bytes >= kGroupBytes) store();
    }

    void store() {
        if (_documents.empty()) return;
        std::vector<std::optional<std::string>> outcome;
        try {
            outcome = _index.store_documents(_documents);
        } catch (const std::exception& e) {
            logger()->error("Storing {} documents of a batch failed: {}", _documents.size(), e.what());
            outcome.assign(_documents.size(), std::string(e.what()));
        }
        std::size_t chunks = 0;
        for (std::size_t i = 0; i < _documents.size(); ++i) {
            json& item = _results[_indexes[i]];
            if (outcome[i]) {
                logger()->error("Batch ingestion of '{}' failed: {}", _documents[i].doc_name, *outcome[i]);
                item["error"] = "Internal Server Error";
            } else {
                item["chunks_added"] = _documents[i].chunks.size();
                chunks += _documents[i].chunks.size();
            }
        }
        logger()->info("Stored {} chunks of {} documents in one transaction.", chunks, _documents.size());
        _stored += chunks;
        _documents.clear();
        _indexes.clear();
        _bytes = 0;
    }

    std::size_t stored_chunks() const { return _stored; }

private:
    rag::RAGIndex& _index;
    std::vector<json>& _results;
    std::vector<rag::DocumentChunks> _documents;
    std::vector<std::size_t> _indexes;
    std::size_t _bytes = 0;
    std::size_t _stored = 0;
};

json ingest_result_schema() {
    return {{"type", "object"}, {"properties", {{"doc_name", {{"type", "string"}}}, {"chunks_added", {{"type", "integer"}}}}}};
}

}  // namespace

TempFile::~TempFile() {
    std::error_code ignored;
    fs::remove(_path, ignored);
}

namespace {

// How one request's file parts are received.
struct PartPolicy {
    std::uint64_t file_limit = 0;     // bytes of one file
    std::uint64_t request_limit = 0;  // the declared body, and the files with their framing, at most
    std::uint64_t framing_per_file = 0;
    bool every_file = false;          // false: the first "file" part only; later ones are skipped
    // A file that passes file_limit: true drops it (the rest of it is read and thrown away, and it
    // is marked too large) and the request goes on; false stops the request with 413 `too_large`.
    bool drop_oversized_file = false;
    std::string too_large;            // the 413's text when the request stops
};

// The one multipart receiver: every "file" part the policy takes goes into a temporary file of its
// own as it arrives, one file open at a time.
std::vector<BatchUpload> receive_parts(Context& ctx, const PartPolicy& policy) {
    const httplib::Request& req = ctx.request;
    if (!ctx.content_reader || !req.is_multipart_form_data()) throw HttpError(422, "Field 'file' is required (a multipart form upload)");
    check_content_length(req, policy.request_limit, policy.too_large);

    std::vector<BatchUpload> uploads;
    UniqueFile out;
    bool in_file_part = false, stopped_too_large = false;
    std::uint64_t part_bytes = 0, total_bytes = 0;
    std::exception_ptr failure;

    // The part before the next one (or the last) is complete once the next begins: its file is
    // closed, so that the number of open files stays at one.
    auto close_part = [&] {
        if (out && std::fclose(out.release()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot write the upload");
    };

    const bool complete = (*ctx.content_reader)(
        [&](const httplib::FormData& part) {
            try {
                close_part();
                in_file_part = part.name == "file" && (policy.every_file || uploads.empty());
                if (!in_file_part) return true;
                total_bytes += policy.framing_per_file;
                if (total_bytes > policy.request_limit) {
                    stopped_too_large = true;
                    return false;
                }
                BatchUpload& upload = uploads.emplace_back();
                upload.cleaned_name = cleaned_part_name(part);
                upload.file = open_part_file(upload.cleaned_name, out);
                part_bytes = 0;
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        },
        [&](const char* data, std::size_t len) {
            if (!in_file_part) return true;
            total_bytes += len;
            if (total_bytes > policy.request_limit) {
                stopped_too_large = true;
                return false;
            }
            BatchUpload& upload = uploads.back();
            if (upload.too_large) return true;  // the rest of a dropped file is read and thrown away
            part_bytes += len;
            if (part_bytes > policy.file_limit) {
                if (!policy.drop_oversized_file) {
                    stopped_too_large = true;
                    return false;
                }
                upload.too_large = true;
                out.reset();
                upload.file.reset();  // removed at once
                return true;
            }
            if (std::fwrite(data, 1, len, out.get()) != len) {
                failure = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "cannot write the upload"));
                return false;
            }
            return true;
        });
    if (failure) std::rethrow_exception(failure);
    if (stopped_too_large) throw HttpError(413, policy.too_large);
    // The body ended early (the client went away) or its framing is broken: what arrived may be
    // any prefix of a file, so none of it is used.
    if (!complete) throw HttpError(400, "Upload is incomplete or not a valid multipart form");
    if (uploads.empty()) throw HttpError(422, "Field 'file' is required");
    close_part();
    return uploads;
}

}  // namespace

Upload receive_upload(Context& ctx, std::uint64_t limit, const std::string& too_large) {
    PartPolicy policy;
    policy.file_limit = limit;
    policy.request_limit = limit + kFramingAllowance;
    policy.too_large = too_large;
    std::vector<BatchUpload> parts = receive_parts(ctx, policy);
    return Upload{std::move(parts.front().cleaned_name), std::move(parts.front().file)};
}

std::vector<BatchUpload> receive_uploads(Context& ctx, std::uint64_t per_file_limit, std::uint64_t total_limit,
                                         const std::string& too_large_total) {
    PartPolicy policy;
    policy.file_limit = per_file_limit;
    policy.request_limit = total_limit;
    policy.framing_per_file = kBatchFramingPerFile;
    policy.every_file = true;
    policy.drop_oversized_file = true;
    policy.too_large = too_large_total;
    return receive_parts(ctx, policy);
}

Route extract_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/attachments/extract";
    r.summary = "Text of an uploaded file (PDF, image by OCR, HTML, book, office document, plain text)";
    r.tag = "documents";
    r.upload_schema = file_schema();
    r.response_schema = {{"type", "object"},
                         {"properties",
                          {{"text", {{"type", "string"}}},
                           {"ocr_available", {{"type", "boolean"}, {"nullable", true}}},
                           {"message", {{"type", "string"}}}}}};
    r.refusals = {{422, kUnreadable}};
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, app.settings().max_upload_bytes));
    r.handler = [&app, limit](Context& ctx) {
        const Upload upload = receive_upload(ctx, limit, "File too large. Max " + std::to_string(limit) + " bytes.");
        send_json(ctx.response,
                  attachments::to_json(attachments::extract_file(upload.file->path(), extract_options(app, ctx))));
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
    r.response_schema = ingest_result_schema();
    r.refusals = {{422, std::string(kUnreadable) + ", or no text in it"}};
    const config::Settings& s = app.settings();
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.max_upload_bytes));
    r.handler = [&app, limit, enabled = s.rag_enabled, chunk_size = s.rag_chunk_size, overlap = s.rag_chunk_overlap](Context& ctx) {
        require_rag(enabled);
        rag::DocumentText doc;
        std::string name;
        {
            const Upload upload = receive_upload(ctx, limit, "File too large.");
            doc = extract_document(upload.file->path(), extract_options(app, ctx));
            name = upload.cleaned_name;
        }  // the temporary file is gone once the extraction is over
        const int added = store_extracted(app.rag_index(), doc, name, chunk_size, overlap);
        if (added > 0) app.rag_index().refit();
        send_json(ctx.response, json{{"doc_name", name}, {"chunks_added", added}});
    };
    return r;
}

Route ingest_batch_route(const App& app) {
    Route r;
    r.methods = {"POST"};
    r.path = "/api/rag/ingest/batch";
    r.summary = "Add many uploaded documents to the knowledge base, fitting the index once";
    r.tag = "knowledge base";
    r.upload_schema = {{"type", "object"},
                       {"properties",
                        {{"file",
                          {{"type", "array"},
                           {"items", {{"type", "string"}, {"format", "binary"}}},
                           {"description", "One part per document, each at most MAX_UPLOAD_BYTES; at most " +
                                               std::to_string(kMaxBatchBytes) + " bytes in all. " +
                                               file_types_description()}}}}},
                       {"required", {"file"}}};
    json result = ingest_result_schema();
    result["properties"]["error"] = {{"type", "string"}, {"description", "Why this file was not added (instead of chunks_added)"}};
    r.response_schema = {{"type", "object"},
                         {"properties", {{"results", {{"type", "array"}, {"items", result}, {"description", "One per file, in request order"}}}}}};
    r.refusals = {{403, "The knowledge base is disabled"}, {413, "The request passes the batch limit"}};
    const config::Settings& s = app.settings();
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.max_upload_bytes));
    r.handler = [&app, limit, enabled = s.rag_enabled, chunk_size = s.rag_chunk_size, overlap = s.rag_chunk_overlap](Context& ctx) {
        require_rag(enabled);
        std::vector<BatchUpload> uploads =
            receive_uploads(ctx, limit, kMaxBatchBytes, "Batch too large. Max " + std::to_string(kMaxBatchBytes) + " bytes.");
        std::vector<json> results;
        results.reserve(uploads.size());
        BatchGroup group(app.rag_index(), results);
        const attachments::ExtractOptions options = extract_options(app, ctx);
        for (BatchUpload& upload : uploads) {
            // A batch whose client left ends with the file it was on.
            if (options.stop()) throw HttpError(503, "The extraction was stopped: its client left or the service is stopping.");
            json& item = results.emplace_back(json{{"doc_name", upload.cleaned_name}});
            try {
                if (upload.too_large) throw HttpError(413, "File too large.");
                const rag::DocumentText doc = extract_document(upload.file->path(), options);
                upload.file.reset();  // each temporary file goes as soon as its text is out
                rag::DocumentChunks rows;
                try {
                    rows = rag::prepare_document(doc, upload.cleaned_name, chunk_size, overlap);
                } catch (const std::invalid_argument& e) {
                    throw HttpError(500, std::string("Knowledge-base settings are not usable: ") + e.what());
                }
                if (rows.chunks.empty()) {
                    item["chunks_added"] = 0;
                } else {
                    group.add(results.size() - 1, std::move(rows));
                }
            } catch (...) {
                // Each file's failure is answered as the single upload's would be, by the same map;
                // an unexpected one is logged and named only generically.
                const ErrorAnswer answer = map_error(std::current_exception());
                if (answer.logging == ErrorLogging::fault) {
                    logger()->error("Batch ingestion of '{}' failed: {}", upload.cleaned_name, answer.cause);
                } else {
                    log_error(answer, ctx.request.method, ctx.request.path);
                }
                item["error"] = answer.message;
            }
            upload.file.reset();
        }
        group.store();
        if (group.stored_chunks() > 0) app.rag_index().refit();
        json answer = json::array();
        for (json& item : results) answer.push_back(std::move(item));
        send_json(ctx.response, json{{"results", std::move(answer)}});
    };
    return r;
}

}  // namespace brightwick::server
