// quillon-server: the local HTTP service without a window, for other programs on this machine.
// Same settings, logging and model provisioning as the desktop application; stops on Ctrl-C or
// SIGTERM.
#include "brightwick/config/command_line.h"
#include "brightwick/config/settings.h"
#include "brightwick/core/errors.h"
#include "brightwick/core/log.h"
#include "brightwick/server/service.h"
#include "brightwick/utils/logging_setup.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
    using namespace brightwick;
    // --help, --version and a refused argument are answered before anything starts.
    if (const auto code = config::answer_command_line(config::Program::server, argc, argv, std::cout, std::cerr))
        return *code;
    _setup_logging();
    auto logger = log::get_logger("quillon.server");
    logger->info("Quillon server starting\u2026");
    try {
        const config::Settings& settings = config::get_settings();
        try {
            models::resolve_model_path(settings.model_file, paths::get_app_data_dir());
        } catch (const ModelNotFoundError&) {
            logger->info("Model not found. Downloading it from {} \u2026", models::model_url());
            int last_decile = -1;
            try {
                models::download_model(paths::get_app_data_dir(), [&](std::uint64_t done, std::uint64_t total) {
                    const int decile = total > 0 ? static_cast<int>(done * 10 / total) : -1;
                    if (decile != last_decile && decile >= 0) {
                        last_decile = decile;
                        logger->info("Downloaded {} of {} bytes.", done, total);
                    }
                });
                logger->info("Model downloaded.");
            } catch (const DownloadError& e) {
                // The service still runs; generation endpoints answer 503 until a model is in place.
                logger->error("{}", e.what());
            }
        }

        // A switch for the prompt-reuse benchmark, not a setting: QUILLON_PROMPT_REUSE=0 makes every
        // generation read its whole prompt, to measure what reusing the previous one saves.
        llm::LLMManagerOptions manager_options;
        manager_options.model.reuse_prompts = platform::get_env("QUILLON_PROMPT_REUSE").value_or("") != "0";
        server::Service service(settings, std::move(manager_options));
        platform::on_termination_request([&service, logger] {
            logger->info("Stopping.");
            service.stop();
        });
        const bool ok = service.run();
        logger->info("Quillon server stopped.");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        logger->error("Fatal error: {}", e.what());
        return 1;
    }
}
