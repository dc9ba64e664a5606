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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <ctime>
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
//   KeepAlive  (payload ignored): a client that waits for the reply to call id
//              N asks whether the server lives and what N is doing; the
//              server's polling thread answers at once, while any call runs, with
//   Alive      under the KeepAlive's call id: the call's state (CallState),
//              its steps (state changes) and a progress figure: for a queued
//              call the messages the server has executed, for a running one
//              the CPU time of the thread that runs it (ns). Empty from a
//              server that reports no state.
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
// A frame begun must be complete, and output waiting for the peer must move on, within this time;
// a new connection must have sent its first frame within it too.
constexpr std::chrono::seconds kIoTimeout{10};
// A server stops reading a connection while this much output waits for the
// peer, or this many of its messages or bytes wait for execution; it executes
// none of its messages while that much output waits.
constexpr size_t kMaxPendingOutput = 1u << 20;
constexpr size_t kMaxQueuedMessages = 16;
constexpr size_t kMaxQueuedBytes = 1u << 20;
// Connections a listener accepts per round of the I/O thread.
constexpr int kAcceptsPerRound = 32;
// Bytes the I/O thread reads from one connection per round: every connection
// with input is visited every round, whatever frame one of them sends.
constexpr size_t kReadPerRound = 256u << 10;
// The payload bytes of the frames that are coming (charged when their header
// announces them) and of the frames queued for execution, all connections
// together: a connection whose announced frame does not fit waits unread.
constexpr size_t kFrameBudget = 2 * size_t(kMaxMessage);
// Frames up to this size are read without waiting for room in the budget and
// are not charged to it (the queue bounds hold them): a keep-alive or a
// small call is read whatever large frames the others send.
constexpr size_t kUnchargedFrame = 64u << 10;
constexpr size_t Charge(size_t payload) { return payload > kUnchargedFrame ? payload : 0; }
// The largest frame of a connection that has sent no Create yet (or was
// refused): a Create and its answer's keep-alives are far smaller; a larger
// header ends the connection.
constexpr size_t kMaxFirstFrame = 1024;
// Connections that have not yet sent a Create or a Request: beyond this many
// the oldest of them goes. Refused connections waiting for their answer to go out.
constexpr size_t kMaxUnheard = 128;
constexpr size_t kMaxRefused = 16;
constexpr std::chrono::milliseconds kClientWaitSlice{50};
// Executing threads kept when idle; threads beyond retire after being idle this long.
constexpr int kPoolSize = 1;
constexpr std::chrono::milliseconds kRetireAfter{300};
// While the I/O thread executes turns itself, an idle executing thread stands
// by, waking this often: it takes over the sockets when one turn has run from
// one wake to the next (at once when the turn waits for a call-back).
constexpr std::chrono::milliseconds kStandBy{1};

using Clock = std::chrono::steady_clock;

// What a call is doing, as a keep-alive's answer tells it.
enum class CallState : uint8_t { Unknown = 0, Queued = 1, Running = 2, CallingBack = 3 };

struct AliveStatus {
    CallState state = CallState::Unknown;
    uint32_t steps = 0;
    uint64_t progress = 0;
    bool operator==(const AliveStatus&) const = default;
};

// How long a call waits for a sign of life of the peer before it gives up:
// RECHNOVA_CALL_TIMEOUT_MS (milliseconds, at most 30 days), else ten minutes.
std::chrono::milliseconds CallTimeout();
// How long a client waits for a call that makes no progress (the server
// reports it running without using CPU time, waiting for a call-back, or
// queued while it executes nothing, unchanged):
// RECHNOVA_CALL_PROGRESS_TIMEOUT_MS (at most 30 days), else ten minutes.
std::chrono::milliseconds ProgressTimeout();
// How long a waiting client lets the server be silent before it sends a
// KeepAlive: a quarter of the shorter time-out, at most 5 s.
std::chrono::milliseconds KeepAliveInterval(std::chrono::milliseconds callTimeout);
// The server's bounds: call-backs waited for at once (RECHNOVA_RPC_MAX_NESTING,
// default 64) and connections served at once (RECHNOVA_RPC_MAX_CONNECTIONS,
// default 256).
int MaxNesting();
size_t MaxConnections();

// Milliseconds for poll() until `until`, rounded up.
int PollWait(Clock::time_point until);

