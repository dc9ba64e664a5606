// The log file (settings comment, clamps, rotation, archive tree) and the XML
// session log written on it (head, entries, comments), checked against iconv
// and xmllint where they can judge the file.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rechnova/kavrinlogfile.h"
#include "rechnova/logfile.h"
#include "rechnova/logtext.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

namespace fs = std::filesystem;
using rechnova::CKavrinLogFile;
using rechnova::CLogFile;
using rechnova::LogSettings;

namespace {

std::string ReadAll(const std::string& path) { return rechnova::test::ReadFileText(path); }

void WriteAll(const std::string& path, const std::string& bytes) { rechnova::test::WriteFileText(path, bytes); }

// Lines of a CR LF file, without their line ends.
std::vector<std::string> CrLfLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(bytes.substr(start, end - start));
    if (start < bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
}

// Every LF ends a CR LF pair, and the file ends with one.
bool EveryLineEndsCrLf(const std::string& bytes)
{
    if (bytes.size() < 2 || bytes.compare(bytes.size() - 2, 2, "\r\n") != 0) return false;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
    return true;
}

std::string Quote(const std::string& path) { return rechnova::test::ShellQuote(path); }

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

int Shell(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The head of a session log as the file must show it.
std::string Head(int level, int archive, int maxKB, int reorganizeKB, const std::string& dir)
{
    const std::string ns = CLogFile::kLogNamespace;
    const std::string indent(22, ' ');
    return "<?xml version=\"1.0\" encoding=\"windows-1252\" standalone=\"no\"?>\r\n"
           "<!-- logLevel='" + std::to_string(level) + "' doArchive='" + std::to_string(archive) +
           "' maxSizeKB='" + std::to_string(maxKB) + "' reorganizeSizeKB='" + std::to_string(reorganizeKB) +
           "' archiveDir='" + dir + "' -->\r\n"
           "<!-- BEGIN_LOG -->\r\n"
           "<kavrinLog:log xmlns:kavrinLog=\"" + ns + "\" \r\n" +
           indent + "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n" +
           indent + "xsi:schemaLocation=\"" + ns + "\r\n" +
           indent + "kavrinLog.xsd\">\r\n";
}

// The line below a new head that names an archive folder that is no folder (dir as the head has it).
std::string NoFolderNote(const std::string& dir)
{
    return "<!-- **** the archive folder '" + dir +
           "' is no folder: the log's archives are filed below its own folder (archiveKavrin). "
           "Make that folder, or name another with SetLogSettings -->\r\n";
}

// xmllint's verdict on the log closed with its root end tag.
int XmlLint(const std::string& logPath, const std::string& extra = "")
{
    std::string closed = logPath + ".closed.xml";
    WriteAll(closed, ReadAll(logPath) + "</kavrinLog:log>\r\n");
    return Shell("xmllint --noout --nonet " + extra + Quote(closed) + " >/dev/null 2>&1");
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.Ok()); }

    off_t Size() const
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    // Writes entries of about 1 KB until the file shrinks, i.e. rotated.
    void WriteUntilRotation(CKavrinLogFile& log)
    {
        const std::string arg(900, 'x');
        log.WriteComment(1, "m", "first", 0, 0);
        off_t before = Size();
        for (int i = 0; i < 1000; ++i) {
            log.WriteEntry(1, "m", "0\tIGeneralInvoiceRequest\tSetRemark\t" + arg, -1, 0, 0);
            off_t after = Size();
            if (after < before) return;
            before = after;
        }
        FAIL() << "the log never rotated";
    }

    rechnova::test::TempFolder folder{"rechnova-logtest"};
    const std::string dir = folder.Path();
    std::string path = dir + "/Rechnova450.log.txt";
    rechnova::test::ScopedEnv dataDir{"RECHNOVA_DATA_DIR", dir};
};

// ---------------------------------------------------------------- head and settings comment

