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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

namespace {

// A path as it resolves on this machine: links (a link to a file not yet made too) and "." and
// ".." followed as far as the path exists; in the part not yet made, "//", "." and ".." are taken
// as written (no link lies there), so the path names the same when that part is made.
std::string Resolved(const std::string& path, int links = 0) {
    if (path.empty()) return path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string out = real;
        std::free(real);
        return out;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    const std::string folder = slash == 0 ? std::string("/") : Resolved(path.substr(0, slash), links);
    const std::string last = path.substr(slash + 1);
    if ((last.empty() || last == ".") && !folder.empty()) return folder;
    if (last == ".." && folder.front() == '/') {
        const size_t up = folder.rfind('/');
        return up == std::string::npos || up == 0 ? std::string("/") : folder.substr(0, up);
    }
    char target[PATH_MAX];
    if (const ssize_t n = ::readlink(path.c_str(), target, sizeof target); n > 0 && size_t(n) < sizeof target && links < 40) {
        const std::string to(target, size_t(n));
        return Resolved(to.front() == '/' ? to : folder + "/" + to, links + 1);
    }
    return (folder == "/" ? std::string() : folder) + path.substr(slash);
}

}  // namespace

std::string PracticeKey() {
    // FNV-1a (64 bits) of the resolved data folder and class registry: a name, not a secret.
    const std::string practice = Resolved(sys::DataFolder()) + '\0' + Resolved(registry::FilePath());
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : practice) hash = (hash ^ c) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string SocketPath(REFCLSID clsid) {
    const std::string folder = RuntimeFolder();
    if (folder.empty()) return {};
    return folder + "/" + ::rechnova::Utf8FromWide(GuidToString(clsid)) + "-" + PracticeKey() + ".sock";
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
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kDecidedSignals) sigaddset(&set, signal);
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

// A record of what became of a started program, sent back through a pipe: it could not be
// run (the exec's error number), or it ended (its wait status), or the process that starts it
// could not make it (fork's error number).
struct StartReport {
    enum Kind : int32_t { ExecFailed = 1, Ended = 2, ForkFailed = 3 } kind;
    int32_t value;
};

// A program being started: the process between (its own session, the program's parent until
// the start is over), and the pipes to it.
struct Start {
    pid_t starter = -1;
    int alive = -1;   // reads end of file when the program has ended
    int report = -1;  // the StartReport records
    int over = -1;    // closed when the start is over: the starter leaves, and the program goes on alone
};

std::string ErrorText(int error) {
    const char* text = ::strerrordesc_np(error);
    return text ? text : "error " + std::to_string(error);
}

// In a child that starts or waits for a program (async-signal-safe): /dev/null as 0, 1 and 2,
// `keep` as 3, 4, ... in its order, no other descriptor. Each first goes above the numbers that
// they are to become. False when that fails.
bool KeepOnly(std::initializer_list<int> keep) {
    int high[4];
    int count = 0;
    const int null = ::open("/dev/null", O_RDWR);
    const int nullHigh = null < 0 ? -1 : ::fcntl(null, F_DUPFD, 10);
    if (nullHigh < 0 || keep.size() > std::size(high)) return false;
    for (int fd : keep)
        if ((high[count++] = ::fcntl(fd, F_DUPFD, 10)) < 0) return false;
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(nullHigh, fd) != fd) return false;
    for (int i = 0; i < count; ++i)
        if (::dup2(high[i], 3 + i) != 3 + i) return false;
    const unsigned first = 3u + unsigned(count);
    if (::close_range(first, ~0u, 0) != 0) {
        struct rlimit limit{};
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? std::min<rlim_t>(limit.rlim_cur, 1u << 20)
                               : 1u << 16;
        for (rlim_t fd = first; fd < top; ++fd) ::close(int(fd));
    }
    return true;
}

