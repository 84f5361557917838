// The desktop program's entry: output redirection in a packaged build, logging, the model check
// with the first-launch window, then the main window and its event loop. Failures during start-up
// end here with a log line, the fatal-error box and exit code 1. UI thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brightwick::gui {

// The whole program; returns its exit code. Its own arguments are --help and --version (an
// argument neither they nor the toolkit know is refused with the usage and exit code 2); the
// toolkit sees argv.
int run_desktop(int argc, char** argv);

// The steps after logging, given a running gui::Application: model check, first-launch window if
// the model is missing, main window until it closes. Returns the exit code (0, or 1 after a
// cancelled download or a fatal error).
int run_client();

// Where a packaged build sends its output: LOCALAPPDATA (empty when unset, so relative to the
// working directory) / Quillon / logs / quillon.log.
std::filesystem::path packaged_output_path(const std::optional<std::string>& local_app_data);

// Empties `file` (creating its directory) and makes standard output and standard error write to
// it for the rest of the run, line by line. Both append, as the log file's own writer does, so the
// writers sharing the file never overwrite each other. Returns false (streams unchanged) when the
// file cannot be prepared.
bool redirect_standard_streams(const std::filesystem::path& file);

}  // namespace brightwick::gui
