// Engine discovery (the upward walk to vendor/tesseract/) and the one-time availability probe with
// its log texts.
#include "brightwick/attachments/ocr.h"

#include "attachments/fixtures.h"
#include "brightwick/core/log.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace att = brightwick::attachments;
using quillon::testing::EngineScope;
using quillon::testing::FakeEngine;
using quillon::testing::kEngineFileName;
using quillon::testing::LogCapture;
using quillon::testing::ScopedEnv;
using quillon::testing::TempDir;

// Checks how the OCR engine is located and how its availability is decided. Each test lays out
// directories in a temporary root, starts the search there through an EngineScope, and judges the
// outcome by the return value and, in all but one, by the captured log lines. A FakeEngine takes
// the place of the real program, and its mode decides how it answers. The logger name has to be
// the one the library writes under, or raising its level would have no effect on the lines being
// counted.
constexpr const char* kLogger = "brightwick.attachments.extract";

// The discovery and probe lines are debug lines; the logger shows them while this lives.
class DebugLevel {
public:
    DebugLevel() { brightwick::log::get_logger(kLogger)->set_level(spdlog::level::debug); }
    // This sets the level to info and does not bring back an earlier one, so when two of these
    // overlap, the first to go ends the debug lines for both.
    ~DebugLevel() { brightwick::log::get_logger(kLogger)->set_level(spdlog::level::info); }
};

TEST(EngineDiscovery, WalksUpFromTheStartToTheNearestVendorDirectory) {
    TempDir root;
    // Two engines make "nearest" testable: from a/b/c the walk meets a/vendor before the one in
    // the root, while from x/y it finds nothing until the root.
    const FakeEngine outer(root.path());
    const FakeEngine inner(root / "a");
    fs::create_directories(root / "a" / "b" / "c");
    fs::create_directories(root / "x" / "y");
    const DebugLevel debug;

    const struct {
        fs::path start;
        fs::path found;
    } cases[] = {
        {root / "a" / "b" / "c", root / "a" / "vendor" / "tesseract" / kEngineFileName},
        {root / "a", root / "a" / "vendor" / "tesseract" / kEngineFileName},
        {root / "x" / "y", root / "vendor" / "tesseract" / kEngineFileName},
    };
    for (const auto& c : cases) {
        const EngineScope scope(c.start);
        // A capture made inside the loop starts empty for each case, so the count of 1 belongs to
        // this search alone.
        LogCapture log;
        EXPECT_EQ(att::_get_tesseract_cmd(), c.found) << c.start;
        EXPECT_EQ(log.count("[DEBUG] brightwick.attachments.extract: Found bundled Tesseract at: " + c.found.string()), 1)
            << log.text();
    }
}

TEST(EngineDiscovery, NothingBundledAndNonExecutableFilesDoNotCount) {
    TempDir root;
    fs::create_directories(root / "vendor" / "tesseract");
    quillon::testing::write_file(root / "vendor" / "tesseract" / "tesseract", "not a program");
    // The name and place are right and only the execute permission is lacking. The expected
    // nullopt also relies on there being no engine in a directory above the temporary root, since
    // the walk goes on upwards.
    fs::permissions(root / "vendor" / "tesseract" / "tesseract", fs::perms::owner_read | fs::perms::owner_write);
    const EngineScope scope(root.path());
    EXPECT_EQ(att::_get_tesseract_cmd(), std::nullopt);
}

TEST(EngineProbe, BundledEngineIsUsedAndProbedOnce) {
    TempDir root;
    const FakeEngine engine(root.path());
    const EngineScope scope(root.path());
    const DebugLevel debug;
    LogCapture log;

    EXPECT_TRUE(att::_configure_tesseract());
    EXPECT_EQ(log.count("Tesseract binary: " + (root / "vendor" / "tesseract" / kEngineFileName).string()), 1) << log.text();

    // The outcome holds for the rest of the process: an engine that breaks later is not noticed.
    engine.set_mode("unavailable");
    EXPECT_TRUE(att::_configure_tesseract());
    // Still 1 and not 2: the second call answers from the stored outcome without probing or
    // logging again.
    EXPECT_EQ(log.count("Tesseract binary: "), 1);
}

TEST(EngineProbe, FailingVersionQueryMakesOcrUnavailable) {
    TempDir root;
    const FakeEngine engine(root.path());
    engine.set_mode("unavailable");
    const EngineScope scope(root.path());
    LogCapture log;

    EXPECT_FALSE(att::_configure_tesseract());
    EXPECT_EQ(log.count("[WARNING] brightwick.attachments.extract: Tesseract not available: "
                        + std::string(kEngineFileName) + " exited with status 1: broken engine"),
              1)
        << log.text();
    // The stored outcome is enough to return empty text and false, so the file named here is never
    // handed to the engine.
    const auto [text, available] = att::extract_image_ocr(root / "mode");
    EXPECT_EQ(text, "");
    EXPECT_FALSE(available);
    EXPECT_TRUE(engine.calls().empty()) << "an unavailable engine is never asked to recognise";
}

TEST(EngineProbe, NoEngineAnywhereFallsBackToTheSearchPathAndFails) {
    TempDir root;  // no vendor/ in it or above it
    TempDir empty_bin;
    // With PATH pointing at an empty directory, a Tesseract installed on the machine that runs the
    // test cannot be picked up.
    const ScopedEnv path("PATH", empty_bin.path().string());
    const EngineScope scope(root.path());
    const DebugLevel debug;
    LogCapture log;

    EXPECT_FALSE(att::_configure_tesseract());
    EXPECT_EQ(log.count("[DEBUG] brightwick.attachments.extract: Tesseract not bundled \u2014 relying on system PATH"), 1)
        << log.text();
    // The expected text stops after the colon because the reason that follows comes from the
    // operating system and differs between platforms.
    EXPECT_EQ(log.count("[WARNING] brightwick.attachments.extract: Tesseract not available: cannot run tesseract: "), 1)
        << log.text();
}

}  // namespace
