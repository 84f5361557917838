/*
 * Makes blocking HTTP calls and turns the outcome into a Response: an answer of any status, or a
 * sentence in `error`. The request functions hand a small lambda to `perform`, which builds a
 * client for that one call, sets its time limits, runs the lambda and copies out status, body and
 * headers. No client outlives its call, so calls on different threads share nothing here.
 * `post_json_lines` goes the same way but takes the body piece by piece, and afterwards tells a
 * wanted stop from a failure.
 */
#include "brightwick/gui/service_client/http_client.h"

#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"

#include <httplib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace brightwick::gui::http {
namespace {

// Splits the limit into whole seconds and a rest in microseconds, as the client's setters take it:
// 1500 ms becomes 1 and 500000.
void set_limits(httplib::Client& client, std::chrono::milliseconds limit) {
    const auto seconds = static_cast<time_t>(limit.count() / 1000);
    const auto micros = static_cast<time_t>((limit.count() % 1000) * 1000);
    client.set_connection_timeout(seconds, micros);
    client.set_read_timeout(seconds, micros);
    client.set_write_timeout(seconds, micros);
}

// A sentence for the window, instead of the client library's one-word error names.
std::string describe(httplib::Error error, const std::string& base_url) {
    switch (error) {
    case httplib::Error::Connection: return "Could not connect to " + base_url;
    case httplib::Error::ConnectionTimeout: return "Timed out connecting to " + base_url;
    case httplib::Error::Read: return "The connection to " + base_url + " broke off or timed out while reading the answer";
    case httplib::Error::Write: return "The connection to " + base_url + " broke off while sending the request";
    case httplib::Error::Canceled: return "The request was cancelled";
    default: return "Request to " + base_url + " failed (" + httplib::to_string(error) + ")";
    }
}

// Lets no std::exception out: one thrown by the client, or by a callback running inside `call`,
// becomes the text of `error`. A 404 or 500 is an answer like any other, with its status set and
// `error` left empty.
template <typename Call>
Response perform(const std::string& base_url, std::chrono::milliseconds limit, Call&& call) {
    Response out;
    if (base_url.empty()) {
        out.error = "The window's own service is not running (another program may hold its port)";
        return out;
    }
    try {
        httplib::Client client(base_url);
        if (!client.is_valid()) {
            out.error = "Not a service address: " + base_url;
            return out;
        }
        set_limits(client, limit);
        if (auto result = call(client)) {
            out.status = result->status;
            out.body = std::move(result->body);
            // Lower case here matches `Response::header`, which lowers the name it looks up.
            // `emplace` keeps a value already there, so a header sent twice gives the first one
            // met.
            for (const auto& [name, value] : result->headers) out.headers.emplace(text::ascii_lower(name), value);
        } else {
            out.error = describe(result.error(), base_url);
        }
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

}  // namespace

std::string Response::header(const std::string& name) const {
    const auto it = headers.find(text::ascii_lower(name));
    return it == headers.end() ? std::string() : it->second;
}

Response get(const std::string& base_url, const std::string& path, std::chrono::milliseconds limit) {
    return perform(base_url, limit, [&](httplib::Client& c) { return c.Get(path); });
}

Response post_json(const std::string& base_url, const std::string& path, const std::string& body,
                   std::chrono::milliseconds limit) {
    return perform(base_url, limit, [&](httplib::Client& c) {
        return body.empty() ? c.Post(path) : c.Post(path, body, "application/json");
    });
}

Response post_file(const std::string& base_url, const std::string& path, const std::string& file_name,
                   std::string content, std::chrono::milliseconds limit) {
    httplib::UploadFormDataItems items{{"file", std::move(content), file_name, "application/octet-stream"}};
    return perform(base_url, limit, [&](httplib::Client& c) { return c.Post(path, items); });
}

Response post_files(const std::string& base_url, const std::string& path, std::vector<FormFile> files,
                    std::chrono::milliseconds limit) {
    httplib::UploadFormDataItems items;
    items.reserve(files.size());
    for (FormFile& f : files) items.push_back({"file", std::move(f.content), std::move(f.name), "application/octet-stream"});
    return perform(base_url, limit, [&](httplib::Client& c) { return c.Post(path, items); });
}

Response del(const std::string& base_url, const std::string& path, std::chrono::milliseconds limit) {
    return perform(base_url, limit, [&](httplib::Client& c) { return c.Delete(path); });
}

Response post_json_lines(const std::string& base_url, const std::string& path, const std::string& body,
                         std::chrono::milliseconds limit, const std::function<bool(std::string_view)>& on_line,
                         const std::atomic<bool>* cancel) {
    std::string pending;  // the start of a line whose end has not arrived yet
    bool stopped = false;  // by `on_line` or `cancel`: not a failure
    auto cancelled = [cancel] { return cancel && cancel->load(); };

    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.set_header("Content-Type", "application/json");
    // Pieces arrive cut anywhere, so a line is handed over only once its line end is in `pending`.
    // With "a\nb" and then "c\n", the first piece gives "a" and keeps "b", the second gives "bc".
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        if (cancelled()) {
            stopped = true;
            return false;
        }
        pending.append(data, size);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            // The view points into `pending`, which changes with the next piece, so `on_line` must
            // copy what it wants to keep.
            std::string_view line(pending.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!on_line(line)) {
                stopped = true;
                return false;
            }
        }
        pending.erase(0, start);
        return true;
    };

    Response out = perform(base_url, limit, [&](httplib::Client& c) { return c.send(req); });
    // Returning false from the receiver makes the client report a cancelled request. That stop was
    // asked for, so the text is cleared and the response counts as answered, though its status
    // stays 0.
    if (stopped) {
        out.error.clear();
        return out;
    }
    // This call runs outside `perform`, so what `on_line` throws here reaches the caller as it is,
    // not as text in `error`.
    if (out.answered() && !pending.empty()) on_line(pending);
    return out;
}

std::string read_file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot open " + paths::utf8_path(file) + ": " + std::strerror(errno));
    }
    std::ostringstream content;
    // An empty file sets the fail bit of `content`, not of `in`, so it comes back as an empty
    // string without an exception.
    content << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read " + paths::utf8_path(file));
    return std::move(content).str();
}

std::string path_segment(const std::string& text) { return httplib::encode_path_component(text); }

}  // namespace brightwick::gui::http
