// The client's HTTP calls to its own service, in one place. Every call blocks its thread, so the
// window makes them on short-lived workers. No Authorization header is ever sent. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brightwick::gui::http {

struct Response {
    int status = 0;       // 0 when no answer came (connection failed, time limit passed)
    std::string body;
    std::string error;    // why no answer came
    std::map<std::string, std::string> headers;  // the answer's headers, names in lower case

    bool answered() const { return error.empty(); }
    // The value of the header `name` (any case), "" when the answer has none.
    std::string header(const std::string& name) const;
};

// Each call gives up after `limit` for connecting, and again for every wait for more data: a long
// answer may take longer as long as data keeps coming. An empty `base_url` (the window's own
// service is not running) reaches no one: the call fails at once with a sentence saying so.

// GET `base_url` + `path` ("http://127.0.0.1:8765" + "/api/health").
Response get(const std::string& base_url, const std::string& path, std::chrono::milliseconds limit);

// POST with a JSON body (`body` is the JSON text); an empty `body` sends no body at all.
Response post_json(const std::string& base_url, const std::string& path, const std::string& body,
                   std::chrono::milliseconds limit);

// POST a multipart form with one part, the field "file", named `file_name`, holding `content`.
Response post_file(const std::string& base_url, const std::string& path, const std::string& file_name,
                   std::string content, std::chrono::milliseconds limit);

// One file of a multipart form: its name and its bytes.
struct FormFile {
    std::string name;
    std::string content;
};

// POST a multipart form with one part per file, each the field "file".
Response post_files(const std::string& base_url, const std::string& path, std::vector<FormFile> files,
                    std::chrono::milliseconds limit);

// DELETE `base_url` + `path`.
Response del(const std::string& base_url, const std::string& path, std::chrono::milliseconds limit);

// A text as one segment of a URL path, percent-encoded by the HTTP library's rule.
std::string path_segment(const std::string& text);

// POST a JSON body and hand the answer's body to `on_line` one line at a time (without its line
// end) as it arrives; a last line without a line end is handed over too. `on_line` returns false
// to stop reading. Reading also stops, quietly, once `cancel` is raised (checked with every piece
// of data). The returned body stays empty.
Response post_json_lines(const std::string& base_url, const std::string& path, const std::string& body,
                         std::chrono::milliseconds limit, const std::function<bool(std::string_view)>& on_line,
                         const std::atomic<bool>* cancel = nullptr);

// The whole file as bytes; throws std::runtime_error naming the file when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& file);

}  // namespace brightwick::gui::http
