// The class registry file: keys without case, values, subtrees, the file's
// place and modes, concurrent writers, and the registration helpers.
#include <rechnova/registry.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>
#include <rechnova/textconv.h>
#include <rechnova/threaderror.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reg = rechnova::registry;
namespace fs = std::filesystem;

namespace {

// RECHNOVA_REGISTRY names a folder here: the registry file is "registry" in it.
class RegistryTest : public rechnova::test::EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_dir = Root();
        m_registryFolder.emplace("RECHNOVA_REGISTRY", m_dir);
    }
    void TearDown() override {
        m_registryFolder.reset();
        EnvironmentTest::TearDown();
    }
    std::string m_dir;
    std::optional<rechnova::test::ScopedEnv> m_registryFolder;
};

std::wstring Get(const std::wstring& key, const std::wstring& name = L"") {
    return reg::GetValue(key, name).value_or(L"<none>");
}

TEST_F(RegistryTest, KeysAndValuesIgnoreCase) {
    EXPECT_EQ(reg::FilePath(), m_dir + "/registry");
    EXPECT_FALSE(reg::GetValue(L"CLSID").has_value());

    ASSERT_EQ(reg::SetValue(L"CLSID\\{ABC}\\InprocServer32", L"", L"/lib/a.so"), S_OK);
    ASSERT_EQ(reg::SetValue(L"clsid\\{abc}\\inprocserver32", L"ThreadingModel", L"Apartment"), S_OK);
    ASSERT_EQ(reg::SetValue(L"CLSID\\{ABC}\\INPROCSERVER32", L"threadingmodel", L"Both"), S_OK);

    EXPECT_EQ(Get(L"Clsid\\{Abc}\\InProcServer32"), L"/lib/a.so");
    EXPECT_EQ(Get(L"CLSID\\{ABC}\\InprocServer32", L"THREADINGMODEL"), L"Both");
    // Parents exist without values; the spelling first written is kept.
    EXPECT_TRUE(reg::KeyExists(L"clsid\\{abc}"));
    EXPECT_EQ(Get(L"CLSID\\{ABC}"), L"<none>");
    EXPECT_EQ(reg::SubKeys(L"clsid"), std::vector<std::wstring>{L"{ABC}"});
    EXPECT_EQ(reg::SubKeys(L""), std::vector<std::wstring>{L"CLSID"});

    // A default value that is set but empty differs from none.
    ASSERT_EQ(reg::CreateKey(L"CLSID\\{ABC}\\Programmable"), S_OK);
    EXPECT_FALSE(reg::GetValue(L"CLSID\\{ABC}\\Programmable").has_value());
    ASSERT_EQ(reg::SetValue(L"CLSID\\{ABC}\\Programmable", L"", L""), S_OK);
    EXPECT_EQ(Get(L"CLSID\\{ABC}\\Programmable"), L"");

    for (const wchar_t* bad : {L"", L"\\CLSID", L"CLSID\\", L"CLSID\\\\{ABC}", L"CLSID\n[x]"})
        EXPECT_EQ(reg::SetValue(bad, L"", L"x"), E_INVALIDARG) << bad;
}

TEST_F(RegistryTest, ValuesKeepAnyText) {
    const std::wstring texts[] = {L"", L"a\"b", L"C:\\Programme\\x.dll", L"line1\nline2\r\n\tend", L"März = €",
                                  L"[Section]", L"@=\"x\""};
    int i = 0;
    for (const std::wstring& text : texts) ASSERT_EQ(reg::SetValue(L"Texts", L"v" + std::to_wstring(i++), text), S_OK);
    ASSERT_EQ(reg::SetValue(L"Texts", L"odd \"name\"=", L"y"), S_OK);
    i = 0;
    for (const std::wstring& text : texts) EXPECT_EQ(Get(L"Texts", L"v" + std::to_wstring(i++)), text);
    EXPECT_EQ(Get(L"Texts", L"ODD \"NAME\"="), L"y");
}

TEST_F(RegistryTest, DeleteTreeRemovesExactlyTheSubtree) {
    for (const wchar_t* key : {L"A\\B", L"A\\B\\C\\D", L"A\\B C", L"A\\B!", L"A\\BB", L"AB"})
        ASSERT_EQ(reg::SetValue(key, L"", key), S_OK);
    EXPECT_EQ(reg::DeleteTree(L"a\\b"), S_OK);
    EXPECT_EQ(reg::DeleteTree(L"a\\b"), S_FALSE);
    EXPECT_FALSE(reg::KeyExists(L"A\\B"));
    EXPECT_FALSE(reg::KeyExists(L"A\\B\\C"));
    EXPECT_FALSE(reg::KeyExists(L"A\\B\\C\\D"));
    EXPECT_EQ(reg::SubKeys(L"A"), (std::vector<std::wstring>{L"B C", L"B!", L"BB"}));
    EXPECT_EQ(Get(L"AB"), L"AB");
}

