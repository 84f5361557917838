/*
 * Sets the listening option and tests a port by binding a throwaway socket to each address the
 * host resolves to, stopping at the first one found taken.
 */
#include "brightwick/server/listen_socket.h"

#include <cerrno>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brightwick::server {

void set_exclusive_address(NativeSocket sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool address_in_use(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // A host that does not resolve counts as not in use.
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    bool in_use = false;
    for (const addrinfo* a = found; a && !in_use; a = a->ai_next) {
        const int sock = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (sock < 0) continue;
        set_exclusive_address(sock);
        // errno is read before close, which may overwrite it; other bind failures, such as EACCES,
        // do not count as in use.
        if (::bind(sock, a->ai_addr, a->ai_addrlen) != 0) in_use = errno == EADDRINUSE;
        ::close(sock);
    }
    ::freeaddrinfo(found);
    return in_use;
}

}  // namespace brightwick::server
