// End to end: regsvr registers the test server library into a temporary
// registry, clients create its class by CLSID and by ProgID, and regsvr -u
// takes it away again.
#include "testserver/testserver.h"

#include <rechnova/comutil.h>
#include <rechnova/registry.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>
#include <rechnova/threaderror.h>
#include <rechnova/rpc.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

namespace reg = rechnova::registry;

namespace {

const std::string kRegsvr = RECHNOVA_BIN_DIR "/regsvr";
const std::string kServer = RECHNOVA_LIB_DIR "/librechnova_testserver.so";
const std::string kPlatform = RECHNOVA_LIB_DIR "/librechnova_platform.so";
const std::wstring kWidgetKey = L"CLSID\\{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B710}";
const std::wstring kGadgetKey = L"CLSID\\{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B711}";

using Outcome = rechnova::test::ShellOutcome;
using rechnova::test::Shell;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

class ActivationTest : public rechnova::test::EnvironmentTest {
protected:
    ActivationTest() { m_expectNoLiveObjects = true; }
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_dir = Root();
    }
    std::string m_dir;
};

TEST_F(ActivationTest, RegisterCreateUnregister) {
    // Registered by a relative path from the library's folder: the registry gets the absolute one.
    Outcome reg1 = Shell("cd " RECHNOVA_LIB_DIR " && " + kRegsvr + " librechnova_testserver.so");
    ASSERT_EQ(reg1.status, 0) << reg1.output;
    EXPECT_NE(reg1.output.find("succeeded"), std::string::npos) << reg1.output;
    EXPECT_EQ(reg::GetValue(kWidgetKey + L"\\InprocServer32").value_or(L""), Wide(RealPath(kServer)));
    EXPECT_EQ(reg::GetValue(kWidgetKey + L"\\InprocServer32", L"ThreadingModel").value_or(L""), L"Apartment");
    EXPECT_EQ(reg::GetValue(kWidgetKey + L"\\TypeLib").value_or(L""), L"{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B730}");
    EXPECT_EQ(reg::GetValue(L"RechnovaTest.Widget\\CurVer").value_or(L""), L"RechnovaTest.Widget.1");
    EXPECT_EQ(reg::GetValue(L"TypeLib\\{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B730}\\1.0").value_or(L""),
              L"RechnovaTest 1.0 Type Library");
    // The non-creatable class is known by CLSID only.
    EXPECT_TRUE(reg::GetValue(kGadgetKey + L"\\InprocServer32").has_value());
    EXPECT_FALSE(reg::KeyExists(kGadgetKey + L"\\ProgID"));

    // By CLSID, as clients of the engine do: IUnknown, OleRun, then the interface.
    IUnknown* unk = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                               IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(OleRun(unk), S_OK);
    IWidget* widget = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_IWidget, reinterpret_cast<void**>(&widget)), S_OK);
    unk->Release();
    LONG sum = 0;
    EXPECT_EQ(widget->Add(40, 2, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(rechnova::LiveObjectCount(), 1);

    // The library's own unload check sees the live object.
    void* lib = dlopen(kServer.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(lib, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE);

    // By ProgID, with or without version, in any case.
    for (const wchar_t* progId : {L"RechnovaTest.Widget.1", L"RechnovaTest.Widget", L"rechnovatest.WIDGET"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << progId;
        EXPECT_EQ(clsid, CLSID_Widget);
        IWidget* second = nullptr;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IWidget, reinterpret_cast<void**>(&second)), S_OK);
        LONG count = 0;
        EXPECT_EQ(second->get_Count(&count), S_OK);
        EXPECT_EQ(count, 2);  // both objects live in the one loaded library
        second->Release();
    }
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromString(L"RechnovaTest.Widget", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Widget);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Widget, &progId), S_OK);
    EXPECT_STREQ(progId, L"RechnovaTest.Widget.1");
    CoTaskMemFree(progId);

    for (const wchar_t* unknown : {L"RechnovaTest.Nothing", L"CLSID\\{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B710}", L""})
        EXPECT_EQ(CLSIDFromProgID(unknown, &clsid), CO_E_CLASSSTRING) << unknown;
    EXPECT_EQ(ProgIDFromCLSID(CLSID_Gadget, &progId), REGDB_E_CLASSNOTREG);

    // The non-creatable class reaches the library, which refuses it.
    unk = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_Gadget, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(unk, nullptr);
    // An interface the class lacks.
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_ALL, IID_IClassFactory, reinterpret_cast<void**>(&unk)),
              E_NOINTERFACE);

    widget->Release();
    EXPECT_EQ(rechnova::LiveObjectCount(), 0);
    EXPECT_EQ(canUnload(), S_OK);
    dlclose(lib);  // drops only the reference taken by RTLD_NOLOAD

    Outcome unreg = Shell(kRegsvr + " -u " + kServer);
    ASSERT_EQ(unreg.status, 0) << unreg.output;
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CLSIDFromProgID(L"RechnovaTest.Widget", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(ProgIDFromCLSID(CLSID_Widget, &progId), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(reg::SubKeys(L"CLSID"), std::vector<std::wstring>{});
    EXPECT_FALSE(reg::KeyExists(L"TypeLib\\{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B730}"));
}

TEST_F(ActivationTest, RegsvrOptionsAndFailures) {
    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"-s " + kServer, 0, ""},
        {"/U /S " + kServer, 0, ""},
        {"/u " + kServer, 0, "DllUnregisterServer"},
        {"", 1, "usage"},
        {"-x " + kServer, 1, "usage"},
        {m_dir + "/missing.so", 2, "library not found"},
        {m_dir + "/notalib.so", 2, "cannot load"},
        {kPlatform, 3, "has no entry point DllRegisterServer"},
    };
    FILE* text = fopen((m_dir + "/notalib.so").c_str(), "w");
    ASSERT_NE(text, nullptr);
    fputs("no ELF file\n", text);
    fclose(text);
    for (const Case& c : cases) {
        Outcome out = Shell(kRegsvr + " " + c.args);
        EXPECT_EQ(out.status, c.status) << c.args << ": " << out.output;
        if (c.says.empty())
            EXPECT_EQ(out.output, "") << c.args;
        else
            EXPECT_NE(out.output.find(c.says), std::string::npos) << c.args << ": " << out.output;
    }
}

