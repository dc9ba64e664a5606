// The local-server socket protocol: a server in this process serves the test
// interface IKinds and the engine's manager as the out-of-process server
// serves it (its class oopProxyRechnova450.Rechnova: the server's proxies
// with the core's objects behind them), through their generated stubs; each
// input is a sequence of frames sent by two peers (each has created one
// IKinds object, id 1), whole or in pieces, with true or false sizes; a peer
// may stall in the middle of a frame. The server answers the peers in order:
// a last Query on each peer that kept to the protocol tells when it has
// answered all (one that ends such a peer's connection instead is a finding:
// rpcpeer.h); the callbacks it makes get a failed reply. Each reply is judged against
// its call (rpcpeer.h's judge): a reply to a call of IKinds must give back what the
// member gives for the values sent, one to a call of the engine's interfaces must read
// as exactly the member's [out] values, and "invalid object" comes only for a call sent
// to an object the server never handed out. A peer's last whole request, when its
// member changes nothing, is called again in the process on the same object: the
// reply's [out] values must be that call's (rpctwin.h). What a peer's setters told the
// engine's objects is read back in the process once its last Query is answered, and what
// a Print handed on to the print road as it ran, its template and sender (rpctold.h). While a peer stalls
// (in a frame, or in a callback it never answers) a new peer must still be
// served. A server that stops answering, that still holds the peers' objects
// 30 s after they have gone, or any fault of the sanitizers, is a finding.
//
// Input: frames of [control][size, 2 bytes little-endian][payload of that size]
// (the last one cut to what is left). The control byte's low four bits are the
// message type; its high bits say how the frame goes out:
//   0x10  over the second peer
//   0x20  in pieces of a few bytes
//   0x40  with a false size: the header announces the payload's first four
//         bytes (little-endian) as the size (one more than the payload when it
//         is shorter); the peer sends nothing more after it
//   0x80  stalled: the header and half of the payload, then nothing more
// The seeds of seeds/rpc call IKinds; those that fuzz_seeds writes into
// corpus/rpc create a manager (id 2 on its peer), take its request, an
// address, a service input and, by LoadXML of an invoice beside the server,
// a result, and make a well-formed call of each member of the five
// interfaces. Before each input the invoices of fuzzinvoices.h are put into
// the server's current folder, where the seeds' LoadXML reads them.
// With RECHNOVA_FUZZ_COUNTS set, the target writes at its end how each member
// of the engine's interfaces answered (HRESULT, and the status when the reply
// carried one) to stderr.
#include "fuzzenv.h"
#include "fuzzinvoices.h"
#include "fuzzroads.h"
#include "fuzzwire.h"
#include "rpcpeer.h"
#include "rpctold.h"
#include "rpctwin.h"

#include "kinds.h"
#include "objects/backgroundfree.h"
#include "objects/rechnova.h"
#include "print/printprofile.h"
#include "print/tests/lsan_print_suppressions.h"
#include "proxies.h"
#include "rpc_internal.h"