TEST_F(LogFileTest, NewLogStartsWithHeadOfItsLevelAndIsPrivate)
{
    const struct {
        int flag;
        int level;
    } cases[] = {{1, 1}, {0, 0}, {2, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        fs::remove(path);
        {
            CKavrinLogFile log(path, c.flag);
            int32_t level = -9, maxKB = 0;
            bool archive = true;
            std::string archiveDir = "x";
            EXPECT_EQ(log.GetLogSettings(level, maxKB, archive, archiveDir), 0);
            EXPECT_EQ(level, c.level);
            EXPECT_EQ(maxKB, 20000);
            EXPECT_FALSE(archive);
            EXPECT_EQ(archiveDir, "");
        }
        EXPECT_EQ(ReadAll(path), Head(c.level, 0, 20000, 50, ""));
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The literal comment of a new session log.
    EXPECT_EQ(CrLfLines(Head(1, 0, 20000, 50, ""))[1],
              "<!-- logLevel='1' doArchive='0' maxSizeKB='20000' reorganizeSizeKB='50' archiveDir='' -->");
}

TEST_F(LogFileTest, SettingsCommentIsReadWithinRanges)
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"windows-1252\" standalone=\"no\"?>\r\n";
    // A head up to its folder's value, and a value of 'a's whose apostrophe lies at byte `at` of the file.
    const std::string lead = decl + "<!-- logLevel='1' doArchive='1' maxSizeKB='600' reorganizeSizeKB='50' archiveDir='";
    auto valueTo = [&lead](size_t at) { return std::string(at - lead.size(), 'a'); };
    const struct {
        const char* name;
        std::string content;
        bool unusable;
        int level, archive, maxKB, reorganizeKB;
        std::string archiveDir;
    } cases[] = {
        {"clamped up and down",
         decl + "<!-- logLevel='2' doArchive='1' maxSizeKB='999999' reorganizeSizeKB='5' archiveDir='/srv/a' -->\r\n",
         false, 2, 1, 200000, 25, "/srv/a"},
        {"level above 3, small size, big reorganize",
         decl + "<!-- logLevel='7' doArchive='2' maxSizeKB='100' reorganizeSizeKB='151' archiveDir='' -->\r\n",
         false, 3, 0, 500, 150, ""},
        {"negative level", decl + "<!-- logLevel='-4' doArchive='0' maxSizeKB='600' reorganizeSizeKB='50' archiveDir='' -->",
         false, 0, 0, 600, 50, ""},
        {"archive folder in Windows-1252",
         decl + "<!-- logLevel='1' doArchive='0' maxSizeKB='600' reorganizeSizeKB='50' archiveDir='/srv/M\xe4rz' -->",
         false, 1, 0, 600, 50, "/srv/M\xc3\xa4rz"},
        // Heads written before the folder had its escapes read as they always did.
        {"earlier head: a letter the code page lacked, backslashes that start no escape",
         decl + "<!-- logLevel='1' doArchive='1' maxSizeKB='600' reorganizeSizeKB='50' archiveDir='/srv/?x\\a\\x2\\U+{D800}' -->",
         false, 1, 1, 600, 50, "/srv/?x\\a\\x2\\U+{D800}"},
        // A folder value without its end is no folder: the comment is damaged, the values before it stay.
        {"folder value without its end", lead + "/srv/ab", true, 1, 1, 600, 50, ""},
        {"folder value cut by its line's end, lines after it",
         lead + "/srv/ab\r\n<!-- BEGIN_LOG -->\r\n<!-- 2026-12-17T10:00:00.000 1 0 5.0 O'Brien -->\r\n", true, 1, 1, 600,
         50, ""},
        {"file of the first bytes read ending inside the value", lead + valueTo(1990), true, 1, 1, 600, 50, ""},
        {"folder value longer than is read", lead + std::string(70000, 'a') + "' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder value one byte longer than is read", lead + std::string(64 * 1024 + 1, 'a') + "' -->\r\n", true, 1, 1,
         600, 50, ""},
        {"folder value ending past the first bytes read",
         lead + "/" + std::string(3000, 'a') + "' -->", false, 1, 1, 600, 50, "/" + std::string(3000, 'a')},
        {"folder value ending on the last byte first read", lead + valueTo(1989) + "' -->\r\n", false, 1, 1, 600, 50,
         valueTo(1989)},
        {"folder value ending on the first byte past them", lead + valueTo(1990) + "' -->\r\n", false, 1, 1, 600, 50,
         valueTo(1990)},
        {"folder value of the most bytes read", lead + std::string(64 * 1024, 'a') + "' -->\r\n", false, 1, 1, 600, 50,
         std::string(64 * 1024, 'a')},
        {"a carriage return alone stays in the value, as heads before wrote it",
         lead + "/srv/a\rb' -->\r\n", false, 1, 1, 600, 50, "/srv/a\rb"},
        // A folder that decodes to a NUL is no folder: the head is damaged, never read as the
        // folder cut at the NUL. The other codes read back as the writer wrote them.
        {"folder with an escaped NUL", lead + "/srv/a\\x00b' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder with a NUL as a code", lead + "/srv/aU+{0000}b' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder with a tab", lead + "/srv/a\tb' -->\r\n", false, 1, 1, 600, 50, "/srv/a\tb"},
        // Nor does one that decodes to another character the setter refuses: a control character
        // but tab, CR and LF (ESC, DEL, the C1 controls), U+FFFE, a mark at its start.
        {"folder with ESC", lead + "/srv/aU+{001B}b' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder with an escaped ESC", lead + "/srv/a\\x1bb' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder with DEL", lead + "/srv/aU+{007F}b' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder with a C1 control", lead + "/srv/aU+{0081}b' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder with a C1 control as its byte", lead + "/srv/a\x81" "b' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder with U+FFFE", lead + "/srv/aU+{FFFE}b' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder opening with a mark", lead + "U+{0301}srv' -->\r\n", true, 1, 1, 600, 50, ""},
        {"folder with an escaped line feed", lead + "/srv/a\\x0ab' -->\r\n", false, 1, 1, 600, 50, "/srv/a\nb"},
        {"folder with a letter beyond the code page",
         lead + "/srv/U+{0915}U+{093C}' -->\r\n", false, 1, 1, 600, 50, "/srv/\xe0\xa4\x95\xe0\xa4\xbc"},
        {"archive folder marker missing: values so far stay",
         decl + "<!-- logLevel='2' doArchive='1' maxSizeKB='700' reorganizeSizeKB='60' -->\r\n", true, 2, 1, 700, 60,
         ""},
        // The markers are the head line's own: a logged text on a later line holding them is no head.
        {"folder marker only on a later line",
         decl + "<!-- logLevel='2' doArchive='1' maxSizeKB='700' reorganizeSizeKB='60' -->\r\n<!-- BEGIN_LOG -->\r\n"
                "<!-- 2026-12-17T10:00:00.000 1 0 5.0 vat number incorrect: [ archiveDir='/tmp/x'] -->\r\n",
         true, 2, 1, 700, 60, ""},
        {"markers after the level only on a later line",
         decl + "<!-- logLevel='2' -->\r\n<!-- 2026-12-17T10:00:00.000 1 0 5.0 [ doArchive='1' maxSizeKB='700' "
                "reorganizeSizeKB='60' archiveDir='/tmp/x'] -->\r\n",
         true, 2, 0, 20000, 50, ""},
        {"comment at the very start",
         "<!-- logLevel='2' doArchive='1' maxSizeKB='700' reorganizeSizeKB='60' archiveDir='' -->\r\n", true, 0, 0,
         20000, 50, ""},
        {"no comment", decl + "<root/>\r\n", true, 0, 0, 20000, 50, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(path, c.content);
        LogSettings s;
        EXPECT_EQ(CLogFile::ReadSettingsComment(path, s), c.unusable);
        EXPECT_EQ(s.logLevel, c.level);
        EXPECT_EQ(s.doArchive, c.archive == 1);
        EXPECT_EQ(s.maxSizeKB, c.maxKB);
        EXPECT_EQ(s.reorganizeSizeKB, c.reorganizeKB);
        EXPECT_EQ(s.archiveDir, c.archiveDir);
        EXPECT_EQ(s.currentSize, c.unusable ? 0 : int64_t(c.content.size()));
    }
    LogSettings s;
    EXPECT_TRUE(CLogFile::ReadSettingsComment(dir + "/missing.log.txt", s));
}

TEST_F(LogFileTest, SetLogSettingsClampsRestartsTheLogAndIsReadBackNextStart)
{
    fs::create_directory(dir + "/arch");
    const struct {
        int level, maxKB;
        bool archive;
        std::string archiveDir;
        int wantLevel, wantMaxKB;
        std::string headDir;  // the folder as the Windows-1252 file holds it
    } cases[] = {
        {7, 100, true, "", 3, 500, ""},
        {-1, 999999, false, dir + "/arch", 0, 200000, dir + "/arch"},
        {2, 4711, false, dir + "/Archiv M\xc3\xa4rz", 2, 4711, dir + "/Archiv M\xe4rz"},
        // Every folder reads back as given, and nothing in it ends the value or the comment.
        {1, 600, true, "/srv/O'Brien", 1, 600, "/srv/O\\x27Brien"},
        {1, 600, true, "/srv/a--b---c-", 1, 600, "/srv/a-\\x2db-\\x2d-c-"},
        {1, 600, true, "/srv/a -->' -->x", 1, 600, "/srv/a -\\x2d>\\x27 -\\x2d>x"},
        {1, 600, true, "/srv/\xd7\xa2x\xf0\x9f\x98\x80", 1, 600, "/srv/U+{05E2}xU+{1F600}"},
        {1, 600, true, "/srv/a\\b\\\\c\\", 1, 600, "/srv/a\\\\b\\\\\\\\c\\\\"},
        {1, 600, true, "/srv/U+{05E2}U+05E2\\x27", 1, 600, "/srv/U+{0055}+{05E2}U+05E2\\\\x27"},
        {1, 600, true, "/srv/a\tb\nc\rd", 1, 600, "/srv/a\tb\\x0ac\\x0dd"},
        {1, 600, true, "/srv/?\xe2\x82\xac", 1, 600, "/srv/?\x80"},
        // A folder whose written form is longer than the first bytes read of the head.
        {1, 600, true, "/srv/" + Repeat("\xd7\xa2", 400), 1, 600, "/srv/" + Repeat("U+{05E2}", 400)},
        // The longest path a folder can have, each byte at the longest written form a folder the
        // setter takes can have.
        {1, 600, true, "/" + std::string(4094, '\''), 1, 600, "/" + Repeat("\\x27", 4094)},
        // Dashes and apostrophes alone, at the value's start and end and next to the escapes.
        {1, 600, true, "-", 1, 600, "-"},
        {1, 600, true, "'", 1, 600, "\\x27"},
        {1, 600, true, "--'--", 1, 600, "-\\x2d\\x27-\\x2d"},
        {1, 600, true, "-\\-U+{-", 1, 600, "-\\\\-U+{0055}+{-"},
        // A noncharacter XML carries, the replacement character, the last plane, the no-break
        // space; codes that name no character; escapes that are no escapes.
        {1, 600, true, "/\xef\xb7\x90\xef\xbf\xbd\xf4\x8f\xbf\xbf\xc2\xa0", 1, 600,
         "/U+{FDD0}U+{FFFD}U+{10FFFF}\xa0"},
        {1, 600, true, "/U+{}U+{110000}U+{d800}u+{05e2}U+{0055}", 1, 600,
         "/U+{0055}+{}U+{0055}+{110000}U+{0055}+{d800}u+{05e2}U+{0055}+{0055}"},
        {1, 600, true, "/\\x\\x2\\x2d\\\\x2d", 1, 600, "/\\\\x\\\\x2\\\\x2d\\\\\\\\x2d"},
    };
    // The log that changes has written a line, or (as with logging off) not opened its file yet.
    for (const bool written : {true, false})
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archiveDir.substr(0, 60) + (written ? "" : " (set before the log's first write)"));
        // The settings a log reports: the clamped level and size, archive and folder as given.
        auto expectSettings = [&c](CKavrinLogFile& log) {
            int32_t level, maxKB;
            bool archive;
            std::string archiveDir;
            log.GetLogSettings(level, maxKB, archive, archiveDir);
            EXPECT_EQ(level, c.wantLevel);
            EXPECT_EQ(maxKB, c.wantMaxKB);
            EXPECT_EQ(archive, c.archive);
            EXPECT_EQ(archiveDir, c.archiveDir);
        };
        fs::remove(path);
        {
            CKavrinLogFile earlier(path, 1);
            earlier.WriteComment(1, "m", "before the change", 0, 0);
        }
        {
            CKavrinLogFile log(path, 1);
            if (written) log.WriteComment(1, "m", "in the log that changes", 0, 0);
            EXPECT_EQ(log.SetLogSettings(c.level, c.maxKB, c.archive, c.archiveDir), 0);
            expectSettings(log);
        }
        // The earlier content is gone (emptied or archived); the head carries the new settings, and
        // with archiving on the next line names a folder given that is no folder.
        std::error_code error;
        EXPECT_EQ(ReadAll(path), Head(c.wantLevel, c.archive ? 1 : 0, c.wantMaxKB, 50, c.headDir) +
                                     (c.archive && !c.archiveDir.empty() && !fs::is_directory(c.archiveDir, error)
                                          ? NoFolderNote(c.headDir)
                                          : ""));
        EXPECT_EQ(Shell("iconv -f WINDOWS-1252 -t UTF-8 " + Quote(path) + " >/dev/null 2>&1"), 0);
        EXPECT_EQ(XmlLint(path), 0);

        CKavrinLogFile next(path, 1);
        expectSettings(next);
    }
}

