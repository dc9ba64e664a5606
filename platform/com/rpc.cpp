// Calls across processes over Unix-domain sockets: messages, export tables,
// proxies' bookkeeping, the server's loop and the client's activation.
//
// A message is a header (payload size, type, call id) and its payload:
//   Request  object id, IID, slot, arguments
//   Reply    HRESULT, error information (flag, description, IID, source), [out] values
//   Release  object id, count of references the sender drops
//   Create   CLSID, IID: a new object of a registered class (answered by a Reply
//            whose [out] value is the object)
//   Query    object id, IID: QueryInterface of an exported object (answered by a
//            Reply whose [out] value is the object as that interface)
#include <rechnova/comobj.h>
#include <rechnova/registry.h>
#include <rechnova/rpc.h>

#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

const IID rechnova::rpc::IID_IRpcProxy = {0x3D1E0B7A, 0x61C4, 0x4F55, {0x8E, 0x2B, 0x0C, 0x7F, 0x49, 0xA1, 0x5D, 0x01}};

namespace rechnova::rpc {

class Connection;

namespace {

enum class MessageType : uint8_t { Request = 1, Reply = 2, Release = 3, Create = 4, Query = 5 };

struct Header {
    uint32_t size;
    uint8_t type;
    uint8_t pad[3];
    uint64_t callId;
};

// Frames above this size are refused before anything is allocated for them.
constexpr uint32_t kMaxMessage = 64u << 20;
// A frame begun must be complete, and output waiting for the peer must move on, within this time.
constexpr std::chrono::seconds kIoTimeout{10};
// A server stops reading a connection while this much output waits for the peer
// or this many of its messages wait for the executing thread.
constexpr size_t kMaxPendingOutput = 1u << 20;
constexpr size_t kMaxQueuedMessages = 16;

using Clock = std::chrono::steady_clock;

// How long a call waits for the peer before it gives up: RECHNOVA_CALL_TIMEOUT_MS
// (milliseconds, at most 30 days), else ten minutes.
std::chrono::milliseconds CallTimeout() {
    if (const char* text = std::getenv("RECHNOVA_CALL_TIMEOUT_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(text, &end, 10);
        constexpr long long kMost = 30LL * 24 * 3600 * 1000;
        if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(std::min(ms, kMost));
    }
    return std::chrono::minutes(10);
}

// Milliseconds for poll() until `until`, rounded up.
int PollWait(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 60000));
}

// Writes all bytes by `until`; false on failure or time-out.
bool WriteAll(int fd, const void* data, size_t size, Clock::time_point until) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            const int wait = PollWait(until);
            if (wait == 0) return false;
            if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Assembles frames from a socket without blocking: the header, then the payload,
// which grows as its bytes arrive (an announced size alone allocates nothing).
class FrameReader {
public:
    enum class Step { More, Frame, Failed };

    // Reads what has arrived, up to the end of one frame.
    Step Read(int fd) {
        for (;;) {
            uint8_t* target = nullptr;
            size_t want = 0;
            if (m_got < sizeof m_header) {
                target = reinterpret_cast<uint8_t*>(&m_header) + m_got;
                want = sizeof m_header - m_got;
            } else {
                const size_t have = m_got - sizeof m_header;
                if (have == m_header.size) return Step::Frame;
                if (m_payload.size() == have)
                    m_payload.resize(std::min<size_t>(m_header.size, have + std::max<size_t>(have, 64u << 10)));
                target = m_payload.data() + have;
                want = m_payload.size() - have;
            }
            ssize_t n = ::recv(fd, target, want, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::More;
            if (n <= 0) return Step::Failed;
            if (m_got == 0) m_started = Clock::now();
            m_got += size_t(n);
            if (m_got == sizeof m_header) {
                if (m_header.size > kMaxMessage) return Step::Failed;
                m_payload.clear();
                if (m_header.size == 0) return Step::Frame;
            }
        }
    }
    // The complete frame; the reader starts on the next one.
    void Take(Header& h, std::vector<uint8_t>& payload) {
        h = m_header;
        payload = std::move(m_payload);
        m_payload = {};
        m_got = 0;
    }
    // Whether a frame has begun, and when.
    bool Started() const { return m_got > 0; }
    Clock::time_point StartedAt() const { return m_started; }

private:
    Header m_header{};
    size_t m_got = 0;
    std::vector<uint8_t> m_payload;
    Clock::time_point m_started{};
};

struct GuidLess {
    bool operator()(const std::pair<const void*, GUID>& a, const std::pair<const void*, GUID>& b) const {
        if (a.first != b.first) return a.first < b.first;
        return std::memcmp(&a.second, &b.second, sizeof(GUID)) < 0;
    }
};

std::mutex g_interfacesMutex;

struct Listener {
    CLSID clsid;
    DWORD cookie;
    std::string path;
    int fd = -1;
    int lockFd = -1;
};

// A server's state. Its I/O thread accepts connections and moves their bytes;
// the thread that runs the message loop executes every call.
struct ServerState {
    std::mutex mutex;  // guards everything here and the queues of the server's connections
    std::condition_variable changed;  // a message queued, a connection gone, the end
    std::vector<Listener> listeners;
    std::vector<std::shared_ptr<Connection>> connections;   // those the I/O thread serves
    std::deque<std::shared_ptr<Connection>> ready;          // with a message queued, or gone
    int wakeFd = -1;                                        // wakes the I/O thread
    bool quit = false;

    void WakeIo() {
        if (wakeFd < 0) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
};

ServerState& Server() {
    static ServerState* state = new ServerState;  // used until exit
    return *state;
}

}  // namespace

// ================================================================ connection

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A client's connection does its own reading and writing; a server's
    // (`server` given) has them done by the server's I/O thread and its calls
    // queued for the executing thread.
    explicit Connection(int fd, ServerState* server = nullptr) : m_fd(fd), m_server(server) {
        struct ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            m_peerUid = cred.uid;
            m_peerPid = cred.pid;
        }
    }
    ~Connection() {
        Close();
        ::close(m_fd);
    }

