// oopProxyRechnova450: the out-of-process server of the core's manager.
//
//   oopProxyRechnova450 /RegServer     registers the manager class and the type library
//   oopProxyRechnova450 /UnregServer   removes the class's keys (the type library stays)
//   oopProxyRechnova450 -Embedding     serves (as started by a client's activation)
//
// The switches are found anywhere in the upper-cased command line; a line with
// both registers. Registration failures end with exit code 1.
#include "exemodule.h"
#include "proxies.h"
#include "print/slips/engineinfo.h"

#include <rechnova/OOPProxyRechnova450_marshal.h>
#include <rechnova/Rechnova450_marshal.h>
#include <rechnova/asciicase.h>
#include <rechnova/logappend.h>
#include <rechnova/moduleversion.h>
#include <rechnova/registry.h>
#include <rechnova/rpc.h>
#include <rechnova/sysutil.h>
#include <rechnova/threaderror.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr GUID kAppId = {0x6A0D3F52, 0x8C1E, 0x4B7D, {0x9E, 0x24, 0x51, 0xC8, 0x0F, 0x3A, 0x77, 0xB6}};
constexpr const wchar_t* kDescription = L"Rechnova Class";
constexpr const wchar_t* kProgId = L"oopProxyRechnova450.Rechnova.1";
constexpr const wchar_t* kViProgId = L"oopProxyRechnova450.Rechnova";
constexpr const wchar_t* kTypeLibHelp = L"oopProxyRechnova450 1.0 Type Library";

// The manager's class object: every creation a new manager (multiple use).
class CRechnovaFactory final : public rechnova::ClassFactoryBase {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        rechnova::CComObject<oop::CRechnova>* manager = nullptr;
        HRESULT hr = rechnova::CComObject<oop::CRechnova>::CreateInstance(&manager);
        if (FAILED(hr)) return hr;
        manager->AddRef();
        hr = manager->QueryInterface(riid, ppv);
        manager->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            oop::Module().Lock();
        else
            oop::Module().Unlock();
        return S_OK;
    }

private:
};

std::wstring ClassKey() { return L"CLSID\\" + rechnova::GuidToString(oopproxy::CLSID_Rechnova); }

// The class, its ProgIDs and the type library, as one change of the registry:
// a reader sees the old registration or the new one, never a part.
HRESULT Register(const std::wstring& program) {
    const std::wstring clsid = rechnova::GuidToString(oopproxy::CLSID_Rechnova);
    const std::wstring key = ClassKey();
    return rechnova::registry::Changes()
        .DeleteTree(key)
        .SetValue(kProgId, L"", kDescription)
        .SetValue(std::wstring(kProgId) + L"\\CLSID", L"", clsid)
        .SetValue(kViProgId, L"", kDescription)
        .SetValue(std::wstring(kViProgId) + L"\\CLSID", L"", clsid)
        .SetValue(std::wstring(kViProgId) + L"\\CurVer", L"", kProgId)
        .SetValue(key, L"", kDescription)
        .SetValue(key + L"\\ProgID", L"", kProgId)
        .SetValue(key + L"\\VersionIndependentProgID", L"", kViProgId)
        .CreateKey(key + L"\\Programmable")
        .SetValue(key + L"\\LocalServer32", L"", program)
        .SetValue(key + L"\\TypeLib", L"", rechnova::GuidToString(oopproxy::LIBID_OOPPROXYRECHNOVA450Lib))
        .SetValue(key, L"AppID", rechnova::GuidToString(kAppId))
        .RegisterTypeLib(oopproxy::LIBID_OOPPROXYRECHNOVA450Lib, L"1.0", kTypeLibHelp, program)
        .Apply();
}

HRESULT Unregister() {
    return rechnova::registry::Changes().DeleteTree(ClassKey()).DeleteTree(kProgId).DeleteTree(kViProgId).Apply();
}

// A registration's failure: its code, the code's text and the reason that the registry gave.
void ReportFailure(const char* what, HRESULT hr) {
    std::string reason = rechnova::Utf8FromWide(rechnova::ThreadErrorDescription());
    if (reason.empty())
        reason = "the class registry " + rechnova::registry::PrintablePath(rechnova::registry::FilePath());
    std::fprintf(stderr, "oopProxyRechnova450: %s failed: 0x%08X %s: %s\n", what, unsigned(hr),
                 rechnova::Utf8FromWide(rechnova::HResultMessage(hr)).c_str(), reason.c_str());
}

