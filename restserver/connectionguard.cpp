// The connection guard: the socket calls of the process pass through here; those
// on connections of a guarded listener keep the state that the watch thread reads.
#include "connectionguard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace rechnova::rest {
namespace {

using Clock = std::chrono::steady_clock;

// The C library's own functions behind the ones defined below.
template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
using AcceptFn = int (*)(int, sockaddr*, socklen_t*);
using RecvFn = ssize_t (*)(int, void*, size_t, int);
using SendFn = ssize_t (*)(int, const void*, size_t, int);
using SendmsgFn = ssize_t (*)(int, const msghdr*, int);
using CloseFn = int (*)(int);

// Each looked up once (each function type is one of its own).
template <typename F>
F Real(const char* name) {
    static const F fn = Next<F>(name);
    return fn;
}
AcceptFn RealAccept() { return Real<AcceptFn>("accept"); }
RecvFn RealRecv() { return Real<RecvFn>("recv"); }
SendFn RealSend() { return Real<SendFn>("send"); }
SendmsgFn RealSendmsg() { return Real<SendmsgFn>("sendmsg"); }
CloseFn RealClose() { return Real<CloseFn>("close"); }

// Where a plain HTTP connection stands in its request.
enum class Phase { kBetween, kHeader, kAfterHeader };

struct Connection {
    uint16_t port = 0;
    bool tls = false;
    Clock::time_point lastMove;     // accepted, or the last byte in either direction
    Clock::time_point headerStart;  // the first byte of the request in kHeader
    Phase phase = Phase::kBetween;
    int headerEnd = 0;              // how much of "\r\n\r\n" the last bytes ended with
    std::string header;             // the request's header as far as kept
    bool chunked = false;           // its body comes in chunks
    enum class Chunk { kSize, kExtension, kData, kTrailer } chunk = Chunk::kSize;
    int64_t chunkSize = 0;          // of the size line being read
    int64_t chunkLeft = 0;          // bytes of the chunk (and its line end) still to come
    int trailerLine = 0;            // characters of the trailer line being read
    bool waitingToReceive = false;  // the last receive found nothing to read
    bool waitingToSend = false;     // the last send found the client's window full
    int64_t received = 0;           // bytes, all requests together
};

struct Listener {
    bool tls = false;
    ConnectionLimits limits;
    int count = 0;  // its open connections
};

struct Guard {
    std::mutex lock;
    std::map<uint16_t, Listener> listeners;
    std::unordered_map<int, Connection> connections;
    std::atomic<int> open{0};  // connections.size(), read without the lock
    std::atomic<int> trimTicks{0};  // watch rounds until freed memory is given back; 0: none asked
    int spare = -1;            // the descriptor given up when descriptors run out
    std::thread watch;
    std::condition_variable wake;
    bool stopping = false;
};

Guard& TheGuard() {
    static Guard* guard = new Guard;  // lives to the end: socket calls may come until then
    return *guard;
}

// The port of a TCP listening socket; 0 for any other descriptor.
uint16_t ListeningPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return 0;
}

constexpr size_t kHeaderKept = 16 * 1024;

