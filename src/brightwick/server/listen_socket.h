// The service's listening socket, the part of it that differs between platforms
// (listen_socket_posix.cpp, listen_socket_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace brightwick::server {

// A socket as the platform's calls take it (SOCKET on Windows, a descriptor elsewhere).
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Makes the listening socket `sock` the port's only holder: on POSIX the address may be taken
// again at once after this service ends (SO_REUSEADDR, without SO_REUSEPORT, which would let a
// second program listen beside it); on Windows no other socket may bind it (SO_EXCLUSIVEADDRUSE,
// without SO_REUSEADDR, which there lets another program take the port over).
void set_exclusive_address(NativeSocket sock);

// Whether another socket holds `host`:`port`, whatever it speaks: a fresh socket set up as the
// service's own is bound there and the failure's reason read.
bool address_in_use(const std::string& host, int port);

}  // namespace brightwick::server
