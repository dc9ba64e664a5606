// Calls across processes: a local server forked from the test serves the test
// interface IKinds (every parameter kind of the engine's interfaces); the test
// is its client through CoCreateInstance with a local context.
#include "rpcserver/kinds.h"

#include <rechnova/RpcTest_marshal.h>
#include <rechnova/comobj.h>
#include <rechnova/comptr.h>
#include <rechnova/rpc.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using rechnova::ComPtr;

template <class Class = CKinds>
rechnova::ComPtr<IKinds> MakeLocal() {
    rechnova::CComObject<Class>* object = nullptr;
    rechnova::CComObject<Class>::CreateInstance(&object);
    rechnova::ComPtr<IKinds> kinds;
    object->QueryInterface(IID_IKinds, kinds.put_void());
    return kinds;
}

// A peer that speaks the socket's protocol by hand.
class RawPeer {
public:
    struct Header {
        uint32_t size;
        uint8_t type, pad[3];
        uint64_t callId;
    };

    // Connected through the descriptor of the socket's folder, whose path may be long.
    RawPeer() {
        const std::string path = rechnova::rpc::SocketPath(CLSID_Kinds);
        const size_t slash = path.rfind('/');
        const int folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const std::string target = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, target.c_str());
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        ::close(folder);
    }
    ~RawPeer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

    // Sends what the server takes within `limit`.
    bool SendBytes(const void* data, size_t size, std::chrono::seconds limit = std::chrono::seconds(5)) {
        const auto* p = static_cast<const uint8_t*>(data);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (size > 0) {
            // A slice at a time: a sanitizer checks all that one call is given, not what it sends.
            ssize_t n = ::send(m_fd, p, std::min<size_t>(size, 256u << 10), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                p += n;
                size -= size_t(n);
            } else if (n < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < until) {
                pollfd pfd{m_fd, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
            } else {
                return false;
            }
        }
        return true;
    }
    bool SendFrame(uint8_t type, uint64_t callId, const std::vector<uint8_t>& payload) {
        const Header header{uint32_t(payload.size()), type, {}, callId};
        return SendBytes(&header, sizeof header) && SendBytes(payload.data(), payload.size());
    }
    // One frame from the server, within 10 s.
    bool ReadFrame(Header& header, std::vector<uint8_t>& payload) {
        if (!ReadBytes(&header, sizeof header)) return false;
        payload.resize(header.size);
        return ReadBytes(payload.data(), payload.size());
    }
    // A new object of the server (Create); 0 when that failed.
    // The server's reply goes to `answer` when given.
    uint64_t CreateObject(std::vector<uint8_t>* answer = nullptr) {
        rechnova::rpc::Writer create;
        create.Pod(CLSID_Kinds);
        create.Pod(IID_IKinds);
        Header header{};
        std::vector<uint8_t> reply;
        const bool answered = SendFrame(4, ++m_lastCall, create.Bytes()) && ReadFrame(header, reply);
        if (answer) *answer = reply;
        // S_OK, no error information, an object of the server
        if (!answered || reply.size() != 4u + 1 + 1 + 8) return 0;
        uint64_t id = 0;
        std::memcpy(&id, reply.data() + 6, sizeof id);
        return id;
    }
    // The request of IKinds::EchoText(text) for object `id`.
    static std::vector<uint8_t> EchoRequest(uint64_t id, const std::wstring& text) {
        rechnova::rpc::Writer echo;
        echo.Pod(id);
        echo.Pod(IID_IKinds);
        echo.Pod<uint32_t>(0);  // EchoText
        echo.Pod<uint8_t>(1);
        echo.Pod<uint32_t>(uint32_t(text.size()));
        echo.Raw(text.data(), text.size() * sizeof(wchar_t));
        echo.Pod<uint8_t>(1);
        echo.Pod<uint8_t>(1);
        echo.Pod<int16_t>(0);
        return echo.Bytes();
    }
    // The request of IKinds::CallBack(other, text) for object `id`, `other` an object of this peer.
    static std::vector<uint8_t> CallBackRequest(uint64_t id, uint64_t other, const std::wstring& text) {
        rechnova::rpc::Writer call;
        call.Pod(id);
        call.Pod(IID_IKinds);
        call.Pod<uint32_t>(6);  // CallBack
        call.Pod<uint8_t>(1);   // an object of the caller
        call.Pod(other);
        call.Pod<uint8_t>(1);
        call.Pod<uint32_t>(uint32_t(text.size()));
        call.Raw(text.data(), text.size() * sizeof(wchar_t));
        call.Pod<uint8_t>(1);
        call.Pod<uint8_t>(1);
        call.Pod<int16_t>(0);
        return call.Bytes();
    }
    // The request of IKinds::Hold(milliseconds) for object `id` (Spin with `slot` 9).
    static std::vector<uint8_t> HoldRequest(uint64_t id, int32_t milliseconds, uint32_t slot = 8) {
        rechnova::rpc::Writer call;
        call.Pod(id);
        call.Pod(IID_IKinds);
        call.Pod<uint32_t>(slot);
        call.Pod(milliseconds);
        call.Pod<uint8_t>(1);
        call.Pod<int16_t>(0);
        return call.Bytes();
    }
    // The reply of EchoText: S_OK, no error information, the text, VARIANT_FALSE.
    static std::vector<uint8_t> EchoReply(const std::wstring& text) {
        rechnova::rpc::Writer reply;
        reply.Pod<int32_t>(S_OK);
        reply.Pod<uint8_t>(0);
        reply.Pod<uint8_t>(1);
        reply.Pod<uint32_t>(uint32_t(text.size()));
        reply.Raw(text.data(), text.size() * sizeof(wchar_t));
        reply.Pod<int16_t>(0);
        return reply.Bytes();
    }
    // The next frame that is no release (the server drops its proxies of our objects on the way).
    bool ReadCallOrReply(Header& header, std::vector<uint8_t>& payload) {
        do {
            if (!ReadFrame(header, payload)) return false;
        } while (header.type == 3);
        return true;
    }
    // The state that the server reports for call `call` (a KeepAlive's answer), -1 without one.
    int StateOf(uint64_t call) {
        if (!SendFrame(6, call, {})) return -1;
        Header header{};
        std::vector<uint8_t> payload;
        do {
            if (!ReadFrame(header, payload)) return -1;
        } while (header.type != 7);
        return header.callId == call && payload.size() == 13 ? payload[0] : -1;
    }
    // The HRESULT of a reply and its error description, when it has one.
    static std::pair<HRESULT, std::wstring> Outcome(const std::vector<uint8_t>& reply) {
        rechnova::rpc::Reader r(reply.data(), reply.size());
        const HRESULT hr = r.Long();
        std::wstring description;
        if (r.Present()) {
            BSTR text = r.Bstr();
            if (text) description = text;
            SysFreeString(text);
        }
        return {hr, description};
    }
    // Whether the server has sent anything that waits to be read.
    bool HasInput() {
        pollfd pfd{m_fd, POLLIN, 0};
        return ::poll(&pfd, 1, 0) > 0;
    }
    uint64_t NextCall() { return ++m_lastCall; }

    // Whether the server ends the connection within `limit` (what it sends meanwhile is read and dropped).
    bool EndedWithin(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
        return false;
    }

private:
    bool ReadBytes(void* data, size_t size) {
        auto* p = static_cast<uint8_t*>(data);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (size > 0 && std::chrono::steady_clock::now() < until) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(m_fd, p, size, 0);
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return size == 0;
    }

    int m_fd = -1;
    uint64_t m_lastCall = 0;
};

// Whether `body` succeeds in a child process within `limit`; a child still
// waiting then is killed (a hanging call fails the test instead of hanging it).
bool SucceedsInChild(const std::function<bool()>& body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) ::_exit(body() ? 0 : 1);
    return rechnova::test::ExitStatusWithin(child, limit) == 0;
}

// Sends `count` calls on object `id` before it reads the first reply; every
// reply comes, in the order of the calls.
::testing::AssertionResult EchoesSentAheadAreAnsweredInOrder(RawPeer& peer, uint64_t id, int count) {
    std::vector<uint64_t> calls;
    for (int i = 0; i < count; ++i) {
        calls.push_back(peer.NextCall());
        if (!peer.SendFrame(1, calls.back(), RawPeer::EchoRequest(id, std::to_wstring(i))))
            return ::testing::AssertionFailure() << "call " << i << " not sent";
    }
    for (uint64_t call : calls) {
        RawPeer::Header header{};
        std::vector<uint8_t> reply;
        if (!peer.ReadFrame(header, reply)) return ::testing::AssertionFailure() << "no reply to call " << call;
        if (header.callId != call)
            return ::testing::AssertionFailure() << "reply to call " << header.callId << " where " << call << " was due";
    }
    return ::testing::AssertionSuccess();
}

// A client's whole turn: creates the object and makes a call on it.
bool CreateAndCall() {
    ComPtr<IKinds> kinds;
    if (CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IKinds, kinds.put_void()) != S_OK) return false;
    LONG value = 1;
    VARIANT_BOOL status = VARIANT_FALSE;
    return kinds->Bump(&value, &status) == S_OK && value == 2;
}