TEST_F(RegistryTest, FilePlaceAndModes) {
    // A path that is no folder names the file itself; missing folders are made 0700.
    std::string file = m_dir + "/sub/dir/classes";
    setenv("RECHNOVA_REGISTRY", file.c_str(), 1);
    EXPECT_EQ(reg::FilePath(), file);
    ASSERT_EQ(reg::SetValue(L"X", L"", L"1"), S_OK);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const std::string& folder : {m_dir + "/sub", m_dir + "/sub/dir"}) {
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    // The file is readable text with one section per key.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("[X]\n@=\"1\"\n"), std::string::npos) << text.str();
    // No temporary files stay behind.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(m_dir + "/sub/dir")) entries += e.path().filename() != "classes.lock";
    EXPECT_EQ(entries, 1);
}

TEST_F(RegistryTest, ConcurrentProcessesLoseNoChange) {
    constexpr int kProcesses = 4, kValues = 25;
    pid_t children[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            bool ok = true;
            for (int v = 0; v < kValues; ++v)
                ok &= reg::SetValue(L"Writers\\P" + std::to_wstring(p), L"v" + std::to_wstring(v), L"x") == S_OK;
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p)
        for (int v = 0; v < kValues; ++v)
            EXPECT_EQ(Get(L"Writers\\P" + std::to_wstring(p), L"v" + std::to_wstring(v)), L"x") << p << " " << v;
}

// The file is kept in memory between look-ups: every way the file can change
// under it (another process, an edit in place of the same length, removal,
// another registry path) is seen by the next look-up, and so is a value that
// was missing before.
TEST_F(RegistryTest, LookUpsFollowChangesOfTheFile) {
    const std::string file = m_dir + "/registry";
    EXPECT_EQ(Get(L"Cache", L"v"), L"<none>");
    ASSERT_EQ(reg::SetValue(L"Cache", L"v", L"1"), S_OK);
    EXPECT_EQ(Get(L"Cache", L"v"), L"1");

    // Another process registers: the missing value is found at once.
    EXPECT_EQ(Get(L"Other", L"w"), L"<none>");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(reg::SetValue(L"Other", L"w", L"2") == S_OK ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Get(L"Other", L"w"), L"2");

    // An edit in place that keeps the length (same inode and size).
    std::string text;
    {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    const size_t at = text.find("\"v\"=\"1\"");
    ASSERT_NE(at, std::string::npos) << text;
    text[at + 5] = '7';
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(0);
        out << text;
    }
    EXPECT_EQ(Get(L"Cache", L"v"), L"7");

    // Removed: an empty registry.
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(Get(L"Cache", L"v"), L"<none>");
    EXPECT_FALSE(reg::KeyExists(L"Other"));

    // Another registry path: its own content.
    const std::string second = m_dir + "/second";
    std::ofstream(second) << "[Cache]\n\"v\"=\"second\"\n";
    setenv("RECHNOVA_REGISTRY", second.c_str(), 1);
    EXPECT_EQ(Get(L"Cache", L"v"), L"second");
    setenv("RECHNOVA_REGISTRY", m_dir.c_str(), 1);
    EXPECT_EQ(Get(L"Cache", L"v"), L"<none>");
}

const CLSID kClsid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const CLSID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
const GUID kLibid = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

TEST_F(RegistryTest, ClassRegistration) {
    reg::ClassRegistration widget;
    widget.clsid = kClsid;
    widget.description = L"Widget Class";
    widget.progId = L"Test.Widget.1";
    widget.viProgId = L"Test.Widget";
    widget.modulePath = L"/opt/x/libwidget.so";
    widget.libid = kLibid;
    reg::ClassRegistration other = widget;
    other.clsid = kOther;
    other.progId = L"Test.Other.1";
    other.viProgId = L"";

    ASSERT_EQ(reg::SetValue(L"CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale", L"", L"old"), S_OK);
    ASSERT_EQ(reg::RegisterInprocClass(widget), S_OK);
    ASSERT_EQ(reg::RegisterInprocClass(other), S_OK);

    const std::wstring key = L"CLSID\\{11111111-2222-3333-4444-555555555555}";
    struct Expect {
        std::wstring key, name, value;
    } expected[] = {
        {key, L"", L"Widget Class"},
        {key + L"\\ProgID", L"", L"Test.Widget.1"},
        {key + L"\\VersionIndependentProgID", L"", L"Test.Widget"},
        {key + L"\\InprocServer32", L"", L"/opt/x/libwidget.so"},
        {key + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {key + L"\\TypeLib", L"", L"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}"},
        {L"Test.Widget.1", L"", L"Widget Class"},
        {L"Test.Widget.1\\CLSID", L"", L"{11111111-2222-3333-4444-555555555555}"},
        {L"Test.Widget", L"", L"Widget Class"},
        {L"Test.Widget\\CLSID", L"", L"{11111111-2222-3333-4444-555555555555}"},
        {L"Test.Widget\\CurVer", L"", L"Test.Widget.1"},
    };
    for (const Expect& e : expected) EXPECT_EQ(Get(e.key, e.name), e.value) << e.key << L" " << e.name;
    EXPECT_TRUE(reg::KeyExists(key + L"\\Programmable"));
    EXPECT_FALSE(reg::KeyExists(key + L"\\Stale"));  // the class key is written afresh

    ASSERT_EQ(reg::UnregisterInprocClass(widget), S_OK);
    for (const Expect& e : expected) EXPECT_FALSE(reg::KeyExists(e.key)) << e.key;
    EXPECT_TRUE(reg::KeyExists(L"CLSID"));
    EXPECT_EQ(Get(L"Test.Other.1\\CLSID"), L"{11111111-2222-3333-4444-555555555556}");
    EXPECT_EQ(reg::SubKeys(L"CLSID"), std::vector<std::wstring>{L"{11111111-2222-3333-4444-555555555556}"});
}

TEST_F(RegistryTest, TypeLibRegistration) {
    const std::wstring lib = L"TypeLib\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
    ASSERT_EQ(reg::RegisterTypeLib(kLibid, L"1.0", L"Test 1.0 Type Library", L"/opt/x/libwidget.so"), S_OK);
    ASSERT_EQ(reg::RegisterTypeLib(kLibid, L"2.0", L"Test 2.0 Type Library", L"/opt/x/libwidget2.so"), S_OK);
    EXPECT_EQ(Get(lib + L"\\1.0"), L"Test 1.0 Type Library");
    EXPECT_EQ(Get(lib + L"\\1.0\\0\\linux64"), L"/opt/x/libwidget.so");

    ASSERT_EQ(reg::UnregisterTypeLib(kLibid, L"1.0"), S_OK);
    EXPECT_FALSE(reg::KeyExists(lib + L"\\1.0"));
    EXPECT_EQ(Get(lib + L"\\2.0\\0\\linux64"), L"/opt/x/libwidget2.so");
    ASSERT_EQ(reg::UnregisterTypeLib(kLibid, L"2.0"), S_OK);
    EXPECT_FALSE(reg::KeyExists(lib));
    EXPECT_TRUE(reg::KeyExists(L"TypeLib"));
}

}  // namespace

