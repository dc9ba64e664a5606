// Call execution: the messages a connection executes (calls, creations,
// queries, releases), its export and import tables, the proxies' calls, the
// interface registry, and the server's executing thread.
#include <rechnova/comobj.h>

#include "internal.h"
#include "rpc_internal.h"

#include <cassert>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <thread>
#include <unistd.h>

const IID rechnova::rpc::IID_IRpcProxy = {0x3D1E0B7A, 0x61C4, 0x4F55, {0x8E, 0x2B, 0x0C, 0x7F, 0x49, 0xA1, 0x5D, 0x01}};

namespace rechnova::rpc {

namespace {

std::mutex g_interfacesMutex;

std::mutex g_keepersMutex;
std::vector<std::function<std::function<void()>()>>& Keepers() {
    static auto* keepers = new std::vector<std::function<std::function<void()>()>>;
    return *keepers;
}

// The thread executes a call of the server (holds the baton), and the
// innermost call it executes.
thread_local bool t_baton = false;
thread_local CallRecord* t_call = nullptr;

// The CPU clock of the calling thread, as other threads read it. Asked each
// time: a clock kept from before a fork() names a thread of the parent.
clockid_t ThreadClock() {
    clockid_t id{};
    return ::pthread_getcpuclockid(::pthread_self(), &id) == 0 ? id : CLOCK_THREAD_CPUTIME_ID;
}

// The calling thread's call state (COM error information, what the keepers
// save) while the thread's own call waits: restored when it goes out of scope.
class SavedCallState {
public:
    SavedCallState() : m_state(TurnState::Capture()) {}
    ~SavedCallState() { m_state->Apply(); }
    SavedCallState(const SavedCallState&) = delete;
    SavedCallState& operator=(const SavedCallState&) = delete;

private:
    std::shared_ptr<TurnState> m_state;
};

// Mutex held: the calling thread executes from now on.
void HoldBatonLocked(ServerState& s) {
    assert(!s.baton);
    s.baton = true;
    s.batonClock = ThreadClock();
    t_baton = true;
}

// Takes the baton; threads whose call-back was answered go before new turns.
void TakeBaton(ServerState& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    ++s.batonWaiters;
    s.batonFree.wait(lock, [&s] { return !s.baton; });
    --s.batonWaiters;
    HoldBatonLocked(s);
}

void ExecutorLoop(ServerState& s);

}  // namespace

std::shared_ptr<TurnState> TurnState::Capture() {
    auto state = std::make_shared<TurnState>();
    if (GetErrorInfo(0, &state->m_info) == S_OK) SetErrorInfo(0, state->m_info);  // left as it was
    std::lock_guard<std::mutex> lock(g_keepersMutex);
    for (const auto& keeper : Keepers()) state->m_restores.push_back(keeper());
    return state;
}

void TurnState::Apply() const {
    for (auto it = m_restores.rbegin(); it != m_restores.rend(); ++it)
        if (*it) (*it)();
    SetErrorInfo(0, m_info);
}

TurnState::~TurnState() {
    if (m_info) m_info->Release();
}

namespace {

// Mutex held: the state that the next turn starts with is this thread's.
void Carry(ServerState& s, std::shared_ptr<TurnState> state) {
    s.carried = std::move(state);
    s.carrier = std::this_thread::get_id();
}

// Mutex held: one more executing thread, idle until it has looked for a turn
// (none when it cannot be started: the threads there are take the turns).
void AddWorker(ServerState& s) {
    try {
        ++s.executors;
        ++s.idle;
        s.workers.emplace_back([&s] { ExecutorLoop(s); });
    } catch (...) {
        --s.executors;
        --s.idle;
    }
}

// Mutex held: the baton is free; it goes to one thread that waits for it,
// else to a turn that is due.
void PassBatonLocked(ServerState& s) {
    if (s.batonWaiters > 0)
        s.batonFree.notify_one();
    else
        EnsureExecutor(s);
}

// Mutex held: lets go of the baton (the calling thread waits for a call-back's answer).
void LeaveBatonLocked(ServerState& s) {
    s.baton = false;
    t_baton = false;
    PassBatonLocked(s);
}

// The reply head: the HRESULT and, for a failure, the thread's error information
// when the object supports it for the interface.
void WriteReplyHead(Writer& w, HRESULT hr, IUnknown* object, const IID& iid) {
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

}  // namespace

// ================================================================ executing messages

// Server: executes one queued message, when there is one; false when the connection is gone.
bool Connection::ServeOne() {
    std::lock_guard<std::recursive_mutex> lock(m_callMutex);
    Header h{};
    std::vector<uint8_t> message;
    bool call = false;
    {
        std::lock_guard<std::mutex> queue(m_server->mutex);
        if (m_closed) return false;
        if (m_inbox.empty()) return true;  // taken by a call that waited on this connection
        TakeQueued(h, message);
        call = MessageType(h.type) != MessageType::Release;
        if (call) ++m_busy;
    }
    {
        // Busy until the message has been handled, however it ends.
        struct Busy {
            Connection* c;
            ~Busy() {
                if (c) c->Unbusy();
            }
        } busy{call ? this : nullptr};
        Handle(h, message);
    }
    std::lock_guard<std::mutex> queue(m_server->mutex);
    return !m_closed;
}

void Connection::Unbusy() {
    std::vector<std::pair<uint64_t, uint32_t>> deferred;
    {
        std::lock_guard<std::mutex> lock(m_server->mutex);
        if (--m_busy == 0) deferred.swap(m_deferredReleases);
    }
    for (const auto& [id, count] : deferred) ReleaseExport(id, count);
}

AliveStatus Connection::StatusOf(uint64_t callId) const {
    AliveStatus status;
    for (const CallRecord* record : m_calls) {
        if (record->callId != callId) continue;
        status.state = record->state;
        status.steps = record->steps;
        timespec cpu{};
        if (record->state == CallState::Running && ::clock_gettime(record->clock, &cpu) == 0)
            status.progress = uint64_t(cpu.tv_sec) * 1000000000u + uint64_t(cpu.tv_nsec);
        return status;
    }
    for (const auto& [header, payload] : m_inbox) {
        if (header.callId == callId && MessageType(header.type) != MessageType::Release) {
            // Queued: the server's progress on the others' calls, the calls it
            // has executed and the CPU time of the call it executes now.
            status.state = CallState::Queued;
            status.progress = m_server->executed;
            timespec cpu{};
            if (m_server->baton && ::clock_gettime(m_server->batonClock, &cpu) == 0)
                status.progress += uint64_t(cpu.tv_sec) * 1000000000u + uint64_t(cpu.tv_nsec);
            return status;
        }
    }
    return status;
}

void Connection::Handle(const Header& h, const std::vector<uint8_t>& message) {
    const MessageType type = MessageType(h.type);
    if (type == MessageType::Release) {
        Reader r(message.data(), message.size());
        const uint64_t id = r.Pod<uint64_t>();
        const uint32_t count = r.Pod<uint32_t>();
        if (!r.Ok()) return;
        if (m_server) {
            // While a call of this peer runs, the objects it works on stay.
            std::lock_guard<std::mutex> lock(m_server->mutex);
            if (m_busy > 0) {
                m_deferredReleases.emplace_back(id, count);
                return;
            }
        }
        ReleaseExport(id, count);
        return;
    }
    if (type != MessageType::Request && type != MessageType::Create && type != MessageType::Query)
        return;  // a stray reply: its caller gave up
    // The call is known to keep-alives while it runs, and forgotten however it ends.
    struct Running {
        Connection& c;
        CallRecord record;
        Running(Connection& connection, uint64_t callId)
            : c(connection), record{callId, CallState::Running, 0, ThreadClock(), t_call} {
            if (c.m_server) {
                std::lock_guard<std::mutex> lock(c.m_server->mutex);
                c.m_calls.push_back(&record);
            }
            t_call = &record;
        }
        ~Running() {
            t_call = record.outer;
            if (c.m_server) {
                std::lock_guard<std::mutex> lock(c.m_server->mutex);
                std::erase(c.m_calls, &record);
                ++c.m_server->executed;
            }
        }
    } running(*this, h.callId);
    try {
        switch (type) {
        case MessageType::Request: ServeRequest(h.callId, message); break;
        case MessageType::Create: ServeCreate(h.callId, message); break;
        default: ServeQuery(h.callId, message); break;
        }
    } catch (...) {
        // An object that throws (out of memory, say) fails its call; the server goes on.
        HRESULT hr = E_UNEXPECTED;
        try {
            throw;
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        } catch (...) {
        }
        try {
            Writer out(this);
            out.Long(hr);
            out.Present(nullptr);
            // No values: the proxy returns the failure alone; a creation or a query gets no object.
            if (type != MessageType::Request) out.Pod<uint8_t>(0);
            Send(MessageType::Reply, h.callId, out.Bytes());
        } catch (...) {
            MarkBroken();  // not even the failure can be told: the connection ends
        }
    }
}

HRESULT Connection::ServerRoundTrip(MessageType type, const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply) {
    ServerState& s = *m_server;
    std::shared_ptr<TurnState> state = TurnState::Capture();  // what the calls made meanwhile start with
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.callingBack >= s.maxNesting) {
            lock.unlock();
            ::rechnova::detail::SetThreadError(
                L"Rechnova local server",
                L"The server waits for " + std::to_wstring(s.maxNesting) +
                    L" call-backs, its most; this call-back is refused. Try again later.",
                GUID_NULL);
            return RPC_E_SERVERCALL_RETRYLATER;
        }
        if (s.ioAway && s.io == std::this_thread::get_id()) {
            // Home's own turn: a thread standing in for it reads the answer.
            s.handOver = true;
            if (s.idle > 0)
                s.work.notify_all();
            else
                AddWorker(s);
        }
        ++s.callingBack;
        ++m_busy;  // its messages are this thread's until the answer has come
        Carry(s, std::move(state));
        if (t_call) {
            t_call->state = CallState::CallingBack;
            ++t_call->steps;
        }
        LeaveBatonLocked(s);
    }
    // However the wait ends, the call goes on with the baton, as it was.
    struct Resume {
        Connection& c;
        ServerState& s;
        bool baton = false;
        ~Resume() {
            if (!baton) TakeBaton(s);
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                --s.callingBack;
                if (t_call) {
                    t_call->state = CallState::Running;
                    ++t_call->steps;
                }
            }
            c.Unbusy();
        }
    } resume{*this, s};
    HRESULT hr = S_OK;
    std::lock_guard<std::recursive_mutex> calls(m_callMutex);
    const uint64_t callId = ++m_nextCallId;
    // While this answer is waited for, a call of the peer served here may make a call-back of
    // its own and read this answer in its wait: it keeps it here for this wait.
    struct Awaited {
        std::map<uint64_t, std::optional<std::vector<uint8_t>>>& replies;
        const uint64_t id;
        ~Awaited() { replies.erase(id); }
    } awaited{m_awaitedReplies, callId};
    std::optional<std::vector<uint8_t>>& early = m_awaitedReplies[callId];
    if (!Send(type, callId, payload)) hr = RPC_E_DISCONNECTED;
    Header h{};
    std::vector<uint8_t> message;
    while (hr == S_OK) {
        if (early) {
            reply = std::move(*early);
            break;
        }
        hr = Receive(h, message);
        TakeBaton(s);
        resume.baton = true;
        if (FAILED(hr)) break;
        if (MessageType(h.type) == MessageType::Reply && h.callId == callId) {
            reply = std::move(message);
            break;
        }
        if (MessageType(h.type) == MessageType::Reply) {
            auto outer = m_awaitedReplies.find(h.callId);
            if (outer != m_awaitedReplies.end() && !outer->second) {
                // The answer to a call-back of an outer wait on this thread: kept for it.
                outer->second = std::move(message);
                std::lock_guard<std::mutex> lock(s.mutex);
                LeaveBatonLocked(s);
                resume.baton = false;
                continue;
            }
        }
        {
            // The peer's call made while it answers: it leaves this call's state as it found it.
            SavedCallState saved;
            Handle(h, message);
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        LeaveBatonLocked(s);
        resume.baton = false;
    }
    return hr;
}

