// Settings files with every kind of line end: a write that answers true reads
// back, in files with LF, CR LF or lone CR line ends, with or without a line
// end after the last line, and the other keys keep their values.
#include <rechnova/ini.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace rechnova::ini;

namespace {

std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(IniLineEnds, EveryTrueWriteReadsBack) {
    char templ[] = "/tmp/rechnova_ini_eol_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const std::string file = dir + "/settings.ini";

    struct Case {
        const char* name;
        std::string content;  // holds [A] old=1 and [B] other=2
    };
    const Case cases[] = {
        {"LF", "[A]\nold=1\n[B]\nother=2\n"},
        {"LF, no end", "[A]\nold=1\n[B]\nother=2"},
        {"CR LF", "[A]\r\nold=1\r\n[B]\r\nother=2\r\n"},
        {"CR LF, no end", "[A]\r\nold=1\r\n[B]\r\nother=2"},
        {"CR only", "[A]\rold=1\r[B]\rother=2\r"},
        {"CR only, no end", "[A]\rold=1\r[B]\rother=2"},
        {"last line ends in a lone CR", "[A]\nold=1\n[B]\nother=2\r"},
        {"mixed", "[A]\r\nold=1\r[B]\nother=2\r"},
        {"blank lines of CR", "\r\r[A]\r\rold=1\r\r[B]\rother=2\r\r"},
    };
    // Writes into the existing sections, a new key in each, and a new section.
    struct Write {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;
    };
    const Write writes[] = {
        {L"A", L"old", L"changed"}, {L"A", L"added", L"a"}, {L"B", L"added", L"b"}, {L"C", L"new", L"c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        ASSERT_EQ(L"1", GetString(file, L"A", L"old", L"-"));
        ASSERT_EQ(L"2", GetString(file, L"B", L"other", L"-"));
        for (const Write& w : writes) {
            ASSERT_TRUE(WriteString(file, w.section, w.key, w.value));
            EXPECT_EQ(w.value, GetString(file, w.section, w.key, L"-")) << Read(file);
        }
        // Nothing written is lost, nothing else changed.
        for (const Write& w : writes) EXPECT_EQ(w.value, GetString(file, w.section, w.key, L"-")) << Read(file);
        EXPECT_EQ(L"2", GetString(file, L"B", L"other", L"-")) << Read(file);
        EXPECT_EQ(3u, SectionNames(file).size()) << Read(file);
        EXPECT_TRUE(DeleteKey(file, L"A", L"added"));
        EXPECT_EQ(L"-", GetString(file, L"A", L"added", L"-"));
        EXPECT_EQ(L"changed", GetString(file, L"A", L"old", L"-"));
    }
    fs::remove_all(dir);
}

}  // namespace