TEST_F(ActivationTest, RegisteredLibraryFailures) {
    const CLSID clsid = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0xFF}};
    const std::wstring key = L"CLSID\\" + rechnova::GuidToString(clsid) + L"\\InprocServer32";
    struct Case {
        std::wstring library;
        HRESULT hr;
        std::wstring says;
    } cases[] = {
        {Wide(m_dir) + L"/missing.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), L"missing.so"},
        {Wide(kPlatform), CO_E_ERRORINDLL, L"DllGetClassObject"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(reg::SetValue(key, L"", c.library), S_OK);
        IUnknown* unk = nullptr;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk));
        EXPECT_EQ(hr, c.hr) << c.library;
        try {
            com_check(hr);
        } catch (const com_error& e) {
            EXPECT_NE(e.Description().find(c.says), std::wstring::npos) << e.Description();
            EXPECT_NE(e.Description().find(c.library), std::wstring::npos) << e.Description();
        }
    }
}

}  // namespace

namespace {
// The calls that strace shows: "name(arguments) = result" by line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}
}  // namespace

// A registration told as done survives a power loss: after the new copy is
// renamed over the registry, the registry's folder is flushed too.
TEST_F(ActivationTest, RegistrationFlushesTheFolderAfterItsRename) {
    // (The leak check of a sanitizer build cannot run under a tracer.)
    if (Shell("strace -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
    const std::string trace = m_dir + "/trace";
    const std::string folder = RealPath(m_dir) + "/registry-folder";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    rechnova::test::ScopedEnv registry("RECHNOVA_REGISTRY", folder + "/registry");
    const Outcome run = Shell("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -e trace=openat,rename,fsync -o " +
                              trace + " " + kRegsvr + " -s " + kServer);
    ASSERT_EQ(run.status, 0) << run.output;
    std::string renamed, folderFd;
    bool flushed = false;
    for (const std::string& line : Lines(rechnova::test::ReadFileText(trace))) {
        if (line.find("rename(\"" + folder + "/registry.") != std::string::npos && line.ends_with("= 0"))
            renamed = line;
        else if (!renamed.empty() && line.find("openat(AT_FDCWD, \"" + folder + "\", ") != std::string::npos &&
                 line.find("O_DIRECTORY") != std::string::npos)
            folderFd = line.substr(line.rfind("= ") + 2);
        else if (!folderFd.empty() && line.find("fsync(" + folderFd + ")") != std::string::npos &&
                 line.ends_with("= 0"))
            flushed = true;
    }
    EXPECT_FALSE(renamed.empty());
    EXPECT_TRUE(flushed) << rechnova::test::ReadFileText(trace);
}

// A local server that does not serve: the creation fails as COM does, and its error info names the
// registered program and why (the exec's error, or how the program ended, or the time it had).
TEST_F(ActivationTest, ServerThatDoesNotServeSaysWhy) {
    const CLSID clsid = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x7F}};
    const std::string notExecutable = m_dir + "/not-executable";
    rechnova::test::WriteFileText(notExecutable, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
    const std::string killed = m_dir + "/killed";
    rechnova::test::WriteFileText(killed, "#!/bin/sh\nkill -KILL $$\n");
    const std::string idle = m_dir + "/idle";
    rechnova::test::WriteFileText(idle, "#!/bin/sh\nexec sleep 3\n");
    const std::string noShebang = m_dir + "/no-shebang";
    rechnova::test::WriteFileText(noShebang, "exit 0\n");
    for (const std::string& script : {killed, idle, noShebang}) ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // Each row but the last ends at once: a time far above any start on a loaded machine, so that
    // the reason never depends on how fast the program got to run.
    const struct {
        const char* name;
        std::string program;
        std::string says;
        const char* wait = "60000";
    } rows[] = {
        {"a moved prefix", m_dir + "/moved/bin/oopProxyRechnova450", "cannot be run: No such file or directory"},
        {"no execute bit", notExecutable, "cannot be run: Permission denied"},
        {"a script without a first line naming its interpreter", noShebang, "cannot be run: Exec format error"},
        {"a program that ends", "/bin/false", "ended with status 1 without serving"},
        {"a program that ends well without serving", "/bin/true", "ended with status 0 without serving"},
        {"a program ended by a signal", killed, "was ended by signal 9 (KILL) without serving"},
        {"a program that does not serve in time", idle, "did not serve within 700 ms", "700"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rechnova::test::ScopedEnv wait("RECHNOVA_SERVER_START_TIMEOUT_MS", row.wait);
        ASSERT_EQ(reg::SetValue(L"CLSID\\" + rechnova::GuidToString(clsid) + L"\\LocalServer32", L"",
                                rechnova::WideFromUtf8(row.program)),
                  S_OK);
        SetErrorInfo(0, nullptr);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), CO_E_SERVER_EXEC_FAILURE);
        const std::string why = rechnova::Utf8FromWide(rechnova::ThreadErrorDescription());
        EXPECT_NE(why.find("the server program " + row.program + " "), std::string::npos) << why;
        EXPECT_NE(why.find(row.says), std::string::npos) << why;
    }
}

