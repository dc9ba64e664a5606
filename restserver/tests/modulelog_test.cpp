// Module log lines and the rotating log file with its yearly archive.
#include "modulelogfile.h"
#include "rotatinglogfile.h"
#include "resttest.h"

#include <rechnova/logfile.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <regex>
#include <thread>

namespace rechnova::rest {
namespace {

using test::ReadFileText;

class ModuleLogTest : public test::RestTest {
protected:
    // The lines of the log file after its 11-line header.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::string text = ReadFileText(LogFile());
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines.size() > 11 ? std::vector<std::string>(lines.begin() + 11, lines.end())
                                 : std::vector<std::string>();
    }
    static int Year() {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        return local.tm_year + 1900;
    }
};

TEST_F(ModuleLogTest, NewFileHasTheHeaderAndCrLfLines) {
    {
        CRotatingLogFile file(LogFile(), -4000, 50, true, "");
        ASSERT_TRUE(file.Write("first 100% line"));
    }
    const std::string text = ReadFileText(LogFile());
    const std::string expected =
        "<?xml version=\"1.0\" standalone=\"no\"?>\r\n<!--\r\n" + std::string(56, '=') +
        "\r\n\t<MAX_SIZE=4000>\t<REORG_SIZE=50>\r\n     first line: maximum Size in KB, reorg Size in KB\r\n" +
        std::string(56, '=') + "\r\n-->\r\n<moduleLog:log xmlns:ModuleLog=\"http://www.kavrin.ch/xsd/ModuleLog\" \r\n" +
        std::string(22, ' ') + "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n" + std::string(14, ' ') +
        "xsi:schemaLocation=\"http://www.kavrin.ch/xsd/ModuleLog\r\n" + std::string(22, ' ') +
        "ModuleLog.xsd\">\r\nfirst 100% line\r\n";
    EXPECT_EQ(text, expected);
}

TEST_F(ModuleLogTest, LinesAreCutAfter1023Characters) {
    // Around the cut, and far past it: a line keeps at most 1023 characters, then CR LF.
    struct Case {
        size_t length;
        size_t kept;
    };
    const Case cases[] = {{0, 0}, {1022, 1022}, {1023, 1023}, {1024, 1023}, {100000, 1023}};
    std::string expected;
    {
        CRotatingLogFile file(LogFile(), 4000, 50, true, "");
        for (const Case& c : cases) {
            const std::string line(c.length, 'x');
            ASSERT_TRUE(file.Write(line)) << c.length;
            expected += line.substr(0, c.kept) + "\r\n";
        }
    }
    const std::string text = ReadFileText(LogFile());
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST_F(ModuleLogTest, SizesFallBackToTheirDefaults) {
    EXPECT_EQ(CRotatingLogFile(LogFile(), 0, 0, true, "").MaxBytes(), 4096000);
    CRotatingLogFile tooBig(LogFile(), 100, 200, true, "");
    EXPECT_EQ(tooBig.MaxBytes(), 4096000);
    EXPECT_EQ(tooBig.ReorgBytes(), 51200);
}

TEST_F(ModuleLogTest, FullFileMovesIntoTheYearFolderUnderTheNextNumber) {
    const std::string yearFolder = DataDir() + "/archive/" + std::to_string(Year()) + "/";
    std::filesystem::create_directories(yearFolder);
    for (int n = 1; n <= 4; ++n) test::WriteFileText(yearFolder + "RechnovaServer450_00" + std::to_string(n) + ".log.txt", "old");
    test::WriteFileText(LogFile(), std::string(4096001, 'x'));
    {
        CRotatingLogFile file(LogFile(), -4000, 50, true, DataDir() + "/archive/");
        ASSERT_TRUE(file.Write("after rotation"));
    }
    EXPECT_EQ(std::filesystem::file_size(yearFolder + "RechnovaServer450_005.log.txt"), 4096001u);
    const std::string fresh = ReadFileText(LogFile());
    EXPECT_EQ(fresh.rfind("<?xml", 0), 0u);
    EXPECT_NE(fresh.find("after rotation\r\n"), std::string::npos);
    EXPECT_LT(fresh.size(), 2000u);

    // At exactly the limit nothing moves.
    test::WriteFileText(LogFile(), std::string(4096000, 'x'));
    {
        CRotatingLogFile file(LogFile(), -4000, 50, true, DataDir() + "/archive/");
        ASSERT_TRUE(file.Write("x"));
    }
    EXPECT_FALSE(std::filesystem::exists(yearFolder + "RechnovaServer450_006.log.txt"));
}

// A full file that cannot be moved into the archive (here its year folder is
// taken by a file) is written on: the line is kept, the writer not brought down.
TEST_F(ModuleLogTest, FullFileThatCannotBeArchivedIsWrittenOn) {
    std::filesystem::create_directories(DataDir() + "/archive");
    test::WriteFileText(DataDir() + "/archive/" + std::to_string(Year()), "no folder");
    test::WriteFileText(LogFile(), std::string(2049, 'x'));
    {
        CRotatingLogFile file(LogFile(), 2, 1, true, DataDir() + "/archive/");
        EXPECT_TRUE(file.Write("first"));
        EXPECT_TRUE(file.Write("second"));
    }
    EXPECT_EQ(ReadFileText(LogFile()), std::string(2049, 'x') +
                                           "<!-- **** CAUTION the log could not be archived (no free name, or the "
                                           "archive folder refuses it): it is written on -->\r\nfirst\r\nsecond\r\n");
}

// An archive is never replaced: past "_999" the numbers grow longer, and every
// archive there keeps what it held.
TEST_F(ModuleLogTest, RotationPastTheThreeDigitNumbersReplacesNoArchive) {
    const std::string yearFolder = DataDir() + "/archive/" + std::to_string(Year()) + "/";
    struct Case {
        int present;  // _001 ... _<present> are there
        const char* expected;
    };
    const Case cases[] = {{999, "_1000"}, {1000, "_1001"}};
    for (const Case& c : cases) {
        std::filesystem::remove_all(DataDir() + "/archive");
        std::filesystem::create_directories(yearFolder);
        for (int n = 1; n <= c.present; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "_%03d.log.txt", n);
            test::WriteFileText(yearFolder + "RechnovaServer450" + name, "old " + std::to_string(n));
        }
        test::WriteFileText(LogFile(), std::string(2049, 'x'));
        {
            CRotatingLogFile file(LogFile(), 2, 1, true, DataDir() + "/archive/");
            ASSERT_TRUE(file.Write("after rotation"));
        }
        EXPECT_EQ(ReadFileText(yearFolder + "RechnovaServer450" + c.expected + ".log.txt"), std::string(2049, 'x'))
            << c.present;
        EXPECT_EQ(ReadFileText(yearFolder + "RechnovaServer450_999.log.txt"), "old 999") << c.present;
        EXPECT_NE(ReadFileText(LogFile()).find("after rotation\r\n"), std::string::npos) << c.present;
    }
}

// The two logs the server writes (its module log, the engine's session log),
// each opened by a writer of its own.
struct LogKind {
    const char* what;
    const char* head;  // how a new file begins
    std::function<std::function<bool(const std::string&)>(const std::string&)> open;
};
const LogKind kLogs[] = {
    {"module log", "<!--\r\n====",
     [](const std::string& path) {
         auto file = std::make_shared<CRotatingLogFile>(path, 4000, 50, true, "");
         return std::function<bool(const std::string&)>([file](const std::string& text) { return file->Write(text); });
     }},
    {"session log", "<?xml",
     [](const std::string& path) {
         auto file = std::make_shared<CLogFile>(path, 1);
         return std::function<bool(const std::string&)>([file](const std::string& text) { return file->Write(text); });
     }},
};

// Runs `body` in a child process (its limits and mounts are its own); its exit status.
int InChild(const std::string& errors, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::signal(SIGXFSZ, SIG_IGN);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A full disk (a small file system of the test's own, filled): a line that
// would go out torn is cut back to the file's size before it, so that the log
// holds whole lines only; the lost lines are counted, told once on stderr, and
// the next line written is preceded by a note of how many and why.
TEST_F(ModuleLogTest, LinesThatCannotBeWrittenAreCutBackCountedAndTold) {
    const std::string line(1000, 'x');
    for (const LogKind& log : kLogs) {
        SCOPED_TRACE(log.what);
        const std::string disk = m_root + "/disk-" + std::to_string(&log - kLogs);
        std::filesystem::create_directories(disk);
        const std::string path = disk + "/log.txt";
        const std::string errors = m_root + "/" + log.what + ".stderr";
        const std::string copy = m_root + "/" + log.what + ".txt";
        const int status = InChild(errors, [&] {
            if (::unshare(CLONE_NEWNS) != 0) return 10;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
                return 11;
            auto write = log.open(path);
            if (!write("first line")) return 3;
            // Every free page taken: what the log's last page still holds is all that can be written.
            const int filler = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(512, 'f');
            while (::write(filler, block.data(), block.size()) > 0) {
            }
            while (::write(filler, "f", 1) > 0) {
            }
            ::close(filler);
            int written = 0;
            while (written < 100 && write("c3x297N" + std::to_string(written) + line)) ++written;
            int lost = 1;
            for (int i = 0; i < 3; ++i) lost += write("c3x297N" + std::to_string(written + 1 + i) + line) ? 0 : 1;
            ::unlink((disk + "/filler").c_str());
            const bool after = write("the line after");
            std::filesystem::copy_file(path, copy);
            return written > 0 && written < 100 && lost == 4 && after ? 0 : 5;
        });
        ASSERT_NE(status, 10) << "no mount namespace of the test's own";
        ASSERT_EQ(status, 0);
        const std::string text = ReadFileText(copy);
        // Every line is whole: no piece of the line that met the full disk is left.
        for (size_t pos = text.find("c3x297N"); pos != std::string::npos; pos = text.find("c3x297N", pos + 1)) {
            const size_t end = text.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(text.substr(end - line.size(), line.size()), line) << text.substr(pos, 20);
        }
        EXPECT_NE(text.find("x\r\n<!-- **** 4 line(s) could not be written to this log: No space left on device "
                            "-->\r\nthe line after\r\n"),
                  std::string::npos)
            << text.substr(text.size() > 300 ? text.size() - 300 : 0);
        const std::string told = ReadFileText(errors);
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
        EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
    }
}

// Under the process's file-size limit the log starts a new file before a line
// could meet the limit (its bound is the smaller of its own and the limit less
// its longest line): no line is lost. A line longer than any before that the
// limit refuses starts a new file too, and the note of its loss lands there.
TEST_F(ModuleLogTest, UnderTheFileSizeLimitTheLogRotatesInsteadOfLosingLines) {
    for (const LogKind& log : kLogs) {
        SCOPED_TRACE(log.what);
        const std::string path = m_root + "/" + log.what + ".txt";
        const std::string errors = m_root + "/" + log.what + ".stderr";
        const bool session = std::string(log.what) == "session log";
        const int status = InChild(errors, [&] {
            if (!log.open(path)("first line")) return 3;
            struct stat info {};
            ::stat(path.c_str(), &info);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(info.st_size) + 3000;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
            // The log opened again, as a server started under the limit opens it.
            auto write = log.open(path);
            for (int i = 0; i < 60; ++i)
                if (!write("line " + std::to_string(i) + " " + std::string(90, 'y'))) return 10 + i % 100;
            if (session) {
                if (write(std::string(3500, 'z'))) return 6;  // more than the limit leaves
                if (!write("the line after")) return 7;
            }
            return 0;
        });
        ASSERT_EQ(status, 0);
        const std::string text = ReadFileText(path);
        if (session) {
            EXPECT_NE(text.find("<!-- **** 1 line(s) could not be written to this log: File too large -->\r\nthe line "
                                "after\r\n"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_NE(text.find("line 59 "), std::string::npos);
            const std::string archived = m_root + "/archive/" + std::to_string(Year()) + "/module log.txt_001.log.txt";
            EXPECT_NE(ReadFileText(archived).find("line 0 "), std::string::npos);
        }
    }
}

// In a process that meets the file-size limit by its writes (a server: SIGXFSZ
// ignored for good) no limit is read before a line: a line that meets a limit
// lowered since the last one goes whole into a new file (the full one archived
// or emptied, as at its bound), nothing of it left in the full file, nothing
// counted or told. A limit so low that no line fits after a new file's head
// loses the line, counted, told once, and noted before the next line written.
TEST_F(ModuleLogTest, ALineThatMeetsALoweredFileSizeLimitGoesWholeIntoANewFile) {
    const struct {
        const char* what;
        int64_t past;  // the limit this far past the file's end
        bool fits;     // a line fits below the limit after a new file's head (else: the head and 20 bytes)
    } cases[] = {
        {"the limit within the next line", 10, true},
        {"the limit below the file's end", -150, true},
        {"no line fits after a head", 0, false},
    };
    const std::string line = "c3x297N the line that meets the limit " + std::string(90, 'z');
    for (const LogKind& log : kLogs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(log.what) + ", " + c.what);
            const std::string name = std::string(log.what) + " " + std::to_string(&c - cases) + ".txt";
            const std::string path = m_root + "/" + name;
            const std::string errors = path + ".stderr";
            const int status = InChild(errors, [&] {
                if (!sys::MeetFileSizeLimitByWrites()) return 3;
                auto write = log.open(path);
                int64_t head = 0;
                for (int i = 0; i < 5; ++i) {
                    const std::string text = "line " + std::to_string(i) + " " + std::string(90, 'y');
                    if (!write(text)) return 4;
                    if (i == 0) head = int64_t(std::filesystem::file_size(path)) - int64_t(text.size() + 2);
                }
                rlimit limit{};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                const rlimit saved = limit;
                limit.rlim_cur = rlim_t(c.fits ? int64_t(std::filesystem::file_size(path)) + c.past : head + 20);
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
                const bool written = write(line);
                ::setrlimit(RLIMIT_FSIZE, &saved);
                if (!write("the line after")) return 6;
                return written == c.fits ? 0 : 7;
            });
            ASSERT_EQ(status, 0);
            const std::string text = ReadFileText(path);
            const std::string told = ReadFileText(errors);
            EXPECT_EQ(text.rfind(log.head, 0), 0u) << text;
            EXPECT_EQ(text.find("line 4 "), std::string::npos) << text;  // a new file
            if (c.fits) {
                EXPECT_NE(text.find("\r\n" + line + "\r\nthe line after\r\n"), std::string::npos) << text;
                EXPECT_EQ(text.find("could not be written"), std::string::npos) << text;
                EXPECT_EQ(told, "");
            } else {
                EXPECT_EQ(text.find("c3x297N"), std::string::npos) << text;
                EXPECT_NE(text.find("\r\n<!-- **** 1 line(s) could not be written to this log: File too large -->\r\n"
                                    "the line after\r\n"),
                          std::string::npos)
                    << text;
                EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
                EXPECT_NE(told.find("File too large"), std::string::npos) << told;
            }
            // The module log's full file, archived: its lines whole, the last before the limit its end.
            if (std::string(log.what) == "module log") {
                const std::string archived = ReadFileText(m_root + "/archive/" + std::to_string(Year()) + "/" + name +
                                                          "_001.log.txt");
                EXPECT_EQ(archived.size() - archived.rfind("\r\nline 4 " + std::string(90, 'y') + "\r\n"), 101u)
                    << archived;
            }
        }
    }
}

// A log removed or moved away while it is written is made again at its path,
// with its head, and the new file says so; the moved file gets no more lines.
TEST_F(ModuleLogTest, ALogRemovedOrMovedAwayIsMadeAgain) {
    for (const LogKind& log : kLogs) {
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(std::string(log.what) + (moved ? ", moved" : ", removed"));
            const std::string path = m_root + "/" + log.what + (moved ? " moved.txt" : " removed.txt");
            auto write = log.open(path);
            ASSERT_TRUE(write("one"));
            if (moved) std::filesystem::rename(path, path + ".away");
            else std::filesystem::remove(path);
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the path is looked at once a second
            ASSERT_TRUE(write("two"));
            const std::string text = ReadFileText(path);
            EXPECT_EQ(text.rfind(log.head, 0), 0u) << text;
            EXPECT_NE(text.find("the log file was removed or replaced while in use: it is made again -->\r\ntwo\r\n"),
                      std::string::npos)
                << text;
            if (moved) {
                EXPECT_EQ(ReadFileText(path + ".away").find("two"), std::string::npos);
            }
        }
    }
}

// A log's path blocked for a while (a folder put in the file's place, the
// log's folder removed): the lines meanwhile are lost, counted, and the file
// made once the path is free says both, once. (The session log sets a folder
// in its place aside, as any file that is no log of its own.) A log kept
// behind a link (the file it names is the open one) is never made again.
TEST_F(ModuleLogTest, ALogPathBlockedForAWhileOrBehindALinkKeepsItsAccount) {
    const struct {
        const LogKind& log;
        bool folderInPlace;
        const char* error;
    } cases[] = {
        {kLogs[0], true, "Is a directory"},
        {kLogs[0], false, "No such file or directory"},
        {kLogs[1], false, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.log.what) + (c.folderInPlace ? ", a folder in its place" : ", its folder removed"));
        const std::string folder = m_root + "/" + c.log.what + (c.folderInPlace ? " in place" : " removed");
        const std::string path = folder + "/log.txt";
        std::filesystem::create_directories(folder);
        auto write = c.log.open(path);
        ASSERT_TRUE(write("one"));
        if (c.folderInPlace) {
            std::filesystem::remove(path);
            std::filesystem::create_directory(path);
        } else {
            std::filesystem::remove_all(folder);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the path is looked at once a second
        EXPECT_FALSE(write("lost one"));
        EXPECT_FALSE(write("lost two"));
        if (c.folderInPlace) std::filesystem::remove(path);
        else std::filesystem::create_directories(folder);
        ASSERT_TRUE(write("three"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_TRUE(write("four"));
        const std::string text = ReadFileText(path);
        EXPECT_EQ(text.rfind(c.log.head, 0), 0u) << text;
        const std::string remade = "it is made again -->\r\n";
        EXPECT_NE(text.find(remade), std::string::npos) << text;
        EXPECT_EQ(text.find(remade), text.rfind(remade)) << text;
        EXPECT_NE(text.find(std::string("2 line(s) could not be written to this log: ") + c.error + " -->\r\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("three\r\nfour\r\n"), std::string::npos) << text;
    }
    // The session log follows a link set up in its place (the module log refuses one).
    const LogKind& session = kLogs[1];
    const std::string real = m_root + "/elsewhere.txt";
    const std::string link = m_root + "/linked.txt";
    ASSERT_TRUE(session.open(real)("one"));
    std::filesystem::create_symlink(real, link);
    auto write = session.open(link);
    ASSERT_TRUE(write("two"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(write("three"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    const std::string text = ReadFileText(real);
    EXPECT_EQ(text.find("made again"), std::string::npos) << text;
    EXPECT_NE(text.find("one\r\ntwo\r\nthree\r\n"), std::string::npos) << text;
}

TEST_F(ModuleLogTest, ModuleLogRotatesIntoArchiveBesideTheLog) {
    CModuleLogFile log;
    test::WriteFileText(LogFile(), std::string(4096001, 'x'));
    ASSERT_TRUE(log.Open(1, LogFile()));
    EXPECT_TRUE(std::filesystem::exists(DataDir() + "/archive/" + std::to_string(Year()) + "/RechnovaServer450_001.log.txt"));
    EXPECT_NE(ReadFileText(LogFile()).find("start session"), std::string::npos);
    // The archived logs are open to the server's user alone.
    for (const std::string& folder : {DataDir() + "/archive", DataDir() + "/archive/" + std::to_string(Year())})
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
}

TEST_F(ModuleLogTest, CommentAndEntryFormats) {
    CModuleLogFile log;
    ASSERT_TRUE(log.Open(1, LogFile()));
    EXPECT_TRUE(log.WriteComment(1, "Start listening on endpoint <http://x>..."));
    EXPECT_FALSE(log.WriteComment(2, "a trace above the level"));
    EXPECT_TRUE(log.WriteEntry(0, "handle_get", "", "", "", ""));
    EXPECT_TRUE(log.WriteEntry(402, "handle_post", "IAddress", "", "{'a':1}", ""));
    EXPECT_TRUE(log.WriteEntry(1, "handle_put", "line\r\nbreak", "a<b & \"c\"", "", "7"));
    EXPECT_TRUE(log.WriteComment(0, "a comment with --> inside"));
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 6u);
    const std::string stamp = "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("<!-- start session " + stamp +
                                                      " ID=\"\\d+\" moduleName=\"RechnovaServer450\" "
                                                      "moduleVersion=\"4.50.001\" -->")))
        << lines[0];
    EXPECT_NE(lines[1].find("<!-- Start listening on endpoint <http://x>... "), std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("<RechnovaServer450:entry timestamp=\"" + stamp +
                                                      "\" ID=\"\\d+\" version=\"4.50.001\" status=\"0\" "
                                                      "method=\"handle_get\" argn=\"0\"/>")))
        << lines[2];
    EXPECT_NE(lines[3].find("status=\"402\" method=\"handle_post\" argv1=\"IAddress\" argv2=\"{&apos;a&apos;:1}\" argn=\"2\"/>"),
              std::string::npos)
        << lines[3];
    // Line breaks are escaped, as every control is, and so are the five XML characters: no attribute can be forged.
    EXPECT_NE(lines[4].find("argv1=\"line\\x0d\\x0abreak\" argv2=\"a&lt;b &amp; &quot;c&quot;\" argv3=\"7\" argn=\"3\"/>"),
              std::string::npos)
        << lines[4];
    EXPECT_EQ(lines[5].find("-->"), lines[5].size() - 3) << lines[5];
}

// Bytes from clients are written so that the line stays one line of valid
// UTF-8: control characters and bytes outside well-formed UTF-8 as \xNN.
TEST_F(ModuleLogTest, ClientBytesAreEscaped) {
    struct Case {
        std::string in;
        std::string out;
        std::string entry = "";  // the entry's value when it differs: the five XML characters as entities, the tab escaped
    };
    const Case cases[] = {
        {std::string("a\0b", 3), "a\\x00b"},
        {"Get\r\n<x> forged \x1b[2J", "Get\\x0d\\x0a<x> forged \\x1b[2J", "Get\\x0d\\x0a&lt;x&gt; forged \\x1b[2J"},
        {"\x1b[2J", "\\x1b[2J"},
        {"del\x7f", "del\\x7f"},
        {"tab\tstays", "tab\tstays", "tab\\x09stays"},  // an XML reader would fold it into a blank
        {"\r", "\\x0d"},
        {"a\n\tb\r", "a\\x0a\tb\\x0d", "a\\x0a\\x09b\\x0d"},
        {"<a href=\"x\">&amp;'\x01\x7f\\\t</a>", "<a href=\"x\">&amp;'\\x01\\x7f\\\\\t</a>",
         "&lt;a href=&quot;x&quot;&gt;&amp;amp;&apos;\\x01\\x7f\\\\\\x09&lt;/a&gt;"},
        {"\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"},  // valid 2, 3, 4 bytes
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf", "\\xc0\\xaf"},                          // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},              // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},                          // cut short
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"C:\\x0a\\", "C:\\\\x0a\\\\"},               // a client's own "\x0a" is no escape
        {"\xc2\x85 \xc2\x9b[2J \xc2\xa0", "\\xc2\\x85 \\xc2\\x9b[2J \xc2\xa0"},  // C1 NEL and CSI; NBSP stays
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\xa7", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c\xe2\x80\xa7"},  // U+2028, U+2029
        // Bidi embeddings, overrides and isolates (U+202A, U+202E, U+2066, U+2069); U+202F stays.
        {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xaf",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x81\\xa9\xe2\x80\xaf"},
        // In the attribute all five are entities, as the session log writes them: escaped, never
        // replaced; a comment keeps them.
        {"it's", "it's", "it&apos;s"},
        {"{\"a\":1} > 0", "{\"a\":1} > 0", "{&quot;a&quot;:1} &gt; 0"},
        // A comment cannot hold two dashes side by side: the second of a pair is escaped, never
        // replaced, so the comment reads back; an attribute keeps them.
        {"a -- b --> c ---", "a -\\x2d b -\\x2d> c -\\x2d-", "a -- b --&gt; c ---"},
    };
    CModuleLogFile log;
    ASSERT_TRUE(log.Open(1, LogFile()));
    for (const Case& c : cases) {
        ASSERT_TRUE(log.WriteEntry(0, "handle_get", c.in, "", "", ""));
        ASSERT_TRUE(log.WriteComment(0, c.in));
    }
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1 + 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& entry = cases[i].entry.empty() ? cases[i].out : cases[i].entry;
        EXPECT_NE(lines[1 + 2 * i].find("argv1=\"" + entry + "\" argn=\"1\""), std::string::npos)
            << lines[1 + 2 * i];
        EXPECT_EQ(lines[2 + 2 * i].rfind("<!-- " + cases[i].out + " ", 0), 0u) << lines[2 + 2 * i];
    }
    // An XML reader takes each entry's value back to the client's bytes ("\\" a backslash,
    // "\xNN" that byte), one line of hexadecimal bytes per entry.
    const std::string reader = R"PY(import re, sys, xml.etree.ElementTree as E
for l in open(sys.argv[1], encoding='utf-8', newline='\r\n'):
    if ':entry ' not in l: continue
    v = E.fromstring('<r xmlns:RechnovaServer450="x">' + l.strip() + '</r>')[0].get('argv1')
    print(b''.join(b'\\' if m.group(0) == '\\\\' else bytes([int(m.group(1), 16)]) if m.group(1)
                   else m.group(0).encode() for m in re.finditer(r'\\\\|\\x([0-9a-f]{2})|.', v, re.S)).hex())
)PY";
    test::WriteFileText(DataDir() + "/readback.py", reader);
    const test::ShellOutcome read = test::Capture("python3 " + test::ShellQuote(DataDir() + "/readback.py") + " " +
                                                  test::ShellQuote(LogFile()));
    std::vector<std::string> readBack;
    for (size_t pos = 0, end; (end = read.output.find('\n', pos)) != std::string::npos; pos = end + 1)
        readBack.push_back(read.output.substr(pos, end - pos));
    ASSERT_EQ(readBack.size(), std::size(cases)) << read.output;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string hex;
        for (unsigned char c : cases[i].in) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        EXPECT_EQ(readBack[i], hex) << lines[1 + 2 * i];
    }
}

TEST_F(ModuleLogTest, LongEntryIsCutTo512Characters) {
    CModuleLogFile log;
    ASSERT_TRUE(log.Open(1, LogFile()));
    ASSERT_TRUE(log.WriteEntry(0, "handle_post", "IRechnova", "SetLogo", std::string(600, 'v'), "12"));
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(lines[1].size(), 512u);
    EXPECT_EQ(lines[1].substr(497), "... argn=\"4\"/>");
}

TEST_F(ModuleLogTest, LevelZeroKeepsOnlyTheLinesThatMustBeWritten) {
    {
        CModuleLogFile log;
        ASSERT_TRUE(log.Open(0, LogFile()));
        EXPECT_FALSE(log.WriteEntry(0, "handle_get", "IRechnova", "GetModus", "", "1"));
        EXPECT_FALSE(log.WriteComment(1, "normal course"));
        EXPECT_TRUE(log.WriteComment(0, "COMInstanceDel: interface=[IAddress] address=[5] location=[sanity]"));
    }
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("COMInstanceDel"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("<!-- end session ", 0), 0u);
}

}  // namespace
}  // namespace rechnova::rest
