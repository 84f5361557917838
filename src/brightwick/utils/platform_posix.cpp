/*
 * Answers a program's questions about its process and machine on POSIX systems (environment,
 * paths, usable processors, free memory) and does a few jobs on files, heap and signals. The
 * functions keep no state of their own between calls. The processor count joins two sources, the
 * affinity mask and the cgroup CPU quota. Processor, memory and executable lookups report failure
 * as 0, nullopt or an empty path, while the file operations throw std::system_error. The
 * termination hook changes the caller's signal mask, so it belongs before other threads start.
 */
#include "brightwick/utils/platform.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace brightwick::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives "A" and "b=c".
        // Entries without a name are left out.
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

void attach_parent_console() {}

std::filesystem::path home_dir() {
    // An empty HOME counts as unset, and the user database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::filesystem::path executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // With size 0 the call fails but stores the length needed, terminating NUL included.
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    std::error_code ec;
    auto p = std::filesystem::canonical(buf.c_str(), ec);
    return ec ? std::filesystem::path(buf.c_str()) : p;
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
#endif
}

void copy_file_times(const std::filesystem::path& src, const std::filesystem::path& dst) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + src.string());
#if defined(__APPLE__)
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    const timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "set times of " + dst.string());
}

#if defined(__linux__)
unsigned cgroup_processor_limit(const std::filesystem::path& self, const std::filesystem::path& root) {
    std::ifstream membership(self);
    std::string group;
    for (std::string line; std::getline(membership, line);) {
        if (line.starts_with("0::")) group = line.substr(3);
    }
    // No "0::" line, or an unreadable file, means no known limit, returned as 0. A ".." could lead
    // the walk below out of root.
    if (group.empty() || group.find("..") != std::string::npos) return 0;
    std::filesystem::path dir = root;
    for (const auto& part : std::filesystem::path(group).relative_path()) {
        if (!part.empty()) dir /= part;
    }
    unsigned limit = 0;
    // Walks from the process's own group up to root and keeps the smallest limit, since a parent's
    // quota also binds its children. A level without a readable cpu.max adds no limit.
    for (;;) {
        // "<quota> <period>" in microseconds, or "max <period>".
        std::ifstream max(dir / "cpu.max");
        std::string quota;
        unsigned long long period = 0;
        if (max >> quota >> period && quota != "max" && period > 0) {
            try {
                const unsigned long long q = std::stoull(quota);
                // Rounds up, so a part of a processor counts as one: "150000 100000" gives 249999
                // / 100000 = 2. A quota of 0 still gives 1.
                const auto n = static_cast<unsigned>(std::max<unsigned long long>(1, (q + period - 1) / period));
                if (limit == 0 || n < limit) limit = n;
            } catch (...) {
            }
        }
        if (dir == root || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    return limit;
}
#endif

unsigned logical_processors() noexcept {
#if defined(__linux__)
    // The processors this process may run on (taskset, a container's CPU set or CPU limit), not
    // all the machine has: a thread per processor of the machine on two allowed ones makes each
    // step wait for threads that are not running.
    try {
        unsigned count = 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
        if (count == 0) count = std::thread::hardware_concurrency();
        const unsigned limit = cgroup_processor_limit("/proc/self/cgroup", "/sys/fs/cgroup");
        // The quota can only lower a known count: 8 allowed processors with a limit of 2 give 2.
        // If both sources are unknown the result stays 0, which callers must expect.
        if (limit > 0 && (count == 0 || limit < count)) count = limit;
        return count;
    } catch (...) {
        return std::thread::hardware_concurrency();
    }
#else
    return std::thread::hardware_concurrency();
#endif
}

std::optional<std::uint64_t> available_memory() noexcept {
#if defined(__linux__)
    try {
        // Lines such as "MemAvailable:   23818240 kB".
        std::ifstream meminfo("/proc/meminfo");
        static constexpr std::string_view key = "MemAvailable:";
        for (std::string line; std::getline(meminfo, line);) {
            // stoull skips the padding and stops before " kB", so 23818240 becomes 24389877760
            // bytes. A malformed number throws and ends as nullopt.
            if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
        }
    } catch (...) {
    }
#endif
    return std::nullopt;
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace brightwick::platform

namespace brightwick::platform {

bool create_exclusive_file(const std::filesystem::path& path) {
    // O_EXCL makes the check and the creation one step, so of two callers racing for a name just
    // one gets true. Mode 0600 keeps other users out.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    }
    ::close(fd);
    return true;
}

}  // namespace brightwick::platform

#include <csignal>
#include <pthread.h>

namespace brightwick::platform {

void on_termination_request(std::function<void()> callback) {
    // Block the signals here (and so in every thread started later) and take them synchronously on
    // a thread of our own, where any code may run.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The thread is detached and outlives this call, so it holds its own copies of the set and the
    // callback. It takes one signal, runs the callback once and ends; the signals stay blocked, so
    // ending the process is up to the callback.
    std::thread([set, callback = std::move(callback)] {
        int signal = 0;
        sigwait(&set, &signal);
        callback();
    }).detach();
}

}  // namespace brightwick::platform