namespace {
// Whether the process `pid` runs (a zombie waiting for its parent has ended).
bool Runs(pid_t pid) {
    const std::string stat = rechnova::test::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}
}  // namespace

// A start that gives up ends what it started: the program, and what the program started beside it,
// whether they take TERM or not; nothing of it runs one second after the creation has failed.
TEST_F(ActivationTest, StartThatGivesUpLeavesNoProcess) {
    const CLSID clsid = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x7E}};
    const std::string pids = m_dir + "/pids";
    const struct {
        const char* name;
        std::string body;
        const char* says;
    } rows[] = {
        {"a program that sleeps", "echo $$ >>" + pids + "\nexec sleep 30\n", "did not serve within"},
        {"a program that ignores TERM, and its child",
         "trap '' TERM\necho $$ >>" + pids + "\nsleep 30 &\necho $! >>" + pids + "\nwait\nsleep 30\n",
         "did not serve within"},
        {"a program that ends and leaves a child", "sleep 30 3>&- &\necho $! >>" + pids + "\nexit 3\n",
         "ended with status 3 without serving"},
    };
    rechnova::test::ScopedEnv wait("RECHNOVA_SERVER_START_TIMEOUT_MS", "700");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string program = m_dir + "/program";
        std::remove(pids.c_str());
        rechnova::test::WriteFileText(program, "#!/bin/sh\n" + row.body);
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        ASSERT_EQ(reg::SetValue(L"CLSID\\" + rechnova::GuidToString(clsid) + L"\\LocalServer32", L"",
                                rechnova::WideFromUtf8(program)),
                  S_OK);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object), CO_E_SERVER_EXEC_FAILURE);
        const auto answered = std::chrono::steady_clock::now();
        EXPECT_NE(rechnova::Utf8FromWide(rechnova::ThreadErrorDescription()).find(row.says), std::string::npos)
            << rechnova::Utf8FromWide(rechnova::ThreadErrorDescription());
        // Every start of the creation wrote its pids.
        std::vector<pid_t> started;
        for (const std::string& line : Lines(rechnova::test::ReadFileText(pids)))
            if (!line.empty()) started.push_back(pid_t(std::stol(line)));
        ASSERT_FALSE(started.empty());
        for (pid_t pid : started) {
            while (Runs(pid) && std::chrono::steady_clock::now() - answered < std::chrono::seconds(1))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_FALSE(Runs(pid)) << "process " << pid << " still runs";
            if (Runs(pid)) ::kill(pid, SIGKILL);  // the test leaves nothing behind either
        }
    }
}