namespace {
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

// A registration written again keeps the comments an administrator put on the
// lines it replaces; an unregistration leaves them at their place.
TEST_F(RegistryTest, RegistrationWrittenAgainKeepsTheCommentsOfItsLines) {
    reg::ClassRegistration widget;
    widget.clsid = kClsid;
    widget.description = L"Widget Class";
    widget.progId = L"Test.Widget.1";
    widget.modulePath = L"/opt/x/libwidget.so";
    ASSERT_EQ(reg::RegisterInprocClass(widget), S_OK);
    const std::string file = m_dir + "/registry";
    std::string text = FileText(file);
    const std::string server = "[CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32]\n";
    const std::string path = "@=\"/opt/x/libwidget.so\"\n";
    ASSERT_NE(text.find(server + path), std::string::npos) << text;
    text.replace(text.find(server), server.size(), "; the widget, since spring\n" + server + "# its library\n");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

    widget.modulePath = L"/opt/y/libwidget.so";
    ASSERT_EQ(reg::RegisterInprocClass(widget), S_OK);
    EXPECT_NE(FileText(file).find("; the widget, since spring\n" + server + "# its library\n@=\"/opt/y/libwidget.so\"\n"),
              std::string::npos)
        << FileText(file);
    // Deleted, the keys leave their comments at their place: before the key after them, or at the end.
    ASSERT_EQ(reg::SetValue(L"Zeta", L"", L"last"), S_OK);
    ASSERT_EQ(reg::UnregisterInprocClass(widget), S_OK);
    EXPECT_NE(FileText(file).find("\n; the widget, since spring\n# its library\n[Zeta]\n"), std::string::npos)
        << FileText(file);
    ASSERT_EQ(reg::DeleteTree(L"Zeta"), S_OK);
    EXPECT_NE(FileText(file).find("\n; the widget, since spring\n# its library\n"), std::string::npos)
        << FileText(file);
    EXPECT_EQ(FileText(file).find("[Zeta]"), std::string::npos) << FileText(file);
}

namespace {

// The names in a folder.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A path that names a FIFO, a socket or a device: a look-up finds nothing and a
// creation fails, a change is refused naming the file and what it is, at once
// (nothing waits on the node), and the node stays what it was with nothing
// put beside it.
TEST_F(RegistryTest, WhatIsNoRegularFileIsNeitherReadNorReplaced) {
    const std::string probe = m_dir + "/probe";
    const bool devices = mknod(probe.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (!devices) std::printf("mknod is not allowed here: the device rows are left out\n");
    unlink(probe.c_str());
    const struct {
        const char* name;
        mode_t type;
        dev_t device;
        const char* says;
    } nodes[] = {
        {"a FIFO", S_IFIFO, 0, "a FIFO, not a regular file"},
        {"a socket", S_IFSOCK, 0, "a socket, not a regular file"},
        {"a copy of the null device", S_IFCHR, makedev(1, 3), "a character device, not a regular file"},
        {"a copy of the zero device", S_IFCHR, makedev(1, 5), "a character device, not a regular file"},
    };
    for (const auto& node : nodes) {
        SCOPED_TRACE(node.name);
        if (node.type == S_IFCHR && !devices) continue;
        const std::string folder = m_dir + "/" + std::to_string(&node - nodes);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string file = folder + "/registry";
        if (node.type == S_IFIFO) {
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        } else if (node.type == S_IFSOCK) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(file.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            close(fd);
        } else {
            ASSERT_EQ(mknod(file.c_str(), node.type | 0666, node.device), 0);
        }
        rechnova::test::ScopedEnv named("RECHNOVA_REGISTRY", file);
        // Each in a child that the test ends after 20 s: one that waits on the node fails the row.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            CLSID clsid{};
            const bool found = reg::GetValue(L"CLSID\\{ABC}").has_value() ||
                               CLSIDFromProgID(L"Test.Widget", &clsid) == S_OK;
            const HRESULT hr = reg::SetValue(L"X", L"", L"1");
            const std::string why = rechnova::Utf8FromWide(rechnova::ThreadErrorDescription());
            const bool said = why.find(file) != std::string::npos && why.find(node.says) != std::string::npos;
            if (!said) std::fprintf(stderr, "%s\n", why.c_str());
            _exit(found ? 2 : hr != REGDB_E_WRITEREGDB ? 3 : !said ? 4 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
        struct stat st{};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, node.type) << "the node was replaced";
        EXPECT_EQ(Names(folder), std::vector<std::string>{"registry"});
    }
}

// Writers killed at any point of their change leave no copy of the registry
// behind once the next writer has run: the folder holds the registry and its
// lock file, and the registry is whole. Some are killed 0 to 59 ms after their
// start, the others as soon as a name appears in the folder (a copy being
// written, or one about to take the registry's place), 0 to 1.9 ms later.
TEST_F(RegistryTest, KilledWritersLeaveNoCopyBehind) {
    const std::string folder = m_dir + "/killed";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    rechnova::test::ScopedEnv named("RECHNOVA_REGISTRY", folder);
    reg::Changes many;
    for (int i = 0; i < 3000; ++i) many.SetValue(L"Bulk\\K" + std::to_wstring(i), L"", std::wstring(40, L'x'));
    ASSERT_EQ(many.Apply(), S_OK);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    // Waits up to `ms` for a name other than the lock file to be created in the folder.
    const auto created = [watch](int ms) {
        alignas(inotify_event) char events[4096];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready{watch, POLLIN, 0};
            if (left.count() < 0 || poll(&ready, 1, int(left.count()) + 1) <= 0) return false;
            const ssize_t n = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len && std::strcmp(event->name, "registry.lock") != 0) return true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    };
    for (int row = 0; row < 80; ++row) {
        while (created(0)) {
        }
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (int i = 0;; ++i) reg::SetValue(L"Killed", L"", std::to_wstring(i));
        }
        if (row < 60) {
            usleep(useconds_t(row) * 1000);
        } else if (created(10000)) {
            usleep(useconds_t(row - 60) * 100);
        }
        kill(writer, SIGKILL);
        ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    }
    close(watch);
    ASSERT_EQ(reg::SetValue(L"After", L"", L"1"), S_OK);
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"registry", "registry.lock"}));
    EXPECT_EQ(Get(L"Bulk\\K2999"), std::wstring(40, L'x'));
    EXPECT_EQ(Get(L"After"), L"1");
}

