// The REST server's HTTP layer on Boost.Beast: accept loop, connections, the
// worker pool and the stop.
#include "httpserver.h"

#include <arpa/inet.h>

#include <rechnova/logtext.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rechnova::rest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The size of one piece of a body read or of a reply written.
constexpr size_t kPiece = 64 * 1024;
// What a connection reads while it waits for its next request.
constexpr size_t kIdleRead = 1024;
// What a refused body may still send after its reply before the connection ends,
// and how long the end waits for it.
constexpr int64_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// Back-off of the accept loop while descriptors run out.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(20);
constexpr auto kAcceptBackoffLast = std::chrono::milliseconds(1000);
// I/O threads at most, whatever the number of cores.
constexpr int kMaxIoThreads = 16;

std::string Reason(int status) {
    const auto text = http::obsolete_reason(static_cast<http::status>(status));
    return text.empty() ? std::string("Unknown") : std::string(text.data(), text.size());
}

// A reply's status line and header fields; `keepAliveSaid`: the connection goes
// on and the client must be told so (an HTTP/1.0 one that asked for it).
std::string HeadOf(const RestReply& reply, bool close, bool keepAliveSaid = false) {
    // Made in one string: a reply's head is a few short lines.
    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    AppendNumber(head, reply.status);
    head += ' ';
    head += Reason(reply.status);
    head += "\r\n";
    for (const auto& field : reply.headers.Fields()) {
        // Framing is the server's own.
        if (beast::iequals(field.first, "Content-Length") || beast::iequals(field.first, "Transfer-Encoding") ||
            beast::iequals(field.first, "Connection"))
            continue;
        head += field.first;
        head += ": ";
        head += field.second;
        head += "\r\n";
    }
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!bodiless) {
        head += "Content-Length: ";
        AppendNumber(head, reply.BodySize());
        head += "\r\n";
    }
    if (close) head += "Connection: close\r\n";
    else if (keepAliveSaid) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

// A fixed reply written by the HTTP layer itself.
RestReply Plain(int status, bool retry = false) {
    RestReply reply(status);
    if (retry) reply.headers.Add("Retry-After", "1");
    reply.close = true;
    return reply;
}

int DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// A bounded queue of jobs and the threads that run them. Once stopped it takes
// no job, and the jobs still queued are destroyed unrun (with what they hold).
class WorkerPool {
public:
    WorkerPool(int threads, int queueLimit) : m_limit(static_cast<size_t>(queueLimit)) {
        for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
    }
    ~WorkerPool() { Stop(); }

    // false when the queue is full or the pool stopped (the job is then dropped):
    // every job passes the bound, so the queue holds at most its limit.
    bool TryPost(std::function<void()> job) {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_stopping || m_jobs.size() >= m_limit) {
            guard.unlock();
            job = nullptr;  // what it holds goes outside the lock
            return false;
        }
        m_jobs.push_back(std::move(job));
        m_ready.notify_one();
        return true;
    }
    // Ends the threads once the running jobs ended; the jobs still queued are destroyed.
    void Stop() {
        std::deque<std::function<void()>> left;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
            m_ready.notify_all();
        }
        for (auto& thread : m_threads)
            if (thread.joinable()) thread.join();
        m_threads.clear();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            left.swap(m_jobs);
        }
        // Destroyed outside the lock: what a job holds may post again (and be refused).
        left.clear();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_ready.wait(guard, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            try {
                job();
            } catch (...) {
                // A job answers its own failures; nothing may end a worker.
            }
        }
    }

    size_t m_limit;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace

namespace {

// PeerName of an address.
std::string PeerOf(const net::ip::address& address) {
    if (address.is_v6()) {
        const net::ip::address_v6 v6 = address.to_v6();
        if (v6.is_loopback()) return "127.0.0.1";
        if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
    }
    return address.to_string();
}

std::atomic<int> g_liveSessions{0};
}  // namespace

// A connection as the server tracks it.
class SessionBase {
public:
    SessionBase() { ++g_liveSessions; }
    virtual ~SessionBase() { --g_liveSessions; }
    // On the stop: closes the connection unless a call runs on it (`force`: always).
    virtual void Stop(bool force) = 0;
};

class CHttpServer::Impl : public std::enable_shared_from_this<CHttpServer::Impl> {
public:
    Impl(IHttpHandler& handler, ConnectionLimits limits)
        : m_handler(handler),
          m_limits(limits),
          m_ios(IoContexts()),
          m_acceptor(net::make_strand(*m_ios.front())),
          m_pool(limits.workers > 0 ? limits.workers : std::max(2, static_cast<int>(std::thread::hardware_concurrency())),
                 limits.queueLimit > 0 ? limits.queueLimit
                                       : 64 * std::max(2, static_cast<int>(std::thread::hardware_concurrency()))) {
        m_cap = m_limits.maxConnections > 0 ? m_limits.maxConnections
                                            : std::max(16, DescriptorLimit() - kReservedDescriptors);
        m_perPeer = m_limits.maxPerPeer > 0 ? m_limits.maxPerPeer : std::max(m_cap / 2, std::min(m_cap, 64));
    }

