// Helpers shared by the test suites: temporary directories, scoped environment variables, log
// capture, and the location of the tiny generated model.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quillon::testing {

// Whether this build runs under AddressSanitizer, whose own memory and slower steps make the
// figures some tests bound (peak memory, seconds) mean something else there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // `name` is UTF-8 text, on every platform.
    std::filesystem::path operator/(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// The environment variable that places the per-user data directory (its Quillon folder is the app
// data directory).
#if defined(_WIN32)
inline constexpr const char* kDataHomeVariable = "LOCALAPPDATA";
#else
inline constexpr const char* kDataHomeVariable = "XDG_DATA_HOME";
#endif

// Sets (or unsets, with std::nullopt) an environment variable and restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// How log lines end on this platform (the log writes the platform's own line break).
#if defined(_WIN32)
inline constexpr const char* kLogLineEnd = "\r\n";
#else
inline constexpr const char* kLogLineEnd = "\n";
#endif

// Points the system's temporary directory at `dir` while it lives: TMPDIR, TMP and TEMP (Windows
// reads the last two).
class ScopedTempDirectory {
public:
    explicit ScopedTempDirectory(const std::filesystem::path& dir);

private:
    ScopedEnv tmpdir_, tmp_, temp_;
};

// The sink behind LogCapture: lines are written on whatever thread logs, and read back by the test
// under the same lock, so a test may read while the code under test still logs.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::ostringstream out_;
};

// Collects every log line written while it lives, in the program's line format. Thread-safe.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    // The lines without their line breaks.
    std::vector<std::string> lines() const;
    // Number of lines containing `needle`.
    int count(const std::string& needle) const;

private:
    std::shared_ptr<CaptureSink> sink_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// The tiny generated GGUF model of this build.
std::filesystem::path tiny_model_path();
// A second tiny model of the same shape with other weights (its greedy text differs).
std::filesystem::path tiny_model_b_path();

}  // namespace quillon::testing
