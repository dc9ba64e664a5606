// The transport of a connection: a client's sending and waiting for its
// replies, and the server's I/O thread that accepts connections, reads their
// frames into queues for the executing thread and writes their output.
#include "rpc_internal.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rechnova::rpc {

void ServerState::WakeIo() {
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

ServerState& Server() {
    static ServerState* state = new ServerState;  // used until exit
    return *state;
}

Connection::Connection(int fd, ServerState* server) : m_fd(fd), m_server(server) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        m_peerUid = cred.uid;
        m_peerPid = cred.pid;
    }
    // A client waits for its replies in recv() itself, a slice at a time: one
    // system call where poll() and recv() were two. A server's socket does not
    // block: its I/O thread polls it.
    if (server) return;
    const timeval slice{0, suseconds_t(std::chrono::microseconds(kClientWaitSlice).count())};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0 &&
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        m_reader.WaitForBytes();
}

Connection::~Connection() {
    Close();
    if (m_fd >= 0) ::close(m_fd);
}

bool Connection::Send(MessageType type, uint64_t callId, const std::vector<uint8_t>& payload) {
    if (m_closed) return false;
    const Header h{uint32_t(payload.size()), uint8_t(type), {}, callId};
    if (payload.size() > kMaxMessage) {
        // Too large for the peer to take: a client's call fails; a server's
        // client sees its connection end rather than wait for the reply.
        if (m_server) MarkBroken();
        return false;
    }
    if (m_server) return Queue(h, payload);
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!WriteFrame(m_fd, h, payload)) {
        MarkBroken();
        return false;
    }
    return true;
}

HRESULT Connection::Receive(Header& h, std::vector<uint8_t>& payload, uint64_t awaited) {
    if (m_server) {
        // The server waits for an answer of its peer (a call-back's, mostly);
        // its other threads serve the other connections meanwhile.
        const auto until = Clock::now() + CallTimeout();
        ServerState& s = *m_server;
        std::unique_lock<std::mutex> lock(s.mutex);
        for (;;) {
            // The end of the server leaves a call that waits for its call-back
            // the call time-out to finish: the I/O thread reads its connection on.
            if (m_closed) return RPC_E_DISCONNECTED;
            if (!m_inbox.empty()) break;
            ++m_receivers;
            const bool late = m_arrived.wait_until(lock, until) == std::cv_status::timeout;
            --m_receivers;
            if (late && m_inbox.empty() && !m_closed) {
                MarkBroken();
                return RPC_E_TIMEOUT;
            }
        }
        TakeQueued(h, payload);
        return S_OK;
    }
    // A client: a server that is silent for a while is asked whether it lives
    // and what the call does; its polling thread answers while the call runs,
    // a stopped process does not. The call is given up when the server is
    // silent for the call time-out, or reports no progress for the progress
    // time-out. A reply within the first slice needs none of them.
    const auto start = Clock::now();
    std::chrono::milliseconds timeout{}, stallTimeout{}, interval{};
    Clock::time_point giveUp{}, stall{}, probe{};
    bool timed = false;
    const auto startTimers = [&] {
        if (timed) return;
        timed = true;
        timeout = CallTimeout();
        stallTimeout = ProgressTimeout();
        interval = KeepAliveInterval(std::min(timeout, stallTimeout));
        giveUp = start + timeout;
        stall = start + stallTimeout;
        probe = start + interval;
        // A keep-alive goes out before a bound ends: the slice is no longer than the interval.
        if (interval < kClientWaitSlice && !m_shortSlice) {
            const timeval slice{0, suseconds_t(std::chrono::microseconds(interval).count())};
            m_shortSlice = ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0;
        }
    };
    AliveStatus last;
    bool heard = false;
    // A call is given up for want of progress only once the server has been
    // asked since the last sign of it.
    bool asked = false;
    for (;;) {
        if (m_closed) return RPC_E_DISCONNECTED;
        switch (m_reader.Read(m_fd)) {  // waits a slice at most
        case FrameReader::Step::Frame: {
            m_reader.Take(h, payload);
            if (MessageType(h.type) != MessageType::Alive) return S_OK;
            startTimers();
            const auto now = Clock::now();
            giveUp = now + timeout;
            probe = now + interval;
            AliveStatus status;
            Reader r(payload.data(), payload.size());
            status.state = CallState(r.Pod<uint8_t>());
            status.steps = r.Pod<uint32_t>();
            status.progress = r.Pod<uint64_t>();
            // A server that reports no state counts as making progress while it lives.
            if (!r.Ok() || !heard || !(status == last)) {
                stall = now + stallTimeout;
                asked = false;
            }
            last = status;
            heard = true;
            continue;
        }
        case FrameReader::Step::Failed: MarkBroken(); return RPC_E_DISCONNECTED;
        case FrameReader::Step::More: break;
        }
        startTimers();
        const auto now = Clock::now();
        if (now >= giveUp || (now >= stall && asked)) {
            MarkBroken();
            return RPC_E_TIMEOUT;
        }
        if (now >= probe || now >= stall) {
            if (!Send(MessageType::KeepAlive, awaited, {})) return Clock::now() >= giveUp ? RPC_E_TIMEOUT : RPC_E_DISCONNECTED;
            probe = now + interval;
            asked = true;
        }
    }
}

