// Calls across processes: the local-server part of the COM substitute.
//
// A local server registers its class objects with CoRegisterClassObject
// (CLSCTX_LOCAL_SERVER); each gets a Unix-domain socket "<CLSID>-<practice>.sock"
// (0600) in the user's runtime folder (RuntimeFolder: 0700, owned by the user; a
// folder of any length) and RunMessageLoop executes the calls of every
// connection, one call at a time, on the calling thread and threads of its
// own, until PostQuit; the calling thread alone reads the sockets (it accepts,
// reads and writes without blocking, so that no peer holds up the others),
// the others execute. A frame must be complete within 10 s and hold at most
// 64 MiB, output must move within 10 s, a new connection's first frame must
// come within 10 s, else the connection is dropped; a connection is read while
// fewer than 16 of its messages (1 MiB) wait, and executed while less than
// 1 MiB of its output waits.
// Only peers of the server's own user are accepted (SO_PEERCRED). A client's CoCreateInstance with a local context connects
// to that socket, or starts the program registered under
// CLSID\{...}\LocalServer32 with the one argument "-Embedding" (no shell) and
// waits for its socket.
//
// Interfaces cross the socket through proxies and stubs that tools/idlc
// generates (<rechnova/<Library>_marshal.h>) and registers here
// (RegisterInterface). Per connection each side keeps an export table: an
// object sent to the peer gets an id (the same object and interface keep one
// id, so the peer keeps one proxy), ids coming back are looked up there and
// resolve to the original object, unknown ids are refused
// (RPC_E_INVALID_OBJECT). A proxy releases its references with one message
// when its count drops to 0; when a connection closes, everything the peer
// held through it is released. A call waits for its reply on the calling
// thread and serves the calls that the peer makes meanwhile on the same
// connection (callbacks into objects passed in). The server's threads take
// turns with one baton, so that its objects see one call at a time: a call
// that waits for a callback's answer lets go of the baton (other clients'
// calls go on, each connection's in their order) and takes it back when the
// answer has come, whatever later waits there are. Releases that arrive while
// a call of the same peer runs are done when it has ended. At most
// RECHNOVA_RPC_MAX_NESTING (64) callbacks are waited for at once and
// RECHNOVA_RPC_MAX_CONNECTIONS (256) connections served; beyond, the callback
// or the client's creation fails with RPC_E_SERVERCALL_RETRYLATER and a
// description. A client asks a silent server what its call does (queued,
// running, waiting for a callback) and waits as long as the call makes
// progress. A call ends with RPC_E_TIMEOUT, and the connection is dropped,
// when the peer gives no sign of life for RECHNOVA_CALL_TIMEOUT_MS
// milliseconds (default ten minutes: a stopped server process, or a client
// that does not answer a callback), or when the server reports no progress
// for RECHNOVA_CALL_PROGRESS_TIMEOUT_MS (default ten minutes: a call whose
// thread sleeps or hangs, or that waits for a callback that is not answered).
//
// Every [out] value comes back for every HRESULT; the HRESULT crosses
// unchanged; for a failure the COM error information crosses when the
// object's ISupportErrorInfo names the interface.
#pragma once

#include <rechnova/com.h>
#include <rechnova/typeinfo.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <signal.h>
#include <sys/types.h>
#include <string>
#include <vector>

constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = (HRESULT)0x80080005;
constexpr HRESULT RPC_E_DISCONNECTED = (HRESULT)0x80010108;
constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = (HRESULT)0x8001010A;
constexpr HRESULT RPC_E_INVALID_DATA = (HRESULT)0x8001010F;
constexpr HRESULT RPC_E_INVALID_OBJECT = (HRESULT)0x80010114;
constexpr HRESULT RPC_E_TIMEOUT = (HRESULT)0x8001011F;

namespace rechnova::rpc {

class Connection;

// ---------------------------------------------------------------- wire values
// Little-endian host layout (both ends run on the same machine).
class Writer {
public:
    // Room for a usual message from the start: one allocation rather than one per doubling.
    explicit Writer(Connection* connection = nullptr) : m_connection(connection) { m_bytes.reserve(256); }
    void Raw(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
    }
    template <class T>
    void Pod(T value) { Raw(&value, sizeof value); }
    void Long(LONG v) { Pod<int32_t>(v); }
    void Double(double v) { Pod(v); }
    void Bool(VARIANT_BOOL v) { Pod<int16_t>(v); }
    // A null BSTR and an empty one stay distinct.
    void Bstr(BSTR text);
    // An interface pointer as a reference the peer can resolve: null, an object
    // of this side (exported under iid), or the peer's own object (a proxy of it).
    HRESULT Object(IUnknown* object, const IID& iid);
    // Whether an [out] pointer was given (the stub passes null where the caller did).
    void Present(const void* p) { Pod<uint8_t>(p ? 1 : 0); }

