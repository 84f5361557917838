// The process runner: arguments reach the program as given, output is captured without deadlock,
// failures to start throw, and the time limit ends a program that does not finish.
#include "brightwick/attachments/process.h"

#include "attachments/fixtures.h"
#include "brightwick/utils/paths.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

namespace att = brightwick::attachments;
using namespace std::chrono_literals;

const std::filesystem::path& helper() {
    static const std::filesystem::path program = quillon::testing::fake_engine_program();
    return program;
}

TEST(RunProcess, ArgumentsArePassedAsGivenWithoutAShell) {
    // None of these is interpreted by a shell, and quotes, back-slashes and spaces arrive unchanged
    // (on Windows they travel through one command line and must survive its quoting rules).
    const std::vector<std::string> args = {"--args", "a b", "$HOME", "; echo no", "'q' \"r\"", "*", "",
                                           "%PATH%", "back\\slash\\", "tail\\\"quote", "& | < >"};
    const att::ProcessResult r = att::run_process(helper(), args, 10s);
    EXPECT_EQ(r.out, "a b|$HOME|; echo no|'q' \"r\"|*||%PATH%|back\\slash\\|tail\\\"quote|& | < >|");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
    const att::ProcessResult small = att::run_process(helper(), {"--streams", "3", "2", "3"}, 10s);
    EXPECT_EQ(small.out, "ooo[]") << "standard input is empty";
    EXPECT_EQ(small.err, "ee");
    EXPECT_EQ(small.exit_code, 3);

    // More than a pipe holds on both streams at once: neither side may block the other.
    const att::ProcessResult big = att::run_process(helper(), {"--streams", "500000", "300000", "0"}, 30s);
    EXPECT_EQ(big.out.size(), 500000u + 2);
    EXPECT_EQ(big.err.size(), att::kMaxErrorBytes);
    EXPECT_EQ(big.exit_code, 0);
}

TEST(RunProcess, StandardInputAndWorkingDirectoryReachTheProgram) {
    quillon::testing::TempDir dir;
    const std::filesystem::path folder = dir / std::string("\xe6\x95\xb0\xe6\x8d\xae \xce\x96\xcf\x89\xce\xae \xd0\x94\xd0\xbe\xd0\xbc");
    std::filesystem::create_directory(folder);
    // Every byte value, more than a pipe holds, while the program's output fills its own pipe.
    std::string input(3 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 7 + i / 4096) % 256);
    const att::ProcessResult r = att::run_process(helper(), {"--echo"}, 60s, {input, folder});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_GT(r.out.size(), input.size());
    EXPECT_TRUE(r.out.compare(0, input.size(), input) == 0) << "the input came back changed";
    EXPECT_TRUE(std::filesystem::equivalent(brightwick::paths::path_from_utf8(r.out.substr(input.size() + 1)), folder))
        << r.out.substr(input.size());

    // A program that exits without reading its input ends the run normally, this process unharmed.
    const att::ProcessResult early = att::run_process(helper(), {"--exit-at-once"}, 30s, {std::string(8 << 20, 'x'), {}});
    EXPECT_EQ(early.exit_code, 7);
    EXPECT_FALSE(early.timed_out);
}

TEST(RunProcess, ProgramThatCannotStartThrows) {
    EXPECT_THROW(att::run_process("quillon-no-such-program", {}, 5s), std::system_error);
    EXPECT_THROW(att::run_process("/nonexistent/dir/program", {}, 5s), std::system_error);
}

TEST(RunProcess, TimeLimitKillsTheProgram) {
    const auto start = std::chrono::steady_clock::now();
    // Time enough for the program to start and print, also under Wine beside a dozen other tests;
    // it then sleeps for 30 s.
    const att::ProcessResult r = att::run_process(helper(), {"--sleep"}, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "partial");
}

}  // namespace