namespace {

const wchar_t kWidgetClsid[] = L"{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B710}";
const CLSID kWidget = {0x5B0C7A41, 0x2E4D, 0x4F8A, {0x9C, 0x11, 0x3A, 0x6E, 0x52, 0x01, 0xB7, 0x10}};
constexpr size_t kBound = size_t(16) << 20;

// The thread's error description after `hr`, the error info cleared before the call.
template <class Call>
std::pair<HRESULT, std::string> WithErrorText(Call call) {
    SetErrorInfo(0, nullptr);
    const HRESULT hr = call();
    return {hr, rechnova::Utf8FromWide(rechnova::ThreadErrorDescription())};
}

// Makes `path` a FIFO, a socket or a character device (`device`); false when that is not allowed here.
bool MakeNode(const std::string& path, mode_t type, dev_t device = 0) {
    if (type == S_IFIFO) return mkfifo(path.c_str(), 0600) == 0;
    if (type == S_IFSOCK) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return bound;
    }
    return mknod(path.c_str(), type | 0666, device) == 0;
}

// A registry of comment lines only, `size` bytes.
std::string CommentsOfSize(size_t size) {
    std::string text = "; Rechnova class registry\n";
    const std::string line = "; " + std::string(997, 'c') + "\n";
    while (text.size() + line.size() <= size) text += line;
    text += "; " + std::string(size - text.size() - 3, 'c') + "\n";
    return text;
}

}  // namespace

