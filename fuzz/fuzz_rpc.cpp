// The local-server socket protocol: a server in this process serves the test
// interface IKinds through its generated stubs; each input is a sequence of
// frames sent by two peers (each has created one object, id 1), whole or in
// pieces, with true or false sizes; a peer may stall in the middle of a frame.
// The server answers the peers in order: a last Query on each peer that kept
// to the protocol tells when it has answered all; the callbacks it makes get a
// failed reply. While a peer stalls (in a frame, or in a callback it never
// answers) a new peer must still be served. A server that stops answering, or
// any fault of the sanitizers, is a finding.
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
#include "fuzzenv.h"

#include "kinds.h"

#include <rechnova/RpcTest_marshal.h>
#include <rechnova/rpc.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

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

int g_runtimeFolder = -1;

// The server (its socket in the runtime folder of the fuzz folders): the class
// object for a local server and the message loop on a thread of its own.
void StartServer() {
    rechnova::marshal::RPCTESTLib::RegisterInterfaces();
    CKinds::s_mostHoldMs = 5;  // a long call is tried, not waited for
    static rechnova::CComModule module(static_cast<const rechnova::ObjectEntry*>(nullptr), 0);
    IUnknown* factory = nullptr;
    rechnova::CreateClassObject<CKinds>(&module, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    DWORD cookie = 0;
    if (!factory || FAILED(CoRegisterClassObject(CLSID_Kinds, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        std::abort();
    factory->Release();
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
};

struct Peer {
    std::optional<Client> client{std::in_place};
    bool talking = true;  // sends frames and gets its last Query answered
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    static const bool started = (StartServer(), true);
    (void)started;

    Peer peers[2];
    for (Peer& peer : peers) peer.client->CreateObject();

    uint64_t callId = 1;
    bool stalled = false;
    while (size > 0) {
        const uint8_t control = data[0];
        size_t length = size >= 3 ? size_t(data[1]) | size_t(data[2]) << 8 : 0;
        const size_t head = std::min<size_t>(size, 3);
        data += head;
        size -= head;
        length = std::min(length, size);
        Peer& peer = peers[(control & kSecondPeer) ? 1 : 0];
        if (peer.talking && !peer.client->SendAs(control, ++callId, data, length)) {
            peer.talking = false;
            stalled = true;
        }
        data += length;
        size -= length;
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
    return 0;
}
