// Where Quillon keeps its per-user data, where it finds its installed resources, and how the model
// file gets into the data directory (found, copied from the installation, or downloaded).
// The accessors only compute paths; only ensure_model_in_data_dir and download_model create
// directories. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brightwick::paths {

// The maker's model server; QUILLON_MODEL_URL overrides it (mirrors, tests).
inline constexpr const char* MODEL_URL = "https://quillon.app/utilities/llms/llm.gguf";

// The address download_model fetches: QUILLON_MODEL_URL when set and not empty, else MODEL_URL.
std::string model_url();

// A path as UTF-8 text and back, the same on every platform (logs, JSON, the window's texts).
std::string utf8_path(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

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
std::filesystem::path get_bundled_models_dir();
std::string get_model_filename();

// Returns models/llm.gguf in the data directory, copying it from the installation first when only
// the installation has it. Throws ModelNotFoundError when neither has it; any other failure
// (directory not creatable, copy failed) is thrown as itself.
std::filesystem::path ensure_model_in_data_dir();

// Called after each piece with (bytes downloaded so far, total from Content-Length or 0).
using ProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Downloads the model into models/ (through llm.tmp and one rename) and returns the path of
// llm.gguf. Every failure removes llm.tmp and throws DownloadError ("Download failed: ...").
std::filesystem::path download_model(const ProgressCallback& progress_callback = nullptr);

}  // namespace brightwick::paths