// The head's writer takes only what its reader takes, as the manager's setter does: a folder holding
// a control character but tab, CR and LF, a surrogate's bytes, U+FFFE or a mark at its start is
// refused, and the log, its file and its settings stay as they were.
TEST_F(LogFileTest, SetLogSettingsRefusesAFolderTheSetterRefuses)
{
    const std::string refused[] = {"/srv/a\x1b", "/srv/a\x7f", "/srv/a\xc2\x81", "/srv/a\xc2\x9f", "/srv/a\x01",
                                   std::string("/srv/a\0b", 8), "/srv/a\xed\xa0\x80", "/srv/a\xef\xbf\xbe",
                                   "\xcc\x81srv", "/srv/\xff"};
    for (const std::string& folder : refused) {
        SCOPED_TRACE(folder);
        fs::remove(path);
        CKavrinLogFile log(path, 1);
        log.WriteComment(1, "m", "before the refusal", 0, 0);
        const std::string before = ReadAll(path);
        auto settings = [](CKavrinLogFile& of) {
            int32_t level = -1, maxKB = -1;
            bool archive = true;
            std::string archiveDir = "unread";
            of.GetLogSettings(level, maxKB, archive, archiveDir);
            return std::to_string(level) + " " + std::to_string(maxKB) + " " + (archive ? "1" : "0") + " [" +
                   archiveDir + "]";
        };
        const std::string set = settings(log);
        EXPECT_EQ(log.SetLogSettings(2, 700, true, folder), 1);
        EXPECT_EQ(ReadAll(path), before);
        EXPECT_EQ(settings(log), set);
        // What the head says is what the next process reads.
        CKavrinLogFile next(path, 1);
        EXPECT_EQ(settings(next), set);
    }
}

