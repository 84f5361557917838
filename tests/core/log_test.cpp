/*
 * Checks the text of log lines and the choice of where they go. The first test captures the output
 * and compares level, logger name and message after a timestamp whose shape alone is tested. The
 * second points the log at a file, then reconfigures it with paths that cannot be used, which must
 * neither throw nor keep writing to the earlier file.
 */
#include "brightwick/core/log.h"

#include "testing/testing.h"

#include <gtest/gtest.h>

#include <cctype>

using quillon::testing::LogCapture;
using quillon::testing::TempDir;

namespace {

// "2025-03-03 14:05:09 [ERROR] name: message"
bool has_timestamp_prefix(const std::string& line) {
    // A 'd' stands for any digit and other characters for themselves, so 9999-99-99 would pass
    // too. The shape is 20 characters long with its final space, which is where substr(20) in the
    // test below begins.
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace

TEST(Log, LinesCarryTimeLevelNameAndMessage) {
    LogCapture capture;
    auto logger = brightwick::log::get_logger("brightwick.test.component");
    logger->info("Model loaded.");
    logger->warn("careful");
    logger->error("Model missing: {}", "MODEL_NOT_FOUND");
    logger->debug("below the minimum level");

    const auto lines = capture.lines();
    // Four calls give three lines, because the debug one is dropped. ASSERT stops the test here,
    // before lines[2] could be read out of range.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_TRUE(has_timestamp_prefix(line)) << line;
    EXPECT_EQ(lines[0].substr(20), "[INFO] brightwick.test.component: Model loaded.");
    EXPECT_EQ(lines[1].substr(20), "[WARNING] brightwick.test.component: careful");
    EXPECT_EQ(lines[2].substr(20), "[ERROR] brightwick.test.component: Model missing: MODEL_NOT_FOUND");
    EXPECT_EQ(brightwick::log::get_logger("brightwick.test.component"), logger);
}

TEST(Log, ConfigureAppendsToTheLogFileAndFallsBackSilently) {
    TempDir dir;
    // In a folder named in scripts no single Windows code page spells, as a user's folder may be.
    const auto path = dir / "logs \u65E5\u5FD7 Zo\u00EB" / "quillon.log";
    // An ordinary file, used further down as if it were a folder, so that no log file can be
    // opened beneath it.
    quillon::testing::write_file(dir / "placeholder", "");
    std::filesystem::create_directories(path.parent_path());
    quillon::testing::write_file(path, "earlier line\n");

    brightwick::log::configure([&] { return path; });
    brightwick::log::get_logger("brightwick.test.file")->info("into the file \u00E9");
    // The file is read with no shutdown in between, so the line must have reached it by the time
    // info() returns.
    const std::string content = quillon::testing::read_file(path);
    EXPECT_EQ(content.rfind("earlier line\n", 0), 0u) << "the file must be appended to";
    EXPECT_NE(content.find(std::string("[INFO] brightwick.test.file: into the file \u00E9") + quillon::testing::kLogLineEnd),
              std::string::npos);

    // A directory where the file should be: standard output alone, and no exception.
    const auto blocked = dir / "placeholder" / "quillon.log";
    EXPECT_NO_THROW(brightwick::log::configure([&] { return blocked; }));
    EXPECT_NO_THROW(brightwick::log::configure([]() -> std::filesystem::path { throw std::runtime_error("no home"); }));
    brightwick::log::get_logger("brightwick.test.file")->info("only on standard output");
    // A failed configure must also let go of the file set before it.
    EXPECT_EQ(quillon::testing::read_file(path).find("only on standard output"), std::string::npos);
}
