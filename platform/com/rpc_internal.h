// What the sources of the calls across processes share (rpc*.cpp): frames,
// the server's state and the connection; not part of the public headers.
#pragma once

#include <rechnova/rpc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace rechnova::rpc {

// ================================================================ frames (rpc_framing.cpp)
//
// A message is a header (payload size, type, call id) and its payload:
//   Request    object id, IID, slot, arguments
//   Reply      HRESULT, error information (flag, description, IID, source), [out] values
//   Release    object id, count of references the sender drops
//   Create     CLSID, IID: a new object of a registered class (answered by a Reply
//              whose [out] value is the object)
//   Query      object id, IID: QueryInterface of an exported object (answered by a
//              Reply whose [out] value is the object as that interface)
//   KeepAlive  (payload ignored): a client that waits for a reply asks whether
//              the server lives; the server's I/O thread answers at once, while
//              any call runs, with
//   Alive      (no payload) under the KeepAlive's call id.
// A peer ignores a message of a type it does not know: a server without
// keep-alives leaves its clients the plain call time-out.
enum class MessageType : uint8_t { Request = 1, Reply = 2, Release = 3, Create = 4, Query = 5, KeepAlive = 6, Alive = 7 };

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

// How long a call waits for a sign of life of the peer before it gives up:
// RECHNOVA_CALL_TIMEOUT_MS (milliseconds, at most 30 days), else ten minutes.
std::chrono::milliseconds CallTimeout();
// How long a waiting client lets the server be silent before it sends a
// KeepAlive: a quarter of the call time-out, at most 5 s.
std::chrono::milliseconds KeepAliveInterval(std::chrono::milliseconds callTimeout);

// Milliseconds for poll() until `until`, rounded up.
int PollWait(Clock::time_point until);

// Writes all bytes by `until`; false on failure or time-out.
bool WriteAll(int fd, const void* data, size_t size, Clock::time_point until);

// Assembles frames from a socket without blocking: the header, then the payload,
// which grows as its bytes arrive (an announced size alone allocates nothing).
class FrameReader {
public:
    enum class Step { More, Frame, Failed };

    // Reads what has arrived, up to the end of one frame.
    Step Read(int fd);
    // The complete frame; the reader starts on the next one.
    void Take(Header& h, std::vector<uint8_t>& payload);
    // Whether a frame has begun, and when.
    bool Started() const { return m_got > 0; }
    Clock::time_point StartedAt() const { return m_started; }

private:
    Header m_header{};
    size_t m_got = 0;
    std::vector<uint8_t> m_payload;
    Clock::time_point m_started{};
};

// ================================================================ the server's state (rpc_connection.cpp)

class Connection;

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
    std::thread::id executor;                               // the thread that executes the calls

    void WakeIo();
};

ServerState& Server();

// The server's I/O thread (rpc_connection.cpp): accepts, reads frames into the
// connections' queues, answers keep-alives, writes the connections' output,
// drops a connection that breaks the protocol or stalls.
void ServeIo(ServerState& s);

// The executing thread (rpc_calls.cpp). A connection of the ready queue that
// `waiting` may let go first: not `waiting` itself and none whose message is
// in execution further up the stack (a connection's messages are executed in
// their order, one after the other); taken out of the queue, or null.
// Server mutex held.
std::shared_ptr<Connection> TakeReady(ServerState& s, const Connection* waiting);
// Executes one queued message of `c` and puts it back in the ready queue while
// more wait; a connection that is gone is dropped with what its peer held.
void ServeTurn(ServerState& s, std::shared_ptr<Connection> c);

// ================================================================ connection

struct GuidLess {
    bool operator()(const std::pair<const void*, GUID>& a, const std::pair<const void*, GUID>& b) const {
        if (a.first != b.first) return a.first < b.first;
        return std::memcmp(&a.second, &b.second, sizeof(GUID)) < 0;
    }
};