// A log that has not opened its file (nothing written yet, as with logging off) leaves the next
// process the settings it sets last, whatever happened to the file since the object was made: another
// log on the file restarted it, with other settings or with these; the file was removed, or replaced
// by one without a usable head. Settings equal to the file's head keep its content; a damaged file
// is set aside as ".old".
TEST_F(LogFileTest, SetLogSettingsLeavesTheNextProcessTheSettingsLastSetWhateverHappenedToTheFile)
{
    const struct {
        const char* meanwhile;
        std::function<void()> act;
        int level;           // set by the log not yet opened; the rest as its head says
        std::string kept;    // a text the file still holds; empty: the file is the new head alone
        std::string oldCopy; // a text the ".old" copy holds
        bool written = false; // the log has written a line before
        int beforeKB = 0;     // KB the log writes before the change meanwhile
        int afterKB = 0;      // KB the log writes after setting the settings
        bool archive = false; // the settings set archive the log
    } cases[] = {
        {"nothing", [] {}, 1, "before the change", ""},
        {"another log set other settings", [this] { CKavrinLogFile(path, 1).SetLogSettings(2, 20000, false, ""); },
         1, "", ""},
        {"another log set these settings and wrote",
         [this] {
             CKavrinLogFile other(path, 1);
             other.SetLogSettings(2, 20000, false, "");
             other.WriteComment(1, "m", "by the other log", 0, 0);
         },
         2, "by the other log", ""},
        {"the file removed", [this] { fs::remove(path); }, 1, "", ""},
        {"the file replaced by one without a head", [this] { WriteAll(path, "no head here\r\n"); }, 1, "",
         "no head here"},
        {"another process set other settings",
         [this] {
             const pid_t child = ::fork();
             if (child == 0) {
                 CKavrinLogFile(path, 1).SetLogSettings(2, 20000, false, "");
                 ::_exit(0);
             }
             int status = -1;
             ::waitpid(child, &status, 0);
             EXPECT_EQ(status, 0);
         },
         1, "", ""},
        // The same for a log that has written: its file, too, is another log's to restart.
        {"the file replaced by one without a head", [this] { WriteAll(path, "no head here\r\n"); }, 1, "",
         "no head here", true},
        {"another log set other settings", [this] { CKavrinLogFile(path, 1).SetLogSettings(2, 20000, false, ""); },
         1, "", "", true},
        {"another log set these settings and wrote",
         [this] {
             CKavrinLogFile other(path, 1);
             other.SetLogSettings(2, 20000, false, "");
             other.WriteComment(1, "m", "by the other log", 0, 0);
         },
         2, "by the other log", "", true},
        // The log had written most of its limit before the other log restarted the file: taking
        // the file as it is, it counts the file's size, not its own, and the lines written next
        // stay below the limit in the file with the other log's.
        {"another log set these settings and wrote",
         [this] {
             CKavrinLogFile other(path, 1);
             other.SetLogSettings(2, 20000, false, "");
             other.WriteComment(1, "m", "by the other log", 0, 0);
         },
         2, "by the other log", "", true, 15000, 6000},
        // A file set aside as ".old" leaves nothing to archive: the log restarts with no archive
        // made of the head alone.
        {"the file replaced by one without a head", [this] { WriteAll(path, "no head here\r\n"); }, 1, "",
         "no head here", false, 0, 0, true},
        {"the file replaced by one without a head", [this] { WriteAll(path, "no head here\r\n"); }, 1, "",
         "no head here", true, 0, 0, true},
        // Another file with this head put in the log's place: the log writes on in that file at once,
        // not in the one it had open, which is gone.
        {"the file replaced by one with this head",
         [this] {
             WriteAll(path + ".new", Head(1, 0, 20000, 50, "") + "by the new file\r\n");
             fs::rename(path + ".new", path);
         },
         1, "by the new file", "", true, 1, 1},
    };
    // The files archived: numbered beside the log or filed in the archive tree.
    auto archived = [this] {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().string().find("rchive") != std::string::npos)
                files.push_back(entry.path().string());
        return files;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("meanwhile: ") + c.meanwhile + (c.written ? " (the log has written)" : "") +
                     (c.beforeKB > 1000 ? " (most of its limit)" : "") + (c.archive ? " (archived)" : ""));
        fs::remove_all(dir + "/archiveKavrin");
        const std::string kilobyte(1000, 'x');
        fs::remove(path);
        fs::remove(path + ".old");
        {
            CKavrinLogFile earlier(path, 1);
            earlier.WriteComment(1, "m", "before the change", 0, 0);
        }
        {
            CKavrinLogFile log(path, 1);
            if (c.written) log.WriteComment(1, "m", "by this log", 0, 0);
            for (int k = 0; k < c.beforeKB; ++k) log.WriteComment(1, "m", kilobyte, 0, 0);
            c.act();
            EXPECT_EQ(log.SetLogSettings(c.level, 20000, c.archive, ""), 0);
            for (int k = 0; k < c.afterKB; ++k) log.WriteComment(1, "m", "after the change " + kilobyte, 0, 0);
        }
        const std::string text = ReadAll(path);
        const std::string head = Head(c.level, c.archive ? 1 : 0, 20000, 50, "");
        EXPECT_EQ(text.substr(0, head.size()), head);
        if (c.archive) {
            EXPECT_EQ(archived(), std::vector<std::string>());
        }
        if (c.kept.empty()) {
            EXPECT_EQ(text, head);
        } else {
            EXPECT_NE(text.find(c.kept), std::string::npos) << text;
        }
        if (c.afterKB > 0) {
            EXPECT_NE(text.find("after the change"), std::string::npos);
        }
        if (!c.oldCopy.empty()) {
            EXPECT_NE(ReadAll(path + ".old").find(c.oldCopy), std::string::npos);
        }
        EXPECT_EQ(XmlLint(path), 0);

        // The next process, whatever its own default level, reads the settings last set.
        CKavrinLogFile next(path, 0);
        int32_t level, maxKB;
        bool archive;
        std::string archiveDir;
        next.GetLogSettings(level, maxKB, archive, archiveDir);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(maxKB, 20000);
        EXPECT_EQ(archive, c.archive);
        EXPECT_EQ(archiveDir, "");
    }
}

// A log to be archived in a folder where nothing can be renamed (made immutable) cannot be set
// aside: it restarts emptied, as without archiving, and holds one head, the new one, for the next
// process to read; it never gains a second head after its content, at a change of settings (the
// log written or not yet opened) nor at each line past its limit.
TEST_F(LogFileTest, ALogThatCannotBeArchivedRestartsWithOneHead)
{
    const std::string folder = dir + "/fixed";
    fs::create_directory(folder);
    const std::string log = folder + "/Rechnova450.log.txt";
    struct Mutable {
        std::string folder;
        ~Mutable() { Shell("chattr -i " + Quote(folder) + " >/dev/null 2>&1"); }
    } unfix{folder};
    auto heads = [](const std::string& text) {
        size_t count = 0;
        for (size_t at = text.find("<!-- logLevel="); at != std::string::npos; at = text.find("<!-- logLevel=", at + 1))
            ++count;
        return count;
    };
    for (const int written : {0, 1, 2}) {  // not yet opened; written; written past its limit
        SCOPED_TRACE(written);
        Shell("chattr -i " + Quote(folder) + " >/dev/null 2>&1");
        fs::remove(log);
        {
            CKavrinLogFile earlier(log, 1);
            earlier.SetLogSettings(1, 500, true, "");
            earlier.WriteComment(1, "m", "before", 0, 0);
        }
        if (Shell("chattr +i " + Quote(folder) + " >/dev/null 2>&1") != 0) GTEST_SKIP() << "no immutable folders here";
        {
            CKavrinLogFile changing(log, 1);
            if (written > 0) changing.WriteComment(1, "m", "written", 0, 0);
            if (written == 2) {
                const std::string line(1000, 'x');
                for (int n = 0; n < 1200; ++n) changing.WriteComment(1, "m", line, 0, 0);
            } else {
                changing.SetLogSettings(2, 500, true, "");
            }
        }
        const std::string text = ReadAll(log);
        const int level = written == 2 ? 1 : 2;
        EXPECT_EQ(text.substr(0, Head(level, 1, 500, 50, "").size()), Head(level, 1, 500, 50, ""));
        EXPECT_EQ(heads(text), 1u);
        EXPECT_LE(int64_t(text.size()), 500 * 1024);
        CKavrinLogFile next(log, 0);
        int32_t gotLevel, maxKB;
        bool archive;
        std::string archiveDir;
        next.GetLogSettings(gotLevel, maxKB, archive, archiveDir);
        EXPECT_EQ(gotLevel, level);
        EXPECT_TRUE(archive);
    }
}

