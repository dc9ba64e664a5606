// Working folder, unique names, published files, the print template and the cleanup.
#include "modulelogfile.h"
#include "workingfolder.h"
#include "resttest.h"

#include <rechnova/sysutil.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::rest {
namespace {

using test::WriteFileText;

class WorkingFolderTest : public test::RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        // Run by hand: a login session, no service manager.
        m_session = std::make_unique<test::ScopedEnv>("XDG_SESSION_ID", "1");
        ModuleLog().Close();
        ModuleLog().Open(1, LogFile());
    }
    void TearDown() override {
        ModuleLog().Close();
        m_session.reset();
        RestTest::TearDown();
    }
    void WriteIni(const std::string& params) {
        WriteFileText(IniFile(), "[Settings]\r\nEndpoint=http://localhost:35340/rechnovaServer450\r\n[PARAMS]\r\n" +
                                     params);
    }
    std::unique_ptr<test::ScopedEnv> m_session;
};

// The core and the server choose their folders by one rule: over the same
// settings and environment both land below the same base (the core in
// kavrin/Fakturo450/<practice>/Fakturo450_<id>/, the server in kavrin/Fakturo450Rest/<practice>/).
TEST_F(WorkingFolderTest, CoreAndServerChooseTheSameBase) {
    ASSERT_TRUE(RegisterCore());
    const std::string run = m_root + "/run", xdg = m_root + "/xdg", work = WorkDir();
    const std::string tmp = m_root + "/tmp/rechnova-" + std::to_string(::geteuid());
    struct Case {
        const char* name;
        std::string setting;   // TMPDIR_CSIDL, or "-" for none
        bool service;
        bool runtimePrivate;   // XDG_RUNTIME_DIR is the user's own and closed to others
        std::string planted;   // a base whose kavrin folder is a link (refused), or empty
        std::string base;      // where both land
    };
    const Case cases[] = {
        {"by hand, no setting", "-", false, true, "", xdg},
        {"by hand, runtime folder open", "-", false, false, "", xdg},
        {"service, no setting", "-", true, true, "", run},
        {"service, runtime folder open", "-", true, false, "", tmp},
        {"service, the temporary kavrin refused", "-", true, true, run, xdg},
        {"by hand, LOCAL_APPDATA's kavrin refused", "-", false, true, xdg, run},
        {"service, a folder set", work, true, true, "", work},
        {"by hand, a folder set", work, false, true, "", work},
        {"set folder's kavrin refused", work, false, true, work, run},
        {"no such name", "no such folder", false, true, "", run},
        {"no such name, runtime folder open", "no such folder", true, false, "", tmp},
        {"a special-folder name", "CSIDL_APPDATA", true, true, "", xdg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_root + "/elsewhere");
        std::filesystem::create_directories(m_root + "/elsewhere");
        for (const std::string& base : {run, xdg, work, tmp}) std::filesystem::remove_all(base + "/kavrin");
        if (!c.planted.empty()) std::filesystem::create_directory_symlink(m_root + "/elsewhere", c.planted + "/kavrin");
        ::chmod(run.c_str(), c.runtimePrivate ? 0700 : 0755);
        const std::string params = c.setting == "-" ? std::string() : "TMPDIR_CSIDL=" + c.setting + "\r\n";
        WriteIni(params);
        WriteFileText(DataDir() + "/Rechnova450.ini", "[PARAMS]\r\n" + params);
        const auto service = c.service ? std::make_unique<test::ScopedEnv>("INVOCATION_ID", std::string("1"))
                                       : std::make_unique<test::ScopedEnv>("INVOCATION_ID", std::nullopt);

        const std::string server = CWorkingFolder(IniFile()).InitWorkingFolder();
        EXPECT_EQ(server, c.base + "/kavrin/" + CWorkingFolder::Leaf() + "/");
        {
            ComPtr<IRechnova> manager = CreateManager();  // traces its folder into the session log
            ASSERT_TRUE(manager);
        }
        const auto lines = LinesWith(DataDir() + "/Rechnova450.log.txt", "**** workingDir=[");
        ASSERT_FALSE(lines.empty());
        const std::string& line = lines.back();
        const std::string prefix = "**** workingDir=[" + rechnova::test::CoreProductFolder(c.base) + "/Fakturo450_";
        EXPECT_NE(line.find(prefix), std::string::npos) << line;
    }
    ::chmod(run.c_str(), 0700);
}

