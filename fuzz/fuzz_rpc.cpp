// The local-server socket protocol: a server in this process serves the test
// interface IKinds and the engine's manager as the out-of-process server
// serves it (its class oopProxyRechnova450.Rechnova: the server's proxies
// with the core's objects behind them), through their generated stubs; each
// input is a sequence of frames sent by two peers (each has created one
// IKinds object, id 1), whole or in pieces, with true or false sizes; a peer
// may stall in the middle of a frame. The server answers the peers in order:
// a last Query on each peer that kept to the protocol tells when it has
// answered all; the callbacks it makes get a failed reply. While a peer stalls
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
#include <rechnova/rpc.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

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

struct Header {
    uint32_t size;
    uint8_t type, pad[3];
    uint64_t callId;
};

constexpr uint8_t kReply = 2, kCreate = 4, kQuery = 5, kAlive = 7;
constexpr uint8_t kSecondPeer = 0x10, kInPieces = 0x20, kFalseSize = 0x40, kStalled = 0x80;
constexpr uint64_t kLastCall = ~uint64_t(0);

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

class Client {
public:
    Client() {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_fd < 0 || g_socket.size() >= sizeof address.sun_path) std::abort();
        std::memcpy(address.sun_path, g_socket.c_str(), g_socket.size() + 1);
        int result;
        while ((result = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0 && errno == EINTR) {
        }
        if (result != 0) std::abort();
    }
    ~Client() { ::close(m_fd); }

    // Creates the peer's object (id 1) and waits for it.
    void CreateObject() {
        uint8_t create[32];
        std::memcpy(create, &CLSID_Kinds, 16);
        std::memcpy(create + 16, &IID_IKinds, 16);
        if (!Send(kCreate, 1, create, sizeof create) || !AwaitReply(1)) std::abort();
    }

    // False when the server has ended the connection.
    bool Send(uint8_t type, uint64_t callId, const uint8_t* payload, size_t size) {
        const Header h{uint32_t(size), type, {}, callId};
        return Write(&h, sizeof h) && Write(payload, size);
    }
    // A frame as the control byte says; false when the peer is to send nothing more
    // (it stalled, lied about a size, or the server ended the connection).
    bool SendAs(uint8_t control, uint64_t callId, const uint8_t* payload, size_t size) {
        if ((control & 0x0F) == rechnova::fuzz::wire::kRequest) Counted(callId, payload, size);
        Header h{uint32_t(size), uint8_t(control & 0x0F), {}, callId};
        if (control & kFalseSize) {
            if (size >= 4)
                std::memcpy(&h.size, payload, 4);
            else
                h.size = uint32_t(size) + 1;
        }
        if (control & kStalled) {
            Write(&h, sizeof h) && Write(payload, size / 2);
            return false;
        }
        std::vector<uint8_t> frame(sizeof h + size);
        std::memcpy(frame.data(), &h, sizeof h);
        if (size) std::memcpy(frame.data() + sizeof h, payload, size);
        bool sent = true;
        if (control & kInPieces) {
            for (size_t at = 0; sent && at < frame.size(); at += 3) {
                sent = Write(frame.data() + at, std::min<size_t>(3, frame.size() - at));
                sched_yield();
            }
        } else {
            sent = Write(frame.data(), frame.size());
        }
        return sent && !(control & kFalseSize);
    }
    // Reads until the reply to callId; callbacks get a failed reply. False at the end of the connection.
    bool AwaitReply(uint64_t callId, std::vector<uint8_t>* reply = nullptr) {
        for (;;) {
            Header h{};
            std::vector<uint8_t> payload;
            if (!Read(&h, sizeof h)) return false;
            payload.resize(h.size);
            if (!Read(payload.data(), payload.size())) return false;
            if (h.type == kReply) Count(h.callId, payload);
            if (h.type == kReply && h.callId == callId) {
                if (reply) *reply = std::move(payload);
                return true;
            }
            // A call of the server: E_FAIL, no error information (releases and keep-alive answers need none).
            if (h.type != kReply && h.type != kAlive && h.callId != 0) {
                uint8_t failed[5] = {};
                const int32_t hr = E_FAIL;
                std::memcpy(failed, &hr, sizeof hr);
                if (!Send(kReply, h.callId, failed, sizeof failed)) return false;
            }
        }
    }

private:
    // With RECHNOVA_FUZZ_COUNTS: the engine's member a request calls, and how its reply answered
    // (the HRESULT and the status, or what a proxy would make of a reply it cannot read).
    void Counted(uint64_t callId, const uint8_t* payload, size_t size) {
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
    void Count(uint64_t callId, const std::vector<uint8_t>& payload) {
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
        static std::mutex mutex;  // the peers wait for their last replies side by side
        const std::lock_guard<std::mutex> lock(mutex);
        ++rechnova::fuzz::ReplyCounts()[std::string(itf->name) + "." + std::string(slot.name)][status];
    }

    bool Write(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = ::send(m_fd, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    }
    bool Read(void* data, size_t size) {
        auto* p = static_cast<uint8_t*>(data);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (size > 0) {
            if (std::chrono::steady_clock::now() > until) __builtin_trap();  // the server stopped answering
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(m_fd, p, size, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    }

    int m_fd = -1;
    std::map<uint64_t, std::pair<const rechnova::typeinfo::Interface*, uint32_t>> m_calls;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
            if (peer.talking && !peer.client->SendAs(frame.control, ++callId, frame.bytes, frame.size)) {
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
            waits.emplace_back([&peer] {
                uint8_t query[24] = {1};
                std::memcpy(query + 8, &IID_IUnknown, 16);
                if (peer.client->Send(kQuery, kLastCall, query, sizeof query)) peer.client->AwaitReply(kLastCall);
            });
        }
        for (std::thread& wait : waits) wait.join();
    }
    AwaitReleases(liveBefore);
    return 0;
}