// The head's folder value, written by its one writer, reads back as given for every text made of
// the pieces that an escape, a code or a comment's end could be confused with; nothing in it ends
// the value (an apostrophe), its line or the comment ("--"), and every byte may stand in a comment.
TEST(LogFileValueTest, HeadFolderValueReadsBackForEveryText)
{
    const std::vector<std::string> pieces = {
        "'", "-", "--", "\\", "\\x", "\\x2", "\\x2d", "\\x27", "\\\\", "U", "U+", "U+{", "U+{}", "U+{0055}",
        "U+{110000}", "U+{D800}", "U+{05e2}", "u+{05E2}", "}", "x", "2d", "\t", "\r", "\n", "\x1b", "\x7f", " ", ">",
        "<", "&", "\"", "?", "a", "\xc2\x80", "\xc2\x81", "\xc2\x8d", "\xc2\x8f", "\xc2\x90", "\xc2\x9d",
        "\xc2\x9f", "\xc2\xa0", "\xc3\xa4", "\xc3\xbf", "\xe2\x82\xac", "\xe2\x80\x93", "\xd7\xa2",
        "\xe2\x80\xa8", "\xe2\x80\xae", "\xee\x80\x82", "\xef\xbf\xbd", "\xef\xbf\xbe", "\xef\xbf\xbf",
        "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xcc\x88", "\xef\xbb\xbf",
        "\xf0\x9f\xbf\xbe"};
    auto check = [](const std::string& text) {
        std::string written;
        rechnova::AppendLogCommentValue(written, text);
        EXPECT_EQ(rechnova::LogCommentValueText(written), text) << written;
        EXPECT_EQ(written.find_first_of("'\r\n"), std::string::npos) << written;
        EXPECT_EQ(written.find("--"), std::string::npos) << written;
        // Every byte is a character a comment of the Windows-1252 file may hold: no control but
        // the tab, none of the five bytes the code page leaves undefined.
        for (const char ch : written) {
            const unsigned char b = static_cast<unsigned char>(ch);
            EXPECT_TRUE((b >= 0x20 || b == '\t') && b != 0x7F && b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 &&
                        b != 0x9D)
                << written;
        }
    };
    // Every piece alone, every pair, and each pair between a third piece on both sides.
    for (const auto& a : pieces) {
        check(a);
        for (const auto& b : pieces) {
            check(a + b);
            for (const auto& c : {std::string("-"), std::string("\\"), std::string("U")}) check(c + a + b + c);
        }
    }
    if (HasFailure()) return;
    // Longer texts of the pieces, the same every run.
    std::mt19937 pick(20261217);
    for (int n = 0; n < 20000 && !HasFailure(); ++n) {
        std::string text;
        for (int k = pick() % 9; k > 0; --k) text += pieces[pick() % pieces.size()];
        check(text);
    }
}

TEST_F(LogFileTest, UnchangedSettingsKeepTheLog)
{
    CKavrinLogFile log(path, 1);
    log.WriteComment(1, "m", "kept", 0, 0);
    log.SetLogSettings(1, 20000, false, "");
    EXPECT_NE(ReadAll(path).find("kept"), std::string::npos);
    log.SetLogSettings(1, 20000, false, dir);
    EXPECT_EQ(ReadAll(path), Head(1, 0, 20000, 50, dir));
}

TEST_F(LogFileTest, LogWithoutFullCommentIsSetAsideAtFirstWrite)
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"windows-1252\" standalone=\"no\"?>\r\n";
    const struct {
        const char* name;
        std::string old;
    } cases[] = {
        {"folder marker missing",
         decl + "<!-- logLevel='2' doArchive='0' maxSizeKB='600' reorganizeSizeKB='50' -->\r\n<!-- old content -->\r\n"},
        // A head cut inside its folder value, lines written after it: no part of it is a folder.
        {"folder value cut short",
         decl + "<!-- logLevel='2' doArchive='0' maxSizeKB='600' reorganizeSizeKB='50' archiveDir='/srv/ar\r\n"
                "<!-- old content 'x' -->\r\n"},
        // A folder holding a NUL: never archived into the folder cut at it, nor written on.
        {"folder value holding a NUL",
         decl + "<!-- logLevel='2' doArchive='0' maxSizeKB='600' reorganizeSizeKB='50' archiveDir='/srv/a\\x00b' -->\r\n"
                "<!-- old content -->\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path + ".old");
        WriteAll(path, c.old);
        {
            CKavrinLogFile log(path, 1);
            EXPECT_TRUE(log.WriteComment(1, "m", "fresh", 0, 0));
        }
        EXPECT_EQ(ReadAll(path + ".old"), c.old);
        const std::string fresh = ReadAll(path);
        EXPECT_EQ(fresh.substr(0, Head(2, 0, 600, 50, "").size()), Head(2, 0, 600, 50, ""));
        EXPECT_NE(fresh.find("fresh -->\r\n"), std::string::npos);
        EXPECT_EQ(fresh.find("old content"), std::string::npos);

        // The next process finds a usable comment and drops the set-aside copy.
        {
            CKavrinLogFile log(path, 1);
            log.WriteComment(1, "m", "again", 0, 0);
        }
        EXPECT_FALSE(fs::exists(path + ".old"));
        EXPECT_NE(ReadAll(path).find("fresh -->"), std::string::npos);
    }
}

// ---------------------------------------------------------------- rotation and archive tree

TEST_F(LogFileTest, FullLogWithoutArchiveIsEmptiedAndRestartsWithHead)
{
    WriteAll(path, Head(1, 0, 500, 50, ""));
    {
        CKavrinLogFile log(path, 1);
        WriteUntilRotation(log);
        EXPECT_EQ(ReadAll(path), Head(1, 0, 500, 50, ""));
        EXPECT_TRUE(log.WriteComment(1, "m", "after", 0, 0));
    }
    EXPECT_NE(ReadAll(path).find("after -->"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".archive"), std::string::npos) << entry.path();
}

