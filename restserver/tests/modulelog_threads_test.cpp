// The module log written by many threads at once, as the server's calls write
// it: every line whole and in its writer's order, each time stamp the time of
// its line, and nothing lost or left in an archived file past its bound when
// the file is archived under the writers. Run by the ThreadSanitizer build too.
#include "modulelogfile.h"
#include "rotatinglogfile.h"
#include "resttest.h"

#include <atomic>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace rechnova::rest {
namespace {

using test::ReadFileText;

constexpr int kThreads = 50;

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// A time as the log writes it: local time to the millisecond.
std::string LocalStamp(const timespec& at) {
    struct tm local {};
    localtime_r(&at.tv_sec, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(at.tv_nsec / 1000000));
    return text;
}

timespec Now() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

class ModuleLogThreads : public test::RestTest {};

// 50 threads write entries for two seconds (at least two turns of the second,
// the file far from its limit): each line is
// one whole entry, each thread's lines stand in its order, and each time stamp
// lies between the clock read just before and just after its entry (a stamp
// whose second was kept too long, or from another thread, falls outside).
TEST_F(ModuleLogThreads, EntriesOfManyThreadsAreWholeLinesStampedWithTheirTime) {
    CModuleLogFile log;
    ASSERT_TRUE(log.Open(1, LogFile()));
    struct Bounds {
        std::string before, after;
    };
    std::vector<std::vector<Bounds>> bounds(kThreads);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const time_t start = Now().tv_sec;
            for (int i = 0; i < 100 || Now().tv_sec < start + 2; ++i) {
                const timespec before = Now();
                if (!log.WriteEntry(0, "handle_get", "IRechnova", "GetModus",
                                    "t" + std::to_string(t) + " i" + std::to_string(i) + " " + std::string(t * 3, 'p'),
                                    std::to_string(t)))
                    failed = true;
                bounds[t].push_back({LocalStamp(before), LocalStamp(Now())});
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_FALSE(failed);

    const std::regex entry("<RechnovaServer450:entry timestamp=\"(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3})\" "
                           "ID=\"\\d+\" version=\"[^\"]+\" status=\"0\" method=\"handle_get\" argv1=\"IRechnova\" "
                           "argv2=\"GetModus\" argv3=\"t(\\d+) i(\\d+) (p*)\" argv4=\"(\\d+)\" argn=\"4\"/>");
    std::vector<int> next(kThreads, 0);
    size_t entries = 0;
    for (const std::string& line : LinesOf(ReadFileText(LogFile()))) {
        if (line.rfind("<RechnovaServer450:", 0) != 0) continue;  // the header and the start comment
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, entry)) << line;
        const int t = std::stoi(parts[2]);
        const int i = std::stoi(parts[3]);
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(parts[4].length(), static_cast<size_t>(t * 3)) << line;
        EXPECT_EQ(std::stoi(parts[5]), t) << line;
        ASSERT_EQ(i, next[t]) << line;  // none lost, none twice, in the thread's order
        ++next[t];
        const Bounds& b = bounds[t][i];
        EXPECT_LE(b.before, parts[1].str()) << line;
        EXPECT_LE(parts[1].str(), b.after) << line;
        ++entries;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(static_cast<size_t>(next[t]), bounds[t].size()) << t;
    EXPECT_GT(entries, 0u);
}

// 50 threads write through a file of 16 KB that is archived some 60 times under
// them: every line of the log and of its archived files is whole, each written
// line is in exactly one file, and no archived file is over the limit by more
// than the one line that took it past.
TEST_F(ModuleLogThreads, ArchivingUnderManyWritersLosesNoLineAndKeepsTheBound) {
    constexpr int kLines = 200;
    const std::string archive = DataDir() + "/archive/";
    int64_t maxBytes = 0;
    {
        CRotatingLogFile file(LogFile(), 16, 1, true, archive);
        maxBytes = file.MaxBytes();
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                char text[32];
                for (int i = 0; i < kLines; ++i) {
                    std::snprintf(text, sizeof text, "t=%02d i=%04d ", t, i);
                    if (!file.Write(text + std::string(40 + (t + i) % 40, 'x'))) failed = true;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_FALSE(failed);
    }
    std::vector<std::string> files{LogFile()};
    for (const auto& year : std::filesystem::directory_iterator(archive))
        for (const auto& archived : std::filesystem::directory_iterator(year.path())) files.push_back(archived.path());
    EXPECT_GT(files.size(), 20u);

    const std::regex written("t=(\\d\\d) i=(\\d{4}) (x+)");
    const std::string header = "<!--\r\n" + std::string(56, '=') + "\r\n\t<MAX_SIZE=16>\t<REORG_SIZE=1>\r\n";
    std::set<std::pair<int, int>> seen;
    for (const std::string& path : files) {
        const std::string text = ReadFileText(path);
        EXPECT_EQ(text.rfind(header, 0), 0u) << path;
        if (path != LogFile()) {
            EXPECT_LE(static_cast<int64_t>(text.size()), maxBytes + 93) << path;
        }
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << path;
        const std::vector<std::string> lines = LinesOf(text);
        for (size_t n = 6; n < lines.size(); ++n) {  // after the 6 lines of the header
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(lines[n], parts, written)) << path << ": " << lines[n];
            const int t = std::stoi(parts[1]);
            const int i = std::stoi(parts[2]);
            EXPECT_EQ(parts[3].length(), static_cast<size_t>(40 + (t + i) % 40)) << lines[n];
            EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << lines[n];
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// The log closed and opened again (as at a stop and a start) while entries go
// out: an entry in flight keeps the file it took, so none is cut or lost, and
// each stands once in the one file.
TEST_F(ModuleLogThreads, ClosingWhileEntriesGoOutLosesNone) {
    constexpr int kWriters = 8;
    constexpr int kEntries = 400;
    CModuleLogFile log;
    ASSERT_TRUE(log.Open(1, LogFile()));
    std::atomic<int> running{kWriters};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEntries; ++i)
                log.WriteEntry(0, "handle_get", "t" + std::to_string(t) + " i" + std::to_string(i), "", "", "");
            --running;
        });
    }
    int rounds = 0;
    for (; running > 0 || rounds < 20; ++rounds) {
        log.Close();
        EXPECT_TRUE(log.Open(1, LogFile()));
    }
    for (auto& thread : threads) thread.join();
    log.Close();

    const std::regex entry("<RechnovaServer450:entry timestamp=\"[^\"]+\" ID=\"\\d+\" version=\"[^\"]+\" status=\"0\" "
                           "method=\"handle_get\" argv1=\"t(\\d+) i(\\d+)\" argn=\"1\"/>");
    std::set<std::pair<int, int>> seen;
    int starts = 0;
    for (const std::string& line : LinesOf(ReadFileText(LogFile()))) {
        if (line.rfind("<!-- start session ", 0) == 0) ++starts;
        if (line.rfind("<RechnovaServer450:", 0) != 0) continue;
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, entry)) << line;
        EXPECT_TRUE(seen.insert({std::stoi(parts[1]), std::stoi(parts[2])}).second) << "twice: " << line;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEntries));
    EXPECT_EQ(starts, rounds + 1);
}

}  // namespace
}  // namespace rechnova::rest