// The session-start lines of the server: the system, the XML library and the
// print engine under the server's own labels.
void WriteStartLines(CInvoiceBase& first) {
    auto relabel = [](std::string line, const std::string& from, const std::string& to) {
        if (line.rfind(from, 0) == 0) line = to + line.substr(from.size());
        return line;
    };
    first.Trace(rechnova::SystemInfoLine(), 0, 0);
    first.Trace(relabel(rechnova::XmlParserInfoLine(), "**** XML parser info", "**** MSXML4 info"), 0, 0);
    first.Trace(relabel(rechnova::print::EngineInfoLine(), "**** print engine info", "**** viewPro OCX info"), 0, 0);
}

// The signals whose default would end the process, other than those that
// report a fault of its own (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS,
// SIGTRAP), each either ends the server in order or is ignored; none ends it
// at once with its socket file left and a running call lost.
//
// Ordered end: SIGTERM, SIGINT, SIGHUP and SIGQUIT (an operator's or a
// service manager's stop), SIGPWR (power failing) and SIGXCPU (the soft CPU
// limit reached, before the hard limit kills) end the server as its idle
// watch does: the socket goes, calls that run finish (their call-backs
// answered within the call time-out), the objects are released and the
// program exits with 0. The server has no settings to read again (its
// time-out is read once per process): after a SIGHUP the next client starts a
// new server, which reads them.
//
// Ignored: SIGUSR1 and SIGUSR2 (no meaning here), SIGPIPE (the server writes
// its sockets with MSG_NOSIGNAL: one comes only from outside), SIGALRM,
// SIGVTALRM and SIGPROF (the server sets no such timer), SIGIO (it asks for no
// such notice), SIGXFSZ (a write beyond the file size limit fails with EFBIG
// and the call reports it), SIGSTKFLT (unused) and the real-time signals;
// SIGTSTP, SIGTTIN and SIGTTOU (the catchable stops: a server has no
// terminal, and a stopped one would hold up every client; SIGSTOP cannot be
// caught). The set is rpc::ServerSignals(): a client that starts the server
// blocks them from its fork on, the server blocks them in its first
// initialiser, before any library's constructor (one started by hand), and
// unblocks them once its dispositions are set,
// so that one that came in between is taken as decided.
//
// The handler only writes to a pipe; a thread of its own posts the end. The
// handlers, unlike an ignored disposition, do not pass to a program the
// server starts. They stay until the process exits: a signal that comes
// while the server ends (its watches stopped, its objects released, its
// static objects destroyed) changes nothing, and the exit status stays 0.
class EndOnSignal {
public:
    static constexpr int kEnding[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPWR, SIGXCPU};

    // Every signal that the server takes: the ending ones, and the others ignored.
    static sigset_t Handled() { return rechnova::rpc::ServerSignals(); }

    EndOnSignal() {
        // The ignored ones first, and whatever follows: they never need the watch, and a server
        // without it must not end on one of them either.
        struct sigaction ignore{};
        sigemptyset(&ignore.sa_mask);
        ignore.sa_flags = SA_RESTART;
        ignore.sa_handler = &Ignore;
        const sigset_t handled = Handled();
        for (int signal = 1; signal < NSIG; ++signal)
            if (sigismember(&handled, signal) == 1 &&
                std::find(std::begin(kEnding), std::end(kEnding), signal) == std::end(kEnding))
                ::sigaction(signal, &ignore, nullptr);
        if (::pipe2(m_pipe, O_CLOEXEC) != 0) {
            m_pipe[0] = m_pipe[1] = -1;
            return;
        }
        // A storm of signals while the watch is busy fills the pipe: the writes that do not fit are
        // dropped, not waited for (one byte is enough to end).
        ::fcntl(m_pipe[1], F_SETFL, O_NONBLOCK);
        s_write = m_pipe[1];
        try {
            m_thread = std::thread([this] { Watch(); });
        } catch (...) {
            return;  // without the watch the ending signals keep their default
        }
        struct sigaction action{};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        action.sa_handler = &Caught;
        for (int signal : kEnding) ::sigaction(signal, &action, nullptr);
    }
    // The main thread takes the handled signals (blocked from the program's first initialiser, and by the
    // client that started the program): once the dispositions are set, or at once without them
    // (then their defaults hold).
    static void Unblock() {
        const sigset_t handled = Handled();
        ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    }
    // Ends the watch; the handlers and the pipe stay (a late signal's byte goes into a pipe that no
    // one reads, or is dropped when it is full).
    ~EndOnSignal() {
        if (m_pipe[1] < 0 || !m_thread.joinable()) return;
        const char stop = 0;
        while (::write(m_pipe[1], &stop, 1) != 1) {
            if (errno != EAGAIN && errno != EINTR) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the watch empties the pipe
        }
        m_thread.join();
    }
    EndOnSignal(const EndOnSignal&) = delete;
    EndOnSignal& operator=(const EndOnSignal&) = delete;

private:
    static void Caught(int signal) {
        const int saved = errno;
        const char byte = char(signal);
        if (s_write >= 0) {
            [[maybe_unused]] ssize_t n = ::write(s_write, &byte, 1);
        }
        errno = saved;
    }
    static void Ignore(int) {}
    void Watch() {
        bool posted = false;
        for (;;) {
            char byte = 0;
            const ssize_t n = ::read(m_pipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == 0) return;
            if (!posted) rechnova::rpc::PostQuit();  // one end is enough; a storm asks no more
            posted = true;
        }
    }

