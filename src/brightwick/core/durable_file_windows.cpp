/*
 * Turns the steps of a durable replacement into Win32 calls. A handle travels as an integer from
 * open_for_writing through write_all and flush to close, and handle_of turns it back for each
 * call; flush_existing instead opens and closes its own. The flush has to come before rename_over,
 * since write-through covers the move and not data still in the file's buffers. Failures become
 * std::system_error carrying the Windows error code and the path.
 */
#include "brightwick/core/durable_file_platform.h"
#include "brightwick/core/path_text.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <system_error>

namespace brightwick::durable::detail {
namespace {

[[noreturn]] void fail(DWORD error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what + " " + paths::utf8_path(path));
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::intptr_t open_for_writing(const std::filesystem::path& path) {
    // Others may read the pending file (a backup or virus scanner, a test looking at it), as on POSIX.
    const HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, which is -1 as an integer, so a
    // returned handle never equals the closed marker.
    if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), "cannot create", path);
    return reinterpret_cast<std::intptr_t>(h);
}

void write_all(std::intptr_t handle, const char* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        // WriteFile counts in 32 bits, so larger content goes out in pieces of at most 1 GiB: 2.5
        // GiB takes 1, 1 and 0.5.
        const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle_of(handle), data, piece, &written, nullptr)) fail(GetLastError(), "cannot write", path);
        // Advances by what was written, not by what was asked, so a short write resumes at the
        // right byte.
        data += written;
        size -= written;
    }
}

void flush(std::intptr_t handle, const std::filesystem::path& path) {
    if (!FlushFileBuffers(handle_of(handle))) fail(GetLastError(), "cannot flush", path);
}

void close(std::intptr_t handle, const std::filesystem::path& path) {
    if (!CloseHandle(handle_of(handle))) fail(GetLastError(), "cannot close", path);
}

void close_quietly(std::intptr_t handle) noexcept { CloseHandle(handle_of(handle)); }

void flush_existing(const std::filesystem::path& path) {
    // FlushFileBuffers needs a handle with write access.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), "cannot open", path);
    if (!FlushFileBuffers(h)) {
        // Saved first, because CloseHandle may replace the thread's last error.
        const DWORD error = GetLastError();
        CloseHandle(h);
        fail(error, "cannot flush", path);
    }
    CloseHandle(h);
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through: the call returns once the rename is on the disk, directory entry included.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(GetLastError(), "cannot rename " + paths::utf8_path(from) + " to", to);
}

bool flush_directory(const std::filesystem::path&) { return false; }

}  // namespace brightwick::durable::detail
