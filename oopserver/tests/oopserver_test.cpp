// The out-of-process server as its clients see it: registration, activation
// through the class registry, a complete invoice across the socket, one
// server for every client, idle shutdown, the release of a killed client's
// objects, and the server's call-log lines.
#include <rechnova/OOPProxyRechnova450.h>
#include <rechnova/OOPProxyRechnova450_forward.h>
#include <rechnova/OOPProxyRechnova450_slotcall.h>
#include <rechnova/OOPProxyRechnova450_typeinfo.h>
#include <rechnova/comobj.h>
#include <rechnova/Rechnova450.h>
#include <rechnova/ini.h>
#include <rechnova/registry.h>
#include <rechnova/rpc.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>
#include <rechnova/test/filesizelimit.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/longnames.h>
#include <rechnova/test/locale.h>
#include <rechnova/test/shell.h>

#include "amountbound.h"
#include "coretest.h"
#include "filefacets.h"
#include "keptrefusals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace {

using namespace rechnova;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;

const std::string kServer = RECHNOVA_BIN_DIR "/oopProxyRechnova450";
const std::string kClient = RECHNOVA_BIN_DIR "/oopclient";

bool ProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits until the process has ended; false after `limit`.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (ProcessAlive(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class OopServerTest : public test::EnvironmentTest {
protected:
    void SetUp() override {
        test::EnvironmentTest::SetUp();
        ASSERT_EQ(Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(RECHNOVA_LIB_DIR "/libRechnova450.so"))
                      .status,
                  0);
        ASSERT_EQ(Shell(ShellQuote(kServer) + " /RegServer").status, 0);
        SetTimeOut(300);
    }
    void TearDown() override {
        rpc::DisconnectAll();
        // The server ends one time-out after its last client (its exit, with the leak check of a
        // sanitizer build on a busy machine, may take some seconds more).
        const pid_t pid = m_serverPid;
        if (pid) {
            EXPECT_TRUE(WaitForExit(pid, std::chrono::seconds(30)));
        }
        test::EnvironmentTest::TearDown();
    }

    void SetTimeOut(int ms) { ini::WriteInt(DataDir() + "/oopProxyRechnovaApp450.ini", L"PARAMS", L"ExeTimeOut", ms); }

    ComPtr<oopproxy::IRechnova> CreateManager() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"oopProxyRechnova450.Rechnova", &clsid), S_OK);
        ComPtr<oopproxy::IRechnova> manager;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, oopproxy::IID_IRechnova, manager.put_void());
        EXPECT_EQ(hr, S_OK);
        m_serverPid = rpc::ServerProcessId(clsid);
        return manager;
    }

    // The manager's request, initialized in German.
    static ComPtr<oopproxy::IGeneralInvoiceRequest> InitializedRequest(oopproxy::IRechnova* manager) {
        ComPtr<oopproxy::IGeneralInvoiceRequest> request;
        EXPECT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
        VARIANT_BOOL status = VARIANT_FALSE;
        if (request) {
            EXPECT_EQ(request->Initialize(oopproxy::enGerman, &status), S_OK);
        }
        return request;
    }

    pid_t m_serverPid = 0;
};

// The server's interfaces have the core's layout: the test support builds an
// invoice through them as through the core's.
::IGeneralInvoiceRequest& AsCore(oopproxy::IGeneralInvoiceRequest* request) {
    return *reinterpret_cast<::IGeneralInvoiceRequest*>(request);
}

TEST_F(OopServerTest, RegistrationWritesTheClassAndUnregistrationKeepsTheTypeLibrary) {
    const std::wstring clsid = GuidToString(oopproxy::CLSID_Rechnova);
    EXPECT_EQ(registry::GetValue(L"oopProxyRechnova450.Rechnova.1"), L"Rechnova Class");
    EXPECT_EQ(registry::GetValue(L"oopProxyRechnova450.Rechnova\\CurVer"), L"oopProxyRechnova450.Rechnova.1");
    EXPECT_EQ(registry::GetValue(L"oopProxyRechnova450.Rechnova\\CLSID"), clsid);
    EXPECT_EQ(registry::GetValue(L"CLSID\\" + clsid + L"\\ProgID"), L"oopProxyRechnova450.Rechnova.1");
    EXPECT_EQ(registry::GetValue(L"CLSID\\" + clsid + L"\\VersionIndependentProgID"), L"oopProxyRechnova450.Rechnova");
    EXPECT_TRUE(registry::KeyExists(L"CLSID\\" + clsid + L"\\Programmable"));
    const std::optional<std::wstring> program = registry::GetValue(L"CLSID\\" + clsid + L"\\LocalServer32");
    ASSERT_TRUE(program);
    EXPECT_EQ(program->front(), L'/');
    EXPECT_EQ(registry::GetValue(L"CLSID\\" + clsid + L"\\TypeLib"),
              GuidToString(oopproxy::LIBID_OOPPROXYRECHNOVA450Lib));
    EXPECT_TRUE(registry::GetValue(L"CLSID\\" + clsid, L"AppID"));
    const std::wstring typeLib = L"TypeLib\\" + GuidToString(oopproxy::LIBID_OOPPROXYRECHNOVA450Lib);

    // Any case, either prefix; the type library stays registered.
    EXPECT_EQ(Shell(ShellQuote(kServer) + " -unregserver").status, 0);
    EXPECT_FALSE(registry::KeyExists(L"CLSID\\" + clsid));
    EXPECT_FALSE(registry::KeyExists(L"oopProxyRechnova450.Rechnova"));
    EXPECT_FALSE(registry::KeyExists(L"oopProxyRechnova450.Rechnova.1"));
    EXPECT_TRUE(registry::KeyExists(L"CLSID"));
    EXPECT_TRUE(registry::KeyExists(typeLib));

    // A registry that cannot be written is a failure, not a success.
    const std::string blocked = Root() + "/blocked";
    test::WriteFileText(blocked, "a file, no folder");
    test::ShellOutcome failed =
        Shell("RECHNOVA_REGISTRY=" + ShellQuote(blocked + "/registry") + " " + ShellQuote(kServer) + " /RegServer");
    EXPECT_NE(failed.status, 0) << failed.output;
}

// A registration is one change of the registry file: a reader beside repeated
// /RegServer always finds the class whole (its server, its type library and
// its ProgIDs), and a /RegServer killed at any point of its run leaves the
// registration wholly there or wholly absent, never a ProgID naming a class
// without a server.
TEST_F(OopServerTest, RegistrationIsOneChangeOfTheRegistry) {
    const std::wstring classKey = L"CLSID\\" + GuidToString(oopproxy::CLSID_Rechnova);
    const std::wstring typeLib = L"TypeLib\\" + GuidToString(oopproxy::LIBID_OOPPROXYRECHNOVA450Lib) + L"\\1.0";
    const std::string program = ShellQuote(kServer);
    {
        SCOPED_TRACE("a reader beside 10 registrations");
        std::atomic<bool> done{false};
        int failed = 0;
        std::thread writer([&] {
            for (int i = 0; i < 10; ++i) failed += Shell(program + " /RegServer").status != 0;
            done = true;
        });
        int reads = 0, broken = 0;
        while (!done) {
            ++reads;
            const bool whole = registry::GetValue(L"oopProxyRechnova450.Rechnova\\CLSID").has_value() &&
                               registry::GetValue(classKey + L"\\LocalServer32").has_value() &&
                               registry::GetValue(classKey + L"\\TypeLib").has_value() &&
                               registry::GetValue(typeLib + L"\\0\\linux64").has_value();
            broken += !whole;
        }
        writer.join();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    }
    // How long one registration runs here, so that the kills below fall across all of it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Shell(program + " /RegServer").status, 0);
    const auto run = std::chrono::steady_clock::now() - started;
    for (int step = 0; step <= 10; ++step) {
        SCOPED_TRACE("killed after " + std::to_string(step) + "/10 of a run");
        ASSERT_EQ(Shell(program + " /UnregServer").status, 0);
        ASSERT_TRUE(SUCCEEDED(registry::DeleteTree(typeLib)));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(kServer.c_str(), kServer.c_str(), "/RegServer", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(run * step / 10);
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        const bool progId = registry::KeyExists(L"oopProxyRechnova450.Rechnova");
        EXPECT_EQ(registry::KeyExists(L"oopProxyRechnova450.Rechnova.1"), progId);
        EXPECT_EQ(registry::GetValue(classKey + L"\\LocalServer32").has_value(), progId);
        EXPECT_EQ(registry::GetValue(classKey, L"AppID").has_value(), progId);
        EXPECT_EQ(registry::KeyExists(typeLib), progId);
    }
    ASSERT_EQ(Shell(program + " /RegServer").status, 0);
}

// Every writer (regsvr, /RegServer, ctlEnroll) before a registry
// it cannot read whole, a link, a read-only file, a step that fails, a backslash
// that starts no escape of the format, a second hard link, and a path that names
// a FIFO, a socket or a device: it changes only a regular file it has read whole
// and says why it does not (the file, the line or what the path names, the
// system's reason), at once, leaving the node what it was; through a link it
// writes the file the link names, keeping its mode, its comments and its line ends.
TEST_F(OopServerTest, EveryWriterKeepsWhatItCannotReadAndSaysWhy) {
    // ctlEnroll in a prefix of its own, beside the renderer it registers.
    const std::string prefix = Root() + "/prefix";
    ASSERT_EQ(Shell("mkdir -p " + ShellQuote(prefix + "/bin") + " " + ShellQuote(prefix + "/lib") + " && cp " +
                    ShellQuote(RECHNOVA_BIN_DIR "/ctlEnroll") + " " + ShellQuote(prefix + "/bin/") + " && cp " +
                    ShellQuote(RECHNOVA_LIB_DIR "/libReportView.so") + " " + ShellQuote(prefix + "/lib/") +
                    " && chmod 0644 " + ShellQuote(prefix + "/lib/libReportView.so"))
                  .status,
              0);
    const struct {
        const char* name;
        std::string command;
        std::string writes;  // what the registry holds after the writer's success
    } writers[] = {
        {"regsvr", ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " -s " + ShellQuote(RECHNOVA_LIB_DIR "/libRechnova450.so"),
         "InprocServer32"},
        {"/RegServer", ShellQuote(kServer) + " /RegServer", "LocalServer32"},
        {"ctlEnroll", ShellQuote(prefix + "/bin/ctlEnroll"), "ReportView"},
    };
    const std::string kept = "; a comment of the administrator\n[Kept\\Key]\n@=\"value\"\n";
    struct Registry {
        const char* name;
        std::string content;  // empty: none
        std::vector<std::string> says;  // in the refusal; none: the writer succeeds
    };
    const std::string cut = "[CLSID\\{6A0D3F52-8C1E-4B7D-9E24-51C80F3A77B6}\\LocalServer32]\n@=\"/opt/x/oopPro";
    std::string noise;
    for (int i = 0; i < 600; ++i) noise += char((i * 131 + 7) % 256);
    const Registry registries[] = {
        {"a line with an unterminated value", kept + "\"broken\"=\"no end\n", {"line 4", "not well-formed"}},
        {"a Latin-1 value", kept + "\"Month\"=\"M\xE4rz\"\n", {"line 4", "not UTF-8"}},
        {"random bytes", noise, {"line 1"}},
        {"a file cut within a line", kept + cut, {"line 5"}},
        {"a value outside a key", "\"lost\"=\"x\"\n" + kept, {"line 1", "neither a comment, a key nor a value"}},
        {"a link to a 0644 file", kept, {}},
        {"a read-only file", kept, {"read-only (mode 0444)"}},
        {"a lock file that is a folder", kept, {".lock", "Is a directory"}},
        {"an escape the format never writes", kept + "\"Path\"=\"a\\qb\\x41\"\n", {"line 4", "not well-formed"}},
        {"a hand-typed Windows path", kept + "\"Path\"=\"C:\\Program Files\\x\"\n", {"line 4", "not well-formed"}},
        {"CR LF line ends", "; a comment of the administrator\r\n[Kept\\Key]\r\n@=\"value\"\r\n", {}},
        {"mixed line ends", "; a comment of the administrator\r\n[Kept\\Key]\n@=\"value\"\n", {"line 2", "LF"}},
        {"a second hard link", kept, {"2 names (hard links)"}},
        {"a FIFO", "", {"a FIFO, not a regular file"}},
        {"a socket", "", {"a socket, not a regular file"}},
        {"a copy of the null device", "", {"a character device, not a regular file"}},
        {"a copy of the zero device", "", {"a character device, not a regular file"}},
    };
    // The device rows need mknod (root, a file system that allows device nodes).
    const std::string probe = Root() + "/probe-device";
    const bool devices = ::mknod(probe.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (!devices) std::printf("mknod is not allowed here: the device rows are left out\n");
    for (const auto& writer : writers) {
        for (const Registry& r : registries) {
            SCOPED_TRACE(std::string(writer.name) + ", " + r.name);
            const std::string folder =
                Root() + "/registries/" + std::to_string(&writer - writers) + "/" + std::to_string(&r - registries);
            ASSERT_EQ(Shell("mkdir -p " + ShellQuote(folder)).status, 0);
            const std::string file = folder + "/registry";
            std::string named = file;  // the path the writer is given
            const std::string_view row = r.name;
            mode_t node = S_IFREG;  // what the path names before and after
            if (row == "a FIFO") {
                node = S_IFIFO;
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            } else if (row == "a socket") {
                node = S_IFSOCK;
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                ASSERT_LT(file.size(), sizeof address.sun_path);
                std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
                ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                ::close(fd);
            } else if (row.find("device") != std::string_view::npos) {
                if (!devices) continue;
                node = S_IFCHR;
                ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0666, makedev(1, row.find("null") != row.npos ? 3 : 5)), 0);
            } else {
                test::WriteFileText(file, r.content);
            }
            if (row == "a second hard link") {
                ASSERT_EQ(::link(file.c_str(), (folder + "/other-name").c_str()), 0);
            } else if (row == "a link to a 0644 file") {
                ::chmod(file.c_str(), 0644);
                named = folder + "/link";
                ASSERT_EQ(::symlink("registry", named.c_str()), 0);
            } else if (row == "a read-only file") {
                ::chmod(file.c_str(), 0444);
            } else if (row == "a lock file that is a folder") {
                ASSERT_EQ(::mkdir((file + ".lock").c_str(), 0700), 0);
            }
            test::ScopedEnv registryFile("RECHNOVA_REGISTRY", named);
            // A writer that waits on what the path names is ended (and fails the row) after 60 s.
            const test::ShellOutcome run = Shell("timeout -s KILL 60 " + writer.command + " 2>&1");
            struct stat st{};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, node) << "the node was replaced";
            if (node != S_IFREG) {
                EXPECT_NE(run.status, 0) << run.output;
                EXPECT_NE(run.status, 128 + SIGKILL) << "the writer waited on the node";
                EXPECT_NE(run.output.find(file), std::string::npos) << run.output;
                for (const std::string& text : r.says) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
                std::error_code none;
                for (const auto& entry : std::filesystem::directory_iterator(folder, none))
                    EXPECT_EQ(entry.path().filename(), "registry") << "beside the node";
                continue;
            }
            const std::string after = test::ReadFileText(file);
            if (row == "CR LF line ends") {
                EXPECT_EQ(run.status, 0) << run.output;
                EXPECT_EQ(after.rfind("; a comment of the administrator\r\n", 0), 0u) << after;
                EXPECT_NE(after.find("\r\n[Kept\\Key]\r\n@=\"value\"\r\n"), std::string::npos) << after;
                for (size_t at = after.find('\n'); at != std::string::npos; at = after.find('\n', at + 1))
                    ASSERT_TRUE(at > 0 && after[at - 1] == '\r') << "a line ends with LF alone at " << at << ":\n" << after;
                continue;
            }
            if (r.says.empty()) {
                EXPECT_EQ(run.status, 0) << run.output;
                struct stat link{};
                ASSERT_EQ(::lstat(named.c_str(), &link), 0);
                EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link was replaced";
                EXPECT_EQ(st.st_mode & 07777, 0644u);
                EXPECT_EQ(after.rfind("; a comment of the administrator\n", 0), 0u) << after;
                EXPECT_NE(after.find("[Kept\\Key]\n@=\"value\"\n"), std::string::npos) << after;
                EXPECT_NE(after.find(writer.writes), std::string::npos) << after;
                continue;
            }
            EXPECT_NE(run.status, 0) << run.output;
            EXPECT_EQ(after, r.content) << "the registry was changed";
            EXPECT_NE(run.output.find(file), std::string::npos) << run.output;
            for (const std::string& text : r.says) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
        }
    }
}