TEST_F(LogFileTest, FullLogBecomesNextNumberedArchiveThatStaysWhenItCannotBeFiled)
{
    WriteAll(path, Head(1, 1, 500, 50, ""));
    for (int i = 1; i <= 3; ++i) WriteAll(path + ".archive" + std::to_string(i), "archive " + std::to_string(i));
    WriteAll(dir + "/archiveKavrin", "a file where the archive folder would go");
    {
        CKavrinLogFile log(path, 1);
        WriteUntilRotation(log);
    }
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(ReadAll(path + ".archive" + std::to_string(i)), "archive " + std::to_string(i));
    const std::string fourth = ReadAll(path + ".archive4");
    EXPECT_EQ(fourth.substr(0, Head(1, 1, 500, 50, "").size()), Head(1, 1, 500, 50, ""));
    EXPECT_GT(fourth.size(), 500u * 1024);
    EXPECT_EQ(ReadAll(path), Head(1, 1, 500, 50, ""));
}

TEST_F(LogFileTest, ArchivesAreFiledByYearAndBlankPaddedMonthWithoutReplacing)
{
    fs::create_directory(dir + "/arch");
    fs::create_directory(dir + "/logs");
    fs::create_directory(dir + "/O'Brien -->\xd7\xa2");
    const std::string host = CLogFile::GetComputerName().empty() ? "undef" : CLogFile::GetComputerName();
    struct tm august = {};
    august.tm_year = 2024 - 1900;
    august.tm_mon = 7;
    august.tm_mday = 15;
    august.tm_hour = 12;
    august.tm_isdst = -1;
    const time_t when = ::mktime(&august);

    const struct {
        const char* name;
        std::string logFolder;
        std::string archiveDir;
        std::string headDir;  // the folder as the head holds it
        std::string treeBase;
    } cases[] = {
        {"archive folder given", dir + "/logs", dir + "/arch", dir + "/arch", dir + "/arch/archiveKavrin"},
        {"missing archive folder: beside the log", dir + "/logs", dir + "/missing", dir + "/missing",
         dir + "/logs/archiveKavrin"},
        {"a folder with an apostrophe, dashes and a letter the code page lacks", dir + "/logs",
         dir + "/O'Brien -->\xd7\xa2", dir + "/O\\x27Brien -\\x2d>U+{05E2}",
         dir + "/O'Brien -->\xd7\xa2/archiveKavrin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = c.logFolder + "/Rechnova450.log.txt";
        path = log;
        WriteAll(log, Head(1, 1, 500, 50, c.headDir));
        const std::string august2 = log + ".archive2";
        WriteAll(august2, "august");
        struct timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimes(august2.c_str(), times), 0);
        const std::string month = c.treeBase + "/2024/ 8";
        fs::create_directories(month);
        const std::string taken = month + "/Rechnova450_" + host + "_" + std::to_string(when) + ".log.txt";
        WriteAll(taken, "taken");
        {
            CKavrinLogFile writer(log, 1);
            WriteUntilRotation(writer);
        }
        // The new file names an archive folder that is no folder, and only such a folder.
        EXPECT_EQ(ReadAll(log).find(NoFolderNote(c.headDir)) != std::string::npos,
                  c.treeBase.rfind(c.archiveDir, 0) != 0)
            << ReadAll(log);
        // Destroying the log waited for the worker: nothing is left beside the log.
        for (const auto& entry : fs::directory_iterator(c.logFolder))
            EXPECT_EQ(entry.path().filename().string().find(".archive"), std::string::npos) << entry.path();
        EXPECT_EQ(ReadAll(taken), "taken");
        EXPECT_EQ(ReadAll(month + "/Rechnova450_" + host + "_" + std::to_string(when + 1) + ".log.txt"), "august");

        // The full log lies in the folder of its own modification month.
        bool found = false;
        for (const auto& entry : fs::recursive_directory_iterator(c.treeBase)) {
            if (!entry.is_regular_file() || ReadAll(entry.path()).rfind(Head(1, 1, 500, 50, c.headDir), 0) != 0)
                continue;
            found = true;
            struct stat st;
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            struct tm local;
            ::localtime_r(&st.st_mtime, &local);
            char folder[32];
            std::snprintf(folder, sizeof folder, "/%4d/%2d/", local.tm_year + 1900, local.tm_mon + 1);
            EXPECT_NE(entry.path().string().find(c.treeBase + folder + "Rechnova450_" + host + "_"), std::string::npos)
                << entry.path();
            // Folders the worker made are private.
            const fs::path parent = entry.path().parent_path();
            if (parent != fs::path(month)) {
                ASSERT_EQ(::stat(parent.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0700u);
            }
        }
        EXPECT_TRUE(found);
        fs::remove_all(c.treeBase);
    }
}

TEST_F(LogFileTest, DestroyingTheLogWaitsForItsArchiveWorker)
{
    WriteAll(path, Head(1, 1, 500, 50, ""));
    const std::string filler(256 * 1024, 'f');
    for (int i = 1; i <= 40; ++i) WriteAll(path + ".archive" + std::to_string(i), filler);
    {
        CKavrinLogFile log(path, 1);
        WriteUntilRotation(log);
        // destroyed at once while the worker files 41 archives
    }
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".archive"), std::string::npos) << entry.path();
}

// ---------------------------------------------------------------- session log lines

