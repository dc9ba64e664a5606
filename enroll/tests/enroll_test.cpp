// ctlEnroll's decisions on folders of the test's own: the version order, what
// is copied and registered, what is refused, and the program's exit codes.
#include "enroll.h"

#include <rechnova/com.h>
#include <rechnova/moduleversion.h>
#include <rechnova/registry.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>
#include <rechnova/threaderror.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using rechnova::enroll::Component;
using rechnova::enroll::Enroll;
using rechnova::enroll::FileVersion;
using rechnova::enroll::GetRegisteredServerPath;
using rechnova::enroll::IsNewer;
using rechnova::enroll::ReadFileVersion;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::TempEnvironment;

constexpr uint32_t V(uint32_t major, uint32_t minor) { return major << 16 | minor; }

TEST(EnrollVersion, OrderIsUnsignedHighThenLow) {
    struct Case {
        FileVersion a, b;
        bool newer;
    } cases[] = {
        {{V(6, 1), 0}, {V(6, 0), 0}, true},
        {{V(7, 0), 0}, {V(6, 9), 0}, true},
        {{V(6, 9), 0}, {V(7, 0), 0}, false},
        {{0x80000000u, 0}, {1, 0}, true},
        {{1, 0}, {0x80000000u, 0}, false},
        {{5, 2}, {5, 1}, true},
        {{5, 0x80000000u}, {5, 1}, true},
        {{5, 1}, {5, 1}, false},  // equal is not newer
        {{0, 0}, {0, 0}, false},
        {{0, 1}, {0, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNewer(c.a, c.b), c.newer) << c.a.high << "." << c.a.low << " against " << c.b.high << "."
                                              << c.b.low;
}

TEST(EnrollVersion, ReadsTheRecordCarriedInTheFile) {
    CModuleVersion reader;
    const std::string lib = RECHNOVA_LIB_DIR "/enrolltest/";
    EXPECT_EQ(ReadFileVersion(reader, lib + "v6.1/libEnrollTest.so"), (FileVersion{V(6, 1), 0}));
    EXPECT_EQ(ReadFileVersion(reader, lib + "v6.0/libEnrollTest.so"), (FileVersion{V(6, 0), 0}));
    EXPECT_EQ(ReadFileVersion(reader, lib + "none/libEnrollTest.so"), FileVersion{});
    EXPECT_EQ(ReadFileVersion(reader, lib + "missing/libEnrollTest.so"), FileVersion{});
    EXPECT_EQ(ReadFileVersion(reader, RECHNOVA_LIB_DIR "/libReportView.so"), (FileVersion{V(1, 0), 0}));

    // Cut or foreign files of the component's name carry no version.
    rechnova::test::TempFolder dir("rechnova-enroll-version");
    const std::string whole = ReadFileText(lib + "v6.1/libEnrollTest.so");
    const std::string cut = dir.Path() + "/libEnrollTest.so";
    for (size_t size : {size_t(0), size_t(16), size_t(64), size_t(4096), whole.size() - 64}) {
        rechnova::test::WriteFileText(cut, whole.substr(0, size));
        EXPECT_EQ(ReadFileVersion(reader, cut), FileVersion{}) << size << " bytes";
    }
    rechnova::test::WriteFileText(cut, "not a library\n");
    EXPECT_EQ(ReadFileVersion(reader, cut), FileVersion{});
}

// An own folder, a system folder and a registry below a fresh temporary tree.
class Enrolment : public ::testing::Test {
protected:
    const std::vector<Component> kTable = {
        {"libEnrollTest.so", L"Rechnova.EnrollTest", "Enrolment test component", {V(6, 0), 0}}};

    std::string Own() const { return env.Root() + "/own"; }
    std::string System() const { return env.Root() + "/system"; }
    std::string OwnFile() const { return Own() + "/libEnrollTest.so"; }
    std::string Installed() const { return System() + "/libEnrollTest.so"; }

    // Puts a build of the test component ("v6.0", "v6.1", "none") into a folder.
    static void Put(const std::string& build, const std::string& folder) {
        fs::create_directories(folder);
        const fs::path to = folder + "/libEnrollTest.so";
        fs::remove(to);
        fs::copy_file(RECHNOVA_LIB_DIR "/enrolltest/" + build + "/libEnrollTest.so", to);
        fs::permissions(to, fs::perms(0644));
    }

    int Run() {
        report.clear();
        const int result = Enroll(Own(), System(), kTable, report);
        for (const std::string& line : report) text += line + "\n";
        return result;
    }

    static std::string Registered() { return GetRegisteredServerPath(L"Rechnova.EnrollTest"); }
    // Names a file as the test component's server, as its registration would.
    static void RegisterAt(const std::string& path) {
        rechnova::registry::ClassRegistration reg;
        reg.clsid = {0x5b0e2d4c, 0x7a31, 0x4e8f, {0x9c, 0x52, 0x3d, 0x6a, 0x1f, 0x0b, 0x8e, 0x71}};
        reg.progId = L"Rechnova.EnrollTest.1";
        reg.viProgId = L"Rechnova.EnrollTest";
        reg.modulePath = rechnova::sys::FromUtf8(path);
        ASSERT_EQ(rechnova::registry::RegisterInprocClass(reg), S_OK);
    }

    TempEnvironment env{"rechnova-enroll"};
    std::vector<std::string> report;
    std::string text;  // every report of the test, for failure messages
};

// A missing own copy installs nothing; it passes only when the registry
// already names a copy at least as new as the carried version (6.0).
TEST_F(Enrolment, OwnFileMissingPassesOnlyWithANewEnoughRegisteredCopy) {
    const struct {
        const char* registeredBuild;  // put into the system folder and registered there; null: nothing
        int exitCode;
    } cases[] = {{nullptr, 1}, {"none", 1}, {"v6.0", 0}, {"v6.1", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registeredBuild ? c.registeredBuild : "nothing registered");
        fs::remove_all(Own());
        fs::remove_all(System());
        fs::remove(env.RegistryFile());
        fs::create_directories(Own());
        if (c.registeredBuild) {
            Put(c.registeredBuild, System());
            RegisterAt(Installed());
        }
        text.clear();
        EXPECT_EQ(Run(), c.exitCode) << text;
        if (c.exitCode != 0) {
            EXPECT_NE(text.find("is missing"), std::string::npos) << text;
        }
        EXPECT_EQ(fs::exists(Installed()), c.registeredBuild != nullptr);
    }
}

TEST_F(Enrolment, OwnFileWithoutVersionIsNeitherCopiedNorRegistered) {
    Put("none", Own());
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(text.find("carries no version record"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(Installed()));
    EXPECT_EQ(Registered(), "");
}

TEST_F(Enrolment, FreshInstallCopiesAndRegistersTheInstalledCopy) {
    Put("v6.0", Own());
    ASSERT_EQ(Run(), 0) << text;
    EXPECT_EQ(ReadFileText(Installed()), ReadFileText(OwnFile()));
    EXPECT_EQ(fs::status(Installed()).permissions(), fs::perms(0644));
    EXPECT_EQ(Registered(), fs::canonical(Installed()).string());
    // Nothing but the installed file in the system folder: no temporary file left.
    EXPECT_EQ(std::distance(fs::directory_iterator(System()), fs::directory_iterator()), 1);
}

TEST_F(Enrolment, NewerOwnReplacesAnOlderInstalledCopyAndRegistersItThere) {
    Put("v6.0", Own());
    ASSERT_EQ(Run(), 0) << text;
    Put("v6.1", Own());
    ASSERT_EQ(Run(), 0) << text;
    CModuleVersion reader;
    EXPECT_EQ(ReadFileVersion(reader, Installed()), (FileVersion{V(6, 1), 0}));
    EXPECT_EQ(ReadFileText(Installed()), ReadFileText(OwnFile()));
    // The registry names the installed copy, never the own file.
    EXPECT_EQ(Registered(), fs::canonical(Installed()).string());
}

TEST_F(Enrolment, EqualOrNewerInstalledCopyIsLeftAlone) {
    for (const char* own : {"v6.1", "v6.0"}) {
        SCOPED_TRACE(own);
        Put("v6.1", Own());
        ASSERT_EQ(Run(), 0) << text;
        Put(own, Own());
        struct stat before, after, regBefore, regAfter;
        ASSERT_EQ(::stat(Installed().c_str(), &before), 0);
        ASSERT_EQ(::stat(env.RegistryFile().c_str(), &regBefore), 0);
        const std::string registry = ReadFileText(env.RegistryFile());
        EXPECT_EQ(Run(), 0) << text;
        ASSERT_EQ(::stat(Installed().c_str(), &after), 0);
        ASSERT_EQ(::stat(env.RegistryFile().c_str(), &regAfter), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(regAfter.st_ino, regBefore.st_ino);
        EXPECT_EQ(ReadFileText(env.RegistryFile()), registry);
        CModuleVersion reader;
        EXPECT_EQ(ReadFileVersion(reader, Installed()), (FileVersion{V(6, 1), 0}));
    }
}

TEST_F(Enrolment, InstalledCopyIsRegisteredWhenTheRegistryLostIt) {
    Put("v6.0", Own());
    Put("v6.0", System());
    ASSERT_EQ(Run(), 0) << text;
    EXPECT_EQ(Registered(), fs::canonical(Installed()).string());
}

// Own copies that someone other than the caller or root could have changed
// are neither copied, loaded nor registered.
TEST_F(Enrolment, OwnCopyOthersCouldChangeIsRefused) {
    const std::string elsewhere = env.Root() + "/elsewhere";
    Put("v6.1", elsewhere);
    const struct {
        const char* kind;
        std::function<void(const std::string& file, const std::string& folder)> make;
        const char* why;
    } cases[] = {
        {"symbolic link", [&](auto& file, auto&) { fs::create_symlink(elsewhere + "/libEnrollTest.so", file); },
         "is a symbolic link"},
        {"world-writable", [](auto& file, auto&) { fs::permissions(file, fs::perms(0666)); },
         "may be written by group or others"},
        {"group-writable", [](auto& file, auto&) { fs::permissions(file, fs::perms(0664)); },
         "may be written by group or others"},
        {"another user's", [](auto& file, auto&) { ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0); },
         "belongs to another user"},
        {"in a folder everyone may write", [](auto&, auto& folder) { fs::permissions(folder, fs::perms(0777)); },
         "lies in a folder that may be written by group or others"},
        {"in another user's folder", [](auto&, auto& folder) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
         "lies in a folder that belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        if (::geteuid() != 0 && std::string(c.why).find("another user") != std::string::npos) continue;  // needs root
        fs::remove_all(Own());
        fs::create_directories(Own());
        fs::permissions(Own(), fs::perms(0755));
        if (std::string(c.kind) != "symbolic link") Put("v6.1", Own());
        c.make(OwnFile(), Own());
        text.clear();
        EXPECT_EQ(Run(), 1);
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        EXPECT_NE(text.find("refused, nothing copied or registered"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(Installed()));
        EXPECT_EQ(Registered(), "");
    }
}

// The system folder is made 0755 whatever the umask; one that group or others
// may write is refused, and nothing is installed there.
TEST_F(Enrolment, SystemFolderIsMadeWithoutTheUmaskAndRefusedWhenOthersMayWrite) {
    Put("v6.1", Own());
    const mode_t saved = ::umask(0);
    const int made = Run();
    ::umask(saved);
    ASSERT_EQ(made, 0) << text;
    EXPECT_EQ(fs::status(System()).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(Installed()).permissions(), fs::perms(0644));

    fs::remove_all(System());
    fs::remove(env.RegistryFile());
    fs::create_directories(System());
    fs::permissions(System(), fs::perms(0777));
    text.clear();
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(text.find("may be written by group or others: " + OwnFile() + " is not installed"), std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(Installed()));
    // The own copy is registered in its place, as after any failed copy.
    EXPECT_EQ(Registered(), fs::canonical(OwnFile()).string());

    // An installed copy in such a folder is never registered, and the run fails.
    Put("v6.1", System());
    fs::permissions(System(), fs::perms(0777));
    text.clear();
    EXPECT_EQ(Run(), 1) << text;
    EXPECT_EQ(Registered(), fs::canonical(OwnFile()).string());
}

// A system folder that fails its checks is refused whatever it holds and
// whatever the registry named before: the run fails with the folder's reason,
// nothing is copied into it, and the registry names no copy in it afterwards.
TEST_F(Enrolment, UnsafeSystemFolderIsRefusedInEveryCase) {
    const struct {
        const char* folder;
        const char* holds;  // the build in the system folder, or nullptr
        bool registeredThere;
        const char* says;
    } cases[] = {
        {"others may write", nullptr, false, "may be written by group or others"},
        {"others may write", "v6.1", false, "may be written by group or others"},
        {"others may write", "v6.1", true, "may be written by group or others"},
        {"others may write", "v6.0", true, "may be written by group or others"},
        {"group may write", "v6.1", true, "may be written by group or others"},
        {"another user's", "v6.1", false, "belongs to another user"},
        {"another user's", "v6.1", true, "belongs to another user"},
    };
    for (const auto& c : cases) {
        if (::geteuid() != 0 && std::string(c.folder) == "another user's") continue;  // needs root
        SCOPED_TRACE(std::string(c.folder) + " holding " + (c.holds ? c.holds : "nothing") +
                     (c.registeredThere ? ", registered there" : ""));
        fs::remove_all(System());
        fs::remove(env.RegistryFile());
        Put("v6.1", Own());
        fs::create_directories(System());
        if (c.holds) Put(c.holds, System());
        if (c.registeredThere) RegisterAt(Installed());
        const std::string before = c.holds ? ReadFileText(Installed()) : std::string();
        if (std::string(c.folder) == "another user's")
            ASSERT_EQ(::chown(System().c_str(), 65534, 65534), 0);
        else
            fs::permissions(System(), fs::perms(std::string(c.folder) == "group may write" ? 0775 : 0777));
        text.clear();
        EXPECT_EQ(Run(), 1) << text;
        EXPECT_NE(text.find("the system component folder " + System() + " " + c.says), std::string::npos) << text;
        EXPECT_EQ(Registered(), fs::canonical(OwnFile()).string()) << text;
        EXPECT_EQ(c.holds ? ReadFileText(Installed()) : std::string(), before);
        ASSERT_EQ(::chown(System().c_str(), ::geteuid(), ::getegid()), 0);
        fs::permissions(System(), fs::perms(0755));
    }
}

TEST_F(Enrolment, FailedCopyIsReportedAndALaterRunInstallsAndRegistersTheCopy) {
    Put("v6.1", Own());
    fs::create_directories(System());
    // A folder where the installed file should be: the rename cannot replace it.
    fs::create_directories(Installed());
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(text.find("cannot be copied"), std::string::npos) << text;
    EXPECT_NE(text.find("The automatic registration failed!"), std::string::npos) << text;
    EXPECT_EQ(std::distance(fs::directory_iterator(System()), fs::directory_iterator()), 1);
    EXPECT_EQ(Registered(), fs::canonical(OwnFile()).string());  // the own copy in its place meanwhile

    fs::remove(Installed());
    EXPECT_EQ(Run(), 0) << text;
    EXPECT_EQ(ReadFileText(Installed()), ReadFileText(OwnFile()));
    EXPECT_EQ(Registered(), fs::canonical(Installed()).string());
}

// An installed copy in place while the registry names the own copy of the
// same version (a copy made after a failed run): the installed one is registered.
TEST_F(Enrolment, InstalledCopyReplacesTheOwnCopyInTheRegistry) {
    Put("v6.1", Own());
    ASSERT_EQ(Run(), 0) << text;
    RegisterAt(fs::canonical(OwnFile()).string());
    ASSERT_EQ(Registered(), fs::canonical(OwnFile()).string());
    EXPECT_EQ(Run(), 0) << text;
    EXPECT_EQ(Registered(), fs::canonical(Installed()).string());
}

// A server registered elsewhere is judged by the file it resolves to: a safe
// newer one reached through a link stays; an unsafe one is replaced only by a
// copy at least as new, else the run fails naming it and leaves it registered.
TEST_F(Enrolment, RegisteredServerIsJudgedByWhatItResolvesTo) {
    const struct {
        const char* kind;
        const char* build;   // the registered server's build
        const char* folderMode;  // the mode of the target's folder ("0755", "0777")
        const char* aboveMode;   // the mode of the folder above it
        const char* fileMode;
        bool throughLink;
        int exitCode;
        bool stays;          // the registry still names the link or file afterwards
        const char* says;    // in the report
    } cases[] = {
        {"newer, safe, through a link", "v6.1", "0755", "0755", "0644", true, 0, true, "6.1.0.0 is installed"},
        {"newer, safe, direct", "v6.1", "0755", "0755", "0644", false, 0, true, "6.1.0.0 is installed"},
        {"newer, file others may write", "v6.1", "0755", "0755", "0666", true, 1, true,
         "may be written by group or others; it is newer than 6.0.0.0 and is not replaced"},
        {"newer, in a folder others may write", "v6.1", "0777", "0755", "0644", true, 1, true,
         "lies in a folder that may be written by group or others; it is newer"},
        {"newer, below a folder others may write", "v6.1", "0755", "0777", "0644", true, 1, true,
         "which group or others may write; it is newer"},
        {"equal, unsafe: replaced", "v6.0", "0777", "0755", "0644", true, 0, false, "registered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(System());
        fs::remove_all(env.Root() + "/other");
        fs::remove(env.RegistryFile());
        Put("v6.0", Own());
        const std::string above = env.Root() + "/other";
        const std::string folder = above + "/lib";
        Put(c.build, folder);
        const std::string target = folder + "/libEnrollTest.so";
        fs::permissions(target, fs::perms(std::stoi(c.fileMode, nullptr, 8)));
        fs::permissions(folder, fs::perms(std::stoi(c.folderMode, nullptr, 8)));
        fs::permissions(above, fs::perms(std::stoi(c.aboveMode, nullptr, 8)));
        const std::string link = env.Root() + "/libEnrollTest-link.so";
        fs::remove(link);
        if (c.throughLink) fs::create_symlink(target, link);
        const std::string named = c.throughLink ? link : target;
        RegisterAt(named);
        text.clear();
        EXPECT_EQ(Run(), c.exitCode) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        if (c.stays) {
            EXPECT_EQ(Registered(), named) << text;
        } else {
            EXPECT_EQ(Registered(), fs::canonical(Installed()).string()) << text;
        }
        if (c.exitCode != 0) {
            EXPECT_NE(text.find(named), std::string::npos) << text;
        }
        fs::permissions(above, fs::perms(0755));
    }
}

// A server the registry names from another installation (a second prefix whose
// lib/ holds a platform library of its own) is refused by a creation here
// without RECHNOVA_DATA_DIR: ctlEnroll judges it by the creation's own check and
// says what the creation says (both installations and the remedy), never that
// it is installed; the refusal leaves the registry and the system folder as
// they were. One at most as new as the own copy is replaced by the installed
// copy; with a data folder named the creation takes it, and so does ctlEnroll.
TEST_F(Enrolment, AServerOfAnotherInstallationIsNotCalledInstalled) {
    const std::string other = env.Root() + "/other-prefix";
    const struct {
        const char* what;
        const char* own;         // the own copy's build; null: none beside the program
        const char* registered;  // the other installation's build, registered in its lib/
        bool dataFolder;         // RECHNOVA_DATA_DIR set
        bool refused;
    } cases[] = {
        {"no own copy, the other's newer copy registered", nullptr, "v6.1", false, true},
        {"no own copy, the other's equal copy registered", nullptr, "v6.0", false, true},
        {"an older own copy, the other's newer copy registered", "v6.0", "v6.1", false, true},
        {"an equal own copy: the installed copy replaces the other's", "v6.0", "v6.0", false, false},
        {"the other's newer copy with a data folder named", "v6.0", "v6.1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Own());
        fs::remove_all(System());
        fs::remove_all(other);
        fs::remove(env.RegistryFile());
        fs::create_directories(Own());
        if (c.own) Put(c.own, Own());
        Put(c.registered, other + "/lib");
        fs::copy_file(RECHNOVA_LIB_DIR "/librechnova_platform.so", other + "/lib/librechnova_platform.so");
        const std::string theirs = other + "/lib/libEnrollTest.so";
        RegisterAt(theirs);
        std::optional<rechnova::test::ScopedEnv> data;
        if (!c.dataFolder) data.emplace("RECHNOVA_DATA_DIR", std::nullopt);
        const std::string registry = ReadFileText(env.RegistryFile());
        text.clear();
        const int exitCode = Run();
        if (!c.refused) {
            EXPECT_EQ(exitCode, 0) << text;
            EXPECT_NE(text.find("is installed: "), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(exitCode, 1) << text;
        EXPECT_EQ(text.find("is installed"), std::string::npos) << text;
        // What the creation says stands in the report as it stands.
        SetErrorInfo(0, nullptr);
        IClassFactory* factory = nullptr;
        EXPECT_EQ(CoGetClassObject({0x5b0e2d4c, 0x7a31, 0x4e8f, {0x9c, 0x52, 0x3d, 0x6a, 0x1f, 0x0b, 0x8e, 0x71}},
                                   CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
                  REGDB_E_CLASSNOTREG);
        EXPECT_EQ(factory, nullptr);
        const std::string creation = rechnova::sys::ToUtf8(rechnova::ThreadErrorDescription());
        ASSERT_FALSE(creation.empty());
        EXPECT_NE(text.find(creation), std::string::npos) << text << "\nthe creation: " << creation;
        for (const std::string& named : {theirs, other + "/lib/librechnova_platform.so", std::string("regsvr"),
                                         std::string("RECHNOVA_DATA_DIR")})
            EXPECT_NE(text.find(named), std::string::npos) << named << " in: " << text;
        EXPECT_EQ(ReadFileText(env.RegistryFile()), registry);
        EXPECT_EQ(Registered(), theirs);
        if (!c.own) {
            EXPECT_FALSE(fs::exists(System()));
        }
    }
}

// A prefix of the test's own: bin/ctlEnroll beside lib/ with the renderer.
std::string MakePrefix(const TempEnvironment& env, const std::string& name = "prefix") {
    const std::string prefix = env.Root() + "/" + name;
    fs::create_directories(prefix + "/bin");
    fs::create_directories(prefix + "/lib");
    fs::copy_file(RECHNOVA_BIN_DIR "/ctlEnroll", prefix + "/bin/ctlEnroll");
    fs::copy_file(RECHNOVA_LIB_DIR "/libReportView.so", prefix + "/lib/libReportView.so");
    fs::permissions(prefix + "/lib/libReportView.so", fs::perms(0644));
    return prefix;
}

// The program itself, in a prefix of its own.
TEST(EnrollProgram, ExitsZeroWhenInstalledAndOneOtherwise) {
    TempEnvironment env("rechnova-enroll-program");
    const std::string prefix = MakePrefix(env);
    const std::string program = ShellQuote(prefix + "/bin/ctlEnroll");

    auto first = Shell(program);
    EXPECT_EQ(first.status, 0) << first.output;
    const std::string installed = prefix + "/lib/rechnova/libReportView.so";
    EXPECT_TRUE(fs::is_regular_file(installed));
    EXPECT_EQ(GetRegisteredServerPath(L"Rechnova.ReportView"), fs::canonical(installed).string());

    const std::string registry = ReadFileText(env.RegistryFile());
    auto second = Shell(program);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(ReadFileText(env.RegistryFile()), registry);

    fs::permissions(prefix + "/lib/libReportView.so", fs::perms(0666));
    auto refused = Shell(program);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("may be written by group or others"), std::string::npos) << refused.output;
}

// ctlEnroll in a prefix whose name holds an umlaut, a Turkish dotted capital
// I or a blank installs and registers the renderer under that name, byte for
// byte; in one whose name holds a Latin-1 byte (no UTF-8) it registers
// nothing (the class registry holds UTF-8 text) and exits 1 naming the path
// with the byte escaped.
TEST(EnrollProgram, FolderNamesAreRegisteredAsTheyAreOrRefused) {
    const struct {
        const char* name;
        const char* shown;  // how the report names the folder; null: registered
    } cases[] = {
        {"B\xC3\xBCro", nullptr},
        {"\xC4\xB0stanbul", nullptr},
        {"Mein Ordner", nullptr},
        {"B\xFCro", "B\\xFCro"},
        {"B\xFC\x1B[1m", "B\\xFC\\x1B[1m"},  // the escape character is not printed for a terminal to act on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempEnvironment env("rechnova-enroll-names");
        const std::string prefix = MakePrefix(env, c.name);
        auto run = Shell(ShellQuote(prefix + "/bin/ctlEnroll") + " 2>&1");
        if (!c.shown) {
            EXPECT_EQ(run.status, 0) << run.output;
            const std::string installed = prefix + "/lib/rechnova/libReportView.so";
            EXPECT_EQ(GetRegisteredServerPath(L"Rechnova.ReportView"), fs::canonical(installed).string());
            EXPECT_NE(ReadFileText(env.RegistryFile()).find(c.name), std::string::npos);
        } else {
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find(std::string(c.shown) + "/lib/rechnova/libReportView.so"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("is not valid UTF-8"), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find(c.name), std::string::npos) << "the raw byte is printed";
            EXPECT_EQ(GetRegisteredServerPath(L"Rechnova.ReportView"), "");
        }
    }
}

// The command line: -h and --help print the usage and do nothing; anything
// else is refused with 2; a prefix without the renderer beside the program
// fails and registers nothing.
TEST(EnrollProgram, CommandLineAndMissingOwnCopy) {
    TempEnvironment env("rechnova-enroll-args");
    const std::string prefix = MakePrefix(env);
    const std::string program = ShellQuote(prefix + "/bin/ctlEnroll");
    const struct {
        const char* arguments;
        int status;
        const char* says;
    } cases[] = {
        {"-h", 0, "Usage: ctlEnroll"},
        {"--help", 0, "Usage: ctlEnroll"},
        {"--install", 2, "unknown argument --install"},
        {"-h extra", 2, "unknown argument -h"},
        {"x", 2, "Usage: ctlEnroll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto run = Shell(program + " " + c.arguments + " 2>&1");
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(prefix + "/lib/rechnova"));
        EXPECT_FALSE(fs::exists(env.RegistryFile()));
    }

    fs::remove(prefix + "/lib/libReportView.so");
    auto missing = Shell(program + " 2>&1");
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_NE(missing.output.find("libReportView.so is missing"), std::string::npos) << missing.output;
    EXPECT_EQ(GetRegisteredServerPath(L"Rechnova.ReportView"), "");
}

}  // namespace