    uid_t PeerUid() const { return m_peerUid; }
    pid_t PeerPid() const { return m_peerPid; }
    bool Closed() const { return m_closed.load(); }
    int Fd() const { return m_fd; }

    bool Send(MessageType type, uint64_t callId, const std::vector<uint8_t>& payload) {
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
        const auto until = Clock::now() + CallTimeout();
        if (!WriteAll(m_fd, &h, sizeof h, until) ||
            (!payload.empty() && !WriteAll(m_fd, payload.data(), payload.size(), until))) {
            MarkBroken();
            return false;
        }
        return true;
    }

    // Waits for one message: S_OK, RPC_E_DISCONNECTED when the connection is
    // gone, RPC_E_TIMEOUT (the connection is then dropped) when the peer sent
    // nothing within the call time-out.
    HRESULT Receive(Header& h, std::vector<uint8_t>& payload) {
        const auto until = Clock::now() + CallTimeout();
        if (m_server) {
            std::unique_lock<std::mutex> lock(m_server->mutex);
            for (;;) {
                if (m_closed || m_server->quit) return RPC_E_DISCONNECTED;
                if (!m_inbox.empty()) break;
                if (m_server->changed.wait_until(lock, until) == std::cv_status::timeout && m_inbox.empty() &&
                    !m_closed) {
                    MarkBroken();
                    return RPC_E_TIMEOUT;
                }
            }
            TakeQueued(h, payload);
            return S_OK;
        }
        for (;;) {
            if (m_closed) return RPC_E_DISCONNECTED;
            switch (m_reader.Read(m_fd)) {
            case FrameReader::Step::Frame: m_reader.Take(h, payload); return S_OK;
            case FrameReader::Step::Failed: MarkBroken(); return RPC_E_DISCONNECTED;
            case FrameReader::Step::More: break;
            }
            const int wait = PollWait(until);
            if (wait == 0) {
                MarkBroken();
                return RPC_E_TIMEOUT;
            }
            pollfd pfd{m_fd, POLLIN, 0};
            ::poll(&pfd, 1, wait);
        }
    }

    // One call: send, then serve the peer's messages until the reply comes.
    HRESULT RoundTrip(MessageType type, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply) {
        std::lock_guard<std::recursive_mutex> lock(m_callMutex);
        const uint64_t callId = ++m_nextCallId;
        if (!Send(type, callId, payload)) return RPC_E_DISCONNECTED;
        Header h{};
        std::vector<uint8_t> message;
        for (;;) {
            const HRESULT hr = Receive(h, message);
            if (FAILED(hr)) return hr;
            if (MessageType(h.type) == MessageType::Reply && h.callId == callId) {
                reply = std::move(message);
                return S_OK;
            }
            Handle(h, message);
        }
    }

    // Server: executes one queued message, when there is one; false when the connection is gone.
    bool ServeOne() {
        std::lock_guard<std::recursive_mutex> lock(m_callMutex);
        Header h{};
        std::vector<uint8_t> message;
        {
            std::lock_guard<std::mutex> queue(m_server->mutex);
            if (m_closed) return false;
            if (m_inbox.empty()) return true;  // taken by a call that waited on this connection
            TakeQueued(h, message);
        }
        Handle(h, message);
        return !m_closed;
    }

    // ------------------------------------------------------------ server I/O (the I/O thread; server mutex held)
    // The poll events wanted; `next` is lowered to this connection's next deadline.
    short Events(Clock::time_point& next) const {
        short events = 0;
        if (m_reader.Started() || (m_inbox.size() < kMaxQueuedMessages && m_outbox.size() < kMaxPendingOutput))
            events |= POLLIN;
        if (m_reader.Started()) next = std::min(next, m_reader.StartedAt() + kIoTimeout);
        if (!m_outbox.empty()) {
            events |= POLLOUT;
            next = std::min(next, m_outputSince + kIoTimeout);
        }
        return events;
    }

    // Reads the frames that have arrived into the queue; false when the connection is to be dropped.
    bool ReadFrames() {
        while (m_reader.Started() || (m_inbox.size() < kMaxQueuedMessages && m_outbox.size() < kMaxPendingOutput)) {
            switch (m_reader.Read(m_fd)) {
            case FrameReader::Step::More: return true;
            case FrameReader::Step::Failed: return false;
            case FrameReader::Step::Frame: break;
            }
            Header h{};
            std::vector<uint8_t> payload;
            m_reader.Take(h, payload);
            m_inbox.emplace_back(h, std::move(payload));
            MarkReady();
        }
        return true;
    }

