// What a careless or hostile local client can do to the service, and what it must not: bodies past
// the generation limit, whole replies whose client left, a huge top_k, foreign Host names and
// cross-site pages, a second program on the port, clients that send slowly, and requests the HTTP
// library itself refuses. After each the service is up and answers its health check.
#include "brightwick/llm/engine.h"
#include "brightwick/llm/generation_lock.h"
#include "brightwick/server/routes.h"
#include "brightwick/server/service.h"
#include "testing/model_hooks.h"
#include "raw_connection.h"
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using json = nlohmann::json;
using quillon::testing::LogCapture;
using quillon::testing::RawConnection;
using quillon::testing::RunningService;
using quillon::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kHostRefused =
    "Host not allowed: this service answers only requests addressed to its own address, localhost, 127.0.0.1 or "
    "[::1] with its port (ALLOWED_HOSTS names others).";
const std::string kGenerationTooLarge = "Request body too large: a generation request may hold at most 4 MiB of JSON.";

bool healthy(const RunningService& service) {
    auto r = service.client(5).Get("/api/health");
    return r && r->status == 200;
}

std::string detail_of(const httplib::Result& r) {
    const json body = json::parse(r->body, nullptr, false);
    return body.is_object() && body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>()
                                                                                      : "<not a detail: " + r->body + ">";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The status and the body of a raw exchange once the service has closed the connection.
struct RawAnswer {
    int status = 0;
    std::string content_type;
    json body;
};

RawAnswer raw_exchange(int port, const std::string& request) {
    RawConnection connection("127.0.0.1", port);
    EXPECT_TRUE(connection.send(request));
    // Until the answer's body is whole (the library keeps some connections open after its refusals).
    std::string got = connection.read(10s, "\r\n\r\n");
    const std::size_t length_at = got.find("Content-Length: ");
    const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(got.substr(length_at + 16));
    for (int i = 0; i < 100 && got.size() < got.find("\r\n\r\n") + 4 + length; ++i) got = connection.read(100ms);
    RawAnswer out;
    out.status = connection.status();
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) return out;
    const std::string head = got.substr(0, head_end);
    if (const std::size_t at = head.find("Content-Type: "); at != std::string::npos)
        out.content_type = head.substr(at + 14, head.find("\r\n", at) - at - 14);
    out.body = json::parse(got.substr(head_end + 4), nullptr, false);
    return out;
}

httplib::Result ingest(RunningService& service, const std::string& name, const std::string& text) {
    httplib::UploadFormDataItems items = {{"file", text, name, "text/plain"}};
    return service.client().Post("/api/rag/ingest", items);
}

}  // namespace

// A page whose name was pointed at this machine reads nothing: every route refuses a Host that is
// not one of the service's own names, and the window's and curl's names are answered.
TEST(HostileClients, ForeignHostRefusedOnEveryRoute) {
    auto settings = RunningService::base_settings();
    settings.allowed_hosts = " Quillon.LAN , ";
    RunningService service(settings, /*with_model=*/false);
    const std::string port = std::to_string(service.port());
    auto client = service.client();

    struct Case {
        std::string host;
        bool answered;
    };
    const Case cases[] = {
        {"evil.example", false},
        {"evil.example:" + port, false},
        {"127.0.0.1.evil.example:" + port, false},
        {"localhost.evil.example:" + port, false},
        {"localhost:1", false},  // this name, but another port: not this service
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LocalHost:" + port, true},
        {"[::1]:" + port, true},
        {"127.0.0.1", true},  // a client that leaves the port out
        {"quillon.lan:" + port, true},  // ALLOWED_HOSTS
    };
    for (const Case& c : cases) {
        auto r = client.Get("/api/status", httplib::Headers{{"Host", c.host}});
        ASSERT_TRUE(r) << c.host;
        if (c.answered) {
            EXPECT_EQ(r->status, 200) << c.host << ": " << r->body;
        } else {
            EXPECT_EQ(r->status, 403) << c.host;
            EXPECT_EQ(detail_of(r), kHostRefused) << c.host;
        }
    }

    for (const brightwick::server::Route& route : service.app().routes()) {
        const std::string path = route.prefix ? route.path + "x" : route.path;
        for (const std::string& method : route.methods) {
            httplib::Request req;
            req.method = method;
            req.path = path;
            req.set_header("Host", "evil.example:" + port);
            if (method != "GET") req.body = "{}", req.set_header("Content-Type", "application/json");
            auto r = client.send(req);
            ASSERT_TRUE(r) << method << " " << path;
            EXPECT_EQ(r->status, 403) << method << " " << path;
            EXPECT_EQ(detail_of(r), kHostRefused) << method << " " << path;
        }
    }
    EXPECT_TRUE(healthy(service));
}