// Every writer stops where the readers stop (the API's, a registration as one change, a program):
// a change that makes the file exactly as large as the bound is made and read back; one that would
// make it one byte larger is refused naming the file, the size and the bound, and the file stays
// as it was (its bytes and its inode), while a reader names a file of that size. The bound is
// lowered for the rows (RECHNOVA_REGISTRY_MOST_BYTES), so that each meets it with a small file;
// a file over the 16 MiB itself is refused by every writer and reader alike.
TEST_F(RegistryTest, NoWriterStoresWhatTheReadersRefuse) {
    const std::string folder = m_dir + "/bound";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    rechnova::test::ScopedEnv named("RECHNOVA_REGISTRY", folder);
    const std::string file = folder + "/registry";
    const std::string before = CommentsOfSize(8000);
    const std::wstring big(300, L'x');
    const struct {
        const char* name;
        std::function<std::string()> write;  // the refusal's text; "ok" when the change was made
    } writers[] = {
        {"SetValue", [&] { auto [hr, why] = WithErrorText([&] { return reg::SetValue(L"Big", L"", big); });
                           return hr == S_OK ? "ok" : why; }},
        {"regsvr -s", [&] {
             const rechnova::test::ShellOutcome run = rechnova::test::Shell(
                 RECHNOVA_BIN_DIR "/regsvr -s " RECHNOVA_LIB_DIR "/librechnova_testserver.so 2>&1");
             return run.status == 0 ? std::string("ok") : run.output; }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        // What the change makes of the file under the full bound: its size is the bound of the rows.
        rechnova::test::WriteFileText(file, before);
        ASSERT_EQ(writer.write(), "ok");
        const std::string made = FileText(file);
        const size_t size = made.size();
        ASSERT_GT(size, before.size());
        {
            rechnova::test::WriteFileText(file, before);
            rechnova::test::ScopedEnv bound("RECHNOVA_REGISTRY_MOST_BYTES", std::to_string(size));
            EXPECT_EQ(writer.write(), "ok");
            EXPECT_TRUE(FileText(file) == made) << "not the file the change makes";
            EXPECT_EQ(reg::ReadProblem(), "");
        }
        rechnova::test::ScopedEnv bound("RECHNOVA_REGISTRY_MOST_BYTES", std::to_string(size - 1));
        const std::string over = std::to_string(size) + " bytes, more than the " + std::to_string(size - 1) + " bytes";
        rechnova::test::WriteFileText(file, before);
        struct stat was{};
        ASSERT_EQ(stat(file.c_str(), &was), 0);
        const std::string why = writer.write();
        for (const std::string& says : {file, "make it " + over})
            EXPECT_NE(why.find(says), std::string::npos) << why;
        struct stat now{};
        ASSERT_EQ(stat(file.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_TRUE(FileText(file) == before) << "the file was changed";
        EXPECT_EQ(Names(folder), (std::vector<std::string>{"registry", "registry.lock"}));
        // A reader takes no more than a writer writes.
        rechnova::test::WriteFileText(file, made);
        const std::string problem = reg::ReadProblem();
        EXPECT_NE(problem.find("more than the " + std::to_string(size - 1) + " bytes"), std::string::npos) << problem;
    }
    // The bound itself: a file one byte over 16 MiB (sparse: read by no one) is refused by the
    // writers and named by the readers; a bound set above it is not taken.
    rechnova::test::ScopedEnv raised("RECHNOVA_REGISTRY_MOST_BYTES", std::to_string(kBound * 2));
    ASSERT_EQ(truncate(file.c_str(), off_t(kBound + 1)), 0);
    const std::string says = "more than the 16 MiB (16777216 bytes)";
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        const std::string why = writer.write();
        EXPECT_NE(why.find(file), std::string::npos) << why;
        EXPECT_NE(why.find(says), std::string::npos) << why;
    }
    EXPECT_NE(reg::ReadProblem().find(says), std::string::npos) << reg::ReadProblem();
}

// A registry that is there but cannot be read is never taken for a missing one: every look-up that
// misses says which file and what it is or why, while it answers as COM does.
TEST_F(RegistryTest, LookUpsSayWhyTheRegistryWasNotRead) {
    const std::string probe = m_dir + "/probe";
    const bool devices = MakeNode(probe, S_IFCHR, makedev(1, 3));
    unlink(probe.c_str());
    const std::string bad = std::string("[CLSID\\") + "{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B710}\\InprocServer32]\n" +
                            "@=\"/opt/x/libwidget.so\" junk\n[RechnovaTest.Widget\\CLSID]\n" +
                            "@=\"{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B710}\" junk\n" +
                            "[CLSID\\{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B710}\\ProgID]\n@=\"RechnovaTest.Widget.1\" junk\n";
    const struct Form {
        const char* name;
        std::string variable;  // RECHNOVA_REGISTRY, below the row's folder (but for the relative row)
        std::string node;      // what is made at the row's folder + node
        mode_t type;
        std::vector<std::string> says;
    } forms[] = {
        {"a FIFO", "registry", "registry", S_IFIFO, {"a FIFO, not a regular file"}},
        {"a socket", "registry", "registry", S_IFSOCK, {"a socket, not a regular file"}},
        {"a copy of the null device", "registry", "registry", S_IFCHR, {"a character device, not a regular file"}},
        {"a folder holding a FIFO", "", "registry", S_IFIFO, {"a FIFO, not a regular file"}},
        {"a folder holding a folder", "", "registry", S_IFDIR, {"a folder, not a regular file"}},
        {"more than 16 MiB", "registry", "registry", S_IFREG, {"more than the 16 MiB (16777216 bytes)"}},
        {"a relative path", "relative/registry", "", 0, {"relative", "absolute path"}},
        {"lines not understood", "registry", "registry", S_IFREG,
         {"not understood", "line 2", "line 4", "line 6", "\"junk\""}},
    };
    const struct {
        const char* name;
        HRESULT answer;
        std::function<HRESULT()> call;
    } lookUps[] = {
        {"CLSIDFromProgID", CO_E_CLASSSTRING, [] { CLSID clsid{}; return CLSIDFromProgID(L"RechnovaTest.Widget.1", &clsid); }},
        {"ProgIDFromCLSID", REGDB_E_CLASSNOTREG, [] { LPOLESTR id = nullptr; return ProgIDFromCLSID(kWidget, &id); }},
        {"CoCreateInstance in process", REGDB_E_CLASSNOTREG, [] {
             void* object = nullptr;
             return CoCreateInstance(kWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object); }},
        {"CoCreateInstance local", REGDB_E_CLASSNOTREG, [] {
             void* object = nullptr;
             return CoCreateInstance(kWidget, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object); }},
        {"ReadProblem", S_OK, [] { return S_OK; }},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        if (form.type == S_IFCHR && !devices) continue;
        const std::string folder = m_dir + "/" + std::to_string(&form - forms);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string node = folder + "/" + form.node;
        if (form.type == S_IFDIR) {
            ASSERT_EQ(mkdir(node.c_str(), 0700), 0);
        } else if (form.type == S_IFREG) {
            rechnova::test::WriteFileText(node, form.says.front() == "not understood" ? bad : "");
            if (form.says.front() != "not understood") {
                ASSERT_EQ(truncate(node.c_str(), off_t(kBound + 1)), 0);
            }
        } else if (form.type != 0) {
            ASSERT_TRUE(MakeNode(node, form.type, makedev(1, 3)));
        }
        const std::string variable = form.variable.rfind("relative", 0) == 0 ? form.variable
                                     : form.variable.empty()                  ? folder
                                                                              : folder + "/" + form.variable;
        rechnova::test::ScopedEnv named("RECHNOVA_REGISTRY", variable);
        for (const auto& lookUp : lookUps) {
            SCOPED_TRACE(lookUp.name);
            auto [hr, why] = WithErrorText(lookUp.call);
            if (std::string_view(lookUp.name) == "ReadProblem") why = reg::ReadProblem();
            EXPECT_EQ(hr, lookUp.answer);
            EXPECT_NE(why.find("the class registry " + (form.type == 0 ? variable : node)), std::string::npos) << why;
            for (const std::string& says : form.says) EXPECT_NE(why.find(says), std::string::npos) << why;
        }
    }
}

// RECHNOVA_REGISTRY takes an absolute path: a relative one is refused by writers (nothing is made
// in the working folder) and named by readers; a path that ends with "/" names the file
// "registry" in that folder, also before the folder is made.
TEST_F(RegistryTest, RegistryPathIsAbsolute) {
    const std::string work = m_dir + "/caller";
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const std::string was = fs::current_path();
    ASSERT_EQ(chdir(work.c_str()), 0);
    for (const char* relative : {"registry", "sub/registry", "./registry", "folder/"}) {
        SCOPED_TRACE(relative);
        rechnova::test::ScopedEnv named("RECHNOVA_REGISTRY", relative);
        auto [hr, why] = WithErrorText([] { return reg::SetValue(L"X", L"", L"1"); });
        EXPECT_EQ(hr, REGDB_E_WRITEREGDB);
        EXPECT_NE(why.find("relative"), std::string::npos) << why;
        const rechnova::test::ShellOutcome run = rechnova::test::Shell(
            RECHNOVA_BIN_DIR "/regsvr -s " RECHNOVA_LIB_DIR "/librechnova_testserver.so 2>&1");
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.output.find("relative"), std::string::npos) << run.output;
        EXPECT_NE(reg::ReadProblem().find("relative"), std::string::npos) << reg::ReadProblem();
        EXPECT_EQ(Names(work), std::vector<std::string>{});
    }
    ASSERT_EQ(chdir(was.c_str()), 0);
    // scripts/register-build follows the same rule: a relative path, a literal "~/..." too, is
    // refused before anything is registered, and nothing is made in the caller's folder.
    const std::string build = m_dir + "/build";
    ASSERT_EQ(mkdir(build.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((build + "/bin").c_str(), 0700), 0);
    rechnova::test::WriteFileText(build + "/bin/regsvr", "#!/bin/sh\nexec " RECHNOVA_BIN_DIR "/regsvr -s " RECHNOVA_LIB_DIR
                                                         "/librechnova_testserver.so\n");
    ASSERT_EQ(chmod((build + "/bin/regsvr").c_str(), 0700), 0);
    for (const char* relative : {"sub/registry", "~/reg", "./registry"}) {
        SCOPED_TRACE(relative);
        const rechnova::test::ShellOutcome refused = rechnova::test::Shell(
            "cd " + work + " && RECHNOVA_REGISTRY=" + rechnova::test::ShellQuote(relative) +
            " " RECHNOVA_SOURCE_DIR "/scripts/register-build " + build + " 2>&1");
        EXPECT_NE(refused.status, 0) << refused.output;
        EXPECT_NE(refused.output.find("relative"), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find(relative), std::string::npos) << refused.output;
        EXPECT_EQ(Names(work), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(RECHNOVA_SOURCE_DIR "/sub"));
        EXPECT_FALSE(fs::exists(RECHNOVA_SOURCE_DIR "/~"));
    }
    const rechnova::test::ShellOutcome registered = rechnova::test::Shell(
        "cd " + work + " && RECHNOVA_REGISTRY=" + work + "/sub/registry " RECHNOVA_SOURCE_DIR "/scripts/register-build " +
        build + " 2>&1");
    EXPECT_EQ(registered.status, 0) << registered.output;
    EXPECT_NE(registered.output.find("class registry " + work + "/sub/registry"), std::string::npos)
        << registered.output;
    {
        rechnova::test::ScopedEnv caller("RECHNOVA_REGISTRY", work + "/sub/registry");
        EXPECT_TRUE(reg::KeyExists(L"CLSID\\{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B710}\\InprocServer32"));
    }
    // A folder not yet made, named with "/" at its end: the first writer makes it and its file.
    const std::string folder = m_dir + "/not/yet/";
    rechnova::test::ScopedEnv named("RECHNOVA_REGISTRY", folder);
    EXPECT_EQ(reg::FilePath(), m_dir + "/not/yet/registry");
    ASSERT_EQ(reg::SetValue(L"X", L"", L"1"), S_OK);
    EXPECT_EQ(Names(m_dir + "/not/yet"), (std::vector<std::string>{"registry", "registry.lock"}));
    EXPECT_EQ(Get(L"X"), L"1");
}

// One grammar for every reader and writer. What carries nothing (a byte-order mark, blanks around
// the signs, a line of blanks) and a comment after a key or a value are taken by both, and the
// writer keeps every line it does not change as it stood; what a writer refuses, naming the line
// and what in it is not understood, a reader skips and names when its look-up misses.
TEST_F(RegistryTest, ReadersAndWritersReadLinesAlike) {
    const std::string file = m_dir + "/registry";
    const std::string head = "; a comment\n";
    const struct {
        const char* name;
        std::string lines;  // after the head, holding the value of Test\Key
        const char* refused;  // empty: taken; else what the refusal and the reader name
        const char* line = "line 3";  // the line they name
        bool crlf = false;  // the lines end with CR LF
    } rows[] = {
        {"a byte-order mark", "[Test\\Key]\n@=\"v\"\n", ""},
        {"a byte-order mark and CR LF", "[Test\\Key]\n@=\"v\"\n", "", "", true},
        {"CR LF and a last line of blanks", "[Test\\Key]\n@=\"v\"\n \t ", "", "", true},
        {"CR LF and a tab before @=", "[Test\\Key]\n\t@=\"v\"\n", "", "", true},
        {"CR LF and text after a value", "[Test\\Key]\n@=\"v\" junk\n", "\"junk\"", "line 3", true},
        {"a last line of blanks", "[Test\\Key]\n@=\"v\"\n   ", ""},
        {"lines of blanks and tabs", "[Test\\Key]\n \t \n@=\"v\"\n\t\n", ""},
        {"a tab before @=", "[Test\\Key]\n\t@=\"v\"\n", ""},
        {"blanks before a key", "  [Test\\Key]\n@=\"v\"\n", ""},
        {"a note after a key", "[Test\\Key] ; the widget\n@=\"v\"\n", ""},
        {"a note after a value", "[Test\\Key]\n@=\"v\"\t# its path\n", ""},
        {"blanks after a value", "[Test\\Key]\n@=\"v\"   \n", ""},
        {"blanks around =", "[Test\\Key]\n@ = \"v\"\n\"n\"\t=\t\"w\"\n", ""},
        {"text after a value", "[Test\\Key]\n@=\"v\" junk\n", "\"junk\""},
        {"text after a key", "[Test\\Key] junk\n@=\"v\"\n", "\"junk\"", "line 2"},
        {"a key without its end", "[Test\\Key\n@=\"v\"\n", "closing \"]\"", "line 2"},
        {"a line of a word", "[Test\\Key]\nvalue=\"v\"\n", "begins with \"value"},
        {"an unknown escape", "[Test\\Key]\n@=\"C:\\Program\"\n", "\"\\P\""},
        {"no =", "[Test\\Key]\n@ \"v\"\n", "where \"=\" belongs"},
        {"no closing quote", "[Test\\Key]\n@=\"v\n", "no closing quote"},
        {"a value of bytes that are not UTF-8", "[Test\\Key]\n@=\"v\xFF\"\n", "bytes that are not UTF-8"},
        {"a key of bytes that are not UTF-8", "[Test\\Key\xC3]\n@=\"v\"\n", "bytes that are not UTF-8", "line 2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto ends = [&row](std::string lines) {
            for (size_t at = 0; row.crlf && (at = lines.find('\n', at)) != std::string::npos; at += 2)
                lines.insert(at, "\r");
            return lines;
        };
        const std::string text =
            (std::string_view(row.name).rfind("a byte-order mark", 0) == 0 ? "\xEF\xBB\xBF" : "") + ends(head + row.lines);
        rechnova::test::WriteFileText(file, text);
        // The reader.
        auto [hr, why] = WithErrorText([] { return reg::GetValue(L"Test\\Key") ? S_OK : S_FALSE; });
        // The writer.
        auto [written, refusal] = WithErrorText([] { return reg::SetValue(L"Other", L"", L"x"); });
        if (!*row.refused) {
            EXPECT_EQ(hr, S_OK) << why;
            EXPECT_EQ(reg::ReadProblem(), "");
            EXPECT_EQ(written, S_OK) << refusal;
            // Every line read stays as it stood, in its order, the mark and the blanks with them.
            const std::string after = FileText(file);
            EXPECT_EQ(after.rfind("\xEF\xBB\xBF", 0) == 0, text.rfind("\xEF\xBB\xBF", 0) == 0) << after;
            for (size_t at = after.find('\n'); at != std::string::npos; at = after.find('\n', at + 1))
                EXPECT_EQ(at > 0 && after[at - 1] == '\r', row.crlf) << "a line end unlike the first line's:\n" << after;
            std::istringstream read(text), written(after);
            std::string line, out;
            while (std::getline(read, line)) {
                if (line.empty()) continue;
                bool found = false;
                // (the last line may gain the line end that every line the writer writes has)
                const auto unended = [](std::string text) {
                    if (!text.empty() && text.back() == '\r') text.pop_back();
                    return text;
                };
                while (!found && std::getline(written, out)) found = unended(out) == unended(line);
                EXPECT_TRUE(found) << "the line \"" << line << "\" is not kept:\n" << after;
            }
            EXPECT_EQ(Get(L"Test\\Key"), L"v");
            continue;
        }
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(written, REGDB_E_READREGDB);
        EXPECT_TRUE(FileText(file) == text) << "the file was changed";
        EXPECT_NE(refusal.find(row.line), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(row.refused), std::string::npos) << refusal;
        // The reader names the same line in the look-up that misses.
        CLSID clsid{};
        rechnova::test::WriteFileText(file, ends(head + row.lines));
        auto [missed, named] = WithErrorText([&] { return CLSIDFromProgID(L"Test", &clsid); });
        EXPECT_EQ(missed, CO_E_CLASSSTRING);
        EXPECT_NE(named.find(row.line), std::string::npos) << named;
        EXPECT_NE(named.find(row.refused), std::string::npos) << named;
    }
    // A file of a mark and comments only: nothing to find, nothing not understood; a writer adds to it.
    const std::string comments = "\xEF\xBB\xBF; only a comment\r\n# and another\r\n";
    rechnova::test::WriteFileText(file, comments);
    EXPECT_EQ(reg::GetValue(L"Test\\Key"), std::nullopt);
    EXPECT_EQ(reg::ReadProblem(), "");
    EXPECT_EQ(reg::SetValue(L"Test\\Key", L"", L"v"), S_OK);
    EXPECT_EQ(FileText(file).rfind(comments, 0), 0u) << FileText(file);
    EXPECT_EQ(Get(L"Test\\Key"), L"v");
}

namespace {

// The names in a folder, and the bytes of each regular file among them.
std::string FolderSnapshot(const std::string& folder) {
    std::string text;
    for (const std::string& name : Names(folder))
        text += name + "=" + rechnova::test::ReadFileText(folder + "/" + name) + "\n";
    return text;
}

}  // namespace

// A registry whose folder cannot be written (a read-only file system, a file
// in place of the folder) is not changed, and every writer says which folder
// and what to do: make it writable, or name a file elsewhere with
// RECHNOVA_REGISTRY. The folder stays as it was.
TEST_F(RegistryTest, FolderThatCannotBeWrittenIsNamedWithTheRemedy) {
    const std::string regsvr = RECHNOVA_BIN_DIR "/regsvr -s " RECHNOVA_LIB_DIR "/librechnova_testserver.so 2>&1";
    const std::string plain = m_dir + "/plain", readOnly = m_dir + "/read-only";
    rechnova::test::WriteFileText(plain, "not a folder");
    ASSERT_EQ(mkdir(readOnly.c_str(), 0700), 0);
    rechnova::test::WriteFileText(readOnly + "/registry", "[X]\n@=\"1\"\n");
    // The read-only file system is a bind mount in a mount namespace of the writer's own.
    const bool mounts = rechnova::test::Shell("unshare -m true 2>&1").status == 0;
    const struct {
        const char* name;
        std::string folder;  // the folder named in the refusal
        std::string regsvr;  // the writer program's command
        bool inProcess;      // also the in-process writer (this process sees the folder so)
    } rows[] = {
        {"a file in place of the folder", plain, "RECHNOVA_REGISTRY=" + plain + "/registry " + regsvr, true},
        {"a read-only file system", readOnly,
         "unshare -m sh -c 'mount --bind " + readOnly + " " + readOnly + " && mount -o remount,bind,ro " + readOnly +
             " " + readOnly + " && RECHNOVA_REGISTRY=" + readOnly + "/registry " + regsvr + "'",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.folder == readOnly && !mounts) {
            std::fprintf(stderr, "row left out: no mount namespace can be made here\n");
            continue;
        }
        const std::string before = FolderSnapshot(m_dir);
        const auto names = [&](const std::string& why) {
            EXPECT_NE(why.find("its folder " + row.folder + " must be one this user can write"), std::string::npos)
                << why;
            EXPECT_NE(why.find("RECHNOVA_REGISTRY"), std::string::npos) << why;
        };
        const rechnova::test::ShellOutcome run = rechnova::test::Shell(row.regsvr);
        EXPECT_NE(run.status, 0) << run.output;
        names(run.output);
        if (row.inProcess) {
            rechnova::test::ScopedEnv named("RECHNOVA_REGISTRY", row.folder + "/registry");
            auto [hr, why] = WithErrorText([] { return reg::SetValue(L"X", L"", L"2"); });
            EXPECT_EQ(hr, REGDB_E_WRITEREGDB);
            names(why);
        }
        EXPECT_EQ(FolderSnapshot(m_dir), before);
        EXPECT_EQ(FolderSnapshot(readOnly), "registry=[X]\n@=\"1\"\n\n");
    }
}
