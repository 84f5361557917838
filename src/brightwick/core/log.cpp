#include "brightwick/core/log.h"

#include "brightwick/core/open_file.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

namespace brightwick::log {
namespace {

// Level names as the log file has always shown them: INFO, WARNING, ERROR.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "TRACE";
            case spdlog::level::debug: return "DEBUG";
            case spdlog::level::info: return "INFO";
            case spdlog::level::warn: return "WARNING";
            case spdlog::level::err: return "ERROR";
            case spdlog::level::critical: return "CRITICAL";
            default: return "NOTSET";
        }
    }
};

// The log file, appended to. spdlog's own file sink opens a narrow name, which on Windows cannot
// spell a folder named outside the ANSI code page (a user folder may be).
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FileSink(const std::filesystem::path& path) : _file(open_file(path, "ab")) {
        if (!_file) throw std::system_error(errno, std::generic_category(), "cannot open the log file");
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), _file.get());
    }
    void flush_() override { std::fflush(_file.get()); }

private:
    UniqueFile _file;
};

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::vector<spdlog::sink_ptr> configured;  // destinations installed by configure()
};

State& state() {
    static State s;
    return s;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S [%*] %n: %v");
    return formatter;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.dist);
    logger->set_level(spdlog::level::info);
    // Every line reaches the file at once, so a crash never loses what led to it.
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void configure(const std::function<std::filesystem::path()>& log_path) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    try {
        const std::filesystem::path path = log_path();
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        sinks.push_back(std::make_shared<FileSink>(path));
    } catch (...) {
        // The log file is a convenience: without it the program logs to standard output alone.
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (const auto& old : s.configured) s.dist->remove_sink(old);
    for (const auto& sink : sinks) {
        sink->set_formatter(make_formatter());
        s.dist->add_sink(sink);
    }
    s.configured = std::move(sinks);
}

void add_sink(const spdlog::sink_ptr& sink) {
    sink->set_formatter(make_formatter());
    state().dist->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
    state().dist->remove_sink(sink);
}

}  // namespace brightwick::log
