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

namespace brightwick::server {

// Removes its file on destruction.
class TempFile {
public:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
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

}  // namespace brightwick::server