// Writes all bytes by `until`; false on failure or time-out.
bool WriteAll(int fd, const void* data, size_t size, Clock::time_point until);
// Writes a header and its payload, with one system call when the peer takes
// them; what the peer takes later within the call time-out.
bool WriteFrame(int fd, const Header& h, const std::vector<uint8_t>& payload);

// Assembles frames from a socket without blocking: the header, then the payload,
// whose room is reserved once the header has come (and, on a server, the frame
// has been let in) and which grows as its bytes arrive: neither zero-filled nor
// copied again, its pages touched only as its bytes come. What one read brings
// beyond the frame waits in a small buffer for the next.
class FrameReader {
public:
    // Room: a server's reader has the header of a frame whose payload it may
    // read only once the server has room for it (Grant).
    enum class Step { More, Frame, Failed, Room };

    // Reads what has arrived, up to the end of one frame; `wait`: the first
    // read waits for bytes (as long as the socket's receive time-out) rather
    // than taking only what is there; `budget`: bytes this call may still read
    // from the socket (lowered by what it reads), none when null.
    Step Read(int fd) { return Read(fd, m_wait, nullptr); }
    Step Read(int fd, bool wait, size_t* budget);
    // The complete frame; the reader starts on the next one.
    void Take(Header& h, std::vector<uint8_t>& payload);
    // Whether a frame has begun, and when; a frame that waited for room counts from its grant.
    bool Started() const { return m_got > 0; }
    Clock::time_point StartedAt() const { return m_started; }
    // The payload size of the frame begun, once its header is complete (else 0).
    size_t Announced() const { return m_got >= sizeof m_header ? m_header.size : 0; }
    // Whether bytes that were read wait in the buffer.
    bool Buffered() const { return m_bufferPos < m_bufferEnd; }
    // Whether the last read from the socket brought less than it asked for:
    // the socket had no more then.
    bool Drained() const { return m_drained; }
    // Reads wait for bytes (as long as the socket's receive time-out), not only take what is there.
    void WaitForBytes() { m_wait = true; }
    // A frame's payload is read only after Grant (Step::Room before).
    void AskForRoom() { m_askRoom = true; }
    void Grant() {
        m_granted = true;
        m_started = Clock::now();
    }
    // A header announcing more than `most` bytes fails the reader.
    void Limit(size_t most) { m_limit = most; }
    // Gives back the memory of a reader that reads no more.
    void Free() {
        m_buffer = {};
        m_payload = {};
        m_bufferPos = m_bufferEnd = 0;
    }

private:
    Header m_header{};
    size_t m_got = 0;
    size_t m_limit = kMaxMessage;
    std::vector<uint8_t> m_payload;
    Clock::time_point m_started{};
    bool m_wait = false;
    bool m_drained = false;
    bool m_askRoom = false;
    bool m_granted = false;
    std::vector<uint8_t> m_buffer;  // allocated once a frame's header has come
    size_t m_bufferPos = 0, m_bufferEnd = 0;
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

// The state of a thread that a call of the server leaves for the next: the
// COM error information and what the thread-state keepers save.
class TurnState {
public:
    // The calling thread's, left as it is.
    static std::shared_ptr<TurnState> Capture();
    // Makes it the calling thread's.
    void Apply() const;
    TurnState() = default;
    ~TurnState();
    TurnState(const TurnState&) = delete;
    TurnState& operator=(const TurnState&) = delete;

private:
    IErrorInfo* m_info = nullptr;
    std::vector<std::function<void()>> m_restores;
};

// A server's state and its one model (docs/DESIGN.md, "The out-of-process
// server"): one thread at a time reads the sockets (`io`): the thread that
// runs RunMessageLoop (`home`), or an executing thread standing in for it while
// it executes a turn. It accepts, takes frames into the connections' queues
// (where every bound is charged), answers keep-alives and writes what output
// waits. The executing threads take turns with the baton: one at a time
// executes a queued message; a thread whose call waits for a call-back's
// answer lets go of the baton meanwhile and takes it back before any new turn
// starts. A turn that is due when the home thread has read the sockets, with
// no call-back waited for, is executed by the home thread itself, an idle
// executing thread standing by (it takes over the sockets when the turn lasts
// or waits for a call-back); else an idle executing thread is woken, or one
// is added; threads beyond kPoolSize retire when idle for kRetireAfter. Each
// wake-up wakes one waiter: an idle thread (`work`), a thread whose call-back
// was answered (`batonFree`), or the threads waiting on one connection.
struct ServerState {
    std::mutex mutex;  // guards everything here and the queues of the server's connections
    std::condition_variable work;       // idle executing threads: a turn is due, or the end
    std::condition_variable batonFree;  // threads waiting to take the baton back
    std::vector<Listener> listeners;
    std::vector<std::shared_ptr<Connection>> connections;   // those that are polled
    std::deque<std::shared_ptr<Connection>> ready;          // with a message queued, or gone
    int wakeFd = -1;                                        // wakes the I/O thread
    int spareFd = -1;                                       // a descriptor kept for refusing when out of them
    bool quit = false;
    std::thread::id home;      // the thread that runs RunMessageLoop
    std::thread::id io;        // the thread that reads the sockets now: home, or the one standing in
    bool ioAway = false;       // home executes a turn of its own, and nobody reads the sockets
    bool handOver = false;     // that turn waits for a call-back: the sockets are to be taken over at once
    bool standing = false;     // an idle executing thread stands by for home's turns
    bool standIn = false;      // an executing thread reads the sockets for home
    bool ioWanted = false;     // home has ended its turn and wants the sockets back
    uint64_t homeTurns = 0;    // turns home has begun itself
    bool ending = false;       // the end has begun (listeners closed, idle connections dropped)
    std::condition_variable ioBack;  // home waits for the sockets back
    bool baton = false;        // a thread executes a call
    clockid_t batonClock{};    // the CPU clock of that thread
    int batonWaiters = 0;      // threads waiting for the baton (their call-back answered, or the end's check)
    int callingBack = 0;       // calls waiting for the answer to a call-back
    int executors = 0;         // executing threads
    int idle = 0;              // of them, waiting for a turn (or just started)
    size_t served = 0;         // connections served: they have sent a Create or a Request and were not refused
    size_t unheard = 0;        // connections that have sent neither yet
    size_t refused = 0;        // connections refused, their answer on the way
    size_t frameBytes = 0;     // of kFrameBudget: frames announced and not complete, and frames queued
    int roomWaiters = 0;       // connections whose announced frame waits for room in the budget
    uint64_t executed = 0;     // calls executed
    int maxNesting = 64;
    size_t maxConnections = 256;
    std::vector<std::thread> workers;  // the executing threads
    std::vector<std::thread> retired;  // ended ones, joined by the I/O thread
    // The turns follow one another as on one thread: the state the last turn
    // left (its thread's exception list, error information) goes to the next.
    std::shared_ptr<TurnState> carried;
    std::thread::id carrier;

