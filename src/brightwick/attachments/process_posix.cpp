#include "brightwick/attachments/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace brightwick::attachments {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor, with -1 for none. Copying is deleted because two owners would close
// the same number twice, the second time perhaps hitting an unrelated descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    void reset(int fd = -1) {
        if (_fd >= 0) ::close(_fd);
        _fd = fd;
    }

private:
    int _fd = -1;
};

// Close-on-exec keeps these descriptors from leaking into programs that other threads start
// meanwhile. Just the read end is made non-blocking, so that drain can empty it and return; the
// child's write end keeps the usual blocking behaviour.
void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Reads what is available; returns false at end of file (or on an error other than "try again").
bool drain(int fd, std::string& into, std::size_t cap) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // Bytes past the cap are read and dropped, since a pipe left full would block the
            // child. With a cap of 65536 and 65000 bytes kept, a read of 1000 adds 536.
            const std::size_t room = cap > into.size() ? cap - into.size() : 0;
            into.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Writes what the socket takes now of `data` from `offset` on; false once the reader is gone. A
// socket rather than a pipe: a reader that exits early makes the write fail instead of raising
// SIGPIPE in this process.
bool feed(int fd, const std::string& data, std::size_t& offset) {
    while (offset < data.size()) {
        const ssize_t n = ::send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ProcessResult run_process(const std::filesystem::path& given_program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit, const ProcessInput& input) {
    const Clock::time_point deadline = Clock::now() + time_limit;
    // A program named with a directory part is started by its absolute path, which a change of
    // working directory does not move.
    const std::filesystem::path program =
        given_program.has_parent_path() ? std::filesystem::absolute(given_program) : given_program;

    Fd out_read, out_write, err_read, err_write, in_write, in_read;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    if (!input.standard_input.empty()) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::system_error(errno, std::generic_category(), "socketpair");
        in_write.reset(fds[0]);
        in_read.reset(fds[1]);
        ::shutdown(fds[0], SHUT_RD);
    }

    SpawnSetup setup;
    if (in_read.get() >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), 0);
    else
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!input.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, input.working_directory.c_str());
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
    // Only the three standard descriptors reach the program, as on Windows: a descriptor this
    // process opened without close-on-exec (a client's connection, say) would otherwise stay open
    // in it, and the service could not see that client leave while the engine runs.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

    // The child leads a process group of its own, so that a time-out can end everything it started
    // (a wrapper script's children hold the output pipes open too). Signals blocked or ignored by
    // this process (the service blocks the termination signals on every thread) are reset.
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&default_signals, sig);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS's way of passing on only the descriptors set up here
#endif
    posix_spawnattr_setflags(&setup.attr, flags);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attr, &default_signals);

    std::vector<std::string> argv_storage;
    argv_storage.reserve(args.size() + 1);
    argv_storage.push_back(program.string());
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool search_path = !program.has_parent_path();
    const int rc = search_path
                       ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ)
                       : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot run " + given_program.string());
    out_write.reset();
    err_write.reset();
    in_read.reset();

    ProcessResult result;
    std::size_t fed = 0;
    bool out_open = true, err_open = true;
    // How often the stop check is asked while the program runs.
    constexpr long long kStopPollMs = 50;
    const auto stop_asked = [&] { return input.stop && input.stop(); };
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (stop_asked()) {
            result.stopped = true;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
        if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
        if (in_write.get() >= 0) fds[n++] = {in_write.get(), POLLOUT, 0};
        const int ready = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), input.stop ? kStopPollMs : 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_read.get()) {
                out_open = drain(out_read.get(), result.out, std::string::npos);
            } else if (fds[i].fd == err_read.get()) {
                err_open = drain(err_read.get(), result.err, kMaxErrorBytes);
            } else if (!feed(in_write.get(), input.standard_input, fed) || fed == input.standard_input.size()) {
                in_write.reset();  // all written, or the program stopped reading: its input ends
            }
        }
    }

    // The output is complete (or time is up); wait for the exit within what is left of the limit.
    int status = 0;
    for (; !result.stopped;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.exit_code = exit_code_of(status);
            return result;
        }
        if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        if (Clock::now() >= deadline) break;
        if (stop_asked()) result.stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.timed_out = !result.stopped;
    result.exit_code = -1;
    return result;
}

}  // namespace brightwick::attachments
