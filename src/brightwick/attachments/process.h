// Running an external program (the OCR engine) without a shell: the program and its arguments are
// passed as a list, standard input gets the bytes given (or nothing), standard output and standard
// error are captured, and a time limit ends a program that does not finish, together with anything
// it started. Each
// platform provides its own implementation file. Thread-safe; every call is independent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brightwick::attachments {

struct ProcessResult {
    int exit_code = -1;      // the program's exit status; -1 when it was killed or died by a signal
    bool timed_out = false;  // the time limit ran out and the program was killed
    std::string out;         // everything written to standard output (up to the time limit)
    std::string err;         // everything written to standard error, at most kMaxErrorBytes
    bool stopped = false;    // the stop check said so and the program was killed
};

inline constexpr std::size_t kMaxErrorBytes = 64 * 1024;

struct ProcessInput {
    std::string standard_input;             // written to the program's standard input, which then ends
    std::filesystem::path working_directory;  // empty: this process's own
    // Asked every few tens of milliseconds while the program runs; once it says so the program is
    // killed (as at the time limit) and the result is marked stopped.
    std::function<bool()> stop = {};
};

// Runs `program` with `args` and waits for it, at most `time_limit`. A program given without a
// directory part is looked up on the system search path. Throws std::system_error when the program
// cannot be started at all (not found, not executable).
// A program that exits without reading all of its input is not an error of the runner.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit, const ProcessInput& input = {});

}  // namespace brightwick::attachments
