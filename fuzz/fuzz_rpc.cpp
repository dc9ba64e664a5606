// The local-server socket protocol: a server in this process serves the test
// interface IKinds through its generated stubs; each input is a client's
// sequence of frames after it has created one object (id 1). The frames go out
// whole, the server answers them in order: a last Query tells when it has
// answered all; the callbacks it makes get a failed reply. A server that stops
// answering, or any fault of the sanitizers, is a finding.
//
// Input: frames of [type][size, 2 bytes little-endian][payload of that size]
// (the last one cut to what is left).
#include "fuzzenv.h"

#include "kinds.h"

#include <rechnova/RpcTest_marshal.h>
#include <rechnova/rpc.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

struct Header {
    uint32_t size;
    uint8_t type, pad[3];
    uint64_t callId;
};

constexpr uint8_t kReply = 2, kCreate = 4, kQuery = 5;
constexpr uint64_t kLastCall = ~uint64_t(0);

std::string g_socket;

int g_runtimeFolder = -1;

// The server (its socket in the runtime folder of the fuzz folders): the class
// object for a local server and the message loop on a thread of its own.
void StartServer() {
    rechnova::marshal::RPCTESTLib::RegisterInterfaces();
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
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    }
    ~Client() { ::close(m_fd); }

    // False when the server has ended the connection.
    bool Send(uint8_t type, uint64_t callId, const uint8_t* payload, size_t size) {
        const Header h{uint32_t(size), type, {}, callId};
        return Write(&h, sizeof h) && Write(payload, size);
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
            if (h.type != kReply && h.callId != 0) {  // a call of the server: E_FAIL, no error information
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    static const bool started = (StartServer(), true);
    (void)started;

    Client client;
    uint8_t create[32];
    std::memcpy(create, &CLSID_Kinds, 16);
    std::memcpy(create + 16, &IID_IKinds, 16);
    if (!client.Send(kCreate, 1, create, sizeof create) || !client.AwaitReply(1)) std::abort();

    uint64_t callId = 1;
    while (size > 0) {
        const uint8_t type = data[0];
        size_t length = size >= 3 ? size_t(data[1]) | size_t(data[2]) << 8 : 0;
        const size_t head = std::min<size_t>(size, 3);
        data += head;
        size -= head;
        length = std::min(length, size);
        if (!client.Send(type, ++callId, data, length)) return 0;  // the server ended the connection
        data += length;
        size -= length;
    }
    // QueryInterface of object 1 for IUnknown: answered once everything before it has been.
    uint8_t query[24] = {1};
    std::memcpy(query + 8, &IID_IUnknown, 16);
    if (client.Send(kQuery, kLastCall, query, sizeof query)) client.AwaitReply(kLastCall);
    return 0;
}