    std::vector<uint8_t>& Bytes() { return m_bytes; }

private:
    Connection* m_connection;
    std::vector<uint8_t> m_bytes;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size, Connection* connection = nullptr)
        : m_data(data), m_size(size), m_connection(connection) {}
    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_pos == m_size; }
    bool Raw(void* out, size_t size) {
        if (!m_ok || m_size - m_pos < size) return m_ok = false;
        std::memcpy(out, m_data + m_pos, size);
        m_pos += size;
        return true;
    }
    template <class T>
    T Pod() {
        T value{};
        Raw(&value, sizeof value);
        return value;
    }
    LONG Long() { return Pod<int32_t>(); }
    double Double() { return Pod<double>(); }
    VARIANT_BOOL Bool() { return Pod<int16_t>(); }
    bool Present() { return Pod<uint8_t>() != 0; }
    // A new BSTR (null stays null); the caller frees it.
    BSTR Bstr();
    // The object the reference names as an interface pointer of iid, with one
    // reference for the caller, or null. An unknown id marks the reader failed
    // (RPC_E_INVALID_OBJECT).
    void* Object(const IID& iid);
    HRESULT Failure() const { return m_failure; }
    void Fail(HRESULT why) {
        if (m_ok) m_failure = why;
        m_ok = false;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
    HRESULT m_failure = RPC_E_INVALID_DATA;
    Connection* m_connection;
};

// ---------------------------------------------------------------- argument holders of the stubs
// [in] values as the stub passes them; what they own is freed after the call.
struct InBstr {
    BSTR value = nullptr;
    void Read(Reader& r) { value = r.Bstr(); }
    ~InBstr() { SysFreeString(value); }
};
template <class T>
struct InInterface {
    T* value = nullptr;
    void Read(Reader& r, const IID& iid) { value = static_cast<T*>(r.Object(iid)); }
    ~InInterface() {
        if (value) value->Release();
    }
};
// [out] and [in,out] values: storage and whether the caller passed a pointer.
template <class T>
struct Out {
    T value{};
    bool present = true;
    T* Ptr() { return present ? &value : nullptr; }
};
struct OutBstr : Out<BSTR> {
    ~OutBstr() { SysFreeString(value); }
};
template <class T>
struct OutInterface : Out<T*> {
    ~OutInterface() {
        if (this->value) this->value->Release();
    }
};

// ---------------------------------------------------------------- proxies
// The client side of one remote object: the peer's id, the interface and a
// connection. Generated proxies derive from ProxyOf<I>.
class ProxyCore {
public:
    ProxyCore(std::shared_ptr<Connection> connection, uint64_t id, const IID& iid);
    ~ProxyCore();
    ProxyCore(const ProxyCore&) = delete;
    ProxyCore& operator=(const ProxyCore&) = delete;

    // One call: sends the slot and the arguments, waits for the reply and
    // returns its HRESULT with the reader positioned at the [out] values
    // (null reader: the call did not come back, RPC_E_DISCONNECTED or another
    // failure of the transport; [out] values are then left alone).
    HRESULT Call(uint32_t slot, Writer& args, std::vector<uint8_t>& reply, std::unique_ptr<Reader>& out);
    Writer MakeWriter();

    std::shared_ptr<Connection> connection;
    uint64_t id;
    IID iid;
    // References the peer counted for this proxy (one per time it was received).
    std::atomic<uint32_t> remoteRefs{1};
    std::atomic<LONG> refs{1};
};

// QueryInterface of the remote object for another interface with marshalling:
// a proxy of that interface, or E_NOINTERFACE.
HRESULT RemoteQueryInterface(ProxyCore& core, REFIID riid, void** ppv);

// A private interface through which a proxy tells what it stands for.
extern const IID IID_IRpcProxy;
struct IRpcProxy : public IUnknown {
    virtual ProxyCore* Core() = 0;
};

template <class I>
class ProxyOf : public I, public IRpcProxy {
public:
    ProxyOf(std::shared_ptr<Connection> connection, uint64_t id, const IID& iid) : m_core(std::move(connection), id, iid) {
        LiveObjectIncrement();
    }
    virtual ~ProxyOf() { LiveObjectDecrement(); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, m_core.iid)) {
            *ppv = static_cast<I*>(this);
        } else if (IsEqualIID(riid, IID_IRpcProxy)) {
            *ppv = static_cast<IRpcProxy*>(this);
        } else {
            return RemoteQueryInterface(m_core, riid, ppv);
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ULONG(++m_core.refs); }
    ULONG Release() override;
    ProxyCore* Core() override { return &m_core; }

    // IDispatch: the proxies bind early; no late binding across processes.
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
        if (pp) *pp = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

