/*
 * Does the port test with Winsock, trying each resolved address in turn until one turns out to be
 * held; Winsock must already be started, since otherwise getaddrinfo fails and the answer is
 * false.
 */
#include "brightwick/server/listen_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace brightwick::server {

void set_exclusive_address(NativeSocket sock) {
    const BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), static_cast<int>(sizeof on));
}

bool address_in_use(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    bool in_use = false;
    for (const addrinfo* a = found; a && !in_use; a = a->ai_next) {
        const SOCKET sock = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (sock == INVALID_SOCKET) continue;
        set_exclusive_address(static_cast<NativeSocket>(sock));
        if (::bind(sock, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            // Read before closesocket, which can replace the thread's last error.
            const int error = ::WSAGetLastError();
            // Windows reports some clashes with an exclusive holder as WSAEACCES, so both codes
            // count.
            in_use = error == WSAEADDRINUSE || error == WSAEACCES;
        }
        ::closesocket(sock);
    }
    ::freeaddrinfo(found);
    return in_use;
}

}  // namespace brightwick::server