    // Writes what the peer takes of the waiting output; false when the connection is to be dropped.
    bool Flush() {
        while (m_outSent < m_outbox.size()) {
            ssize_t n = ::send(m_fd, m_outbox.data() + m_outSent, m_outbox.size() - m_outSent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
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

    // A frame that did not complete, or output that did not move, in time.
    bool Overdue(Clock::time_point now) const {
        return (m_reader.Started() && now - m_reader.StartedAt() > kIoTimeout) ||
               (!m_outbox.empty() && now - m_outputSince > kIoTimeout);
    }

    // The connection is gone: the executing thread releases what the peer held.
    void Drop() {
        MarkBroken();
        MarkReady();
    }

    // ------------------------------------------------------------ the executing thread's turns (server mutex held)
    void TakenFromReady() { m_queued = false; }
    // Back into the ready queue while messages wait.
    void ReadyAgain() {
        if (!m_inbox.empty()) MarkReady();
    }

    // ------------------------------------------------------------ export table
    // The id under which `object` (as iid) is sent; one more reference for the peer.
    HRESULT Export(IUnknown* object, const IID& iid, uint64_t* id) {
        IUnknown* identity = nullptr;
        if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity)
            return E_NOINTERFACE;
        const auto key = std::make_pair(static_cast<const void*>(identity), iid);
        identity->Release();  // the key is only compared; the export holds the object
        std::lock_guard<std::mutex> lock(m_tableMutex);
        auto it = m_exportKeys.find(key);
        if (it != m_exportKeys.end()) {
            ++m_exports[it->second].remoteRefs;
            *id = it->second;
            return S_OK;
        }
        IUnknown* itf = nullptr;
        HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(&itf));
        if (FAILED(hr) || !itf) return FAILED(hr) ? hr : E_NOINTERFACE;
        const uint64_t newId = ++m_nextExportId;
        m_exports[newId] = ExportEntry{itf, key.first, iid, 1};
        m_exportKeys[key] = newId;
        *id = newId;
        return S_OK;
    }

    // The exported object `id` as iid, with a reference; null for an unknown id.
    void* Exported(uint64_t id, const IID& iid) {
        IUnknown* itf = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_tableMutex);
            auto it = m_exports.find(id);
            if (it == m_exports.end()) return nullptr;
            itf = it->second.itf;
            itf->AddRef();
        }
        void* out = nullptr;
        HRESULT hr = itf->QueryInterface(iid, &out);
        itf->Release();
        return SUCCEEDED(hr) ? out : nullptr;
    }

    void ReleaseExport(uint64_t id, uint32_t count) {
        IUnknown* dropped = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_tableMutex);
            auto it = m_exports.find(id);
            if (it == m_exports.end()) return;
            ExportEntry& e = it->second;
            e.remoteRefs = count >= e.remoteRefs ? 0 : e.remoteRefs - count;
            if (e.remoteRefs == 0) {
                dropped = e.itf;
                m_exportKeys.erase(std::make_pair(e.identity, e.iid));
                m_exports.erase(it);
            }
        }
        if (dropped) dropped->Release();  // outside the lock: the object may release proxies of this connection
    }

    // ------------------------------------------------------------ imports
    // The proxy of the peer's object `id` as iid, with a reference.
    void* Import(uint64_t id, const IID& iid) {
        const InterfaceEntry* entry = FindInterface(iid);
        if (!entry) return nullptr;
        {
            std::lock_guard<std::mutex> lock(m_tableMutex);
            auto it = m_imports.find(id);
            if (it != m_imports.end() && IsEqualIID(it->second.core->iid, iid)) {
                // The proxy we hold already, unless its last reference is just going.
                ProxyCore* core = it->second.core;
                LONG refs = core->refs.load();
                while (refs > 0 && !core->refs.compare_exchange_weak(refs, refs + 1)) {
                }
                if (refs > 0) {
                    ++core->remoteRefs;
                    return it->second.object;
                }
            }
        }
        IUnknown* proxy = entry->makeProxy(shared_from_this(), id);
        if (!proxy) {  // the peer's reference is given back at once
            Writer w;
            w.Pod<uint64_t>(id);
            w.Pod<uint32_t>(1);
            Send(MessageType::Release, 0, w.Bytes());
            return nullptr;
        }
        IRpcProxy* rp = nullptr;
        proxy->QueryInterface(IID_IRpcProxy, reinterpret_cast<void**>(&rp));
        ProxyCore* core = rp ? rp->Core() : nullptr;
        if (rp) --core->refs;  // the QueryInterface's reference, without a final release
        std::lock_guard<std::mutex> lock(m_tableMutex);
        if (core) m_imports[id] = ImportEntry{core, proxy};
        return proxy;
    }

    void ForgetImport(ProxyCore* core) {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        auto it = m_imports.find(core->id);
        if (it != m_imports.end() && it->second.core == core) m_imports.erase(it);
    }

    // Releases everything the peer held; proxies of the peer's objects answer RPC_E_DISCONNECTED.
    void Close() {
        MarkBroken();
        std::map<uint64_t, ExportEntry> exports;
        {
            std::lock_guard<std::mutex> lock(m_tableMutex);
            exports.swap(m_exports);
            m_exportKeys.clear();
        }
        for (auto& [id, e] : exports) e.itf->Release();
    }

    size_t ExportCount() {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        return m_exports.size();
    }

