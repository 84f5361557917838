// Multipart uploads through the HTTP library's own request processing (in memory, no socket) into
// the service's upload receivers, the single one and the batch one. Input: a first byte whose bit 0
// chooses the form and bit 1 the receiver (batch when set), then
//   0: raw     — a line with the boundary, then the body as sent;
//   1: formed  — a line with the file name, then the file's bytes, framed here as a browser would
//                (for the batch, the bytes split at each 0x1e into the files of as many parts:
//                many, empty and over-the-limit ones among them).
// The second byte sets the transfer: 0 a declared length, otherwise chunks of that many bytes
// (the first chunk holding at least the opening boundary line: cpp-httplib 0.11 refuses a body
// whose first piece ends inside it, a limit of the library that no browser upload meets).
// Properties: the receiver either refuses with 400, 413 or 422, or keeps a complete, owner-only
// file of at most the limit in the temporary directory (a well-formed upload within the limit is
// always accepted, byte for byte; in a well-formed batch every part is answered in order, its bytes
// kept when within the limit and marked too large otherwise); no temporary file outlives its request.
#include "brightwick/server/errors.h"
#include "brightwick/server/uploads.h"
#include "fuzz_check.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace fs = std::filesystem;
namespace server = brightwick::server;

namespace {

constexpr std::uint64_t kLimit = 1000;
// Far above any input the fuzzer makes, the receiver's allowance of 4 KiB of framing per part
// included (an input of a few kilobytes can hold thousands of parts): a well-formed batch is never
// refused as a whole.
constexpr std::uint64_t kBatchLimit = std::uint64_t{1} << 30;

// One request in, the reply out, through the library's request processing.
class MemoryStream : public httplib::Stream {
public:
    explicit MemoryStream(std::string input) : input_(std::move(input)) {}
    bool is_readable() const override { return true; }
    bool wait_readable() const override { return true; }
    bool wait_writable() const override { return true; }
    time_t duration() const override { return 0; }
    ssize_t read(char* ptr, std::size_t size) override {
        const std::size_t n = std::min(size, input_.size() - position_);
        std::copy_n(input_.data() + position_, n, ptr);
        position_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override {
        output_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8765;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string input_, output_;
    std::size_t position_ = 0;
};

class MemoryServer : public httplib::Server {
public:
    void process(const std::string& request) {
        MemoryStream stream(request);
        bool closed = false;
        process_request(stream, "127.0.0.1", 40000, "127.0.0.1", 8765, /*close_connection=*/true, closed,
                        [](httplib::Request&) {});
    }
};

fs::path g_temp_dir;
struct Outcome {
    bool handled = false;
    int status = 0;
    std::string file;  // the received bytes, when accepted
    std::vector<std::optional<std::string>> batch;  // each part's bytes; nothing for one too large
};

// Checks what the receiver kept of one file and reads it back.
std::string kept_file(const server::TempFile& file, const std::string& cleaned_name) {
    const fs::path& path = file.path();
    FUZZ_CHECK(path.parent_path() == g_temp_dir, "the file is in the temporary directory: " + path.string());
    struct stat st {};
    FUZZ_CHECK(::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "the file exists: " + path.string());
    FUZZ_CHECK((st.st_mode & 0777) == 0600, "the file is owner-only");
    FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) <= kLimit, "the file is within the limit");
    FUZZ_CHECK(!cleaned_name.empty(), "the cleaned name is never empty");
    for (const char c : cleaned_name)
        FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-',
                   "the cleaned name has only safe characters: " + quillon::fuzz::printable(cleaned_name));
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Outcome g_outcome;

MemoryServer& memory_server() {
    static MemoryServer* instance = [] {
        auto* s = new MemoryServer;
        const auto receive = [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            server::Context ctx{req, res, &reader, nullptr};
            g_outcome.handled = true;
            try {
                if (req.path == "/batch") {
                    const std::vector<server::BatchUpload> uploads =
                        server::receive_uploads(ctx, kLimit, kBatchLimit, "batch too large");
                    for (const server::BatchUpload& upload : uploads) {
                        FUZZ_CHECK(upload.too_large == (upload.file == nullptr), "a part is kept or marked too large");
                        g_outcome.batch.push_back(upload.file ? std::optional(kept_file(*upload.file, upload.cleaned_name))
                                                              : std::nullopt);
                    }
                } else {
                    const server::Upload upload = server::receive_upload(ctx, kLimit, "too large");
                    g_outcome.file = kept_file(*upload.file, upload.cleaned_name);
                }
                g_outcome.status = 200;
            } catch (const brightwick::server::HttpError& e) {
                FUZZ_CHECK(e.status() == 400 || e.status() == 413 || e.status() == 422,
                           "refusals are 400, 413 or 422, not " + std::to_string(e.status()));
                g_outcome.status = e.status();
            } catch (const std::exception& e) {
                FUZZ_CHECK(false, std::string("the receiver failed: ") + e.what());
            }
            res.status = g_outcome.status;
        };
        s->Post("/upload", receive);
        s->Post("/batch", receive);
        return s;
    }();
    return *instance;
}

std::string request(const std::string& target, const std::string& boundary, const std::string& body, std::size_t chunk) {
    std::string out = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    if (chunk == 0) return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    out += "Transfer-Encoding: chunked\r\n\r\n";
    const std::size_t first = std::max(chunk, boundary.size() + 4);
    for (std::size_t pos = 0, length = first; pos < body.size(); pos += length, length = chunk) {
        const std::string piece = body.substr(pos, length);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A temporary directory of this run's own, so that left-over files can be seen.
    g_temp_dir = fs::temp_directory_path() / ("quillon-fuzz-upload-" + std::to_string(::getpid()));
    fs::create_directories(g_temp_dir);
    ::setenv("TMPDIR", g_temp_dir.c_str(), 1);
    g_temp_dir = fs::canonical(g_temp_dir);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(g_temp_dir, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool formed = data[0] & 1;
    const bool batch = data[0] & 2;
    const std::size_t chunk = data[1];
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t line_end = std::min(rest.find('\n'), rest.size());
    const std::string first_line = rest.substr(0, line_end);
    const std::string payload = line_end < rest.size() ? rest.substr(line_end + 1) : std::string();

    std::string boundary = first_line, body;
    std::optional<std::string> expected_file;
    std::vector<std::optional<std::string>> expected_batch;
    if (formed) {
        // A boundary that occurs nowhere in the part, as a browser picks one: at most 70 characters
        // (a longer one is malformed, and refused as such).
        for (int n = 0;; ++n) {
            boundary = "quillonFuzzBoundary" + std::to_string(n);
            if (payload.find(boundary) == std::string::npos && first_line.find(boundary) == std::string::npos) break;
        }
        std::string name = first_line;
        for (char& c : name) {
            if (c == '"' || c == '\r' || c == '\n') c = '_';  // a browser escapes these
            // Other control characters are not allowed in a header at all; the library refuses
            // such a part as malformed (400), which the service's own tests cover.
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '_';
        }
        std::vector<std::string> files = {payload};
        if (batch) {
            files.clear();
            for (std::size_t from = 0;;) {
                const std::size_t at = payload.find('\x1e', from);
                files.push_back(payload.substr(from, at == std::string::npos ? std::string::npos : at - from));
                if (at == std::string::npos) break;
                from = at + 1;
            }
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                    (batch ? std::to_string(i) : "") + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + files[i] +
                    "\r\n";
            expected_batch.push_back(files[i].size() <= kLimit ? std::optional(files[i]) : std::nullopt);
        }
        body += "--" + boundary + "--\r\n";
        if (!batch && payload.size() <= kLimit) expected_file = payload;
    } else {
        body = payload;
    }

    g_outcome = {};
    memory_server().process(request(batch ? "/batch" : "/upload", boundary, body, chunk));
    if (formed && batch) {
        FUZZ_CHECK(g_outcome.handled, "a well-formed batch reaches the handler");
        FUZZ_CHECK(g_outcome.status == 200, "a well-formed batch is answered, not refused with " + std::to_string(g_outcome.status));
        FUZZ_CHECK(g_outcome.batch == expected_batch, "every part answered in order, its bytes kept within the limit");
    } else if (expected_file) {
        FUZZ_CHECK(g_outcome.handled, "a well-formed upload reaches the handler");
        FUZZ_CHECK(g_outcome.status == 200, "a well-formed upload within the limit is accepted, not " + std::to_string(g_outcome.status));
        FUZZ_CHECK(g_outcome.file == *expected_file, "the file holds exactly the uploaded bytes");
    } else if (formed && g_outcome.handled) {
        FUZZ_CHECK(g_outcome.status == 413, "an upload over the limit is refused with 413, not " + std::to_string(g_outcome.status));
    }
    for (const auto& entry : fs::directory_iterator(g_temp_dir))
        FUZZ_CHECK(false, "left behind: " + entry.path().string());
    return 0;
}