// The registry names servers by absolute paths only: a relative library or program (a hand edit, a
// copied file) would be loaded or run from the client's working folder. It is refused naming the
// key and the value, and nothing planted in the working folder is run.
TEST_F(ActivationTest, RelativeServerPathsAreRefusedNamingKeyAndValue) {
    const CLSID clsid = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x7D}};
    const std::wstring key = L"CLSID\\" + rechnova::GuidToString(clsid);
    const std::string work = m_dir + "/caller";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const std::string ran = m_dir + "/ran";
    rechnova::test::WriteFileText(work + "/planted", "#!/bin/sh\ntouch " + ran + "\n");
    ASSERT_EQ(chmod((work + "/planted").c_str(), 0755), 0);
    ASSERT_EQ(std::system(("cp " + kServer + " " + work + "/libplanted.so").c_str()), 0);
    const std::string was = std::filesystem::current_path();
    ASSERT_EQ(chdir(work.c_str()), 0);
    const struct {
        const char* name;
        const wchar_t* server;
        const wchar_t* value;
        DWORD context;
    } rows[] = {
        {"a library in the working folder", L"InprocServer32", L"libplanted.so", CLSCTX_INPROC_SERVER},
        {"a library below it", L"InprocServer32", L"./libplanted.so", CLSCTX_ALL},
        {"a program in the working folder", L"LocalServer32", L"planted", CLSCTX_LOCAL_SERVER},
        {"a program below it", L"LocalServer32", L"./planted", CLSCTX_ALL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(reg::DeleteTree(key) >= 0, true);
        ASSERT_EQ(reg::SetValue(key + L"\\" + row.server, L"", row.value), S_OK);
        SetErrorInfo(0, nullptr);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, row.context, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
        const std::wstring why = rechnova::ThreadErrorDescription();
        EXPECT_NE(why.find(key + L"\\" + row.server), std::wstring::npos) << why;
        EXPECT_NE(why.find(std::wstring(L"\"") + row.value + L"\""), std::wstring::npos) << why;
        EXPECT_NE(why.find(L"no absolute path"), std::wstring::npos) << why;
        EXPECT_FALSE(std::filesystem::exists(ran));
        EXPECT_EQ(dlopen((work + "/libplanted.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
    ASSERT_EQ(chdir(was.c_str()), 0);
    // The writers store no such path either.
    rechnova::registry::ClassRegistration relative;
    relative.clsid = clsid;
    relative.modulePath = L"libplanted.so";
    EXPECT_EQ(reg::RegisterInprocClass(relative), E_INVALIDARG);
    EXPECT_EQ(reg::RegisterTypeLib(clsid, L"1.0", L"help", L"lib.so"), E_INVALIDARG);
}

// A look-up that finds nothing sets error info on every road: it names the registry file and what
// is missing in it (or that it does not exist), and what to do.
TEST_F(ActivationTest, PlainMissesSayWhatIsMissing) {
    const CLSID clsid = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x7C}};
    const std::string guid = rechnova::Utf8FromWide(rechnova::GuidToString(clsid));
    const std::string file = m_dir + "/practice-registry";
    const struct {
        const char* name;
        std::string text;  // the file's lines; "-": no file, "->": a link to a missing file
        const char* says;
    } states[] = {
        {"no file", "-", "does not exist"},
        {"a dangling link", "->", "does not exist"},
        {"an empty file", "", "holds no"},
        {"another class only", "[CLSID\\{00000000-0000-0000-0000-000000000001}\\LocalServer32]\n@=\"/bin/true\"\n",
         "holds no"},
        {"an empty LocalServer32", "[CLSID\\" + guid + "\\LocalServer32]\n@=\"\"\n", "holds no"},
    };
    const struct {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT answer;
    } roads[] = {
        {"CLSIDFromProgID", [] { CLSID found{}; return CLSIDFromProgID(L"RechnovaTest.Practice", &found); },
         CO_E_CLASSSTRING},
        {"ProgIDFromCLSID", [&] { LPOLESTR id = nullptr; return ProgIDFromCLSID(clsid, &id); }, REGDB_E_CLASSNOTREG},
        {"in process", [&] { void* o = nullptr; return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &o); },
         REGDB_E_CLASSNOTREG},
        {"out of process", [&] { void* o = nullptr; return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &o); },
         REGDB_E_CLASSNOTREG},
        {"any context", [&] { void* o = nullptr; return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &o); },
         REGDB_E_CLASSNOTREG},
    };
    rechnova::test::ScopedEnv named("RECHNOVA_REGISTRY", file);
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        std::remove(file.c_str());
        if (state.text == "->")
            ASSERT_EQ(symlink((m_dir + "/nowhere").c_str(), file.c_str()), 0);
        else if (state.text != "-")
            rechnova::test::WriteFileText(file, state.text);
        for (const auto& road : roads) {
            SCOPED_TRACE(road.name);
            SetErrorInfo(0, nullptr);
            EXPECT_EQ(road.call(), road.answer);
            const std::string why = rechnova::Utf8FromWide(rechnova::ThreadErrorDescription());
            EXPECT_NE(why.find("the class registry " + file + " " + state.says), std::string::npos) << why;
            EXPECT_NE(why.find("regsvr"), std::string::npos) << why;
        }
    }
}