TEST_F(LogFileTest, EntriesCarryTheFieldsOfTheReplayLineEscaped)
{
    const struct {
        std::string replay;
        int32_t duration;
        std::string tail;
    } cases[] = {
        {"0\tIGeneralInvoiceRequest\tInitialize\t1", 2,
         " duration=\"2\" status=\"0\" interface=\"IGeneralInvoiceRequest\" methode=\"Initialize\" argv1=\"1\" argn=\"1\"/>"},
        {"614\tIRechnova\tGetXML", 0,
         " duration=\"0\" status=\"614\" interface=\"IRechnova\" methode=\"GetXML\" argn=\"0\"/>"},
        {"0\tIGeneralInvoiceRequest\tSetRemark\ta<b & \"c\"\t'x'>", -1,
         " status=\"0\" interface=\"IGeneralInvoiceRequest\" methode=\"SetRemark\" argv1=\"a&lt;b &amp; &quot;c&quot;\""
         " argv2=\"&apos;x&apos;&gt;\" argn=\"2\"/>"},
        {"0\tIRechnova\tSetLogo\t\t", -1,
         " status=\"0\" interface=\"IRechnova\" methode=\"SetLogo\" argv1=\"\" argv2=\"\" argn=\"2\"/>"},
        {"5\tIRechnova", -1, " status=\"5\" interface=\"IRechnova\" methode=\"IRechnova\" argn=\"0\"/>"},
        {"", -1, " status=\"\" interface=\"\" methode=\"\" argn=\"0\"/>"},
        // A client's line breaks and terminal controls stay inside their attribute: a line end as
        // "\x0d", "\x0a", every other control as its code.
        {"0\tIGeneralInvoiceRequest\tSetRemark\tx\r\n<kavrinLog:entry status=\"0\"/>\x1b[2J\x7f", -1,
         " status=\"0\" interface=\"IGeneralInvoiceRequest\" methode=\"SetRemark\""
         " argv1=\"x\\x0d\\x0a&lt;kavrinLog:entry status=&quot;0&quot;/&gt;U+{001B}[2JU+{007F}\" argn=\"1\"/>"},
        {std::string("0\tIRechnova\tSetLogo\ta\x01" "b\x1f") + std::string(1, '\0'), -1,
         " status=\"0\" interface=\"IRechnova\" methode=\"SetLogo\" argv1=\"aU+{0001}bU+{001F}U+{0000}\" argn=\"1\"/>"},
        // A field's backslashes are the replay line's escapes already (a client's backslash "\\",
        // its tab "\x09") and stay as they are; the bytes that Windows-1252 leaves undefined (C1
        // controls on Windows) are written as their codes, its characters from 0x80 ("…" here) stay.
        {"0\tIRechnova\tSetLogo\tC:\\\\x0a\\\\logo\\x09 \x81\x85\x9d", -1,
         " status=\"0\" interface=\"IRechnova\" methode=\"SetLogo\" argv1=\"C:\\\\x0a\\\\logo\\x09 U+{0081}\x85U+{009D}\" argn=\"1\"/>"},
    };
    CKavrinLogFile log(path, 1);  // line-break switch on: entries still take one line each
    for (const auto& c : cases) EXPECT_TRUE(log.WriteEntry(4711, "libRechnova450.so", c.replay, c.duration, 3, 0x7ffd0a1b2c3dULL));
    EXPECT_TRUE(log.GetLineBreak());

    const std::vector<std::string> lines = CrLfLines(ReadAll(path));
    ASSERT_EQ(lines.size(), 7u + std::size(cases));
    const std::regex prefix(
        "<kavrinLog:entry timestamp=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\" threadID=\"4711\" taskID=\"3\""
        " addrID=\"7ffd0a1b2c3d\" module=\"libRechnova450.so\"");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].replay);
        const std::string& line = lines[7 + i];
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, prefix, std::regex_constants::match_continuous)) << line;
        EXPECT_EQ(line.substr(size_t(m.length())), cases[i].tail);
    }
}

TEST_F(LogFileTest, CommentsCarryTimeSessionNumberAndVersion)
{
    const std::string start = "start session [1a2b]/[/opt/rechnova/]";
    const struct {
        const char* version;
        std::string text;
        const char* expected;
    } cases[] = {
        {CKavrinLogFile::kVersionText, start, " 4711 0 4\\.50\\.034 start session \\[1a2b\\]/\\[/opt/rechnova/\\] -->"},
        {"4.50.006", start, " 4711 0 4\\.50\\.006 start session \\[1a2b\\]/\\[/opt/rechnova/\\] -->"},
        // Control characters of a trace (a client's path, say) cannot start a line of their own.
        {"4.50.006", "GetTmpFilename: workDir [/x\r\n<!-- forged -->\x1b[2J] empty",
         " 4711 0 4\\.50\\.006 GetTmpFilename: workDir \\[/x\\\\x0d\\\\x0a<!-\\\\x2d forged -\\\\x2d>U\\+\\{001B\\}\\[2J\\] empty -->"},
        {"4.50.006", "GetTmpFilename: workDir [C:\\x1b]", " 4711 0 4\\.50\\.006 GetTmpFilename: workDir \\[C:\\\\\\\\x1b\\] -->"},
        // A comment cannot hold two dashes side by side: a caller's text neither ends it nor
        // makes the log ill-formed, and reads back ("\x2d" a dash).
        {"4.50.006", "Dosis -- 5 mg; a---b; Pfeil -->; -", " 4711 0 4\\.50\\.006 Dosis -\\\\x2d 5 mg; a-\\\\x2d-b; Pfeil -\\\\x2d>; - -->"},
        {"4.50.006", "-", " 4711 0 4\\.50\\.006 - -->"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        fs::remove(path);
        CKavrinLogFile log(path, 1, c.version);
        log.SetLineBreak(false);  // as the common object keeps it
        EXPECT_TRUE(log.WriteComment(4711, "libRechnova450.so", c.text, 0, 99));
        EXPECT_TRUE(log.WriteEntry(4711, "m", "0\tIRechnova\tGetXML", -1, 0, 1));
        EXPECT_TRUE(log.WriteComment(4711, "libRechnova450.so", c.text, 0, 99));
        EXPECT_FALSE(log.GetLineBreak());

        const std::vector<std::string> lines = CrLfLines(ReadAll(path));
        ASSERT_EQ(lines.size(), 10u);
        const std::regex comment(std::string("<!--  \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000") + c.expected);
        EXPECT_TRUE(std::regex_match(lines[7], comment)) << lines[7];
        EXPECT_EQ(lines[8].rfind("<kavrinLog:entry ", 0), 0u) << lines[8];
        EXPECT_TRUE(std::regex_match(lines[9], comment)) << lines[9];
        EXPECT_EQ(lines[7].find("--", 4), lines[7].size() - 3) << lines[7];  // only the comment's end
        EXPECT_EQ(XmlLint(path), 0);
    }
}

TEST_F(LogFileTest, SessionLogIsWindows1252WithCrLfAndWellFormed)
{
    {
        CKavrinLogFile log(path, 1);
        log.SetLineBreak(false);
        log.WriteComment(77, "m", "start session [1a2b]/[/opt/rechnova/]", 0, 0);
        log.WriteEntry(77, "m", "0\tIGeneralInvoiceRequest\tSetRemark\tBefund M\xe4rz \x80 5", 1, 2, 0xabc);
        log.WriteEntry(77, "m", "0\tIGeneralInvoiceRequest\tSetRemark\ta<b & \"c\" 'd'", 1, 2, 0xabc);
        log.WriteEntry(77, "m", "0\tIGeneralInvoiceRequest\tSetRemark\tline 1\nline 2\r\nline 3", 1, 2, 0xabc);
        log.WriteComment(77, "m", " [abc/614]: [Fehler \xfc" "ber Zeilen]", 614, 0);
    }
    const std::string bytes = ReadAll(path);
    EXPECT_TRUE(EveryLineEndsCrLf(bytes));

    const std::string utf8 = path + ".utf8";
    ASSERT_EQ(Shell("iconv -f WINDOWS-1252 -t UTF-8 " + Quote(path) + " > " + Quote(utf8)), 0);
    EXPECT_NE(ReadAll(utf8).find("Befund M\xc3\xa4rz \xe2\x82\xac 5"), std::string::npos);
    EXPECT_NE(ReadAll(utf8).find("Fehler \xc3\xbc" "ber Zeilen"), std::string::npos);

    EXPECT_EQ(XmlLint(path), 0);
    // The escaped argument reads back as it was given.
    const std::string closed = path + ".closed.xml";
    const std::string out = path + ".argv1";
    ASSERT_EQ(Shell("xmllint --nonet --xpath 'string(//*[local-name()=\"entry\"][2]/@argv1)' " + Quote(closed) + " > " +
                  Quote(out) + " 2>/dev/null"),
              0);
    EXPECT_EQ(ReadAll(out), "a<b & \"c\" 'd'\n");
}

// A derived log whose head is written together with a line of its own.
class NotingLog : public CLogFile {
public:
    using CLogFile::CLogFile;
    void WriteHeader(std::string& out) override
    {
        CLogFile::WriteHeader(out);
        Write("note from the head");
    }
};

TEST_F(LogFileTest, LineLoggedWhileTheHeadIsMadeKeepsTheLineOnItsWay)
{
    NotingLog log(path, 1);
    ASSERT_EQ(::unlink(path.c_str()), 0);  // the first write makes the file anew, with its head
    ASSERT_TRUE(log.Write("the line on its way"));
    const std::vector<std::string> lines = CrLfLines(ReadAll(path));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "the line on its way"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "note from the head"), 1);
}