// Starts `program -Embedding` detached (its own session, not our child) through a process of
// its own (`start->starter`), which waits for the program while the start lasts and reports what
// became of it; false with the reason in `why` when nothing could be started.
bool StartServer(const std::string& program, Start* start, std::string* why) {
    int alive[2], report[2], over[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) return *why = ErrorText(errno), false;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *why = ErrorText(errno);
        for (int fd : alive) ::close(fd);
        return false;
    }
    if (::pipe2(over, O_CLOEXEC) != 0) {
        *why = ErrorText(errno);
        for (int fd : {alive[0], alive[1], report[0], report[1]}) ::close(fd);
        return false;
    }
    const sigset_t held = ServerSignals();  // made before the fork: the child makes nothing
    const pid_t child = sys::ForkForExec();
    if (child < 0) {
        *why = ErrorText(errno);
        for (int fd : {alive[0], alive[1], report[0], report[1], over[0], over[1]}) ::close(fd);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        const pid_t server = ::fork();
        if (server < 0) {
            const StartReport failed{StartReport::ForkFailed, errno};
            [[maybe_unused]] ssize_t n = ::write(report[1], &failed, sizeof failed);
            ::_exit(1);
        }
        if (server > 0) {
            // The starter: waits for the program until it ends or the client is done with the
            // start, holding none of the client's descriptors (the report as 3, `over` as 4).
            if (!KeepOnly({report[1], over[0]})) ::_exit(1);
            const int ended = int(::syscall(SYS_pidfd_open, server, 0));
            if (ended < 0) ::_exit(0);  // the client then learns only that the program ended
            pollfd watch[2] = {{ended, POLLIN, 0}, {4, POLLIN, 0}};
            while (::poll(watch, 2, -1) < 0 && errno == EINTR) {
            }
            int status = 0;
            if (watch[0].revents != 0 && ::waitpid(server, &status, 0) == server) {
                const StartReport record{StartReport::Ended, status};
                [[maybe_unused]] ssize_t n = ::write(3, &record, sizeof record);
            }
            ::_exit(0);
        }
        // The program gets none of the client's descriptors: the write end of
        // `alive` as 3 (it keeps it until it ends: a pipe that the client reads
        // ends with it), the report's as 4 until the exec (which closes it).
        if (!KeepOnly({alive[1], report[1]}) || ::fcntl(4, F_SETFD, FD_CLOEXEC) != 0) ::_exit(127);
        sys::DefaultSignalsForExec(&held);
        char embedding[] = "-Embedding";
        char* const argv[] = {const_cast<char*>(program.c_str()), embedding, nullptr};
        ::execv(program.c_str(), argv);
        const StartReport failed{StartReport::ExecFailed, errno};
        [[maybe_unused]] ssize_t n = ::write(4, &failed, sizeof failed);
        ::_exit(127);
    }
    ::close(alive[1]);
    ::close(report[1]);
    ::close(over[0]);
    *start = {child, alive[0], report[0], over[1]};
    return true;
}

// Whether the program has ended (its end of `alive` is closed) within `wait`.
bool EndedWithin(int alive, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{alive, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char byte;
        if (::read(alive, &byte, 1) <= 0) return true;  // nothing is ever written: end of file
    }
}

// Ends what a start that gave up started: the starter's session (its process group), which holds
// the program and whatever it started that stayed in it. TERM first (a program that blocks it, as a
// server blocks its decided signals until it serves, does not see it), KILL after a short grace.
// The starter is not yet waited for, so the group's number names no other group meanwhile.
void EndStarted(const Start& start) {
    constexpr std::chrono::milliseconds kGrace(200), kKilled(1000);
    ::kill(-start.starter, SIGTERM);
    EndedWithin(start.alive, kGrace);
    ::kill(-start.starter, SIGKILL);
    ::kill(start.starter, SIGKILL);  // one that has not yet made its session starts nothing more
    EndedWithin(start.alive, kKilled);
}

// Ends the start (the starter leaves, the program goes on alone) and, when `served` is false,
// says why no server came of it and ends what the start started.
std::string FinishStart(Start& start, bool served, bool programEnded, const std::string& program) {
    std::string why;
    if (!served) {
        // What the starter reports of a program that ended, it reports at once (waited for a few
        // seconds at most); one that did not serve in time is not waited for.
        std::optional<StartReport> failed, ended;
        const auto until = Clock::now() + std::chrono::seconds(programEnded ? 5 : 0);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{start.report, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<long long>(left, 0))) <= 0) break;
            StartReport record{};
            const ssize_t n = ::read(start.report, &record, sizeof record);
            if (n < 0 && errno == EINTR) continue;
            if (n != ssize_t(sizeof record)) break;
            (record.kind == StartReport::Ended ? ended : failed) = record;
            if (ended) break;
        }
        const std::string shown = "the server program " + registry::PrintablePath(program);
        if (failed && failed->kind == StartReport::ExecFailed)
            why = shown + " cannot be run: " + ErrorText(failed->value);
        else if (failed)
            why = shown + " cannot be started: " + ErrorText(failed->value);
        else if (ended && WIFEXITED(ended->value))
            why = shown + " ended with status " + std::to_string(WEXITSTATUS(ended->value)) + " without serving";
        else if (ended && WIFSIGNALED(ended->value))
            why = shown + " was ended by signal " + std::to_string(WTERMSIG(ended->value)) + " (" +
                  ::sigabbrev_np(WTERMSIG(ended->value)) + ") without serving";
        else
            why = shown + " did not serve within " + std::to_string(StartTimeout().count()) + " ms";
    }
    if (!served) EndStarted(start);
    ::close(start.over);
    ::close(start.report);
    ::close(start.alive);
    while (::waitpid(start.starter, nullptr, 0) < 0 && errno == EINTR) {
    }
    return why;
}

