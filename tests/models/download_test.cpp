/*
 * Runs the model download against real servers on loopback, one that sends raw bytes and one that
 * speaks TLS. A test puts an address in QUILLON_MODEL_URL, calls download_model, and then looks at
 * the returned path or the error message, the progress reports and the files in the models
 * directory. The variable has to be set before the call, and a server has to live until the call
 * is over, which the order of the local variables provides. The fixtures point the data directory
 * into a temporary folder, and the HTTPS one adds a test authority.
 */
#include "brightwick/core/errors.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"
#include "testing/durable_steps.h"
#include "testing/testing.h"
#include "testing/tls_certificates.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/sockets.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;
namespace paths = brightwick::paths;
using quillon::testing::ScopedEnv;
using quillon::testing::TempDir;
namespace net = quillon::testing::net;

namespace {

// A one-request-at-a-time HTTP server on loopback that answers every request with the same raw
// bytes and then closes the connection, so a test can send broken or unusual responses.
class RawServer {
public:
    explicit RawServer(std::string response) : response_(std::move(response)) {
        fd_ = net::open_tcp();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, which getsockname reads back below. The socket
        // already listens when the constructor returns, so a client can connect before the thread
        // reaches accept.
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on loopback");
        net::Length len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when port_ is known and every member exists: serve() uses mutex_ and
        // request_, which are declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        // Set before the shutdown, so that the thread finds the flag whether it is woken out of
        // accept or is just finishing a response.
        stop_ = true;
        ::shutdown(fd_, net::kShutBoth);
        net::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/utilities/llms/llm.gguf"; }
    std::string last_request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve() {
        while (!stop_) {
            const net::Socket client = ::accept(fd_, nullptr, nullptr);
            if (client == net::kNoSocket) return;
            std::string request;
            char buf[4096];
            // A request may arrive in several pieces, so reading goes on until the blank line that
            // ends the headers. A GET has no body to wait for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const long n = net::receive_some(client, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Stored before the response is sent, so a test whose download has succeeded can
                // already read it through last_request().
                std::lock_guard lock(mutex_);
                request_ = request;
            }
            std::size_t sent = 0;
            // One send may take only part of a large body. A client that hangs up early, as after
            // a throwing callback, ends the loop and the server goes back to accept.
            while (sent < response_.size()) {
                const long n = net::send_some(client, response_.data() + sent, response_.size() - sent);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            // For a response without Content-Length, this close is what tells the client that the
            // body is complete.
            net::close(client);
        }
    }

    std::string response_;
    net::Socket fd_ = net::kNoSocket;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string request_;
};

// The alphabet repeats every 26 bytes, so a lost or swapped piece shows up in a comparison: 65536
// % 26 is 16, and dropping one such piece shifts the letters after it by 16.
std::string body_of(std::size_t n) {
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
}

struct Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // The callback holds a pointer to this object, so the Progress must stay in place until the
    // download returns.
    brightwick::models::ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

// Gives each test a data directory of its own. The members depend on their order: home is built
// from data, and xdg from home. The fixture does not create home, so download_model has to make
// the missing directories itself.
class Download : public ::testing::Test {
protected:
    fs::path models() const { return home / "Quillon" / "models"; }
    void expect_nothing_left() const {
        EXPECT_FALSE(fs::exists(models() / "llm.tmp"));
        EXPECT_FALSE(fs::exists(models() / "llm.gguf"));
    }
    // Runs a download that must fail; returns its message.
    std::string failing(const brightwick::models::ProgressCallback& cb = nullptr) const {
        // Only DownloadError is caught. An exception of another type escapes and fails the test,
        // which also pins the error type for every caller of failing().
        try {
            brightwick::models::download_model(brightwick::paths::get_app_data_dir(), cb);
        } catch (const brightwick::DownloadError& e) {
            return e.what();
        }
        // FAIL() cannot be used here, because it returns without a value and this function returns
        // a string.
        ADD_FAILURE() << "the download did not fail";
        return {};
    }

