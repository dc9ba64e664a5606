// Local servers' sockets and activation: the user's runtime folder, a
// server's listening sockets, and a client's connection to a server (started
// when none runs) with the class object that creates through it.
#include <rechnova/comobj.h>
#include <rechnova/registry.h>
#include <rechnova/rpc.h>
#include <rechnova/sysutil.h>

#include "internal.h"
#include "rpc_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace rechnova::rpc {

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
    return folder + "/" + ::rechnova::Utf8FromWide(GuidToString(clsid)) + ".sock";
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
    // The socket is bound under a name of its own and appears under its path
    // only once it listens: a client that finds the path is never refused.
    const std::string bound = path + ".new";
    SocketAddress address(bound);
    ::unlink(bound.c_str());
    l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0 || !address.Ok() || ::bind(l.fd, address.Get(), address.Size()) != 0 ||
        ::chmod(bound.c_str(), 0600) != 0 || ::listen(l.fd, SOMAXCONN) != 0 ||
        ::rename(bound.c_str(), path.c_str()) != 0) {
        ::unlink(bound.c_str());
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

// ================================================================ client side

namespace {

std::mutex g_clientMutex;
std::map<std::string, std::shared_ptr<Connection>>& ClientConnections() {
    static auto* connections = new std::map<std::string, std::shared_ptr<Connection>>;
    return *connections;
}

}  // namespace

sigset_t ServerSignals() {
    // Those that end the server in order, those it ignores (the catchable stop signals among them:
    // a server has no terminal), and the real-time signals (ignored).
    static constexpr int kDecided[] = {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT, SIGPWR,    SIGXCPU,
                                       SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF,
                                       SIGIO,     SIGXFSZ, SIGSTKFLT, SIGTSTP, SIGTTIN, SIGTTOU};
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kDecided) sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    return set;
}

namespace {

// Servers a creation starts that end without serving it, before it fails.
constexpr int kStartsPerCreation = 3;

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
    const sigset_t held = ServerSignals();  // made before the fork: the child makes nothing
    const pid_t child = sys::ForkForExec();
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
        sys::DefaultSignalsForExec(&held);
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
    const int alive = StartServer(::rechnova::Utf8FromWide(*program));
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
        // A server that is just going closes the connection unanswered, and a
        // server started meanwhile may give way to one that is going too: the
        // creation is tried again, on a new connection, until a server answers
        // it or the start time-out has passed. A program that ends without
        // serving is started a few times only.
        const auto until = Clock::now() + StartTimeout();
        int failedStarts = 0;
        for (int attempt = 0;; ++attempt) {
            if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            HRESULT hr = S_OK;
            std::shared_ptr<Connection> connection = ClientConnection(m_clsid, &hr, attempt > 0);
            if (!connection) {
                if (hr != CO_E_SERVER_EXEC_FAILURE || ++failedStarts >= kStartsPerCreation || Clock::now() >= until)
                    return hr;
                continue;
            }
            Writer w(connection.get());
            w.Pod(m_clsid);
            w.Pod(riid);
            std::vector<uint8_t> reply;
            hr = connection->RoundTrip(MessageType::Create, w.Bytes(), reply);
            if (hr == RPC_E_TIMEOUT) return hr;  // a server that does not answer is not started anew
            if (FAILED(hr)) {
                if (Clock::now() >= until) return CO_E_SERVER_EXEC_FAILURE;
                continue;
            }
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
    }

    static std::shared_ptr<Connection> ClientConnection(REFCLSID clsid, HRESULT* hr, bool fresh) {
        const std::string key = ::rechnova::Utf8FromWide(GuidToString(clsid));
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
    const std::string key = ::rechnova::Utf8FromWide(GuidToString(clsid));
    std::lock_guard<std::mutex> lock(g_clientMutex);
    auto& connections = ClientConnections();
    auto it = connections.find(key);
    return it == connections.end() || it->second->Closed() ? 0 : it->second->PeerPid();
}

}  // namespace rechnova::rpc