    void WakeIo();
};

ServerState& Server();

// The model's invariants (server mutex held); checked in debug builds.
void CheckInvariants(const ServerState& s);

// One round of the thread that reads the sockets (rpc_connection.cpp; server
// mutex not held): waits for the sockets (not when home takes a turn that is
// due), accepts (kAcceptsPerRound at most per listener), reads frames into the
// connections' queues while they have room (kReadPerRound bytes at most per
// connection), answers keep-alives, writes the connections' output, drops a
// connection that breaks the protocol or stalls; then has a turn taken when
// one is due (home takes it after the round, HomeServes). It holds the server mutex
// across no system call and no payload copy: only to look at the queues and
// bounds, and to queue a complete frame.
void PollOnce(ServerState& s);

// The executing threads (rpc_calls.cpp). A connection of the ready queue that
// may go now: none whose message is in execution or whose call-back is
// waited for (a connection's messages are executed in their order, one after
// the other), nor one whose output waits beyond the bound; taken out of the
// queue, or null. Server mutex held.
std::shared_ptr<Connection> TakeReady(ServerState& s);
// Server mutex held: the connection is no longer polled (and counts no more against the bound).
void ForgetConnection(ServerState& s, const std::shared_ptr<Connection>& c);
// Whether the calling thread executes a call of the server (holds the baton).
bool HoldsBaton();
bool HasReady(const ServerState& s);
// Server mutex held: when a turn is due (a connection ready, the baton free and
// not asked for), an idle executing thread is woken, else one is started;
// none when the calling thread is home and takes the turn itself (HomeServes).
void EnsureExecutor(ServerState& s);
// Server mutex held: the calling thread is home, reads the sockets, and takes
// the turn that is due itself: no call-back is waited for (its answer is read
// by the thread that reads the sockets), an idle thread can stand by, the end
// has not begun.
bool HomeServes(const ServerState& s);
// Executes one queued message of `c` and puts it back in the ready queue while
// more wait; a connection that is gone is dropped with what its peer held.
void ServeTurn(ServerState& s, std::shared_ptr<Connection> c);

// The state of one call in execution on a server's connection (server mutex).
struct CallRecord {
    uint64_t callId;
    CallState state;
    uint32_t steps;
    clockid_t clock;       // the CPU clock of the thread that runs it
    CallRecord* outer;     // the call that the same thread executed before it
};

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
    // A client's connection (no `server`) waits for its replies in recv(),
    // which returns at least every kClientWaitSlice to look at the time-outs.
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
    // whether it lives and what its call `awaited` does (KeepAlive): each
    // Alive renews the time-out, and a call that makes progress is waited for
    // as long as it runs; one that makes none ends after the progress time-out.
    HRESULT Receive(Header& h, std::vector<uint8_t>& payload, uint64_t awaited = 0);
    // One call: send, then serve the peer's messages until the reply comes.
    // On a server's executing thread the baton goes to other calls while the
    // reply is awaited (at most MaxNesting such waits at once: beyond, the
    // call-back is refused with RPC_E_SERVERCALL_RETRYLATER).
    HRESULT RoundTrip(MessageType type, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply);