// Waits (at most 5 s) until the process is stopped.
void WaitUntilStopped(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::string stat;
        if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
            char buffer[512] = {};
            stat.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f));
            std::fclose(f);
        }
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The number of open descriptors of a process.
size_t DescriptorCount(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

// A figure of a process's status file (/proc/<pid>/status, "VmRSS", say), summed
// over its threads for "voluntary_ctxt_switches"; -1 when it cannot be read.
long StatusFigure(pid_t pid, const std::string& name) {
    const auto read = [&name](const std::string& path) -> long {
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return -1;
        char line[256];
        long value = -1;
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, name.c_str(), name.size()) == 0 && line[name.size()] == ':')
                value = std::strtol(line + name.size() + 1, nullptr, 10);
        std::fclose(f);
        return value;
    };
    const std::string proc = "/proc/" + std::to_string(pid);
    if (name != "voluntary_ctxt_switches") return read(proc + "/status");
    long sum = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error))
        sum += std::max(0L, read(task.path().string() + "/status"));
    return sum;
}

// Whether the server's threads are back to `count` within `limit`.
bool ThreadsBackTo(pid_t pid, long count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (StatusFigure(pid, "Threads") > count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The server's voluntary context switches per call, over `calls` simple calls.
double SwitchesPerCall(pid_t pid, IKinds* kinds, int calls) {
    const long before = StatusFigure(pid, "voluntary_ctxt_switches");
    for (LONG i = 0; i < calls; ++i) {
        LONG value = i;
        VARIANT_BOOL status = VARIANT_FALSE;
        if (kinds->Bump(&value, &status) != S_OK) return 1e9;
    }
    return double(StatusFigure(pid, "voluntary_ctxt_switches") - before) / calls;
}

// The fewest switches per call over three runs: a loaded machine adds
// switches to a run now and then, never takes any away.
double FewestSwitchesPerCall(pid_t pid, IKinds* kinds, int calls) {
    double fewest = 1e9;
    for (int run = 0; run < 3; ++run) fewest = std::min(fewest, SwitchesPerCall(pid, kinds, calls));
    return fewest;
}

// The server: a forked process that offers the class object and serves until killed.
template <class Class = CKinds>
[[noreturn]] void Serve() {
    static rechnova::CComModule module(static_cast<const rechnova::ObjectEntry*>(nullptr), 0);
    IUnknown* factory = nullptr;
    rechnova::CreateClassObject<Class>(&module, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_Kinds, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        ::_exit(2);
    factory->Release();
    ::_exit(rechnova::rpc::RunMessageLoop() == 0 ? 0 : 3);
}

class Rpc : public ::testing::Test {
protected:
    void SetUp() override {
        rechnova::marshal::RPCTESTLib::RegisterInterfaces();
        m_folder.emplace("rechnova-rpc");
        const std::string run = m_folder->Path() + RuntimeName();
        ASSERT_EQ(rechnova::test::Shell("mkdir -p -m 0700 " + rechnova::test::ShellQuote(run)).status, 0);
        m_runtime.emplace("XDG_RUNTIME_DIR", run);
        m_registry.emplace("RECHNOVA_REGISTRY", m_folder->Path() + "/registry");
        ASSERT_GT(m_server = ForkServer(), 0);
    }
    // A forked server of the practice the environment names, once its socket is there; -1 when
    // it could not be forked or made no socket within 5 s.
    pid_t ForkServer() {
        const pid_t server = ::fork();
        if (server == 0) ServeHere();
        const std::string socket = rechnova::rpc::SocketPath(CLSID_Kinds);
        for (int i = 0; server > 0 && i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (server > 0 && ::access(socket.c_str(), F_OK) == 0) return server;
        if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
        return -1;
    }
    void TearDown() override {
        rechnova::rpc::DisconnectAll();
        if (m_server > 0) {
            ::kill(m_server, SIGKILL);
            ::waitpid(m_server, nullptr, 0);
        }
    }

    // The runtime folder below the test's folder.
    virtual std::string RuntimeName() const { return "/run"; }
    // The forked server's body.
    [[noreturn]] virtual void ServeHere() { Serve(); }

    static ComPtr<IKinds> Create() {
        ComPtr<IKinds> kinds;
        EXPECT_EQ(CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_ALL, IID_IKinds, kinds.put_void()), S_OK);
        return kinds;
    }

    std::optional<rechnova::test::TempFolder> m_folder;
    std::optional<rechnova::test::ScopedEnv> m_runtime;
    std::optional<rechnova::test::ScopedEnv> m_registry;
    pid_t m_server = 0;
};

TEST_F(Rpc, EveryParameterKindCrossesUnchanged) {
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    EXPECT_EQ(rechnova::rpc::ServerProcessId(CLSID_Kinds), m_server);

    struct Text {
        const wchar_t* text;  // null: a null BSTR
        UINT length;
    };
    const Text texts[] = {{nullptr, 0}, {L"", 0}, {L"Zürich 8001 \u20ac", 14}, {L"a\0b", 3}};
    for (const Text& t : texts) {
        BSTR in = t.text ? SysAllocStringLen(t.text, t.length) : nullptr;
        BSTR out = reinterpret_cast<BSTR>(1);
        VARIANT_BOOL wasNull = 7;
        ASSERT_EQ(kinds->EchoText(in, &out, &wasNull), S_OK);
        EXPECT_EQ(wasNull, t.text ? VARIANT_FALSE : VARIANT_TRUE);
        if (!t.text) {
            EXPECT_EQ(out, nullptr);  // null stays null, empty stays empty
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::wstring(out, SysStringLen(out)), std::wstring(t.text, t.length));
        }
        SysFreeString(in);
        SysFreeString(out);
    }

    struct Values {
        LONG l;
        KindType e;
        double d;
        DATE dt;
        VARIANT_BOOL b;
    };
    const Values values[] = {{0, enKindOne, 0.0, 0.0, VARIANT_FALSE},
                             {INT32_MIN, enKindTwo, -1e308, -1.5, VARIANT_TRUE},
                             {INT32_MAX, static_cast<KindType>(77), 0.1 + 0.2, 45300.75, 1}};
    for (const Values& v : values) {
        LONG l = 0;
        KindType e = enKindOne;
        double d = 0, dt = 0;
        VARIANT_BOOL b = 5;
        ASSERT_EQ(kinds->EchoValues(v.l, v.e, v.d, v.dt, v.b, &l, &e, &d, &dt, &b), S_OK);
        EXPECT_EQ(l, v.l);
        EXPECT_EQ(e, v.e);
        EXPECT_EQ(d, v.d);
        EXPECT_EQ(dt, v.dt);
        EXPECT_EQ(b, v.b);
    }

    LONG counter = 41;
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(kinds->Bump(&counter, &status), S_OK);
    EXPECT_EQ(counter, 42);
}

// A practice is its data folder and its class registry, as they resolve: a client is served only
// by a server started for its own practice. Each row changes the client's practice (or only how it
// is written) after the server of the first has started.
TEST_F(Rpc, ClientsAreServedOnlyByAServerOfTheirOwnPractice) {
    const std::string folder = m_folder->Path();
    const std::string registry = folder + "/registry";
    ASSERT_EQ(::symlink(registry.c_str(), (folder + "/registry-link").c_str()), 0);
    ASSERT_EQ(::mkdir((folder + "/data-a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder + "/data-b").c_str(), 0700), 0);
    rechnova::test::ScopedEnv data("RECHNOVA_DATA_DIR", folder + "/data-a");
    // The fixture's server started under the first practice's registry and no data folder: one of its own.
    ::kill(m_server, SIGKILL);
    ::waitpid(m_server, nullptr, 0);
    ASSERT_GT(m_server = ForkServer(), 0);
    const std::string first = rechnova::rpc::SocketPath(CLSID_Kinds);
    const struct {
        const char* name;
        const char* variable;
        std::string value;
        bool same;
    } rows[] = {
        {"the same registry through a link", "RECHNOVA_REGISTRY", folder + "/registry-link", true},
        {"the same registry with a \".\" in its path", "RECHNOVA_REGISTRY", folder + "/./registry", true},
        {"the same data folder with a trailing slash", "RECHNOVA_DATA_DIR", folder + "/data-a/", true},
        {"another registry", "RECHNOVA_REGISTRY", folder + "/registry-b", false},
        {"another data folder", "RECHNOVA_DATA_DIR", folder + "/data-b", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rechnova::test::ScopedEnv practice(row.variable, row.value);
        rechnova::rpc::DisconnectAll();
        EXPECT_EQ(rechnova::rpc::SocketPath(CLSID_Kinds) == first, row.same);
        // The other practice registers no server program: it is not served, not even by the first's.
        ComPtr<IKinds> kinds;
        const HRESULT hr = CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IKinds, kinds.put_void());
        EXPECT_EQ(hr, row.same ? S_OK : REGDB_E_CLASSNOTREG);
        EXPECT_EQ(rechnova::rpc::ServerProcessId(CLSID_Kinds), row.same ? m_server : 0);
    }
    // Beside it, a server of the second practice serves that practice's clients, and the first its own.
    rechnova::rpc::DisconnectAll();
    pid_t second = 0;
    {
        rechnova::test::ScopedEnv other("RECHNOVA_DATA_DIR", folder + "/data-b");
        ASSERT_GT(second = ForkServer(), 0);
        ComPtr<IKinds> kinds = Create();
        EXPECT_EQ(rechnova::rpc::ServerProcessId(CLSID_Kinds), second);
        rechnova::rpc::DisconnectAll();
    }
    ComPtr<IKinds> kinds = Create();
    EXPECT_EQ(rechnova::rpc::ServerProcessId(CLSID_Kinds), m_server);
    kinds.reset();
    rechnova::rpc::DisconnectAll();
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
}

// One practice keeps one key however its folders are written, before and after they are made: a
// data folder or registry not made yet, written with "//", "." or "..", or reached through a link,
// keys the socket as its plain path does, and still does once the folder is made.
TEST_F(Rpc, APracticeKeepsItsKeyWhenItsFoldersAreMade) {
    const std::string folder = m_folder->Path();
    ASSERT_EQ(::symlink(folder.c_str(), (folder + "/here").c_str()), 0);
    const struct {
        const char* name;
        const char* variable;
        std::string plain;    // the path as the practice names it
        std::string written;  // the same path written otherwise
        std::string made;     // the folder made after the first look
    } rows[] = {
        {"a data folder with \"/.\"", "RECHNOVA_DATA_DIR", folder + "/data-1", folder + "/data-1/.", folder + "/data-1"},
        {"a data folder with \"//\"", "RECHNOVA_DATA_DIR", folder + "/data-2", folder + "//data-2", folder + "/data-2"},
        {"a data folder with \"x/..\" inside", "RECHNOVA_DATA_DIR", folder + "/data-3", folder + "/x/../data-3",
         folder + "/data-3"},
        {"a data folder with \"/sub/..\" at its end", "RECHNOVA_DATA_DIR", folder + "/data-4",
         folder + "/data-4/sub/..", folder + "/data-4"},
        {"a data folder through a link and \"/.\"", "RECHNOVA_DATA_DIR", folder + "/data-5",
         folder + "/here/data-5/.", folder + "/data-5"},
        {"a registry in a folder with \"/./\"", "RECHNOVA_REGISTRY", folder + "/reg-6/registry",
         folder + "/reg-6/./registry", folder + "/reg-6"},
        {"a registry in a folder with \"x/..\"", "RECHNOVA_REGISTRY", folder + "/reg-7/registry",
         folder + "/reg-7/x/../registry", folder + "/reg-7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string before;  // the plain path's key before the folder is made
        for (const bool made : {false, true}) {
            SCOPED_TRACE(made ? "made" : "not made yet");
            if (made) {
                ASSERT_EQ(::mkdir(row.made.c_str(), 0700), 0);
            }
            std::string plain;
            {
                rechnova::test::ScopedEnv practice(row.variable, row.plain);
                plain = rechnova::rpc::SocketPath(CLSID_Kinds);
            }
            rechnova::test::ScopedEnv practice(row.variable, row.written);
            EXPECT_EQ(rechnova::rpc::SocketPath(CLSID_Kinds), plain);
            if (made) {
                EXPECT_EQ(plain, before);
            }
            before = plain;
        }
    }
}

TEST_F(Rpc, ResultsPassUnchangedWithErrorInformationForFailures) {
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    struct Case {
        HRESULT hr;
        bool errorInfo;
    };
    const Case cases[] = {{S_OK, false}, {S_FALSE, false}, {612, false}, {E_FAIL, true}, {HRESULT(0x80070057), true}};
    for (const Case& c : cases) {
        SetErrorInfo(0, nullptr);
        VARIANT_BOOL status = 3;
        BSTR text = SysAllocString(L"Das hat nicht geklappt");
        EXPECT_EQ(kinds->Answer(c.hr, text, &status), c.hr);
        SysFreeString(text);
        EXPECT_EQ(status, c.hr == 0 ? VARIANT_TRUE : VARIANT_FALSE);
        ComPtr<IErrorInfo> info;
        EXPECT_EQ(GetErrorInfo(0, info.put()), c.errorInfo ? S_OK : S_FALSE) << c.hr;
        if (!info) continue;
        BSTR description = nullptr, source = nullptr;
        GUID guid{};
        info->GetDescription(&description);
        info->GetSource(&source);
        info->GetGUID(&guid);
        EXPECT_STREQ(description, L"Das hat nicht geklappt");
        EXPECT_STREQ(source, L"RpcTest.Kinds");
        EXPECT_TRUE(guid == IID_IKinds);
        SysFreeString(description);
        SysFreeString(source);
    }
}

TEST_F(Rpc, ObjectsKeepTheirIdentity) {
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    ComPtr<IKinds> first, second;
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(kinds->GetSelf(VARIANT_FALSE, first.put(), &status), S_OK);
    ASSERT_EQ(kinds->GetSelf(VARIANT_FALSE, second.put(), &status), S_OK);
    EXPECT_EQ(first.get(), second.get());  // one object, one proxy
    EXPECT_EQ(first.get(), kinds.get());

    // Passed back, the object is the original again.
    VARIANT_BOOL self = VARIANT_FALSE;
    ASSERT_EQ(kinds->IsSelf(first.get(), &self), S_OK);
    EXPECT_EQ(self, VARIANT_TRUE);
    ComPtr<IKinds> other = Create();
    ASSERT_EQ(kinds->IsSelf(other.get(), &self), S_OK);
    EXPECT_EQ(self, VARIANT_FALSE);

    // A failed call hands out no object.
    ComPtr<IKinds> none;
    EXPECT_EQ(kinds->GetSelf(VARIANT_TRUE, none.put(), &status), E_FAIL);
    EXPECT_FALSE(none);

    // An object of the client is called back while the call waits for its reply.
    ComPtr<IKinds> local = MakeLocal();
    BSTR text = SysAllocString(L"Rückruf");
    BSTR echo = nullptr;
    ASSERT_EQ(kinds->CallBack(local.get(), text, &echo, &status), S_OK);
    EXPECT_STREQ(echo, L"Rückruf");
    SysFreeString(text);
    SysFreeString(echo);

    // The server holds only what clients hold.
    first.reset();
    second.reset();
    other.reset();
    LONG live = 0;
    ASSERT_EQ(kinds->get_LiveObjects(&live), S_OK);
    EXPECT_EQ(live, 1);
}

TEST_F(Rpc, ObjectsCreatedAsIUnknownAnswerTheirInterfaces) {
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unknown.put_void()), S_OK);
    ASSERT_EQ(OleRun(unknown.get()), S_OK);
    ComPtr<IKinds> kinds;
    ASSERT_EQ(unknown->QueryInterface(IID_IKinds, kinds.put_void()), S_OK);
    LONG value = 1;
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(kinds->Bump(&value, &status), S_OK);
    EXPECT_EQ(value, 2);
    ComPtr<IUnknown> none;
    EXPECT_EQ(unknown->QueryInterface(IID_IClassFactory, none.put_void()), E_NOINTERFACE);
}

TEST_F(Rpc, UnknownObjectIdsAreRefused) {
    // A raw request for an object that was never exported.
    RawPeer peer;
    ASSERT_TRUE(peer.Ok());
    rechnova::rpc::Writer payload;
    payload.Pod<uint64_t>(0x7fff0000);  // an id, never an address
    payload.Pod(IID_IKinds);
    payload.Pod<uint32_t>(0);
    ASSERT_TRUE(peer.SendFrame(1, 9, payload.Bytes()));
    RawPeer::Header reply{};
    std::vector<uint8_t> values;
    ASSERT_TRUE(peer.ReadFrame(reply, values));
    EXPECT_EQ(reply.type, 2);
    EXPECT_EQ(reply.callId, 9u);
    ASSERT_GE(values.size(), sizeof(int32_t));
    int32_t hr = 0;
    std::memcpy(&hr, values.data(), sizeof hr);
    EXPECT_EQ(HRESULT(hr), RPC_E_INVALID_OBJECT);
}

TEST_F(Rpc, KilledClientsObjectsAreReleased) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {  // holds two objects, then waits to be killed
        ComPtr<IKinds> a, b;
        CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IKinds, a.put_void());
        CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IKinds, b.put_void());
        const char byte = a && b ? 1 : 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    LONG live = 0;
    ASSERT_EQ(kinds->get_LiveObjects(&live), S_OK);
    EXPECT_EQ(live, 3);
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    for (int i = 0; i < 200 && live != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(kinds->get_LiveObjects(&live), S_OK);
    }
    EXPECT_EQ(live, 1);
    ::close(ready[0]);
    ::close(ready[1]);
}

// A call and what its [out] values must be after it.
struct OutRow {
    const char* name;
    std::function<HRESULT()> call;
    std::function<bool()> empty;
};

// A call that gets no reply (the server is gone) leaves no value of an
// earlier call behind: every pure [out] and retval comes back empty, an
// [in, out] value keeps the caller's.
TEST_F(Rpc, CallsWithoutAReplyLeaveTheirOutValuesEmpty) {
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    ::kill(m_server, SIGKILL);
    ::waitpid(m_server, nullptr, 0);
    m_server = 0;
    BSTR keep = SysAllocString(L"earlier");
    BSTR text = keep;
    VARIANT_BOOL flag = VARIANT_TRUE;
    LONG number = 7;
    KindType kind = enKindTwo;
    double real = 1.5;
    DATE date = 2.5;
    IKinds* self = kinds.get();
    const OutRow rows[] = {
        {"EchoText", [&] { return kinds->EchoText(nullptr, &text, &flag); },
         [&] { return text == nullptr && flag == VARIANT_FALSE; }},
        {"EchoValues", [&] { return kinds->EchoValues(1, enKindOne, 1, 1, VARIANT_TRUE, &number, &kind, &real, &date, &flag); },
         [&] { return number == 0 && kind == KindType(0) && real == 0 && date == 0 && flag == VARIANT_FALSE; }},
        {"Bump (in, out kept)", [&] { return kinds->Bump(&number, &flag); },
         [&] { return number == 7 && flag == VARIANT_FALSE; }},
        {"GetSelf", [&] { return kinds->GetSelf(VARIANT_FALSE, &self, &flag); },
         [&] { return self == nullptr && flag == VARIANT_FALSE; }},
        {"get_LiveObjects", [&] { return kinds->get_LiveObjects(&number); }, [&] { return number == 0; }},
    };
    for (const OutRow& row : rows) {
        text = keep;
        flag = VARIANT_TRUE;
        number = 7;
        kind = enKindTwo;
        real = 1.5;
        date = 2.5;
        self = kinds.get();
        EXPECT_TRUE(FAILED(row.call())) << row.name;
        EXPECT_TRUE(row.empty()) << row.name;
    }
    SysFreeString(keep);
}

// A server whose replies to IKinds cannot be read whole: the Create is
// answered with object 1, every call with a reply chosen by its slot and by
// how often that slot was called (a value cut short, a reference to an object
// of the client's that is not there, a proxy's reference and then a cut).
[[noreturn]] void ServeHostile() {
    auto text = [](rechnova::rpc::Writer& w, const std::wstring& s) {
        w.Pod<uint8_t>(1);
        w.Pod<uint32_t>(uint32_t(s.size()));
        w.Raw(s.data(), s.size() * sizeof(wchar_t));
    };
    auto head = [] {
        rechnova::rpc::Writer w;
        w.Pod<int32_t>(S_OK);
        w.Pod<uint8_t>(0);  // no error information
        return w;
    };
    std::map<std::pair<uint32_t, int>, std::vector<uint8_t>> replies;
    {
        rechnova::rpc::Writer w = head();  // EchoText: the text, then the status cut short
        text(w, L"abc");
        w.Pod<uint8_t>(0xFF);
        replies[{0, 0}] = w.Bytes();
    }
    {
        rechnova::rpc::Writer w = head();  // EchoValues: four values, the fifth missing
        w.Pod<int32_t>(5);
        w.Pod<int32_t>(1);
        w.Pod(2.0);
        w.Pod(3.0);
        replies[{1, 0}] = w.Bytes();
    }
    {
        rechnova::rpc::Writer w = head();  // Bump: a new value, the status missing
        w.Pod<int32_t>(9);
        replies[{2, 0}] = w.Bytes();
    }
    {
        rechnova::rpc::Writer w = head();  // GetSelf: an object of the client's that it never sent
        w.Pod<uint8_t>(2);
        w.Pod<uint64_t>(77);
        w.Pod<int16_t>(VARIANT_TRUE);
        replies[{4, 0}] = w.Bytes();
    }
    {
        rechnova::rpc::Writer w = head();  // GetSelf again: an object of the server's, the status cut
        w.Pod<uint8_t>(1);
        w.Pod<uint64_t>(5);
        w.Pod<uint8_t>(0xFF);
        replies[{4, 1}] = w.Bytes();
    }
    {
        rechnova::rpc::Writer w = head();  // get_LiveObjects: half a long
        w.Pod<int16_t>(3);
        replies[{7, 0}] = w.Bytes();
    }
    const std::string path = rechnova::rpc::SocketPath(CLSID_Kinds);
    const size_t slash = path.rfind('/');
    const int folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string target = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, target.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0)
        ::_exit(2);
    std::map<uint32_t, int> calls;
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        for (;;) {
            RawPeer::Header h{};
            if (::recv(fd, &h, sizeof h, MSG_WAITALL) != ssize_t(sizeof h)) break;
            std::vector<uint8_t> payload(h.size);
            if (h.size && ::recv(fd, payload.data(), h.size, MSG_WAITALL) != ssize_t(h.size)) break;
            std::vector<uint8_t> reply;
            if (h.type == 4) {  // Create: object 1
                rechnova::rpc::Writer w = head();
                w.Pod<uint8_t>(1);
                w.Pod<uint64_t>(1);
                reply = w.Bytes();
            } else if (h.type == 1 && payload.size() >= 28) {
                uint32_t slot = 0;
                std::memcpy(&slot, payload.data() + 24, sizeof slot);
                reply = replies[{slot, calls[slot]++}];
            } else {
                continue;  // releases and keep-alives go unanswered
            }
            const RawPeer::Header answer{uint32_t(reply.size()), 2, {}, h.callId};
            if (::send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != ssize_t(sizeof answer) ||
                ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
                break;
        }
        ::close(fd);
    }
}

class RpcHostile : public Rpc {
protected:
    [[noreturn]] void ServeHere() override { ServeHostile(); }
};

// A reply that cannot be read whole (a value cut short, a reference to
// nothing) fails the call with RPC_E_INVALID_DATA and hands out no value read
// before the fault: pure [out] values and retvals come back empty (a text or
// an object read before it is freed), [in, out] values keep the caller's.
TEST_F(RpcHostile, RepliesThatCannotBeReadWholeHandOutNoValue) {
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    const LONG liveBefore = rechnova::LiveObjectCount();
    BSTR text = nullptr;
    VARIANT_BOOL flag = VARIANT_TRUE;
    LONG number = 7;
    KindType kind = enKindTwo;
    double real = 1.5;
    DATE date = 2.5;
    IKinds* self = nullptr;
    const OutRow rows[] = {
        {"EchoText: the status cut", [&] { return kinds->EchoText(nullptr, &text, &flag); },
         [&] { return text == nullptr && flag == VARIANT_FALSE; }},
        {"EchoValues: the last value missing",
         [&] { return kinds->EchoValues(1, enKindOne, 1, 1, VARIANT_TRUE, &number, &kind, &real, &date, &flag); },
         [&] { return number == 0 && kind == KindType(0) && real == 0 && date == 0 && flag == VARIANT_FALSE; }},
        {"Bump: the in, out value kept", [&] { return kinds->Bump(&number, &flag); },
         [&] { return number == 7 && flag == VARIANT_FALSE; }},
        {"GetSelf: an object of ours that is not there", [&] { return kinds->GetSelf(VARIANT_FALSE, &self, &flag); },
         [&] { return self == nullptr && flag == VARIANT_FALSE; }},
        {"GetSelf: a proxy read, then the status cut", [&] { return kinds->GetSelf(VARIANT_FALSE, &self, &flag); },
         [&] { return self == nullptr && flag == VARIANT_FALSE && rechnova::LiveObjectCount() == liveBefore; }},
        {"get_LiveObjects: half a long", [&] { return kinds->get_LiveObjects(&number); }, [&] { return number == 0; }},
    };
    for (const OutRow& row : rows) {
        flag = VARIANT_TRUE;
        number = 7;
        kind = enKindTwo;
        real = 1.5;
        date = 2.5;
        EXPECT_EQ(row.call(), RPC_E_INVALID_DATA) << row.name;
        EXPECT_TRUE(row.empty()) << row.name;
    }
}

TEST_F(Rpc, EndedClientsLeaveNoDescriptorsInTheServer) {
    ASSERT_TRUE(SucceedsInChild(CreateAndCall));  // the server has all it keeps open
    const size_t before = DescriptorCount(m_server);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(SucceedsInChild(CreateAndCall)) << i;
    size_t after = DescriptorCount(m_server);
    for (int i = 0; i < 500 && after > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = DescriptorCount(m_server);
    }
    EXPECT_LE(after, before);
}

TEST_F(Rpc, ClientsBeyondTheDescriptorLimitAreAnsweredAndLaterOnesServed) {
    // The server may open two descriptors more than it has.
    ASSERT_TRUE(SucceedsInChild(CreateAndCall));  // the server has all it keeps open
    // The ended child's connections may still be open in a busy server: the count
    // is taken once it has stayed the same for 100 ms.
    size_t open = DescriptorCount(m_server);
    for (int stable = 0, i = 0; stable < 5 && i < 250; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t now = DescriptorCount(m_server);
        stable = now == open ? stable + 1 : 0;
        open = now;
    }
    rlimit old{};
    ASSERT_EQ(::prlimit(m_server, RLIMIT_NOFILE, nullptr, &old), 0);
    const rlimit low{rlim_t(open + 2), old.rlim_max};
    ASSERT_EQ(::prlimit(m_server, RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->Ok());
    }
    // Those it cannot take see the end of their connection instead of waiting for ever.
    int ended = 0;
    for (auto& peer : peers) ended += peer->EndedWithin(std::chrono::seconds(2)) ? 1 : 0;
    EXPECT_GE(ended, 5);
    peers.clear();
    ASSERT_EQ(::prlimit(m_server, RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
}

// Peers that stall, flood or announce too much hold up nobody else.
TEST_F(Rpc, HostilePeersDoNotHoldUpOtherClients) {
    // Three of the sixteen header bytes, and no more.
    RawPeer partial;
    ASSERT_TRUE(partial.Ok());
    const uint8_t three[3] = {8, 0, 0};
    ASSERT_TRUE(partial.SendBytes(three, sizeof three));
    // A frame of 250 MiB announced.
    RawPeer huge;
    ASSERT_TRUE(huge.Ok());
    const RawPeer::Header announced{250u << 20, 1, {}, 1};
    ASSERT_TRUE(huge.SendBytes(&announced, sizeof announced));
    // 100 calls whose 8 KB replies are never read.
    RawPeer flood;
    ASSERT_TRUE(flood.Ok());
    const uint64_t id = flood.CreateObject();
    ASSERT_NE(id, 0u);
    const std::vector<uint8_t> echo = RawPeer::EchoRequest(id, std::wstring(2000, L'x'));
    for (int i = 0; i < 100; ++i)
        if (!flood.SendFrame(1, flood.NextCall(), echo)) break;  // a server that stops reading: what went, went

    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
    // The announcement is refused at once; the stalled frame is dropped after its time-out.
    EXPECT_TRUE(huge.EndedWithin(std::chrono::seconds(5)));
    EXPECT_TRUE(partial.EndedWithin(std::chrono::seconds(30)));
}

// A peer may send many calls before it reads the first reply.
TEST_F(Rpc, CallsSentAheadAreAllAnswered) {
    RawPeer peer;
    ASSERT_TRUE(peer.Ok());
    const uint64_t id = peer.CreateObject();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(EchoesSentAheadAreAnsweredInOrder(peer, id, 100));
}

// A server process that answers nothing is given up after the call time-out.
TEST_F(Rpc, CallsToAFrozenServerEndAfterTheCallTimeOut) {
    EXPECT_TRUE(SucceedsInChild([this] {
        rechnova::test::ScopedEnv timeout("RECHNOVA_CALL_TIMEOUT_MS", "300");
        ComPtr<IKinds> kinds;
        if (CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IKinds, kinds.put_void()) != S_OK)
            return false;
        ::kill(m_server, SIGSTOP);
        WaitUntilStopped(m_server);  // a call sent before the stop takes effect would be answered
        LONG value = 1;
        VARIANT_BOOL status = VARIANT_FALSE;
        const HRESULT hr = kinds->Bump(&value, &status);
        ::kill(m_server, SIGCONT);
        // The connection is given up: later calls fail at once.
        return hr == RPC_E_TIMEOUT && kinds->Bump(&value, &status) == RPC_E_DISCONNECTED;
    }));
    ::kill(m_server, SIGCONT);
    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
}

// A runtime folder whose socket path is longer than a socket address holds.
class RpcLongFolder : public Rpc {
protected:
    std::string RuntimeName() const override { return "/run/" + std::string(60, 'r') + "/" + std::string(60, 'u'); }
};

TEST_F(RpcLongFolder, ServesThroughASocketInALongFolder) {
    ASSERT_GT(rechnova::rpc::SocketPath(CLSID_Kinds).size(), sizeof(sockaddr_un::sun_path));
    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    EXPECT_EQ(rechnova::rpc::ServerProcessId(CLSID_Kinds), m_server);
}

class RpcThreads : public Rpc {};

// A call that runs longer than the call time-out in a live server (a dialog,
// say) is waited for: the server's I/O thread answers the client's keep-alives
// meanwhile.
TEST_F(RpcThreads, LongCallsOfALiveServerOutlastTheCallTimeOut) {
    EXPECT_TRUE(SucceedsInChild([] {
        rechnova::test::ScopedEnv timeout("RECHNOVA_CALL_TIMEOUT_MS", "300");
        ComPtr<IKinds> kinds;
        if (CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IKinds, kinds.put_void()) != S_OK)
            return false;
        VARIANT_BOOL status = VARIANT_FALSE;
        if (kinds->Hold(1500, &status) != S_OK || status != VARIANT_TRUE) return false;
        LONG value = 1;
        return kinds->Bump(&value, &status) == S_OK && value == 2;
    }));

    // The answer comes while the call runs, ahead of the call's reply.
    RawPeer peer;
    ASSERT_TRUE(peer.Ok());
    const uint64_t id = peer.CreateObject();
    ASSERT_NE(id, 0u);
    const uint64_t call = peer.NextCall();
    ASSERT_TRUE(peer.SendFrame(1, call, RawPeer::HoldRequest(id, 1500)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.StateOf(call), 2);  // running
    RawPeer::Header header{};
    std::vector<uint8_t> reply;
    ASSERT_TRUE(peer.ReadFrame(header, reply));
    EXPECT_EQ(header.type, 2);
    EXPECT_EQ(header.callId, call);
}

// A keep-alive tells what the call does: queued, running, waiting for the answer to a call-back.
TEST_F(RpcThreads, KeepAlivesTellWhatTheCallDoes) {
    RawPeer callingBack, holding, queued;
    ASSERT_TRUE(callingBack.Ok() && holding.Ok() && queued.Ok());
    const uint64_t a = callingBack.CreateObject(), b = holding.CreateObject(), c = queued.CreateObject();
    ASSERT_TRUE(a && b && c);
    const uint64_t callBack = callingBack.NextCall();
    ASSERT_TRUE(callingBack.SendFrame(1, callBack, RawPeer::CallBackRequest(a, 77, L"x")));
    RawPeer::Header header{};
    std::vector<uint8_t> request;
    ASSERT_TRUE(callingBack.ReadCallOrReply(header, request));  // the server waits for our answer
    const uint64_t hold = holding.NextCall();
    ASSERT_TRUE(holding.SendFrame(1, hold, RawPeer::HoldRequest(b, 1500)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t echo = queued.NextCall();
    ASSERT_TRUE(queued.SendFrame(1, echo, RawPeer::EchoRequest(c, L"y")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    struct Row {
        RawPeer& peer;
        uint64_t call;
        int state;
    };
    const Row rows[] = {{callingBack, callBack, 3}, {holding, hold, 2}, {queued, echo, 1}, {queued, 4711, 0}};
    for (const Row& row : rows) EXPECT_EQ(row.peer.StateOf(row.call), row.state) << row.call;
}

// An object of a client whose EchoText tells that it was called (s_started)
// and answers once the test lets it (s_release).
class CGate : public CKinds {
public:
    HRESULT EchoText(BSTR in, BSTR* out, VARIANT_BOOL* wasNull) override {
        const char byte = 1;
        char answer = 0;
        if (::write(s_started, &byte, 1) != 1 || ::read(s_release, &answer, 1) != 1) return E_FAIL;
        return CKinds::EchoText(in, out, wasNull);
    }
    static inline int s_started = -1, s_release = -1;
};

// A client that answers the server's call-back slowly holds up no other
// client, and the others' calls keep their order.
TEST_F(RpcThreads, SlowCallBackOfOneClientHoldsUpNoOther) {
    RawPeer slow;
    ASSERT_TRUE(slow.Ok());
    const uint64_t id = slow.CreateObject();
    ASSERT_NE(id, 0u);
    const uint64_t callBack = slow.NextCall();
    ASSERT_TRUE(slow.SendFrame(1, callBack, RawPeer::CallBackRequest(id, 77, L"spät")));
    RawPeer::Header header{};
    std::vector<uint8_t> request;
    ASSERT_TRUE(slow.ReadCallOrReply(header, request));  // the server calls our object 77
    ASSERT_EQ(header.type, 1);
    const uint64_t serversCall = header.callId;

    // Other clients are served meanwhile, in processes and threads of their own.
    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    LONG value = 1;
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(kinds->Bump(&value, &status), S_OK);
    EXPECT_EQ(value, 2);
    // Calls sent ahead by another peer are answered, in their order.
    RawPeer other;
    ASSERT_TRUE(other.Ok());
    const uint64_t otherId = other.CreateObject();
    ASSERT_NE(otherId, 0u);
    EXPECT_TRUE(EchoesSentAheadAreAnsweredInOrder(other, otherId, 20));
    // The slow client has been told nothing but the call-back.
    EXPECT_FALSE(slow.HasInput());

    // Answered, the call-back completes the slow client's call.
    ASSERT_TRUE(slow.SendFrame(2, serversCall, RawPeer::EchoReply(L"spät")));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(slow.ReadCallOrReply(header, reply));
    EXPECT_EQ(header.type, 2);
    EXPECT_EQ(header.callId, callBack);
    const std::wstring text = L"spät";
    ASSERT_EQ(reply.size(), 4 + 1 + 1 + 4 + text.size() * sizeof(wchar_t) + 2);
    EXPECT_EQ(std::memcmp(reply.data(), "\0\0\0\0", 4), 0);  // S_OK
    EXPECT_EQ(std::memcmp(reply.data() + 10, text.data(), text.size() * sizeof(wchar_t)), 0);
}

// The client library's own slow object: the server waits for it while it
// serves another client.
TEST_F(RpcThreads, SlowObjectOfAClientIsWaitedForWhileOthersAreServed) {
    int started[2], release[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t slow = ::fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
        CGate::s_started = started[1];
        CGate::s_release = release[0];
        ComPtr<IKinds> kinds;
        if (CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IKinds, kinds.put_void()) != S_OK)
            ::_exit(2);
        rechnova::ComPtr<IKinds> gate = MakeLocal<CGate>();
        BSTR text = SysAllocString(L"langsam");
        BSTR echo = nullptr;
        VARIANT_BOOL status = VARIANT_FALSE;
        const HRESULT hr = kinds->CallBack(gate.get(), text, &echo, &status);
        ::_exit(hr == S_OK && echo && std::wstring(echo) == L"langsam" ? 0 : 1);
    }
    char byte = 0;
    pollfd wait{started[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 20000), 1);
    ASSERT_EQ(::read(started[0], &byte, 1), 1);  // the server waits for the slow client's object

    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
    int status = 0;
    EXPECT_EQ(::waitpid(slow, &status, WNOHANG), 0);  // still in its call-back

    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(slow, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(slow, nullptr, WNOHANG) == 0) {
        ::kill(slow, SIGKILL);
        ::waitpid(slow, nullptr, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {started[0], started[1], release[0], release[1]}) ::close(fd);
}

// Connections are read and answered side by side while one of them stalls mid-frame.
TEST_F(RpcThreads, ConnectionsAreServedSideBySide) {
    RawPeer partial;
    ASSERT_TRUE(partial.Ok());
    const uint8_t three[3] = {8, 0, 0};
    ASSERT_TRUE(partial.SendBytes(three, sizeof three));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            RawPeer peer;
            const uint64_t id = peer.Ok() ? peer.CreateObject() : 0;
            if (id == 0) {
                ++wrong;
                return;
            }
            for (int i = 0; i < 50; ++i) {
                const std::wstring text = std::to_wstring(t * 1000 + i);
                const uint64_t call = peer.NextCall();
                RawPeer::Header header{};
                std::vector<uint8_t> reply;
                // S_OK, no error information, the text, VARIANT_FALSE
                const size_t size = 4 + 1 + 1 + 4 + text.size() * sizeof(wchar_t) + 2;
                if (!peer.SendFrame(1, call, RawPeer::EchoRequest(id, text)) || !peer.ReadFrame(header, reply) ||
                    header.callId != call || reply.size() != size ||
                    std::memcmp(reply.data() + 10, text.data(), text.size() * sizeof(wchar_t)) != 0)
                    ++wrong;
            }
        });
    }
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    for (LONG i = 0; i < 50; ++i) {
        LONG value = i;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(kinds->Bump(&value, &status), S_OK);
        EXPECT_EQ(value, i + 1);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A client whose connection is read by its own thread (its calls follow one
// another) and that then sends a frame a byte at a time holds up nobody
// else, and its connection ends after the frame's time-out.
TEST_F(RpcThreads, FrameSentAByteAtATimeAfterCallsHoldsUpNobody) {
    RawPeer dripping;
    ASSERT_TRUE(dripping.Ok());
    const uint64_t id = dripping.CreateObject();
    ASSERT_NE(id, 0u);
    const std::vector<uint8_t> payload = RawPeer::EchoRequest(id, std::wstring(2000, L'y'));
    const RawPeer::Header header{uint32_t(payload.size()), 1, {}, dripping.NextCall()};
    std::vector<uint8_t> frame(reinterpret_cast<const uint8_t*>(&header),
                               reinterpret_cast<const uint8_t*>(&header) + sizeof header);
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        for (size_t i = 0; i < frame.size() && !stop; ++i) {
            if (!dripping.SendBytes(&frame[i], 1)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
    EXPECT_TRUE(dripping.EndedWithin(std::chrono::seconds(30)));
    stop = true;
    drip.join();
}

// Several threads of one client share its connection; each call gets its own reply.
TEST_F(RpcThreads, CallsFromManyThreadsGetTheirOwnReplies) {
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (LONG i = 0; i < 200; ++i) {
                LONG value = t * 1000 + i;
                VARIANT_BOOL status = VARIANT_FALSE;
                if (kinds->Bump(&value, &status) != S_OK || value != t * 1000 + i + 1) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A call whose call-back has been answered returns at once, though the
// server waits for the answer to a call-back made later, which never comes.
TEST_F(RpcThreads, AnsweredCallBackReturnsWhileALaterOneIsNeverAnswered) {
    RawPeer first, later;
    ASSERT_TRUE(first.Ok() && later.Ok());
    const uint64_t a = first.CreateObject(), b = later.CreateObject();
    ASSERT_TRUE(a && b);
    const uint64_t firstCall = first.NextCall(), laterCall = later.NextCall();
    RawPeer::Header header{};
    std::vector<uint8_t> request;
    ASSERT_TRUE(first.SendFrame(1, firstCall, RawPeer::CallBackRequest(a, 77, L"eins")));
    ASSERT_TRUE(first.ReadCallOrReply(header, request));
    const uint64_t firstCallBack = header.callId;
    ASSERT_TRUE(later.SendFrame(1, laterCall, RawPeer::CallBackRequest(b, 78, L"zwei")));
    ASSERT_TRUE(later.ReadCallOrReply(header, request));  // never answered

    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(first.SendFrame(2, firstCallBack, RawPeer::EchoReply(L"eins")));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(first.ReadCallOrReply(header, reply));
    EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(1));
    EXPECT_EQ(header.callId, firstCall);
    EXPECT_EQ(RawPeer::Outcome(reply).first, S_OK);
}

// A server whose executing thread hangs in a call ends the client's call
// within the client's own progress bound; one that works long is waited for,
// and so is a call queued behind another client's call that works long; a
// bound shorter than the client's wait slice still asks the server first.
TEST_F(RpcThreads, HungCallsEndWithinTheClientsBoundWorkingOnesDoNot) {
    enum class Call { Spin, Hold, Bump };
    struct Row {
        const char* progressMs;  // the client's progress bound
        int aheadMs;             // another client's computing call ahead of this one (0: none)
        Call call;
        int ms;
        HRESULT expected;
        int mostMs;  // the call ends within this
    };
    // A call that sleeps holds up the next row's creation too: the sleeping rows go last.
    const Row rows[] = {
        {"800", 0, Call::Spin, 2500, S_OK, 60000},
        {"150", 300, Call::Bump, 0, S_OK, 60000},
        {"30", 0, Call::Spin, 100, S_OK, 60000},
        {"30", 0, Call::Hold, 2000, RPC_E_TIMEOUT, 1500},
        {"800", 0, Call::Hold, 8000, RPC_E_TIMEOUT, 4000},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(SucceedsInChild([row] {
            rechnova::test::ScopedEnv progress("RECHNOVA_CALL_PROGRESS_TIMEOUT_MS", row.progressMs);
            ComPtr<IKinds> kinds;
            if (CoCreateInstance(CLSID_Kinds, nullptr, CLSCTX_LOCAL_SERVER, IID_IKinds, kinds.put_void()) != S_OK)
                return false;
            RawPeer ahead;
            if (row.aheadMs > 0) {
                const uint64_t id = ahead.Ok() ? ahead.CreateObject() : 0;
                if (id == 0 || !ahead.SendFrame(1, ahead.NextCall(), RawPeer::HoldRequest(id, row.aheadMs, 9)))
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            VARIANT_BOOL status = VARIANT_FALSE;
            LONG value = 1;
            const auto start = std::chrono::steady_clock::now();
            const HRESULT hr = row.call == Call::Spin   ? kinds->Spin(row.ms, &status)
                               : row.call == Call::Hold ? kinds->Hold(row.ms, &status)
                                                        : kinds->Bump(&value, &status);
            const auto took = std::chrono::steady_clock::now() - start;
            return hr == row.expected && took < std::chrono::milliseconds(row.mostMs);
        })) << row.progressMs << " ms, call " << int(row.call) << " of " << row.ms << " ms";
        // The server is through with the call (a client without a bound waits for it).
        if (row.expected != S_OK) {
            EXPECT_TRUE(SucceedsInChild(CreateAndCall));
        }
    }
}

// Small bounds: two call-backs waited for at once, five connections.
class RpcBoundsThreads : public Rpc {
protected:
    void SetUp() override {
        m_nesting.emplace("RECHNOVA_RPC_MAX_NESTING", "2");
        m_connections.emplace("RECHNOVA_RPC_MAX_CONNECTIONS", "5");
        Rpc::SetUp();
    }
    std::optional<rechnova::test::ScopedEnv> m_nesting, m_connections;
};

// Clients that block in call-backs beyond the bound: the server lives, serves
// the others and refuses the excess with a clear error.
TEST_F(RpcBoundsThreads, CallBacksAndConnectionsBeyondTheBoundsAreRefused) {
    std::vector<std::unique_ptr<RawPeer>> blocked;
    std::vector<uint64_t> calls, callBacks;
    for (int i = 0; i < 3; ++i) {
        blocked.push_back(std::make_unique<RawPeer>());
        RawPeer& peer = *blocked.back();
        const uint64_t id = peer.CreateObject();
        ASSERT_NE(id, 0u);
        calls.push_back(peer.NextCall());
        ASSERT_TRUE(peer.SendFrame(1, calls.back(), RawPeer::CallBackRequest(id, 77, L"warte")));
        RawPeer::Header header{};
        std::vector<uint8_t> message;
        ASSERT_TRUE(peer.ReadCallOrReply(header, message));
        if (i < 2) {  // the server calls back and waits
            EXPECT_EQ(header.type, 1);
            callBacks.push_back(header.callId);
            continue;
        }
        // The third call-back is refused: its call ends at once with the reason.
        EXPECT_EQ(header.type, 2);
        EXPECT_EQ(header.callId, calls.back());
        const auto [hr, description] = RawPeer::Outcome(message);
        EXPECT_EQ(hr, RPC_E_SERVERCALL_RETRYLATER);
        EXPECT_NE(description.find(L"waits for 2 call-backs, its most"), std::wstring::npos);
    }
    // Others are served meanwhile.
    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
    // Connections beyond the bound: the creation is refused with the reason, then the connection ends.
    std::vector<std::unique_ptr<RawPeer>> more;
    std::vector<uint8_t> refusal;
    for (int i = 0; i < 5 && refusal.empty(); ++i) {
        more.push_back(std::make_unique<RawPeer>());
        std::vector<uint8_t> answer;
        if (more.back()->CreateObject(&answer) == 0) refusal = answer;
    }
    ASSERT_FALSE(refusal.empty());
    const auto [hr, description] = RawPeer::Outcome(refusal);
    EXPECT_EQ(hr, RPC_E_SERVERCALL_RETRYLATER);
    EXPECT_NE(description.find(L"serves 5 connections, its most"), std::wstring::npos);
    EXPECT_TRUE(more.back()->EndedWithin(std::chrono::seconds(5)));
    // The waiting calls complete once answered; the server serves new clients when room is made.
    for (size_t i = 0; i < callBacks.size(); ++i) {
        RawPeer& peer = *blocked[i];
        ASSERT_TRUE(peer.SendFrame(2, callBacks[i], RawPeer::EchoReply(L"warte")));
        RawPeer::Header header{};
        std::vector<uint8_t> reply;
        ASSERT_TRUE(peer.ReadCallOrReply(header, reply));
        EXPECT_EQ(header.callId, calls[i]);
        EXPECT_EQ(RawPeer::Outcome(reply).first, S_OK);
    }
    more.clear();
    blocked.clear();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        served = SucceedsInChild(CreateAndCall);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served);
}

// A client object that calls the server back from within the server's
// call-back, until s_most call-backs are nested.
class CNest : public CKinds {
public:
    HRESULT EchoText(BSTR in, BSTR* out, VARIANT_BOOL* wasNull) override {
        if (s_depth >= s_most) return CKinds::EchoText(in, out, wasNull);
        ++s_depth;
        return s_server->CallBack(this, in, out, wasNull);
    }
    static inline int s_depth = 0, s_most = 0;
    static inline IKinds* s_server = nullptr;
};

// After many call-backs waited for at once, nested in one client or side by
// side in many, the server's threads go back to its pool, a simple call
// costs it no more context switches than before, and idle it wakes no thread.
TEST_F(RpcThreads, ThreadsOfCallBacksAreRetiredWhenIdle) {
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    LONG value = 0;
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(kinds->Bump(&value, &status), S_OK);
    const long pool = StatusFigure(m_server, "Threads");
    ASSERT_GT(pool, 0);
    // A thread woken in vain for each call would add one switch per call
    // and per thread; half again the cost before, and one switch more, is
    // what a loaded machine (or the thread checker) adds.
    const double before = FewestSwitchesPerCall(m_server, kinds.get(), 300);
    struct Row {
        const char* name;
        std::function<void()> callBacks;  // 64 call-backs waited for at once
    };
    const Row rows[] = {
        {"nested in one client",
         [&] {
             rechnova::ComPtr<IKinds> nest = MakeLocal<CNest>();
             CNest::s_depth = 0;
             CNest::s_most = 63;  // the first call-back and 63 nested ones
             CNest::s_server = kinds.get();
             BSTR text = SysAllocString(L"tief");
             BSTR echo = nullptr;
             EXPECT_EQ(kinds->CallBack(nest.get(), text, &echo, &status), S_OK);
             EXPECT_EQ(CNest::s_depth, 63);
             EXPECT_TRUE(echo && std::wstring(echo) == L"tief");
             SysFreeString(text);
             SysFreeString(echo);
         }},
        {"side by side in many clients",
         [&] {
             std::vector<std::unique_ptr<RawPeer>> peers;
             std::vector<std::pair<uint64_t, uint64_t>> waiting;  // call, call-back
             for (int i = 0; i < 64; ++i) {
                 peers.push_back(std::make_unique<RawPeer>());
                 RawPeer& peer = *peers.back();
                 const uint64_t id = peer.CreateObject();
                 ASSERT_NE(id, 0u);
                 const uint64_t call = peer.NextCall();
                 ASSERT_TRUE(peer.SendFrame(1, call, RawPeer::CallBackRequest(id, 77, L"breit")));
                 RawPeer::Header header{};
                 std::vector<uint8_t> request;
                 ASSERT_TRUE(peer.ReadCallOrReply(header, request));
                 ASSERT_EQ(header.type, 1);
                 waiting.emplace_back(call, header.callId);
             }
             for (size_t i = 0; i < peers.size(); ++i) {
                 ASSERT_TRUE(peers[i]->SendFrame(2, waiting[i].second, RawPeer::EchoReply(L"breit")));
                 RawPeer::Header header{};
                 std::vector<uint8_t> reply;
                 ASSERT_TRUE(peers[i]->ReadCallOrReply(header, reply));
                 EXPECT_EQ(header.callId, waiting[i].first);
                 EXPECT_EQ(RawPeer::Outcome(reply).first, S_OK);
             }
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.callBacks();
        EXPECT_TRUE(ThreadsBackTo(m_server, pool, std::chrono::seconds(2)))
            << StatusFigure(m_server, "Threads") << " threads, " << pool << " before";
        EXPECT_LE(FewestSwitchesPerCall(m_server, kinds.get(), 300), before * 1.5 + 1.0);
#if !defined(__SANITIZE_THREAD__)  // the thread checker's own thread in the server wakes ten times a second
        // Back at its pool, the idle server wakes none of its threads: the
        // thread that stays, which waited to retire while the pool was larger,
        // has had its time-out and waits until it is woken.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const long quiet = StatusFigure(m_server, "voluntary_ctxt_switches");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(StatusFigure(m_server, "voluntary_ctxt_switches"), quiet);
#endif
    }
}

// Beside two clients that stream calls, a client that calls one call at a
// time is served, and its keep-alives are answered at once.
TEST_F(RpcThreads, KeepAlivesAreAnsweredBesideStreamingClients) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> streams;
    for (int t = 0; t < 2; ++t) {
        streams.emplace_back([&] {
            RawPeer peer;
            const uint64_t id = peer.Ok() ? peer.CreateObject() : 0;
            if (id == 0) ++wrong;
            while (id != 0 && !stop) {
                RawPeer::Header header{};
                std::vector<uint8_t> reply;
                if (!peer.SendFrame(1, peer.NextCall(), RawPeer::EchoRequest(id, L"strom")) ||
                    !peer.ReadFrame(header, reply)) {
                    ++wrong;
                    return;
                }
            }
        });
    }
    RawPeer single;
    const uint64_t id = single.Ok() ? single.CreateObject() : 0;
    ASSERT_NE(id, 0u);
    using std::chrono::steady_clock;
    steady_clock::duration slowestAlive{}, slowestReply{};
    for (int i = 0; i < 20; ++i) {
        const uint64_t call = single.NextCall();
        const auto start = steady_clock::now();
        ASSERT_TRUE(single.SendFrame(1, call, RawPeer::EchoRequest(id, L"einzeln")));
        ASSERT_TRUE(single.SendFrame(6, call, {}));
        bool alive = false, replied = false;
        while (!alive || !replied) {
            RawPeer::Header header{};
            std::vector<uint8_t> payload;
            ASSERT_TRUE(single.ReadFrame(header, payload));
            const auto took = steady_clock::now() - start;
            if (header.type == 7) {
                alive = true;
                slowestAlive = std::max(slowestAlive, took);
            } else if (header.type == 2) {
                replied = true;
                slowestReply = std::max(slowestReply, took);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (std::thread& t : streams) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LT(slowestAlive, std::chrono::milliseconds(100));
    EXPECT_LT(slowestReply, std::chrono::seconds(1));
}

// An object whose EchoText answers a large text whatever it is given and
// counts its calls where the test reads them (memory shared with the test),
// and whose Bump throws for the value 666, as an object that runs out of memory.
class CLarge : public CKinds {
public:
    HRESULT EchoText(BSTR, BSTR* out, VARIANT_BOOL* wasNull) override {
        if (!out || !wasNull) return E_POINTER;
        ++*s_calls;
        const std::wstring text(size_t(1) << 20, L'x');  // 4 MiB
        *out = SysAllocStringLen(text.data(), UINT(text.size()));
        *wasNull = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Bump(LONG* value, VARIANT_BOOL* status) override {
        if (value && *value == 666) throw std::bad_alloc();
        return CKinds::Bump(value, status);
    }
    static inline std::atomic<int>* s_calls = nullptr;
};

class RpcLargeThreads : public Rpc {
protected:
    void SetUp() override {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        CLarge::s_calls = new (shared) std::atomic<int>(0);
        Rpc::SetUp();
    }
    void TearDown() override {
        Rpc::TearDown();
        ::munmap(CLarge::s_calls, sizeof(std::atomic<int>));
    }
    [[noreturn]] void ServeHere() override { Serve<CLarge>(); }
};

// A client that writes many calls at once and never reads their large replies
// makes the server execute no more than its queue holds and hold no more
// memory than its bounds, whether the client had just called or been silent.
TEST_F(RpcLargeThreads, CallsWrittenAtOnceAndNeverReadStayWithinTheBounds) {
    struct Row {
        const char* name;
        std::chrono::milliseconds pause;  // after five calls, before the hundred
    };
    for (const Row row : {Row{"calls just before", std::chrono::milliseconds(0)},
                          Row{"silent before", std::chrono::milliseconds(200)}}) {
        SCOPED_TRACE(row.name);
        RawPeer peer;
        ASSERT_TRUE(peer.Ok());
        const uint64_t id = peer.CreateObject();
        ASSERT_NE(id, 0u);
        for (int i = 0; i < 5; ++i) {
            RawPeer::Header header{};
            std::vector<uint8_t> reply;
            ASSERT_TRUE(peer.SendFrame(1, peer.NextCall(), RawPeer::HoldRequest(id, 0)) && peer.ReadFrame(header, reply));
        }
        std::this_thread::sleep_for(row.pause);
        CLarge::s_calls->store(0);
        const long before = StatusFigure(m_server, "VmRSS");
        std::vector<uint8_t> frames;
        for (int i = 0; i < 100; ++i) {
            const std::vector<uint8_t> payload = RawPeer::EchoRequest(id, L"gross");
            const RawPeer::Header header{uint32_t(payload.size()), 1, {}, peer.NextCall()};
            frames.insert(frames.end(), reinterpret_cast<const uint8_t*>(&header),
                          reinterpret_cast<const uint8_t*>(&header) + sizeof header);
            frames.insert(frames.end(), payload.begin(), payload.end());
        }
        ASSERT_TRUE(peer.SendBytes(frames.data(), frames.size()));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LE(CLarge::s_calls->load(), 17);
        EXPECT_LT(StatusFigure(m_server, "VmRSS") - before, 128 * 1024) << "kB more";
    }
}

// An object that throws fails its call; the server and the connection go on.
TEST_F(RpcLargeThreads, ObjectThatThrowsFailsItsCallAndTheConnectionGoesOn) {
    ComPtr<IKinds> kinds = Create();
    ASSERT_TRUE(kinds);
    struct Row {
        LONG value;
        HRESULT expected;
    };
    for (const Row row : {Row{666, E_OUTOFMEMORY}, Row{1, S_OK}, Row{666, E_OUTOFMEMORY}, Row{41, S_OK}}) {
        LONG value = row.value;
        VARIANT_BOOL status = VARIANT_TRUE;  // as an earlier call left it
        EXPECT_EQ(kinds->Bump(&value, &status), row.expected) << row.value;
        if (row.expected == S_OK) {
            EXPECT_EQ(value, row.value + 1);
        } else {
            // A failure answered without values: the status is no earlier call's.
            EXPECT_EQ(status, VARIANT_FALSE);
            EXPECT_EQ(value, row.value);
        }
    }
    EXPECT_TRUE(SucceedsInChild(CreateAndCall));
}

// Connections that never send a byte hold their places for a while only:
// with every place taken by silent ones, a new client is soon served.
TEST_F(Rpc, SilentConnectionsLeaveRoomForNewClients) {
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 256; ++i) {
        silent.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(silent.back()->Ok());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < until) {
        served = SucceedsInChild(CreateAndCall);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(served);
}

}  // namespace

namespace {

// A request of `size` bytes for an object the server does not know: read
// whole, answered at once with a failure.
std::vector<uint8_t> LargeRequest(size_t size) {
    rechnova::rpc::Writer call;
    call.Pod<uint64_t>(0x7FFFFFFF);
    call.Pod(IID_IKinds);
    call.Pod<uint32_t>(0);
    std::vector<uint8_t> payload = call.Bytes();
    payload.resize(size);
    return payload;
}

}  // namespace

// Clients that send large frames hold up no other client: beside them a
// client whose call time-out is 1 s is served without a failure and without
// a long wait; a connection that has not created an object is ended at the
// header of a frame larger than a creation.
TEST_F(RpcThreads, LargeFramesHoldUpNoOtherClient) {
    struct Row {
        const char* name;
        size_t mib;
        int senders;
        bool created;  // the senders have created an object first
    };
#if defined(__SANITIZE_THREAD__)
    // The thread checker follows every byte each thread copies: the same roads with fewer bytes.
    const Row rows[] = {
        {"1 MiB, twelve senders", 1, 12, true},
        {"8 MiB, three senders", 8, 3, true},
        {"63 MiB, one sender", 63, 1, true},
        {"63 MiB, twelve senders without an object", 63, 12, false},
    };
#else
    const Row rows[] = {
        {"1 MiB, twelve senders", 1, 12, true},   {"8 MiB, twelve senders", 8, 12, true},
        {"32 MiB, one sender", 32, 1, true},      {"63 MiB, one sender", 63, 1, true},
        {"63 MiB, three senders", 63, 3, true},   {"63 MiB, twelve senders without an object", 63, 12, false},
    };
#endif
    ComPtr<IKinds> probe = Create();
    ASSERT_TRUE(probe);
    rechnova::test::ScopedEnv timeout("RECHNOVA_CALL_TIMEOUT_MS", "1000");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> payload = LargeRequest(row.mib << 20);
        std::vector<std::unique_ptr<RawPeer>> peers;
        std::vector<uint64_t> ids;
        for (int i = 0; i < row.senders; ++i) {
            peers.push_back(std::make_unique<RawPeer>());
            ASSERT_TRUE(peers.back()->Ok());
            ids.push_back(row.created ? peers.back()->CreateObject() : 0);
            if (row.created) {
                ASSERT_NE(ids.back(), 0u);
            }
        }
        std::atomic<int> answered{0};
        std::vector<std::thread> senders;
        for (int i = 0; i < row.senders; ++i) {
            senders.emplace_back([&, i] {
                RawPeer& peer = *peers[size_t(i)];
                const RawPeer::Header header{uint32_t(payload.size()), 1, {}, peer.NextCall()};
                if (!row.created) {
                    // Ended at the header, before any of the payload is taken.
                    peer.SendBytes(&header, sizeof header);
                    if (peer.EndedWithin(std::chrono::seconds(10))) ++answered;
                    return;
                }
                RawPeer::Header reply{};
                std::vector<uint8_t> answer;
                if (peer.SendBytes(&header, sizeof header) &&
                    peer.SendBytes(payload.data(), payload.size(), std::chrono::seconds(120)) &&
                    peer.ReadFrame(reply, answer) && reply.callId == header.callId)
                    ++answered;
            });
        }
        // The probe calls while the frames come.
        int failed = 0, calls = 0;
        std::chrono::steady_clock::duration slowest{};
        const auto start = std::chrono::steady_clock::now();
        while (answered.load() < row.senders && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
            LONG value = 1;
            VARIANT_BOOL status = VARIANT_FALSE;
            const auto before = std::chrono::steady_clock::now();
            if (probe->Bump(&value, &status) != S_OK || value != 2) ++failed;
            slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (std::thread& t : senders) t.join();
        EXPECT_EQ(answered.load(), row.senders);
        EXPECT_EQ(failed, 0) << "of " << calls;
        EXPECT_LT(slowest, std::chrono::seconds(2));
    }
}

// Connections that hold no object (silent ones, and ones that only ask
// whether the server lives) keep no new client out, and go at the first deadline.
TEST_F(RpcThreads, ConnectionsWithoutObjectsKeepNoClientOut) {
    for (const bool keepAlives : {false, true}) {
        SCOPED_TRACE(keepAlives ? "keep-alives only" : "silent");
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < 300; ++i) {
            peers.push_back(std::make_unique<RawPeer>());
            ASSERT_TRUE(peers.back()->Ok());
            if (keepAlives) {
                ASSERT_TRUE(peers.back()->SendFrame(6, 1, {}));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all of them accepted
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(SucceedsInChild(CreateAndCall));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        if (!keepAlives) continue;
        // The newest asks on and on, and goes all the same.
        RawPeer& newest = *peers.back();
        bool ended = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (!ended && std::chrono::steady_clock::now() < until)
            ended = !newest.SendFrame(6, 1, {}) || newest.EndedWithin(std::chrono::seconds(1));
        EXPECT_TRUE(ended);
    }
}

// A server whose thread checker writes its reports (in the thread checker's
// build) to files that the test reads.
class RpcReportThreads : public Rpc {
protected:
    std::string ReportPath() const { return m_folder->Path() + "/thread-report"; }
    [[noreturn]] void ServeHere() override {
#if defined(__SANITIZE_THREAD__)
        __sanitizer_set_report_path(ReportPath().c_str());
#endif
        Serve();
    }
    // Every report fails the test, however it ended (a report ends the server in the checked run).
    void TearDown() override {
        Rpc::TearDown();
        for (const auto& entry : std::filesystem::directory_iterator(m_folder->Path()))
            if (entry.path().filename().string().rfind("thread-report", 0) == 0)
                ADD_FAILURE() << rechnova::test::ReadFileText(entry.path().string());
    }
};

// A client whose socket goes while the server waits for its call-back: the
// I/O thread drops the connection while the executing thread that made the
// call-back learns that it is gone and frees it, whether that thread is the
// pool's or one started during another client's call-back. The server serves
// on, and its thread checker has nothing to report (the fixture reads it).
TEST_F(RpcReportThreads, ClientGoneDuringItsCallBackLeavesNoReport) {
    struct Row {
        const char* name;
        bool otherCallingBack;  // another client's call-back holds the pool's thread meanwhile
    };
    const Row rows[] = {{"served by the pool's thread", false},
                        {"served by a thread started during another call-back", true}};
    RawPeer probe;
    const uint64_t probeId = probe.CreateObject();
    ASSERT_NE(probeId, 0u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            RawPeer other;
            uint64_t otherCall = 0, otherCallBack = 0;
            if (row.otherCallingBack) {
                const uint64_t id = other.CreateObject();
                ASSERT_NE(id, 0u);
                otherCall = other.NextCall();
                ASSERT_TRUE(other.SendFrame(1, otherCall, RawPeer::CallBackRequest(id, 77, L"andere")));
                RawPeer::Header header{};
                std::vector<uint8_t> request;
                ASSERT_TRUE(other.ReadCallOrReply(header, request));
                ASSERT_EQ(header.type, 1);
                otherCallBack = header.callId;
            }
            {
                RawPeer gone;
                const uint64_t id = gone.CreateObject();
                ASSERT_NE(id, 0u);
                ASSERT_TRUE(gone.SendFrame(1, gone.NextCall(), RawPeer::CallBackRequest(id, 77, L"weg")));
                RawPeer::Header header{};
                std::vector<uint8_t> request;
                ASSERT_TRUE(gone.ReadCallOrReply(header, request));
                ASSERT_EQ(header.type, 1);  // the server waits for our answer: the socket goes now
            }
            if (row.otherCallingBack) {
                ASSERT_TRUE(other.SendFrame(2, otherCallBack, RawPeer::EchoReply(L"andere")));
                RawPeer::Header header{};
                std::vector<uint8_t> reply;
                ASSERT_TRUE(other.ReadCallOrReply(header, reply));
                EXPECT_EQ(header.callId, otherCall);
                EXPECT_EQ(RawPeer::Outcome(reply).first, S_OK);
            }
            // Served on: the connection's end has been taken by then.
            RawPeer::Header header{};
            std::vector<uint8_t> reply;
            ASSERT_TRUE(probe.SendFrame(1, probe.NextCall(), RawPeer::EchoRequest(probeId, L"da")));
            ASSERT_TRUE(probe.ReadFrame(header, reply));
            EXPECT_EQ(RawPeer::Outcome(reply).first, S_OK);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last connection freed
}
