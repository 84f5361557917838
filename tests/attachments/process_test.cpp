// The process runner: arguments reach the program as given, output is captured without deadlock,
// failures to start throw, and the time limit ends a program that does not finish.
#include "brightwick/attachments/process.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

namespace att = brightwick::attachments;
using namespace std::chrono_literals;

TEST(RunProcess, ArgumentsArePassedAsGivenWithoutAShell) {
    // printf is found on the search path; none of these arguments is interpreted by a shell.
    const std::vector<std::string> args = {"%s|", "a b", "$HOME", "; echo no", "'q' \"r\"", "*", ""};
    const att::ProcessResult r = att::run_process("printf", args, 10s);
    EXPECT_EQ(r.out, "a b|$HOME|; echo no|'q' \"r\"|*||");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
    const att::ProcessResult small =
        att::run_process("/bin/sh", {"-c", "printf out; printf err >&2; read x; echo \"[$x]\"; exit 3"}, 10s);
    EXPECT_EQ(small.out, "out[]\n") << "standard input is empty";
    EXPECT_EQ(small.err, "err");
    EXPECT_EQ(small.exit_code, 3);

    // More than a pipe holds on both streams at once: neither side may block the other.
    const att::ProcessResult big =
        att::run_process("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 500000 /dev/zero"}, 30s);
    EXPECT_EQ(big.out.size(), 500000u);
    EXPECT_EQ(big.err.size(), att::kMaxErrorBytes);
    EXPECT_EQ(big.exit_code, 0);
}

TEST(RunProcess, ProgramThatCannotStartThrows) {
    EXPECT_THROW(att::run_process("quillon-no-such-program", {}, 5s), std::system_error);
    EXPECT_THROW(att::run_process("/nonexistent/dir/program", {}, 5s), std::system_error);
}

TEST(RunProcess, TimeLimitKillsTheProgram) {
    const auto start = std::chrono::steady_clock::now();
    const att::ProcessResult r = att::run_process("/bin/sh", {"-c", "printf partial; sleep 30"}, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "partial");
}

}  // namespace
