#include "brightwick/utils/paths.h"

#include "brightwick/utils/platform.h"

#include <memory>
#include <mutex>

#ifndef QUILLON_SOURCE_DIR
#error "QUILLON_SOURCE_DIR must name the source tree's root"
#endif

namespace fs = std::filesystem;

namespace brightwick::paths {
namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_resource_root_override;

// The resource directory of an installation, judged from where the executable lies:
// <prefix>/bin/<program> keeps its resources in <prefix>/share/quillon; on Windows the resources
// lie beside the executable. A directory counts only when it carries the install marker.
std::optional<fs::path> installed_resource_root() {
    static const std::optional<fs::path> root = []() -> std::optional<fs::path> {
        const fs::path exe = platform::executable_path();
        if (exe.empty()) return std::nullopt;
        const fs::path dir = exe.parent_path();
        std::error_code ec;
        for (const fs::path& candidate : {dir.parent_path() / "share" / "quillon", dir}) {
            if (fs::exists(candidate / "quillon-install.marker", ec)) return candidate;
        }
        return std::nullopt;
    }();
    return root;
}

}  // namespace

bool is_packaged_build() {
    return installed_resource_root().has_value();
}

fs::path get_resource_root() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_resource_root_override) return *g_resource_root_override;
    }
    if (auto installed = installed_resource_root()) return *installed;
    return fs::path(QUILLON_SOURCE_DIR);
}

void set_resource_root_override(std::optional<fs::path> root) {
    std::lock_guard lock(g_override_mutex);
    g_resource_root_override = std::move(root);
}

fs::path get_app_data_dir() {
    fs::path base;
#if defined(_WIN32)
    // A set variable counts even when empty: the base is then the working directory.
    if (auto local = platform::get_env("LOCALAPPDATA"))
        base = path_from_utf8(*local);
    else
        base = platform::home_dir() / "AppData" / "Local";
#elif defined(__APPLE__)
    base = platform::home_dir() / "Library" / "Application Support";
#else
    if (auto xdg = platform::get_env("XDG_DATA_HOME"); xdg && !xdg->empty())
        base = path_from_utf8(*xdg);
    else
        base = platform::home_dir() / ".local" / "share";
#endif
    return base / "Quillon";
}

fs::path get_models_dir() { return get_app_data_dir() / "models"; }
fs::path get_rag_dir() { return get_app_data_dir() / "rag"; }
fs::path get_log_path() { return get_app_data_dir() / "logs" / "quillon.log"; }
fs::path get_history_dir_path() { return get_app_data_dir() / "history"; }

}  // namespace brightwick::paths
