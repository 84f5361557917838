/*
 * Configures the logger with a callable that returns the log file's path.
 */
#include "brightwick/utils/logging_setup.h"

#include "brightwick/core/log.h"
#include "brightwick/utils/paths.h"

namespace brightwick {

void _setup_logging() {
    log::configure([] { return paths::get_log_path(); });
}

}  // namespace brightwick
