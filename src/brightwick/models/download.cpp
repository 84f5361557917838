// The model download: a plain GET streamed to models/llm.tmp and renamed once complete and flushed.
#include "brightwick/core/durable_file.h"
#include "brightwick/core/errors.h"
#include "brightwick/core/open_file.h"
#include "brightwick/models/http_url.h"
#include "brightwick/models/models.h"

#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace brightwick::models {
namespace {

// Bytes gathered before one write and one progress call. A body of 150000 bytes goes out as 65536,
// 65536 and 18928.
constexpr std::size_t kPieceSize = 65536;
// Applies separately to connecting and to each wait on a read or write, so a long download may
// take far more than 30 seconds as long as data keeps arriving.
constexpr time_t kTimeoutSeconds = 30;

// Takes decimal digits with optional spaces around them: " 1024 " gives 1024, while "", "-1",
// "12x" and a number too large for 64 bits throw.
std::uint64_t parse_content_length(const std::string& value) {
    std::uint64_t n = 0;
    const char* first = value.data();
    const char* last = value.data() + value.size();
    while (first < last && *first == ' ') ++first;
    while (last > first && last[-1] == ' ') --last;
    const auto [ptr, ec] = std::from_chars(first, last, n);
    // std::from_chars stops at the first character that is no digit without calling it an error,
    // so only the comparison of ptr with last rejects "12x" instead of reading it as 12.
    if (ec != std::errc() || ptr != last || first == last)
        throw std::runtime_error("invalid Content-Length: '" + value + "'");
    return n;
}

// Writes the body to `file` in pieces of at most kPieceSize bytes, reporting after each piece.
class PieceWriter {
public:
    // Both the file and the callback are borrowed: they must outlive the writer, which never
    // closes the file.
    PieceWriter(std::FILE* file, const ProgressCallback& progress) : _file(file), _progress(progress) {
        _buffer.reserve(kPieceSize);
    }

    void set_total(std::uint64_t total) { _total = total; }

    // Fills the buffer to exactly kPieceSize before writing. With 60000 bytes waiting and 10000
    // arriving, 5536 complete a piece and the other 4464 stay buffered.
    void add(const char* data, std::size_t len) {
        while (len > 0) {
            const std::size_t take = std::min(len, kPieceSize - _buffer.size());
            _buffer.insert(_buffer.end(), data, data + take);
            data += take;
            len -= take;
            if (_buffer.size() == kPieceSize) flush();
        }
    }

    // Also called once by fetch_to after the last byte, because add() leaves a final short piece
    // in the buffer. An empty buffer writes and reports nothing.
    void flush() {
        if (_buffer.empty()) return;
        if (std::fwrite(_buffer.data(), 1, _buffer.size(), _file) != _buffer.size())
            throw std::system_error(errno, std::generic_category(), "write error");
        // Counted only after the write succeeded, so progress never includes bytes that failed to
        // go out.
        _downloaded += _buffer.size();
        _buffer.clear();
        if (_progress) _progress(_downloaded, _total);
    }

private:
    std::FILE* _file;
    const ProgressCallback& _progress;
    std::vector<char> _buffer;
    std::uint64_t _downloaded = 0;
    std::uint64_t _total = 0;
};

// Leaves a partial `tmp` behind on failure; download_model removes it.
void fetch_to(const std::string& url, const fs::path& tmp, const ProgressCallback& progress) {
    const HttpUrl target = parse_http_url(url);
    httplib::Client client(target.scheme_host_port);
    client.set_connection_timeout(kTimeoutSeconds, 0);
    client.set_read_timeout(kTimeoutSeconds, 0);
    client.set_write_timeout(kTimeoutSeconds, 0);
    client.set_follow_location(true);

    // Declared before the writer, so that the writer, which holds the raw pointer, is destroyed
    // first.
    UniqueFile file;
    std::unique_ptr<PieceWriter> writer;
    std::exception_ptr failure;  // an error raised inside a callback, kept until httplib returns
    int status = 0;

    const httplib::Headers headers = {{"User-Agent", "Quillon/1.0"}};
    auto on_response = [&](const httplib::Response& response) {
        try {
            status = response.status;
            // Refused before the file is opened, so the body of an error answer never reaches
            // `tmp`. Returning false makes httplib abandon the request.
            if (status < 200 || status > 299) return false;
            std::uint64_t total = 0;
            if (response.has_header("Content-Length"))
                total = parse_content_length(response.get_header_value("Content-Length"));
            file.reset(open_file(tmp, "wb"));
            if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + paths::utf8_path(tmp));
            writer = std::make_unique<PieceWriter>(file.get(), progress);
            writer->set_total(total);
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    };
    auto on_body = [&](const char* data, std::size_t len) {
        try {
            writer->add(data, len);
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    };

    const httplib::Result result = client.Get(target.path_and_query, headers, on_response, on_body);
    // The order matters: a callback that returned false also makes `result` an error, which would
    // hide the real cause. The stored exception therefore goes first, then the HTTP status, then
    // httplib's own error.
    if (failure) std::rethrow_exception(failure);
    if (status != 0 && (status < 200 || status > 299))
        throw std::runtime_error("HTTP status " + std::to_string(status) + " for " + url);
    if (!result) throw std::runtime_error(httplib::to_string(result.error()) + " (" + url + ")");
    writer->flush();
    if (std::fflush(file.get()) != 0) throw std::system_error(errno, std::generic_category(), "write error");
    // release() gives up ownership first, so the file is not closed twice. The result is checked
    // because closing can still report a failed write.
    if (std::fclose(file.release()) != 0) throw std::system_error(errno, std::generic_category(), "close error");
}

}  // namespace

fs::path download_model(const fs::path& data_dir, const ProgressCallback& progress_callback) {
    const fs::path models = models_dir(data_dir);
    const fs::path dest = models / get_model_filename();
    // A sibling of the destination, llm.gguf becoming llm.tmp, so the rename stays within one
    // folder.
    const fs::path tmp = fs::path(dest).replace_extension(".tmp");
    try {
        fs::create_directories(models);
        fetch_to(model_url(), tmp, progress_callback);
        // Flushed before and after the rename: after a crash the model is whole or not there.
        durable::replace(tmp, dest);
        return dest;
    } catch (const std::exception& e) {
        // The overload with an error code does not throw, so a failed removal cannot replace the
        // error being reported.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw DownloadError(e.what());
    } catch (...) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw DownloadError("unknown error");
    }
}

}  // namespace brightwick::models
