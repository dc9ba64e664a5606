// The base64 file coder: the line layout of encoded files compared with
// coreutils base64, decoding of every layout a sender may choose, and the
// result codes for missing sources and failing destinations.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "coretest.h"
#include "xml/base64coder.h"

namespace fs = std::filesystem;

namespace {

using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::WriteFileText;

// Bytes of every value, in a fixed pseudo-random order.
std::string Bytes(size_t n, unsigned seed = 7)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The text coreutils base64 gives with lines of `width` (0: one line).
std::string PeerBase64(const std::string& file, int width)
{
    const std::string out = file + ".peer";
    EXPECT_EQ(0, Shell("base64 -w " + std::to_string(width) + " " + ShellQuote(file) + " > " + ShellQuote(out)).status);
    return ReadFileText(out);
}

class Base64CoderTest : public rechnova::test::CoreTest {
protected:
    std::string Path(const std::string& name) const { return Root() + "/" + name; }

    CBase64Coder m_coder;
};

// ------------------------------------------------------------------ encoding

// Sizes around the 57-byte line boundary: the staged text is the peer's text with
// CR LF line ends, and the break after the last line only when the size is a
// multiple of 57. Decoding gives the source back, and so does the peer.
TEST_F(Base64CoderTest, LineLayoutMatchesPeerAndRoundTrips)
{
    struct Case {
        size_t size;
        int crlfCount;     // full lines
        const char* tail;  // how the text ends
    };
    const Case cases[] = {
        {0, 0, ""},       {1, 0, "=="},     {2, 0, "="},        {3, 0, ""},
        {56, 0, "="},     {57, 1, "\r\n"},  {58, 1, "=="},      {113, 1, "="},
        {114, 2, "\r\n"}, {115, 2, "=="},   {5700, 100, "\r\n"}, {70001, 1228, "="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        const std::string src = Path("src" + std::to_string(c.size) + ".bin");
        const std::string b64 = Path("src" + std::to_string(c.size) + ".b64");
        const std::string back = Path("back" + std::to_string(c.size) + ".bin");
        WriteFileText(src, Bytes(c.size, static_cast<unsigned>(c.size)));

        ASSERT_EQ(0, m_coder.EncodeFile(src, b64));
        const std::string text = ReadFileText(b64);

        // The peer's 76-character lines with CR LF; no break after a short last line.
        std::string expected;
        for (char ch : PeerBase64(src, 76)) expected += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        if (c.size % 57 != 0) expected.resize(expected.size() - 2);
        EXPECT_EQ(expected, text);

        // Every line that ends with CR LF holds 76 characters; the rest is the short line.
        size_t start = 0, crlf = 0;
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2, ++crlf)
            EXPECT_EQ(76u, end - start) << "line " << crlf + 1;
        EXPECT_EQ(static_cast<size_t>(c.crlfCount), crlf);
        EXPECT_EQ((c.size % 57 + 2) / 3 * 4, text.size() - start);
        EXPECT_EQ(std::string(c.tail), text.substr(text.size() - std::string(c.tail).size()));

        ASSERT_EQ(0, m_coder.DecodeFile(b64, back));
        EXPECT_EQ(0, Shell("cmp " + ShellQuote(src) + " " + ShellQuote(back)).status);
        EXPECT_EQ(0, Shell("tr -d '\\r' < " + ShellQuote(b64) + " | base64 -d | cmp - " + ShellQuote(src)).status);
    }
}

TEST_F(Base64CoderTest, EncodedFilesArePrivate)
{
    WriteFileText(Path("a.bin"), "abc");
    ASSERT_EQ(0, m_coder.EncodeFile(Path("a.bin"), Path("a.b64")));
    ASSERT_EQ(0, m_coder.DecodeFile(Path("a.b64"), Path("a.out")));
    struct stat st;
    ASSERT_EQ(0, stat(Path("a.b64").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(Path("a.out").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// An existing destination is replaced, not appended to.
TEST_F(Base64CoderTest, DestinationIsTruncated)
{
    WriteFileText(Path("a.bin"), "Man");
    WriteFileText(Path("a.b64"), std::string(500, 'x'));
    ASSERT_EQ(0, m_coder.EncodeFile(Path("a.bin"), Path("a.b64")));
    EXPECT_EQ("TWFu", ReadFileText(Path("a.b64")));
    WriteFileText(Path("a.out"), std::string(500, 'x'));
    ASSERT_EQ(0, m_coder.DecodeFile(Path("a.b64"), Path("a.out")));
    EXPECT_EQ("Man", ReadFileText(Path("a.out")));
}

// The stream form writes the same text where the stream stands and leaves it open.
TEST_F(Base64CoderTest, EncodeToStreamWritesInPlace)
{
    const std::string src = Path("s.bin");
    WriteFileText(src, Bytes(130));
    ASSERT_EQ(0, m_coder.EncodeFile(src, Path("s.b64")));

    FILE* f = std::fopen(Path("s.xml").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    std::fputs("<base64>", f);
    EXPECT_EQ(0, m_coder.EncodeFileToStream(src, f));
    EXPECT_NE(EOF, std::fputs("</base64>", f)) << "stream must stay open";
    std::fclose(f);
    EXPECT_EQ("<base64>" + ReadFileText(Path("s.b64")) + "</base64>", ReadFileText(Path("s.xml")));
}

// A source that cannot be opened is no failure of the coder: nothing is made, and the
// callers see the missing output.
TEST_F(Base64CoderTest, MissingSourceMakesNothing)
{
    const std::string missing = Path("missing.bin");
    EXPECT_EQ(0, m_coder.EncodeFile(missing, Path("m.b64")));
    EXPECT_FALSE(fs::exists(Path("m.b64")));
    EXPECT_EQ(0, m_coder.DecodeFile(missing, Path("m.out")));
    EXPECT_FALSE(fs::exists(Path("m.out")));
    EXPECT_EQ(0, m_coder.EncodeFile(Root(), Path("d.b64"))) << "a folder is no source";
    EXPECT_FALSE(fs::exists(Path("d.b64")));

    FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, m_coder.EncodeFileToStream(missing, f));
    EXPECT_EQ(0L, std::ftell(f));
    std::fclose(f);
}

TEST_F(Base64CoderTest, FailingDestinations)
{
    WriteFileText(Path("a.bin"), Bytes(200));
    ASSERT_EQ(0, m_coder.EncodeFile(Path("a.bin"), Path("a.b64")));

    // Cannot be created.
    EXPECT_EQ(1, m_coder.EncodeFile(Path("a.bin"), Path("no/such/folder/a.b64")));
    EXPECT_EQ(1, m_coder.DecodeFile(Path("a.b64"), Path("no/such/folder/a.out")));
    EXPECT_EQ(1, m_coder.EncodeFileToStream(Path("a.bin"), nullptr));

    // Created, but every write fails (a full device).
    EXPECT_EQ(3, m_coder.EncodeFile(Path("a.bin"), "/dev/full"));
    EXPECT_EQ(3, m_coder.DecodeFile(Path("a.b64"), "/dev/full"));
    FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(nullptr, full);
    EXPECT_EQ(3, m_coder.EncodeFileToStream(Path("a.bin"), full));
    std::fclose(full);
}

// ------------------------------------------------------------------ decoding

// Layouts other than the coder's own: one unbroken line, lines of other widths (also
// widths that break groups of four), a first line longer than 150 characters that has
// further lines, a later line far longer than 152, and text indented or framed by
// blank lines as a split XML element gives it. All decode to the same bytes.
TEST_F(Base64CoderTest, DecodesEveryLayout)
{
    const std::string src = Path("src.bin");
    const std::string data = Bytes(50000, 3);  // more than one 20000-character piece
    WriteFileText(src, data);

    auto crlf = [](const std::string& text) {
        std::string out;
        for (char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        return out;
    };
    const std::string unbroken = PeerBase64(src, 0);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"one unbroken line", unbroken},
        {"one unbroken line without line end", unbroken.substr(0, unbroken.size() - 1)},
        {"64-character lines, LF", PeerBase64(src, 64)},
        {"50-character lines, CR LF", crlf(PeerBase64(src, 50))},
        {"7-character lines", PeerBase64(src, 7)},
        {"200-character lines", PeerBase64(src, 200)},
        {"76 then one long line", unbroken.substr(0, 76) + "\r\n" + unbroken.substr(76)},
        {"indented and framed", "\r\n\r\n   " + crlf(PeerBase64(src, 76)).insert(0, "\t") + "\r\n  \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileText(Path("in.b64"), c.text);
        ASSERT_EQ(0, m_coder.DecodeFile(Path("in.b64"), Path("out.bin")));
        EXPECT_TRUE(ReadFileText(Path("out.bin")) == data);
    }
}

// Small texts by hand: padding, groups that end early and blanks between groups.
TEST_F(Base64CoderTest, DecodesSmallTexts)
{
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"\r\n", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWE", "Ma"},                // unpadded end
        {"TQ", "M"},
        {"T", ""},
        {"TW Fu\r\n TWE=\r\n", "ManMa"},
        {"TQ==\r\nTWFu", "MMan"},     // padding inside the text ends only its group
        {"  TWFu  \n\n\tTWFu", "ManMan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        WriteFileText(Path("in.b64"), c.text);
        ASSERT_EQ(0, m_coder.DecodeFile(Path("in.b64"), Path("out.bin")));
        EXPECT_EQ(c.bytes, ReadFileText(Path("out.bin")));
    }
}

// A broken layout whose first line is too long for line mode ends with 3 and an
// empty destination; 152 characters still pass, and so does one unbroken line.
TEST_F(Base64CoderTest, FirstLineLimit)
{
    const std::string line152(152, 'A');
    struct Case {
        std::string text;
        LONG result;
        size_t bytes;
    };
    const Case cases[] = {
        {line152 + "\r\nAAAA", 0, 114 + 3},
        {line152 + "\nAAAA", 0, 114 + 3},
        {line152 + "A\r\nAAAA", 3, 0},
        {line152 + "A\nAAAA", 3, 0},
        {line152 + "AAAAA\nAAAA", 3, 0},   // line feed at the probe's last byte
        {line152 + "AAAAAA\nAAAA", 0, 121},  // no line feed in the probe: one unbroken line
        {std::string(150, 'A'), 0, 112},    // at most 150 bytes: line mode, line fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        WriteFileText(Path("in.b64"), c.text);
        EXPECT_EQ(c.result, m_coder.DecodeFile(Path("in.b64"), Path("out.bin")));
        ASSERT_TRUE(fs::exists(Path("out.bin")));
        EXPECT_EQ(c.bytes, fs::file_size(Path("out.bin")));
    }
}

// The check of staged base64 text: alphabet and blanks, padding only at the
// end and only where a group needs it. Each verdict is the same whether the
// text comes whole, one byte at a time, or in two pieces split anywhere.
TEST(Base64TextCheckTest, VerdictsDoNotDependOnHowTheTextIsCut) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},           {"QUJD", true},          {"QU JD\r\nRA==", true}, {"QUI=", true},
        {"QQ==", true},       {"QQ==\n", true},        {"QQ= =", true},           {"QUJDR", false},
        {"QUJD===", false},   {"Q===", false},         {"QQ==QQ==", false},      {"QU=JD", false},
        {"QUJD&#68;", false}, {"!!!! not base64", false}, {std::string("QU\0JD", 5), false}, {"QUJ\xC3\xA4", false},
        // The character before the padding carries no bits that the padding discards.
        {"Rgo=", true},       {"Rgn=", false},         {"Rg==", true},            {"Rh==", false},
        {"R===", false},      {"Rg = =", true},        {"QU!JD", false},          {"   ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Base64TextCheck whole;
        EXPECT_EQ(whole.Feed(c.text) && whole.Complete(), c.valid);
        Base64TextCheck bytes;
        bool fed = true;
        for (char ch : c.text) fed = bytes.Feed(std::string_view(&ch, 1)) && fed;
        EXPECT_EQ(fed && bytes.Complete(), c.valid);
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            Base64TextCheck two;
            const bool first = two.Feed(std::string_view(c.text).substr(0, cut));
            const bool second = two.Feed(std::string_view(c.text).substr(cut));
            EXPECT_EQ(first && second && two.Complete(), c.valid) << "cut at " << cut;
        }
    }
}

}  // namespace