    // ------------------------------------------------------------ server I/O (the I/O thread)
    // Server mutex held: the poll events wanted; `next` is lowered to this connection's next deadline.
    short Events(Clock::time_point& next) const;
    // Server mutex not held: takes the frames that have arrived (kReadPerRound
    // bytes at most) while the queue and the output have room; the mutex only
    // to queue a complete frame. False when the connection is to be dropped.
    bool ReadFrames();
    // Server mutex held: whether more messages may be taken now: room in the queue and in the output.
    bool Readable() const {
        return m_inbox.size() < kMaxQueuedMessages && m_inboxBytes < kMaxQueuedBytes &&
               m_outPending.load() < kMaxPendingOutput;
    }
    // Server mutex held: input waits to be taken that the socket may not
    // report: bytes read earlier, or a frame whose room has come.
    bool InputWaiting() const;
    // Writes what the peer takes of the waiting output (server mutex not held);
    // false when the connection is to be dropped.
    bool Flush();
    bool OutputWaiting() const { return m_outPending.load() > 0; }
    // Server mutex held: a frame that did not complete, output that did not
    // move, or an object that was not had, in time; a refused connection that
    // has had its answer or its time.
    bool Overdue(Clock::time_point now) const;
    // Which bound the connection counts against (server mutex).
    enum class Place : uint8_t { Unheard, Served, Refused, None };
    Place Where() const { return m_place; }
    // Server mutex held: the connection is gone: nothing of it is read or
    // executed any more, its charges go back; Discard frees the rest.
    void Forget();
    // Server mutex not held, after Forget: its socket and buffers are freed;
    // the executing thread releases what the peer held.
    void Discard();
    // The end of the server: threads waiting for this connection's messages are told.
    void WakeReceivers() { m_arrived.notify_all(); }

    // ------------------------------------------------------------ the executing thread's turns
    // Server: executes one queued message, when there is one; false when the connection is gone.
    bool ServeOne();
    // Server mutex held: out of the ready queue; back into it while messages wait.
    void TakenFromReady() { m_queued = false; }
    void ReadyAgain() {
        if (!m_inbox.empty()) MarkReady();
    }
    // Server mutex held: a message of this connection is in execution, or a
    // call-back to it is waited for.
    bool Busy() const { return m_busy > 0; }
    // Server mutex held: a message of this connection may be executed now (not
    // busy, not too much output waiting for the peer).
    bool MayGo() const { return m_busy == 0 && m_outPending.load() < kMaxPendingOutput; }
    // Server mutex held: in the ready queue.
    bool Queued() const { return m_queued; }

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
    // Server (the I/O thread, mutex held): queues or answers the frame read; false: the connection is to be dropped.
    bool TakeFrame();
    // Server (mutex held): the first Create or Request places the connection
    // among the served ones, or refuses it; false: the connection is to be dropped.
    bool TakePlace(MessageType type, uint64_t callId);
    // Server (mutex held): charges the announced frame to the budget; false when it does not fit (it waits).
    bool Reserve();
    // Server (m_outMutex held): writes what the peer takes.
    bool FlushLocked();
    // Server (mutex held): the first queued message. A full queue that gets
    // room again has the I/O thread read the connection again.
    void TakeQueued(Header& h, std::vector<uint8_t>& payload);
    // Server (mutex held): hands the connection to the executing thread.
    void MarkReady();
    // Server: a message for the peer goes out now as far as the peer takes it,
    // the rest with the I/O thread; `now` false: all of it with the I/O thread.
    bool Queue(const Header& h, const std::vector<uint8_t>& payload, bool now = true);