#include <rechnova/OOPProxyRechnova450_marshal.h>
#include <rechnova/OOPProxyRechnova450_typeinfo.h>
#include <rechnova/Rechnova450_marshal.h>
#include <rechnova/Rechnova450_typeinfo.h>
#include <rechnova/RpcTest_marshal.h>
#include <rechnova/RpcTest_typeinfo.h>
#include <rechnova/rpc.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// The leak checker: the print libraries keep their caches for the life of the
// process (as for the print tests). And what a thread holds until it ends,
// which the checker reported now and then (no input reproduces it) when a
// thread of the process ended while it looked: glibc's nodes of the thread's
// thread_local destructors and libxml2's state of the thread (the core's
// freeing thread ends whenever it has freed everything handed to it).
extern "C" const char* __lsan_default_suppressions() {
    return RECHNOVA_PRINT_LSAN_SUPPRESSIONS "leak:__cxa_thread_atexit_impl\nleak:xmlGetGlobalState\n";
}
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {

using rechnova::fuzz::rpcpeer::kFalseSize;
using rechnova::fuzz::rpcpeer::kInPieces;
using rechnova::fuzz::rpcpeer::kSecondPeer;
using rechnova::fuzz::rpcpeer::kStalled;
constexpr uint8_t kReply = rechnova::fuzz::wire::kReply;

std::string g_socket;
const bool g_counting = std::getenv("RECHNOVA_FUZZ_COUNTS") != nullptr;

int g_runtimeFolder = -1;

// Registers the class object of T under clsid in the given context.
template <class T>
void RegisterClass(rechnova::CComModule& module, const CLSID& clsid, DWORD context) {
    IUnknown* factory = nullptr;
    rechnova::CreateClassObject<T>(&module, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    DWORD cookie = 0;
    if (!factory || FAILED(CoRegisterClassObject(clsid, factory, context, REGCLS_MULTIPLEUSE, &cookie))) std::abort();
    factory->Release();
}

// The server (its socket in the runtime folder of the fuzz folders): the class
// objects for a local server and the message loop on a thread of its own. The
// server's manager makes its core manager by activation, which finds the core's
// class registered in this process; no dialog is shown (a server process).
void StartServer() {
    rechnova::marshal::RPCTESTLib::RegisterInterfaces();
    rechnova::marshal::OOPPROXYRECHNOVA450Lib::RegisterInterfaces();
    rechnova::marshal::RECHNOVA450Lib::RegisterInterfaces();
    KeepExceptionStateAcrossNestedCalls();
    rechnova::print::SetServerProcess();
    rechnova::fuzz::RegisterRenderer();
    rechnova::fuzz::WriteCountsAtExit();
    CKinds::s_mostHoldMs = 5;  // a long call is tried, not waited for
    static rechnova::CComModule module(static_cast<const rechnova::ObjectEntry*>(nullptr), 0);
    RegisterClass<CKinds>(module, CLSID_Kinds, CLSCTX_LOCAL_SERVER);
    RegisterClass<::CRechnova>(module, ::CLSID_Rechnova, CLSCTX_INPROC_SERVER);
    RegisterClass<oop::CRechnova>(module, oopproxy::CLSID_Rechnova, CLSCTX_LOCAL_SERVER);
    std::thread([] { rechnova::rpc::RunMessageLoop(); }).detach();
    // Reached through its folder's descriptor: the folder's path may be long.
    const std::string path = rechnova::rpc::SocketPath(CLSID_Kinds);
    const size_t slash = path.rfind('/');
    g_runtimeFolder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    g_socket = "/proc/self/fd/" + std::to_string(g_runtimeFolder) + path.substr(slash);
}

// A peer of the server, which with RECHNOVA_FUZZ_COUNTS counts the engine's member each
// request calls and how its reply answered (the HRESULT and the status, or what a proxy
// would make of a reply it cannot read).
// The last whole request of the peer, when no frame went after it, is called a second
// time in the process on its reply (rpctwin.h) when its member changes nothing.
class Client : public rechnova::fuzz::rpcpeer::Client {
public:
    // Each reply judged against its call with the interfaces the server serves.
    Client() : rechnova::fuzz::rpcpeer::Client(Adopt{}, rechnova::fuzz::rpctwin::ConnectBound(g_socket, Bound())),
               m_bound(Bound()) {
        JudgeReplies({rechnova::typeinfo::RPCTESTLib::library.interfaces,
                      rechnova::typeinfo::OOPPROXYRECHNOVA450Lib::library.interfaces,
                      rechnova::typeinfo::RECHNOVA450Lib::library.interfaces});
    }
    void CreateObject() { rechnova::fuzz::rpcpeer::Client::CreateObject(CLSID_Kinds, IID_IKinds); }
    // A frame of the input sent as `control` says, the last whole request kept.
    Sent SendFrame(uint8_t control, uint64_t callId, const uint8_t* bytes, size_t size) {
        const Sent sent = SendAs(control, callId, bytes, size);
        if (sent == Sent::kWhole && !(control & kFalseSize)) m_told.Sent(control & 0x0F);
        m_last.reset();
        if (sent == Sent::kWhole && (control & 0x0F) == rechnova::fuzz::wire::kRequest && !(control & kFalseSize))
            m_last.emplace(callId, std::vector<uint8_t>(bytes, bytes + size));
        return sent;
    }

    // What the peer's setters told the server's objects, read back in the process.
    void ReadBack() { m_told.ReadBack(m_bound); }

private:
    void OnRequest(uint64_t callId, const uint8_t* payload, size_t size) override {
        {
            const std::lock_guard<std::mutex> lock(m_requestsMutex);
            m_requests[callId].assign(payload, payload + size);
        }
        if (!g_counting || size < 28) return;
        GUID iid;
        uint32_t slot;
        std::memcpy(&iid, payload + 8, sizeof iid);
        std::memcpy(&slot, payload + 24, sizeof slot);
        for (const auto* library : {&rechnova::typeinfo::OOPPROXYRECHNOVA450Lib::library,
                                    &rechnova::typeinfo::RECHNOVA450Lib::library})
            for (const auto& itf : library->interfaces)
                if (IsEqualIID(itf.iid, iid) && slot < itf.slots.size()) m_calls[callId] = {&itf, slot};
    }
    void OnReply(uint64_t callId, const std::vector<uint8_t>& payload) override {
        if (m_last && m_last->first == callId) {
            for (const auto* library : {&rechnova::typeinfo::OOPPROXYRECHNOVA450Lib::library,
                                        &rechnova::typeinfo::RECHNOVA450Lib::library})
                rechnova::fuzz::rpctwin::Check(m_bound, m_last->second, payload, library->interfaces);
            m_last.reset();
        }
        std::optional<std::vector<uint8_t>> request;
        {
            const std::lock_guard<std::mutex> lock(m_requestsMutex);
            if (const auto sent = m_requests.find(callId); sent != m_requests.end()) {
                request = std::move(sent->second);
                m_requests.erase(sent);
            }
        }
        if (request)
            for (const auto* library : {&rechnova::typeinfo::OOPPROXYRECHNOVA450Lib::library,
                                        &rechnova::typeinfo::RECHNOVA450Lib::library})
                m_told.Saw(*request, payload, library->interfaces);
        auto it = m_calls.find(callId);
        if (it == m_calls.end()) return;
        namespace wire = rechnova::fuzz::wire;
        const auto [itf, index] = it->second;
        const auto& slot = itf->slots[index];
        m_calls.erase(it);
        const wire::Expected answer =
            wire::ExpectedAnswer(slot, wire::Frame(kReply, callId, payload), callId);
        char hr[16];
        std::snprintf(hr, sizeof hr, "%08X", unsigned(answer.hr));
        std::string status = hr;
        if (answer.values && !answer.outs.empty() && answer.outs.back().base == rechnova::typeinfo::BaseType::VariantBool)
            status += answer.outs.back().number == VARIANT_TRUE ? " true" : " false";
        rechnova::fuzz::CountReply(std::string(itf->name) + "." + std::string(slot.name), status);
    }

    // The socket address the next peer binds (ConnectBound), taken by its constructor.
    static std::string& Bound() {
        static std::string bound;
        return bound;
    }

    std::map<uint64_t, std::pair<const rechnova::typeinfo::Interface*, uint32_t>> m_calls;
    const std::string m_bound;
    std::optional<std::pair<uint64_t, std::vector<uint8_t>>> m_last;
    std::mutex m_requestsMutex;                            // the sending thread's and the reader's
    std::map<uint64_t, std::vector<uint8_t>> m_requests;  // by call: the request as sent, until its reply
    rechnova::fuzz::rpctold::Model m_told;
};

struct Peer {
    std::optional<Client> client{std::in_place};
    bool talking = true;  // sends frames and gets its last Query answered
};

}  // namespace

// The folder where the seeds' LoadXML finds the invoices by their names and the
// files that calls name without a folder land: the current folder while an input
// runs (libFuzzer's own folders may be relative to the one it was started in).
// Printing goes to no printer.
const std::string& ServerFolder(const rechnova::fuzz::FuzzFolders& folders) {
    static const std::string folder = [&] {
        const std::string path = folders.root() + "/server";
        std::filesystem::create_directories(path);
        ::setenv("CUPS_SERVER", (path + "/no-cups.sock").c_str(), 1);
        return path;
    }();
    return folder;
}

// In the server's folder, with the invoices put there anew, for the life of one input.
class InServerFolder {
public:
    explicit InServerFolder(const rechnova::fuzz::FuzzFolders& folders) {
        static const auto invoices = [] {
            std::vector<std::pair<std::string, std::string>> read;
            for (const char* name : rechnova::fuzz::kLoadedInvoices) {
                std::ifstream file(std::string(RECHNOVA_FUZZ_INVOICES) + "/" + name, std::ios::binary);
                if (file) read.emplace_back(name, std::string(std::istreambuf_iterator<char>(file), {}));
            }
            return read;
        }();
        const std::string& folder = ServerFolder(folders);
        rechnova::fuzz::EmptyFolder(folder);
        rechnova::fuzz::EmptyFolder(folders.Work());
        for (const auto& [name, bytes] : invoices) rechnova::fuzz::WriteFile(folder + "/" + name, bytes);
        m_back = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_back < 0 || ::chdir(folder.c_str()) != 0) std::abort();
    }
    ~InServerFolder() {
        if (::fchdir(m_back) != 0) std::abort();
        ::close(m_back);
    }
    InServerFolder(const InServerFolder&) = delete;
    InServerFolder& operator=(const InServerFolder&) = delete;

private:
    int m_back = -1;
};

