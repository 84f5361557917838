// Process-wide logging. Every component logs through a named logger ("brightwick.llm.manager",
// "brightwick.rag.index", ...); all loggers share one set of destinations, installed once by the
// program's logging set-up. Until then lines go nowhere (tests attach their own destination).
// Thread-safe.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brightwick::log {

// The logger of one component, created on first use; the same instance afterwards.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Installs the configuration: minimum level INFO, lines
// "2025-03-03 14:05:09 [ERROR] brightwick.gui.app: message", written to standard output and,
// when `log_path` yields a path whose directory can be created and whose file can be opened for
// appending, to that file too. Any failure while preparing the file leaves standard output alone,
// silently. Replaces destinations installed by an earlier call.
void configure(const std::function<std::filesystem::path()>& log_path);

// Adds or removes an extra destination (tests capture log lines this way). The sink receives the
// project's line format.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// A formatter producing the project's line format, for sinks made elsewhere.
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace brightwick::log
