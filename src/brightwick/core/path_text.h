// A path as UTF-8 text and back, the same on every platform (logs, JSON, messages, the window's
// texts). On Windows a path's narrow form is in the ANSI code page, which cannot spell every name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brightwick::paths {

inline std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace brightwick::paths