HRESULT Connection::RoundTrip(MessageType type, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply) {
    if (m_server && HoldsBaton()) return ServerRoundTrip(type, payload, reply);
    std::lock_guard<std::recursive_mutex> lock(m_callMutex);
    const uint64_t callId = ++m_nextCallId;
    if (!Send(type, callId, payload)) return RPC_E_DISCONNECTED;
    Header h{};
    std::vector<uint8_t> message;
    for (;;) {
        const HRESULT hr = Receive(h, message, callId);
        if (FAILED(hr)) return hr;
        if (MessageType(h.type) == MessageType::Reply && h.callId == callId) {
            reply = std::move(message);
            return S_OK;
        }
        Handle(h, message);
    }
}

void Connection::MarkBroken() {
    if (!m_closed.exchange(true)) ::shutdown(m_fd, SHUT_RDWR);
}

// ================================================================ server I/O (the I/O thread; server mutex held)

short Connection::Events(Clock::time_point& next) const {
    short events = 0;
    if (Readable()) events |= POLLIN;
    if (Readable() && m_reader.Started()) next = std::min(next, m_reader.StartedAt() + kIoTimeout);
    if (!m_heard) next = std::min(next, m_acceptedAt + kIoTimeout);
    if (InputWaiting()) next = Clock::now();  // taken after a poll that does not wait
    if (!m_outbox.empty()) {
        events |= POLLOUT;
        next = std::min(next, m_outputSince + kIoTimeout);
    }
    if (m_refused) next = std::min(next, m_refusedAt + kIoTimeout);
    return events;
}

bool Connection::ReadFrames() {
    assert(std::this_thread::get_id() == m_server->io);  // one thread reads a server's sockets
    // Every frame is taken here: the bounds of the queue hold whatever came in one read.
    while (Readable()) {
        switch (m_reader.Read(m_fd)) {
        case FrameReader::Step::More: return true;
        case FrameReader::Step::Failed: return false;
        case FrameReader::Step::Frame: break;
        }
        if (!TakeFrame()) return false;
    }
    return true;
}

bool Connection::TakeFrame() {
    Header h{};
    std::vector<uint8_t> payload;
    m_reader.Take(h, payload);
    m_heard = true;
    const MessageType type = MessageType(h.type);
    if (type == MessageType::KeepAlive) {
        // Answered here, whatever the executing thread is doing: the client
        // sees the server live, and what its call does.
        const AliveStatus status = StatusOf(h.callId);
        Writer w;
        w.Pod<uint8_t>(uint8_t(status.state));
        w.Pod(status.steps);
        w.Pod(status.progress);
        return QueueLocked(Header{uint32_t(w.Bytes().size()), uint8_t(MessageType::Alive), {}, h.callId}, w.Bytes());
    }
    if (m_refused) {
        // Beyond the connection bound: the client's creation learns why; then the connection ends.
        if (type != MessageType::Create || m_answered) return false;
        m_answered = true;
        Writer w;
        w.Long(RPC_E_SERVERCALL_RETRYLATER);
        w.Present(this);
        const std::wstring text = L"The server serves " + std::to_wstring(m_server->maxConnections) +
                                  L" connections, its most; this one is refused. Try again later.";
        BSTR description = SysAllocString(text.c_str());
        BSTR source = SysAllocString(L"Rechnova local server");
        w.Bstr(description);
        w.Pod(GUID_NULL);
        w.Bstr(source);
        SysFreeString(description);
        SysFreeString(source);
        w.Pod<uint8_t>(0);  // no object
        return QueueLocked(Header{uint32_t(w.Bytes().size()), uint8_t(MessageType::Reply), {}, h.callId}, w.Bytes());
    }
    m_inboxBytes += payload.size();
    m_inbox.emplace_back(h, std::move(payload));
    assert(m_inbox.size() <= kMaxQueuedMessages && m_inboxBytes < kMaxQueuedBytes + kMaxMessage);
    MarkReady();
    return true;
}

