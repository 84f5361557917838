#include "brightwick/gui/main_window/entry.h"

#include "brightwick/config/command_line.h"
#include "brightwick/config/settings.h"
#include "brightwick/core/errors.h"
#include "brightwick/core/log.h"
#include "brightwick/gui/first_launch/first_launch_window.h"
#include "brightwick/gui/main_window/application.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/utils/logging_setup.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"
#include "brightwick/utils/platform.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace brightwick::gui {
namespace {

namespace fs = std::filesystem;

auto logger() {
    static auto l = log::get_logger("quillon");
    return l;
}

void show_fatal_error_box(const std::string& message) {
    try {
        if (QCoreApplication::instance() == nullptr) return;
        QMessageBox::critical(nullptr, QStringLiteral("Quillon \u2014 Fatal Error"), QString::fromStdString(message));
    } catch (...) {
        // The log line is already written; a box that cannot be shown changes nothing.
    }
}

}  // namespace

fs::path packaged_output_path(const std::optional<std::string>& local_app_data) {
    const std::string base = local_app_data.value_or("");
    return fs::path(std::u8string(base.begin(), base.end())) / "Quillon" / "logs" / "quillon.log";
}

bool redirect_standard_streams(const fs::path& file) {
    std::error_code ec;
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    {
        std::ofstream empty(file, std::ios::trunc);
        if (!empty) return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(_WIN32)
    if (_wfreopen(file.c_str(), L"a", stdout) == nullptr) return false;
    _dup2(_fileno(stdout), _fileno(stderr));
#else
    if (std::freopen(file.c_str(), "a", stdout) == nullptr) return false;
    ::dup2(fileno(stdout), fileno(stderr));
#endif
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return true;
}

int run_client() {
    try {
        bool first_launch = false;
        try {
            models::resolve_model_path(config::get_settings().model_file, paths::get_app_data_dir());
        } catch (const FileNotFoundError&) {
            logger()->info("Model not found. Showing download window.");
            if (!_show_download_window()) {
                logger()->error("Model download failed or was cancelled.");
                return 1;
            }
            first_launch = true;
        }
        QPointer<BrightwickApp> window = new BrightwickApp;
        if (first_launch) window->preload_model_when_ready();
        // The window's destruction (its close handler) ends the loop.
        QObject::connect(window, &QObject::destroyed, QCoreApplication::instance(), &QCoreApplication::quit);
        window->show();
        QApplication::exec();
        delete window.data();
        return 0;
    } catch (const std::exception& e) {
        logger()->error("Fatal error: {}", e.what());
        show_fatal_error_box(e.what());
    } catch (...) {
        logger()->error("Fatal error: {}", "unknown error");
        show_fatal_error_box("unknown error");
    }
    return 1;
}

int run_desktop(int argc, char** argv) {
    // --help, --version and a refused argument are answered before any window, log or service
    // exists, so they work without a display too.
    if (argc > 1) platform::attach_parent_console();
    if (const auto code = config::answer_command_line(config::Program::desktop, argc, argv, std::cout, std::cerr))
        return *code;
    // A packaged build has no console: its output goes to a file. (The service's HTTP layer runs
    // its own threads, so there is no event-loop kind to choose on Windows.)
    if (paths::is_packaged_build()) redirect_standard_streams(packaged_output_path(platform::get_env("LOCALAPPDATA")));
    _setup_logging();
    logger()->info("Quillon starting\u2026");
    // Ctrl-C or SIGTERM (a session ending, a package being removed) closes the windows the way the
    // user would, so the service stops and the process ends normally. Registered before any other
    // thread starts.
    platform::on_termination_request([] {
        if (QCoreApplication::instance() == nullptr) std::_Exit(0);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                logger()->info("Stopping.");
                const auto windows = QApplication::topLevelWidgets();
                for (QWidget* w : windows)
                    if (w->isVisible()) w->close();
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
    });
    Application app(argc, argv);
    return run_client();
}

}  // namespace brightwick::gui
