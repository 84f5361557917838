/*
 * Carries out the replacement steps with POSIX descriptors, which travel through the interface as
 * integers. Reported failures become std::system_error with the errno value, the action and the
 * path. Writes and flushes interrupted by a signal are repeated.
 */
#include "brightwick/core/durable_file_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace brightwick::durable::detail {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// fsync, retried when a signal interrupts it.
int sync_fd(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

std::intptr_t open_for_writing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno, "cannot create", path);
    return fd;
}

void write_all(std::intptr_t handle, const char* data, std::size_t size, const std::filesystem::path& path) {
    // The system may accept fewer bytes than offered: if 600 of 1,000 are taken, the next round
    // offers the remaining 400. A size of 0 makes no call, which is what flushing an empty buffer
    // comes to.
    while (size > 0) {
        const ssize_t n = ::write(fd_of(handle), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void flush(std::intptr_t handle, const std::filesystem::path& path) {
    if (sync_fd(fd_of(handle)) != 0) fail(errno, "cannot flush", path);
}

void close(std::intptr_t handle, const std::filesystem::path& path) {
    // Not retried, even after EINTR: Linux has released the descriptor by then, and its number may
    // already belong to a file opened on another thread.
    if (::close(fd_of(handle)) != 0) fail(errno, "cannot close", path);
}

void close_quietly(std::intptr_t handle) noexcept { ::close(fd_of(handle)); }

void flush_existing(const std::filesystem::path& path) {
    // A descriptor opened for reading flushes the file's data as well as one opened for writing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot open", path);
    if (sync_fd(fd) != 0) {
        // Kept before the close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        fail(error, "cannot flush", path);
    }
    ::close(fd);
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Both names must be on the same file system; across two of them rename fails with EXDEV and
    // nothing is copied.
    if (std::rename(from.c_str(), to.c_str()) != 0) fail(errno, "cannot rename " + from.string() + " to", to);
}

bool flush_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, "cannot open the directory", dir);
    // Some file systems cannot flush a directory (EINVAL): there the rename is as durable as it gets.
    if (sync_fd(fd) != 0 && errno != EINVAL) {
        const int error = errno;
        ::close(fd);
        fail(error, "cannot flush the directory", dir);
    }
    ::close(fd);
    // Also reached after EINVAL, so the observer hears of the directory step there too.
    return true;
}

}  // namespace brightwick::durable::detail