bool Connection::Flush() {
    while (m_outSent < m_outbox.size()) {
        ssize_t n =
            ::send(m_fd, m_outbox.data() + m_outSent, m_outbox.size() - m_outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        m_outSent += size_t(n);
        m_outputSince = Clock::now();
    }
    m_outbox.clear();
    m_outSent = 0;
    return true;
}

bool Connection::Overdue(Clock::time_point now) const {
    return (Readable() && m_reader.Started() && now - m_reader.StartedAt() > kIoTimeout) ||
           (!m_heard && now - m_acceptedAt > kIoTimeout) ||
           (!m_outbox.empty() && now - m_outputSince > kIoTimeout) ||
           (m_refused && ((m_answered && m_outbox.empty()) || now - m_refusedAt > kIoTimeout));
}

void Connection::Drop() {
    MarkBroken();
    // Nothing of it is read or written any more: its descriptor and buffers go now.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_reader.Free();
    m_inbox.clear();
    m_inboxBytes = 0;
    m_outbox = {};
    m_outSent = 0;
    m_arrived.notify_all();
    MarkReady();  // an executing thread releases what the peer held
}

void Connection::TakeQueued(Header& h, std::vector<uint8_t>& payload) {
    if (!Readable()) m_server->WakeIo();  // room again: the I/O thread reads on
    h = m_inbox.front().first;
    payload = std::move(m_inbox.front().second);
    m_inbox.pop_front();
    m_inboxBytes -= payload.size();
}

void Connection::MarkReady() {
    if (!m_queued) {
        m_queued = true;
        m_server->ready.push_back(shared_from_this());
    }
    // A thread that waits for this connection's message (the answer to its call-back) is told.
    if (m_receivers > 0) m_arrived.notify_all();
}

bool Connection::Queue(const Header& h, const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> lock(m_server->mutex);
    return QueueLocked(h, payload);
}

bool Connection::QueueLocked(const Header& h, const std::vector<uint8_t>& payload) {
    if (m_closed) return false;
    const bool idle = m_outbox.empty();
    if (idle) m_outputSince = Clock::now();
    const auto* head = reinterpret_cast<const uint8_t*>(&h);
    m_outbox.insert(m_outbox.end(), head, head + sizeof h);
    m_outbox.insert(m_outbox.end(), payload.begin(), payload.end());
    if (!idle) return true;
    if (!Flush()) {
        MarkBroken();  // the I/O thread sees the end and drops the connection
        return false;
    }
    if (!m_outbox.empty()) m_server->WakeIo();
    return true;
}

// ================================================================ the I/O thread

namespace {

// Takes waiting connections of a listener, kAcceptsPerRound at most (a flood
// of connections holds up the other clients for one round). Out of descriptors, one kept in
// reserve takes each waiting connection and closes it at once: its client gets
// an answer (the end of the connection), and the listener stops reporting
// connections that no accept can take. Beyond the connection bound a
// connection is taken to tell its client why it is refused.
void AcceptSome(ServerState& s, int listener) {
    const uid_t self = ::geteuid();
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            auto connection = std::make_shared<Connection>(fd, &s);
            if (connection->PeerUid() != self) continue;  // another user: closed by the destructor
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.served >= s.maxConnections)
                connection->Refuse();
            else
                ++s.served;
            s.connections.push_back(std::move(connection));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if ((errno == EMFILE || errno == ENFILE) && s.spareFd >= 0) {
            ::close(s.spareFd);
            fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
            s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) continue;
        }
        return;
    }
}

}  // namespace

void ForgetConnection(ServerState& s, const std::shared_ptr<Connection>& c) {
    const size_t before = s.connections.size();
    std::erase(s.connections, c);
    if (s.connections.size() != before && !c->Refused()) --s.served;
}

void PollOnce(ServerState& s) {
    thread_local std::vector<pollfd> fds;
    thread_local std::vector<std::shared_ptr<Connection>> connections;
    fds.clear();
    connections.clear();
    size_t listenerCount = 0;
    auto next = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        fds.push_back({s.wakeFd, POLLIN, 0});
        // Out of descriptors with none in reserve: new connections wait a little.
        if (s.spareFd >= 0 || (s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
            for (const Listener& l : s.listeners) fds.push_back({l.fd, POLLIN, 0});
            listenerCount = s.listeners.size();
        } else {
            next = Clock::now() + std::chrono::milliseconds(100);
        }
        for (const auto& c : s.connections) {
            fds.push_back({c->Fd(), c->Events(next), 0});
            connections.push_back(c);
        }
    }
    const int wait = next == Clock::time_point::max() ? -1 : PollWait(next);
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
        connections.clear();
        return;
    }
    if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(s.wakeFd, &count, sizeof count);
    }
    for (size_t i = 1; i <= listenerCount; ++i)
        if (fds[i].revents & POLLIN) AcceptSome(s, fds[i].fd);
    const auto now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (size_t k = 0; k < connections.size(); ++k) {
            const short revents = fds[1 + listenerCount + k].revents;
            auto& c = connections[k];
            bool keep = !c->Closed();
            if (keep && ((revents & POLLIN) || c->InputWaiting())) keep = c->ReadFrames();
            if (keep && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) keep = false;
            if (keep && (revents & POLLOUT)) keep = c->Flush();
            if (keep) keep = !c->Overdue(now);
            // Ending: a connection stays while its call runs and until its last output has gone.
            if (keep && s.quit) keep = c->Busy() || c->OutputWaiting();
            if (!keep) {
                ForgetConnection(s, c);
                c->Drop();
            }
        }
        // Messages taken, output gone out, connections dropped: a turn may be due.
        EnsureExecutor(s);
        CheckInvariants(s);
    }
    connections.clear();  // the last references may go outside the lock
}

}  // namespace rechnova::rpc