private:
    struct ExportEntry {
        IUnknown* itf;
        const void* identity;
        IID iid;
        uint32_t remoteRefs;
    };
    struct ImportEntry {
        ProxyCore* core;
        IUnknown* object;
    };

    void MarkBroken() {
        if (!m_closed.exchange(true)) ::shutdown(m_fd, SHUT_RDWR);
    }

    // Server (mutex held): the first queued message. A full queue that gets
    // room again has the I/O thread read the connection again.
    void TakeQueued(Header& h, std::vector<uint8_t>& payload) {
        if (m_inbox.size() == kMaxQueuedMessages) m_server->WakeIo();
        h = m_inbox.front().first;
        payload = std::move(m_inbox.front().second);
        m_inbox.pop_front();
    }

    // Server (mutex held): hands the connection to the executing thread.
    void MarkReady() {
        if (!m_queued) {
            m_queued = true;
            m_server->ready.push_back(shared_from_this());
        }
        m_server->changed.notify_all();
    }

    // Server: a message for the peer goes out now as far as the peer takes it,
    // the rest with the I/O thread.
    bool Queue(const Header& h, const std::vector<uint8_t>& payload) {
        std::lock_guard<std::mutex> lock(m_server->mutex);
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

    void Handle(const Header& h, const std::vector<uint8_t>& message) {
        switch (MessageType(h.type)) {
        case MessageType::Request: ServeRequest(h.callId, message); break;
        case MessageType::Create: ServeCreate(h.callId, message); break;
        case MessageType::Query: ServeQuery(h.callId, message); break;
        case MessageType::Release: {
            Reader r(message.data(), message.size());
            const uint64_t id = r.Pod<uint64_t>();
            const uint32_t count = r.Pod<uint32_t>();
            if (r.Ok()) ReleaseExport(id, count);
            break;
        }
        default: break;  // a stray reply: its caller gave up
        }
    }

    // The reply head: the HRESULT and, for a failure, the thread's error information
    // when the object supports it for the interface.
    static void WriteReplyHead(Writer& w, HRESULT hr, IUnknown* object, const IID& iid) {
        w.Long(hr);
        IErrorInfo* info = nullptr;
        bool supported = false;
        if (FAILED(hr) && object) {
            ISupportErrorInfo* support = nullptr;
            if (SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) &&
                support) {
                supported = support->InterfaceSupportsErrorInfo(iid) == S_OK;
                support->Release();
            }
        }
        if (FAILED(hr)) GetErrorInfo(0, &info);
        if (!supported && info) {
            info->Release();
            info = nullptr;
        }
        w.Present(info);
        if (!info) return;
        BSTR description = nullptr, source = nullptr;
        GUID guid = GUID_NULL;
        info->GetDescription(&description);
        info->GetSource(&source);
        info->GetGUID(&guid);
        w.Bstr(description);
        w.Pod(guid);
        w.Bstr(source);
        SysFreeString(description);
        SysFreeString(source);
        info->Release();
    }

    void ServeRequest(uint64_t callId, const std::vector<uint8_t>& message) {
        Reader in(message.data(), message.size(), this);
        const uint64_t id = in.Pod<uint64_t>();
        const IID iid = in.Pod<GUID>();
        const uint32_t slot = in.Pod<uint32_t>();
        Writer out(this);
        HRESULT hr = S_OK;
        const InterfaceEntry* entry = in.Ok() ? FindInterface(iid) : nullptr;
        void* object = entry ? Exported(id, iid) : nullptr;
        if (!in.Ok()) {
            hr = RPC_E_INVALID_DATA;
        } else if (!entry || !object) {
            hr = RPC_E_INVALID_OBJECT;
        } else if (slot >= entry->info->slots.size()) {
            hr = DISP_E_BADINDEX;
        }
        Writer values(this);
        if (hr == S_OK) {
            SetErrorInfo(0, nullptr);
            hr = entry->stub(static_cast<IUnknown*>(object), slot, in, values);
        }
        WriteReplyHead(out, hr, static_cast<IUnknown*>(object), iid);
        if (object) static_cast<IUnknown*>(object)->Release();
        const auto& v = values.Bytes();
        out.Raw(v.data(), v.size());
        Send(MessageType::Reply, callId, out.Bytes());
    }

    void ServeQuery(uint64_t callId, const std::vector<uint8_t>& message) {
        Reader in(message.data(), message.size(), this);
        const uint64_t id = in.Pod<uint64_t>();
        const IID iid = in.Pod<GUID>();
        Writer out(this);
        HRESULT hr = in.Ok() ? S_OK : RPC_E_INVALID_DATA;
        void* object = nullptr;
        if (hr == S_OK && !FindInterface(iid)) hr = E_NOINTERFACE;
        if (hr == S_OK) {
            object = Exported(id, IID_IUnknown);
            if (!object) {
                hr = RPC_E_INVALID_OBJECT;
            } else {
                IUnknown* unknown = static_cast<IUnknown*>(object);
                object = nullptr;
                hr = unknown->QueryInterface(iid, &object);
                unknown->Release();
            }
        }
        out.Long(hr);
        out.Present(nullptr);
        if (FAILED(out.Object(SUCCEEDED(hr) ? static_cast<IUnknown*>(object) : nullptr, iid))) out.Pod<uint8_t>(0);
        if (object) static_cast<IUnknown*>(object)->Release();
        Send(MessageType::Reply, callId, out.Bytes());
    }

    void ServeCreate(uint64_t callId, const std::vector<uint8_t>& message) {
        Reader in(message.data(), message.size(), this);
        const CLSID clsid = in.Pod<GUID>();
        const IID iid = in.Pod<GUID>();
        Writer out(this);
        HRESULT hr = in.Ok() ? S_OK : RPC_E_INVALID_DATA;
        IUnknown* object = nullptr;
        if (hr == S_OK && !FindInterface(iid)) hr = E_NOINTERFACE;
        if (hr == S_OK) {
            IUnknown* classObject = ::rechnova::detail::FindRegisteredClassObject(clsid, CLSCTX_LOCAL_SERVER);
            IClassFactory* factory = nullptr;
            if (!classObject) {
                hr = REGDB_E_CLASSNOTREG;
            } else {
                hr = classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
                classObject->Release();
            }
            if (SUCCEEDED(hr) && factory) {
                SetErrorInfo(0, nullptr);
                hr = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object));
                factory->Release();
            }
        }
        WriteReplyHead(out, hr, object, iid);
        Writer values(this);
        if (SUCCEEDED(hr) && object) {
            HRESULT exported = values.Object(object, iid);
            if (FAILED(exported)) {
                values.Bytes().clear();
                values.Pod<uint8_t>(0);
            }
        } else {
            values.Pod<uint8_t>(0);
        }
        if (object) object->Release();
        const auto& v = values.Bytes();
        out.Raw(v.data(), v.size());
        Send(MessageType::Reply, callId, out.Bytes());
    }

    int m_fd;
    ServerState* m_server;
    uid_t m_peerUid = uid_t(-1);
    pid_t m_peerPid = 0;
    std::atomic<bool> m_closed{false};
    std::mutex m_writeMutex;  // client: one message at a time
    FrameReader m_reader;     // client: the calling thread's; server: the I/O thread's
    // Server, guarded by the server's mutex: messages for the executing thread,
    // output for the peer (m_outSent bytes of it gone), whether in the ready queue.
    std::deque<std::pair<Header, std::vector<uint8_t>>> m_inbox;
    std::vector<uint8_t> m_outbox;
    size_t m_outSent = 0;
    Clock::time_point m_outputSince{};
    bool m_queued = false;
    std::recursive_mutex m_callMutex;  // one round trip (and the serving inside it) at a time
    uint64_t m_nextCallId = 0;         // guarded by m_callMutex
    std::mutex m_tableMutex;           // guards the four tables below
    uint64_t m_nextExportId = 0;
    std::map<uint64_t, ExportEntry> m_exports;
    std::map<std::pair<const void*, GUID>, uint64_t, GuidLess> m_exportKeys;
    std::map<uint64_t, ImportEntry> m_imports;
};

