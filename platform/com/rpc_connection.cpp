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
    // block: its I/O thread polls it. Until its first Create it takes only
    // small frames, and each frame's payload only once the server has room for it.
    if (server) {
        m_reader.Limit(kMaxFirstFrame);
        m_reader.AskForRoom();
        return;
    }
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
        case FrameReader::Step::Failed:
        case FrameReader::Step::Room:  // a client's reader reads every payload at once
            MarkBroken();
            return RPC_E_DISCONNECTED;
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
    if (m_closed.exchange(true)) return;
    if (!m_server) {
        ::shutdown(m_fd, SHUT_RDWR);
        return;
    }
    // A server's socket is closed by the I/O thread under m_outMutex: never shut down another's.
    std::lock_guard<std::mutex> lock(m_outMutex);
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

// ================================================================ server I/O (the I/O thread)

short Connection::Events(Clock::time_point& next) const {
    short events = 0;
    const bool readable = Readable();
    if (readable && !m_waitingRoom) events |= POLLIN;
    if (readable && !m_waitingRoom && m_reader.Started()) next = std::min(next, m_reader.StartedAt() + kIoTimeout);
    if (!m_heldObject && m_busy == 0 && m_inbox.empty()) next = std::min(next, m_acceptedAt + kIoTimeout);
    if (InputWaiting()) next = Clock::now();  // taken after a poll that does not wait
    if (OutputWaiting()) {
        events |= POLLOUT;
        std::lock_guard<std::mutex> lock(m_outMutex);
        next = std::min(next, m_outputSince + kIoTimeout);
    }
    if (m_refused) next = std::min(next, m_refusedAt + kIoTimeout);
    return events;
}

bool Connection::InputWaiting() const {
    if (!Readable()) return false;
    if (m_waitingRoom) return m_server->frameBytes + m_reader.Announced() <= kFrameBudget;
    return m_reader.Buffered();
}

bool Connection::ReadFrames() {
    assert(std::this_thread::get_id() == m_server->io);  // one thread at a time reads a server's sockets
    ServerState& s = *m_server;
    size_t budget = kReadPerRound;
    // Every frame is taken by TakeFrame: the bounds of the queue hold whatever came in one read.
    for (;;) {
        FrameReader::Step step = FrameReader::Step::Failed;
        try {
            step = m_reader.Read(m_fd, false, &budget);
        } catch (const std::bad_alloc&) {
            return false;  // no memory for the frame: the connection ends, the server goes on
        }
        switch (step) {
        case FrameReader::Step::More: return true;
        case FrameReader::Step::Failed: return false;
        case FrameReader::Step::Room: {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!Reserve()) return true;  // waits unread until there is room
            continue;
        }
        case FrameReader::Step::Frame: {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!TakeFrame()) return false;
            if (!Readable()) return true;
            // The socket had nothing beyond this frame: what comes later is polled for, not read for now.
            if (!m_reader.Buffered() && m_reader.Drained()) return true;
            continue;
        }
        }
    }
}

bool Connection::Reserve() {
    ServerState& s = *m_server;
    if (m_closed) return false;
    const size_t size = m_reader.Announced();
    if (s.frameBytes + size > kFrameBudget) {
        if (!m_waitingRoom) ++s.roomWaiters;
        m_waitingRoom = true;
        return false;
    }
    if (m_waitingRoom) --s.roomWaiters;
    m_waitingRoom = false;
    s.frameBytes += size;
    m_reserved = size;
    m_reader.Grant();
    return true;
}

bool Connection::TakePlace(MessageType type, uint64_t callId) {
    ServerState& s = *m_server;
    --s.unheard;
    if (s.served < s.maxConnections) {
        m_place = Place::Served;
        ++s.served;
        return true;
    }
    if (type != MessageType::Create || s.refused >= kMaxRefused) {
        m_place = Place::None;
        return false;  // beyond every bound: the connection ends unanswered
    }
    // Beyond the connection bound: the client's creation learns why; then the connection ends.
    m_place = Place::Refused;
    ++s.refused;
    m_refused = m_answered = true;
    m_refusedAt = Clock::now();
    Writer w;
    w.Long(RPC_E_SERVERCALL_RETRYLATER);
    w.Present(this);
    const std::wstring text = L"The server serves " + std::to_wstring(s.maxConnections) +
                              L" connections, its most; this one is refused. Try again later.";
    BSTR description = SysAllocString(text.c_str());
    BSTR source = SysAllocString(L"Rechnova local server");
    w.Bstr(description);
    w.Pod(GUID_NULL);
    w.Bstr(source);
    SysFreeString(description);
    SysFreeString(source);
    w.Pod<uint8_t>(0);  // no object
    return Queue(Header{uint32_t(w.Bytes().size()), uint8_t(MessageType::Reply), {}, callId}, w.Bytes(), false);
}