void Connection::ServeRequest(uint64_t callId, const std::vector<uint8_t>& message) {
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

void Connection::ServeQuery(uint64_t callId, const std::vector<uint8_t>& message) {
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

void Connection::ServeCreate(uint64_t callId, const std::vector<uint8_t>& message) {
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

// ================================================================ export and import tables

// The id under which `object` (as iid) is sent; one more reference for the peer.
HRESULT Connection::Export(IUnknown* object, const IID& iid, uint64_t* id) {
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
    m_heldObject = true;
    m_exports[newId] = ExportEntry{itf, key.first, iid, 1};
    m_exportKeys[key] = newId;
    *id = newId;
    return S_OK;
}

// The exported object `id` as iid, with a reference; null for an unknown id.
void* Connection::Exported(uint64_t id, const IID& iid) {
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

void Connection::ReleaseExport(uint64_t id, uint32_t count) {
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
void* Connection::Import(uint64_t id, const IID& iid) {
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

void Connection::ForgetImport(ProxyCore* core) {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    auto it = m_imports.find(core->id);
    if (it != m_imports.end() && it->second.core == core) m_imports.erase(it);
}

// Releases everything the peer held; proxies of the peer's objects answer RPC_E_DISCONNECTED.
void Connection::Close() {
    MarkBroken();
    std::map<uint64_t, ExportEntry> exports;
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        exports.swap(m_exports);
        m_exportKeys.clear();
    }
    for (auto& [id, e] : exports) e.itf->Release();
}

size_t Connection::ExportCount() {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    return m_exports.size();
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
    if (FAILED(hr) && out->AtEnd()) out.reset();  // a failure without values (the object threw)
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

// ================================================================ the executing thread

bool HoldsBaton() { return t_baton; }

bool HasReady(const ServerState& s) {
    for (const auto& c : s.ready)
        if (c->MayGo()) return true;
    return false;
}

std::shared_ptr<Connection> TakeReady(ServerState& s) {
    for (auto it = s.ready.begin(); it != s.ready.end(); ++it) {
        if (!(*it)->MayGo()) continue;
        std::shared_ptr<Connection> c = std::move(*it);
        s.ready.erase(it);
        c->TakenFromReady();
        return c;
    }
    return nullptr;
}

bool HomeServes(const ServerState& s) {
    return std::this_thread::get_id() == s.home && s.io == s.home && !s.ioAway && !s.quit && !s.ending &&
           !s.baton && s.batonWaiters == 0 && s.callingBack == 0 && s.idle > 0 && HasReady(s);
}

void EnsureExecutor(ServerState& s) {
    if (s.quit || s.baton || s.batonWaiters > 0 || !HasReady(s) || HomeServes(s)) return;
    // Home has ended its turn and takes the sockets back: it looks for the turn after its next round.
    if (s.ioWanted) return;
    if (s.idle > 0)
        s.work.notify_one();
    else
        AddWorker(s);
}

void CheckInvariants([[maybe_unused]] const ServerState& s) {
    // Of the executing threads that are not idle, one executes (holds the
    // baton) or has just been started, one may stand in for home, the others
    // wait for call-backs (one thread may wait for several, nested).
    assert(s.idle >= 0 && s.callingBack >= 0 && s.batonWaiters >= 0 && s.idle <= s.executors);
    // One thread reads the sockets: home, or a thread standing in while home's turn lasts.
    assert(!s.ioAway || s.io == s.home);
    assert(s.standIn == (s.io != s.home));
    assert(s.executors - s.idle - (s.standIn ? 1 : 0) <= s.callingBack + 1 || s.quit);
    assert(s.callingBack <= s.maxNesting);
    // The bounds of the connections and of the frames' bytes.
    assert(s.served <= s.maxConnections && s.unheard <= kMaxUnheard && s.refused <= kMaxRefused);
    assert(s.frameBytes <= kFrameBudget && s.roomWaiters >= 0);
    assert(size_t(s.executors) == s.workers.size() || s.quit);
}

void ServeTurn(ServerState& s, std::shared_ptr<Connection> c) {
    bool live = false;
    try {
        live = c->ServeOne();
    } catch (...) {
        // What Handle could not answer (no memory for the message): the connection ends.
    }
    if (!live) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            ForgetConnection(s, c);
            c->Forget();  // its charges go back; the I/O thread frees its socket, or its end does
        }
        c->Close();  // releases what the client held
        return;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    c->ReadyAgain();
}

namespace {

// Joins the executing threads that have ended.
void JoinRetired(ServerState& s) {
    std::vector<std::thread> retired;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        retired.swap(s.retired);
    }
    for (std::thread& t : retired) t.join();
}

// Mutex held: the end begins. The listeners go first (a client that comes now
// starts a new server), then the connections whose calls are not running
// (their clients try the new server); running calls end, their call-backs
// answered within the call time-out, and their connections go after them.
void BeginEnd(ServerState& s) {
    if (!s.quit || std::exchange(s.ending, true)) return;
    for (Listener& l : s.listeners) {
        if (l.fd < 0) continue;
        ::unlink(l.path.c_str());
        ::close(l.fd);
        l.fd = -1;
        if (l.lockFd >= 0) ::close(l.lockFd);
        l.lockFd = -1;
    }
    for (const auto& c : s.connections) {
        if (!c->Busy()) c->Forget();  // freed by the I/O thread in its next round
        c->WakeReceivers();
    }
    s.work.notify_all();
    s.batonFree.notify_all();
}

// Mutex held, and held again on return: the calling thread executes one
// message of `c` with the baton, starting with the state the last turn left.
// `atHome`: home's own turn; the sockets wait meanwhile, an idle thread
// standing by takes them over when the turn lasts or waits for a call-back,
// and home has them back before it returns.
void Turn(ServerState& s, std::unique_lock<std::mutex>& lock, std::shared_ptr<Connection> c, bool atHome) {
    HoldBatonLocked(s);
    // The turns go on as on one thread: this one starts with the state the last left.
    std::shared_ptr<TurnState> carried = s.carrier != std::this_thread::get_id() ? s.carried : nullptr;
    if (atHome) {
        s.ioAway = true;
        ++s.homeTurns;
        if (!s.standing) s.work.notify_one();  // an idle thread stands by
    }
    lock.unlock();
    if (carried) carried->Apply();
    ServeTurn(s, std::move(c));
    std::shared_ptr<TurnState> left = TurnState::Capture();
    lock.lock();
    Carry(s, std::move(left));
    s.baton = false;
    t_baton = false;
    if (atHome) s.ioAway = s.handOver = false;
    // A thread whose call-back was answered goes first.
    if (s.batonWaiters > 0) s.batonFree.notify_one();
    if (atHome && s.io != std::this_thread::get_id()) {
        s.ioWanted = true;
        s.WakeIo();
        s.ioBack.wait(lock, [&s] { return s.io == std::this_thread::get_id(); });
    }
    CheckInvariants(s);
}

// Mutex held, and held again on return: the calling executing thread reads
// the sockets for home, whose turn lasts or waits for a call-back, until home
// has ended that turn and wants them back.
void StandIn(ServerState& s, std::unique_lock<std::mutex>& lock) {
    s.io = std::this_thread::get_id();
    s.ioAway = s.handOver = false;
    s.standIn = true;
    while (!s.ioWanted) {
        lock.unlock();
        PollOnce(s);
        JoinRetired(s);
        lock.lock();
        BeginEnd(s);
    }
    s.ioWanted = s.standIn = false;
    s.io = s.home;
    s.ioBack.notify_one();
}

// Waits of kStandBy without a turn of home's after which a thread stands down.
constexpr int kStandDownAfter = 16;

// An executing thread: takes a turn when one is due (a connection ready, the
// baton free and not asked for back) and executes one message of that
// connection; else waits (idle) until woken. One idle thread stands by while
// home executes turns of its own: it wakes every kStandBy, takes over the
// sockets when one of them has lasted that long or waits for a call-back, and
// stands down when home has begun none for kStandDownAfter waits. A thread
// beyond the pool that has been idle for kRetireAfter ends; the pool's
// threads otherwise wait without a time-out.
void ExecutorLoop(ServerState& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    --s.idle;  // started as idle, so that no second thread is started for the same turn
    bool standing = false;  // this thread stands by for home
    int quiet = 0;          // its waits without a turn of home's
    for (;;) {
        if (s.ioAway && s.handOver) {
            StandIn(s, lock);
            continue;
        }
        if (s.quit && !(standing && s.ioAway)) break;
        if (!s.baton && s.batonWaiters == 0) {
            if (std::shared_ptr<Connection> c = TakeReady(s)) {
                Turn(s, lock, std::move(c), false);
                continue;
            }
        }
        if (!standing && !s.standing && s.ioAway) {
            standing = s.standing = true;
            quiet = 0;
        }
        if (standing) {
            const uint64_t turns = s.homeTurns;
            const bool away = s.ioAway;
            ++s.idle;
            s.work.wait_for(lock, kStandBy);
            --s.idle;
            if (s.homeTurns != turns) {
                quiet = 0;
            } else if (s.ioAway) {
                if (away) s.handOver = true;  // the same turn for kStandBy: its sockets are read meanwhile
            } else if (++quiet >= kStandDownAfter) {
                standing = s.standing = false;
            }
            continue;
        }
        // Only a thread beyond the pool waits with the retire time-out; the
        // pool's threads sleep until woken, so an idle server does not wake.
        ++s.idle;
        bool late = false;
        if (s.executors > kPoolSize)
            late = s.work.wait_for(lock, kRetireAfter) == std::cv_status::timeout;
        else
            s.work.wait(lock);
        --s.idle;
        if (late && !s.quit && s.executors > kPoolSize && (s.baton || s.batonWaiters > 0 || !HasReady(s))) break;
    }
    // Ends: the I/O thread joins it.
    if (standing) s.standing = false;
    --s.executors;
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = s.workers.begin(); it != s.workers.end(); ++it) {
        if (it->get_id() == self) {
            s.retired.push_back(std::move(*it));
            s.workers.erase(it);
            break;
        }
    }
    s.WakeIo();
}

}  // namespace

int RunMessageLoop() {
    ServerState& s = Server();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.listeners.empty()) return -1;
        if (s.wakeFd < 0) s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s.wakeFd < 0) return -1;
        if (s.spareFd < 0) s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        s.maxNesting = MaxNesting();
        s.maxConnections = MaxConnections();
        s.home = s.io = std::this_thread::get_id();
        while (s.executors < kPoolSize) AddWorker(s);
    }
    // This thread reads the sockets until the end (a thread stands in while
    // one of its own turns lasts); after the end has begun it reads and writes
    // the connections whose calls still run, until they have ended.
    for (;;) {
        PollOnce(s);
        JoinRetired(s);
        std::unique_lock<std::mutex> lock(s.mutex);
        // A call due with nothing else going on is executed here: the client's
        // call costs the server the one wake-up of this thread.
        if (HomeServes(s))
            Turn(s, lock, TakeReady(s), true);
        else
            EnsureExecutor(s);  // the turn that was left to this thread, when it may not take it now
        BeginEnd(s);
        if (s.ending && s.executors == 0) break;
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        workers.swap(s.workers);
    }
    for (std::thread& t : workers) t.join();
    JoinRetired(s);
    std::vector<std::shared_ptr<Connection>> left;
    std::deque<std::shared_ptr<Connection>> ready;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        left.swap(s.connections);
        ready.swap(s.ready);
        s.served = s.unheard = s.refused = s.frameBytes = 0;
        s.roomWaiters = 0;
    }
    for (auto& c : left) c->Close();
    for (auto& c : ready) c->Close();
    return 0;
}

void AddThreadStateKeeper(std::function<std::function<void()>()> save) {
    std::lock_guard<std::mutex> lock(g_keepersMutex);
    Keepers().push_back(std::move(save));
}

bool PostQuit(const std::function<bool()>& stillIdle) {
    ServerState& s = Server();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Between two turns: a creation either has been executed (and the server
    // is no longer idle) or will not be.
    const bool between = !t_baton;
    if (between) {
        ++s.batonWaiters;
        s.batonFree.wait(lock, [&s] { return !s.baton || s.quit; });
        --s.batonWaiters;
    }
    const bool end = s.quit || !stillIdle || stillIdle();
    if (end) {
        s.quit = true;
        for (const Listener& l : s.listeners)
            if (l.fd >= 0) ::unlink(l.path.c_str());  // no client finds the socket from now on
        s.work.notify_all();
        s.batonFree.notify_all();
        s.WakeIo();
    } else if (between) {
        PassBatonLocked(s);
    }
    return end;
}

void PostQuit() { PostQuit({}); }

size_t ConnectionCount() {
    ServerState& s = Server();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.connections.size();
}

}  // namespace rechnova::rpc