protected:
    ProxyCore m_core;
};

// Drops the proxy from its connection's imports and tells the peer, when the
// last reference goes. True when the proxy is to be deleted.
bool ProxyFinalRelease(ProxyCore& core);

template <class I>
ULONG ProxyOf<I>::Release() {
    LONG left = --m_core.refs;
    if (left == 0 && ProxyFinalRelease(m_core)) delete this;
    return ULONG(left < 0 ? 0 : left);
}

// ---------------------------------------------------------------- interface registry
using ProxyFactory = IUnknown* (*)(std::shared_ptr<Connection> connection, uint64_t id);
// Calls slot `slot` of `object` (an interface pointer of the entry's IID) with
// the arguments read from `in`, writes the [out] values to `out`, returns the HRESULT.
using StubCall = HRESULT (*)(IUnknown* object, uint32_t slot, Reader& in, Writer& out);

struct InterfaceEntry {
    const IID* iid;
    const typeinfo::Interface* info;
    ProxyFactory makeProxy;
    StubCall stub;
};

// Makes an interface known to the marshalling (generated code calls it once per
// interface). IUnknown is known from the start: an object created or passed
// as IUnknown is asked for its other interfaces across the connection.
void RegisterInterface(const InterfaceEntry& entry);
const InterfaceEntry* FindInterface(const IID& iid);

// ---------------------------------------------------------------- server side
// The user's runtime folder for sockets: $XDG_RUNTIME_DIR/rechnova, else
// /tmp/rechnova-<uid>; created 0700; refused (empty) when it is not a folder of
// this user with mode 0700 or is a symbolic link.
std::string RuntimeFolder();
// The practice of this process, as 16 hexadecimal digits: a hash of its data
// folder (sys::DataFolder) and its class registry (registry::FilePath), both
// resolved (links, "." and ".." followed). A client reaches only a server of
// its own practice: two practices of one user, beside each other, each start
// and use a server of their own.
std::string PracticeKey();
// The socket path of a class: RuntimeFolder() + "/{CLSID}-" + PracticeKey() + ".sock";
// the server's lock file has ".lock" in place of ".sock".
std::string SocketPath(REFCLSID clsid);

// Serves the class objects registered for CLSCTX_LOCAL_SERVER on the calling
// thread and threads of its own (joined before it returns) until PostQuit.
// Returns 0, or -1 when no socket could be opened.
int RunMessageLoop();
// Ends RunMessageLoop (from any thread): the sockets are closed first, so no
// new client reaches a server that is going; connections whose calls have not
// begun are closed unanswered (their clients start a new server), running
// calls end their turn (their call-backs are answered within the call time-out).
void PostQuit();
// The same when `stillIdle` (asked between two calls, none running) answers
// true: a creation is either executed before, and the server is not idle, or
// never; whether the end was posted.
bool PostQuit(const std::function<bool()>& stillIdle);
// Connections open in this process (server side), for tests and traces.
size_t ConnectionCount();
// State of the calling thread that a call executed while the thread's own
// call waits for a call-back must leave as it found it: `save` is run before
// such a call and returns what restores the state after it. The thread's COM
// error information is kept so without a keeper.
void AddThreadStateKeeper(std::function<std::function<void()>()> save);

// The signals a local server decides (it ends in order or ignores each): a
// server that a client's creation starts begins with them blocked, from the
// fork on, and unblocks them once its dispositions are set, so that one that
// came in between is taken as decided (not by its default, which would end or
// stop the program). They are kDecidedSignals and the real-time signals.
inline constexpr int kDecidedSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGPWR,    SIGXCPU,
                                          SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF,
                                          SIGIO,   SIGXFSZ, SIGSTKFLT, SIGTSTP, SIGTTIN, SIGTTOU};
sigset_t ServerSignals();

// ---------------------------------------------------------------- client side
// The class object of a local server, through its socket (starting the server
// when needed); used by CoGetClassObject.
HRESULT GetLocalClassObject(REFCLSID clsid, REFIID riid, void** ppv);
// Drops this process's connections to servers (their proxies answer
// RPC_E_DISCONNECTED afterwards).
void DisconnectAll();
// The process id of the server that serves clsid to this process; 0 when not connected.
pid_t ServerProcessId(REFCLSID clsid);

}  // namespace rechnova::rpc
