// The installation check against the build's manifest, with a file removed,
// with an unregistered server, at the size limits, without a core and with a
// report that cannot be written.
#include "shell/installcheck.h"

#include <rechnova/ini.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::testprog {
namespace {

using rechnova::test::Shell;
using rechnova::test::ShellQuote;

// Runs the installation check against whole and damaged installations and compares its outputs:
// the ok flag, the status line, the box text and the lines of the report file, which ReportLine
// reads back. The tests on the build tree use its own manifest and register the core first,
// because registration is part of a server's result. The others make small files of exact sizes
// and mostly pass rows of their own, so that a single condition decides the outcome.
class InstallCheckTest : public rechnova::test::EnvironmentTest {
protected:
    // The core and, when the build has it, the out-of-process server.
    static bool RegisterCore() {
        // The core has to register in any case. A server that is absent or not executable is no
        // failure: access then returns non-zero and the second half is true without starting
        // anything.
        const std::string server = RECHNOVA_BIN_DIR "/oopProxyRechnova450";
        return Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(RECHNOVA_LIB_DIR "/libRechnova450.so"))
                       .status == 0 &&
               (::access(server.c_str(), X_OK) != 0 || Shell(ShellQuote(server) + " /RegServer").status == 0);
    }
    // The slash at the end is needed, because manifest paths such as "../lib/libReportView.so" are
    // appended to the folder as they are.
    static std::string BinFolder() { return RECHNOVA_BIN_DIR "/"; }
    std::vector<ManifestRow> Manifest() const { return ReadManifest(BinFolder() + "RechnovaTest.manifest"); }
    std::string Report() const { return Root() + "/dumpConfig.ini"; }
    // Keys are the row's number, counted from 1, and its version, such as "2_450". A missing key
    // gives "(none)", which no written line equals.
    std::wstring ReportLine(const std::wstring& key) const {
        return ini::GetString(Report(), L"CHECKS", key, L"(none)");
    }
};

TEST_F(InstallCheckTest, TheBuildTreePasses) {
    ASSERT_TRUE(RegisterCore());
    std::vector<ManifestRow> manifest = Manifest();
    // Guards against a manifest that was read as empty or nearly so, with which a pass would say
    // little.
    ASSERT_GT(manifest.size(), 10u);
    InstallCheckResult check = RunInstallCheck({450}, BinFolder(), manifest, Report());
    EXPECT_TRUE(check.ok) << Utf8FromWide(check.boxText);
    EXPECT_EQ(check.status, L"Status OK - [dumpConfig.ini]");
    // On a pass the box holds only its head and the rule of 44 signs; lines for rows appear in it
    // only when they fail.
    EXPECT_EQ(check.boxText, L"Test availability, approx. size and install status:  OK\r\n" + std::wstring(44, L'=') +
                                 L"\r\n");
    EXPECT_EQ(ReportLine(L"1_450"), L"> libRechnova450.so[exist  OK | size  OK | reg  OK]");
    EXPECT_EQ(ReportLine(L"path"), WideFromUtf8(BinFolder()));
    // The key of the last row: its presence shows that the numbering ran to the end of the
    // manifest.
    EXPECT_NE(ReportLine(std::to_wstring(manifest.size()) + L"_450"), L"(none)");
}

