// Loopback ports for tests, benchmarks and fuzz targets that start a server: a free
// port, and a client connection to one.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace rechnova::test {

// A loopback port that stays free for this process's listeners until it ends. A port
// that is only looked up and let go can be taken by a test running beside this one
// before the caller's listener binds it ("Address already in use"). So a socket of this
// process stays bound to the port, with SO_REUSEADDR and never listening: bind(0)
// elsewhere, a client's connect and another FreePort all pass it by, while a listener
// that sets SO_REUSEADDR (every server the tests start does) binds it.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return 0;
    }
    return ntohs(address.sin_port);  // the descriptor is kept: it holds the port
}

// A connection to `port` on 127.0.0.1, from the loopback address `source` (host order;
// 0 lets the system choose); -1 when it failed. A signal that interrupts the connect
// (libFuzzer's timer) does not end it: the connection is waited for.
inline int ConnectToLoopback(int port, uint32_t source = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        if (error == EINTR) {
            pollfd ready{fd, POLLOUT, 0};
            while (::poll(&ready, 1, 20000) < 0 && errno == EINTR) {
            }
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
        if (error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace rechnova::test