    TempDir data;
    // Named in scripts no single Windows code page spells, as a user's folder may be.
    fs::path home = data / "\u6570\u636E Zo\u00EB";
    ScopedEnv xdg{quillon::testing::kDataHomeVariable, brightwick::paths::utf8_path(home)};
};

}  // namespace

// The order matters after a crash: if the rename came first, llm.gguf could exist with part of its
// content and pass for a whole model. The recorder has to exist before the download starts.
TEST_F(Download, TheCompleteFileIsFlushedBeforeItTakesItsNameAndTheDirectoryAfter) {
    const std::string body = body_of(150000);
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n" + body);
    ScopedEnv url("QUILLON_MODEL_URL", server.url());
    quillon::testing::DurableSteps rec;
    brightwick::models::download_model(brightwick::paths::get_app_data_dir(), nullptr);
    EXPECT_EQ(rec.steps, quillon::testing::steps_on_this_platform({"flush llm.gguf", "rename llm.gguf", "flush directory llm.gguf"}));
    // The order of steps alone would not show a flush made too early, so the content recorded for
    // the flush must be the whole body.
    EXPECT_EQ(rec.flushed["llm.gguf"], body);
    EXPECT_EQ(quillon::testing::read_file(models() / "llm.gguf"), body);
}

TEST_F(Download, WholeFileWithContentLengthReportsEachPiece) {
    const std::string body = body_of(200000);
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nContent-Type: application/octet-stream\r\n\r\n" + body);
    ScopedEnv url("QUILLON_MODEL_URL", server.url());
    fs::create_directories(models());
    // If the download appended to a leftover file, the model would begin with "stale" and the
    // comparison below would fail.
    quillon::testing::write_file(models() / "llm.tmp", "stale");

    Progress progress;
    const fs::path got = brightwick::models::download_model(brightwick::paths::get_app_data_dir(), progress.callback());
    EXPECT_EQ(got, models() / "llm.gguf");
    EXPECT_EQ(quillon::testing::read_file(got), body);
    EXPECT_FALSE(fs::exists(models() / "llm.tmp"));

    ASSERT_FALSE(progress.calls.empty());
    std::uint64_t previous = 0;
    for (const auto& [done, total] : progress.calls) {
        EXPECT_EQ(total, 200000u);
        // Starting from 0, this demands that every report adds something, so an opening report of
        // zero bytes would fail as well.
        EXPECT_GT(done, previous);
        // A piece has at most 65536 bytes, so 200000 bytes take at least four reports: three full
        // pieces make 196608, and 3392 bytes remain.
        EXPECT_LE(done - previous, 65536u);
        previous = done;
    }
    EXPECT_EQ(previous, 200000u);
    EXPECT_NE(server.last_request().find("User-Agent: Quillon/1.0\r\n"), std::string::npos);
    EXPECT_EQ(server.last_request().rfind("GET /utilities/llms/llm.gguf HTTP/1.1\r\n", 0), 0u);
}

TEST_F(Download, WithoutContentLengthTheTotalIsZero) {
    const std::string body = body_of(70000);
    RawServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    ScopedEnv url("QUILLON_MODEL_URL", server.url());
    Progress progress;
    brightwick::models::download_model(brightwick::paths::get_app_data_dir(), progress.callback());
    EXPECT_EQ(quillon::testing::read_file(models() / "llm.gguf"), body);
    // Exactly two reports are expected, however the network splits the data: pieces are filled to
    // 65536 bytes before they are reported, and the last one brings the remaining 4464. A total of
    // 0 means that the size is unknown.
    ASSERT_EQ(progress.calls.size(), 2u);
    EXPECT_EQ(progress.calls[0], std::make_pair(std::uint64_t{65536}, std::uint64_t{0}));
    EXPECT_EQ(progress.calls[1], std::make_pair(std::uint64_t{70000}, std::uint64_t{0}));
}

TEST_F(Download, FailuresRemoveTheTemporaryFileAndSayDownloadFailed) {
    struct Case {
        const char* name;
        std::string response;
    };
    // The first response promises 100000 bytes and closes after 30000, so a short body has to
    // count as a failure and not as the end of the file. The last one has a good status and a
    // length that cannot be parsed.
    const Case cases[] = {
        {"connection breaks mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body_of(30000)},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
        {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
        {"content length not a number", "HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\nabc"},
    };
    for (const auto& c : cases) {
        RawServer server(c.response);
        ScopedEnv url("QUILLON_MODEL_URL", server.url());
        const std::string message = failing();
        EXPECT_EQ(message.rfind("Download failed: ", 0), 0u) << c.name << ": " << message;
        // The prefix alone is not enough; some reason must follow it.
        EXPECT_GT(message.size(), std::string("Download failed: ").size()) << c.name;
        expect_nothing_left();
    }
}

TEST_F(Download, CallbackThatThrowsAbortsTheDownload) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body_of(200000));
    ScopedEnv url("QUILLON_MODEL_URL", server.url());
    int calls = 0;
    const std::string message = failing([&](std::uint64_t, std::uint64_t) {
        // With at least four reports due for 200000 bytes, the second one comes while data is
        // still outstanding. The count below shows that the callback is not called again after it
        // has thrown.
        if (++calls == 2) throw std::runtime_error("window closed");
    });
    EXPECT_EQ(message, "Download failed: window closed");
    EXPECT_EQ(calls, 2);
    expect_nothing_left();
}

TEST_F(Download, NoServerListening) {
    int port;
    {
        // Borrows a free port from the system and gives it up at the end of the block, so that
        // nothing listens there when the download connects.
        RawServer probe("");
        port = std::stoi(probe.url().substr(17, 5));
    }
    ScopedEnv url("QUILLON_MODEL_URL", "http://127.0.0.1:" + std::to_string(port) + "/utilities/llms/llm.gguf");
    EXPECT_EQ(failing().rfind("Download failed: ", 0), 0u);
    expect_nothing_left();
}

namespace {

// An HTTPS server on a loopback address that serves `body` at the model's path.
class TlsServer {
public:
    TlsServer(const char* cert, const char* key, std::string body, const std::string& host = "127.0.0.1")
        : server_(httplib::SSLServer::PemMemory{cert, std::strlen(cert), key, std::strlen(key), nullptr, 0, nullptr}),
          host_(host) {
        server_.Get("/utilities/llms/llm.gguf", [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port(host_);
        // Covers both an unusable certificate or key and a failed bind. Throwing before the thread
        // starts matters, since destroying a running std::thread ends the program.
        if (!server_.is_valid() || port_ <= 0) throw std::runtime_error("cannot listen with TLS on " + host_);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Without this wait, a destructor that runs early could call stop() before the loop has
        // begun, and join() could then wait forever.
        server_.wait_until_ready();
    }
    ~TlsServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "https://" + host_ + ":" + std::to_string(port_) + "/utilities/llms/llm.gguf"; }

private:
    httplib::SSLServer server_;
    std::string host_;
    int port_ = 0;
    std::thread thread_;
};

// Trusts the test authority the way a machine trusts its own: through OpenSSL's default locations.
class HttpsDownload : public Download {
protected:
    // Members are initialised before this body runs, so the variable names ca.pem before the file
    // exists. That is enough, because the first download comes later, in the test body.
    HttpsDownload() { quillon::testing::write_file(authority.path() / "ca.pem", quillon::testing::tls::kTestCa); }
    TempDir authority;
    ScopedEnv ca_file{"SSL_CERT_FILE", (authority.path() / "ca.pem").string()};
};

}  // namespace

TEST_F(HttpsDownload, ModelComesFromAServerATrustedAuthorityVouchesFor) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows trusts only its certificate store, which the test authority is not in";
#endif
    namespace tls = quillon::testing::tls;
    const std::string body = body_of(300000);
    TlsServer server(tls::kServerCert, tls::kServerKey, body);
    ScopedEnv url("QUILLON_MODEL_URL", server.url());
    Progress progress;
    EXPECT_EQ(brightwick::models::download_model(brightwick::paths::get_app_data_dir(), progress.callback()), models() / "llm.gguf");
    EXPECT_EQ(quillon::testing::read_file(models() / "llm.gguf"), body);
    ASSERT_FALSE(progress.calls.empty());
    // The server sends a Content-Length with its content, so the final report carries the full
    // size both as done and as total.
    EXPECT_EQ(progress.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{300000, 300000}));
}

TEST_F(HttpsDownload, ServersThatCannotProveTheirNameAreRefused) {
    namespace tls = quillon::testing::tls;
    struct Case {
        const char* name;
        const char* cert;
        const char* key;
        const char* host;
    };
    const Case cases[] = {
        {"self-signed certificate", tls::kRogueCert, tls::kRogueKey, "127.0.0.1"},
        {"trusted certificate for another address", tls::kServerCert, tls::kServerKey, "127.0.0.2"},
    };
    for (const auto& c : cases) {
        TlsServer server(c.cert, c.key, body_of(1000), c.host);
        ScopedEnv url("QUILLON_MODEL_URL", server.url());
        const std::string message = failing();
        // The longer prefix ties the failure to the check of the server, so a refused connection
        // or an HTTP error would not pass.
        EXPECT_EQ(message.rfind("Download failed: SSL server", 0), 0u) << c.name << ": " << message;
        expect_nothing_left();
    }
}