// The peers have gone: the server releases what they held (managers, their core
// objects, proxies of the peers' objects) and the core frees them on its freeing
// thread. Both are waited for, and the server's extra threads' end, so that no
// input's objects are still being freed (and no thread starts or ends for it)
// while the next input runs or the leak checker looks; a server that never
// releases them is a finding.
void AwaitReleases(LONG liveBefore) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rechnova::LiveObjectCount() > liveBefore) {
        if (std::chrono::steady_clock::now() > until) __builtin_trap();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static unsigned long long lastTicket = 0;
    const unsigned long long ticket =
        rechnova::core::ModuleFreeing::Hand([](const std::atomic<bool>&) { return true; });
    rechnova::core::ModuleFreeing::WaitFor(ticket);
    const bool engine = ticket > lastTicket + 1;  // the core freed what the input's calls left
    lastTicket = ticket;
    if (!engine) return;
    // The executing threads the server added for calls that waited for callbacks retire when
    // idle: after the engine's calls they have ended (and been joined), so that none ends,
    // with what the engine left in its thread, while the leak checker looks.
    rechnova::rpc::ServerState& server = rechnova::rpc::Server();
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(server.mutex);
            if (server.executors <= rechnova::rpc::kPoolSize && server.retired.empty()) break;
        }
        if (std::chrono::steady_clock::now() > until) __builtin_trap();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    rechnova::fuzz::LastInputs::KeepBesideArtifacts(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rechnova::fuzz::BeginInput(data, size);
    rechnova::fuzz::LastInputs::Keep(data, size);
    static rechnova::fuzz::FuzzFolders folders;
    static const bool started = (StartServer(), true);
    (void)started;
    const InServerFolder inFolder(folders);
    const LONG liveBefore = rechnova::LiveObjectCount();
    {
        Peer peers[2];
        for (Peer& peer : peers) peer.client->CreateObject();

        uint64_t callId = 1;
        bool stalled = false;
        rechnova::fuzz::wire::Chunk frame{};
        while (rechnova::fuzz::wire::NextChunk(data, size, frame)) {
            Peer& peer = peers[(frame.control & kSecondPeer) ? 1 : 0];
            if (!peer.talking) continue;
            using Sent = rechnova::fuzz::rpcpeer::Client::Sent;
            const Sent sent = peer.client->SendFrame(frame.control, ++callId, frame.bytes, frame.size);
            if (sent == Sent::kCut) {
                // Every frame so far was whole and true: the server had no reason to end the connection.
                rechnova::fuzz::CountReply("peers kept to the protocol", "connection ended while sending");
                std::fprintf(stderr, "the server ended the connection of a peer that kept to the protocol\n");
                std::abort();
            }
            if (sent == Sent::kStopped) {
                peer.talking = false;
                stalled = true;
            }
        }
        // While a peer stalls (the server may wait for its answer to a callback), a new one is served.
        if (stalled) Client().CreateObject();
        for (Peer& peer : peers)
            if (!peer.talking) peer.client.reset();
        // QueryInterface of object 1 for IUnknown: answered once everything before it has been.
        // The peers wait side by side: the server may wait for the one while it serves the other.
        std::vector<std::thread> waits;
        for (Peer& peer : peers) {
            if (!peer.talking) continue;
            waits.emplace_back([&peer] { rechnova::fuzz::rpcpeer::AwaitLastReply(*peer.client); });
        }
        for (std::thread& wait : waits) wait.join();
        for (Peer& peer : peers)
            if (peer.talking) peer.client->ReadBack();
    }
    AwaitReleases(liveBefore);
    return 0;
}