    void Open(const std::string& host, uint16_t port, const TlsFiles* tls) {
        if (tls) {
            m_tls.emplace(net::ssl::context::tls_server);
            m_tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                               net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                               net::ssl::context::no_tlsv1_1);
            m_tls->use_certificate_chain_file(tls->certificate);
            m_tls->use_private_key_file(tls->key, net::ssl::context::pem);
        }
        // A name is bound at its first IPv4 address (as clients of "localhost" reach it), else its first.
        tcp::resolver resolver(*m_ios.front());
        const std::string name = host.empty() || host == "*" || host == "+" ? "0.0.0.0" : host;
        const auto found = resolver.resolve(name, std::to_string(port), tcp::resolver::passive);
        tcp::endpoint endpoint = found.begin()->endpoint();
        for (const auto& entry : found)
            if (entry.endpoint().address().is_v4()) {
                endpoint = entry.endpoint();
                break;
            }
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(net::socket_base::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen(net::socket_base::max_listen_connections);
        m_acceptor.non_blocking(true);
        m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (auto& io : m_ios) {
            m_work.push_back(net::make_work_guard(*io));
            m_ioThreads.emplace_back([context = io.get()] { context->run(); });
        }
        net::post(m_acceptor.get_executor(), [self = shared_from_this()] { self->Accept(); });
    }

    bool Close(std::chrono::milliseconds bound) {
        const auto deadline = Clock::now() + bound;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        if (!m_ioThreads.empty()) {
            std::promise<void> closed;
            net::post(m_acceptor.get_executor(), [&] {
                boost::system::error_code ignored;
                m_acceptor.close(ignored);
                if (m_backoff) m_backoff->cancel();
                closed.set_value();
            });
            closed.get_future().wait();
        }
        StopSessions(false);
        CancelTimers();
        std::unique_lock<std::mutex> guard(m_lock);
        const bool ended = m_changed.wait_until(guard, deadline, [this] { return m_calls == 0; });
        guard.unlock();
        StopSessions(true);
        return ended;
    }

    void Shutdown() {
        Close(std::chrono::milliseconds(0));
        {
            // The calls that still run end before the threads that carry them.
            std::unique_lock<std::mutex> guard(m_lock);
            m_changed.wait(guard, [this] { return m_calls == 0; });
        }
        m_pool.Stop();
        // Every connection is closed: the I/O threads end once their last handlers ran.
        m_work.clear();
        for (auto& thread : m_ioThreads)
            if (thread.joinable()) thread.join();
        m_ioThreads.clear();
        if (m_spare >= 0) ::close(m_spare);
        m_spare = -1;
    }

    // Connections
    // A connection, or a file a call holds (`file`: also once the stop began),
    // takes one descriptor of the cap and of its peer's limit.
    bool Admit(const std::string& peer, bool file = false) {
        const std::string client = ClientIdentity(peer);
        std::lock_guard<std::mutex> guard(m_lock);
        if ((m_stopping && !file) || m_open >= m_cap) return false;
        int& ofPeer = m_peers[client];
        if (ofPeer >= m_perPeer) {
            if (ofPeer == 0) m_peers.erase(client);
            return false;
        }
        ++ofPeer;
        ++m_open;
        return true;
    }
    void Unadmit(const std::string& peer) {
        const std::string client = ClientIdentity(peer);
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_peers.find(client);
        // Each descriptor is counted once and let go once.
        assert(found != m_peers.end() && m_open > 0);
        if (found != m_peers.end() && --found->second <= 0) m_peers.erase(found);
        --m_open;
    }
    void Register(const std::shared_ptr<SessionBase>& session) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sessions[session.get()] = session;
    }
    void Closed(SessionBase* session, const std::string& peer) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_sessions.erase(session);
        }
        Unadmit(peer);
    }
    // Calls: from a request's header until its reply is written or dropped.
    // None begins once the stop began (false: the request is refused).
    bool CallBegins() {
        // Counted first, then the stop looked at (both sequentially consistent,
        // as the stop's mark and its count): either this call sees the stop, or
        // the stop sees this call.
        m_calls.fetch_add(1);
        if (!m_stopping.load()) return true;
        CallEnds();
        return false;
    }
    void CallEnds() {
        const int before = m_calls.fetch_sub(1);
        assert(before > 0);  // each call that began ends once
        if (before != 1) return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_changed.notify_all();
    }
    bool Stopping() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stopping;
    }

    // A timer on a strand of its own, kept until it fired: the stop cancels it.
    void After(std::chrono::milliseconds delay, std::function<void()> job) {
        auto timer = std::make_shared<net::steady_timer>(net::make_strand(*m_ios.front()), delay);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_stopping) m_timers.insert(timer);
            else timer->expires_after(std::chrono::milliseconds(0));
        }
        // The server is not held by its timers (they end with its io_context).
        timer->async_wait([weak = weak_from_this(), timer, job = std::move(job)](const boost::system::error_code&) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard<std::mutex> guard(self->m_lock);
                self->m_timers.erase(timer);
            }
            job();
        });
    }

    IHttpHandler& Handler() { return m_handler; }
    const ConnectionLimits& Limits() const { return m_limits; }
    WorkerPool& Pool() { return m_pool; }
    int Cap() const { return m_cap; }
    int PerPeer() const { return m_perPeer; }

