// Settings files: reading with private-profile rules, writing that keeps the
// rest of the file, and concurrent writers that must not lose updates.
#include <rechnova/ini.h>
#include <rechnova/test/environment.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace rechnova::ini;

namespace {

class IniTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Ok()); }

    void Put(const std::string& bytes) { std::ofstream(m_file, std::ios::binary) << bytes; }
    std::string Content() const {
        std::ifstream in(m_file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Only the settings file is left in the folder (no temporary files).
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
        return names;
    }

    rechnova::test::TempFolder m_folder{"rechnova-ini"};
    const std::string m_dir = m_folder.Path();
    const std::string m_file = m_dir + "/settings.ini";
};

}  // namespace

TEST_F(IniTest, ReadsWithoutCaseAndTrimsAsWindows) {
    Put("; the log settings\n"
        "[Log]\n"
        "  LogLevel = 3  \n"
        "Archive = \"a b \" \n"
        "Single='x'\n"
        "Half=\"x\n"
        "Empty=\n"
        "NoValue\n"
        ";Commented=1\n"
        "[ Spaced ]\r\n"
        "K=v\r\n"
        "[log]\n"
        "LogLevel=9\n"
        "Extra=1\n");
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"log", L"LOGLEVEL", L"3"},         // the first section and key of a name count
        {L"LOG", L" loglevel ", L"3"},
        {L"Log", L"Archive", L"a b "},       // the quotes go, the text inside stays
        {L"Log", L"Single", L"x"},
        {L"Log", L"Half", L"\"x"},
        {L"Log", L"Empty", L""},
        {L"Log", L"NoValue", L"def"},        // a line without '=' is no key
        {L"Log", L";Commented", L"def"},
        {L"Log", L"Extra", L"def"},          // only in the second [log]
        {L"spaced", L"k", L"v"},
        {L"Missing", L"LogLevel", L"def"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetString(m_file, c.section, c.key, L"def"), c.expected) << c.section << L"/" << c.key;

    // Trailing blanks of a default go; a missing file gives the default.
    EXPECT_EQ(GetString(m_file, L"Log", L"Missing", L" d  "), L" d");
    EXPECT_EQ(GetString(m_dir + "/none.ini", L"Log", L"LogLevel", L"def"), L"def");
    EXPECT_EQ(GetInt(m_dir + "/none.ini", L"Log", L"LogLevel", -1), -1);

    EXPECT_EQ(SectionNames(m_file), (std::vector<std::wstring>{L"Log", L"Spaced"}));
    EXPECT_EQ(KeyNames(m_file, L"LOG"), (std::vector<std::wstring>{L"LogLevel", L"Archive", L"Single", L"Half", L"Empty"}));
    EXPECT_TRUE(KeyNames(m_file, L"Missing").empty());
    EXPECT_TRUE(SectionNames(m_dir + "/none.ini").empty());
}

TEST_F(IniTest, IntegersReadLikeAtoi) {
    struct Case {
        const char* value;
        int expected;
    };
    const Case cases[] = {
        {"12", 12},           {"  42", 42},        {"-3", -3},           {"+7", 7},
        {"12abc", 12},        {"abc", 0},          {"0x10", 0},          {"- 3", 0},
        {"007", 7},           {"\"15\"", 15},      {"3.9", 3},           {"2147483647", INT_MAX},
        {"2147483648", INT_MAX}, {"-2147483648", INT_MIN}, {"-99999999999", INT_MIN},
        {"", -5},             // an empty value gives the default, as a missing key does
    };
    std::string text = "[S]\n";
    for (size_t i = 0; i < std::size(cases); ++i) text += "k" + std::to_string(i) + "=" + cases[i].value + "\n";
    Put(text);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(GetInt(m_file, L"s", L"K" + std::to_wstring(i), -5), cases[i].expected) << cases[i].value;
    EXPECT_EQ(GetInt(m_file, L"s", L"missing", -5), -5);
}

TEST_F(IniTest, WriteCreatesFileAndSectionsAndKeepsOtherLines) {
    ASSERT_TRUE(WriteString(m_file, L"Paths", L"TMPDIR_CSIDL", L"CSIDL_LOCAL_APPDATA"));
    EXPECT_EQ(Content(), "[Paths]\nTMPDIR_CSIDL=CSIDL_LOCAL_APPDATA\n");
    ASSERT_TRUE(WriteInt(m_file, L"Log", L"Level", -3));
    ASSERT_TRUE(WriteString(m_file, L"paths", L"ttl", L"M\u00E4rz \u20AC"));
    ASSERT_TRUE(WriteString(m_file, L"PATHS", L"tmpdir_csidl", L"/tmp/"));
    EXPECT_EQ(Content(), "[Paths]\nTMPDIR_CSIDL=/tmp/\nttl=M\xC3\xA4rz \xE2\x82\xAC\n\n[Log]\nLevel=-3\n");
    EXPECT_EQ(GetString(m_file, L"Paths", L"TTL", L""), L"M\u00E4rz \u20AC");
    EXPECT_EQ(GetInt(m_file, L"log", L"level", 0), -3);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"settings.ini"});

    // Comments, unknown lines, CR LF line ends and bytes that are not UTF-8 survive a write;
    // a new key goes after the section's last line, before the blank line.
    Put("\xEF\xBB\xBF; head\r\n[A]\r\nx = 1 ; note\r\njunk \xFF\r\n\r\n[B]\r\ny=2");
    ASSERT_TRUE(WriteString(m_file, L"a", L"new", L"n"));
    ASSERT_TRUE(WriteString(m_file, L"b", L"z", L"3"));
    ASSERT_TRUE(WriteString(m_file, L"A", L"X", L"  5"));
    EXPECT_EQ(Content(), "\xEF\xBB\xBF; head\r\n[A]\r\nx=5\r\njunk \xFF\r\nnew=n\r\n\r\n[B]\r\ny=2\r\nz=3\r\n");
    EXPECT_EQ(GetString(m_file, L"A", L"x", L""), L"5");
}

