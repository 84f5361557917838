// std::fopen for a path in any script. Windows' narrow file functions take only the names its ANSI
// code page can spell (a user folder named in another script would fail), so there the wide name
// is used.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace brightwick {

// `mode` is fopen's (ASCII). Null with errno set on failure, as std::fopen.
inline std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
    std::wstring wide_mode;
    for (const char* c = mode; *c != '\0'; ++c) wide_mode.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// The whole file as bytes. Throws std::system_error ("cannot open <path>" / "cannot read <path>",
// the path in UTF-8).
std::string read_binary_file(const std::filesystem::path& path);

}  // namespace brightwick
