#include "brightwick/utils/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shlobj.h>

#include <malloc.h>

#include <bit>
#include <cstdio>
#include <cstdint>
#include <system_error>
#include <thread>

namespace brightwick::platform {
namespace {

// The first conversion call only measures. With len -1 the count includes the terminating NUL, so
// "abc" gives n = 4 and one character is dropped at the end; an explicit len adds no NUL. A failed
// conversion gives an empty string.
std::string narrow(const wchar_t* w, int len = -1) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
    if (len == -1 && !out.empty()) out.pop_back();  // the terminating NUL
    return out;
}

}  // namespace

std::wstring widen(const std::string& s) {
    // A length of -1 reads up to the first NUL, so text after an embedded NUL is not converted.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
    if (!out.empty()) out.pop_back();
    return out;
}

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wname = widen(name);
    // A result of 0 can mean either unset or empty. Clearing the last error first keeps a leftover
    // ERROR_ENVVAR_NOT_FOUND from making an empty variable look unset.
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring buf(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    // The size query counts the NUL but the successful read does not: for "abc", n is 4 and got is
    // 3.
    buf.resize(got);
    return narrow(buf.c_str());
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return out;
    // The block is a run of NUL-terminated strings closed by an empty one; the + 1 steps over each
    // terminator.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        const std::string entry = narrow(p);
        // Searching from index 1 splits "=C:=C:\dir" into "=C:" and "C:\dir".
        const auto eq = entry.find('=', 1);  // names of drive variables start with '='
        if (eq == std::string::npos) continue;
        out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

void attach_parent_console() {
    // Streams that go somewhere already (a console program, output sent to a file or a pipe) stay;
    // a windowed program started from a console has none until it attaches to that console.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
}

std::filesystem::path home_dir() {
    PWSTR path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) {
        std::filesystem::path result(path);
        // The shell allocated this string for the caller, so it is released once result holds its
        // own copy.
        CoTaskMemFree(path);
        return result;
    }
    if (auto profile = get_env("USERPROFILE"); profile && !profile->empty())
        return std::filesystem::u8path(*profile);
    return std::filesystem::current_path();
}

std::filesystem::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A truncated path returns the full buffer size, so only a smaller n proves the path is
        // complete. Otherwise the buffer doubles, from 260 to 520 to 1040 characters, and the call
        // is repeated.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

void copy_file_times(const std::filesystem::path& src, const std::filesystem::path& dst) {
    WIN32_FILE_ATTRIBUTE_DATA attrs;
    if (!GetFileAttributesExW(src.c_str(), GetFileExInfoStandard, &attrs))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "read times");
    HANDLE h = CreateFileW(dst.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "open for times");
    // The null argument leaves the creation time of dst unchanged.
    const BOOL ok = SetFileTime(h, nullptr, &attrs.ftLastAccessTime, &attrs.ftLastWriteTime);
    // Saved before CloseHandle, which may overwrite the last error.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "set times");
}

unsigned logical_processors() noexcept {
    // The processors this process may run on (an affinity set by the user or a launcher), not all
    // the machine has. A machine with more than one processor group runs a process on all of them,
    // which one group's mask does not show.
    DWORD_PTR process = 0, system = 0;
    if (GetActiveProcessorGroupCount() == 1 && GetProcessAffinityMask(GetCurrentProcess(), &process, &system) &&
        process != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    return std::thread::hardware_concurrency();
}

std::optional<std::uint64_t> available_memory() noexcept {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in beforehand.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return status.ullAvailPhys;
}

void release_free_memory() noexcept {
    // The C runtime's heap gives its free pages back; the process heap below it decommits them.
    _heapmin();
}

}  // namespace brightwick::platform

namespace brightwick::platform {

// CREATE_NEW checks for the name and creates the file in one step, so a name already taken is
// reported as false rather than opened.
bool create_exclusive_file(const std::filesystem::path& path) {
    // The temporary directory is per user on Windows; the new file inherits its owner-only ACL.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
        throw std::system_error(static_cast<int>(err), std::system_category(), "cannot create " + narrow(path.c_str()));
    }
    CloseHandle(h);
    return true;
}

}  // namespace brightwick::platform

#include <mutex>

namespace brightwick::platform {
namespace {
std::function<void()> g_termination_callback;
std::once_flag g_termination_once;

BOOL WINAPI console_handler(DWORD) {
    // The callback gets its own thread, so the handler returns without waiting for it. The once
    // flag means a second Ctrl-C starts nothing more.
    std::call_once(g_termination_once, [] { std::thread(g_termination_callback).detach(); });
    // TRUE marks the event as handled, which keeps the default handler from ending the process on
    // Ctrl-C.
    return TRUE;
}
}  // namespace

void on_termination_request(std::function<void()> callback) {
    // Stored before registration, because the handler can run on another thread as soon as it is
    // installed.
    g_termination_callback = std::move(callback);
    SetConsoleCtrlHandler(console_handler, TRUE);
}

}  // namespace brightwick::platform