private:
    void StopSessions(bool force) {
        std::vector<std::shared_ptr<SessionBase>> sessions;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto& entry : m_sessions)
                if (auto session = entry.second.lock()) sessions.push_back(std::move(session));
        }
        for (auto& session : sessions) session->Stop(force);
    }

    void CancelTimers() {
        std::set<std::shared_ptr<net::steady_timer>> timers;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            timers.swap(m_timers);
        }
        for (const auto& timer : timers) net::post(timer->get_executor(), [timer] { timer->cancel(); });
    }

    // One io_context per I/O thread: one per core, at least two and at most
    // kMaxIoThreads (each context's reactor takes three descriptors of the reserve).
    static std::vector<std::unique_ptr<net::io_context>> IoContexts() {
        std::vector<std::unique_ptr<net::io_context>> contexts;
        const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, kMaxIoThreads);
        for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
        return contexts;
    }
    void Accept();
    void Accepted(tcp::socket socket, net::io_context& io);
    // Descriptors ran out: the waiting connection is taken with the spare
    // descriptor and closed, then the loop waits a moment before it accepts again.
    void Shortage();
    void AcceptLater(std::chrono::milliseconds delay) {
        m_backoff.emplace(m_acceptor.get_executor(), delay);
        m_backoff->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) self->Accept();
        });
    }

    IHttpHandler& m_handler;
    ConnectionLimits m_limits;
    // One io_context per I/O thread: a connection lives on one of them, so its
    // handlers run on that thread one after the other, and no thread wakes
    // another to carry its work on. The acceptor and the timers of After live
    // on the first.
    std::vector<std::unique_ptr<net::io_context>> m_ios;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> m_work;
    size_t m_nextIo = 0;  // the context of the next connection (on the acceptor's strand)
    // The acceptor and its back-off timer run on one strand (the acceptor's executor).
    tcp::acceptor m_acceptor;
    std::optional<net::ssl::context> m_tls;
    std::optional<net::steady_timer> m_backoff;
    std::chrono::milliseconds m_backoffDelay = kAcceptBackoffFirst;
    int m_spare = -1;
    int m_cap = 0;
    int m_perPeer = 0;
    WorkerPool m_pool;
    std::vector<std::thread> m_ioThreads;

    std::mutex m_lock;  // guards the fields below; m_stopping and m_calls are also read without it
    std::condition_variable m_changed;
    std::atomic<bool> m_stopping{false};
    int m_open = 0;
    // The calls in progress: counted without the lock (a call begins and ends on
    // every request); the one that ends the last wakes the stop under the lock.
    std::atomic<int> m_calls{0};
    std::map<std::string, int> m_peers;
    std::map<SessionBase*, std::weak_ptr<SessionBase>> m_sessions;
    std::set<std::shared_ptr<net::steady_timer>> m_timers;  // After's, until they fire
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection: reads requests one after the other, answers a call that
// cannot block at once or hands it to a worker, reads its body as planned and
// writes its reply. Everything of a connection runs on its I/O thread, one
// handler at a time (the thread is the connection's strand).
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(std::shared_ptr<CHttpServer::Impl> server, net::io_context& io, std::string peer, Args&&... args)
        : m_server(std::move(server)),
          m_limits(m_server->Limits()),
          m_io(io),
          m_peer(std::move(peer)),
          m_stream(std::forward<Args>(args)...),
          m_timer(io),
          m_buffer(m_limits.headerLimit + kPiece),
          m_chunkHeader([this](std::uint64_t size, beast::string_view extension, beast::error_code& error) {
              OnChunkHeader(size, extension, error);
          }) {}

    // Starts the connection on its thread.
    void Begin() {
        net::dispatch(m_stream.get_executor(), [self = this->shared_from_this()] { self->Start(); });
    }

private:
    void Start() {
        assert(OnOwnThread());
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            Deadline(Clock::now() + m_limits.headerTimeout);
            m_stream.async_handshake(net::ssl::stream_base::server,
                                     [self = this->shared_from_this()](const boost::system::error_code& error) {
                                         if (error) return self->Close();
                                         self->ReadRequest(true);
                                     });
        } else {
            ReadRequest(true);
        }
    }

public:
    void Stop(bool force) override {
        net::post(m_stream.get_executor(), [self = this->shared_from_this(), force] {
            assert(self->OnOwnThread());
            self->m_stopping = true;
            // A peer's transfer (a body being read, a reply being written) is no
            // running call: cut at once. A call that runs keeps its connection
            // for its reply, until the forced stop.
            if (force || self->m_state != State::kInCall) self->Close();
        });
    }

