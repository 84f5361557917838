// The program's logging set-up: level INFO, the project's line format, standard output and the log
// file in the app data directory (standard output alone when the file cannot be prepared).
// UI thread, once at start.
#pragma once

namespace brightwick {

void _setup_logging();

}  // namespace brightwick