TEST_F(IniTest, DeletesKeysAndSections) {
    Put("[A]\nx=1\ny=2\n\n[B]\n; about b\nz=3\n\n[C]\nw=4\n");
    ASSERT_TRUE(DeleteKey(m_file, L"a", L"X"));
    ASSERT_TRUE(DeleteSection(m_file, L"b"));
    ASSERT_TRUE(DeleteKey(m_file, L"A", L"missing"));
    ASSERT_TRUE(DeleteSection(m_file, L"missing"));
    EXPECT_EQ(Content(), "[A]\ny=2\n\n[C]\nw=4\n");
    EXPECT_EQ(GetString(m_file, L"B", L"z", L"gone"), L"gone");
    // Nothing to delete in a missing file: no file is made.
    EXPECT_TRUE(DeleteKey(m_dir + "/none.ini", L"A", L"x"));
    EXPECT_TRUE(DeleteSection(m_dir + "/none.ini", L"A"));
    EXPECT_FALSE(fs::exists(m_dir + "/none.ini"));
}

TEST_F(IniTest, RefusedWritesReturnFalseAndChangeNothing) {
    Put("[A]\nx=1\n");
    struct Case {
        std::string file;
        std::wstring section, key, value;
    };
    const Case cases[] = {
        {m_dir + "/no/such/folder.ini", L"A", L"x", L"2"},
        {m_dir, L"A", L"x", L"2"},                         // a folder, not a file
        {m_file, L"A", L"x", L"2\n[Evil]\ny=1"},           // would add lines
        {m_file, L"A\r\n", L"x", L"2"},
        {m_file, L"A", L"x=y", L"2"},                      // would read back as key x
        {m_file, L"A", L";x", L"2"},                       // would read back as a comment
        {m_file, L"A", L"[x]", L"2"},                      // would read back as a section
        {m_file, L"A", L"x", std::wstring(L"2\0" L"3", 3)},
    };
    for (const Case& c : cases) EXPECT_FALSE(WriteString(c.file, c.section, c.key, c.value)) << c.file;
    EXPECT_EQ(Content(), "[A]\nx=1\n");
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"settings.ini"});
}

TEST_F(IniTest, WritesThroughLinksAndKeepsTheMode) {
    Put("[A]\nx=1\n");
    ASSERT_EQ(chmod(m_file.c_str(), 0640), 0);
    const std::string link = m_dir + "/link.ini";
    fs::create_symlink(m_file, link);
    ASSERT_TRUE(WriteString(link, L"A", L"x", L"2"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Content(), "[A]\nx=2\n");
    struct stat st;
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

using IniThreads = IniTest;

TEST_F(IniThreads, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 6;
    constexpr int kKeys = 20;
    // Each writer sets its own keys in a shared section and in a section of its own.
    auto writer = [this](int id) {
        bool ok = true;
        for (int k = 0; k < kKeys; ++k) {
            std::wstring key = L"w" + std::to_wstring(id) + L"_" + std::to_wstring(k);
            ok = WriteInt(m_file, L"Shared", key, id * 1000 + k) && ok;
            ok = WriteInt(m_file, L"Own" + std::to_wstring(id), L"last", k) && ok;
        }
        return ok;
    };
    auto check = [this](int firstId) {
        for (int id = firstId; id < firstId + kWriters; ++id) {
            for (int k = 0; k < kKeys; ++k)
                EXPECT_EQ(GetInt(m_file, L"shared", L"W" + std::to_wstring(id) + L"_" + std::to_wstring(k), -1),
                          id * 1000 + k);
            EXPECT_EQ(GetInt(m_file, L"own" + std::to_wstring(id), L"last", -1), kKeys - 1);
        }
    };

    // Threads of one process.
    std::vector<std::thread> threads;
    std::vector<char> results(kWriters, 0);
    for (int id = 0; id < kWriters; ++id) threads.emplace_back([&, id] { results[id] = writer(id); });
    for (std::thread& t : threads) t.join();
    for (int id = 0; id < kWriters; ++id) EXPECT_TRUE(results[id]) << id;
    check(0);

    // Separate processes, on the same file.
    std::vector<pid_t> children;
    for (int id = kWriters; id < 2 * kWriters; ++id) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(writer(id) ? 0 : 1);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    check(kWriters);
    check(0);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"settings.ini"});
}