    static inline volatile sig_atomic_t s_write = -1;
    int m_pipe[2];
    std::thread m_thread;
};

// The decided signals wait until the server has set what they do: one started by hand takes a
// signal that comes while its libraries run their constructors as decided, as one that a client
// starts (with them blocked from the fork on) does. The program's .preinit_array runs before any
// library's constructor (the loader has mapped and relocated them all by then, and runs no code of
// theirs before it); a signal of the moments before (the system's exec and the loader's mapping)
// still acts by its default. Nothing here may need a library's constructor or a sanitizer's
// run-time: the mask is made by hand and set by the system call itself.
[[gnu::no_sanitize("address", "undefined", "thread")]] void BlockDecidedSignals(int, char**, char**) {
    unsigned long long mask = 0;
    for (int signal : rechnova::rpc::kDecidedSignals) mask |= 1ull << (signal - 1);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX && signal <= 64; ++signal) mask |= 1ull << (signal - 1);
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, nullptr, sizeof mask);
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const kBlockDecidedSignals)(int, char**, char**) =
    &BlockDecidedSignals;

}  // namespace

int main(int argc, char** argv) {
    // The decided signals are blocked since the program's first initialiser (BlockDecidedSignals).
    rechnova::sys::TuneProgramAllocator();
    if (FAILED(CoInitialize(nullptr))) {
        std::fputs("OLE Initialization Failed!\n", stderr);
        return 1;
    }
    // The switches are ours: ASCII case, whatever locale the starting client gave the process.
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    line = rechnova::AsciiUpper(line);
    auto has = [&](const char* name) {
        return line.find(std::string("/") + name) != std::string::npos ||
               line.find(std::string("-") + name) != std::string::npos;
    };

    // Only a serving server decides its signals; the other runs keep their defaults.
    const bool serving = !has("REGSERVER") && !has("UNREGSERVER") && (has("EMBEDDING") || has("AUTOMATION"));
    if (!serving) EndOnSignal::Unblock();

    static int anchor;
    if (has("REGSERVER")) {
        // File names are UTF-8, whatever LC_CTYPE says; a name that is not is refused, not stored mangled.
        std::string error;
        const std::optional<std::wstring> program =
            rechnova::registry::ModulePathValue(rechnova::sys::ModulePath(&anchor), &error);
        if (!program) {
            std::fprintf(stderr, "oopProxyRechnova450: registration failed: %s\n", error.c_str());
            return 1;
        }
        if (const HRESULT hr = Register(*program); FAILED(hr)) {
            ReportFailure("registration", hr);
            return 1;
        }
        return 0;
    }
    if (has("UNREGSERVER")) {
        if (const HRESULT hr = Unregister(); FAILED(hr)) {
            ReportFailure("unregistration", hr);
            return 1;
        }
        return 0;
    }

    CInvoiceBase::ConfigureSessionLog("oopProxyRechnova450.log.txt", 0, &WriteStartLines);
    rechnova::marshal::OOPPROXYRECHNOVA450Lib::RegisterInterfaces();
    rechnova::marshal::RECHNOVA450Lib::RegisterInterfaces();
    KeepExceptionStateAcrossNestedCalls();
    // The signals are taken before the socket exists: a client that finds it may signal at once.
    std::optional<EndOnSignal> signals;
    if (serving) {
        signals.emplace();
        EndOnSignal::Unblock();
        // SIGXFSZ is handled until the exit: the session log learns a lowered limit from its writes.
        rechnova::sys::MeetFileSizeLimitByWrites();
    }
    auto* factory = new (std::nothrow) CRechnovaFactory;
    if (!factory) return 1;
    factory->AddRef();
    DWORD cookie = 0;
    const HRESULT hr =
        CoRegisterClassObject(oopproxy::CLSID_Rechnova, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) {
        std::fprintf(stderr, "oopProxyRechnova450: cannot offer the class object (0x%08X)\n", unsigned(hr));
        return 1;
    }
    int exitCode = 0;
    if (serving) {
        oop::Module().StartIdleWatch();
        exitCode = rechnova::rpc::RunMessageLoop() == 0 ? 0 : 1;
        oop::Module().StopIdleWatch();
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return exitCode;
}