TEST_F(OopServerTest, ClientsOfTheCoresInterfacesAreServedToo) {
    // As clients of the core create its manager: IUnknown, OleRun, the manager interface.
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"oopProxyRechnova450.Rechnova", &clsid), S_OK);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                               IID_IUnknown, unknown.put_void()),
              S_OK);
    m_serverPid = rpc::ServerProcessId(clsid);
    ASSERT_EQ(OleRun(unknown.get()), S_OK);
    ComPtr<::IRechnova> manager;
    ASSERT_EQ(unknown->QueryInterface(::IID_IRechnova, manager.put_void()), S_OK);
    ComPtr<oopproxy::IRechnova> own;
    ASSERT_EQ(unknown->QueryInterface(oopproxy::IID_IRechnova, own.put_void()), S_OK);
    ComPtr<::IGeneralInvoiceRequest> request;
    ASSERT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
    ASSERT_TRUE(request);
    EXPECT_EQ(test::BuildInvoice(*request, test::Basic()), "");
}

TEST_F(OopServerTest, ActivationFailuresAnswerAsCom) {
    // No class of that id: REGDB_E_CLASSNOTREG.
    const CLSID unknown = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
    ComPtr<oopproxy::IRechnova> none;
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_LOCAL_SERVER, oopproxy::IID_IRechnova, none.put_void()),
              REGDB_E_CLASSNOTREG);
    // A registered program that does not come up: CO_E_SERVER_EXEC_FAILURE.
    ASSERT_EQ(registry::SetValue(L"CLSID\\" + GuidToString(unknown) + L"\\LocalServer32", L"", L"/bin/false"), S_OK);
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_LOCAL_SERVER, oopproxy::IID_IRechnova, none.put_void()),
              CO_E_SERVER_EXEC_FAILURE);
}

TEST_F(OopServerTest, CompleteInvoiceThroughTheServerIsValidAndTheServerEndsAfterItsTimeOut) {
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    const pid_t server = m_serverPid;
    ASSERT_GT(server, 0);
    EXPECT_NE(server, ::getpid());

    ComPtr<oopproxy::IGeneralInvoiceRequest> request;
    ASSERT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
    ASSERT_TRUE(request);
    ASSERT_EQ(test::BuildInvoice(AsCore(request.get()), test::Basic()), "");
    double roundDifference = -1;
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(request->Finalize(&roundDifference, &status), S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    // The module language never fails: a value other than 1, 2 or 3 stores German.
    for (auto [given, stored] : {std::pair{3, 3}, std::pair{7, 1}, std::pair{3, 3}, std::pair{0, 1}}) {
        SCOPED_TRACE(given);
        EXPECT_EQ(manager->put_ModuleLanguage(static_cast<oopproxy::LanguageType>(given)), S_OK);
        oopproxy::LanguageType language{};
        EXPECT_EQ(manager->get_ModuleLanguage(&language), S_OK);
        EXPECT_EQ(static_cast<int>(language), stored);
    }

    test::Bstr file, schema;
    LONG validationError = -1, timestamp = 0;
    ComPtr<oopproxy::IGeneralInvoiceResult> result;
    ASSERT_EQ(manager->GetXML(0, file.put(), &validationError, &timestamp, schema.put(), result.put(), &status), S_OK);
    ASSERT_TRUE(result);
    const test::SchemaVerdict verdict = test::SchemaPeer(Utf8FromWide(file.get()), 450);
    EXPECT_TRUE(verdict.valid) << verdict.output;

    // The core's refusals reach the client through the server as they are: a PKCS#12 file
    // that SetTransport refused keeps GetXML from writing the body unsigned (768 again, no
    // file), and a reminder level outside 1 to 3 is refused where it comes in (639).
    {
        test::Arg ean(L"7601000000016"), pfx(L"/nowhere/gone.p12"), password(L"x"), empty(L"");
        EXPECT_EQ(request->SetTransport(ean, pfx, password, empty, ean, empty, &status), 768);
        test::Bstr refusedFile, refusedSchema;
        ComPtr<oopproxy::IGeneralInvoiceResult> refusedResult;
        EXPECT_EQ(manager->GetXML(0, refusedFile.put(), &validationError, &timestamp, refusedSchema.put(),
                                  refusedResult.put(), &status),
                  768);
        EXPECT_EQ(status, VARIANT_FALSE);
        EXPECT_TRUE(refusedFile.null() || refusedFile.str().empty());
        test::Arg id(L"MA-1"), text(L"Mahnung");
        EXPECT_EQ(request->SetReminder(id, 45340.0, 0, 99, text, 10.0, &status), 639);
        EXPECT_EQ(status, VARIANT_FALSE);

        // An abort text naming a file of Hebrew letters and an emoji reaches the client whole,
        // through GetAbortInfo and, where the call leaves one, the error information.
        const std::wstring named = L"/nowhere/\u05E2\u05D1 \U0001F600.p12";
        test::Arg hebrew(named.c_str());
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(request->SetTransport(ean, hebrew, password, empty, ean, empty, &status), 768);
        ComPtr<IErrorInfo> info;
        GetErrorInfo(0, info.put());
        test::Bstr description, abort;
        if (info) {
            info->GetDescription(description.put());
            EXPECT_NE(description.str().find(named), std::wstring::npos) << Utf8FromWide(description.str());
        }
        VARIANT_BOOL ignored = VARIANT_FALSE;
        ASSERT_EQ(request->GetAbortInfo(abort.put(), &ignored), S_OK);
        EXPECT_NE(abort.str().find(named), std::wstring::npos) << Utf8FromWide(abort.str());
    }

    // A second client process at the same time: its own manager in the same server.
    test::ShellOutcome second = Shell("echo | " + ShellQuote(kClient));
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, "pid=" + std::to_string(server) + "\n");

    // Everything released: the server stops serving (its socket goes) after its
    // time-out (300 ms) and one second at most, then ends.
    const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
    ASSERT_EQ(::access(socket.c_str(), F_OK), 0);
    result.reset();
    request.reset();
    manager.reset();
    rpc::DisconnectAll();
    const auto released = std::chrono::steady_clock::now();
    while (::access(socket.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() - released < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released).count(),
              1300);
    EXPECT_TRUE(WaitForExit(server, std::chrono::seconds(5)));
}

// The amounts at the invoice's maximum through the server as in process: what AddService takes
// is finalized, written and printed with its own due; what it refuses leaves the written invoice
// as it was.
TEST_F(OopServerTest, AnAmountTheSetterTakesIsNeverRefusedForItsOwnRounding) {
    ASSERT_TRUE(test::RegisterRenderer());
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
    ASSERT_TRUE(request);
    for (const auto& row : test::AmountsAtTheBound()) {
        SCOPED_TRACE(row.name);
        test::ExpectAmountAtTheBound(reinterpret_cast<::IRechnova*>(manager.get()), AsCore(request.get()), row,
                                     Root());
    }
}

// A refused setter stays refused through the server as in process: GetXML and Print answer
// the refused call, naming its argument, until the setter succeeds, and the invoice is then
// written as before.
TEST_F(OopServerTest, EveryRefusedSetterOfThePartsTheFileNeedsStaysRefusedUntilItSucceeds) {
    ASSERT_TRUE(test::RegisterRenderer());
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
    ASSERT_TRUE(request);
    for (const auto& row : test::KeptRefusalRows()) {
        SCOPED_TRACE(row.setter);
        test::ExpectKeptRefusal(reinterpret_cast<::IRechnova*>(manager.get()), AsCore(request.get()), row, Root());
    }
}

// Out of process as in process: a SetDebitor refused for its GLN leaves the payer refused until a
// SetDebitor succeeds.
TEST_F(OopServerTest, ARefusedPayerGlnLeavesThePayerRefusedUntilSetDebitorSucceeds) {
    ASSERT_TRUE(test::RegisterRenderer());
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    for (const auto& row : test::PayerRefusalRows()) {
        SCOPED_TRACE(row.name);
        ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
        ASSERT_TRUE(request);
        test::ExpectRefusedPayer(reinterpret_cast<::IRechnova*>(manager.get()), AsCore(request.get()), row, Root());
    }
}

// A value the file could not carry is refused by its setter through the server as in process,
// naming its argument and leaving the object as it was; what the writer cuts or derives is taken
// and the file stays valid for xmllint.
TEST_F(OopServerTest, EverySetterTextTheFileCarriesIsJudgedByItsSchemaPlace) {
    ASSERT_TRUE(test::RegisterRenderer());
    ASSERT_TRUE(test::RegisterComponent("libambulantChecker.so"));
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
    ASSERT_TRUE(request);
    for (const auto& row : test::FileFacetRows()) {
        SCOPED_TRACE(std::string(row.named) + " [" + test::U(row.beyond) + "]");
        test::ExpectFileFacetJudged(reinterpret_cast<::IRechnova*>(manager.get()), AsCore(request.get()), row, Root());
    }
}

// A part missing because the server's address object refused the call that gives it is named by
// that call through the server as in process: the core learns the refused call from the core
// address behind the server's, at the setter, GetXML and Print.
TEST_F(OopServerTest, APartMissingBecauseItsCallWasRefusedIsNamedByThatCall) {
    ASSERT_TRUE(test::RegisterRenderer());
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    for (const auto& row : test::RefusedCallRows()) {
        SCOPED_TRACE(row.named);
        ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
        ASSERT_TRUE(request);
        test::ExpectRefusedCallNamed(reinterpret_cast<::IRechnova*>(manager.get()), AsCore(request.get()), row,
                                     Root());
    }
}

TEST_F(OopServerTest, KilledClientsObjectsAreReleased) {
    SetTimeOut(200);
    // A client that holds a manager, its request and an address, then dies.
    FILE* client = ::popen(("exec " + ShellQuote(kClient) + " hold").c_str(), "r");
    ASSERT_TRUE(client);
    char line[64] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, client));
    const pid_t server = std::stoi(std::string(line).substr(4));
    ASSERT_TRUE(ProcessAlive(server));
    Shell("pkill -KILL -x -P " + std::to_string(::getpid()) + " oopclient");
    ::pclose(client);
    // With the client's references gone the server is idle: it stops serving and ends.
    const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
    const auto killed = std::chrono::steady_clock::now();
    while (::access(socket.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() - killed < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count(),
              1200);
    EXPECT_TRUE(WaitForExit(server, std::chrono::seconds(5)));
}

TEST_F(OopServerTest, ServerWithoutObjectsEndsAfterItsTimeOut) {
    SetTimeOut(0);
    test::ShellOutcome run = Shell("timeout 20 " + ShellQuote(kServer) + " -Embedding");
    EXPECT_EQ(run.status, 0) << run.output;
}