// One socket to a peer. Its transport (rpc_connection.cpp): a client's
// connection does its own reading and writing; a server's (`server` given) has
// them done by the server's I/O thread and its calls queued for the executing
// thread. Its calls and tables (rpc_calls.cpp): the messages it executes, the
// objects it exported to the peer and the proxies of the peer's objects.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(int fd, ServerState* server = nullptr);
    ~Connection();

    uid_t PeerUid() const { return m_peerUid; }
    pid_t PeerPid() const { return m_peerPid; }
    bool Closed() const { return m_closed.load(); }
    int Fd() const { return m_fd; }

    // ------------------------------------------------------------ transport
    bool Send(MessageType type, uint64_t callId, const std::vector<uint8_t>& payload);
    // Waits for one message: S_OK, RPC_E_DISCONNECTED when the connection is
    // gone, RPC_E_TIMEOUT (the connection is then dropped) when the peer gave
    // no sign of life within the call time-out. A client asks a silent server
    // whether it lives (KeepAlive): each Alive renews the time-out, so a call
    // that runs long in a live server is waited for. On the server's executing
    // thread the other connections' calls are executed meanwhile (TakeReady).
    HRESULT Receive(Header& h, std::vector<uint8_t>& payload);
    // One call: send, then serve the peer's messages until the reply comes.
    HRESULT RoundTrip(MessageType type, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply);

    // ------------------------------------------------------------ server I/O (the I/O thread; server mutex held)
    // The poll events wanted; `next` is lowered to this connection's next deadline.
    short Events(Clock::time_point& next) const;
    // Reads the frames that have arrived into the queue; false when the connection is to be dropped.
    bool ReadFrames();
    // Writes what the peer takes of the waiting output; false when the connection is to be dropped.
    bool Flush();
    // A frame that did not complete, or output that did not move, in time.
    bool Overdue(Clock::time_point now) const;
    // The connection is gone: the executing thread releases what the peer held.
    void Drop();

    // ------------------------------------------------------------ the executing thread's turns
    // Server: executes one queued message, when there is one; false when the connection is gone.
    bool ServeOne();
    // Server mutex held: out of the ready queue; back into it while messages wait.
    void TakenFromReady() { m_queued = false; }
    void ReadyAgain() {
        if (!m_inbox.empty()) MarkReady();
    }
    // Server mutex held: a message of this connection is in execution.
    bool Busy() const { return m_busy > 0; }

    // ------------------------------------------------------------ export table
    // The id under which `object` (as iid) is sent; one more reference for the peer.
    HRESULT Export(IUnknown* object, const IID& iid, uint64_t* id);
    // The exported object `id` as iid, with a reference; null for an unknown id.
    void* Exported(uint64_t id, const IID& iid);
    void ReleaseExport(uint64_t id, uint32_t count);

    // ------------------------------------------------------------ imports
    // The proxy of the peer's object `id` as iid, with a reference.
    void* Import(uint64_t id, const IID& iid);
    void ForgetImport(ProxyCore* core);

    // Releases everything the peer held; proxies of the peer's objects answer RPC_E_DISCONNECTED.
    void Close();
    size_t ExportCount();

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

    void MarkBroken();
    // Server (mutex held): the first queued message. A full queue that gets
    // room again has the I/O thread read the connection again.
    void TakeQueued(Header& h, std::vector<uint8_t>& payload);
    // Server (mutex held): hands the connection to the executing thread.
    void MarkReady();
    // Server: a message for the peer goes out now as far as the peer takes it,
    // the rest with the I/O thread.
    bool Queue(const Header& h, const std::vector<uint8_t>& payload);
    bool QueueLocked(const Header& h, const std::vector<uint8_t>& payload);

    void Handle(const Header& h, const std::vector<uint8_t>& message);
    void ServeRequest(uint64_t callId, const std::vector<uint8_t>& message);
    void ServeQuery(uint64_t callId, const std::vector<uint8_t>& message);
    void ServeCreate(uint64_t callId, const std::vector<uint8_t>& message);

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
    int m_busy = 0;  // messages of this connection in execution (nested through call-backs)
    std::recursive_mutex m_callMutex;  // one round trip (and the serving inside it) at a time
    uint64_t m_nextCallId = 0;         // guarded by m_callMutex
    std::mutex m_tableMutex;           // guards the four tables below
    uint64_t m_nextExportId = 0;
    std::map<uint64_t, ExportEntry> m_exports;
    std::map<std::pair<const void*, GUID>, uint64_t, GuidLess> m_exportKeys;
    std::map<uint64_t, ImportEntry> m_imports;
};

}  // namespace rechnova::rpc
