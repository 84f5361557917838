// The few operating-system calls the program needs, behind one small interface; each platform
// provides its own implementation file. Thread-safe unless noted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brightwick::platform {

// The value of an environment variable; empty optional when it is not set (a set but empty
// variable gives an empty string).
std::optional<std::string> get_env(const std::string& name);

// Every environment variable as (name, value), in the order the system lists them.
std::vector<std::pair<std::string, std::string>> environment();

// Makes standard output and standard error reach the console the program was started from, for a
// windowed program that prints its usage (on Windows such a program has no console of its own);
// nothing elsewhere, where the streams already go there.
void attach_parent_console();

// The user's home directory.
std::filesystem::path home_dir();

// The running program's own executable file, or empty when it cannot be determined.
std::filesystem::path executable_path();

// Gives `dst` the access and modification times of `src`.
void copy_file_times(const std::filesystem::path& src, const std::filesystem::path& dst);

// The number of logical processors this process may run on (its affinity; on Linux also a cgroup
// CPU limit), or 0 when it cannot be determined.
unsigned logical_processors() noexcept;

#if defined(__linux__)
// The processors a cgroup v2 CPU limit leaves the process whose membership file ("0::/<group>"
// lines, as /proc/self/cgroup) is `self`, with the cgroup tree mounted at `root`: the tightest
// "cpu.max" from its group up to the root, rounded up; 0 when none limits it.
unsigned cgroup_processor_limit(const std::filesystem::path& self, const std::filesystem::path& root);
#endif

// Bytes of physical memory the system can give to new allocations without swapping (Linux's
// MemAvailable, Windows' available physical memory); empty when it cannot be determined.
std::optional<std::uint64_t> available_memory() noexcept;

// Gives the memory the allocator holds free back to the system, from every thread's share of it
// (glibc keeps what a thread frees for that thread's later allocations, as long as it lives).
// Nothing where the allocator gives no way to.
void release_free_memory() noexcept;

}  // namespace brightwick::platform

namespace brightwick::platform {

// Creates `path` exclusively (failing if anything exists there), readable and writable by the
// current user only, and closes it. Returns false when the name is taken; throws on other errors.
bool create_exclusive_file(const std::filesystem::path& path);

}  // namespace brightwick::platform

namespace brightwick::platform {

// Calls `callback` (once, on a background thread) when the process is asked to terminate: Ctrl-C,
// SIGTERM, or the console closing. Call it before starting other threads.
void on_termination_request(std::function<void()> callback);

}  // namespace brightwick::platform

#if defined(_WIN32)
namespace brightwick::platform {

// UTF-8 text as the UTF-16 the wide Windows calls take (invalid bytes become U+FFFD).
std::wstring widen(const std::string& utf8);

}  // namespace brightwick::platform
#endif