private:

    enum class State { kWaitingForRequest, kInCall, kReadingBody, kWriting, kClosed };

    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(m_stream); }
    // Whether the caller runs on the connection's I/O thread (asserted by every handler).
    bool OnOwnThread() const { return m_io.get_executor().running_in_this_thread(); }

    // One deadline timer per connection. A deadline set per phase (header,
    // body, each piece of a reply, between requests) is a field; the timer is
    // re-armed only when a deadline comes earlier than the one it waits for, and
    // when it fires before the deadline in force it waits on for that one. The
    // stream's own timer stays unused: no timer operation per request.
    void Deadline(Clock::time_point at) {
        if (m_closed) return;
        m_deadline = at;
        if (m_timerAt <= at) return;
        m_timerAt = at;
        // Cancels the wait before (whose handler then sees another time and returns).
        m_timer.expires_at(at);
        m_timer.async_wait([self = this->shared_from_this(), at](const boost::system::error_code& error) {
            self->OnDeadline(error, at);
        });
    }
    // While a call runs no deadline applies.
    void NoDeadline() { m_deadline = Clock::time_point::max(); }
    void OnDeadline(const boost::system::error_code& error, Clock::time_point armedAt) {
        assert(OnOwnThread());
        if (error || armedAt != m_timerAt) return;
        m_timerAt = Clock::time_point::max();
        if (m_closed || m_deadline == Clock::time_point::max()) return;
        if (Clock::now() >= m_deadline) {
            // A body that missed its deadline is answered before the connection
            // ends: its read is broken off, and OnBody ends it as late.
            if (m_state == State::kReadingBody && !m_draining && !m_bodyLate) {
                m_bodyLate = true;
                boost::system::error_code ignored;
                Lowest().socket().cancel(ignored);
                return;
            }
            // Passed: the connection ends; the operation it waited for fails and ends its part.
            return Close();
        }
        Deadline(m_deadline);
    }

    void ReadRequest(bool first) {
        assert(OnOwnThread());
        if (m_stopping) return Close();
        m_state = State::kWaitingForRequest;
        m_parser.emplace();
        m_parser->on_chunk_header(m_chunkHeader);
        m_parser->header_limit(m_limits.headerLimit);
        // No bound until the handler's plan (an empty bound would refuse every body).
        m_parser->body_limit(std::numeric_limits<uint64_t>::max());
        m_bodyTotal = 0;
        m_bodyCharge = 0;
        m_pending = 0;
        m_piece.reset();
        if (first || m_buffer.size() > 0) return ReadHeader();
        // Between requests the idle time-out; the header's own from its first byte.
        // The wait holds a small buffer only (a header grows it as it comes).
        Deadline(Clock::now() + m_limits.idleTimeout);
        m_buffer.shrink_to_fit();
        m_stream.async_read_some(m_buffer.prepare(kIdleRead), [self = this->shared_from_this()](
                                                               const boost::system::error_code& error, size_t count) {
            if (error) return self->Close();
            self->m_buffer.commit(count);
            self->ReadHeader();
        });
    }

    // A chunk size line holds 16 hex digits at most, leading zeros counted: the
    // parser takes any number that fits 64 bits. Its digits stand right before
    // the extension, in the read buffer.
    //
    // Each chunk counts at least kMinChunkCharge bytes toward the body's limit.
    //
    // The last chunk comes with the whole trailer in the buffer behind it: its
    // fields are held to the header's limit (the parser stores them as header
    // fields, and throws on a value of 64 KiB); past it the body is malformed.
    void OnChunkHeader(std::uint64_t size, beast::string_view extension, beast::error_code& error) {
        if (size > 0 && m_state == State::kReadingBody) {
            const uint64_t bytes = std::min<uint64_t>(size, INT32_MAX) + extension.size();
            m_bodyCharge += static_cast<int64_t>(std::max<uint64_t>(bytes, kMinChunkCharge));
            if (m_bodyCharge > m_plan.cutAt) {
                error = http::error::body_limit;
                return;
            }
        }
        const char* first = static_cast<const char*>(m_buffer.data().data());
        const char* at = extension.data();
        if (at < first || at > first + m_buffer.size()) return;
        if (size == 0) {
            const char* from = at + extension.size();
            const std::string_view trailer(from, static_cast<size_t>(first + m_buffer.size() - from));
            const size_t end = trailer.find("\r\n\r\n");
            if (end == std::string_view::npos || end + 4 > m_limits.headerLimit) {
                error = http::error::header_limit;
                return;
            }
        }
        size_t digits = 0;
        while (at > first && std::isxdigit(static_cast<unsigned char>(at[-1]))) {
            --at;
            ++digits;
        }
        if (digits > 16) error = http::error::bad_chunk;
    }

    void ReadHeader() {
        Deadline(Clock::now() + m_limits.headerTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = this->shared_from_this()](const boost::system::error_code& error,
                                                                  size_t size) { self->OnHeader(error, size); });
    }

    // `size`: the bytes of the header, request line to the empty line.
    void OnHeader(boost::system::error_code error, size_t size) {
        assert(OnOwnThread());
        // The parser's own bound lets a little more pass: the header's whole size counts.
        if (!error && size > m_limits.headerLimit) error = http::error::header_limit;
        if (error) {
            // A header that broke a rule is answered before the connection ends;
            // a closed or timed-out one just ends.
            if (error.category() == http::make_error_code(http::error::bad_method).category() &&
                error != http::error::end_of_stream && error != http::error::partial_message) {
                return WriteOwn(Plain(error == http::error::header_limit ? 431 : 400));
}
            return Close();
        }
        auto& header = m_parser->get();
        const size_t lengths = header.count(http::field::content_length);
        const size_t encodings = header.count(http::field::transfer_encoding);
        // One Content-Length or one Transfer-Encoding (which ends in chunked), never both;
        // one Host in an HTTP/1.1 request.
        if (lengths > 1 || encodings > 1 || (lengths > 0 && encodings > 0) || (encodings == 1 && !m_parser->chunked()) ||
            header.count(http::field::host) > 1 || (header.version() >= 11 && header.count(http::field::host) == 0)) {
            return WriteOwn(Plain(400));
        }
        // A coding other than chunked (gzip, chunked) is not decoded: refused, nothing stored.
        if (encodings == 1 && !beast::iequals(header[http::field::transfer_encoding], "chunked"))
            return WriteOwn(Plain(501));
        const auto method = header.method();
        m_expectsContinue = beast::iequals(header[http::field::expect], "100-continue");
        m_keepAlive = header.keep_alive();
        m_version10 = header.version() == 10;
        if (method != http::verb::get && method != http::verb::post && method != http::verb::put) {
            RestReply refused(405);
            refused.headers.Add("Allow", "GET, POST, PUT");
            refused.close = true;
            return WriteOwn(std::move(refused));
        }
        RestHeaders fields;
        for (const auto& field : header) fields.Add(std::string(field.name_string()), std::string(field.value()));
        // Once the stop began no call begins: refused, the connection ends.
        if (!m_server->CallBegins()) return WriteOwn(Plain(503, true));
        m_state = State::kInCall;
        NoDeadline();
        auto self = this->shared_from_this();
        // A reply made on this thread (a call answered at once) is written at once; one from another thread is posted.
        RestRequest request(std::string(header.method_string()), std::string(header.target()), std::move(fields), m_peer,
                            [self](RestReply&& reply) {
                                net::dispatch(self->m_stream.get_executor(),
                                              [self, reply = std::move(reply)]() mutable { self->OnReply(std::move(reply)); });
                            });
        // A call that cannot block is answered here, without a hand-off (its reply is written by then).
        try {
            if (m_server->Handler().AnswerAtOnce(request)) return;
        } catch (...) {
            if (!request.replied()) request.reply(RestReply(500));
            return;
        }
        auto server = m_server;
        const bool queued = server->Pool().TryPost([server, self, request] {
            std::optional<BodyPlan> plan;
            try {
                plan = server->Handler().OnRequest(request);
            } catch (...) {
                if (!request.replied()) request.reply(RestReply(500));
                return;
            }
            if (plan)
                net::post(self->m_stream.get_executor(),
                          [self, plan = std::move(*plan), request]() mutable { self->OnPlan(std::move(plan), request); });
        });
        if (!queued) request.reply(Plain(503, true));  // every worker busy and the queue full
    }

    // The body as the handler planned it.
    void OnPlan(BodyPlan plan, const RestRequest& request) {
        assert(OnOwnThread());
        m_plan = std::move(plan);
        m_request = request;
        if (m_state == State::kClosed) return Finish(BodyEnd::kFailed);
        // The stop began: no transfer begins (the call is answered, its reply dropped).
        if (m_stopping) {
            Close();
            return Finish(BodyEnd::kFailed);
        }
        m_state = State::kReadingBody;
        m_parser->body_limit(static_cast<uint64_t>(std::max<int64_t>(m_plan.cutAt, 0)));
        m_bodyStart = Clock::now();
        if (m_expectsContinue && !m_parser->is_done()) {
            m_expectsContinue = false;
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            Deadline(Clock::now() + m_limits.sendTimeout);
            return net::async_write(m_stream, net::buffer(kContinue),
                                    [self = this->shared_from_this()](const boost::system::error_code& error, size_t) {
                                        if (error) return self->Finish(BodyEnd::kFailed);
                                        self->ReadBody();
                                    });
        }
        ReadBody();
    }

    void ReadBody() {
        if (m_parser->is_done())
            return Finish(std::max(m_bodyTotal, m_bodyCharge) > m_plan.keep ? BodyEnd::kTooLarge : BodyEnd::kComplete);
        // The body's deadline grows with what came; no stall outlasts the idle time-out.
        Deadline(std::min(m_bodyStart + BodyAllowance(m_limits, m_bodyTotal), Clock::now() + m_limits.idleTimeout));
        // What is kept of earlier reads stays at the piece's start (see OnBody).
        auto& body = m_parser->get().body();
        body.data = Piece() + m_pending;
        body.size = kPiece - m_pending;
        // Piece by piece, so that the deadline follows what came.
        http::async_read_some(m_stream, m_buffer, *m_parser,
                              [self = this->shared_from_this()](boost::system::error_code error, size_t) {
                                  self->OnBody(error);
                              });
    }

    void OnBody(boost::system::error_code error) {
        assert(OnOwnThread());
        if (error == http::error::need_buffer) error = {};
        const size_t count = kPiece - m_pending - m_parser->get().body().size;
        size_t kept = 0;
        if (count > 0) {
            const int64_t before = m_bodyTotal;
            m_bodyTotal += static_cast<int64_t>(count);
            if (before < m_plan.keep && m_plan.sink)
                kept = static_cast<size_t>(std::min<int64_t>(m_plan.keep - before, static_cast<int64_t>(count)));
            m_pending += kept;
        }
        // The sink takes what was read once per read buffer, not per chunk: a
        // read that the buffered bytes still serve (the next chunk) adds to the
        // piece, until it is full, the bytes run out or the body ends.
        const bool more = !error && kept == count && m_pending < kPiece && m_buffer.size() > 0 && !m_parser->is_done();
        if (!more && m_pending > 0) {
            const size_t handed = m_pending;
            m_pending = 0;
            if (!m_plan.sink(m_piece.get(), handed)) return Finish(BodyEnd::kStopped);
        }
        if (m_bodyLate) return Finish(BodyEnd::kLate);
        if (error == http::error::body_limit) return Finish(BodyEnd::kCut);
        // Framing that breaks the rules (a bad chunk size or line end, an extension
        // too long): answered 400, then the connection ends.
        if (error && error.category() == http::make_error_code(http::error::bad_chunk).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message)
            return Finish(BodyEnd::kMalformed);
        if (error) return Finish(BodyEnd::kFailed);
        ReadBody();
    }

    // The body is in (or not): the handler answers on a worker; a connection
    // whose body was not read to its end ends with that answer.
    void Finish(BodyEnd end) {
        assert(OnOwnThread());
        if (m_draining) {
            // The rest of a body answered before it was read.
            m_draining = false;
            if (end == BodyEnd::kComplete || end == BodyEnd::kTooLarge) return ReadRequest(false);
            return Close();
        }
        if (end == BodyEnd::kCut || end == BodyEnd::kFailed || end == BodyEnd::kMalformed || end == BodyEnd::kStopped ||
            end == BodyEnd::kLate)
            m_keepAlive = false;
        m_bodyLate = false;
        if (end == BodyEnd::kFailed) Close();
        if (m_state == State::kReadingBody) m_state = State::kInCall;
        NoDeadline();
        auto done = std::make_shared<std::function<void(BodyEnd)>>(std::move(m_plan.done));
        m_plan = {};
        auto request = std::make_shared<std::optional<RestRequest>>(std::move(m_request));
        m_request.reset();
        const auto run = [done, request](BodyEnd how) {
            try {
                if (*done) (*done)(how);
            } catch (...) {
                // One reply all the same (a call may also be answered later, from elsewhere), and
                // one held back for the call's log entry goes out.
                if (*request && !(*request)->replied()) (*request)->reply(RestReply(500));
                if (*request) (*request)->ReleaseReply();
            }
        };
        if (m_server->Pool().TryPost([run, end] { run(end); })) return;
        // No worker takes it (the queue is full, or the workers ended): answered
        // 503 here, once; `done` releases what the call holds, on this thread.
        if (*request && !(*request)->replied()) (*request)->reply(Plain(503, true));
        run(BodyEnd::kRefused);
    }

    void OnReply(RestReply reply) {
        assert(OnOwnThread());
        // A reply comes only for the call in progress (each request has one call, and one reply).
        assert(m_state == State::kInCall || m_state == State::kClosed);
        if (m_state == State::kClosed) return m_server->CallEnds();
        m_inCallReply = true;
        Write(std::move(reply));
        if (m_stopping && m_inCallReply) {
            // Once the stop began a call ends with its reply handed over: the
            // writing is a transfer, which the stop cuts when its calls ended.
            m_inCallReply = false;
            m_server->CallEnds();
        }
    }

    // A reply of the HTTP layer itself, outside any call.
    void WriteOwn(RestReply reply) {
        m_keepAlive = false;
        m_inCallReply = false;
        Write(std::move(reply));
    }

    void Write(RestReply reply) {
        m_state = State::kWriting;
        // A body that was not read (a reply before it) is dropped when it is small
        // and announced; otherwise the connection ends with the reply (also when
        // the client waits for "100 Continue", which is then not sent).
        const bool bodyLeft = m_parser && m_parser->is_header_done() && !m_parser->is_done();
        m_drainAfter = false;
        bool close = reply.close || !m_keepAlive || m_stopping;
        if (bodyLeft && !close) {
            const auto length = m_parser->content_length();
            if (m_expectsContinue || m_parser->chunked() || !length || *length > static_cast<uint64_t>(kLingerBytes))
                close = true;
            else
                m_drainAfter = true;
        }
        m_closeAfter = close;
        m_reply = std::move(reply);
        m_head = HeadOf(m_reply, close, m_version10);
        m_offset = 0;
        WritePiece(true);
    }

    // The reply goes out piece by piece, each within the send time-out: a client
    // that does not read is cut.
    void WritePiece(bool first) {
        std::vector<net::const_buffer> buffers;
        if (first) buffers.push_back(net::buffer(m_head));
        const int64_t size = m_reply.BodySize();
        size_t length = static_cast<size_t>(std::min<int64_t>(size - m_offset, static_cast<int64_t>(kPiece)));
        if (m_reply.status == 204 || m_reply.status == 304) length = 0;
        if (length > 0) {
            if (m_reply.file) {
                const ssize_t n = ::pread(*m_reply.file, Piece(), length, static_cast<off_t>(m_offset));
                if (n <= 0) return Written(false);  // the file shrank: the reply cannot be completed
                length = static_cast<size_t>(n);
                buffers.push_back(net::buffer(m_piece.get(), length));
            } else {
                buffers.push_back(net::buffer(m_reply.body.data() + m_offset, length));
            }
        }
        if (buffers.empty()) return Written(true);
        m_offset += static_cast<int64_t>(length);
        Deadline(Clock::now() + m_limits.sendTimeout);
        net::async_write(m_stream, buffers,
                         [self = this->shared_from_this(), length](const boost::system::error_code& error, size_t) {
                             if (error) return self->Written(false);
                             const bool more = self->m_offset < self->m_reply.BodySize() && length > 0 &&
                                               self->m_reply.status != 204 && self->m_reply.status != 304;
                             if (more) return self->WritePiece(false);
                             self->Written(true);
                         });
    }

    void Written(bool complete) {
        assert(OnOwnThread());
        m_reply = RestReply();
        std::string().swap(m_head);
        if (m_inCallReply) {
            m_inCallReply = false;
            m_server->CallEnds();
        }
        if (!complete) return Close();
        if (m_closeAfter) return Linger();
        if (m_drainAfter) {
            // The rest of a small body is read and dropped; the connection goes on.
            m_state = State::kReadingBody;
            m_plan = BodyPlan{};
            m_plan.cutAt = kLingerBytes;
            m_parser->body_limit(static_cast<uint64_t>(kLingerBytes));
            m_bodyStart = Clock::now();
            m_draining = true;
            return ReadBody();
        }
        ReadRequest(false);
    }

    // Ends the connection after its last reply: the sending side first, then
    // what the client still sends is read and dropped for a moment, so that the
    // reply is not lost to a reset.
    void Linger() {
        m_state = State::kClosed;
        boost::system::error_code ignored;
        Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_lingerEnd = Clock::now() + kLingerTime;
        m_lingered = 0;
        LingerRead();
    }
    void LingerRead() {
        Deadline(m_lingerEnd);
        Lowest().async_read_some(net::buffer(Piece(), kPiece), [self = this->shared_from_this()](
                                                           const boost::system::error_code& error, size_t count) {
            self->m_lingered += static_cast<int64_t>(count);
            if (error || self->m_lingered > kLingerBytes) return self->Close();
            self->LingerRead();
        });
    }

    void Close() {
        assert(OnOwnThread());
        if (m_closed) return;
        m_closed = true;
        m_state = State::kClosed;
        m_timer.cancel();
        Lowest().close();
        m_server->Closed(this, m_peer);
    }

    std::shared_ptr<CHttpServer::Impl> m_server;
    const ConnectionLimits& m_limits;
    net::io_context& m_io;  // the connection's I/O thread's
    std::string m_peer;
    Stream m_stream;
    net::steady_timer m_timer;
    Clock::time_point m_deadline = Clock::time_point::max();  // in force
    Clock::time_point m_timerAt = Clock::time_point::max();   // what the timer waits for (max: nothing)
    beast::flat_buffer m_buffer;
    // Given to each request's parser (which keeps a reference to it).
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> m_chunkHeader;
    std::optional<http::request_parser<http::buffer_body>> m_parser;
    // A piece of a body read or a file reply written: taken when one begins, given
    // back before the connection waits for its next request (an idle connection
    // holds none).
    std::unique_ptr<char[]> m_piece;
    char* Piece() {
        if (!m_piece) m_piece.reset(new char[kPiece]);
        return m_piece.get();
    }
    State m_state = State::kWaitingForRequest;
    bool m_closed = false;
    bool m_stopping = false;
    bool m_keepAlive = true;
    bool m_version10 = false;
    bool m_expectsContinue = false;
    bool m_inCallReply = false;
    bool m_closeAfter = false;
    bool m_drainAfter = false;
    bool m_draining = false;
    BodyPlan m_plan;
    std::optional<RestRequest> m_request;
    Clock::time_point m_bodyStart;
    int64_t m_bodyTotal = 0;
    int64_t m_bodyCharge = 0;  // the chunks' sizes, each at least kMinChunkCharge
    bool m_bodyLate = false;   // the body's deadline passed: answered as late, then closed
    size_t m_pending = 0;      // bytes read into the piece, not yet handed to the sink
    RestReply m_reply;
    std::string m_head;
    int64_t m_offset = 0;
    Clock::time_point m_lingerEnd;
    int64_t m_lingered = 0;
};

}  // namespace