bool Connection::TakeFrame() {
    ServerState& s = *m_server;
    if (m_closed) return false;
    Header h{};
    std::vector<uint8_t> payload;
    m_reader.Take(h, payload);
    const size_t charged = std::exchange(m_reserved, 0);
    const MessageType type = MessageType(h.type);
    if (type == MessageType::KeepAlive || m_refused) {
        s.frameBytes -= charged;  // answered here, not queued
        if (type != MessageType::KeepAlive) return false;  // a refused connection says nothing more
        // Answered here, whatever the executing thread is doing: the client
        // sees the server live, and what its call does.
        const AliveStatus status = StatusOf(h.callId);
        Writer w;
        w.Pod<uint8_t>(uint8_t(status.state));
        w.Pod(status.steps);
        w.Pod(status.progress);
        return Queue(Header{uint32_t(w.Bytes().size()), uint8_t(MessageType::Alive), {}, h.callId}, w.Bytes(), false);
    }
    if (m_place == Place::Unheard && (type == MessageType::Create || type == MessageType::Request)) {
        if (!TakePlace(type, h.callId)) {
            s.frameBytes -= charged;
            return false;
        }
        if (m_refused) {
            s.frameBytes -= charged;
            return true;
        }
    }
    // Frames of any size once the connection has been given its first object.
    if (type == MessageType::Create && m_place == Place::Served) m_reader.Limit(kMaxMessage);
    m_inboxBytes += payload.size();
    m_inboxCharged += charged;
    m_inbox.emplace_back(h, std::move(payload));
    assert(m_inbox.size() <= kMaxQueuedMessages && m_inboxBytes < kMaxQueuedBytes + kMaxMessage);
    MarkReady();
    return true;
}

bool Connection::Flush() {
    std::lock_guard<std::mutex> lock(m_outMutex);
    return FlushLocked();
}

