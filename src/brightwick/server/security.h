// Guards for what arrives from local clients: the bearer-key check, the cleaning of uploaded file
// names, exclusive temporary files, and a containment check for paths built from outside input.
// Free functions without shared state; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brightwick::security {

// Passes silently when `api_key` is absent or empty, or when `authorization` is "Bearer <key>"
// (scheme in any case, exactly one space, the key exactly). Otherwise throws HttpError 401 with
// "Missing Authorization header" or "Invalid API key". The key is compared in constant time.
void verify_api_key(const std::optional<std::string>& api_key, const std::optional<std::string>& authorization);

// The last path component of `name`, with every character outside [A-Za-z0-9._-] replaced by one
// "_" (per code point); "upload" when nothing is left. Never empty.
std::string sanitize_filename(const std::string& name);

// Creates a new, empty, owner-only file with an unpredictable name ending in `suffix` in the
// system's temporary directory and returns its full path (UTF-8). The caller removes it.
std::string safe_temp_file(const std::string& suffix = "");

// base_dir / filename resolved (symbolic links followed); throws std::invalid_argument
// "Path traversal detected: <filename>" unless the result is base_dir itself or lies below it, and
// as well for a name that cannot be resolved (a NUL byte, a component too long).
std::filesystem::path prevent_path_traversal(const std::filesystem::path& base_dir, const std::string& filename);

}  // namespace brightwick::security