// The thread's error info for a server that does not serve.
HRESULT NoServer(HRESULT hr, const std::string& why) {
    ::rechnova::detail::SetThreadError(L"CoGetClassObject", ::rechnova::WideFromUtf8(why), GUID_NULL);
    return hr;
}

// A class with no server program registered (nor a library, when a client got this far).
HRESULT NoProgram(REFCLSID clsid) {
    const std::string key = "[CLSID\\" + ::rechnova::Utf8FromWide(GuidToString(clsid));
    return ::rechnova::detail::RegistryMiss(REGDB_E_CLASSNOTREG, L"CoGetClassObject",
                                            "server of the class: neither its key " + key + "\\InprocServer32] nor " +
                                                key + "\\LocalServer32] names one");
}

std::shared_ptr<Connection> ConnectOrStart(REFCLSID clsid, HRESULT* hr) {
    const std::string path = SocketPath(clsid);
    if (path.empty()) {
        *hr = NoServer(CO_E_SERVER_EXEC_FAILURE,
                       "no server can be reached: the user's runtime folder for their sockets ($XDG_RUNTIME_DIR/"
                       "rechnova, else /tmp/rechnova-<uid>) cannot be made, or is not the user's own with mode 0700");
        return nullptr;
    }
    if (int fd = ConnectTo(path, CallTimeout()); fd >= 0) return Connected(fd);
    std::string refused;
    std::optional<std::wstring> registered =
        registry::GetPathValue(L"CLSID\\" + GuidToString(clsid) + L"\\LocalServer32", &refused);
    if (!registered) {
        *hr = refused.empty() ? NoProgram(clsid) : NoServer(REGDB_E_CLASSNOTREG, refused);
        return nullptr;
    }
    const std::string program = ::rechnova::Utf8FromWide(*registered);
    // A program of another installation would take its folder as the data folder: another practice.
    if (const std::string other = sys::OtherInstallation(program, true); !other.empty()) {
        *hr = NoServer(REGDB_E_CLASSNOTREG, other);
        return nullptr;
    }
    Start start;
    if (std::string why; !StartServer(program, &start, &why)) {
        *hr = NoServer(CO_E_SERVER_EXEC_FAILURE,
                       "the server program " + registry::PrintablePath(program) + " cannot be started: " + why);
        return nullptr;
    }
    const auto until = std::chrono::steady_clock::now() + StartTimeout();
    std::shared_ptr<Connection> connection;
    bool ended = false;
    while (!connection) {
        if (int fd = ConnectTo(path); fd >= 0) {
            connection = Connected(fd);
            break;
        }
        if (std::chrono::steady_clock::now() > until) break;
        pollfd p{start.alive, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {  // the program ended: one last look for its socket
            ended = true;
            if (int fd = ConnectTo(path); fd >= 0) connection = Connected(fd);
            break;
        }
    }
    const std::string why = FinishStart(start, connection != nullptr, ended, program);
    if (!connection) *hr = NoServer(CO_E_SERVER_EXEC_FAILURE, why);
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
        const std::string key = SocketPath(clsid);  // the class's server of this practice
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
        std::string refused;
        if (!registry::GetPathValue(L"CLSID\\" + GuidToString(clsid) + L"\\LocalServer32", &refused))
            return refused.empty() ? NoProgram(clsid) : NoServer(REGDB_E_CLASSNOTREG, refused);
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
    const std::string key = SocketPath(clsid);
    std::lock_guard<std::mutex> lock(g_clientMutex);
    auto& connections = ClientConnections();
    auto it = connections.find(key);
    return it == connections.end() || it->second->Closed() ? 0 : it->second->PeerPid();
}

}  // namespace rechnova::rpc
