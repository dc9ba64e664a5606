// Limits on the REST listener's connections. The HTTP library accepts and serves
// connections without any of its own: no cap, no time-outs, and a descriptor
// shortage makes its acceptor retry at once, round after round. The guard stands
// in front of the C library's socket calls that the HTTP library makes (accept,
// recv, send, sendmsg, close) and acts on the connections of guarded listeners
// only; every other socket and file of the process passes through untouched.
//
// - A connection cap below the descriptor limit: a connection over it is answered
//   "503 Service Unavailable" and closed at once.
// - A spare descriptor: when descriptors run out, it is given up for a moment to
//   accept the waiting connection and close it, so the acceptor never spins.
// - Time-outs, counted while the server waits for the client (to send or to read):
//   a request header must arrive within the header time-out from its first byte
//   (on plain HTTP, where the guard sees where the header ends), and a connection
//   on which nothing moves for the idle time-out is closed (between requests,
//   during a body, or a reply that the client does not read). A call that the
//   server is still working on never times out.
// - A chunk of a request body larger than any body may be is not taken in.
#pragma once

#include <chrono>
#include <cstdint>

namespace rechnova::rest {

struct ConnectionLimits {
    // Open connections at most; 0: the descriptor limit less kReservedDescriptors.
    int maxConnections = 0;
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds headerTimeout{20000};
    // A body chunk that declares more bytes than this ends its connection at its
    // size line (plain HTTP; 0: no bound): the library takes in each chunk whole
    // before handing it on, so one chunk could take any memory.
    int64_t maxChunkBytes = 0;
};

// Descriptors kept for the server's own files when the cap follows the limit.
constexpr int kReservedDescriptors = 128;

// Asks for the freed memory of a large request to be given back to the system
// shortly (by the guard's watch thread, once the HTTP library has let go of the
// request's buffers too): the allocator would keep it for the process.
void RequestMemoryTrim();

// Guards the connections accepted on the listener of `port` (plain HTTP or TLS)
// as long as the object lives.
class CConnectionGuard {
public:
    CConnectionGuard(uint16_t port, bool tls, const ConnectionLimits& limits);
    ~CConnectionGuard();
    CConnectionGuard(const CConnectionGuard&) = delete;
    CConnectionGuard& operator=(const CConnectionGuard&) = delete;

    // The cap in force.
    int MaxConnections() const { return m_maxConnections; }

private:
    uint16_t m_port;
    int m_maxConnections;
};

}  // namespace rechnova::rest