void CHttpServer::Impl::Accept() {
    if (!m_acceptor.is_open()) return;
    net::io_context& io = *m_ios[m_nextIo++ % m_ios.size()];
    m_acceptor.async_accept(io, [self = shared_from_this(), &io](const boost::system::error_code& error,
                                                                 tcp::socket socket) {
        if (error == net::error::operation_aborted || !self->m_acceptor.is_open()) return;
        if (error == net::error::no_descriptors || error.value() == ENFILE || error == net::error::no_buffer_space ||
            error == net::error::no_memory)
            return self->Shortage();
        if (!error) {
            self->m_backoffDelay = kAcceptBackoffFirst;
            self->Accepted(std::move(socket), io);
        }
        self->Accept();
    });
}

void CHttpServer::Impl::Shortage() {
    if (m_spare >= 0) {
        ::close(m_spare);
        m_spare = -1;
        // Every connection waiting now is answered and closed with the spare
        // descriptor (one at a time), not one per back-off: a peer that waits
        // behind others is told at once (a bounded number per pass).
        for (int taken = 0; taken < 4096; ++taken) {
            const int fd = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            static const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
                                        "Connection: close\r\n\r\n";
            [[maybe_unused]] const ssize_t sent = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
        }
    }
    m_spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    AcceptLater(m_backoffDelay);
    m_backoffDelay = std::min(m_backoffDelay * 2, std::chrono::milliseconds(kAcceptBackoffLast));
}