// ================================================================ wire values

void Writer::Bstr(BSTR text) {
    Pod<uint8_t>(text ? 1 : 0);
    if (!text) return;
    const uint32_t length = SysStringLen(text);
    Pod(length);
    Raw(text, length * sizeof(wchar_t));
}

HRESULT Writer::Object(IUnknown* object, const IID& iid) {
    if (!object) {
        Pod<uint8_t>(0);
        return S_OK;
    }
    if (!m_connection) return E_UNEXPECTED;
    IRpcProxy* proxy = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IRpcProxy, reinterpret_cast<void**>(&proxy))) && proxy) {
        ProxyCore* core = proxy->Core();
        const bool peers = core->connection.get() == m_connection;
        const uint64_t id = core->id;
        proxy->Release();
        if (peers) {  // the peer's own object goes back as the peer's id
            Pod<uint8_t>(2);
            Pod(id);
            return S_OK;
        }
    }
    if (!FindInterface(iid)) return E_NOINTERFACE;
    uint64_t id = 0;
    HRESULT hr = m_connection->Export(object, iid, &id);
    if (FAILED(hr)) return hr;
    Pod<uint8_t>(1);
    Pod(id);
    return S_OK;
}

BSTR Reader::Bstr() {
    if (!Pod<uint8_t>()) return nullptr;
    const uint32_t length = Pod<uint32_t>();
    if (!m_ok || (m_size - m_pos) / sizeof(wchar_t) < length) {
        m_ok = false;
        return nullptr;
    }
    BSTR text = SysAllocStringLen(reinterpret_cast<const wchar_t*>(m_data + m_pos), length);
    m_pos += length * sizeof(wchar_t);
    if (!text) Fail(E_OUTOFMEMORY);
    return text;
}

void* Reader::Object(const IID& iid) {
    const uint8_t tag = Pod<uint8_t>();
    if (!m_ok || tag == 0) return nullptr;
    const uint64_t id = Pod<uint64_t>();
    if (!m_ok || !m_connection || tag > 2) {
        Fail(RPC_E_INVALID_DATA);
        return nullptr;
    }
    // tag 2: one of ours coming back, looked up in the export table (never taken as an address)
    void* object = tag == 2 ? m_connection->Exported(id, iid) : m_connection->Import(id, iid);
    if (!object) Fail(tag == 2 ? RPC_E_INVALID_OBJECT : E_NOINTERFACE);
    return object;
}

// ================================================================ proxies

ProxyCore::ProxyCore(std::shared_ptr<Connection> c, uint64_t i, const IID& itf)
    : connection(std::move(c)), id(i), iid(itf) {}

ProxyCore::~ProxyCore() = default;

Writer ProxyCore::MakeWriter() {
    Writer w(connection.get());
    w.Pod(id);
    w.Pod(iid);
    return w;
}

HRESULT ProxyCore::Call(uint32_t slot, Writer& args, std::vector<uint8_t>& reply, std::unique_ptr<Reader>& out) {
    // args starts with id and IID (MakeWriter); the slot goes in after them.
    auto& bytes = args.Bytes();
    const size_t head = sizeof(uint64_t) + sizeof(GUID);
    bytes.insert(bytes.begin() + head, reinterpret_cast<const uint8_t*>(&slot),
                 reinterpret_cast<const uint8_t*>(&slot) + sizeof slot);
    if (connection->Closed()) return RPC_E_DISCONNECTED;
    if (const HRESULT hr = connection->RoundTrip(MessageType::Request, bytes, reply); FAILED(hr)) return hr;
    out = std::make_unique<Reader>(reply.data(), reply.size(), connection.get());
    const HRESULT hr = out->Long();
    if (out->Present()) {
        BSTR description = out->Bstr();
        const GUID guid = out->Pod<GUID>();
        BSTR source = out->Bstr();
        ICreateErrorInfo* create = nullptr;
        if (out->Ok() && SUCCEEDED(CreateErrorInfo(&create)) && create) {
            create->SetDescription(description ? description : const_cast<wchar_t*>(L""));
            create->SetGUID(guid);
            create->SetSource(source ? source : const_cast<wchar_t*>(L""));
            IErrorInfo* info = nullptr;
            if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
                SetErrorInfo(0, info);
                info->Release();
            }
            create->Release();
        }
        SysFreeString(description);
        SysFreeString(source);
    }
    if (!out->Ok()) {
        out.reset();
        return RPC_E_INVALID_DATA;
    }
    return hr;
}

bool ProxyFinalRelease(ProxyCore& core) {
    core.connection->ForgetImport(&core);
    Writer w;
    w.Pod<uint64_t>(core.id);
    w.Pod<uint32_t>(core.remoteRefs.load());
    core.connection->Send(MessageType::Release, 0, w.Bytes());
    return true;
}