// Each file that printing or checking needs is listed: an installation
// without it fails the check with that file's line.
TEST_F(InstallCheckTest, ARemovedFileIsReported) {
    ASSERT_TRUE(RegisterCore());
    const std::vector<ManifestRow> manifest = Manifest();
    const struct {
        const char* path;
        const wchar_t* line;
    } cases[] = {
        {"../lib/libReportView.so", L"> libReportView.so[exist NOK | size NOK]"},
        {"../lib/fonts/RechnovaOCR-B.ttf", L"> RechnovaOCR-B.ttf[exist NOK | size NOK]"},
        {"../lib/libRechnovaDialogs.so", L"> libRechnovaDialogs.so[exist NOK | size NOK]"},
        {"../lib/libRechnova450ps.so", L"> libRechnova450ps.so[exist NOK | size NOK]"},
        {"../lib/GeneralInvoiceRequest450_R_Summary_dt.vpd",
         L"> GeneralInvoiceRequest450_R_Summary_dt.vpd[exist NOK | size NOK]"},
        {"../lib/libcaseGroupChecker.so", L"> libcaseGroupChecker.so[exist NOK | size NOK]"},
        {"../lib/caseGroupChecker.csv", L"> caseGroupChecker.csv[exist NOK | size NOK]"},
        {"RechnovaServer450", L"> RechnovaServer450[exist NOK | size NOK]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // An installation tree of links to the build, without that file.
        const std::string bin = Root() + "/inst/bin/";
        // Each case starts from an empty tree, since symlink fails on a name that exists and the
        // file missing from the last case has to come back. The lib folders must be there before
        // linking: "../lib/fonts/x" seen from inst/bin/ lands in inst/lib/fonts.
        ASSERT_EQ(Shell("rm -rf " + ShellQuote(Root() + "/inst") + " && mkdir -p " + ShellQuote(bin) + " " +
                        ShellQuote(Root() + "/inst/lib/fonts"))
                      .status,
                  0);
        bool listed = false;
        for (const ManifestRow& row : manifest) {
            // The row is left out of the links only. It stays in the manifest handed to the check,
            // which therefore looks for the file and misses it.
            if (row.path == c.path) {
                listed = true;
                continue;
            }
            ASSERT_EQ(::symlink((BinFolder() + row.path).c_str(), (bin + row.path).c_str()), 0) << row.path;
        }
        // Without this, a path that dropped out of the manifest would show only as a missing
        // report line, with no hint of the cause.
        EXPECT_TRUE(listed) << "not in the manifest";
        InstallCheckResult check = RunInstallCheck({450}, bin, manifest, Report());
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.status, L"Status NOK - [dumpConfig.ini]");
        EXPECT_NE(check.boxText.find(L"NOT OK\r\n"), std::wstring::npos);
        EXPECT_NE(check.boxText.find(std::wstring(c.line) + L"\r\n"), std::wstring::npos)
            << Utf8FromWide(check.boxText);
        bool found = false;
        // The row's number depends on the order of the manifest, so every key is tried until one
        // holds the expected line.
        for (size_t i = 1; i <= manifest.size(); ++i) found |= ReportLine(std::to_wstring(i) + L"_450") == c.line;
        EXPECT_TRUE(found);
    }
}

// A printer profile is checked for presence only: it grows with the
// settings each workstation keeps in it.
TEST_F(InstallCheckTest, PrinterProfilesAreCheckedForPresenceOnly) {
    bool profiles = false;
    for (const ManifestRow& row : Manifest()) {
        // The length test comes first because size() - 4 would wrap around for a shorter path.
        if (row.path.size() < 4 || row.path.compare(row.path.size() - 4, 4, ".vpd") != 0) continue;
        profiles = true;
        EXPECT_EQ(row.size, kSizeNotChecked) << row.path;
    }
    // With no profile in the manifest the loop would check nothing and still pass.
    EXPECT_TRUE(profiles);
    std::string folder = Root() + "/p/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    rechnova::test::WriteFileText(folder + "a.vpd", std::string(2000, 'x'));
    EXPECT_EQ(CheckFileSize(folder + "a.vpd", kSizeNotChecked), 0);
    // Leaving the size unchecked does not excuse absence: the file must still be there.
    EXPECT_EQ(CheckFileSize(folder + "none.vpd", kSizeNotChecked), kCheckNoStatus);
}