// A browser that sends no Origin still names the page's site: Sec-Fetch-Site "cross-site", or a
// Referer of another site. Such requests change nothing, as those with a foreign Origin.
TEST(HostileClients, CrossSiteRequestsWithoutOriginAreRefused) {
    RunningService service;
    const std::string own = "http://127.0.0.1:" + std::to_string(service.port());
    auto client = service.client();
    auto generate = [&](const httplib::Headers& headers) {
        return client.Post("/api/generate", headers, R"({"user_prompt": "hi", "max_tokens": 2})", "text/plain");
    };

    const httplib::Headers refused[] = {
        {{"Sec-Fetch-Site", "cross-site"}},
        {{"Sec-Fetch-Site", "Cross-Site"}, {"Referer", own + "/docs"}},
        {{"Referer", "http://evil.test/page.html"}},
        {{"Referer", "https://127.0.0.1:" + std::to_string(service.port()) + "/docs"}},  // another scheme
    };
    for (const auto& headers : refused) {
        auto r = generate(headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << headers.begin()->second;
        EXPECT_EQ(detail_of(r), "Cross-site request refused: origin not allowed");
    }
    EXPECT_FALSE(json::parse(client.Get("/api/status")->body)["model_loaded"]) << "a refused generation loaded the model";

    const httplib::Headers allowed[] = {
        {{"Sec-Fetch-Site", "same-origin"}},
        {{"Referer", own + "/docs?x=1"}},  // the service's own pages
        {},
    };
    for (const auto& headers : allowed) {
        auto r = generate(headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
    }
    EXPECT_TRUE(healthy(service));
}

// The size check comes before anything else looks at a generation request: a body past the limit
// is refused with 413 whether it declares its length or not, and whether or not it is JSON at all.
TEST(HostileClients, GenerationBodiesPastTheLimitAreRefusedBeforeParsing) {
    RunningService service;
    auto client = service.client();
    const std::string big(5u << 20, 'a');
    struct Case {
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"/api/generate", json{{"user_prompt", big}}.dump()},
        {"/api/rag/query", json{{"user_prompt", big}}.dump()},
        {"/v1/chat/completions", json{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", big}}}}}.dump()},
        {"/api/generate", "{" + big},  // not JSON: still the size that decides
    };
    for (const Case& c : cases) {
        auto declared = client.Post(c.path, c.body, "application/json");
        ASSERT_TRUE(declared) << c.path;
        EXPECT_EQ(declared->status, 413) << c.path;
        EXPECT_EQ(detail_of(declared), kGenerationTooLarge) << c.path;

        // Sent in chunks, without a length: refused once the limit has arrived.
        auto chunked = client.Post(
            c.path,
            [&](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= c.body.size()) {
                    sink.done();
                    return true;
                }
                const std::size_t n = std::min<std::size_t>(64 * 1024, c.body.size() - offset);
                return sink.write(c.body.data() + offset, n);
            },
            "application/json");
        ASSERT_TRUE(chunked) << c.path;
        EXPECT_EQ(chunked->status, 413) << c.path;
        EXPECT_EQ(detail_of(chunked), kGenerationTooLarge) << c.path;
    }
    EXPECT_FALSE(json::parse(client.Get("/api/status")->body)["model_loaded"]);
    // Other JSON routes keep the service's own limit: the same body is read and answered.
    auto select = service.client().Post("/api/model/select", json{{"model", big}}.dump(), "application/json");
    ASSERT_TRUE(select) << httplib::to_string(select.error());
    EXPECT_NE(select->status, 413);
    EXPECT_TRUE(healthy(service));
}

// A whole reply whose client has gone away stops, as a stream does: the generation lock is free
// again soon after, not once the reply would have filled the context.
TEST(HostileClients, WholeGenerationStopsWhenItsClientLeaves) {
    auto settings = RunningService::base_settings();
    settings.n_ctx = 65536;
    quillon::testing::ModelHooks hooks;  // before the service, whose models keep them
    RunningService service(settings, true, {}, hooks.manager_options());
    // A reply long enough to fill the context, whatever the tiny model would sample.
    std::string reply;
    for (int i = 0; i < 80000; ++i) reply += " word";
    hooks.script(reply);
    const std::string body = R"({"user_prompt": "hi", "max_tokens": 1000000})";

    // How long the whole reply takes for a client that waits for it.
    auto client = service.client(120);
    const auto full_start = Clock::now();
    auto full = client.Post("/api/generate", body, "application/json");
    const double full_seconds = seconds_since(full_start);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->status, 200);

    // The same request from a client that leaves while it waits for the generation lock.
    auto guard = brightwick::llm::_get_lock().acquire();
    {
        RawConnection leaving("127.0.0.1", service.port());
        ASSERT_TRUE(leaving.send("POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        std::this_thread::sleep_for(500ms);  // the request is in line for the lock
    }
    std::this_thread::sleep_for(200ms);
    const auto left = Clock::now();
    guard.release();
    auto next = brightwick::llm::_get_lock().acquire();  // in line after the abandoned reply
    const double abandoned_seconds = seconds_since(left);
    next.release();
    EXPECT_LT(abandoned_seconds, full_seconds / 3) << "the whole reply took " << full_seconds << " s";
    EXPECT_LT(abandoned_seconds, 1.0);
    EXPECT_TRUE(healthy(service));
}

// A top_k far beyond the store costs no more than the store holds.
TEST(HostileClients, TopKIsClampedToTheStore) {
    RunningService service;
    auto stored = ingest(service, "notes.txt", "Alpha beta gamma. Delta epsilon zeta. Alpha again.");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    const int chunks = json::parse(stored->body)["chunks_added"];
    auto r = service.client().Post("/api/rag/query", R"({"user_prompt": "alpha", "top_k": 1000000000, "max_tokens": 2})",
                                   "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json answer = json::parse(r->body);
    EXPECT_TRUE(answer["rag_used"]);
    EXPECT_GE(answer["context_chunks"].size(), 1u);
    EXPECT_LE(answer["context_chunks"].size(), static_cast<std::size_t>(chunks));
    EXPECT_TRUE(healthy(service));
}

// The port is the service's alone: a second service (another copy of this program with another
// data folder) cannot listen beside it and take part of its requests, and a port held by a program
// that is not HTTP at all is reported the same way.
TEST(HostileClients, PortIsExclusive) {
    RunningService first(RunningService::base_settings(), /*with_model=*/false);
    TempDir other;
    auto second = brightwick::server::create_app(RunningService::base_settings(), other.path());
    EXPECT_EQ(second->bind("127.0.0.1", first.port()), -1) << "a second service listens on the same port";

    // A plain listening socket, which speaks nothing.
    namespace net = quillon::testing::net;
    net::Socket holder = net::open_tcp();
    ASSERT_NE(holder, net::kNoSocket);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    const int held = ntohs(addr.sin_port);

    for (const int port : {first.port(), held}) {
        auto settings = RunningService::base_settings();
        settings.port = port;
        brightwick::server::Service service(settings);
        LogCapture log;
        EXPECT_FALSE(service.run());
        EXPECT_EQ(log.count("Port " + std::to_string(port) +
                            " is in use by another program; stop that program or set PORT to a free port."),
                  1)
            << log.text();
    }
    net::close(holder);
    EXPECT_TRUE(healthy(first));
}

// 64 clients that send their headers one byte a second hold no worker past the headers' deadline
// and shut nobody out meanwhile: the window's health poll and a chat answer within its 2 s.
TEST(HostileClients, SlowClientsShutNobodyOut) {
    RunningService service;
    ASSERT_EQ(service.client().Post("/api/generate", R"({"user_prompt": "hi", "max_tokens": 2})", "application/json")->status,
              200);  // the model is loaded before the slow clients come

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawConnection>("127.0.0.1", service.port()));
        ASSERT_TRUE(slow.back()->send("G"));
    }
    const auto trickle_start = Clock::now();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string rest = "ET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'z');
        for (std::size_t i = 0; i < rest.size() && !stop; ++i) {
            for (auto& connection : slow) connection->send(rest.substr(i, 1));
            for (int k = 0; k < 20 && !stop; ++k) std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(500ms);  // every slow client has been taken in

    auto start = Clock::now();
    auto health = service.client(2).Get("/api/health");
    ASSERT_TRUE(health) << "the health poll was shut out";
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(seconds_since(start), 2.0);
    start = Clock::now();
    auto chat = service.client(2).Post("/api/generate", R"({"user_prompt": "hi", "max_tokens": 4})", "application/json");
    ASSERT_TRUE(chat) << "the chat was shut out";
    EXPECT_EQ(chat->status, 200);
    EXPECT_LT(seconds_since(start), 2.0);

    // The slow ones are cut off at the headers' deadline, long before their headers would end.
    for (auto& connection : slow) connection->read(15s - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - trickle_start));
    EXPECT_LT(seconds_since(trickle_start), 12.0) << "slow clients were served for as long as they sent";
    stop = true;
    trickle.join();
    EXPECT_TRUE(healthy(service));
}

// What the HTTP library refuses itself is answered with the service's JSON body, as every other
// refusal; a path longer than the library matches patterns against still reaches its route.
TEST(HostileClients, TheLibrarysOwnRefusalsHaveJsonBodies) {
    RunningService service(RunningService::base_settings(), /*with_model=*/false);
    struct Case {
        std::string request;
        int status;
        const char* detail;
    };
    const Case cases[] = {
        {"GET /" + std::string(9000, 'x') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414, "URI Too Long"},
        {"GARBAGE\r\n\r\n", 400, "Bad Request"},
        {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n", 400, "Bad Request"},
        {"POST /" + std::string(300, 'x') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 404, "Not Found"},
    };
    for (const Case& c : cases) {
        const RawAnswer answer = raw_exchange(service.port(), c.request);
        EXPECT_EQ(answer.status, c.status) << c.request.substr(0, 40);
        EXPECT_EQ(answer.content_type, "application/json") << c.request.substr(0, 40);
        EXPECT_EQ(answer.body, (json{{"detail", c.detail}})) << c.request.substr(0, 40);
    }
    EXPECT_TRUE(healthy(service));
}

// A document stored under a name of 300 characters (a file system allows 255 for a file, but the
// name is only stored) can be listed and removed like any other.
TEST(HostileClients, ADocumentWithALongNameCanBeRemoved) {
    RunningService service(RunningService::base_settings(), /*with_model=*/false);
    const std::string name = std::string(296, 'n') + ".txt";
    auto stored = ingest(service, name, "Some words worth keeping in the knowledge base.");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    EXPECT_EQ(json::parse(stored->body)["doc_name"], name);

    auto client = service.client();
    auto removed = client.Delete("/api/rag/documents/" + name);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200) << removed->body;
    EXPECT_EQ(json::parse(removed->body)["doc_name"], name);
    EXPECT_GE(json::parse(removed->body)["chunks_removed"].get<int>(), 1);
    EXPECT_EQ(json::parse(client.Get("/api/rag/documents")->body)["documents"], json::array());

    auto again = client.Delete("/api/rag/documents/" + name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
    EXPECT_EQ(detail_of(again), "Document not found: " + name);
    EXPECT_TRUE(healthy(service));
}