HRESULT RemoteQueryInterface(ProxyCore& core, REFIID riid, void** ppv) {
    if (!FindInterface(riid) || core.connection->Closed()) return E_NOINTERFACE;
    Writer w(core.connection.get());
    w.Pod(core.id);
    w.Pod(riid);
    std::vector<uint8_t> reply;
    if (FAILED(core.connection->RoundTrip(MessageType::Query, w.Bytes(), reply))) return E_NOINTERFACE;
    Reader r(reply.data(), reply.size(), core.connection.get());
    HRESULT hr = r.Long();
    r.Present();
    void* object = r.Object(riid);
    if (!r.Ok() || FAILED(hr) || !object) {
        if (object) static_cast<IUnknown*>(object)->Release();
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    *ppv = object;
    return S_OK;
}

// ================================================================ interface registry

namespace {

// An object known only as IUnknown: its other interfaces are asked for across the connection.
class UnknownProxy final : public IRpcProxy {
public:
    UnknownProxy(std::shared_ptr<Connection> connection, uint64_t id) : m_core(std::move(connection), id, IID_IUnknown) {
        LiveObjectIncrement();
    }
    ~UnknownProxy() { LiveObjectDecrement(); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IRpcProxy)) {
            *ppv = static_cast<IRpcProxy*>(this);
            AddRef();
            return S_OK;
        }
        return RemoteQueryInterface(m_core, riid, ppv);
    }
    ULONG AddRef() override { return ULONG(++m_core.refs); }
    ULONG Release() override {
        const LONG left = --m_core.refs;
        if (left == 0 && ProxyFinalRelease(m_core)) delete this;
        return ULONG(left < 0 ? 0 : left);
    }
    ProxyCore* Core() override { return &m_core; }

private:
    ProxyCore m_core;
};

IUnknown* MakeUnknownProxy(std::shared_ptr<Connection> connection, uint64_t id) {
    auto* p = new (std::nothrow) UnknownProxy(std::move(connection), id);
    return p ? static_cast<IUnknown*>(p) : nullptr;
}

HRESULT UnknownStub(IUnknown*, uint32_t, Reader&, Writer&) { return DISP_E_BADINDEX; }

constexpr typeinfo::Interface kUnknownInfo = {"IUnknown", GUID{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "", {}};

// A deque: adding an entry leaves the addresses of the others as they are.
std::deque<InterfaceEntry>& Interfaces() {
    static std::deque<InterfaceEntry> entries = {{&IID_IUnknown, &kUnknownInfo, &MakeUnknownProxy, &UnknownStub}};
    return entries;
}

}  // namespace

void RegisterInterface(const InterfaceEntry& entry) {
    std::lock_guard<std::mutex> lock(g_interfacesMutex);
    // The first registration of an interface stays: entries are handed out by address.
    for (const InterfaceEntry& e : Interfaces())
        if (IsEqualIID(*e.iid, *entry.iid)) return;
    Interfaces().push_back(entry);
}

const InterfaceEntry* FindInterface(const IID& iid) {
    std::lock_guard<std::mutex> lock(g_interfacesMutex);
    for (const InterfaceEntry& e : Interfaces())
        if (IsEqualIID(*e.iid, iid)) return &e;
    return nullptr;
}

// ================================================================ folders

std::string RuntimeFolder() {
    const uid_t uid = ::geteuid();
    std::string base;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        struct stat st{};
        if (::lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) base = std::string(xdg) + "/rechnova";
    }
    if (base.empty()) base = "/tmp/rechnova-" + std::to_string(uid);
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    // Never a link, a folder of another user or one that others can enter.
    if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 0077) != 0)
        return {};
    return base;
}

std::string SocketPath(REFCLSID clsid) {
    const std::string folder = RuntimeFolder();
    if (folder.empty()) return {};
    return folder + "/" + ::rechnova::detail::WideToUtf8(GuidToString(clsid)) + ".sock";
}