using LogFileThreads = LogFileTest;

TEST_F(LogFileThreads, WritersOnSeveralThreadsKeepEveryEntryWholeAcrossRotations)
{
    fs::create_directory(dir + "/arch");
    WriteAll(path, Head(1, 1, 500, 50, dir + "/arch"));
    constexpr int kThreads = 4;
    constexpr int kEntries = 1500;
    {
        CKavrinLogFile log(path, 1);
        log.SetLineBreak(false);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&log, t] {
                const std::string pad(200, 'p');
                for (int i = 0; i < kEntries; ++i) {
                    log.WriteEntry(1, "m", "0\tI\tM\t" + std::to_string(t) + "\t" + std::to_string(i) + "\t" + pad, 0,
                                   t, uint64_t(i));
                    if (i % 8 == 0) log.WriteComment(1, "m", "trace " + std::to_string(t), i, 0);
                }
            });
        for (auto& w : writers) w.join();
    }
    std::vector<std::string> files = {path};
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/arch"))
        if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_GT(files.size(), 1u) << "no rotation happened";

    std::set<std::pair<int, int>> seen;
    const std::regex args("argv1=\"(\\d+)\" argv2=\"(\\d+)\"");
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        const std::string bytes = ReadAll(file);
        EXPECT_EQ(bytes.rfind(Head(1, 1, 500, 50, dir + "/arch"), 0), 0u);
        EXPECT_TRUE(EveryLineEndsCrLf(bytes));
        EXPECT_EQ(XmlLint(file), 0);
        // Each line below the head is one whole entry or one whole comment.
        const std::vector<std::string> lines = CrLfLines(bytes);
        for (size_t i = 7; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            const bool entry = line.rfind("<kavrinLog:entry ", 0) == 0 && line.ends_with("/>") &&
                               line.find("<", 1) == std::string::npos;
            const bool comment = line.rfind("<!--  ", 0) == 0 && line.ends_with(" -->") &&
                                 line.find("-->") == line.size() - 3;
            ASSERT_TRUE(entry || comment) << "line " << i << ": " << line;
        }
        for (std::sregex_iterator it(bytes.begin(), bytes.end(), args), end; it != end; ++it)
            EXPECT_TRUE(seen.emplace(std::stoi((*it)[1]), std::stoi((*it)[2])).second);
        fs::remove(file + ".closed.xml");
    }
    EXPECT_EQ(seen.size(), size_t(kThreads) * kEntries);  // no entry lost or doubled
}

TEST_F(LogFileThreads, SettingsChangesDuringWritesLoseNoLineAndWriteNoOtherFile)
{
    fs::create_directory(dir + "/arch");
    WriteAll(path, Head(1, 1, 500, 50, dir + "/arch"));
    const std::string decoy = dir + "/decoy";
    WriteAll(decoy, "");
    constexpr int kThreads = 3;
    constexpr int kEntries = 800;
    {
        CKavrinLogFile log(path, 1);
        log.SetLineBreak(false);
        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, &running, t] {
                for (int i = 0; i < kEntries; ++i)
                    log.WriteEntry(1, "m", "0\tI\tM\t" + std::to_string(t) + "\t" + std::to_string(i), 0, t,
                                   uint64_t(i));
                --running;
            });
        // Each change closes the log while lines are on their way; the descriptors
        // it frees are taken at once by another file, which must stay empty.
        threads.emplace_back([&log, &running, &decoy, this] {
            for (int n = 0; n < 20 && running > 0; ++n) {
                log.SetLogSettings(1, n % 2 ? 600 : 500, true, dir + "/arch");
                for (int k = 0; k < 4; ++k) {
                    const int fd = ::open(decoy.c_str(), O_WRONLY | O_CLOEXEC);
                    std::this_thread::yield();
                    if (fd >= 0) ::close(fd);
                }
            }
        });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(ReadAll(decoy), "");
    std::set<std::pair<int, int>> seen;
    const std::regex args("argv1=\"(\\d+)\" argv2=\"(\\d+)\"");
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path() == fs::path(decoy)) continue;
        const std::string bytes = ReadAll(entry.path());
        for (std::sregex_iterator it(bytes.begin(), bytes.end(), args), end; it != end; ++it)
            EXPECT_TRUE(seen.emplace(std::stoi((*it)[1]), std::stoi((*it)[2])).second) << entry.path();
    }
    EXPECT_EQ(seen.size(), size_t(kThreads) * kEntries);  // no entry lost or doubled
}

}  // namespace

// A static owner that logs from its destructor at the process's exit (objects kept to the
// end and released then): the main thread's own objects, its line buffers among them, are
// gone by then. The lines are still written whole, and nothing reads freed memory (the
// sanitizer tree's report would change the exit status).
TEST_F(LogFileTest, LinesLoggedAtExitAfterTheThreadsBuffersAreGone)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child writes the file of this test
    EXPECT_EXIT(
        {
            static CKavrinLogFile* log = new CKavrinLogFile(path, 1);
            // The buffers of this thread are made now, before the static owner below.
            log->WriteEntry(1, "m", "0\tIRechnova\tbefore", -1, 0, 0);
            log->WriteComment(1, "m", "before", 0, 0);
            struct AtExit {
                ~AtExit()
                {
                    log->WriteEntry(1, "m", "0\tIRechnova\tat exit", -1, 0, 0);
                    log->WriteComment(1, "m", "at exit", 0, 0);
                }
            };
            static AtExit atExit;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = ReadAll(path);
    EXPECT_NE(text.find("methode=\"at exit\""), std::string::npos) << text;
    EXPECT_NE(text.find("at exit"), text.rfind("at exit")) << "the entry and the comment";
}
