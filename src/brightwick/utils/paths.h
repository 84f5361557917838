// Where Quillon keeps its per-user data and where it finds its installed resources. The accessors
// only compute paths and create nothing. Thread-safe.
#pragma once

#include "brightwick/core/path_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brightwick::paths {

// True when the program runs from an installation rather than from its build tree.
bool is_packaged_build();

// The directory of the installed resources (.env, assets/, vendor/): the installation's resource
// directory in a packaged build, the source tree's root in a development run.
std::filesystem::path get_resource_root();

// Tests point the resource root elsewhere; std::nullopt restores the normal rule.
void set_resource_root_override(std::optional<std::filesystem::path> root);

std::filesystem::path get_app_data_dir();
std::filesystem::path get_models_dir();
std::filesystem::path get_rag_dir();
std::filesystem::path get_log_path();
std::filesystem::path get_history_dir_path();

}  // namespace brightwick::paths