// Copies of the server and of the core in a folder whose name holds an umlaut,
// a Turkish dotted capital I, a blank, or a newline, '=', a quote and a
// backslash (which the registry file escapes) register their paths as they are
// (file names are UTF-8, whatever LC_CTYPE says), and a client whose locale is
// Turkish (towupper('i') is U+0130) creates a manager through the ProgID: the
// server copy is started with "-Embedding" in that locale, finds its switch,
// serves, and its manager is the core copy's. A folder whose name holds a
// Latin-1 byte (no UTF-8) is refused by both writers, regsvr and /RegServer:
// they exit non-zero naming the path with the byte escaped (and an escape
// character too, which a terminal would act on), and the registry keeps what
// it named before.
TEST_F(OopServerTest, CopiesInFoldersOfEveryNameAreRegisteredAsTheyAreOrRefused) {
    const struct {
        const char* name;
        const char* shown;  // how a refusal names the folder; null: registered
    } cases[] = {
        {"B\xC3\xBCro", nullptr},
        {"\xC4\xB0stanbul", nullptr},
        {"Mein Ordner", nullptr},
        {"a\nb=\"c\" d\\e", nullptr},
        {"B\xFCro", "B\\xFCro"},
        {"B\xFC\x1B[1m", "B\\xFC\\x1B[1m"},
    };
    // A name as the registry file writes it (quoted, with \\, \" and \n escaped) and
    // as /proc/<pid>/maps shows it (a newline as \012).
    const auto escaped = [](const std::string& name, bool maps) {
        std::string out;
        for (char ch : name) {
            if (ch == '\n') out += maps ? "\\012" : "\\n";
            else if (!maps && (ch == '\\' || ch == '"')) out += std::string("\\") + ch;
            else out += ch;
        }
        return out;
    };
    const std::wstring serverKey = L"CLSID\\" + GuidToString(oopproxy::CLSID_Rechnova) + L"\\LocalServer32";
    const std::wstring coreKey = L"CLSID\\" + GuidToString(::CLSID_Rechnova) + L"\\InprocServer32";
    test::ScopedTurkishLocale turkish;
    ASSERT_TRUE(turkish.Ok()) << "no Turkish locale";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = Root() + "/" + c.name;
        const std::string server = folder + "/oopProxyRechnova450";
        const std::string core = folder + "/libRechnova450.so";
        ASSERT_EQ(Shell("mkdir " + ShellQuote(folder) + " && cp " + ShellQuote(kServer) + " " + ShellQuote(server) +
                        " && cp " + ShellQuote(RECHNOVA_LIB_DIR "/libRechnova450.so") + " " + ShellQuote(core))
                      .status,
                  0);
        const std::optional<std::wstring> serverBefore = registry::GetValue(serverKey);
        const std::optional<std::wstring> coreBefore = registry::GetValue(coreKey);
        const test::ShellOutcome coreRegistered =
            Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " -s " + ShellQuote(core) + " 2>&1");
        const test::ShellOutcome serverRegistered = Shell(ShellQuote(server) + " /RegServer 2>&1");
        if (c.shown) {
            for (const auto& [run, path] : {std::pair{&coreRegistered, core}, std::pair{&serverRegistered, server}}) {
                EXPECT_NE(run->status, 0) << run->output;
                const std::string named = Root() + "/" + c.shown + path.substr(folder.size());
                EXPECT_NE(run->output.find(named), std::string::npos) << run->output;
                EXPECT_NE(run->output.find("is not valid UTF-8"), std::string::npos) << run->output;
                EXPECT_EQ(run->output.find(c.name), std::string::npos) << "the raw byte is printed";
            }
            EXPECT_EQ(registry::GetValue(serverKey), serverBefore);
            EXPECT_EQ(registry::GetValue(coreKey), coreBefore);
            EXPECT_EQ(test::ReadFileText(registry::FilePath()).find(c.name), std::string::npos);
            continue;
        }
        ASSERT_EQ(coreRegistered.status, 0) << coreRegistered.output;
        ASSERT_EQ(serverRegistered.status, 0) << serverRegistered.output;
        EXPECT_EQ(registry::GetValue(serverKey), WideFromUtf8(server));
        EXPECT_EQ(registry::GetValue(coreKey), WideFromUtf8(core));
        EXPECT_NE(test::ReadFileText(registry::FilePath()).find(escaped(c.name, false)), std::string::npos);

        {
            ComPtr<oopproxy::IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            EXPECT_TRUE(InitializedRequest(manager.get()));
            char served[4096] = {};
            const ssize_t length =
                ::readlink(("/proc/" + std::to_string(m_serverPid) + "/exe").c_str(), served, sizeof served - 1);
            EXPECT_EQ(std::string(served, length > 0 ? size_t(length) : 0), server);
            EXPECT_NE(test::ReadFileText("/proc/" + std::to_string(m_serverPid) + "/maps").find(escaped(core, true)),
                      std::string::npos);
        }
        rpc::DisconnectAll();
        EXPECT_TRUE(WaitForExit(m_serverPid, std::chrono::seconds(30)));
        m_serverPid = 0;
    }
}

// The client that starts the server is served whatever the time-out, 0 and a
// value that is no number (read as 0) too; the server ends soon after the last release.
TEST_F(OopServerTest, FirstClientIsServedWithTimeOutZero) {
    const std::string ini = DataDir() + "/oopProxyRechnovaApp450.ini";
    for (const char* stored : {"0", "abc", "0", "0", "0"}) {
        ini::WriteString(ini, L"PARAMS", L"ExeTimeOut", WideFromUtf8(stored));
        ComPtr<oopproxy::IRechnova> manager = CreateManager();
        ASSERT_TRUE(manager) << stored;
        ComPtr<oopproxy::IGeneralInvoiceRequest> request;
        EXPECT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK) << stored;
        request.reset();
        manager.reset();
        rpc::DisconnectAll();
        EXPECT_TRUE(WaitForExit(m_serverPid, std::chrono::seconds(5))) << stored;
    }
}

// A started server keeps none of its client's descriptors: a pipe that the
// client writes to ends with the client.
TEST_F(OopServerTest, StartedServerHoldsNoneOfTheClientsDescriptors) {
    SetTimeOut(3000);
    const std::string marker = Root() + "/marker";
    test::WriteFileText(marker, "");
    const int inherited = ::open(marker.c_str(), O_RDONLY);  // no close-on-exec: the client has it
    ASSERT_GE(inherited, 0);
    test::ShellOutcome run = Shell("echo | " + ShellQuote(kClient) + " | cat");
    ::close(inherited);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.output.rfind("pid=", 0), 0u) << run.output;
    m_serverPid = std::stoi(run.output.substr(4));
    // Still running for its time-out after the pipe has ended.
    EXPECT_TRUE(ProcessAlive(m_serverPid));
    const std::string folder = "/proc/" + std::to_string(m_serverPid) + "/fd";
    std::error_code error;
    for (const char* fd : {"0", "1", "2"})
        EXPECT_EQ(std::filesystem::read_symlink(folder + "/" + fd, error).string(), "/dev/null") << fd;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), error).string(), marker);
}

// A runtime folder so long that the socket's path does not fit a socket address.
TEST_F(OopServerTest, ServesWithALongRuntimeFolder) {
    const std::string run = Root() + "/" + std::string(100, 'r');
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", run);
    ASSERT_GT(rpc::SocketPath(oopproxy::CLSID_Rechnova).size(), 108u);
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request;
    EXPECT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
    test::ShellOutcome second = Shell("echo | " + ShellQuote(kClient));
    EXPECT_EQ(second.output, "pid=" + std::to_string(m_serverPid) + "\n");
}

TEST_F(OopServerTest, TimeOutSettingIsReadAsSpecified) {
    const std::string ini = DataDir() + "/oopProxyRechnovaApp450.ini";
    struct Case {
        const char* stored;  // null: no key
        const char* after;   // the key afterwards
    };
    const Case cases[] = {{nullptr, "1000"}, {"-1", "1000"}, {"20000", "20000"}, {"0", "0"}};
    for (const Case& c : cases) {
        ini::DeleteKey(ini, L"PARAMS", L"ExeTimeOut");
        if (c.stored) ini::WriteString(ini, L"PARAMS", L"ExeTimeOut", WideFromUtf8(c.stored));
        // A server that never gets an object still ends: after 1000 ms for every case but 0.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Shell("timeout 20 " + ShellQuote(kServer) + " -Embedding").status, 0) << c.after;
        const auto took = std::chrono::steady_clock::now() - start;
        if (std::string(c.after) != "0") {
            EXPECT_GE(took, std::chrono::milliseconds(900)) << c.after;
        }
        EXPECT_EQ(ini::GetString(ini, L"PARAMS", L"ExeTimeOut", L""), WideFromUtf8(c.after)) << c.after;
    }
}

}  // namespace

namespace {

class OopServerLogTest : public OopServerTest {
protected:
    std::string LogFile() const { return DataDir() + "/oopProxyRechnova450.log.txt"; }

    // Waits until the server has stopped serving.
    static void WaitForIdleEnd() {
        const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
        for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The first server writes a fresh log with its head only, at level 0; the
    // level is raised in the file for the next session.
    void SwitchLoggingOn() {
        CreateManager().reset();
        rpc::DisconnectAll();
        WaitForIdleEnd();
        ASSERT_TRUE(WaitForExit(m_serverPid, std::chrono::seconds(5)));
        std::string text = test::ReadFileText(LogFile());
        ASSERT_NE(text.find("logLevel='0'"), std::string::npos);
        EXPECT_EQ(text.find("<kavrinLog:entry"), std::string::npos);
        text.replace(text.find("logLevel='0'"), 12, "logLevel='1'");
        test::WriteFileText(LogFile(), text);
    }

    std::vector<test::LogEntry> Entries() const { return test::ParseLogEntries(test::ReadFileText(LogFile())); }
    static std::string Line(const test::LogEntry& e) {
        std::string line = e.at("status") + "\t" + e.at("interface") + "\t" + e.at("methode");
        for (int i = 1; e.count("argv" + std::to_string(i)); ++i) line += "\t" + e.at("argv" + std::to_string(i));
        return line;
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const test::LogEntry& e : Entries()) lines.push_back(Line(e));
        return lines;
    }
};

TEST_F(OopServerLogTest, ForwardersWriteTheCoresLinesAndPasswordsMasked) {
    SwitchLoggingOn();
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
    ASSERT_TRUE(request);
    VARIANT_BOOL status = VARIANT_FALSE;
    ComPtr<oopproxy::IAddress> address;
    ASSERT_EQ(request->get_CreateAddress(address.put()), S_OK);
    test::Arg family(L"Muster"), given(L"Hans"), none(static_cast<const wchar_t*>(nullptr));
    ASSERT_EQ(address->SetPerson(family, given, none, none, none, &status), S_OK);
    oopproxy::AddressType type{};
    ASSERT_EQ(address->get_Type(&type), S_OK);  // no line
    oopproxy::ModusType modus{};
    ASSERT_EQ(manager->get_Modus(&modus), S_OK);  // no line
    test::Arg ean(L"7601000000016"), pfx(L"/nowhere/key.p12"), password(L"geheim"), empty(L"");
    request->SetTransport(ean, pfx, password, empty, ean, empty, &status);
    test::Arg zsr(L"H121111"), specialty(L"");
    request->SetBiller(ean, zsr, empty, specialty, address.get(), &status);
    // A text with a tab, codes and the caller's own "U+{" reads back from the entry as given.
    const std::wstring diagnosis =
        L"Kreuz\tschmerz \u05E21 \u22645 U+{05E2} C:\\x09 Zeile\r\nzwei \"'<>& \x01\x7F\u0085 Ende U+ \\";
    test::Arg code(L"M54.5"), diagnosisText(diagnosis.c_str());
    request->AddDiagnosis(oopproxy::enDiagnosisICD, code, diagnosisText, &status);
    // The server's own address object writes its lines the same way (a name keeps to the code page).
    const std::wstring typedFamily = L"Mus\tter \"'<>& U+{05E2} C:\\x09 Ende U+ \\";
    test::Arg hardFamily(typedFamily.c_str());
    ASSERT_EQ(address->SetPerson(hardFamily, given, none, none, none, &status), S_OK);
    address.reset();
    request.reset();
    manager.reset();
    rpc::DisconnectAll();
    WaitForIdleEnd();
    bool diagnosed = false;
    for (const test::LogEntry& e : Entries()) {
        if (e.at("methode") != "AddDiagnosis") continue;
        diagnosed = true;
        EXPECT_EQ(e.at("argn"), "3");
        EXPECT_EQ(test::LogTextReadBack(e.at("argv3")), diagnosis);
    }
    EXPECT_TRUE(diagnosed);
    bool addressed = false;
    for (const test::LogEntry& e : Entries()) {
        if (e.at("interface") != "IAddress" || e.at("methode") != "SetPerson" || e.at("argv1") == "Muster") continue;
        addressed = true;
        EXPECT_EQ(e.at("argn"), "5");
        EXPECT_EQ(test::LogTextReadBack(e.at("argv1")), typedFamily);
        EXPECT_EQ(e.at("argv2"), "Hans");
    }
    EXPECT_TRUE(addressed);

    const std::string text = test::ReadFileText(LogFile());
    EXPECT_EQ(text.find("geheim"), std::string::npos);
    for (const char* part : {"start session [", "**** system info: ", "**** MSXML4 info: ", "**** viewPro OCX info: ",
                             "CRechnova::FinalConstruct: refCount MGR=[", "CRechnova::FinalRelease: refCount MGR=[",
                             "end session ["}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    const std::vector<std::string> lines = Lines();
    auto find = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
    EXPECT_NE(find("0\tIGeneralInvoiceRequest\tInitialize\t1"), lines.end());
    EXPECT_NE(find("0\tIAddress\tSetPerson\tMuster\tHans\t\t\t"), lines.end());
    size_t transport = 0, biller = 0, readBack = 0, types = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("\tIGeneralInvoiceRequest\tSetTransport\t7601000000016\t/nowhere/key.p12\t####\t") !=
            std::string::npos)
            transport = i + 1;
        if (lines[i].find("\tIGeneralInvoiceRequest\tSetBiller\t") != std::string::npos) biller = i + 1;
        if (lines[i] == "0\tIAddress\tGetPerson\tMuster\tHans\t\t\t") readBack = i + 1;
        if (lines[i].find("\tget_Type") != std::string::npos || lines[i].find("get_Modus") != std::string::npos) ++types;
    }
    EXPECT_GT(transport, 0u);
    ASSERT_GT(biller, 0u);
    // The core reads the address through the server's address object: its lines come first.
    EXPECT_GT(readBack, 0u);
    EXPECT_LT(readBack, biller);
    EXPECT_EQ(types, 0u);
}