void CHttpServer::Impl::Accepted(tcp::socket socket, net::io_context& io) {
    boost::system::error_code error;
    const auto remote = socket.remote_endpoint(error);
    if (error) return;
    const std::string peer = PeerOf(remote.address());
    if (!Admit(peer)) {
        // Over the cap or the peer's limit: answered at once and closed.
        if (!m_tls) {
            static const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
                                        "Connection: close\r\n\r\n";
            [[maybe_unused]] const ssize_t sent =
                ::send(socket.native_handle(), kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            socket.shutdown(tcp::socket::shutdown_send, error);
        }
        socket.close(error);
        return;
    }
    socket.set_option(tcp::no_delay(true), error);
    if (m_tls) {
        auto tls = std::make_shared<Session<TlsStream>>(shared_from_this(), io, peer, std::move(socket), *m_tls);
        Register(tls);
        tls->Begin();
    } else {
        auto plain = std::make_shared<Session<PlainStream>>(shared_from_this(), io, peer, std::move(socket));
        Register(plain);
        plain->Begin();
    }
}

CHttpServer::CHttpServer(IHttpHandler& handler, ConnectionLimits limits)
    : m_impl(std::make_shared<Impl>(handler, limits)) {}

CHttpServer::~CHttpServer() { m_impl->Shutdown(); }

void CHttpServer::Open(const std::string& host, uint16_t port, const TlsFiles* tls) { m_impl->Open(host, port, tls); }

bool CHttpServer::Close(std::chrono::milliseconds bound) { return m_impl->Close(bound); }

bool CHttpServer::RunOnWorker(std::function<void()> job) { return m_impl->Pool().TryPost(std::move(job)); }

void CHttpServer::After(std::chrono::milliseconds delay, std::function<void()> job) { m_impl->After(delay, std::move(job)); }

std::chrono::milliseconds BodyAllowance(const ConnectionLimits& limits, int64_t received) {
    return limits.bodyTimeout + std::chrono::milliseconds(received * 1000 / std::max<int64_t>(limits.bodyMinRate, 1));
}

const ConnectionLimits& CHttpServer::Limits() const { return m_impl->Limits(); }

std::string ClientIdentity(const std::string& peer) {
    if (peer.find(':') == std::string::npos) return peer;
    // A link-local peer comes with its zone ("fe80::1%eth0"): the /64 is the
    // link's, so the zone stays in the key but not in the address parsed.
    const size_t percent = peer.find('%');
    const std::string address = peer.substr(0, percent);
    const std::string zone = percent == std::string::npos ? std::string() : peer.substr(percent);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return peer;
    char text[INET6_ADDRSTRLEN + 4] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text) ? text : peer;
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return peer;
    return std::string(text) + zone + "/64";
}

std::string PeerName(const std::string& address) {
    boost::system::error_code error;
    const net::ip::address parsed = net::ip::make_address(address, error);
    return error ? address : PeerOf(parsed);
}

std::function<void()> CHttpServer::HoldDescriptor(const std::string& peer) {
    if (!m_impl->Admit(peer, true)) return {};
    return [weak = std::weak_ptr<Impl>(m_impl), peer] {
        if (auto impl = weak.lock()) impl->Unadmit(peer);
    };
}

int CHttpServer::MaxConnections() const { return m_impl->Cap(); }

int CHttpServer::MaxPerPeer() const { return m_impl->PerPeer(); }

int CHttpServer::LiveConnections() { return g_liveSessions.load(); }

}  // namespace rechnova::rest