TEST_F(InstallCheckTest, RowsSizesAndNames) {
    std::string folder = Root() + "/p/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Each file is named after its size in bytes, so a path such as "160" also tells what is
    // expected of it.
    for (int size : {159, 160, 240, 241}) rechnova::test::WriteFileText(folder + std::to_string(size), std::string(size, 'x'));
    // The size may differ by a fifth either way, limits included: for 200 that is 200 - 40 = 160
    // to 200 + 40 = 240, so 159 and 241 fail.
    for (int size : {160, 240}) EXPECT_EQ(CheckFileSize(folder + std::to_string(size), 200), 0) << size;
    for (int size : {159, 241}) EXPECT_EQ(CheckFileSize(folder + std::to_string(size), 200), kCheckSize) << size;
    EXPECT_EQ(CheckFileSize(folder + "none", 200), kCheckNoStatus);
    // The same missing file has a code of its own in each check: kCheckMissing for existence,
    // kCheckNoStatus for size.
    EXPECT_EQ(CheckFileExists(folder + "none"), kCheckMissing);
    // RegisterCore is not called in this test. A library and a server program that are not
    // registered give different codes.
    EXPECT_EQ(CheckServerRegistration("../lib/libRechnova450.so"), kCheckLibraryNotRegistered);
    EXPECT_EQ(CheckServerRegistration("oopProxyRechnova450"), kCheckServerNotRegistered);

    // An older core's rows count first; a failing server keeps its short name.
    std::vector<ManifestRow> manifest = {{440, "160", false, 200}, {450, "oopProxyRechnova450", true, 1000},
                                         {450, "240", false, 200}};
    InstallCheckResult check = RunInstallCheck({440, 450}, folder, manifest, Report());
    EXPECT_FALSE(check.ok);
    // Numbers run on across versions: the 440 row is 1 and the 450 rows are 2 and 3, not 1 and 2.
    // The "reg" part appears only for the row whose third field is true.
    EXPECT_EQ(ReportLine(L"1_440"), L"> 160[exist  OK | size  OK]");
    EXPECT_EQ(ReportLine(L"2_450"), L"> oopRechnova450[exist NOK | size NOK | reg NOK]");
    EXPECT_EQ(ReportLine(L"3_450"), L"> 240[exist  OK | size  OK]");
    EXPECT_NE(check.boxText.find(L"> oopRechnova450[exist NOK | size NOK | reg NOK]"), std::wstring::npos);
    EXPECT_EQ(check.boxText.find(L"> 240"), std::wstring::npos);  // passing rows stay out of the box

    // No listed core leaves the report alone and checks nothing: no pass.
    InstallCheckResult none = RunInstallCheck({}, folder, manifest, Report());
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.status, L"Status NOK - [dumpConfig.ini]");
    EXPECT_EQ(none.boxText, L"Test availability, approx. size and install status: NOT OK\r\n" +
                                std::wstring(44, L'=') + L"\r\nNo core is registered: nothing could be checked.\r\n");
    // This line comes from the run with both cores above; it is still there, so the run without
    // cores did not clear the report.
    EXPECT_EQ(ReportLine(L"2_450"), L"> oopRechnova450[exist NOK | size NOK | reg NOK]");
}

TEST_F(InstallCheckTest, AReportThatCannotBeWrittenIsNoPass) {
    std::string folder = Root() + "/p/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    rechnova::test::WriteFileText(folder + "a", std::string(200, 'x'));
    // The file exists and has exactly the listed size, so the row itself passes; the folder of the
    // report does not exist, and that alone turns the result.
    InstallCheckResult check =
        RunInstallCheck({450}, folder, {{450, "a", false, 200}}, Root() + "/no/such/folder/dumpConfig.ini");
    EXPECT_FALSE(check.reportWritten);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.status, L"Status NOK - [dumpConfig.ini]");
    // The box's head says what the status says.
    EXPECT_EQ(check.boxText.rfind(L"Test availability, approx. size and install status: NOT OK\r\n", 0), 0u)
        << Utf8FromWide(check.boxText);
    EXPECT_NE(check.boxText.find(L"The report could not be written"), std::wstring::npos);
}

}  // namespace
}  // namespace rechnova::testprog