bool IsChunkedHeader(std::string header) {
    std::transform(header.begin(), header.end(), header.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t field = header.find("\ntransfer-encoding:");
    if (field == std::string::npos) return false;
    return header.substr(field, header.find('\n', field + 1) - field).find("chunked") != std::string::npos;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Follows the bytes of a request: the blank line that ends its header, and for a
// body in chunks each chunk's size. False when a chunk passes `maxChunk`.
bool Follow(Connection& c, const char* data, size_t size, int64_t maxChunk) {
    static const char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i < size; ++i) {
        if (c.phase == Phase::kHeader) {
            if (c.header.size() < kHeaderKept) c.header += data[i];
            if (data[i] == kEnd[c.headerEnd]) {
                if (++c.headerEnd == 4) {
                    c.phase = Phase::kAfterHeader;
                    c.chunked = IsChunkedHeader(c.header);
                    c.chunk = Connection::Chunk::kSize;
                    c.chunkSize = 0;
                    std::string().swap(c.header);
                }
            } else {
                c.headerEnd = data[i] == '\r' ? 1 : 0;
            }
            continue;
        }
        if (c.phase != Phase::kAfterHeader || !c.chunked) return true;
        switch (c.chunk) {
            case Connection::Chunk::kData: {
                const size_t skipped = static_cast<size_t>(std::min<int64_t>(c.chunkLeft, int64_t(size - i)));
                c.chunkLeft -= static_cast<int64_t>(skipped);
                i += skipped - 1;
                if (c.chunkLeft == 0) c.chunk = Connection::Chunk::kSize;
                break;
            }
            case Connection::Chunk::kTrailer:
                if (data[i] == '\n') {
                    if (c.trailerLine == 0) c.chunked = false;  // the body has ended
                    c.trailerLine = 0;
                } else if (data[i] != '\r') {
                    ++c.trailerLine;
                }
                break;
            case Connection::Chunk::kSize:
            case Connection::Chunk::kExtension:
                if (data[i] == '\n') {
                    if (c.chunkSize == 0) {
                        c.chunk = Connection::Chunk::kTrailer;
                        c.trailerLine = 0;
                    } else {
                        c.chunkLeft = c.chunkSize + 2;
                        c.chunk = Connection::Chunk::kData;
                    }
                    c.chunkSize = 0;
                } else if (c.chunk == Connection::Chunk::kSize) {
                    const int digit = HexDigit(data[i]);
                    if (data[i] == ';') {
                        c.chunk = Connection::Chunk::kExtension;
                    } else if (digit >= 0) {
                        c.chunkSize = c.chunkSize * 16 + digit;
                        if (maxChunk > 0 && c.chunkSize > maxChunk) return false;
                    }
                }
                break;
        }
    }
    return true;
}

void Received(int fd, const void* data, ssize_t result) {
    Guard& g = TheGuard();
    const int savedErrno = errno;
    std::lock_guard<std::mutex> hold(g.lock);
    auto found = g.connections.find(fd);
    if (found == g.connections.end()) {
        errno = savedErrno;
        return;
    }
    Connection& c = found->second;
    if (result > 0) {
        c.lastMove = Clock::now();
        c.waitingToReceive = false;
        c.received += result;
        if (!c.tls) {
            if (c.phase == Phase::kBetween) {
                c.phase = Phase::kHeader;
                c.headerStart = c.lastMove;
                c.headerEnd = 0;
            }
            const auto listener = g.listeners.find(c.port);
            const int64_t maxChunk = listener == g.listeners.end() ? 0 : listener->second.limits.maxChunkBytes;
            if (!Follow(c, static_cast<const char*>(data), static_cast<size_t>(result), maxChunk))
                ::shutdown(fd, SHUT_RDWR);
        }
    } else if (result < 0 && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)) {
        c.waitingToReceive = true;
    }
    errno = savedErrno;
}

void Sent(int fd, ssize_t result) {
    Guard& g = TheGuard();
    const int savedErrno = errno;
    std::lock_guard<std::mutex> hold(g.lock);
    auto found = g.connections.find(fd);
    if (found != g.connections.end()) {
        Connection& c = found->second;
        if (result > 0) {
            c.lastMove = Clock::now();
            c.waitingToSend = false;
            // A reply goes out: the next bytes begin the next request.
            if (c.phase == Phase::kAfterHeader) c.phase = Phase::kBetween;
        } else if (result < 0 && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)) {
            c.waitingToSend = true;
        }
    }
    errno = savedErrno;
}

void OpenSpare(Guard& g) {
    if (g.spare < 0) g.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Refuses a connection over the cap: a short answer, then closed.
void Refuse(int fd) {
    static const char kAnswer[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)RealSend()(fd, kAnswer, sizeof kAnswer - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    RealClose()(fd);
}

// Closes the connections whose client has let a time-out pass. A shutdown,
// not a close: the descriptor stays the library's, whose waiting read or write
// then ends and which closes it.
void Watch() {
    Guard& g = TheGuard();
    std::unique_lock<std::mutex> hold(g.lock);
    while (!g.stopping) {
        g.wake.wait_for(hold, std::chrono::milliseconds(250));
        // Asked two rounds ago: what the request and its connection held is freed by now.
        if (int ticks = g.trimTicks.load(); ticks > 0 && g.trimTicks.compare_exchange_strong(ticks, ticks - 1) &&
                                            ticks == 1) {
            hold.unlock();
            ::malloc_trim(0);
            hold.lock();
        }
        const Clock::time_point now = Clock::now();
        for (auto& [fd, c] : g.connections) {
            const auto listener = g.listeners.find(c.port);
            if (listener == g.listeners.end()) continue;
            const ConnectionLimits& limits = listener->second.limits;
            bool expired = false;
            if (c.waitingToSend) {
                expired = now - c.lastMove > limits.idleTimeout;
            } else if (c.waitingToReceive) {
                expired = c.phase == Phase::kHeader ? now - c.headerStart > limits.headerTimeout
                                                    : now - c.lastMove > limits.idleTimeout;
            }
            if (expired) ::shutdown(fd, SHUT_RDWR);
        }
    }
}

}  // namespace

void RequestMemoryTrim() { TheGuard().trimTicks.store(2); }

CConnectionGuard::CConnectionGuard(uint16_t port, bool tls, const ConnectionLimits& limits) : m_port(port) {
    Guard& g = TheGuard();
    m_maxConnections = limits.maxConnections;
    if (m_maxConnections <= 0) {
        rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors);
        const rlim_t soft = descriptors.rlim_cur == RLIM_INFINITY ? 65536 : descriptors.rlim_cur;
        m_maxConnections = static_cast<int>(std::max<rlim_t>(16, soft > 2 * kReservedDescriptors
                                                                     ? soft - kReservedDescriptors
                                                                     : soft / 2));
    }
    // Resolved before any connection needs them.
    RealAccept(), RealRecv(), RealSend(), RealSendmsg(), RealClose();
    std::lock_guard<std::mutex> hold(g.lock);
    Listener& listener = g.listeners[port];
    listener.tls = tls;
    listener.limits = limits;
    listener.limits.maxConnections = m_maxConnections;
    OpenSpare(g);
    if (!g.watch.joinable()) {
        g.stopping = false;
        g.watch = std::thread(Watch);
    }
}