// Out of process as in process: a name stored in its near form keeps the caller's text in one
// comment of the core's session log (argument, the text given with its code points, the text stored).
TEST_F(OopServerLogTest, ANearFormIsNotedWithTheCallersTextInTheSessionLog) {
    SwitchLoggingOn();
    {
        ComPtr<oopproxy::IRechnova> manager = CreateManager();
        ASSERT_TRUE(manager);
        ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
        ASSERT_TRUE(request);
        ComPtr<oopproxy::IAddress> address;
        ASSERT_EQ(request->get_CreateAddress(address.put()), S_OK);
        VARIANT_BOOL status = VARIANT_FALSE;
        test::Arg family(L"Ade\u0301ba\u0301yo\u0323\u0300"), given(L"Anna"),
            none(static_cast<const wchar_t*>(nullptr));
        ASSERT_EQ(address->SetPerson(family, given, none, none, none, &status), S_OK);
        ASSERT_EQ(status, VARIANT_TRUE);
    }
    rpc::DisconnectAll();
    WaitForIdleEnd();
    ASSERT_TRUE(WaitForExit(m_serverPid, std::chrono::seconds(30)));
    const std::string log = test::ReadFileText(SessionLogFile());
    const std::string mark = "SetPerson(bstrFamilyname): the text given is stored as another: ";
    const size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(mark, at + 1), std::string::npos);
    const std::string line = log.substr(at + mark.size(), log.find(" -->", at) - at - mark.size());
    EXPECT_NE(test::LogTextReadBack(line).find(
                  L"given \"Ade\u0301ba\u0301yo\u0323\u0300\" (U+0041 U+0064 U+0065 U+0301 U+0062 U+0061 U+0301 "
                  L"U+0079 U+006F U+0323 U+0300), stored \"Ad\u00E9b\u00E1y\u00F2\""),
              std::wstring::npos)
        << line;
}

// Out of process, as in process and over REST (each road's own test takes the same rows): a Print
// through the server whose sender argument is the row's text, of a loaded invoice whose remark holds
// it beside a private-use and a plane-15 character. The core's session log that the server keeps
// reads back to the caller's texts (its box line and Print entry), and so does the server's own
// log (its Print entry).
TEST_F(OopServerLogTest, ThePrintsBoxLineAndCallEntriesReadBackFromTheServersLogs) {
    ASSERT_TRUE(test::RegisterRenderer());
    SwitchLoggingOn();
    int n = 0;
    for (const test::LogRoadText& row : test::LogRoadTexts()) {
        SCOPED_TRACE(row.name);
        const std::string xml = WorkDir() + "/road" + std::to_string(++n) + ".xml";
        const std::string pdf = WorkDir() + "/road" + std::to_string(n) + ".pdf";
        test::WriteFileText(xml, test::InvoiceWithRemark(RECHNOVA_SAMPLE_DIR, test::BoxedRemark(row.text)));
        {
            ComPtr<oopproxy::IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            test::Bstr schema;
            ComPtr<oopproxy::IGeneralInvoiceRequest> request;
            ComPtr<oopproxy::IGeneralInvoiceResult> loaded, result;
            VARIANT_BOOL status = VARIANT_FALSE;
            ASSERT_EQ(manager->LoadXML(test::Arg(WideFromUtf8(xml)), schema.put(), request.put(), loaded.put(), &status),
                      S_OK);
            ASSERT_EQ(status, VARIANT_TRUE);
            LONG timestamp = 0;
            ASSERT_EQ(manager->Print(test::Arg(L"detail4patient(PDF_NOPRINT=" + WideFromUtf8(pdf) + L";)"), 0,
                                     oopproxy::enNo, oopproxy::enYes, oopproxy::enNo, test::Arg(row.text.c_str()),
                                     &timestamp, result.put(), &status),
                      S_OK);
            ASSERT_EQ(status, VARIANT_TRUE);
        }
        // The server's session ends, and its logs are whole.
        rpc::DisconnectAll();
        WaitForIdleEnd();
        ASSERT_TRUE(WaitForExit(m_serverPid, std::chrono::seconds(30)));
        test::ExpectPrintReadsBack(test::ReadFileText(SessionLogFile()), row.text);
        test::ExpectPrintReadsBack(test::ReadFileText(LogFile()), row.text, false);
    }
}

// Out of process, as in process, over REST and in RechnovaTest (each road's own test takes the
// same rows): a UTF-16 file loads through the server and is written as its UTF-8 twin, a UTF-32
// one is refused with the code and text of the other roads, a storno follow-up flag stated false
// is written as loaded, and the core's session log that the server keeps names a value not
// written and a prepaid amount with a part of a cent as stated.
TEST_F(OopServerLogTest, TheFilesEveryRoadLoadsAnswerThroughTheServerAsOnEveryRoad) {
    // LoadXML of the file through a new manager of the server, and GetXML after a load.
    const auto loadAndWrite = [this](const std::string& file) {
        test::LoadRoadAnswer answer;
        ComPtr<oopproxy::IRechnova> manager = CreateManager();
        EXPECT_TRUE(manager);
        if (!manager) return answer;
        test::Bstr schema, abort, output, usedSchema;
        ComPtr<oopproxy::IGeneralInvoiceRequest> request;
        ComPtr<oopproxy::IGeneralInvoiceResult> loaded, result;
        VARIANT_BOOL status = VARIANT_FALSE;
        answer.code = manager->LoadXML(test::Arg(WideFromUtf8(file)), schema.put(), request.put(), loaded.put(), &status);
        VARIANT_BOOL ignored = VARIANT_FALSE;
        EXPECT_EQ(manager->GetAbortInfo(abort.put(), &ignored), S_OK);
        answer.abort = Utf8FromWide(abort.str());
        if (answer.code != S_OK) return answer;
        LONG validationError = 0, timestamp = 0;
        EXPECT_EQ(manager->GetXML(0, output.put(), &validationError, &timestamp, usedSchema.put(), result.put(), &status),
                  S_OK);
        answer.writtenFile = Utf8FromWide(output.str());
        return answer;
    };
    const std::string twinFile = WorkDir() + "/road_twin.xml";
    test::WriteFileText(twinFile, test::LoadRoadTwin(RECHNOVA_SAMPLE_DIR));
    const test::LoadRoadAnswer twin = loadAndWrite(twinFile);
    ASSERT_EQ(twin.code, S_OK) << twin.abort;
    const std::string twinWritten = test::ReadFileText(twin.writtenFile);
    const std::vector<test::LoadRoadFile> rows = test::LoadRoadFiles(RECHNOVA_SAMPLE_DIR);
    std::vector<test::LoadRoadAnswer> answers;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string file = WorkDir() + "/road" + std::to_string(i + 1) + ".xml";
        test::WriteFileText(file, rows[i].bytes);
        answers.push_back(loadAndWrite(file));
    }
    // The server's session ends, and the core's session log is whole.
    rpc::DisconnectAll();
    WaitForIdleEnd();
    ASSERT_TRUE(WaitForExit(m_serverPid, std::chrono::seconds(30)));
    const std::string log = test::ReadFileText(SessionLogFile());
    for (size_t i = 0; i < rows.size(); ++i) {
        answers[i].log = log;
        test::ExpectLoadRoadAnswer(rows[i], answers[i], twinWritten);
    }
}

// Out of process, as in process and over REST (each road's own test takes the same rows): the
// archive folder a client sets through the server is answered as set, stands in the head of the
// core's session log that the server keeps in its written form, and the next server process on
// the same data folder reads that head and answers the folder again.
TEST_F(OopServerLogTest, ArchiveFoldersAreReadBackFromTheHeadByTheNextServer) {
    // The server of the managers just released ends, and its core's session with it.
    const auto endServer = [this] {
        rpc::DisconnectAll();
        WaitForIdleEnd();
        ASSERT_TRUE(WaitForExit(m_serverPid, std::chrono::seconds(30)));
    };
    for (const test::LogArchiveFolder& row : test::LogArchiveFolders()) {
        SCOPED_TRACE(row.name);
        const std::wstring folder = test::ArchiveFolderOf(Root(), row);
        // The settings a manager answers (the server's manager has the core's layout): the row's
        // folder with the level and size set below.
        const auto expectFolder = [&folder](oopproxy::IRechnova* manager) {
            EXPECT_EQ(test::LogSettingsOf(reinterpret_cast<::IRechnova*>(manager)),
                      (test::LogSettingsView{1, 1000, enNo, folder, VARIANT_TRUE}));
        };
        pid_t first = 0;
        {
            ComPtr<oopproxy::IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            first = m_serverPid;
            VARIANT_BOOL status = VARIANT_FALSE;
            EXPECT_EQ(manager->SetLogSettings(1, 1000, oopproxy::enNo, test::Arg(folder), &status), S_OK);
            EXPECT_EQ(status, VARIANT_TRUE);
            expectFolder(manager.get());
        }
        ASSERT_NO_FATAL_FAILURE(endServer());
        test::ExpectHeadHoldsArchiveFolder(test::ReadFileText(SessionLogFile()), Root(), row);
        {
            ComPtr<oopproxy::IRechnova> later = CreateManager();
            ASSERT_TRUE(later);
            EXPECT_NE(m_serverPid, first);
            expectFolder(later.get());
        }
        ASSERT_NO_FATAL_FAILURE(endServer());
    }
}

TEST_F(OopServerTest, ProxiesThatOutliveTheirManagerAnswer612) {
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request;
    ASSERT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
    ComPtr<oopproxy::IAddress> address;
    ASSERT_EQ(request->get_CreateAddress(address.put()), S_OK);
    ComPtr<oopproxy::IServiceExInput> input;
    ASSERT_EQ(request->get_CreateServiceExInput(test::Arg(L"001"), input.put()), S_OK);
    manager.reset();

    struct Case {
        const char* label;
        std::function<HRESULT(VARIANT_BOOL*)> call;
        std::function<HRESULT(BSTR*, VARIANT_BOOL*)> abort;
    };
    const Case cases[] = {
        {"IGeneralInvoiceRequest", [&](VARIANT_BOOL* s) { return request->Initialize(oopproxy::enGerman, s); },
         [&](BSTR* t, VARIANT_BOOL* s) { return request->GetAbortInfo(t, s); }},
        {"IAddress", [&](VARIANT_BOOL* s) { return address->Initialize(s); },
         [&](BSTR* t, VARIANT_BOOL* s) { return address->GetAbortInfo(t, s); }},
        {"IServiceExInput", [&](VARIANT_BOOL* s) { return input->InitToken(s); },
         [&](BSTR* t, VARIANT_BOOL* s) { return input->GetAbortInfo(t, s); }},
    };
    for (const Case& c : cases) {
        VARIANT_BOOL status = 5;  // left as passed
        EXPECT_EQ(c.call(&status), 612) << c.label;
        EXPECT_EQ(status, 5) << c.label;
        test::Bstr text;
        status = VARIANT_FALSE;
        EXPECT_EQ(c.abort(text.put(), &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        const std::string expected = std::string("Fatal Error: oopProxyRechnova450::") + c.label +
                                     " konnte das delegierte Interface rechnova450::" + c.label +
                                     " nicht instanzieren!\n";
        EXPECT_EQ(Utf8FromWide(text.get() ? text.get() : L""), expected) << c.label;
    }
}

// A client's own address object: each member is handed to an address of the
// server, once the test has opened the gate.
class CGateAddress
    : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
      public rechnova::forward::OOPPROXYRECHNOVA450Lib::Forward_IAddress<
          CGateAddress, rechnova::IDispatchImpl<oopproxy::IAddress>> {
public:
    BEGIN_COM_MAP(CGateAddress)
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_IAddress, oopproxy::IAddress)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    template <class Call, class Line>
    HRESULT Forward(Call&& call, Line&&) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_called = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        // The server's address has the core's layout.
        return call(reinterpret_cast<::IAddress*>(m_server.get()));
    }
    HRESULT ForwardGetAbortInfo(BSTR* text, VARIANT_BOOL* status) { return m_server->GetAbortInfo(text, status); }

    bool WaitCalled() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_called; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    ComPtr<oopproxy::IAddress> m_server;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_called = false;
    bool m_open = false;
};

