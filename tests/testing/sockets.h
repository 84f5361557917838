// The few socket calls the tests make themselves (raw connections and stand-in servers), the same on
// POSIX systems and on Windows.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>

namespace quillon::testing::net {

#if defined(_WIN32)
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;  // Windows raises no signal on a closed connection
inline constexpr int kShutWrite = SD_SEND;
inline constexpr int kShutBoth = SD_BOTH;
using Length = int;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutWrite = SHUT_WR;
inline constexpr int kShutBoth = SHUT_RDWR;
using Length = socklen_t;
#endif

// Makes the socket library ready (Windows needs it started once per process).
inline void start() {
#if defined(_WIN32)
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
}

inline Socket open_tcp() {
    start();
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

inline void close(Socket s) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
}

inline long send_some(Socket s, const char* data, std::size_t size) {
    return static_cast<long>(::send(s, data, static_cast<int>(size), kNoSignal));
}

inline long receive_some(Socket s, char* data, std::size_t size) {
    return static_cast<long>(::recv(s, data, static_cast<int>(size), 0));
}

// Waits up to `timeout_ms` for something to read; true when there is.
inline bool readable(Socket s, int timeout_ms) {
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
#if defined(_WIN32)
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
#else
    return ::poll(&p, 1, timeout_ms) > 0;
#endif
}

// The last socket error, for messages.
inline int last_error() {
#if defined(_WIN32)
    return ::WSAGetLastError();
#else
    return errno;
#endif
}

}  // namespace quillon::testing::net
