// Hostile documents sent to the service: refused with a sentence while the service stays up, and
// OCR that ends when its client leaves or the service stops.
#include "brightwick/attachments/ocr.h"
#include "raw_connection.h"
#include "service_fixture.h"

#include "attachments/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using quillon::testing::EngineScope;
using quillon::testing::FakeEngine;
using quillon::testing::PdfPage;
using quillon::testing::RawConnection;
using quillon::testing::RunningService;
using quillon::testing::TempDir;

namespace {

// Reserves the full size first, because the largest document here is a million pieces of five
// bytes, 5 MB, which would otherwise be moved again and again as it grows.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The order of the members matters: engine and scope are built from engine_root's path, so it has
// to be declared before them, and it is destroyed after them.
class ExtractionLimits : public ::testing::Test {
protected:
    TempDir dir;
    TempDir engine_root;
    FakeEngine engine{engine_root.path()};
    EngineScope scope{engine_root.path()};
};

// Sends an upload of `bytes` named `filename` to the extraction route and leaves the connection open.
void send_upload(RawConnection& connection, int port, const std::string& filename, const std::string& bytes) {
    // The multipart body is written by hand: two dashes open the part's boundary, and two more
    // after it close the whole.
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--XyZ--\r\n";
    // Content-Length counts the part's headers and boundaries as well as the file. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(connection.send("POST /api/attachments/extract HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
}

// Waits until the engine has started its child (which would sleep 30 s); returns its pid, or 0.
long engine_child(const FakeEngine& engine) {
    const fs::path pid_file = engine.root() / "child.pid";
    // 400 tries of 25 ms give the engine about 10 s to start.
    for (int i = 0; i < 400; ++i) {
        if (fs::exists(pid_file)) {
            const std::string text = quillon::testing::read_file(pid_file);
            // The file can exist before its number has been written, and std::stol throws on empty
            // text, so an empty file means another try.
            if (!text.empty()) return std::stol(text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
}

bool gone_within(long pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (quillon::testing::process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One last look after the deadline, so a process that ended during the final sleep still
    // counts as gone.
    return quillon::testing::process_gone(pid);
}

}  // namespace

TEST_F(ExtractionLimits, HostileDocumentsAreRefusedWithASentenceAndTheServiceStaysUp) {
    engine.set_mode("words");
    RunningService service(RunningService::base_settings(), false);
    // 100,000 × 100,000 is 10,000 megapixels, ten times the limit, so the stated size alone is
    // enough to refuse it.
    quillon::testing::write_png_header(dir / "huge.png", 100000, 100000);
    // 10,000 × 10,000 is 100 megapixels, within the limit, so this image passes the size check and
    // fails at decoding instead.
    quillon::testing::write_tiff_header(dir / "broken.tiff", 10000, 10000);
    const std::string too_deep =
        "The page nests its elements more than 256 deep (unclosed tags, say); Quillon reads pages nested at most that deep.";
    const struct {
        const char* name;
        std::string bytes;
        std::string detail;
    } cases[] = {
        {"divs.html", repeated("<div>", 10000), too_deep},
        {"divs.xhtml", repeated("<div>", 10000), too_deep},
        {"bold.html", repeated("<b><i>", 5000), too_deep},
        {"unclosed.html", repeated("<div>x", 100000), too_deep},
        {"million.html", repeated("<div>", 1000000), too_deep},
        {"huge.png", quillon::testing::read_file(dir / "huge.png"),
         "The image is 100,000 × 100,000 pixels (10,000 megapixels); Quillon reads images of at most 1,000 megapixels."},
        {"broken.tiff", quillon::testing::read_file(dir / "broken.tiff"),
         "The image's pixels cannot be decoded; the file may be damaged."},
    };
    for (const char* route : {"/api/attachments/extract", "/api/rag/ingest"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + " " + c.name);
            httplib::UploadFormDataItems items = {{"file", c.bytes, c.name, "application/octet-stream"}};
            const auto r = service.client().Post(route, items);
            // No response at all would mean that the connection broke, as it does when the service
            // goes down.
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 422);
            // A body without a detail gives an empty string, which fails the comparison instead of
            // throwing.
            EXPECT_EQ(json::parse(r->body).value("detail", ""), c.detail);
            const auto health = service.client().Get("/api/health");
            ASSERT_TRUE(health);
            EXPECT_EQ(health->status, 200);
        }
    }
}

TEST_F(ExtractionLimits, OcrEndsWhenTheClientLeavesAndWhenTheServiceStops) {
    // Every page's recognition would take 30 s.
    engine.set_mode("hang");
    // Set well above the 30 s a page would take, so the time limit cannot be what ends the engine
    // in this test.
    brightwick::attachments::_set_ocr_time_limit(std::chrono::milliseconds(120000));
    // Three pages, so that work carried on after the client left would show as a second call of
    // the engine.
    quillon::testing::write_pdf(dir / "scan.pdf", {{PdfPage::Scanned, {"one"}}, {PdfPage::Scanned, {"two"}}, {PdfPage::Scanned, {"three"}}});
    const std::string pdf = quillon::testing::read_file(dir / "scan.pdf");
    // Held by pointer so that the test can stop the service itself, in the middle of a
    // recognition.
    auto service = std::make_unique<RunningService>(RunningService::base_settings(), false);

    {
        RawConnection client("127.0.0.1", service->port());
        send_upload(client, service->port(), "scan.pdf", pdf);
        const long child = engine_child(engine);
        ASSERT_NE(child, 0) << "the engine never started";
        client.close();
        // The child would sleep for 30 s, so its end within 3 s means that it was stopped and did
        // not simply finish.
        EXPECT_TRUE(gone_within(child, std::chrono::milliseconds(3000))) << "the engine outlived its client";
    }
    // No page after the first was started for a client that had left.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(engine.calls().size(), 1u);
    const auto health = service->client().Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // Otherwise engine_child would return the first child's pid at once, and the checks below
    // would pass on a process already gone.
    fs::remove(engine.root() / "child.pid");
    // This client stays connected until the test ends, so only the stop of the service can end the
    // engine this time.
    RawConnection client("127.0.0.1", service->port());
    send_upload(client, service->port(), "scan.pdf", pdf);
    const long child = engine_child(engine);
    ASSERT_NE(child, 0) << "the engine never started";
    // The service stops (as on SIGTERM) while the engine runs: its listener and workers are done
    // within 2 s, the engine with them.
    const auto start = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(gone_within(child, std::chrono::milliseconds(1000)));
}