bool Connection::FlushLocked() {
    if (m_fd < 0) return false;
    while (m_outSent < m_outbox.size()) {
        ssize_t n =
            ::send(m_fd, m_outbox.data() + m_outSent, m_outbox.size() - m_outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        m_outSent += size_t(n);
        m_outputSince = Clock::now();
    }
    if (m_outSent == m_outbox.size()) {
        m_outbox.clear();
        m_outSent = 0;
    }
    m_outPending = m_outbox.size() - m_outSent;
    return true;
}

bool Connection::Overdue(Clock::time_point now) const {
    if (OutputWaiting()) {
        std::lock_guard<std::mutex> lock(m_outMutex);
        if (!m_outbox.empty() && now - m_outputSince > kIoTimeout) return true;
    }
    // A connection that has had no object by the first deadline goes, whether
    // it said nothing or only asked whether the server lives: it holds no place.
    const bool objectless = !m_heldObject && m_busy == 0 && m_inbox.empty() && now - m_acceptedAt > kIoTimeout;
    return (Readable() && !m_waitingRoom && m_reader.Started() && now - m_reader.StartedAt() > kIoTimeout) ||
           objectless || (m_refused && ((m_answered && !OutputWaiting()) || now - m_refusedAt > kIoTimeout));
}

void Connection::Forget() {
    ServerState& s = *m_server;
    m_closed = true;  // the socket is shut and closed by Discard, outside the server's mutex
    if (std::exchange(m_forgotten, true)) return;
    s.frameBytes -= std::exchange(m_reserved, 0) + std::exchange(m_inboxCharged, 0);
    m_inboxBytes = 0;
    if (m_waitingRoom) --s.roomWaiters;
    m_waitingRoom = false;
    if (s.roomWaiters > 0) s.WakeIo();  // a frame that waited may fit now
    for (auto& message : m_inbox) m_discarded.push_back(std::move(message));
    m_inbox.clear();
    m_arrived.notify_all();
    MarkReady();  // an executing thread releases what the peer held
}

void Connection::Discard() {
    assert(std::this_thread::get_id() == m_server->io);  // the reader is the I/O thread's
    std::vector<uint8_t> outbox;
    std::deque<std::pair<Header, std::vector<uint8_t>>> discarded;
    {
        std::lock_guard<std::mutex> queue(m_server->mutex);
        discarded.swap(m_discarded);
    }
    {
        std::lock_guard<std::mutex> lock(m_outMutex);
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        outbox.swap(m_outbox);
        m_outSent = 0;
        m_outPending = 0;
    }
    m_reader.Free();
}

void Connection::TakeQueued(Header& h, std::vector<uint8_t>& payload) {
    ServerState& s = *m_server;
    if (!Readable()) s.WakeIo();  // room again: the I/O thread reads on
    h = m_inbox.front().first;
    payload = std::move(m_inbox.front().second);
    m_inbox.pop_front();
    m_inboxBytes -= payload.size();
    const size_t charged = Charge(payload.size());
    m_inboxCharged -= charged;
    s.frameBytes -= charged;
    if (s.roomWaiters > 0 && charged > 0) s.WakeIo();  // a frame that waited may fit now
}

void Connection::MarkReady() {
    if (!m_queued) {
        m_queued = true;
        m_server->ready.push_back(shared_from_this());
    }
    // A thread that waits for this connection's message (the answer to its call-back) is told.
    if (m_receivers > 0) m_arrived.notify_all();
}

bool Connection::Queue(const Header& h, const std::vector<uint8_t>& payload, bool now) {
    std::lock_guard<std::mutex> lock(m_outMutex);
    if (m_closed || m_fd < 0) return false;
    const bool idle = m_outbox.empty();
    if (idle) m_outputSince = Clock::now();
    const auto* head = reinterpret_cast<const uint8_t*>(&h);
    m_outbox.insert(m_outbox.end(), head, head + sizeof h);
    m_outbox.insert(m_outbox.end(), payload.begin(), payload.end());
    if (!idle || !now) {
        m_outPending = m_outbox.size() - m_outSent;
        return true;  // the I/O thread writes it in its round
    }
    // Sent now: only what the peer does not take counts as waiting (FlushLocked),
    // so the I/O thread neither writes it nor waits for this lock meanwhile.
    if (!FlushLocked()) {
        // The I/O thread sees the end and drops the connection.
        if (!m_closed.exchange(true)) ::shutdown(m_fd, SHUT_RDWR);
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
// connections that no accept can take. A new connection counts against the
// bound of unheard ones until its first Create or Request: when that is full
// the oldest unheard connection goes.
void AcceptSome(ServerState& s, int listener) {
    const uid_t self = ::geteuid();
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            auto connection = std::make_shared<Connection>(fd, &s);
            if (connection->PeerUid() != self) continue;  // another user: closed by the destructor
            std::shared_ptr<Connection> oldest;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (s.unheard >= kMaxUnheard) {
                    for (const auto& c : s.connections) {
                        if (c->Where() == Connection::Place::Unheard) {
                            oldest = c;
                            break;
                        }
                    }
                    if (oldest) {
                        ForgetConnection(s, oldest);
                        oldest->Forget();
                    }
                }
                ++s.unheard;
                s.connections.push_back(std::move(connection));
            }
            if (oldest) oldest->Discard();  // while its reference is held, as in PollOnce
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
    if (s.connections.size() == before) return;
    switch (c->Where()) {
    case Connection::Place::Unheard: --s.unheard; break;
    case Connection::Place::Served: --s.served; break;
    case Connection::Place::Refused: --s.refused; break;
    case Connection::Place::None: break;
    }
}

void PollOnce(ServerState& s) {
    thread_local std::vector<pollfd> fds;
    thread_local std::vector<std::shared_ptr<Connection>> connections;
    thread_local std::vector<uint8_t> waiting;  // input waits that poll does not report
    thread_local std::vector<std::shared_ptr<Connection>> dropped;
    fds.clear();
    connections.clear();
    waiting.clear();
    size_t listenerCount = 0;
    auto next = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        fds.push_back({s.wakeFd, POLLIN, 0});
        // Out of descriptors with none in reserve: new connections wait a little.
        if (s.spareFd >= 0 || (s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
            for (const Listener& l : s.listeners)
                if (l.fd >= 0) fds.push_back({l.fd, POLLIN, 0});
            listenerCount = fds.size() - 1;
        } else {
            next = Clock::now() + std::chrono::milliseconds(100);
        }
        for (const auto& c : s.connections) {
            fds.push_back({c->Fd(), c->Events(next), 0});
            waiting.push_back(c->InputWaiting());
            connections.push_back(c);
        }
        // A turn left due for home by its last round: the sockets are only looked at.
        if (HomeServes(s)) next = Clock::now();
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
    // Reading and writing without the server's mutex: the executing threads
    // queue their replies and take their messages meanwhile.
    std::vector<uint8_t> keep(connections.size(), 1);
    for (size_t k = 0; k < connections.size(); ++k) {
        const short revents = fds[1 + listenerCount + k].revents;
        auto& c = connections[k];
        bool live = !c->Closed();
        if (live && ((revents & POLLIN) || waiting[k])) live = c->ReadFrames();
        if (live && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) live = false;
        if (live && c->OutputWaiting()) live = c->Flush();
        keep[k] = live;
    }
    const auto now = Clock::now();
    dropped.clear();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (size_t k = 0; k < connections.size(); ++k) {
            auto& c = connections[k];
            bool live = keep[k] && !c->Closed() && !c->Overdue(now);
            // Ending: a connection stays while its call runs and until its last output has gone.
            if (live && s.quit) live = c->Busy() || c->OutputWaiting();
            if (!live) {
                ForgetConnection(s, c);
                c->Forget();
                dropped.push_back(c);
            }
        }
        // Messages taken, output gone out, connections dropped: a turn may be due.
        EnsureExecutor(s);
        CheckInvariants(s);
    }
    // Discarded while this thread holds its reference: the thread that lets go of the last one
    // (an executing thread, often) frees the connection after Discard, ordered by the count.
    for (auto& c : dropped) c->Discard();
    dropped.clear();
    connections.clear();  // the last references may go outside the lock
}

}  // namespace rechnova::rpc
