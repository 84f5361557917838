// A plain TCP connection to the service for the tests that need what an HTTP client library
// will not do: send half a request and wait, stop sending in the middle of a body, or go away in
// the middle of a reply.
#pragma once

#include "testing/sockets.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillon::testing {

class RawConnection {
public:
    // Connects to host:port (an IPv4 address); throws std::runtime_error when that fails.
    RawConnection(const std::string& host, int port) {
        fd_ = net::open_tcp();
        if (fd_ == net::kNoSocket) throw std::runtime_error("socket() failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address " + host);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            const int error = net::last_error();
            net::close(fd_);
            fd_ = net::kNoSocket;
            throw std::runtime_error("connect to " + host + " failed: errno " + std::to_string(error));
        }
    }
    ~RawConnection() { close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Whether host:port accepts a connection.
    static bool accepts(const std::string& host, int port) {
        try {
            RawConnection probe(host, port);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    // Sends every byte; false when the peer has closed the connection.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const long n = net::send_some(fd_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Ends the sending side: the service reads the end of the stream, the reply can still arrive.
    void finish_sending() { ::shutdown(fd_, net::kShutWrite); }

    // Reads until `until` appears in what has arrived, the peer closes, or `timeout` passes;
    // returns everything read so far (by earlier calls too).
    const std::string& read(std::chrono::milliseconds timeout, const std::string& until = {}) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_by_peer_ && (until.empty() || received_.find(until) == std::string::npos)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (!net::readable(fd_, static_cast<int>(left.count()))) break;
            char buf[65536];
            const long n = net::receive_some(fd_, buf, sizeof buf);
            if (n <= 0) {
                closed_by_peer_ = true;
                break;
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return received_;
    }

    // The status code of the reply read so far, 0 before its status line.
    int status() const {
        if (received_.rfind("HTTP/1.", 0) != 0 || received_.size() < 12) return 0;
        return std::stoi(received_.substr(9, 3));
    }

    void close() {
        if (fd_ != net::kNoSocket) net::close(fd_);
        fd_ = net::kNoSocket;
    }

private:
    net::Socket fd_ = net::kNoSocket;
    std::string received_;
    bool closed_by_peer_ = false;
};

}  // namespace quillon::testing
