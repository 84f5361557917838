// Receiving one uploaded file: the multipart field "file" is streamed into an owner-only
// temporary file as it arrives and refused as soon as it passes the size limit, so memory never
// holds it. The temporary file is removed when the Upload goes away, however the request ends.
// Used by the upload routes on the service's worker threads; each call owns its own file.
#pragma once

#include "brightwick/server/context.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brightwick::server {

// Removes its file on destruction.
class TempFile {
public:
    explicit TempFile(std::filesystem::path path) : _path(std::move(path)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

struct Upload {
    std::string cleaned_name;  // the client's file name through security::sanitize_filename
    std::unique_ptr<TempFile> file;
};

// Receives the multipart field "file" (the first one, when there are several) into a temporary
// file named with the cleaned name's extension. Refuses with 413 `too_large` as soon as the part
// (or the declared body) passes `limit`, with 422 when the request has no such field, and with 400
// when the body ends before the upload is complete or is not well-formed multipart.
Upload receive_upload(Context& ctx, std::uint64_t limit, const std::string& too_large);

// One file of a batch: received whole (`file` set), or refused for passing the per-file limit
// (`too_large`, no file kept).
struct BatchUpload {
    std::string cleaned_name;
    std::unique_ptr<TempFile> file;
    bool too_large = false;
};

// Receives every multipart field "file" into a temporary file of its own, in request order. A part
// that passes `per_file_limit` is dropped as it arrives and marked too large; the others go on.
// Refuses the whole request with 413 `too_large_total` as soon as the files (or the declared body)
// pass `total_limit`, with 422 when there is no such field, and with 400 as receive_upload does.
std::vector<BatchUpload> receive_uploads(Context& ctx, std::uint64_t per_file_limit, std::uint64_t total_limit,
                                         const std::string& too_large_total);

}  // namespace brightwick::server