CConnectionGuard::~CConnectionGuard() {
    Guard& g = TheGuard();
    std::thread watch;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.listeners.erase(m_port);
        for (auto& entry : g.connections)
            if (entry.second.port == m_port) entry.second.port = 0;
        if (g.listeners.empty() && g.watch.joinable()) {
            g.stopping = true;
            g.wake.notify_all();
            watch = std::move(g.watch);
        }
    }
    if (watch.joinable()) watch.join();
}

}  // namespace rechnova::rest

using rechnova::rest::Clock;
using rechnova::rest::Connection;
using rechnova::rest::Guard;
using rechnova::rest::TheGuard;

extern "C" {

int accept(int fd, sockaddr* __restrict address, socklen_t* __restrict size) {
    Guard& g = TheGuard();
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (g.listeners.empty()) return rechnova::rest::RealAccept()(fd, address, size);
    }
    const uint16_t port = rechnova::rest::ListeningPort(fd);
    for (;;) {
        const int connection = rechnova::rest::RealAccept()(fd, address, size);
        std::unique_lock<std::mutex> hold(g.lock);
        const auto listener = g.listeners.find(port);
        if (port == 0 || listener == g.listeners.end()) return connection;
        if (connection < 0) {
            if ((errno != EMFILE && errno != ENFILE) || g.spare < 0) return -1;
            // Out of descriptors: the spare one makes room to take the waiting
            // connection off the queue and close it; the acceptor then waits for
            // the next one instead of retrying at once.
            rechnova::rest::RealClose()(g.spare);
            g.spare = -1;
            const int refused = rechnova::rest::RealAccept()(fd, nullptr, nullptr);
            if (refused >= 0) rechnova::rest::RealClose()(refused);
            rechnova::rest::OpenSpare(g);
            if (refused < 0) {
                errno = EAGAIN;
                return -1;
            }
            continue;
        }
        if (listener->second.count >= listener->second.limits.maxConnections) {
            hold.unlock();
            rechnova::rest::Refuse(connection);
            continue;
        }
        Connection& c = g.connections[connection];
        c = Connection();
        c.port = port;
        c.tls = listener->second.tls;
        c.lastMove = Clock::now();
        ++listener->second.count;
        g.open.store(static_cast<int>(g.connections.size()));
        return connection;
    }
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    const ssize_t result = rechnova::rest::RealRecv()(fd, buffer, size, flags);
    if (TheGuard().open.load() > 0) rechnova::rest::Received(fd, buffer, result);
    return result;
}

ssize_t send(int fd, const void* buffer, size_t size, int flags) {
    const ssize_t result = rechnova::rest::RealSend()(fd, buffer, size, flags);
    if (TheGuard().open.load() > 0) rechnova::rest::Sent(fd, result);
    return result;
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    const ssize_t result = rechnova::rest::RealSendmsg()(fd, message, flags);
    if (TheGuard().open.load() > 0) rechnova::rest::Sent(fd, result);
    return result;
}

int close(int fd) {
    Guard& g = TheGuard();
    if (g.open.load() > 0) {
        std::lock_guard<std::mutex> hold(g.lock);
        const auto found = g.connections.find(fd);
        if (found != g.connections.end()) {
            // A connection that brought large bodies: their memory goes back once it is closed.
            if (found->second.received >= 1024 * 1024) g.trimTicks.store(2);
            const auto listener = g.listeners.find(found->second.port);
            if (listener != g.listeners.end()) --listener->second.count;
            g.connections.erase(found);
            g.open.store(static_cast<int>(g.connections.size()));
        }
    }
    return rechnova::rest::RealClose()(fd);
}

}  // extern "C"