namespace {
// Whether this process has mapped the file.
bool Mapped(const std::string& file) {
    return rechnova::test::ReadFileText("/proc/self/maps").find(file) != std::string::npos;
}
}  // namespace

// A module or server program of another installation (a second prefix with a
// platform library of its own) never runs on this process's platform library
// and its data folder: the creation is refused naming both installations and
// the remedy, with nothing loaded or started; with RECHNOVA_DATA_DIR set, or
// for a module that lies alone (no platform library beside it), it runs.
TEST_F(ActivationTest, ModulesOfAnotherInstallationAreRefusedWithoutADataFolder) {
    namespace fs = std::filesystem;
    const std::string other = m_dir + "/other";  // the second prefix: lib/ and bin/
    const std::string alone = m_dir + "/alone";
    for (const std::string& folder : {other + "/lib", other + "/bin", alone}) fs::create_directories(folder);
    fs::copy_file(kPlatform, other + "/lib/librechnova_platform.so");
    fs::copy_file(kServer, other + "/lib/librechnova_testserver.so");
    fs::copy_file(kServer, alone + "/librechnova_testserver.so");
    fs::copy_file("/bin/true", other + "/bin/server");
    // Links and spellings of the path as written that still reach the other installation's files.
    fs::create_directories(m_dir + "/links");
    fs::create_symlink(other + "/lib/librechnova_testserver.so", m_dir + "/links/librechnova_testserver.so");
    fs::create_symlink(other + "/bin/server", m_dir + "/links/server");
    // The other installation's component folder (lib/rechnova, where ctlEnroll installs), whose
    // modules' run path names lib/ above it; the prefix reached through a link to it, and ".."
    // after a link (taken after the link, as the kernel takes it).
    fs::create_directories(other + "/lib/rechnova");
    fs::copy_file(kServer, other + "/lib/rechnova/librechnova_testserver.so");
    fs::create_directory_symlink(other, m_dir + "/prefix-link");
    fs::create_directories(m_dir + "/dotdot");
    fs::create_directory_symlink(other + "/lib/rechnova", m_dir + "/dotdot/component");
    fs::create_directory_symlink(other + "/lib", m_dir + "/dotdot/lib");
    const std::string ours = RealPath(kPlatform);
    const std::wstring key = L"CLSID\\" + rechnova::GuidToString(CLSID_Widget);
    const struct {
        const char* name;
        std::string registered;
        DWORD context;
        std::optional<std::string> dataDir;
        bool refused;
        // The refusal is the other installation's (else the path names no file: it cannot be loaded or started).
        bool namesInstallations = true;
    } cases[] = {
        {"a module of the other installation", other + "/lib/librechnova_testserver.so", CLSCTX_INPROC_SERVER,
         std::nullopt, true},
        {"a program of the other installation", other + "/bin/server", CLSCTX_LOCAL_SERVER, std::nullopt, true},
        {"a link to a module of the other installation", m_dir + "/links/librechnova_testserver.so",
         CLSCTX_INPROC_SERVER, std::nullopt, true},
        {"a link to a program of the other installation", m_dir + "/links/server", CLSCTX_LOCAL_SERVER, std::nullopt,
         true},
        {"a program of the other installation through /./", other + "/bin/./server", CLSCTX_LOCAL_SERVER,
         std::nullopt, true},
        {"a program of the other installation through //", other + "/bin//server", CLSCTX_LOCAL_SERVER, std::nullopt,
         true},
        {"a module of the other installation's component folder", other + "/lib/rechnova/librechnova_testserver.so",
         CLSCTX_INPROC_SERVER, std::nullopt, true},
        {"a module through a link to the other prefix", m_dir + "/prefix-link/lib/librechnova_testserver.so",
         CLSCTX_INPROC_SERVER, std::nullopt, true},
        {"a program through a link to the other prefix", m_dir + "/prefix-link/bin/server", CLSCTX_LOCAL_SERVER,
         std::nullopt, true},
        {"a module through \"..\" after a link", m_dir + "/dotdot/component/../librechnova_testserver.so",
         CLSCTX_INPROC_SERVER, std::nullopt, true},
        {"a program through \"..\" after a link", m_dir + "/dotdot/lib/../bin/server", CLSCTX_LOCAL_SERVER,
         std::nullopt, true},
        {"a module with a trailing slash", other + "/lib/librechnova_testserver.so/", CLSCTX_INPROC_SERVER,
         std::nullopt, true, false},
        {"a program with a trailing slash", other + "/bin/server/", CLSCTX_LOCAL_SERVER, std::nullopt, true, false},
        {"the module with a data folder named", other + "/lib/librechnova_testserver.so", CLSCTX_INPROC_SERVER,
         DataDir(), false},
        {"a module alone", alone + "/librechnova_testserver.so", CLSCTX_INPROC_SERVER, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring value = L"\\" + std::wstring(c.context == CLSCTX_INPROC_SERVER ? L"InprocServer32" : L"LocalServer32");
        reg::DeleteTree(key);  // S_FALSE when it is not there yet
        ASSERT_EQ(reg::SetValue(key + value, L"", rechnova::WideFromUtf8(c.registered)), S_OK);
        const std::string registryBefore = rechnova::test::ReadFileText(RegistryFile());
        std::optional<rechnova::test::ScopedEnv> data;
        if (c.dataDir)
            data.emplace("RECHNOVA_DATA_DIR", *c.dataDir);
        else
            data.emplace("RECHNOVA_DATA_DIR", std::nullopt);
        SetErrorInfo(0, nullptr);
        IUnknown* unk = nullptr;
        const HRESULT hr = CoCreateInstance(CLSID_Widget, nullptr, c.context, IID_IUnknown, reinterpret_cast<void**>(&unk));
        const std::string why = rechnova::Utf8FromWide(rechnova::ThreadErrorDescription());
        if (!c.refused) {
            EXPECT_EQ(hr, S_OK) << why;
            if (unk) unk->Release();
            continue;
        }
        EXPECT_EQ(unk, nullptr);
        if (c.namesInstallations) {
            EXPECT_EQ(hr, REGDB_E_CLASSNOTREG) << why;
            for (const std::string& named : {c.registered, other + "/lib/librechnova_platform.so", ours,
                                             std::string("RECHNOVA_DATA_DIR"), std::string("Register the")})
                EXPECT_NE(why.find(named), std::string::npos) << named << " in: " << why;
        } else {
            EXPECT_TRUE(FAILED(hr));
            EXPECT_NE(why.find(c.registered), std::string::npos) << why;
        }
        EXPECT_FALSE(Mapped(c.registered));
        EXPECT_FALSE(Mapped(RealPath(c.registered)));
        for (const char* file : {"/lib/librechnova_testserver.so", "/lib/rechnova/librechnova_testserver.so"})
            EXPECT_FALSE(Mapped(other + file));
        EXPECT_EQ(rechnova::test::ReadFileText(RegistryFile()), registryBefore);
    }
    reg::DeleteTree(key);
}

// A folder reached through a bind mount is judged by the platform library found
// in it: the other installation's lib/ bound elsewhere is that installation's
// and refused as it is; this installation's lib/ bound elsewhere is this one's.
// Each row runs in a child with a mount namespace of its own (root only).
TEST_F(ActivationTest, ABoundFolderIsJudgedByThePlatformLibraryItHolds) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0 || rechnova::test::Shell("unshare -m true 2>&1").status != 0)
        GTEST_SKIP() << "bind mounts need root and a mount namespace of the test's own";
    const std::string other = m_dir + "/other";
    fs::create_directories(other + "/lib");
    fs::copy_file(kPlatform, other + "/lib/librechnova_platform.so");
    fs::copy_file(kServer, other + "/lib/librechnova_testserver.so");
    const std::string ownLib = fs::path(RealPath(kPlatform)).parent_path().string();
    const std::wstring key = L"CLSID\\" + rechnova::GuidToString(CLSID_Widget);
    const struct {
        const char* name;
        std::string source;  // the folder bound onto m_dir/bound
        bool refused;
    } cases[] = {
        {"the other installation's lib/ bound elsewhere", other + "/lib", true},
        {"this installation's lib/ bound elsewhere", ownLib, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bound = m_dir + "/bound";
        fs::create_directories(bound);
        const std::string registered = bound + "/librechnova_testserver.so";
        reg::DeleteTree(key);
        ASSERT_EQ(reg::SetValue(key + L"\\InprocServer32", L"", rechnova::WideFromUtf8(registered)), S_OK);
        const std::string registryBefore = rechnova::test::ReadFileText(RegistryFile());
        const std::string said = m_dir + "/said.txt";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(c.source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
                ::_exit(10);
            ::unsetenv("RECHNOVA_DATA_DIR");
            SetErrorInfo(0, nullptr);
            IUnknown* unk = nullptr;
            const HRESULT hr =
                CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&unk));
            rechnova::test::WriteFileText(said, rechnova::Utf8FromWide(rechnova::ThreadErrorDescription()));
            const bool mapped = Mapped(registered) || Mapped(other + "/lib/librechnova_testserver.so");
            if (unk) unk->Release();
            ::_exit(hr == REGDB_E_CLASSNOTREG && !mapped ? 1 : hr == S_OK ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 10) << "no bind mount in a namespace of the test's own";
        const std::string why = rechnova::test::ReadFileText(said);
        EXPECT_EQ(WEXITSTATUS(status), c.refused ? 1 : 0) << why;
        if (c.refused) {
            for (const std::string& named : {registered, bound + "/librechnova_platform.so", RealPath(kPlatform),
                                             std::string("Register the")})
                EXPECT_NE(why.find(named), std::string::npos) << named << " in: " << why;
        }
        EXPECT_EQ(rechnova::test::ReadFileText(RegistryFile()), registryBefore);
        EXPECT_TRUE(fs::is_empty(bound));  // the mount went with the child's namespace
    }
    reg::DeleteTree(key);
}
