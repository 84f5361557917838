#include "testing/testing.h"

#include "brightwick/core/log.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace quillon::testing {

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("quillon-test-" + std::to_string(rd()) + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    // Entry by entry, deepest first, each tried once: MinGW's remove_all tries a file that cannot be
    // deleted (one still in use, on Windows) again and again, for ever. Read-only entries are made
    // writable first: Windows refuses to delete a read-only file.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> entries;
    for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        entries.push_back(it->path());
    }
    // The iteration lists a directory before its contents.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) fs::remove(*it, ec);
    fs::remove(path_, ec);
}

std::filesystem::path TempDir::operator/(const std::string& name) const {
    return path_ / brightwick::paths::path_from_utf8(name);
}

namespace {

// Sets (or, given nothing, removes) an environment variable of this process. On Windows through
// the system's own table, which the program reads, and where a variable may hold an empty value.
void set_env(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
    const auto wide = [](const std::string& s) {
        const std::u8string u(s.begin(), s.end());
        return std::filesystem::path(u).wstring();
    };
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
#else
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    previous_ = brightwick::platform::get_env(name_);
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, previous_); }

ScopedTempDirectory::ScopedTempDirectory(const std::filesystem::path& dir)
    : tmpdir_("TMPDIR", brightwick::paths::utf8_path(dir)),
      tmp_("TMP", brightwick::paths::utf8_path(dir)),
      temp_("TEMP", brightwick::paths::utf8_path(dir)) {}

std::string CaptureSink::text() {
    std::lock_guard lock(mutex_);
    return out_.str();
}

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
}

LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()) { brightwick::log::add_sink(sink_); }

LogCapture::~LogCapture() { brightwick::log::remove_sink(sink_); }

std::string LogCapture::text() const { return sink_->text(); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        if (kLogLineEnd[0] == '\r' && !line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

int LogCapture::count(const std::string& needle) const {
    int n = 0;
    for (const auto& line : lines())
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path tiny_model_path() { return QUILLON_TINY_MODEL; }
std::filesystem::path tiny_model_b_path() { return QUILLON_TINY_MODEL_B; }

}  // namespace quillon::testing