namespace {

// The address of the socket at `path`. A path longer than an address holds is
// reached through a descriptor of its folder (/proc/self/fd/N/name), so the
// socket's folder may be as long as a path may be.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path) {
        std::memset(&m_address, 0, sizeof m_address);
        m_address.sun_family = AF_UNIX;
        std::string target = path;
        if (path.size() >= sizeof m_address.sun_path) {
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos || slash == 0) return;
            m_folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (m_folder < 0) return;
            target = "/proc/self/fd/" + std::to_string(m_folder) + path.substr(slash);
        }
        if (path.empty() || target.size() >= sizeof m_address.sun_path) return;
        std::memcpy(m_address.sun_path, target.c_str(), target.size() + 1);
        m_ok = true;
    }
    ~SocketAddress() {
        if (m_folder >= 0) ::close(m_folder);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool Ok() const { return m_ok; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t Size() const { return sizeof m_address; }

private:
    sockaddr_un m_address;
    int m_folder = -1;
    bool m_ok = false;
};

// A connected socket (non-blocking) to path, or -1. A server whose queue of
// waiting connections is full is tried again until `wait` has passed.
int ConnectTo(const std::string& path, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    SocketAddress address(path);
    if (!address.Ok()) return -1;
    const auto until = Clock::now() + wait;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (::connect(fd, address.Get(), address.Size()) == 0) return fd;
        const int error = errno;
        ::close(fd);
        if (error != EAGAIN || Clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CloseListener(Listener& l) {
    if (l.fd >= 0) {
        ::close(l.fd);
        ::unlink(l.path.c_str());  // ours: we hold the lock
    }
    if (l.lockFd >= 0) ::close(l.lockFd);
    l.fd = l.lockFd = -1;
}

}  // namespace

// ================================================================ server side (called by activation.cpp)

}  // namespace rechnova::rpc

namespace rechnova::detail {

using namespace rechnova::rpc;

HRESULT OpenLocalServer(REFCLSID clsid, DWORD cookie) {
    const std::string path = SocketPath(clsid);
    if (path.empty()) return CO_E_SERVER_EXEC_FAILURE;
    Listener l{clsid, cookie, path};
    l.lockFd = ::open((path.substr(0, path.size() - 5) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                      0600);
    if (l.lockFd < 0) return CO_E_SERVER_EXEC_FAILURE;
    // One server per class: a second one waits while the first is going, and
    // gives way to one that serves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::flock(l.lockFd, LOCK_EX | LOCK_NB) != 0) {
        int probe = ConnectTo(path);
        if (probe >= 0 || std::chrono::steady_clock::now() > until) {
            if (probe >= 0) ::close(probe);
            ::close(l.lockFd);
            return CO_E_SERVER_EXEC_FAILURE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SocketAddress address(path);
    ::unlink(path.c_str());
    l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0 || !address.Ok() || ::bind(l.fd, address.Get(), address.Size()) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(l.fd, SOMAXCONN) != 0) {
        CloseListener(l);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    ServerState& s = Server();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listeners.push_back(l);
    return S_OK;
}

void CloseLocalServer(DWORD cookie) {
    ServerState& s = Server();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.listeners.begin(); it != s.listeners.end(); ++it) {
        if (it->cookie == cookie) {
            CloseListener(*it);
            s.listeners.erase(it);
            return;
        }
    }
}

}  // namespace rechnova::detail

namespace rechnova::rpc {

namespace {

// Takes the waiting connections of a listener. Out of descriptors, one kept in
// reserve takes each waiting connection and closes it at once: its client gets
// an answer (the end of the connection), and the listener stops reporting
// connections that no accept can take.
void AcceptAll(ServerState& s, int listener, int& spare) {
    const uid_t self = ::geteuid();
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            auto connection = std::make_shared<Connection>(fd, &s);
            if (connection->PeerUid() != self) continue;  // another user: closed by the destructor
            std::lock_guard<std::mutex> lock(s.mutex);
            s.connections.push_back(std::move(connection));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && spare >= 0) {
            ::close(spare);
            fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) continue;
        }
        return;
    }
}

// The server's I/O thread: accepts, reads frames into the connections' queues,
// writes their output, drops a connection that breaks the protocol or stalls.
void ServeIo(ServerState& s) {
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Connection>> connections;
    for (;;) {
        fds.clear();
        connections.clear();
        size_t listenerCount = 0;
        auto next = Clock::time_point::max();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.quit) break;
            fds.push_back({s.wakeFd, POLLIN, 0});
            // Out of descriptors with none in reserve: new connections wait a little.
            if (spare >= 0 || (spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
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
        const int wait = next == Clock::time_point::max() ? -1 : std::max(PollWait(next), 1);
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(s.wakeFd, &count, sizeof count);
        }
        for (size_t i = 1; i <= listenerCount; ++i)
            if (fds[i].revents & POLLIN) AcceptAll(s, fds[i].fd, spare);
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (size_t k = 0; k < connections.size(); ++k) {
            const short revents = fds[1 + listenerCount + k].revents;
            auto& c = connections[k];
            bool keep = !c->Closed();
            if (keep && (revents & POLLIN)) keep = c->ReadFrames();
            if (keep && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) keep = false;
            if (keep && (revents & POLLOUT)) keep = c->Flush();
            if (keep) keep = !c->Overdue(now);
            if (!keep) {
                std::erase(s.connections, c);
                c->Drop();
            }
        }
    }
    if (spare >= 0) ::close(spare);
}

}  // namespace

int RunMessageLoop() {
    ServerState& s = Server();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.listeners.empty()) return -1;
        if (s.wakeFd < 0) s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s.wakeFd < 0) return -1;
    }
    std::thread io;
    try {
        io = std::thread([&s] { ServeIo(s); });
    } catch (...) {
        return -1;
    }
    // Every call is executed here, one at a time, connections taking turns.
    for (;;) {
        std::shared_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.changed.wait(lock, [&s] { return s.quit || !s.ready.empty(); });
            if (s.quit) break;
            c = std::move(s.ready.front());
            s.ready.pop_front();
            c->TakenFromReady();
        }
        if (!c->ServeOne()) {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                std::erase(s.connections, c);
            }
            c->Close();  // releases what the client held
            continue;
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        c->ReadyAgain();
    }
    s.WakeIo();
    io.join();
    std::vector<std::shared_ptr<Connection>> left;
    std::deque<std::shared_ptr<Connection>> ready;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (Listener& l : s.listeners) {
            ::close(l.fd);
            ::unlink(l.path.c_str());
            l.fd = -1;
        }
        left.swap(s.connections);
        ready.swap(s.ready);
    }
    for (auto& c : left) c->Close();
    for (auto& c : ready) c->Close();
    return 0;
}

void PostQuit() {
    ServerState& s = Server();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quit = true;
    s.changed.notify_all();
    s.WakeIo();
}

size_t ConnectionCount() {
    ServerState& s = Server();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.connections.size();
}

// ================================================================ client side

