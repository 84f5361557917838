// Model provisioning: how model files get into a data directory's models/ folder (found, copied
// from the installation, downloaded or imported), which one the user chose, and which one runs.
// Every call works on the data directory it is given, the process's own by default; the service
// passes the one it was built with. Thread-safe (each call touches only files).
#pragma once

#include "brightwick/utils/paths.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brightwick::models {

// The maker's model server; QUILLON_MODEL_URL overrides it (mirrors, tests).
inline constexpr const char* MODEL_URL = "https://quillon.app/utilities/llms/llm.gguf";

// The address download_model fetches: QUILLON_MODEL_URL when set and not empty, else MODEL_URL.
std::string model_url();

// The model folder of a data directory, the installation's model folder, and the default model's name.
std::filesystem::path models_dir(const std::filesystem::path& data_dir);
std::filesystem::path get_bundled_models_dir();
std::string get_model_filename();

// Returns models/llm.gguf in the data directory, copying it from the installation first when only
// the installation has it. Throws ModelNotFoundError when neither has it; any other failure
// (directory not creatable, copy failed) is thrown as itself.
std::filesystem::path ensure_model_in_data_dir(const std::filesystem::path& data_dir);

// Called after each piece with (bytes downloaded so far, total from Content-Length or 0).
using ProgressCallback = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Downloads the model into models/ (through llm.tmp and one rename) and returns the path of
// llm.gguf. Every failure removes llm.tmp and throws DownloadError ("Download failed: ...").
std::filesystem::path download_model(const std::filesystem::path& data_dir,
                                     const ProgressCallback& progress_callback = nullptr);

// The model the user chose: the name of a file in models/, kept in chosen_model.txt in the data
// directory. std::nullopt when none was chosen (or the file is unreadable or empty).
std::optional<std::string> read_model_choice(const std::filesystem::path& data_dir);

// Stores the choice durably (a temporary name, flushed, one rename). Throws std::system_error.
void write_model_choice(const std::string& file_name, const std::filesystem::path& data_dir);

// Every GGUF file directly in models/ (extension ".gguf" in any case), ordered by name.
std::vector<std::filesystem::path> list_model_files(const std::filesystem::path& data_dir);

// The model to run. `model_file` (the MODEL_FILE setting) when not empty: a file name in models/
// or an absolute path. Otherwise the stored choice. A named file that does not exist is passed
// over with a WARNING log line. Without either, models/llm.gguf as ensure_model_in_data_dir
// provides it (and throws ModelNotFoundError when it cannot).
std::filesystem::path resolve_model_path(const std::string& model_file,
                                         const std::filesystem::path& data_dir);

// Brings a model file into models/ under its own name and returns its path there: a file already
// in models/ stays as it is; otherwise a hard link when the file system allows one, else a copy
// through "<name>.part" and one rename, reporting progress after each piece and giving up (the
// partial copy removed, std::runtime_error "Cancelled.") once `cancel` is set. A different file of
// the same name already in models/ is kept: the new one gets "<stem> (2).gguf" and so on.
std::filesystem::path import_model_file(const std::filesystem::path& source, const std::filesystem::path& data_dir,
                                        const ProgressCallback& progress = nullptr,
                                        const std::atomic<bool>* cancel = nullptr);

}  // namespace brightwick::models
