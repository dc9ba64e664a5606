// Call execution: the messages a connection executes (calls, creations,
// queries, releases), its export and import tables, the proxies' calls, the
// interface registry, and the server's executing thread.
#include <rechnova/comobj.h>

#include "internal.h"
#include "rpc_internal.h"

#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

const IID rechnova::rpc::IID_IRpcProxy = {0x3D1E0B7A, 0x61C4, 0x4F55, {0x8E, 0x2B, 0x0C, 0x7F, 0x49, 0xA1, 0x5D, 0x01}};

namespace rechnova::rpc {

namespace {

std::mutex g_interfacesMutex;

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
    {
        std::lock_guard<std::mutex> queue(m_server->mutex);
        if (m_closed) return false;
        if (m_inbox.empty()) return true;  // taken by a call that waited on this connection
        TakeQueued(h, message);
        ++m_busy;
    }
    Handle(h, message);
    std::lock_guard<std::mutex> queue(m_server->mutex);
    --m_busy;
    return !m_closed;
}

void Connection::Handle(const Header& h, const std::vector<uint8_t>& message) {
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

std::shared_ptr<Connection> TakeReady(ServerState& s, const Connection* waiting) {
    for (auto it = s.ready.begin(); it != s.ready.end(); ++it) {
        if (it->get() == waiting || (*it)->Busy()) continue;
        std::shared_ptr<Connection> c = std::move(*it);
        s.ready.erase(it);
        c->TakenFromReady();
        return c;
    }
    return nullptr;
}

void ServeTurn(ServerState& s, std::shared_ptr<Connection> c) {
    if (!c->ServeOne()) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            std::erase(s.connections, c);
        }
        c->Close();  // releases what the client held
        return;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    c->ReadyAgain();
}

int RunMessageLoop() {
    ServerState& s = Server();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.listeners.empty()) return -1;
        s.executor = std::this_thread::get_id();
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
        ServeTurn(s, std::move(c));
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

}  // namespace rechnova::rpc