namespace {

std::mutex g_clientMutex;
std::map<std::string, std::shared_ptr<Connection>>& ClientConnections() {
    static auto* connections = new std::map<std::string, std::shared_ptr<Connection>>;
    return *connections;
}

// How long a client waits for a started server's socket.
std::chrono::milliseconds StartTimeout() {
    if (const char* text = std::getenv("RECHNOVA_SERVER_START_TIMEOUT_MS")) {
        const long ms = std::strtol(text, nullptr, 10);
        if (ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(30000);
}

std::shared_ptr<Connection> Connected(int fd) {
    auto connection = std::make_shared<Connection>(fd);
    if (connection->PeerUid() != ::geteuid()) return nullptr;  // a socket of another user is no server of ours
    return connection;
}

// Starts `program -Embedding` detached (its own session, not our child) and
// returns a descriptor that reads end of file when the program has ended; -1
// when it could not be started.
int StartServer(const std::string& program) {
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(alive[0]);
        ::close(alive[1]);
        return -1;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const pid_t server = ::fork();
        if (server != 0) ::_exit(server < 0 ? 1 : 0);
        // The program gets none of the client's descriptors: /dev/null as 0, 1
        // and 2 (a pipe that the client writes to ends with the client), the
        // write end of `alive` as 3 (it keeps it until it ends), nothing else.
        // Both first go above the descriptors that they are to become.
        const int null = ::open("/dev/null", O_RDWR);
        const int high = null < 0 ? -1 : ::fcntl(null, F_DUPFD, 10);
        const int keep = ::fcntl(alive[1], F_DUPFD, 10);
        if (high < 0 || keep < 0) ::_exit(127);
        for (int fd = 0; fd < 3; ++fd)
            if (::dup2(high, fd) != fd) ::_exit(127);
        if (::dup2(keep, 3) != 3) ::_exit(127);
        if (::close_range(4, ~0u, 0) != 0) {
            struct rlimit limit{};
            const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                   ? std::min<rlim_t>(limit.rlim_cur, 1u << 20)
                                   : 1u << 16;
            for (rlim_t fd = 4; fd < top; ++fd) ::close(int(fd));
        }
        char embedding[] = "-Embedding";
        char* const argv[] = {const_cast<char*>(program.c_str()), embedding, nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ::close(alive[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(alive[0]);
        return -1;
    }
    return alive[0];
}

std::shared_ptr<Connection> ConnectOrStart(REFCLSID clsid, HRESULT* hr) {
    const std::string path = SocketPath(clsid);
    if (path.empty()) {
        *hr = CO_E_SERVER_EXEC_FAILURE;
        return nullptr;
    }
    if (int fd = ConnectTo(path, CallTimeout()); fd >= 0) return Connected(fd);
    std::optional<std::wstring> program =
        registry::GetValue(L"CLSID\\" + GuidToString(clsid) + L"\\LocalServer32");
    if (!program || program->empty()) {
        *hr = REGDB_E_CLASSNOTREG;
        return nullptr;
    }
    const int alive = StartServer(::rechnova::detail::WideToUtf8(*program));
    if (alive < 0) {
        *hr = CO_E_SERVER_EXEC_FAILURE;
        return nullptr;
    }
    const auto until = std::chrono::steady_clock::now() + StartTimeout();
    std::shared_ptr<Connection> connection;
    while (!connection) {
        if (int fd = ConnectTo(path); fd >= 0) {
            connection = Connected(fd);
            break;
        }
        if (std::chrono::steady_clock::now() > until) break;
        pollfd p{alive, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {  // the program ended: one last look for its socket
            if (int fd = ConnectTo(path); fd >= 0) connection = Connected(fd);
            break;
        }
    }
    ::close(alive);
    if (!connection) *hr = CO_E_SERVER_EXEC_FAILURE;
    return connection;
}

// The class object of a local server in the client: creations go over the connection.
class LocalClassFactory final : public rechnova::ClassFactoryBase {
public:
    explicit LocalClassFactory(const CLSID& clsid) : m_clsid(clsid) {}

    HRESULT LockServer(BOOL) override { return S_OK; }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        if (!FindInterface(riid)) return E_NOINTERFACE;
        // A server that is just going closes the connection unanswered: start anew once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            HRESULT hr = S_OK;
            std::shared_ptr<Connection> connection = ClientConnection(m_clsid, &hr, attempt > 0);
            if (!connection) return hr;
            Writer w(connection.get());
            w.Pod(m_clsid);
            w.Pod(riid);
            std::vector<uint8_t> reply;
            hr = connection->RoundTrip(MessageType::Create, w.Bytes(), reply);
            if (hr == RPC_E_TIMEOUT) return hr;  // a server that does not answer is not started anew
            if (FAILED(hr)) continue;
            Reader r(reply.data(), reply.size(), connection.get());
            hr = r.Long();
            if (r.Present()) {  // error information of a failed creation
                BSTR description = r.Bstr();
                const GUID guid = r.Pod<GUID>();
                BSTR source = r.Bstr();
                ::rechnova::detail::SetThreadError(source ? source : L"", description ? description : L"", guid);
                SysFreeString(description);
                SysFreeString(source);
            }
            void* object = r.Object(riid);
            if (!r.Ok()) return RPC_E_INVALID_DATA;
            if (SUCCEEDED(hr) && !object) hr = E_UNEXPECTED;
            if (FAILED(hr)) {
                if (object) static_cast<IUnknown*>(object)->Release();
                return hr;
            }
            *ppv = object;
            return hr;
        }
        return CO_E_SERVER_EXEC_FAILURE;
    }

    static std::shared_ptr<Connection> ClientConnection(REFCLSID clsid, HRESULT* hr, bool fresh) {
        const std::string key = ::rechnova::detail::WideToUtf8(GuidToString(clsid));
        std::lock_guard<std::mutex> lock(g_clientMutex);
        auto& connections = ClientConnections();
        auto it = connections.find(key);
        if (it != connections.end() && !fresh && !it->second->Closed()) return it->second;
        std::shared_ptr<Connection> connection = ConnectOrStart(clsid, hr);
        if (connection) connections[key] = connection;
        return connection;
    }

private:
    CLSID m_clsid;
};

}  // namespace

HRESULT GetLocalClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    // A class is served locally when a server of it is running or a program is registered for it.
    const std::string path = SocketPath(clsid);
    const bool running = !path.empty() && ::access(path.c_str(), F_OK) == 0;
    if (!running) {
        std::optional<std::wstring> program =
            registry::GetValue(L"CLSID\\" + GuidToString(clsid) + L"\\LocalServer32");
        if (!program || program->empty()) return REGDB_E_CLASSNOTREG;
    }
    auto* factory = new (std::nothrow) LocalClassFactory(clsid);
    if (!factory) return E_OUTOFMEMORY;
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

void DisconnectAll() {
    std::map<std::string, std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(g_clientMutex);
        connections.swap(ClientConnections());
    }
    for (auto& [key, c] : connections) c->Close();
}

pid_t ServerProcessId(REFCLSID clsid) {
    const std::string key = ::rechnova::detail::WideToUtf8(GuidToString(clsid));
    std::lock_guard<std::mutex> lock(g_clientMutex);
    auto& connections = ClientConnections();
    auto it = connections.find(key);
    return it == connections.end() || it->second->Closed() ? 0 : it->second->PeerPid();
}

}  // namespace rechnova::rpc