// A client that passes its own address to SetBiller and answers the server's
// reads slowly holds up no other client; its call completes once it answers.
TEST_F(OopServerTest, SlowAddressOfOneClientHoldsUpNoOtherClient) {
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
    ASSERT_TRUE(request);
    VARIANT_BOOL status = VARIANT_FALSE;
    rechnova::CComObject<CGateAddress>* gate = nullptr;
    ASSERT_EQ(rechnova::CComObject<CGateAddress>::CreateInstance(&gate), S_OK);
    ComPtr<oopproxy::IAddress> own;
    ASSERT_EQ(gate->QueryInterface(oopproxy::IID_IAddress, own.put_void()), S_OK);
    ASSERT_EQ(request->get_CreateAddress(gate->m_server.put()), S_OK);
    test::Arg family(L"Muster"), given(L"Hans"), none(static_cast<const wchar_t*>(nullptr));
    ASSERT_EQ(gate->m_server->SetPerson(family, given, none, none, none, &status), S_OK);

    HRESULT billed = E_FAIL;
    VARIANT_BOOL billedStatus = VARIANT_FALSE;
    std::thread biller([&] {
        test::Arg ean(L"7601000000016"), zsr(L"H121111"), empty(L"");
        billed = request->SetBiller(ean, zsr, empty, empty, own.get(), &billedStatus);
    });
    EXPECT_TRUE(gate->WaitCalled());  // the server reads the client's address

    // Another client process is served meanwhile by the same server.
    test::ShellOutcome second = Shell("echo | timeout 60 " + ShellQuote(kClient));
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output, "pid=" + std::to_string(m_serverPid) + "\n");

    gate->Open();
    biller.join();
    // The core read the client's address as it reads the server's own.
    VARIANT_BOOL directStatus = VARIANT_FALSE;
    test::Arg ean(L"7601000000016"), zsr(L"H121111"), empty(L"");
    EXPECT_EQ(billed, request->SetBiller(ean, zsr, empty, empty, gate->m_server.get(), &directStatus));
    EXPECT_EQ(billedStatus, directStatus);
}

TEST_F(OopServerTest, ServiceInputsOfTheServerReachTheCoreByIdentity) {
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request;
    ASSERT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
    ASSERT_EQ(test::BuildInvoice(AsCore(request.get()), test::Basic()), "");
    ComPtr<oopproxy::IServiceExInput> input;
    ASSERT_EQ(request->get_CreateServiceExInput(test::Arg(L"001"), input.put()), S_OK);
    VARIANT_BOOL status = VARIANT_FALSE;
    ASSERT_EQ(input->Initialize(&status), S_OK);
    // A birth date that once selected a pointer query is a birth date like any other.
    ASSERT_EQ(input->SetPatient(4711.0, oopproxy::enMale, &status), S_OK);
    DATE birth = 123456789.0;
    oopproxy::SexType sex{};
    ASSERT_EQ(input->GetPatient(&birth, &sex, &status), S_OK);
    EXPECT_EQ(birth, 4711.0);
    EXPECT_EQ(sex, oopproxy::enMale);
}

// A client's own address object whose first member runs a hook (what the
// client does within the server's call-back) before it is handed to an
// address of the server; a failing hook's result is the member's.
class CHookAddress
    : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
      public rechnova::forward::OOPPROXYRECHNOVA450Lib::Forward_IAddress<
          CHookAddress, rechnova::IDispatchImpl<oopproxy::IAddress>> {
public:
    BEGIN_COM_MAP(CHookAddress)
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_IAddress, oopproxy::IAddress)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    template <class Call, class Line>
    HRESULT Forward(Call&& call, Line&&) {
        if (m_hook) {
            const std::function<HRESULT()> hook = std::exchange(m_hook, nullptr);
            const HRESULT hr = hook();
            if (FAILED(hr)) return hr;
        }
        return call(reinterpret_cast<::IAddress*>(m_server.get()));
    }
    HRESULT ForwardGetAbortInfo(BSTR* text, VARIANT_BOOL* status) { return m_server->GetAbortInfo(text, status); }

    ComPtr<oopproxy::IAddress> m_server;
    std::function<HRESULT()> m_hook;
};