    void Handle(const Header& h, const std::vector<uint8_t>& message);
    // Server: the answer to a KeepAlive for call `callId` (mutex held).
    AliveStatus StatusOf(uint64_t callId) const;
    // Server: a round trip of the executing thread, which lets go of the baton meanwhile.
    HRESULT ServerRoundTrip(MessageType type, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply);
    // Server: one message of this connection's call less in execution; the
    // releases that waited for the end of its calls are done at the last.
    void Unbusy();
    void ServeRequest(uint64_t callId, const std::vector<uint8_t>& message);
    void ServeQuery(uint64_t callId, const std::vector<uint8_t>& message);
    void ServeCreate(uint64_t callId, const std::vector<uint8_t>& message);

    int m_fd;  // a server's: closed at once when dropped (server mutex)
    ServerState* m_server;
    uid_t m_peerUid = uid_t(-1);
    pid_t m_peerPid = 0;
    std::atomic<bool> m_closed{false};
    std::mutex m_writeMutex;  // client: one message at a time
    bool m_shortSlice = false;  // client: waits in recv() for less than kClientWaitSlice
    FrameReader m_reader;     // client: the calling thread's; server: the I/O thread's
    // Server, guarded by the server's mutex: messages for the executing thread,
    // whether in the ready queue, the bound the connection counts against.
    std::deque<std::pair<Header, std::vector<uint8_t>>> m_inbox;
    size_t m_inboxBytes = 0;
    std::deque<std::pair<Header, std::vector<uint8_t>>> m_discarded;  // freed by Discard
    size_t m_reserved = 0;      // of the server's frame budget: the frame coming
    size_t m_inboxCharged = 0;  // of the server's frame budget: the frames queued
    bool m_forgotten = false;   // Forget has run
    bool m_waitingRoom = false; // the frame coming waits for room in the budget
    std::condition_variable m_arrived;  // a message queued for a thread that waits for it, or the end
    int m_receivers = 0;                // threads waiting for a message of this connection
    Clock::time_point m_acceptedAt = Clock::now();
    Place m_place = Place::Unheard;
    std::atomic<bool> m_heldObject{false};  // an object has been exported to the peer
    // Server, guarded by m_outMutex (the I/O thread writes without the server's
    // mutex): output for the peer, m_outSent bytes of it gone; the socket is
    // closed under it too. m_outPending: the bytes still to go, read anywhere
    // (a reply being written at once counts only with what the peer left).
    mutable std::mutex m_outMutex;
    std::vector<uint8_t> m_outbox;
    size_t m_outSent = 0;
    std::atomic<size_t> m_outPending{0};
    Clock::time_point m_outputSince{};
    bool m_queued = false;
    bool m_refused = false;
    bool m_answered = false;  // refused: the refusal has been queued
    Clock::time_point m_refusedAt{};
    int m_busy = 0;  // calls of this connection in execution and call-backs to it waited for
    // Releases of the peer that came while its calls ran: done when they have ended,
    // so that a call never loses the objects it works on.
    std::vector<std::pair<uint64_t, uint32_t>> m_deferredReleases;
    std::vector<CallRecord*> m_calls;  // in execution, for the keep-alives' answers
    std::recursive_mutex m_callMutex;  // one round trip (and the serving inside it) at a time
    uint64_t m_nextCallId = 0;         // guarded by m_callMutex
    // The server's call-backs to this peer whose answers are waited for (nested on one
    // thread), each with its answer once it has come during the wait of a call-back
    // made after it; guarded by m_callMutex.
    std::map<uint64_t, std::optional<std::vector<uint8_t>>> m_awaitedReplies;
    std::mutex m_tableMutex;           // guards the four tables below
    uint64_t m_nextExportId = 0;
    std::map<uint64_t, ExportEntry> m_exports;
    std::map<std::pair<const void*, GUID>, uint64_t, GuidLess> m_exportKeys;
    std::map<uint64_t, ImportEntry> m_imports;
};

}  // namespace rechnova::rpc