TEST_F(WorkingFolderTest, FolderChoiceAndFallback) {
    struct Case {
        std::string setting;
        std::string expected;
    };
    const Case cases[] = {
        {"TMPDIR_CSIDL=" + WorkDir() + "\r\n", WorkDir() + "/kavrin/" + CWorkingFolder::Leaf() + "/"},
        {"TMPDIR_CSIDL=" + WorkDir() + "/\r\n", WorkDir() + "/kavrin/" + CWorkingFolder::Leaf() + "/"},
        {"", m_root + "/xdg/kavrin/" + CWorkingFolder::Leaf() + "/"},  // CSIDL_LOCAL_APPDATA when run by hand
        {"TMPDIR_CSIDL=CSIDL_APPDATA\r\n", m_root + "/xdg/kavrin/" + CWorkingFolder::Leaf() + "/"},
        {"TMPDIR_CSIDL=no such folder\r\n", m_root + "/run/kavrin/" + CWorkingFolder::Leaf() + "/"},  // the user's own temporary folder
    };
    for (const Case& c : cases) {
        WriteIni(c.setting);
        CWorkingFolder files(IniFile());
        EXPECT_EQ(files.GetWorkingFolder(), c.expected) << c.setting;
        struct stat info {};
        ASSERT_EQ(::lstat(c.expected.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    // A relative setting names a folder below the current one, and the working folder is absolute:
    // the print's PDF and the attachments below it are refused when relative.
    {
        char previous[4096];
        ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
        const std::filesystem::path work(WorkDir());
        ASSERT_EQ(::chdir(work.parent_path().c_str()), 0);
        WriteIni("TMPDIR_CSIDL=" + work.filename().string() + "\r\n");
        const std::string folder = CWorkingFolder(IniFile()).GetWorkingFolder();
        ASSERT_EQ(::chdir(previous), 0);
        EXPECT_EQ(folder, WorkDir() + "/kavrin/" + CWorkingFolder::Leaf() + "/");
    }
    // Run as a service: the user's own temporary folder, the session's runtime
    // folder or else one named with the user id in $TMPDIR.
    test::ScopedEnv service("INVOCATION_ID", "1");
    WriteIni("");
    EXPECT_EQ(CWorkingFolder(IniFile()).GetWorkingFolder(), m_root + "/run/kavrin/" + CWorkingFolder::Leaf() + "/");
    test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(CWorkingFolder(IniFile()).GetWorkingFolder(),
              m_root + "/tmp/rechnova-" + std::to_string(::geteuid()) + "/kavrin/" + CWorkingFolder::Leaf() + "/");
    EXPECT_EQ(LinesWith(LogFile(), "**** workingDir=[").size(), 8u);
}

TEST_F(WorkingFolderTest, PlantedLinkIsNoWorkingFolder) {
    std::filesystem::create_directories(m_root + "/elsewhere");
    std::filesystem::create_directories(WorkDir() + "/kavrin");
    std::filesystem::create_directory_symlink(m_root + "/elsewhere", WorkDir() + "/kavrin/Fakturo450Rest");
    std::string fault;
    EXPECT_EQ(CWorkingFolder::GetSpecialFolderByName(WorkDir(), &fault), "");
    EXPECT_EQ(fault, WorkDir() + "/kavrin/Fakturo450Rest: a symbolic link");
    // The whole lookup then falls back to the user's own temporary folder.
    WriteIni("TMPDIR_CSIDL=" + WorkDir() + "\r\n");
    EXPECT_EQ(CWorkingFolder(IniFile()).GetWorkingFolder(), m_root + "/run/kavrin/" + CWorkingFolder::Leaf() + "/");
    // When that is refused too, the log names it.
    test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string own = m_root + "/tmp/rechnova-" + std::to_string(::geteuid());
    std::filesystem::create_directory_symlink(m_root + "/elsewhere", own);
    EXPECT_EQ(CWorkingFolder(IniFile()).GetWorkingFolder(), "");
    EXPECT_EQ(LinesWith(LogFile(), "**** CAUTION workingDir is empty!!!! [" + own + ": a symbolic link]").size(), 1u);
}

TEST_F(WorkingFolderTest, UniqueNamesAndPublishedPaths) {
    WriteIni("TMPDIR_CSIDL=" + WorkDir() + "\r\n");
    CWorkingFolder files(IniFile());
    const std::string name = files.MakeUniqueFileName(".pdf", 17);
    EXPECT_TRUE(std::regex_match(name, std::regex(WorkingFolder() +
                                                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.pdf")))
        << name;
    EXPECT_NE(files.MakeUniqueFileName(".pdf", 17), name);

    WriteFileText(name, "%PDF");
    const std::string local = CWorkingFolder::FileNameOf(name);
    EXPECT_EQ(files.PublishFile("files", "local", name).path, sys::FromUtf8("/rechnovaServer450/files/" + local));

    const std::string outside = m_root + "/result.bin";
    WriteFileText(outside, "report");
    const PublishResult published = files.PublishFile("files", "PDF", outside);
    EXPECT_EQ(published.kind, PublishResult::Kind::kPublished);
    const std::string path = sys::ToUtf8(published.path);
    ASSERT_EQ(path.rfind("/rechnovaServer450/files/", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".pdf");
    EXPECT_EQ(test::ReadFileText(WorkingFolder() + path.substr(25)), "report");
    EXPECT_EQ(files.PublishFileByMime("files", "image/png", outside).path.substr(0, 1), L"/");
    // Three outcomes: published, nothing to publish, refused (by the bound: no cause).
    const struct {
        const char* what;
        PublishResult result;
        PublishResult::Kind kind;
    } outcomes[] = {
        {"a type that is not published", files.PublishFileByMime("files", "text/html", outside), PublishResult::Kind::kNothing},
        {"a mode that is not published", files.PublishFile("files", "BMP", outside), PublishResult::Kind::kNothing},
        {"no file", files.PublishFile("files", "PDF", m_root + "/missing"), PublishResult::Kind::kNothing},
        {"not admitted", files.PublishFile("files", "PDF", outside, [](const std::string&, int64_t) { return false; }),
         PublishResult::Kind::kRefused},
    };
    for (const auto& o : outcomes) {
        EXPECT_EQ(o.result.kind, o.kind) << o.what;
        EXPECT_EQ(o.result.path, L"") << o.what;
        EXPECT_EQ(o.result.cause, "") << o.what;
    }
}

// A copy the disk refuses part of (here the file-size limit, as a full disk
// would) is refused naming the cause, and no cut copy stays in the working
// folder; the bytes were admitted before the copy began.
TEST_F(WorkingFolderTest, ACopyTheDiskRefusesIsNotPublished) {
    WriteIni("TMPDIR_CSIDL=" + WorkDir() + "\r\n");
    CWorkingFolder files(IniFile());
    const std::string source = m_root + "/scan.pdf";
    WriteFileText(source, "%PDF-1.4\n" + std::string(10000, 'x'));
    std::string admitted;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 2048;
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const PublishResult published = files.PublishFile("files", "PDF", source, [&](const std::string& target, int64_t) {
        admitted = target;
        return true;
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(admitted.empty());
    EXPECT_EQ(published.kind, PublishResult::Kind::kRefused);
    EXPECT_EQ(published.path, L"");
    EXPECT_EQ(published.cause, "the file-size limit is reached");
    EXPECT_FALSE(std::filesystem::exists(admitted)) << admitted;
}

TEST_F(WorkingFolderTest, PrintTemplateGetsTheServersPdfClause) {
    WriteIni("TMPDIR_CSIDL=" + WorkDir() + "\r\n");
    CWorkingFolder files(IniFile());
    struct Case {
        std::string in;
        std::string before;  // expected text before the PDF path
        std::string after;   // expected text after it
    };
    const Case cases[] = {
        {"Form1", "(PDF_NOPRINT=", ";)"},
        {"Form1,Form2(Copies=2;)", "Form1,Form2(PDF_NOPRINT=", ";Copies=2;)"},
        {"Form1(pdf_noprint=/old/x.pdf;Copies=1;)", "Form1(PDF_NOPRINT=", ";Copies=1;)"},
        {"Form1(PDF=/old/x.pdf;)", "Form1(PDF_NOPRINT=", ";)"},
        {"Form1(webstamp=c:\\s.bmp;Lang=FR;)", "Form1(PDF_NOPRINT=", ";Lang=FR;)"},
        {"Form1(Lang=IT;)#inipath=/etc/x.ini", "Form1(PDF_NOPRINT=", ";Lang=IT;)"},
        // Clauses that would still name a file of the client's choosing are dropped.
        {"Form1(PDF_NOPRINT=/etc/cron.d/x;Log=../../x;Copies=1;)", "Form1(PDF_NOPRINT=", ";Copies=1;)"},
    };
    for (const Case& c : cases) {
        std::string pdf;
        const std::string out = files.PreparePrintToPdf(42, c.in, pdf);
        ASSERT_EQ(pdf.rfind(WorkingFolder(), 0), 0u);
        EXPECT_EQ(out, c.before + pdf + c.after) << c.in;
    }
}

// The server publishes a copy per GetXML or document call (thousands an hour
// under load): one sweep removes every expired file, however many there are.
TEST_F(WorkingFolderTest, CleanupDeletesEveryDayOldFileInOneSweep) {
    WriteIni("TMPDIR_CSIDL=" + WorkDir() + "\r\n");
    const std::string folder = CWorkingFolder(IniFile()).GetWorkingFolder();
    const int files = 2500;
    for (int i = 0; i < files; ++i) WriteFileText(folder + "f" + std::to_string(i) + ".xml", "x");
    std::filesystem::create_directory(folder + "sub");
    WriteFileText(folder + "sub/inner.xml", "x");
    const time_t now = time(nullptr);

    CWorkingFolder::CleanWorkingFolder(folder, now + CWorkingFolder::kFileLifeSec - 5);  // not a day old yet
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), files + 1);

    CWorkingFolder::CleanWorkingFolder(folder, now + CWorkingFolder::kFileLifeSec + 5);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // the sub-folder stays
    EXPECT_TRUE(std::filesystem::exists(folder + "sub/inner.xml"));

    // A folder that is no working folder is never cleaned.
    WriteFileText(m_root + "/keep.xml", "x");
    CWorkingFolder::CleanWorkingFolder(m_root + "/", now + 10 * CWorkingFolder::kFileLifeSec);
    EXPECT_TRUE(std::filesystem::exists(m_root + "/keep.xml"));
}

TEST(PlainFileName, OnlyNamesThatStayInTheFolder) {
    for (const char* good : {"a.pdf", "0f3c-x_1.XML", "report"}) EXPECT_TRUE(IsPlainFileName(good)) << good;
    for (const char* bad : {"", ".", "..", "../x", ".hidden", "a/b", "a\\b", "a b", "x%2e"})
        EXPECT_FALSE(IsPlainFileName(bad)) << bad;
}

}  // namespace
}  // namespace rechnova::rest