// What a client does within the server's call-back (SetBiller reading the
// client's own address) leaves the server and the client's call sound: its
// objects stay until the call has ended, and its error information is its own.
TEST_F(OopServerTest, WhatAClientDoesInItsCallBackLeavesItsCallSound) {
    const std::string delegateText = "konnte das delegierte Interface";
    struct Row {
        const char* name;
        // The hook, given the client's manager (which it may release) and a request whose manager is gone.
        std::function<HRESULT(ComPtr<oopproxy::IRechnova>&, oopproxy::IGeneralInvoiceRequest*)> hook;
        bool fails;  // the call fails (the hook's result)
    };
    const Row rows[] = {
        {"releases its manager and answers",
         [](ComPtr<oopproxy::IRechnova>& manager, oopproxy::IGeneralInvoiceRequest*) {
             manager.reset();
             return S_OK;
         },
         false},
        {"another client's call fails meanwhile",
         [&](ComPtr<oopproxy::IRechnova>&, oopproxy::IGeneralInvoiceRequest*) {
             const test::ShellOutcome other = Shell("timeout 60 " + ShellQuote(kClient) + " orphan");
             EXPECT_EQ(other.output, "orphan=612\n");
             return E_FAIL;
         },
         true},
        {"its own call fails meanwhile",
         [](ComPtr<oopproxy::IRechnova>&, oopproxy::IGeneralInvoiceRequest* orphan) {
             VARIANT_BOOL status = VARIANT_FALSE;
             EXPECT_EQ(orphan->Initialize(oopproxy::enGerman, &status), 612);
             return E_FAIL;
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ComPtr<oopproxy::IRechnova> manager = CreateManager();
        ASSERT_TRUE(manager);
        ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
        ASSERT_TRUE(request);
        ComPtr<oopproxy::IGeneralInvoiceRequest> orphan;
        {
            ComPtr<oopproxy::IRechnova> gone = CreateManager();
            ASSERT_TRUE(gone);
            ASSERT_EQ(gone->get_GeneralInvoiceRequest(orphan.put()), S_OK);
        }
        rechnova::CComObject<CHookAddress>* hooked = nullptr;
        ASSERT_EQ(rechnova::CComObject<CHookAddress>::CreateInstance(&hooked), S_OK);
        ComPtr<oopproxy::IAddress> own;
        ASSERT_EQ(hooked->QueryInterface(oopproxy::IID_IAddress, own.put_void()), S_OK);
        ASSERT_EQ(request->get_CreateAddress(hooked->m_server.put()), S_OK);
        VARIANT_BOOL status = VARIANT_FALSE;
        test::Arg family(L"Muster"), given(L"Hans"), none(static_cast<const wchar_t*>(nullptr));
        ASSERT_EQ(hooked->m_server->SetPerson(family, given, none, none, none, &status), S_OK);
        hooked->m_hook = [&] { return row.hook(manager, orphan.get()); };

        test::Arg ean(L"7601000000016"), zsr(L"H121111"), empty(L"");
        SetErrorInfo(0, nullptr);
        const HRESULT hr = request->SetBiller(ean, zsr, empty, empty, own.get(), &status);
        EXPECT_EQ(FAILED(hr), row.fails) << std::hex << hr;
        EXPECT_NE(hr, RPC_E_DISCONNECTED);
        ComPtr<IErrorInfo> info;
        GetErrorInfo(0, info.put());
        if (info) {
            test::Bstr description;
            info->GetDescription(description.put());
            EXPECT_EQ(Utf8FromWide(description.get() ? description.get() : L"").find(delegateText), std::string::npos);
        }
        // The server lives on and serves a new manager.
        ComPtr<oopproxy::IRechnova> next = CreateManager();
        ASSERT_TRUE(next);
        EXPECT_TRUE(InitializedRequest(next.get()));
    }
}

// Starts the server as this process's child, as COM would, and waits for its socket; 0 on failure.
pid_t StartServerChild(const std::string& server) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(server.c_str(), server.c_str(), "-Embedding", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
    for (int i = 0; i < 1000 && child > 0 && ::access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child > 0 && ::access(socket.c_str(), F_OK) == 0 ? child : 0;
}

// SIGTERM, SIGINT, SIGHUP and SIGQUIT end the server as its idle watch does:
// a call that runs (here one whose call-back takes 3 s) finishes and is
// answered, the socket goes at once, the objects are released and the program
// exits with 0. SIGUSR1 and SIGUSR2, sent first, are ignored: the server
// serves on.
TEST_F(OopServerTest, SignalsEndTheServerAfterTheCallsThatRun) {
    SetTimeOut(5000);
    struct Row {
        const char* name;
        int signal;
        bool duringCall;
    };
    for (const Row row : {Row{"SIGTERM during a call", SIGTERM, true}, Row{"SIGINT between calls", SIGINT, false},
                          Row{"SIGHUP during a call", SIGHUP, true}, Row{"SIGQUIT between calls", SIGQUIT, false}}) {
        SCOPED_TRACE(row.name);
        const pid_t server = StartServerChild(kServer);
        ASSERT_NE(server, 0);
        const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
        {
            ComPtr<oopproxy::IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            ASSERT_EQ(m_serverPid, server);
            ::kill(server, SIGUSR1);
            ::kill(server, SIGUSR2);
            ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
            ASSERT_TRUE(request);
            rechnova::CComObject<CHookAddress>* own = nullptr;
            ASSERT_EQ(rechnova::CComObject<CHookAddress>::CreateInstance(&own), S_OK);
            ComPtr<oopproxy::IAddress> ownAddress;
            ASSERT_EQ(own->QueryInterface(oopproxy::IID_IAddress, ownAddress.put_void()), S_OK);
            VARIANT_BOOL status = VARIANT_FALSE;
            ASSERT_EQ(request->get_CreateAddress(own->m_server.put()), S_OK);
            test::Arg family(L"Muster"), given(L"Hans"), none(static_cast<const wchar_t*>(nullptr));
            ASSERT_EQ(own->m_server->SetPerson(family, given, none, none, none, &status), S_OK);
            // What the call answers unhindered: the core reads the server's own address.
            test::Arg ean(L"7601000000016"), zsr(L"H121111"), empty(L"");
            VARIANT_BOOL expectedStatus = VARIANT_FALSE;
            const HRESULT expected = request->SetBiller(ean, zsr, empty, empty, own->m_server.get(), &expectedStatus);
            bool socketGone = false;
            if (row.duringCall) {
                own->m_hook = [&] {
                    ::kill(server, row.signal);
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                    socketGone = ::access(socket.c_str(), F_OK) != 0;
                    return S_OK;
                };
            } else {
                ::kill(server, row.signal);
            }
            status = VARIANT_TRUE;
            const HRESULT billed = request->SetBiller(ean, zsr, empty, empty, ownAddress.get(), &status);
            if (row.duringCall) {
                EXPECT_EQ(billed, expected);
                EXPECT_EQ(status, expectedStatus);
                EXPECT_TRUE(socketGone);
            }
        }
        rpc::DisconnectAll();
        EXPECT_EQ(test::ExitStatusWithin(server, std::chrono::seconds(30)), 0);
        EXPECT_NE(::access(socket.c_str(), F_OK), 0);
        m_serverPid = 0;
    }
}

// A text as a Python string literal.
std::string PythonQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// The catchable stop signals are ignored (a server has no terminal): a storm of
// each leaves the server serving, a creation is served at once and a call
// returns. Every signal the server decides is decided from the fork on: a
// client's creation starts the program with exactly those blocked (a probe in
// the server's place reports its mask), and a server started so, under a storm
// of USR1, PIPE and TSTP from its fork on, takes them as decided once its
// handlers are set, serves, and ends in order on SIGTERM.
TEST_F(OopServerTest, StopSignalsAndAStartUpStormAreTakenAsDecided) {
    SetTimeOut(5000);
    const sigset_t decided = rpc::ServerSignals();
    unsigned long long expectedMask = 0;
    for (int signal = 1; signal <= 64; ++signal)
        if (sigismember(&decided, signal) == 1) expectedMask |= 1ull << (signal - 1);
    {
        SCOPED_TRACE("the mask a client's creation starts a server with");
        const std::string probe = Root() + "/probe-server", report = Root() + "/probe-mask";
        // Not a shell: dash clears the mask it starts with.
        test::WriteFileText(probe, "#!/usr/bin/python3\nimport re\nopen(" + PythonQuote(report) +
                                       ", 'w').write(re.search(r'SigBlk:\\s*(\\w+)', "
                                       "open('/proc/self/status').read()).group(1))\n");
        ASSERT_EQ(::chmod(probe.c_str(), 0700), 0);
        const std::wstring serverKey = L"CLSID\\" + GuidToString(oopproxy::CLSID_Rechnova) + L"\\LocalServer32";
        const std::optional<std::wstring> server = registry::GetValue(serverKey);
        ASSERT_TRUE(server);
        ASSERT_EQ(registry::SetValue(serverKey, L"", WideFromUtf8(probe)), S_OK);
        test::ScopedEnv quick("RECHNOVA_SERVER_START_TIMEOUT_MS", "3000");
        ComPtr<oopproxy::IRechnova> none;
        EXPECT_NE(CoCreateInstance(oopproxy::CLSID_Rechnova, nullptr, CLSCTX_LOCAL_SERVER, oopproxy::IID_IRechnova,
                                   none.put_void()),
                  S_OK);
        ASSERT_EQ(registry::SetValue(serverKey, L"", *server), S_OK);
        EXPECT_EQ(std::strtoull(test::ReadFileText(report).c_str(), nullptr, 16), expectedMask)
            << test::ReadFileText(report);
    }
    const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
    // A stopped server fails its row's calls after 30 s, not the call time-out of ten minutes.
    test::ScopedEnv callTimeOut("RECHNOVA_CALL_TIMEOUT_MS", "30000");
    struct Row {
        const char* name;
        std::vector<int> storm;
        bool fromTheFork;
        bool byHand = false;  // started as a user does: no signal blocked, every one at its default
    };
    for (const Row& row : {Row{"SIGTSTP", {SIGTSTP}, false}, Row{"SIGTTIN", {SIGTTIN}, false},
                           Row{"SIGTTOU", {SIGTTOU}, false},
                           Row{"USR1, PIPE and TSTP from the fork on", {SIGUSR1, SIGPIPE, SIGTSTP}, true},
                           Row{"USR1 from the first initialiser on, started by hand", {SIGUSR1}, false, true},
                           Row{"PIPE from the first initialiser on, started by hand", {SIGPIPE}, false, true}}) {
        SCOPED_TRACE(row.name);
        // As a client's creation starts it: the decided signals blocked from the fork on (here by
        // this thread across the fork), every signal at its default.
        sigset_t before;
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &decided, &before), 0);
        const pid_t server = ::fork();
        if (server == 0) {
            if (row.byHand)
                sys::DefaultSignalsForExec();
            else
                ::sigprocmask(SIG_SETMASK, &decided, nullptr);
            ::execl(kServer.c_str(), kServer.c_str(), "-Embedding", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ASSERT_GT(server, 0);
        std::atomic<bool> calm{false};
        std::thread storm;
        // A storm is a fixed number of signals, not a time: on a loaded machine an endless one
        // would take the server's every moment, and the row would measure the machine.
        constexpr int kStormRounds = 2000;
        const auto startStorm = [&] {
            storm = std::thread([&] {
                for (int round = 0; round < kStormRounds && !calm; ++round)
                    for (int signal : row.storm) ::kill(server, signal);
            });
        };
        // However the row ends, its storm ends and its server is gone (a stopped one would
        // outlive the test holding its output open).
        struct Ending {
            std::atomic<bool>& calm;
            std::thread& storm;
            pid_t server;
            ~Ending() {
                calm = true;
                if (storm.joinable()) storm.join();
                if (::waitpid(server, nullptr, WNOHANG) == 0) {
                    ::kill(server, SIGKILL);
                    ::waitpid(server, nullptr, 0);
                }
            }
        } ending{calm, storm, server};
        if (row.fromTheFork) startStorm();
        const std::string proc = "/proc/" + std::to_string(server);
        const auto field = [](const std::string& text, const char* name) {
            const size_t at = text.find(name);
            return at == std::string::npos ? 0ull : std::strtoull(text.c_str() + at + std::strlen(name), nullptr, 16);
        };
        const auto running = [&] {  // not reaped: the row's end reads its status
            siginfo_t info{};
            return ::waitid(P_PID, id_t(server), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
        };
        if (row.byHand) {
            // The storm starts once the program is the server (the forked child holds this thread's
            // mask until its exec) and, at best, while its first initialiser holds the decided
            // signals back; on a loaded machine that moment may pass unseen, and the storm then
            // meets the set dispositions. What is certain is checked after it serves.
            std::error_code error;
            const std::filesystem::path program = std::filesystem::canonical(kServer, error);
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
                 running() && std::chrono::steady_clock::now() < until;) {
                if (std::filesystem::read_symlink(proc + "/exe", error) != program) {
                    std::this_thread::yield();
                    continue;
                }
                const std::string text = test::ReadFileText(proc + "/status");
                if (field(text, "SigBlk:") == expectedMask) break;  // its first initialiser has run
                if (field(text, "SigCgt:") & (1ull << (SIGTERM - 1))) break;  // its handlers are set
            }
            startStorm();
        }
        // The server's socket, however slow the machine: a creation before it would start another.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
             running() && ::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << "the server did not offer its socket";
        if (!row.fromTheFork && !row.byHand) startStorm();
        {
            ComPtr<oopproxy::IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            EXPECT_EQ(m_serverPid, server);
            EXPECT_TRUE(InitializedRequest(manager.get()));
        }
        // The whole storm has come; the server still serves.
        if (storm.joinable()) storm.join();
        {
            ComPtr<oopproxy::IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            EXPECT_EQ(m_serverPid, server);
            EXPECT_TRUE(InitializedRequest(manager.get()));
        }
        if (row.byHand) {
            // The threads the server starts before it has set its dispositions inherit the mask of
            // its main at that moment and keep it: one of them shows the decided set held back.
            bool held = false;
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
                if (task.path().filename() == std::to_string(server)) continue;
                const std::string text = test::ReadFileText(task.path().string() + "/status");
                held = held || (field(text, "SigBlk:") & expectedMask) == expectedMask;
            }
            EXPECT_TRUE(held) << "no thread of the server shows the decided signals held back";
        }
        rpc::DisconnectAll();
        ASSERT_EQ(::kill(server, SIGTERM), 0);
        EXPECT_EQ(test::ExitStatusWithin(server, std::chrono::seconds(60)), 0);
        m_serverPid = 0;
    }
}

// A server started by hand (no signal blocked, every one at its default) takes
// a decided signal that comes while its libraries run their constructors,
// before its main, as decided: here a preloaded library's constructor sends
// them. It serves, and ends in order on SIGTERM.
TEST_F(OopServerTest, SignalsWhileTheLibrariesStartAreTakenAsDecided) {
    const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
    const struct {
        const char* name;
        std::vector<int> raised;
    } rows[] = {{"SIGUSR1", {SIGUSR1}}, {"SIGUSR2", {SIGUSR2}}, {"SIGPIPE", {SIGPIPE}},
                {"USR1, USR2 and PIPE", {SIGUSR1, SIGUSR2, SIGPIPE}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string raised;
        for (int signal : row.raised) raised += (raised.empty() ? "" : ",") + std::to_string(signal);
        // The child's whole environment is made here: it only execs.
        std::vector<std::string> env;
        for (char** at = environ; *at; ++at) {
            const std::string entry = *at;
            if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(entry);
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back("LD_PRELOAD=" RECHNOVA_LIB_DIR "/libraiseinconstructor.so");
        env.push_back("RECHNOVA_TEST_RAISE=" + raised);
        // The sanitizer's run-time is not the first library once another is preloaded; it may be.
        env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const char* argv[] = {kServer.c_str(), "-Embedding", nullptr};
        const pid_t server = ::fork();
        if (server == 0) {
            sys::DefaultSignalsForExec();
            ::execve(kServer.c_str(), const_cast<char* const*>(argv), envp.data());
            ::_exit(127);
        }
        ASSERT_GT(server, 0);
        const auto running = [&] {
            siginfo_t info{};
            return ::waitid(P_PID, id_t(server), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
        };
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
             running() && ::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!running()) {
            int status = 0;
            ::waitpid(server, &status, 0);
            FAIL() << "the server ended before it served: "
                   << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                           : "status " + std::to_string(WEXITSTATUS(status)));
        }
        ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << "the server did not offer its socket";
        {
            ComPtr<oopproxy::IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            EXPECT_EQ(m_serverPid, server);
            EXPECT_TRUE(InitializedRequest(manager.get()));
        }
        rpc::DisconnectAll();
        ASSERT_EQ(::kill(server, SIGTERM), 0);
        EXPECT_EQ(test::ExitStatusWithin(server, std::chrono::seconds(60)), 0);
        m_serverPid = 0;
    }
}

// The main thread's blocked and ignored signals as /proc shows them (hexadecimal masks)
// become none (a thread that starts another blocks all for a moment).
void ExpectNoSignalBlockedOrIgnored(pid_t pid) {
    const auto mask = [pid](const char* field) {
        const std::string status = test::ReadFileText("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find(field);
        return at == std::string::npos ? ~0ull : std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    };
    for (const char* field : {"SigBlk:", "SigIgn:"}) {
        unsigned long long seen = mask(field);
        for (int i = 0; i < 500 && seen != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = mask(field);
        }
        EXPECT_EQ(seen, 0u) << field << std::hex << " 0x" << seen;
    }
}

// A client that takes signals with sigwait blocks them in its threads, and
// a shell may leave SIGPIPE and SIGCHLD ignored: the server that a client's
// creation starts begins with no signal blocked and none ignored, and one
// that a program starts with TERM, INT, HUP and QUIT blocked takes them again
// when it installs its handlers. SIGTERM ends either.
TEST_F(OopServerTest, ServerStartedByAClientThatBlocksSignalsEndsOnSigterm) {
    SetTimeOut(5000);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, signal);
    const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
    {
        SCOPED_TRACE("started by a client's creation");
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
        struct sigaction ignore{}, pipeBefore{}, childBefore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &pipeBefore);
        ::sigaction(SIGCHLD, &ignore, &childBefore);
        ComPtr<oopproxy::IRechnova> manager = CreateManager();
        ::sigaction(SIGCHLD, &childBefore, nullptr);
        ::sigaction(SIGPIPE, &pipeBefore, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ASSERT_TRUE(manager);
        const pid_t server = m_serverPid;
        ASSERT_GT(server, 0);
        ExpectNoSignalBlockedOrIgnored(server);
        manager.reset();
        rpc::DisconnectAll();
        ASSERT_EQ(::kill(server, SIGTERM), 0);
        EXPECT_TRUE(WaitForExit(server, std::chrono::seconds(30)));
        EXPECT_NE(::access(socket.c_str(), F_OK), 0);
        m_serverPid = 0;
    }
    {
        SCOPED_TRACE("started directly with the signals blocked");
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
        const pid_t server = StartServerChild(kServer);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ASSERT_NE(server, 0);
        ExpectNoSignalBlockedOrIgnored(server);
        ASSERT_EQ(::kill(server, SIGTERM), 0);
        EXPECT_EQ(test::ExitStatusWithin(server, std::chrono::seconds(30)), 0);
    }
}

// The report renderer that prints, registered with regsvr.
bool RegisterRenderer() {
    return Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " -s " + ShellQuote(RECHNOVA_LIB_DIR "/libReportView.so"))
               .status == 0;
}

// The CPU time (user and system, in clock ticks) that a process has used.
long CpuTicks(pid_t pid) {
    const std::string stat = test::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t after = stat.rfind(')');  // the name may hold spaces
    if (after == std::string::npos) return 0;
    std::istringstream fields(stat.substr(after + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::atol(field.c_str());
    return ticks;
}

// Every signal whose default would end the process, other than a fault of its
// own, during a Print and on across the end: a storm of it (one every
// millisecond) from before the Print until the server has exited. A signal
// that ends the server lets the Print finish; one that is ignored leaves it
// serving until a SIGTERM, which comes amid the storm. The Print's PDF is
// written, the socket goes and the exit status is 0 every time.
TEST_F(OopServerTest, SignalStormsDuringAPrintAndAcrossTheEndLeaveAnOrderedEnd) {
    SetTimeOut(60000);
    struct Row {
        const char* name;
        int signal;
        bool ends;
    };
    const Row rows[] = {
        {"SIGTERM", SIGTERM, true},     {"SIGINT", SIGINT, true},       {"SIGHUP", SIGHUP, true},
        {"SIGQUIT", SIGQUIT, true},     {"SIGPWR", SIGPWR, true},       {"SIGXCPU", SIGXCPU, true},
        {"SIGUSR1", SIGUSR1, false},    {"SIGUSR2", SIGUSR2, false},    {"SIGPIPE", SIGPIPE, false},
        {"SIGALRM", SIGALRM, false},    {"SIGVTALRM", SIGVTALRM, false}, {"SIGPROF", SIGPROF, false},
        {"SIGIO", SIGIO, false},        {"SIGXFSZ", SIGXFSZ, false},    {"SIGSTKFLT", SIGSTKFLT, false},
        {"SIGRTMIN", SIGRTMIN, false},  {"SIGRTMAX", SIGRTMAX, false},
    };
    ASSERT_TRUE(RegisterRenderer());
    const std::string socket = rpc::SocketPath(oopproxy::CLSID_Rechnova);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t server = StartServerChild(kServer);
        ASSERT_NE(server, 0);
        const std::string pdf = WorkDir() + "/" + row.name + ".pdf";
        HRESULT hr = E_FAIL;
        VARIANT_BOOL status = VARIANT_FALSE;
        {
            ComPtr<oopproxy::IRechnova> manager = CreateManager();
            ASSERT_TRUE(manager);
            ASSERT_EQ(m_serverPid, server);
            ComPtr<oopproxy::IGeneralInvoiceRequest> request;
            ASSERT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
            ASSERT_EQ(test::BuildInvoice(AsCore(request.get()), test::Basic()), "");
            // The storm, from when the server works on the Print (its CPU time grows by 50 ms; the
            // Print takes longer) until the server has ended.
            std::atomic<bool> calm{false};
            long sent = 0;
            const long idle = CpuTicks(server);
            std::thread storm([&] {
                while (!calm && CpuTicks(server) < idle + 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                while (!calm) {
                    sent += ::kill(server, row.signal) == 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            LONG timestamp = 0;
            ComPtr<oopproxy::IGeneralInvoiceResult> result;
            hr = manager->Print(test::Arg(L"summary4debitor(PDF_NOPRINT=" + WideFromUtf8(pdf) + L";)"), 0,
                                oopproxy::enNo, oopproxy::enYes, oopproxy::enNo, test::Arg(L""), &timestamp,
                                result.put(), &status);
            if (!row.ends) ::kill(server, SIGTERM);  // amid the storm
            // Ended (not yet reaped, so that the storm never reaches another process).
            siginfo_t info{};
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (::waitid(P_PID, id_t(server), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            calm = true;
            storm.join();
            int exit = 0;
            if (info.si_pid != server) {
                ::kill(server, SIGKILL);
                ADD_FAILURE() << "the server did not end within the storm";
            }
            ::waitpid(server, &exit, 0);
            EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0)
                << "exit status " << (WIFEXITED(exit) ? WEXITSTATUS(exit) : 128 + WTERMSIG(exit)) << " after "
                << sent << " signals";
            result.reset();
            request.reset();
            manager.reset();
        }
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        EXPECT_EQ(Shell("pdftotext " + ShellQuote(pdf) + " - | grep -q .").status, 0) << pdf;
        EXPECT_NE(::access(socket.c_str(), F_OK), 0);
        rpc::DisconnectAll();
        m_serverPid = 0;
    }
}

// The voluntary context switches of each thread of a process, by thread id.
std::map<std::string, long> VoluntarySwitches(pid_t pid) {
    std::map<std::string, long> switches;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        const std::string status = test::ReadFileText(task.path().string() + "/status");
        const size_t at = status.find("voluntary_ctxt_switches:");
        if (at != std::string::npos && (at == 0 || status[at - 1] == '\n'))
            switches[task.path().filename().string()] = std::atol(status.c_str() + at + 24);
    }
    return switches;
}

// An idle server, its client connected and holding a manager, wakes none of
// its threads: no thread sleeps on a time-out (the pool's executing thread
// waits until it is woken; only a thread beyond the pool waits to retire).
// Print through the server to output names up to the longest a folder takes (249 to 255 bytes,
// ASCII and with a character of two or four bytes where the temporary name's cut falls): each
// makes that very file and nothing else. A path too long to be a file is refused, the reason at
// the end of the abort text.
TEST_F(OopServerTest, PrintsToNamesUpToTheLongestAndRefusesLongerPathsWithTheirReason) {
    ASSERT_TRUE(RegisterRenderer());
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request;
    ASSERT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
    ASSERT_EQ(test::BuildInvoice(AsCore(request.get()), test::Basic()), "");
    auto print = [&](const std::string& pdf, std::string* abort) {
        LONG timestamp = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<oopproxy::IGeneralInvoiceResult> result;
        const HRESULT hr = manager->Print(test::Arg(L"summary(PDF_NOPRINT=" + WideFromUtf8(pdf) + L";)"), 0,
                                          oopproxy::enNo, oopproxy::enYes, oopproxy::enNo, test::Arg(L""), &timestamp,
                                          result.put(), &status);
        EXPECT_EQ(hr == S_OK, status == VARIANT_TRUE) << hr;
        test::Bstr text;
        VARIANT_BOOL ignored = VARIANT_FALSE;
        EXPECT_EQ(manager->GetAbortInfo(text.put(), &ignored), S_OK);
        *abort = Utf8FromWide(text.str());
        return status == VARIANT_TRUE;
    };
    const std::string folder = WorkDir() + "/long";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string& name : rechnova::test::LongestPdfNames()) {
        SCOPED_TRACE(name);
        std::string abort;
        EXPECT_TRUE(print(folder + "/" + name, &abort)) << abort;
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names += entry.path().filename().string() + "\n";
        EXPECT_EQ(names, name + "\n");
        std::filesystem::remove(folder + "/" + name);
    }
    // 256 bytes and a path of many long folders that do not exist.
    for (const std::string& pdf : {folder + "/" + std::string(252, 'n') + ".pdf",
                                   folder + "/" + std::string(600, 'x') + "/" + std::string(600, 'y') + "/a.pdf"}) {
        std::string abort;
        EXPECT_FALSE(print(pdf, &abort));
        SCOPED_TRACE(abort);
        EXPECT_LE(abort.size(), 511u);
        EXPECT_NE(abort.find("\xE2\x80\xA6"), std::string::npos);
        EXPECT_NE(abort.find("Die Ausgabedatei des Drucks konnte nicht geschrieben werden"), std::string::npos);
        // The reason stands whole before the closing words.
        EXPECT_TRUE(abort.find("] besteht nicht - ") != std::string::npos ||
                    abort.find(": der Pfad oder ein Name darin ist zu lang; w\xC3\xA4hlen Sie einen k\xC3\xBCrzeren - ") !=
                        std::string::npos);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 0);
}

// Every file a call writes, refused by the disk (the file-size limit of the process that writes
// it, a full disk alike): GetXML's file, the QR symbol file of a detail form, the payment part's
// picture of a summary, the PDF, the EMF pages and a document's staged copy. Out of process the
// call answers the code and the text it answers in process (the file's temporary name aside),
// a write failure naming the system's reason, never the code of data that is wrong; and it
// leaves the working folder and the output folder as they were. With the limit lifted the same
// call is served.
TEST_F(OopServerTest, AWriteTheDiskRefusesFailsAsInProcessSayingWhy) {
    ASSERT_TRUE(RegisterRenderer());
    const std::string out = WorkDir() + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    const std::string scan = Root() + "/scan.pdf";
    test::WriteFileText(scan, "%PDF-1.4\n" + std::string(20000, 'x') + "\n%%EOF\n");
    struct Answer {
        HRESULT hr = E_FAIL;
        std::string abort;
    };
    auto abortOf = [](auto* object) {
        test::Bstr text;
        VARIANT_BOOL ignored = VARIANT_FALSE;
        EXPECT_EQ(object->GetAbortInfo(text.put(), &ignored), S_OK);
        return Utf8FromWide(text.str());
    };
    auto print = [&](const std::wstring& form, LONG attributes) {
        return [=](::IRechnova* manager, ::IGeneralInvoiceRequest*) {
            LONG timestamp = 0;
            VARIANT_BOOL status = VARIANT_FALSE;
            ComPtr<::IGeneralInvoiceResult> result;
            Answer a;
            a.hr = manager->Print(test::Arg(form), attributes, enNo, enYes, enNo, test::Arg(L""), &timestamp,
                                  result.put(), &status);
            EXPECT_EQ(a.hr == S_OK, status == VARIANT_TRUE);
            a.abort = abortOf(manager);
            return a;
        };
    };
    const std::wstring pdf = WideFromUtf8(out + "/written.pdf");
    const struct Row {
        const char* what;
        std::function<Answer(::IRechnova*, ::IGeneralInvoiceRequest*)> call;
        HRESULT code;          // the write failure's code
        const char* says[3];   // a part of its text in German, French and Italian (German alone: one run)
    } rows[] = {
        {"GetXML",
         [&](::IRechnova* manager, ::IGeneralInvoiceRequest*) {
             Answer a;
             test::Bstr file, schema;
             LONG validation = 0, timestamp = 0;
             VARIANT_BOOL status = VARIANT_FALSE;
             a.hr = manager->GetXML(0, file.put(), &validation, &timestamp, schema.put(), nullptr, &status);
             a.abort = abortOf(manager);
             return a;
         },
         1020, {""}},
        {"Print, the QR symbol file of a detail form", print(L"detail(PDF_NOPRINT=" + pdf + L";)", 0), 815,
         {"getEsrQRBMP: die Datei des QR-Codes kann nicht geschrieben werden (",
          "getEsrQRBMP: le fichier du code QR ne peut pas être écrit (",
          "getEsrQRBMP: il file del codice QR non può essere scritto ("}},
        {"Print, the payment part's picture of a summary", print(L"summary(PDF_NOPRINT=" + pdf + L";)", 0), 815,
         {"das Bild des Zahlteils kann nicht geschrieben werden (",
          "l'image de la section paiement ne peut pas être écrite (",
          "l'immagine della sezione pagamento non può essere scritta ("}},
        {"Print, the PDF", print(L"summary(PDF_NOPRINT=" + pdf + L";)", enExcludeESRInPrint), 815, {""}},
        {"Print, the EMF pages", print(L"summary(EMF_NOPRINT=" + WideFromUtf8(out + "/pages.emf") + L";)", enExcludeESRInPrint),
         815, {""}},
        {"AddDocument, the staged copy",
         [&](::IRechnova* manager, ::IGeneralInvoiceRequest* request) {
             (void)manager;
             Answer a;
             VARIANT_BOOL status = VARIANT_FALSE;
             a.hr = request->AddDocument(enNo, test::Arg(WideFromUtf8(scan)), test::Arg(L"Scan"),
                                         test::Arg(L"application/pdf"), &status);
             EXPECT_EQ(a.hr == S_OK, status == VARIANT_TRUE);
             a.abort = abortOf(request);
             return a;
         },
         765, {""}},
    };
    // The text without the working folder's temporary names (each road draws its own).
    const std::string work = WorkDir() + "/";
    auto common = [&](std::string text) {
        for (size_t at = text.find(work); at != std::string::npos; at = text.find(work, at + 1)) {
            const size_t end = text.find_first_of(")] ", at);
            text.replace(at, (end == std::string::npos ? text.size() : end) - at, "<file>");
        }
        return text;
    };
    ComPtr<oopproxy::IRechnova> served = CreateManager();
    ASSERT_TRUE(served);
    // The core in this process, made by its ProgID as its clients make it.
    CLSID core{};
    ASSERT_EQ(CLSIDFromProgID(L"Rechnova450.Rechnova", &core), S_OK);
    ComPtr<IRechnova> own;
    ASSERT_EQ(CoCreateInstance(core, nullptr, CLSCTX_INPROC_SERVER, IID_IRechnova, own.put_void()), S_OK);
    ASSERT_EQ(OleRun(reinterpret_cast<IUnknown*>(own.get())), S_OK);
    ::IRechnova* const managers[] = {own.get(), reinterpret_cast<::IRechnova*>(served.get())};
    ComPtr<::IGeneralInvoiceRequest> requests[2];
    for (int road = 0; road < 2; ++road) {
        ASSERT_EQ(managers[road]->get_GeneralInvoiceRequest(requests[road].put()), S_OK);
        ASSERT_EQ(test::BuildInvoice(*requests[road].get(), test::CompleteInvoices()[1]), "");
    }
    const std::string limit = "prlimit --pid " + std::to_string(m_serverPid) + " --fsize=";
    const ::LanguageType languages[3] = {::enGerman, ::enFrench, ::enItalian};
    // The reason of a file too large, in each module language.
    const char* const tooLarge[3] = {
        "die Datei überschreitet die zulässige Grösse; wählen Sie einen Ordner",
        "le fichier dépasse la taille admise; choisissez un dossier",
        "il file supera la dimensione ammessa; scegliete una cartella"};
    for (const Row& row : rows) {
        for (int l = 0; l < (row.says[1] ? 3 : 1); ++l) {
            SCOPED_TRACE(row.what);
            SCOPED_TRACE(int(languages[l]));
            for (int road = 0; road < 2; ++road) ASSERT_EQ(managers[road]->put_ModuleLanguage(languages[l]), S_OK);
            Answer answers[2];
            for (int road = 0; road < 2; ++road) {
                SCOPED_TRACE(road ? "out of process" : "in process");
                const std::string held = test::Snapshot(WorkDir());
                if (road) {
                    ASSERT_EQ(Shell(limit + "200:").status, 0);  // the soft limit alone, below every file
                    answers[road] = row.call(managers[road], requests[road].get());
                    ASSERT_EQ(Shell(limit + "unlimited:").status, 0);
                } else {
                    test::FileSizeLimit limited(200);
                    ASSERT_TRUE(limited.Active());
                    answers[road] = row.call(managers[road], requests[road].get());
                }
                EXPECT_EQ(answers[road].hr, row.code) << answers[road].abort;
                EXPECT_NE(answers[road].abort.find(row.says[l]), std::string::npos) << answers[road].abort;
                // The core's own files name the reason in the module language (the QR symbol's and
                // the pictures' wholly, the words before the reason too); the report renderer's texts
                // stay as it gives them.
                if (row.says[1]) {
                    EXPECT_NE(answers[road].abort.find(std::string("): ") + tooLarge[l]), std::string::npos)
                        << answers[road].abort;
                    EXPECT_EQ(answers[road].abort.find("could not be written"), std::string::npos) << answers[road].abort;
                }
                EXPECT_TRUE(answers[road].abort.find(tooLarge[l]) != std::string::npos ||
                            answers[road].abort.find(std::strerror(EFBIG)) != std::string::npos)
                    << answers[road].abort;
                EXPECT_EQ(answers[road].abort.find("Systemfehler"), std::string::npos) << answers[road].abort;
                EXPECT_TRUE(test::Snapshot(WorkDir()) == held) << "the folders changed";
                // With room the same call is served.
                EXPECT_EQ(row.call(managers[road], requests[road].get()).hr, S_OK);
                std::filesystem::remove_all(out);
                std::filesystem::create_directory(out);
            }
            EXPECT_EQ(common(answers[1].abort), common(answers[0].abort));
        }
    }
}

TEST_F(OopServerTest, IdleServerWithAConnectedClientDoesNotWake) {
    SetTimeOut(5000);
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(InitializedRequest(manager.get()));
    // Whatever the calls left to finish (a retiring thread, the session log's lines) is done by then.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::map<std::string, long> before = VoluntarySwitches(m_serverPid);
    ASSERT_FALSE(before.empty());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::map<std::string, long> after = VoluntarySwitches(m_serverPid);
    EXPECT_EQ(after, before);
}

// The objects of one manager, one of each of the server's five interfaces.
struct ServerObjects {
    ComPtr<oopproxy::IRechnova> manager;
    ComPtr<oopproxy::IGeneralInvoiceRequest> request;
    ComPtr<oopproxy::IAddress> address;
    ComPtr<oopproxy::IServiceExInput> input;
    ComPtr<oopproxy::IGeneralInvoiceResult> result;

    // The object whose interface pointer type is T.
    template <class T>
    T Of() const {
        if constexpr (std::is_same_v<T, oopproxy::IRechnova*>) return manager.get();
        else if constexpr (std::is_same_v<T, oopproxy::IGeneralInvoiceRequest*>) return request.get();
        else if constexpr (std::is_same_v<T, oopproxy::IAddress*>) return address.get();
        else if constexpr (std::is_same_v<T, oopproxy::IServiceExInput*>) return input.get();
        else return result.get();
    }

    // Calls f(name, object) for each of the five.
    template <class F>
    void ForEach(F&& f) const {
        f("IRechnova", manager.get());
        f("IGeneralInvoiceRequest", request.get());
        f("IAddress", address.get());
        f("IServiceExInput", input.get());
        f("IGeneralInvoiceResult", result.get());
    }
};

// A manager of the server with its request, an address, a service input and
// the result of a complete invoice (GetXML, the good call).
ServerObjects MakeServerObjects(ComPtr<oopproxy::IRechnova> manager) {
    ServerObjects o;
    o.manager = std::move(manager);
    EXPECT_EQ(o.manager->get_GeneralInvoiceRequest(o.request.put()), S_OK);
    if (!o.request) return o;
    EXPECT_EQ(o.request->get_CreateAddress(o.address.put()), S_OK);
    EXPECT_EQ(o.request->get_CreateServiceExInput(test::Arg(L"001"), o.input.put()), S_OK);
    EXPECT_EQ(test::BuildInvoice(AsCore(o.request.get()), test::Basic()), "");
    test::Bstr file, schema;
    LONG validationError = -1, timestamp = 0;
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(o.manager->GetXML(0, file.put(), &validationError, &timestamp, schema.put(), o.result.put(), &status),
              S_OK);
    EXPECT_EQ(status, VARIANT_TRUE);
    return o;
}

// The same objects under the core's interface identifiers (the server answers
// both; the proxies are the core library's). Same layout: held as the server's.
ServerObjects AsCoreInterfaces(const ServerObjects& own) {
    ServerObjects core;
    EXPECT_EQ(own.manager->QueryInterface(::IID_IRechnova, core.manager.put_void()), S_OK);
    EXPECT_EQ(own.request->QueryInterface(::IID_IGeneralInvoiceRequest, core.request.put_void()), S_OK);
    EXPECT_EQ(own.address->QueryInterface(::IID_IAddress, core.address.put_void()), S_OK);
    EXPECT_EQ(own.input->QueryInterface(::IID_IServiceExInput, core.input.put_void()), S_OK);
    EXPECT_EQ(own.result->QueryInterface(::IID_IGeneralInvoiceResult, core.result.put_void()), S_OK);
    return core;
}

// The values of one call of a slot, by its type information: an [in] value of
// each kind, and every [out] and [in, out] value pre-set to a non-empty one
// (VARIANT_TRUE, a text, an object of its interface, a non-zero number). What
// the call leaves of each [out] value is written down; a value the call handed
// out is the caller's and released.
class SlotValues {
public:
    enum class Left { Empty, Kept, Other };

    SlotValues(const typeinfo::Slot& slot, const ServerObjects& objects) : m_slot(slot), m_objects(objects) {}

    template <class T>
    T Get(size_t index) const {
        return m_slot.params[index].direction == typeinfo::Direction::In ? In<T>() : Preset<T>();
    }
    template <class T>
    void Put(size_t index, T value) {
        const bool kept = value == Preset<T>();
        left[index] = kept ? Left::Kept : value == T{} ? Left::Empty : Left::Other;
        if constexpr (std::is_same_v<T, BSTR>) {
            if (!kept) SysFreeString(value);
        } else if constexpr (std::is_pointer_v<T>) {
            if (!kept && value) value->Release();
        }
    }

    std::map<size_t, Left> left;  // by parameter index

private:
    template <class T>
    T In() const {
        if constexpr (std::is_same_v<T, BSTR>) return m_in.get();
        else if constexpr (std::is_pointer_v<T>) return nullptr;
        else if constexpr (std::is_same_v<T, VARIANT_BOOL>) return VARIANT_TRUE;
        else return static_cast<T>(1);
    }
    template <class T>
    T Preset() const {
        if constexpr (std::is_same_v<T, BSTR>) return m_text.get();
        else if constexpr (std::is_pointer_v<T>) return m_objects.Of<T>();
        else if constexpr (std::is_same_v<T, VARIANT_BOOL>) return VARIANT_TRUE;
        else if constexpr (std::is_enum_v<T>) return static_cast<T>(2);
        else return static_cast<T>(7);
    }

    const typeinfo::Slot& m_slot;
    const ServerObjects& m_objects;
    test::Bstr m_in{L"1"};
    test::Bstr m_text{L"from an earlier call"};
};

bool HasPureOut(const typeinfo::Slot& slot) {
    return std::any_of(slot.params.begin(), slot.params.end(), [](const typeinfo::Param& p) {
        return p.direction == typeinfo::Direction::Out || p.direction == typeinfo::Direction::OutRetval;
    });
}

// What each [out] value of a call must be left as.
using Expected = std::function<SlotValues::Left(const typeinfo::Param&)>;

// Calls every slot of the objects' five interfaces that has a pure [out] value
// (but those that `skip` names), each with SlotValues: the call answers what
// `answers` accepts and leaves each [out] value as `expected` says.
void CallEverySlot(const ServerObjects& objects, const ServerObjects& presets, std::function<bool(HRESULT)> answers,
                   const Expected& expected, std::function<bool(std::string_view)> skip) {
    const std::string_view names[] = {"empty", "kept", "other"};
    objects.ForEach([&](std::string_view name, auto* object) {
        if (!object) return;  // reported where it was made
        const typeinfo::Interface* info = typeinfo::FindInterface(typeinfo::OOPPROXYRECHNOVA450Lib::library, name);
        ASSERT_TRUE(info) << name;
        int called = 0;
        for (size_t s = 0; s < info->slots.size(); ++s) {
            const typeinfo::Slot& slot = info->slots[s];
            if (!HasPureOut(slot) || skip(slot.name)) continue;
            ++called;
            SCOPED_TRACE(std::string(name) + "." + (slot.kind == typeinfo::SlotKind::PropGet ? "get_" : "") +
                         std::string(slot.name));
            SlotValues values(slot, presets);
            const HRESULT hr = slotcall::OOPPROXYRECHNOVA450Lib::Call(object, s, values);
            EXPECT_TRUE(answers(hr)) << std::hex << hr;
            for (size_t i = 0; i < slot.params.size(); ++i) {
                const typeinfo::Param& p = slot.params[i];
                if (p.direction == typeinfo::Direction::In) continue;
                ASSERT_TRUE(values.left.count(i)) << p.name;
                EXPECT_EQ(names[int(values.left[i])], names[int(expected(p))]) << p.name;
            }
        }
        EXPECT_GT(called, 0) << name;
    });
}

// Every slot of the five interfaces that has an [out] value, called through
// the generated proxies with the caller's [out] values pre-set: when the
// server is killed the call fails with an RPC error and leaves every pure
// [out] value empty (VARIANT_FALSE, null, 0) and an [in, out] value as the
// caller's; a proxy whose manager is gone gets the server's answer 612,
// which carries the status as passed in.
TEST_F(OopServerTest, CallsWithoutAReplyLeaveEveryOutValueOfEverySlotEmpty) {
    // The server child, killed and reaped however the test ends.
    struct Child {
        pid_t pid;
        ~Child() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } child{StartServerChild(kServer)};
    const pid_t server = child.pid;
    ASSERT_NE(server, 0);
    const ServerObjects live = MakeServerObjects(CreateManager());
    ASSERT_EQ(m_serverPid, server);
    ASSERT_TRUE(live.result);
    const ServerObjects core = AsCoreInterfaces(live);
    const auto notAbortInfo = [](std::string_view member) { return member == "GetAbortInfo"; };
    const auto none = [](std::string_view) { return false; };

    {
        SCOPED_TRACE("the manager gone: 612");
        ServerObjects orphans = MakeServerObjects(CreateManager());
        orphans.manager.reset();
        // The answer 612 comes with the values the server left: the scalars as
        // passed in (the status too), no text, no object. GetAbortInfo answers
        // the missing-delegate text (ProxiesThatOutliveTheirManagerAnswer612).
        CallEverySlot(orphans, live, [](HRESULT hr) { return hr == 612; },
                      [](const typeinfo::Param& p) {
                          const bool handle = p.base == typeinfo::BaseType::Bstr ||
                                              p.base == typeinfo::BaseType::Interface;
                          return handle && p.direction != typeinfo::Direction::InOut ? SlotValues::Left::Empty
                                                                                      : SlotValues::Left::Kept;
                      },
                      notAbortInfo);
    }

    child.pid = 0;
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_EQ(::waitpid(server, nullptr, 0), server);
    m_serverPid = 0;
    constexpr int kFacilityRpc = 1;
    const auto rpcError = [](HRESULT hr) { return FAILED(hr) && HRESULT_FACILITY(hr) == kFacilityRpc; };
    const Expected emptied = [](const typeinfo::Param& p) {
        return p.direction == typeinfo::Direction::InOut ? SlotValues::Left::Kept : SlotValues::Left::Empty;
    };
    for (const auto& [label, objects] : {std::pair<const char*, const ServerObjects*>{"the server's interfaces", &live},
                                         {"the core's interfaces", &core}}) {
        SCOPED_TRACE(std::string("server killed, ") + label);
        CallEverySlot(*objects, live, rpcError, emptied, none);
    }
}

class OopServerThreads : public OopServerTest {};

// With a time-out of 0 each server ends at its last release while other
// clients create managers: each creation is served, by the server that is
// ending or by a new one, and its first call is answered.
TEST_F(OopServerThreads, CreationsAgainstAnEndingServerGoToANewOne) {
    SetTimeOut(0);
    const test::ShellOutcome churn = Shell("for i in 1 2 3 4; do timeout 300 " + ShellQuote(kClient) +
                                           " churn 50 & done; wait");
    EXPECT_EQ(churn.output, "failed=0\nfailed=0\nfailed=0\nfailed=0\n");
}

// Four clients print at once, beside one that creates and releases managers
// and two whose calls the server answers only after call-backs of 300 ms
// (which run while the others print): every print and every call is done,
// and neither the server nor a client reports a fault of its threads (in the
// thread checker's build their reports go to files that the test reads, also
// those made at the server's end; the deadlock detector stays on).
TEST_F(OopServerThreads, ClientsPrintingAtOnceLeaveNoReport) {
    SetTimeOut(300);
    const std::string reports = Root() + "/thread-report";
    const char* given = std::getenv("TSAN_OPTIONS");
    test::ScopedEnv options("TSAN_OPTIONS", std::string(given ? given : "") + ":log_path=" + reports);
    const std::string folder = Root() + "/prints";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(RegisterRenderer());
    pid_t server = 0;
    {
        ComPtr<oopproxy::IRechnova> manager = CreateManager();  // the server, started with these options
        ASSERT_TRUE(manager);
        server = m_serverPid;
        const std::string client = "timeout 600 " + ShellQuote(kClient);
        const test::ShellOutcome load =
            Shell("for i in 1 2 3 4; do " + client + " print 5 " + ShellQuote(folder) + " & done; " + client +
                  " churn 40 & for i in 1 2; do " + client + " callback 10 & done; wait");
        EXPECT_EQ(load.output, "failed=0\nfailed=0\nfailed=0\nfailed=0\nfailed=0\nfailed=0\nfailed=0\n");
    }
    rpc::DisconnectAll();
    EXPECT_TRUE(WaitForExit(server, std::chrono::seconds(60)));
    m_serverPid = 0;
    int pdfs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) pdfs += entry.path().extension() == ".pdf";
    EXPECT_EQ(pdfs, 20);
    for (const auto& entry : std::filesystem::directory_iterator(Root()))
        if (entry.path().filename().string().rfind("thread-report", 0) == 0)
            ADD_FAILURE() << test::ReadFileText(entry.path().string());
}

// A call-back beyond the server's bound is refused with the reason, and the
// call that made it fails with that reason, not with an empty text.
TEST_F(OopServerThreads, RefusedCallBackFailsWithItsReason) {
    test::ScopedEnv nesting("RECHNOVA_RPC_MAX_NESTING", "1");
    ComPtr<oopproxy::IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<oopproxy::IGeneralInvoiceRequest> request = InitializedRequest(manager.get());
    ASSERT_TRUE(request);
    rechnova::CComObject<CHookAddress>* outer = nullptr;
    rechnova::CComObject<CHookAddress>* inner = nullptr;
    ASSERT_EQ(rechnova::CComObject<CHookAddress>::CreateInstance(&outer), S_OK);
    ASSERT_EQ(rechnova::CComObject<CHookAddress>::CreateInstance(&inner), S_OK);
    ComPtr<oopproxy::IAddress> outerOwn, innerOwn;
    ASSERT_EQ(outer->QueryInterface(oopproxy::IID_IAddress, outerOwn.put_void()), S_OK);
    ASSERT_EQ(inner->QueryInterface(oopproxy::IID_IAddress, innerOwn.put_void()), S_OK);
    VARIANT_BOOL status = VARIANT_FALSE;
    test::Arg family(L"Muster"), given(L"Hans"), none(static_cast<const wchar_t*>(nullptr));
    for (auto* own : {outer, inner}) {
        ASSERT_EQ(request->get_CreateAddress(own->m_server.put()), S_OK);
        ASSERT_EQ(own->m_server->SetPerson(family, given, none, none, none, &status), S_OK);
    }
    test::Arg ean(L"7601000000016"), zsr(L"H121111"), empty(L"");
    // Within the server's one call-back, a call that needs a second one.
    HRESULT refused = S_OK;
    std::string reason;
    outer->m_hook = [&] {
        SetErrorInfo(0, nullptr);
        refused = request->SetBiller(ean, zsr, empty, empty, innerOwn.get(), &status);
        ComPtr<IErrorInfo> info;
        GetErrorInfo(0, info.put());
        if (info) {
            test::Bstr description;
            info->GetDescription(description.put());
            reason = Utf8FromWide(description.get() ? description.get() : L"");
        }
        return S_OK;
    };
    EXPECT_TRUE(SUCCEEDED(request->SetBiller(ean, zsr, empty, empty, outerOwn.get(), &status)));
    EXPECT_EQ(refused, RPC_E_SERVERCALL_RETRYLATER);
    EXPECT_NE(reason.find("waits for 1 call-backs, its most"), std::string::npos) << reason;
}

}  // namespace
