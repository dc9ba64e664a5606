// Folders, module paths, system texts and text conversions, checked against
// what iconv, python3, sh and stat say about the same input.
#include <rechnova/asciicase.h>
#include <rechnova/logappend.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>
#include <rechnova/workfolder.h>
#include <rechnova/test/environment.h>

#include <gtest/gtest.h>
#include <unicode/ubidi.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace rechnova::sys;
using rechnova::test::ScopedEnv;
using rechnova::test::TempFolder;

namespace {

// Output of a shell command; fails the test when it does not exit with 0.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

std::string Chomp(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class SysTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Ok()); }

    std::string WriteFile(const std::string& name, const std::string& bytes) {
        std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // What python3 prints for `body`, run in one process for each input in turn
    // with the input's bytes in `b` (each line of `body` indented by one blank).
    std::istringstream PythonPerInput(const std::string& name, std::span<const std::string> inputs,
                                      const std::string& body) {
        std::string files;
        for (size_t i = 0; i < inputs.size(); ++i)
            files += " '" + WriteFile(name + std::to_string(i), inputs[i]) + "'";
        return std::istringstream(
            Shell("python3 -c \"import sys\nfor f in sys.argv[1:]:\n b=open(f,'rb').read()\n" + body + "\"" + files));
    }

    TempFolder m_folder{"rechnova-sys"};
    const std::string m_dir = m_folder.Path();
};

void TestFunctionInProgram() {}

}  // namespace

// ---------------------------------------------------------------- Windows-1252

// The engine's names fold in ASCII only: "I" and "i" are one letter, the Turkish dotted and
// dotless i and the umlauts are letters of their own.
TEST(AsciiCase, OnlyAsciiLettersFold) {
    const struct {
        const wchar_t* text;
        const wchar_t* upper;
        const wchar_t* lower;
    } cases[] = {
        {L"Detail4Hc(pdf_NoPrint=a;)", L"DETAIL4HC(PDF_NOPRINT=A;)", L"detail4hc(pdf_noprint=a;)"},
        {L"\u0130i\u0131I", L"\u0130I\u0131I", L"\u0130i\u0131i"},
        {L"B\u00FCro \u00C4@[`{", L"B\u00FCRO \u00C4@[`{", L"b\u00FCro \u00C4@[`{"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rechnova::AsciiUpper(std::wstring(c.text)), c.upper);
        EXPECT_EQ(rechnova::AsciiLower(std::wstring(c.text)), c.lower);
        EXPECT_EQ(rechnova::AsciiUpper(ToUtf8(c.text)), ToUtf8(c.upper));
        EXPECT_TRUE(rechnova::AsciiEqualNoCase(c.text, c.lower));
    }
    EXPECT_TRUE(rechnova::AsciiEqualNoCase("FILE", "file"));
    EXPECT_FALSE(rechnova::AsciiEqualNoCase(L"FILE", L"f\u0131le"));
    EXPECT_FALSE(rechnova::AsciiEqualNoCase(L"\u00C4", L"\u00E4"));
    EXPECT_FALSE(rechnova::AsciiEqualNoCase("file", "files"));
}

TEST(Cp1252, ConvertsKnownTexts) {
    struct Case {
        std::wstring text;
        std::string bytes;   // ToCp1252(text)
        std::wstring back;   // AnsiRoundTrip(text)
    };
    const Case cases[] = {
        {L"Befund M\u00E4rz 1", "Befund M\xE4rz 1", L"Befund M\u00E4rz 1"},
        {L"\u20AC", "\x80", L"\u20AC"},
        {L"\u03A9", "?", L"?"},
        {L"M\u00E9di \u0160\u017E \u201Eok\u201C \u2122", "M\xE9" "di \x8A\x9E \x84ok\x93 \x99",
         L"M\u00E9di \u0160\u017E \u201Eok\u201C \u2122"},
        // C1 controls that 1252 gives other characters, characters beyond the BMP,
        // and values that are no characters at all.
        {std::wstring(L"\u0080\u009F\U0001F600") + wchar_t(0xD800) + wchar_t(0x110000), "?????", L"?????"},
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {L"", "", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToCp1252(c.text), c.bytes) << ToUtf8(c.text);
        EXPECT_EQ(AnsiRoundTrip(c.text), c.back) << ToUtf8(c.text);
    }
}

TEST(Cp1252, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(ToCp1252(FromCp1252(all)), all);
    // The five bytes that 1252 leaves undefined stand for the C1 control of the same number.
    for (unsigned char b : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
        EXPECT_EQ(FromCp1252(std::string(1, static_cast<char>(b))), std::wstring(1, wchar_t(b)));
}

TEST_F(SysTest, Cp1252AgreesWithIconv) {
    // Every byte that iconv's WINDOWS-1252 defines (all but the five undefined ones), decoded.
    std::string defined;
    for (int b = 0x20; b < 256; ++b)
        if (b != 0x7F && b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) defined += char(b);
    std::string in = WriteFile("cp1252.bin", defined);
    EXPECT_EQ(Shell("iconv -f WINDOWS-1252 -t UTF-8 '" + in + "'"), ToUtf8(FromCp1252(defined)));
    EXPECT_EQ(rechnova::Utf8FromCp1252(defined), ToUtf8(FromCp1252(defined)));

    // And the other way, on a text that iconv can convert completely.
    std::string text = "Befund M\u00E4rz 1 \u20AC \u2026 \u0152uvre \u00DF\u00FF";
    std::string utf8 = WriteFile("text.txt", text);
    EXPECT_EQ(Shell("iconv -f UTF-8 -t WINDOWS-1252 '" + utf8 + "'"), ToCp1252(FromUtf8(text)));
    // iconv refuses the Greek capital omega, which becomes '?' here.
    std::string omega = WriteFile("omega.txt", "\u03A9");
    EXPECT_NE(system(("iconv -f UTF-8 -t WINDOWS-1252 '" + omega + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(ToCp1252(FromUtf8("\u03A9")), "?");
}

// The single-byte form of a client's text: composed, a Latin letter outside the code page as
// its base letter, a Latin letter with marks left over as its near form, anything else refused
// (its first character named).
TEST(SingleByteForm, ComposesTakesBaseLettersAndRefusesTheRest) {
    const struct {
        const wchar_t* text;
        const wchar_t* form;
        char32_t refused;
    } cases[] = {
        {L"Mu\u0308ller", L"M\u00FCller", 0},
        {L"Ru\u0301e de l\u2019E\u0301glise", L"R\u00FAe de l\u2019\u00C9glise", 0},
        {L"M\u00FCller \u20AC \u2013 \u201E\u201C", L"M\u00FCller \u20AC \u2013 \u201E\u201C", 0},
        {L"Jankovi\u0107", L"Jankovic", 0},
        {L"\u0141\u00F3d\u017A", L"L\u00F3dz", 0},
        {L"Erd\u0151s", L"Erdos", 0},
        {L"Jankovic\u0301", L"Jankovic", 0},         // composed first, then its base letter
        {L"Vi\u1EC7t Nguy\u1EC5n", L"Vi\u00EAt Nguy\u00EAn", 0},  // the fewest marks dropped: e with circumflex
        {L"u\u0308\u0301", L"\u00FC", 0},            // u with diaeresis and acute keeps its diaeresis
        // A Latin letter with marks that compose with nothing more takes its near form: the code
        // page's letter that its base makes with one of them, else the base letter.
        {L"Ad\u00E9b\u00E1y\u1ECD\u0300", L"Ad\u00E9b\u00E1y\u00F2", 0},  // Yoruba tone marks
        {L"Ade\u0301ba\u0301yo\u0323\u0300", L"Ad\u00E9b\u00E1y\u00F2", 0},  // the same, decomposed
        {L"q\u0308uist", L"quist", 0},
        {L"e\u0307\u0303dra", L"edra", 0},
        {L"x\u0301y", L"xy", 0},
        {L"\u0142\u0300", L"l", 0},                   // a base outside the code page
        {L"n\u0303\u0301", L"\u00F1", 0},              // ñ keeps its tilde
        {L"\u1ECC\u0300", L"\u00D2", 0},              // capitals alike
        {L"A\u0308\u0304", L"\u00C4", 0},             // composes to a letter outside the code page
        {L"a\u1DC4b o\u1AB0", L"ab o", 0},          // marks of the supplement and extended blocks
        {L"e\u0301\u034F\u0300", L"\u00E9", 0},        // a grapheme joiner among the marks
        // A mark that stands on no letter, or one that strikes through its letter, is refused.
        {L"\u0301Meier", L"?Meier", 0x301},
        {L"1\u0301", L"1?", 0x301},
        {L"Mei\u0338er", L"Mei?er", 0x338},
        {L"o\u0323\u0338", L"o?", 0x338},
        {L"\u0301", L"?", 0x301},
        {L"Bucure\u0219ti", L"Bucuresti", 0},
        {L"\u05D0\u05D1", L"??", 0x5D0},
        {L"Anna \U0001F642", L"Anna ?", 0x1F642},
        {L"Anna \xD83D\xDE42", L"Anna ?", 0x1F642},  // the same emoji as a surrogate pair
        {L"\u0645\u062D\u0645\u062F", L"????", 0x645},
    };
    for (const auto& c : cases) {
        char32_t refused = 7;
        EXPECT_EQ(rechnova::SingleByteForm(c.text, &refused), c.form) << ToUtf8(c.text);
        EXPECT_EQ(refused, c.refused) << ToUtf8(c.text);
    }
}

// The session log's form of a text: the code page's characters as its bytes, every other one
// (a C1 control of the five undefined bytes too, a surrogate pair as one character) as its code
// closed by its brace (a digit after it stays apart), never '?'; the text's own "U+{" is written
// with its "U" as a code.
TEST(SingleByteForm, TheLogFormWritesWhatTheCodePageLacksAsCodes) {
    const struct {
        std::wstring text;
        std::string form;
    } cases[] = {
        {L"Lat \u00C4rger \u20AC\u0160\u0152", "Lat \xC4rger \x80\x8A\x8C"},
        {L"\u05E2\u05D1 12", "U+{05E2}U+{05D1} 12"},
        {L"\u05E21 \u22645 A\uE002b", "U+{05E2}1 U+{2264}5 AU+{E002}b"},
        {L"a\u0081b\u0085c\u009D", "aU+{0081}bU+{0085}cU+{009D}"},
        {L"x\U0001F600 " + std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "xU+{1F600} U+{1F600}"},
        {L"?", "?"},
        {L"U+05E2 U+{05E2} UU+{ U+", "U+05E2 U+{0055}+{05E2} UU+{0055}+{ U+"},
    };
    for (const auto& c : cases) EXPECT_EQ(rechnova::LogFormFromWide(c.text), c.form) << ToUtf8(c.text);
}

// The Unicode forms of texts as they come in, judged by Python's unicodedata: NFC of texts in
// NFD of many scripts (Latin, Vietnamese, Greek, Hangul, a flag, a surrogate pair), the decimal
// digits of every script read as 0-9, and the UTF-8 of a surrogate pair the one character it
// stands for (the file's and the page's UTF-8 alike).
TEST(UnicodeText, NfcAndDigitsAgreeWithPythonsUnicodedata) {
    const std::wstring texts[] = {
        L"Mu\u0308ller-U\u0308bel", L"Nguye\u0302\u0303n Vie\u0323\u0302t", L"\u1100\u1161\u11A8 \u1112\u1161\u11AB",
        L"\u03B1\u0301\u03C1\u03B9\u03B8\u03BC\u03CC\u03C2", L"\U0001F1E8\U0001F1ED Z\u00FCrich",
        L"\u212B \u2126 A\u030A", L"Anna \xD83D\xDE00"};
    for (const std::wstring& text : texts) {
        const std::string utf8 = rechnova::Utf8FromWide(text);
        const std::string nfc = Shell("python3 -c \"import sys, unicodedata as u; "
                                      "sys.stdout.write(u.normalize('NFC', sys.argv[1]))\" '" + utf8 + "'");
        EXPECT_EQ(rechnova::Utf8FromWide(rechnova::NfcText(text)), nfc) << utf8;
        EXPECT_EQ(Shell("python3 -c \"import sys, unicodedata as u; sys.stdout.write(str(u.is_normalized('NFC', "
                        "sys.argv[1])))\" '" + rechnova::Utf8FromWide(rechnova::NfcText(text)) + "'"),
                  "True");
    }
    EXPECT_EQ(rechnova::Utf8FromWide(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(rechnova::NfcText(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}), std::wstring(1, wchar_t(0x1F600)));

    const std::string digits = "\u0667\u0665\u0666.\uFF17\uFF15\uFF16.\u0967\u0968 \u00B2 \u0663x";
    EXPECT_EQ(ToUtf8(rechnova::AsciiDigits(FromUtf8(digits))),
              Shell("python3 -c \"import sys, unicodedata as u; sys.stdout.write(''.join(str(u.decimal(c)) "
                    "if u.category(c) == 'Nd' else c for c in sys.argv[1]))\" '" + digits + "'"));
}

// A cut never ends inside a grapheme: a letter and its marks, a flag's two halves, a joiner
// sequence, a Hangul syllable of jamo stay whole.
TEST(UnicodeText, GraphemeCutKeepsGraphemesWhole) {
    const struct {
        std::wstring text;
        size_t max;
        size_t cut;
    } cases[] = {
        {L"abcu\u0308", 4, 3},
        {L"abcu\u0308", 5, 5},
        {L"ab\U0001F1E8\U0001F1ED", 3, 2},
        {L"ab\U0001F1E8\U0001F1EDx", 2, 2},  // a boundary right before a character beyond the BMP
        {L"ab\U0001F1E8\U0001F1EDx", 4, 4},
        {L"ab\U0001F468\u200D\U0001F469\u200D\U0001F467x", 5, 2},
        {L"ab\U0001F468\u200D\U0001F469\u200D\U0001F467x", 7, 7},
        {L"\u1100\u1161\u11A8z", 2, 0},
        {L"abc", 10, 3},
        {std::wstring(L"ab") + wchar_t(0xD83D) + wchar_t(0xDE00) + L"c", 3, 2},  // a surrogate pair is one character
    };
    for (const auto& c : cases) EXPECT_EQ(rechnova::GraphemeCut(c.text, c.max), c.cut) << ToUtf8(c.text) << " " << c.max;
}

// Tab, line feed and carriage return are XML characters: a text of another program's stored file
// that holds them passes; BEL, NUL, a lone surrogate and U+FFFE are the first found.
TEST(UnicodeText, FirstNonXmlCharacterPassesTabAndLineBreaks) {
    const struct {
        std::wstring text;
        size_t at;
        char32_t found;
    } cases[] = {
        {L"Weg 1\tHaus\r\nB", std::wstring_view::npos, 0},
        {std::wstring(L"ab") + wchar_t(0xD83D) + wchar_t(0xDE00) + L"c", std::wstring_view::npos, 0},
        {std::wstring(L"a") + wchar_t(0x7) + L"b", 1, 0x7},
        {std::wstring(L"ab\0", 3), 2, 0},
        {std::wstring(L"x") + wchar_t(0xD83D) + L"y", 1, 0xD83D},
        {L"x\xFFFE", 1, 0xFFFE},
    };
    for (const auto& c : cases) {
        char32_t found = 0x41;
        EXPECT_EQ(rechnova::FirstNonXmlCharacter(c.text, &found), c.at) << ToUtf8(c.text);
        if (c.at != std::wstring_view::npos) {
            EXPECT_EQ(found, c.found) << ToUtf8(c.text);
        }
    }
}

// Texts joined with AppendBidiIsolated keep their places in the line's visual order (ICU's
// bidi algorithm): a Hebrew text stays between its neighbours and "2 Tage Fieber" after it keeps
// its number, also where the text holds an isolate left open or a closing one of its own.
TEST(UnicodeText, BidiIsolatedTextsKeepTheirPlaces) {
    const std::wstring hebrew = L"\u05DB\u05D0\u05D1 \u05D2\u05D1";
    const std::wstring cases[] = {
        hebrew,
        hebrew + L"\u2067",                 // a right-to-left isolate left open
        hebrew + L"\u2066",                 // a left-to-right one
        L"\u05DB\u05D0\u05D1 \u2069\u05D2\u05D1",  // a closing one without its opening one
        hebrew + L"\u202E",                 // an override left open
        L"\u2067" + hebrew + L"\u2069",     // balanced: kept as it is
    };
    for (const std::wstring& text : cases) {
        std::wstring line = L"Kreuzschmerz; ";
        rechnova::AppendBidiIsolated(&line, text);
        line += L"; 2 Tage Fieber";
        std::u16string units(line.begin(), line.end());
        UErrorCode error = U_ZERO_ERROR;
        UBiDi* bidi = ubidi_open();
        ubidi_setPara(bidi, reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()),
                      UBIDI_DEFAULT_LTR, nullptr, &error);
        std::u16string shown(units.size(), u'\0');
        const int32_t n = ubidi_writeReordered(bidi, reinterpret_cast<UChar*>(shown.data()),
                                               static_cast<int32_t>(shown.size()), UBIDI_REMOVE_BIDI_CONTROLS, &error);
        ubidi_close(bidi);
        ASSERT_TRUE(U_SUCCESS(error)) << ToUtf8(text);
        const std::wstring visual(shown.begin(), shown.begin() + n);
        EXPECT_EQ(visual.rfind(L"Kreuzschmerz; ", 0), 0u) << ToUtf8(visual);
        EXPECT_NE(visual.find(L"; 2 Tage Fieber"), std::wstring::npos) << ToUtf8(visual);
        EXPECT_EQ(visual.size(), visual.find(L"; 2 Tage Fieber") + 15) << ToUtf8(visual);
    }
}

// Every letter of the Latin blocks, decomposed as Python's unicodedata decomposes it (NFD),
// comes back as Python composes it (NFC) where the code page holds that letter, and as letters
// of the code page, none refused, where it does not.
TEST_F(SysTest, SingleByteFormComposesEveryLatinLetterAsPythonDoes) {
    std::istringstream lines(Shell(
        "python3 -c \"import unicodedata as u\n"
        "for c in list(range(0xC0, 0x250)) + list(range(0x1E00, 0x1F00)):\n"
        " ch = chr(c)\n"
        " if u.category(ch).startswith('L'): print(u.normalize('NFD', ch) + '\\t' + u.normalize('NFC', ch))\""));
    int letters = 0, composed = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::wstring nfd = FromUtf8(line.substr(0, tab)), nfc = FromUtf8(line.substr(tab + 1));
        char32_t refused = 0;
        const std::wstring form = rechnova::SingleByteForm(nfd, &refused);
        ++letters;
        if (ToCp1252(nfc) != "?") {
            EXPECT_EQ(form, nfc) << line;
            ++composed;
        } else if (refused == 0) {
            EXPECT_EQ(FromCp1252(ToCp1252(form)), form) << line;
            EXPECT_EQ(form.find(L'?'), std::wstring::npos) << line;
        }
    }
    EXPECT_GT(letters, 400);
    EXPECT_GT(composed, 50);
}

// ---------------------------------------------------------------- UTF-8

TEST(Utf8, RoundTripsEveryKindOfCharacter) {
    const std::wstring text = L"Befund M\u00E4rz 1 \u20AC \U0001D11E \u00FF\u07FF\u0800\uFFFD\U0010FFFF";
    const std::string bytes = ToUtf8(text);
    EXPECT_EQ(bytes, "Befund M\xC3\xA4rz 1 \xE2\x82\xAC \xF0\x9D\x84\x9E \xC3\xBF\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF");
    EXPECT_EQ(FromUtf8(bytes), text);
    // Values that are no Unicode scalar values are written as U+FFFD.
    EXPECT_EQ(ToUtf8(std::wstring(1, wchar_t(0xDC00)) + wchar_t(0x110000)), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

std::string Hex(std::string_view bytes);

// The one conversion of wide text to UTF-8, for the page (Replace) and the written file
// (InPattern): a surrogate pair is the character it stands for in both; a value that is no
// Unicode scalar value is U+FFFD on the page and stands as it is in the UTF-8 pattern in the file
// (where the writer's check refuses it naming the value); U+FFFE and NUL are scalar values, the
// same bytes in both.
TEST(Utf8, OneConversionReplacesOrKeepsWhatIsNoCharacter) {
    const struct {
        std::wstring wide;
        const char* replaced;   // hex
        const char* inPattern;  // hex
    } rows[] = {
        {{wchar_t(0xD83D), wchar_t(0xDE00)}, "f09f9880", "f09f9880"},
        {{wchar_t(0x1F600)}, "f09f9880", "f09f9880"},
        {{wchar_t(0xD83A), wchar_t(0xDD00)}, "f09ea480", "f09ea480"},  // U+1E900
        {{L'a', wchar_t(0xD83D)}, "61efbfbd", "61eda0bd"},
        {{wchar_t(0xDE00), L'a'}, "efbfbd61", "edb88061"},
        {{wchar_t(0xDE00), wchar_t(0xD83D)}, "efbfbdefbfbd", "edb880eda0bd"},
        {{wchar_t(0xFFFE)}, "efbfbe", "efbfbe"},
        {{L'a', wchar_t(0), L'b'}, "610062", "610062"},
        {{wchar_t(0x110000)}, "efbfbd", "f4908080"},
        {{wchar_t(0x200000)}, "efbfbd", "f888808080"},
        {{wchar_t(0x7FFFFFFF)}, "efbfbd", "fdbfbfbfbfbf"},
        {{wchar_t(-1)}, "efbfbd", "fe83bfbfbfbfbf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.inPattern);
        std::string page = "x", file = "x";
        rechnova::AppendUtf8FromWide(page, row.wide);
        rechnova::AppendUtf8FromWide(file, row.wide, rechnova::NonScalar::InPattern);
        EXPECT_EQ(Hex(page), std::string("78") + row.replaced);
        EXPECT_EQ(Hex(file), std::string("78") + row.inPattern);
        EXPECT_EQ(rechnova::Utf8FromWide(row.wide), page.substr(1));
    }
    // Many values in the longest forms: the room grows past the four bytes counted a character.
    const std::wstring longest(100, wchar_t(-1));
    std::string file;
    rechnova::AppendUtf8FromWide(file, longest, rechnova::NonScalar::InPattern);
    ASSERT_EQ(file.size(), 700u);
    EXPECT_EQ(Hex(file.substr(693)), "fe83bfbfbfbfbf");
}

std::string Hex(std::string_view bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return hex;
}

// Every UTF-8 reader of the system is the one of textconv.h: its verdict, its
// decoding and its UTF-16 form of hostile sequences are python's.
TEST_F(SysTest, HostileUtf8IsJudgedAndDecodedAsPython) {
    // Truncated, overlong, surrogate, too large, stray continuation and invalid lead bytes;
    // then the well-formed edges (U+007F, U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF,
    // U+10000, U+10FFFF).
    const std::string inputs[] = {
        "a\xC3",         "\xC0\xAF",     "\xE0\x80\xAF",     "\xED\xA0\x80x", "\xF4\x90\x80\x80",
        "\x80\xBF" "b",  "\xFE\xFF",     "\xE2\x82" "c",     "\xF0\x9F\x98",  "\xF0\x80\x80",
        "ok\xC3\xA4\xE2", "\xC2\x41",    "\xE1\x80\xE1\x80\x80", "\xC1\xBF",   "\xF8\x88\x80\x80\x80",
        "\xED\xBF\xBF",  "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF", "\xEF\xBF",
        "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
    };
    // One python3 run prints, one line each: whether the bytes decode strictly, then their
    // decoding (errors replaced) in UTF-8 and in UTF-16LE, in hex.
    std::istringstream lines = PythonPerInput("bad", inputs,
                                              " t=b.decode('utf-8','replace')\n"
                                              " try: b.decode('utf-8'); ok=1\n except UnicodeDecodeError: ok=0\n"
                                              " print(ok, t.encode('utf-8').hex(), t.encode('utf-16-le').hex())");
    for (const std::string& input : inputs) {
        SCOPED_TRACE(testing::PrintToString(input));
        int wellFormed = -1;
        std::string utf8, utf16;
        ASSERT_TRUE(lines >> wellFormed >> utf8 >> utf16);
        EXPECT_EQ(rechnova::IsWellFormedUtf8(input), wellFormed == 1);
        EXPECT_EQ(Hex(ToUtf8(FromUtf8(input))), utf8);
        const std::u16string units = rechnova::Utf16FromUtf8(input);
        std::string unitBytes;
        for (char16_t u : units) unitBytes += {char(u & 0xFF), char(u >> 8)};
        EXPECT_EQ(Hex(unitBytes), utf16);
    }
}

// Wide text and UTF-16 bytes that hold no Unicode scalar value are refused by
// the strict conversions, never replaced; the others agree with python.
TEST_F(SysTest, StrictConversionsRefuseWhatIsNoCharacter) {
    const struct {
        std::wstring wide;
        bool ok;
    } wides[] = {
        {L"a\u00E4\u20AC\U0010FFFF", true},
        {std::wstring(L"a") + wchar_t(0xD800), false},
        {std::wstring(1, wchar_t(0xDFFF)), false},
        {std::wstring(1, wchar_t(0x110000)), false},
    };
    for (const auto& w : wides) {
        std::string out;
        EXPECT_EQ(rechnova::StrictUtf8FromWide(w.wide, out), w.ok) << testing::PrintToString(Hex(ToUtf8(w.wide)));
        if (w.ok) {
            EXPECT_EQ(out, ToUtf8(w.wide));
        }
    }

    // UTF-16 in both byte orders: python's strict decoder says which decode and to what.
    const std::string units[] = {
        std::string("a\0\xE4\0\xAC\x20", 6),   // "aä€"
        std::string("\x3D\xD8\x00\xDE", 4),    // U+1F600 as a pair
        std::string("\x3D\xD8", 2),            // a high surrogate at the end
        std::string("\x3D\xD8" "a\0", 4),      // a high surrogate before a letter
        std::string("\x00\xDE", 2),            // a lone low surrogate
        std::string("a\0b", 3),                // an odd length
        std::string(),
    };
    std::istringstream lines = PythonPerInput("u16_", units,
                                              " for o in ('le','be'):\n"
                                              "  try: print(1, 'x'+b.decode('utf-16-'+o).encode('utf-8').hex())\n"
                                              "  except UnicodeDecodeError: print(0, 'x')");
    for (const std::string& bytes : units) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(Hex(bytes) + (big ? " BE" : " LE"));
            int ok = -1;
            std::string expected;
            ASSERT_TRUE(lines >> ok >> expected);
            std::string out;
            EXPECT_EQ(rechnova::Utf8FromUtf16Bytes(bytes, big, out), ok == 1);
            if (ok == 1) {
                EXPECT_EQ("x" + Hex(out), expected);
            }
        }
    }
}

// ---------------------------------------------------------------- folders and modules

TEST_F(SysTest, DataFolderHonoursTheEnvironment) {
    {
        ScopedEnv env("RECHNOVA_DATA_DIR", m_dir.c_str());
        EXPECT_EQ(DataFolder(), m_dir);
    }
    {
        ScopedEnv env("RECHNOVA_DATA_DIR", (m_dir + "/").c_str());
        EXPECT_EQ(DataFolder(), m_dir);
    }
    // Without it, the libraries' folder, also when a program asks.
    ScopedEnv env("RECHNOVA_DATA_DIR", std::nullopt);
    EXPECT_EQ(DataFolder(), ModuleFolder(reinterpret_cast<const void*>(&HostName)));
    EXPECT_NE(DataFolder(), ModuleFolder(nullptr));
}

TEST(Module, PathsOfProgramAndLibrary) {
    const std::string program = fs::canonical("/proc/self/exe").string();
    EXPECT_EQ(ModulePath(reinterpret_cast<const void*>(&TestFunctionInProgram)), program);
    EXPECT_EQ(ModulePath(nullptr), program);
    EXPECT_EQ(ModuleFolder(nullptr), fs::path(program).parent_path().string());

    const std::string library = ModulePath(reinterpret_cast<const void*>(&HostName));
    EXPECT_EQ(library, fs::canonical(fs::path(RECHNOVA_LIB_DIR) / "librechnova_platform.so").string());
    EXPECT_EQ(ModuleFolder(reinterpret_cast<const void*>(&HostName)), fs::canonical(RECHNOVA_LIB_DIR).string());
}

TEST_F(SysTest, SpecialFoldersFollowXdg) {
    ScopedEnv home("HOME", m_dir.c_str());
    {
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(SpecialFolder(CSIDL_LOCAL_APPDATA), m_dir + "/.local/share");
    }
    ScopedEnv xdg("XDG_DATA_HOME", (m_dir + "/data/").c_str());
    const std::pair<int, std::string> cases[] = {
        {CSIDL_APPDATA, m_dir + "/data"},
        {CSIDL_LOCAL_APPDATA, m_dir + "/data"},
        {CSIDL_COMMON_APPDATA, m_dir + "/data"},
        {CSIDL_COMMON_DOCUMENTS, m_dir + "/data/Documents"},
        {CSIDL_COMMON_TEMPLATES, m_dir + "/data/Templates"},
        {CSIDL_TEMPLATES, m_dir + "/data/Templates"},
        {5, ""},
    };
    for (const auto& [csidl, folder] : cases) EXPECT_EQ(SpecialFolder(csidl), folder) << csidl;
    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    ScopedEnv relative("XDG_DATA_HOME", "data");
    EXPECT_EQ(SpecialFolder(CSIDL_APPDATA), m_dir + "/.local/share");
}

TEST(Sys, SpecialFolderIdsByTheirSettingsNames) {
    const std::pair<const char*, int> cases[] = {
        {"CSIDL_APPDATA", CSIDL_APPDATA},
        {"CSIDL_LOCAL_APPDATA", CSIDL_LOCAL_APPDATA},
        {"CSIDL_COMMON_APPDATA", CSIDL_COMMON_APPDATA},
        {"CSIDL_COMMON_DOCUMENTS", CSIDL_COMMON_DOCUMENTS},
        {"CSIDL_COMMON_TEMPLATES", CSIDL_COMMON_TEMPLATES},
        {"CSIDL_TEMPLATES", CSIDL_TEMPLATES},
        {"csidl_appdata", -1},  // the case counts
        {"CSIDL_PERSONAL", -1},
        {"", -1},
    };
    for (const auto& [name, csidl] : cases) EXPECT_EQ(SpecialFolderId(name), csidl) << name;
}

TEST_F(SysTest, TempPathEndsInSlash) {
    {
        ScopedEnv tmp("TMPDIR", m_dir.c_str());
        EXPECT_EQ(TempPath(), m_dir + "/");
    }
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(TempPath(), "/tmp/");
}

// ---------------------------------------------------------------- system texts

TEST(System, TextsAgreeWithTheSystemTools) {
    EXPECT_FALSE(OsDescription().empty());
    std::string pretty = Chomp(Shell("sh -c '. /etc/os-release && printf %s \"$PRETTY_NAME\"'"));
    if (!pretty.empty()) {
        EXPECT_EQ(OsDescription(), pretty);
    }
    EXPECT_EQ(HostName(), Chomp(Shell("python3 -c 'import socket; print(socket.gethostname())'")));
    EXPECT_EQ(SystemErrorText(ENOENT), Chomp(Shell("python3 -c 'import os, errno; print(os.strerror(errno.ENOENT))'")));
    errno = EACCES;
    EXPECT_EQ(LastError(), EACCES);
}

TEST_F(SysTest, FileCreationTimeAsStatSaysIt) {
    std::string path = WriteFile("born.txt", "x");
    time_t when = 0;
    ASSERT_TRUE(FileCreationTime(path, &when));
    // stat's %W is the birth time, 0 when the file system keeps none; then %Y, the modification time.
    std::string birth = Chomp(Shell("stat -c %W '" + path + "'"));
    std::string expected = birth == "0" ? Chomp(Shell("stat -c %Y '" + path + "'")) : birth;
    EXPECT_EQ(std::to_string(when), expected);
    EXPECT_FALSE(FileCreationTime(m_dir + "/missing", &when));
}

// ---------------------------------------------------------------- live folders

// A folder goes only when no one holds its live lock, whole and without
// following a link out of it, and only below a kavrin folder.
TEST_F(SysTest, DeadFoldersGoLiveOnesStay) {
    const std::string parent = m_dir + "/kavrin/Fakturo450/";
    const std::string outside = WriteFile("outside.txt", "stays");
    struct Case {
        const char* what;
        std::string folder;
        bool live;
        bool liveSub;  // a folder inside is held live (moved in while its holder runs)
        bool gone;
    } cases[] = {
        {"dead", parent + "Fakturo450_1", false, false, true},
        {"live", parent + "Fakturo450_2", true, false, false},
        {"outside kavrin", m_dir + "/other/Fakturo450_3", false, false, false},
        {"live sub-folder", parent + "Fakturo450_4", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.folder + "/sub");
        std::ofstream(c.folder + "/sub/invoice.xml") << "<patient/>";
        fs::create_symlink(outside, c.folder + "/link.txt");
        LiveFolderLock lock;
        if (c.live) {
            ASSERT_TRUE(lock.Acquire(c.folder));
        }
        if (c.liveSub) {
            ASSERT_TRUE(lock.Acquire(c.folder + "/sub"));
        }
        EXPECT_EQ(RemoveDeadFolder(c.folder + "/"), c.gone);
        EXPECT_EQ(fs::exists(c.folder), !c.gone);
        EXPECT_EQ(fs::exists(c.folder + "/sub/invoice.xml"), !c.gone);
        std::ifstream kept(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "stays");
    }
}

// A watch collects the live locks its own thread takes while it lives; an
// inner watch takes them from the outer one meanwhile.
TEST_F(SysTest, LiveFolderWatchSeesItsThreadsLocksOnly) {
    for (const char* name : {"a", "b", "c"}) fs::create_directories(m_dir + "/" + name);
    LiveFolderLock a, b, c;
    LiveFolderWatch outer;
    ASSERT_TRUE(a.Acquire(m_dir + "/a/"));
    {
        LiveFolderWatch inner;
        ASSERT_TRUE(b.Acquire(m_dir + "/b"));
        EXPECT_EQ(inner.Taken(), std::vector<std::string>{m_dir + "/b"});
    }
    std::thread([&] { ASSERT_TRUE(c.Acquire(m_dir + "/c")); }).join();
    EXPECT_EQ(outer.Taken(), std::vector<std::string>{m_dir + "/a"});
    // A lock not got (another holder, no such folder) is seen as missed, not taken.
    LiveFolderLock again, none;
    EXPECT_FALSE(again.Acquire(m_dir + "/b"));
    EXPECT_FALSE(none.Acquire(m_dir + "/missing"));
    EXPECT_EQ(outer.Taken(), std::vector<std::string>{m_dir + "/a"});
    EXPECT_EQ(outer.Missed(), (std::vector<std::string>{m_dir + "/b", m_dir + "/missing"}));
}

// Every descriptor a log may be: the bytes go to the end of a file whatever the
// descriptor's position (opened with or without O_APPEND, positioned at its
// start), and down a pipe in order; threads sharing one descriptor lose no line
// and split none.
TEST_F(SysTest, AppendToFileAppendsOnEveryKindOfDescriptor) {
    for (const int flags : {O_WRONLY | O_APPEND, O_WRONLY, O_RDWR}) {
        const std::string path = WriteFile("log" + std::to_string(flags), "head\n");
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        EXPECT_TRUE(AppendToFile(fd, "one\n", 4));
        EXPECT_TRUE(AppendToFile(fd, "two\n", 4));
        ::close(fd);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "head\none\ntwo\n") << flags;
    }
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_TRUE(AppendToFile(pipeEnds[1], "through\n", 8));
    char read[16] = {};
    EXPECT_EQ(::read(pipeEnds[0], read, sizeof read), 8);
    EXPECT_STREQ(read, "through\n");
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_FALSE(AppendToFile(-1, "x", 1));  // an error is told

    const std::string shared = WriteFile("shared", "");
    const int fd = ::open(shared.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([fd, t] {
            const std::string line = std::string(40 + t, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < kLines; ++i) AppendToFile(fd, line.data(), line.size());
        });
    for (std::thread& w : writers) w.join();
    ::close(fd);
    std::ifstream in(shared);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line, std::string(40 + (line[0] - 'a'), line[0]));
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

// A line that meets the file-size limit half-way (or a full disk) is told as a
// failure, and what the file held stays as it was: on a descriptor without
// O_APPEND, positioned at its start, no retry writes the rest over its head.
TEST_F(SysTest, AppendToFileAtTheFileSizeLimitFailsWithoutOverwriting) {
    for (const int flags : {O_WRONLY, O_WRONLY | O_APPEND}) {
        const std::string path = WriteFile("limited" + std::to_string(flags), "head\n");
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        // The limit is the process's: the line is written by a child of its own.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal's end
            const rlimit limit{16, 16};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
            const bool ok = AppendToFile(fd, "0123456789abcdef\n", 17);
            ::_exit(ok ? 0 : errno == EFBIG ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(fd);
        ASSERT_TRUE(WIFEXITED(status)) << flags;
        EXPECT_EQ(WEXITSTATUS(status), 1) << flags;  // failed, with EFBIG
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "head\n0123456789a") << flags;
    }
}

// A line torn by the file-size limit (or a full disk) at the very moment
// another thread's line could go out again: the tear is marked before that
// line goes out, which then starts on a line of its own after the note, never
// glued to the torn piece. The hook runs as soon as the write failed: a line
// that went out at once (the room misjudged) would let the other line through.
// The torn line is the first the log writes, or follows one whose write judged
// the room (the limit 10 bytes away: no room for lines at once).
TEST_F(SysTest, LogLineTornWhileAnotherThreadWritesIsNeverGluedToIt) {
    for (const std::string before : {"", "zero\r\n"}) {
        SCOPED_TRACE(before.empty() ? "the first line" : "after a line judged the room");
        const std::string path = WriteFile("torn", "first\r\n");
        // The limit is the process's: the lines are written by a child of its own.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            LogLineAppender append("the test log");
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit saved = limit;
            limit.rlim_cur = 7 + before.size() + 10;  // the next line goes out torn after 10 bytes
            if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
            if (!before.empty() && !append.Append(fd, before.data(), before.size())) ::_exit(5);
            std::thread other;
            std::atomic<bool> otherDone{false};
            const std::string otherLine = "the other thread's line\r\n";
            append.SetFailedWriteHook([&] {
                if (other.joinable()) return;
                // Room again, and another thread's line: it waits for the tear to be
                // marked (at most half a second is waited for it here).
                ::setrlimit(RLIMIT_FSIZE, &saved);
                other = std::thread([&] {
                    append.Append(fd, otherLine.data(), otherLine.size());
                    otherDone = true;
                });
                for (int i = 0; i < 50 && !otherDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
            const std::string torn = "a line torn at the limit\r\n";
            const bool tornOut = append.Append(fd, torn.data(), torn.size());
            other.join();
            const std::string after = "the line after\r\n";
            const bool afterOut = append.Append(fd, after.data(), after.size());
            ::_exit(!tornOut && afterOut && otherDone ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  "first\r\n" + before +
                      "<!-- **** 1 line(s) could not be written to this log: File too large -->\r\n"
                      "the other thread's line\r\nthe line after\r\n");  // the torn piece was cut off again
    }
}

// A process that meets the file-size limit by its writes (SIGXFSZ ignored for
// good, said at its start) reads no limit before a line: a line that meets a
// lowered limit, the room for lines at once judged before it was lowered,
// leaves nothing in the file and is not counted, for its log to write it in a
// new file; the line after it (the limit lifted) goes out without a note. A
// process that did not say so (its SIGXFSZ still the default when it would
// have) keeps counting such a line as lost, its piece marked.
TEST_F(SysTest, ALineThatMeetsALoweredFileSizeLimitLeavesNothingAndIsNotCounted) {
    const struct {
        const char* what;
        bool said;            // the process said that it meets the limit by writes
        off_t past;           // the limit this far past the file's end (a piece of the line goes out)
        const char* outcome;  // the line's outcome
        const char* after;    // what the file holds after the first line
    } cases[] = {
        {"a piece of the line at the limit", true, 10, "at limit", "the line after\r\n"},
        {"the file at the limit", true, 0, "at limit", "the line after\r\n"},
        {"the file past the limit", true, -5, "at limit", "the line after\r\n"},
        {"not said: a piece at the limit", false, 10, "lost",
         "a line at \r\n<!-- **** the line above was cut; 1 line(s) could not be written to this log: File too "
         "large -->\r\nthe line after\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string first = "the first line, which judges the room\r\n";
        const std::string path = WriteFile(std::string("limit-") + std::to_string(&c - cases), "");
        const std::string errors = path + ".stderr";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::signal(SIGXFSZ, SIG_DFL);
            if (MeetFileSizeLimitByWrites()) ::_exit(6);  // SIGXFSZ would end the process
            ::signal(SIGXFSZ, SIG_IGN);
            if (c.said && !MeetFileSizeLimitByWrites()) ::_exit(7);
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            LogLineAppender append("the test log");
            if (fd < 0 || !append.Append(fd, first.data(), first.size())) ::_exit(3);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit saved = limit;
            limit.rlim_cur = rlim_t(off_t(first.size()) + c.past);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
            const std::string line = "a line at the limit\r\n";
            const auto outcome = append.AppendBeforeLimit(fd, line.data(), line.size());
            const int error = errno;
            const uint64_t lost = append.Lost();
            ::setrlimit(RLIMIT_FSIZE, &saved);
            const std::string after = "the line after\r\n";
            if (!append.Append(fd, after.data(), after.size()) || error != EFBIG) ::_exit(5);
            ::_exit(outcome == LogLineAppender::Outcome::kAtLimit && lost == 0 ? 10
                    : outcome == LogLineAppender::Outcome::kLost && lost == 1 ? 11
                                                                              : 12);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), std::string(c.outcome) == "at limit" ? 10 : 11);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), first + c.after);
        std::ifstream told(errors, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(told), {}).empty(), c.said);
    }
}

namespace {

// The C library's own signals (between the classic and the real-time ones): never blocked
// by a program, and given to a spawned program as the library chooses.
bool Internal(int signal) { return signal > 31 && signal < SIGRTMIN; }

// The blocked and ignored signals (/proc's hexadecimal masks, the library's own left out)
// of a program started by `start`, which runs it with its standard output on `out`.
std::string StartedProgramSignals(const std::function<pid_t(int out)>& start) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = start(out[1]);
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(out[0]);
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    std::string seen;
    for (const char* field : {"SigBlk:", "SigIgn:"}) {
        const size_t at = text.find(field);
        unsigned long long mask = at == std::string::npos ? ~0ull : std::strtoull(text.c_str() + at + 7, nullptr, 16);
        for (int signal = 1; signal <= 64; ++signal)
            if (Internal(signal)) mask &= ~(1ull << (signal - 1));
        char line[48];
        std::snprintf(line, sizeof line, "%s %llx\n", field, mask);
        seen += line;
    }
    return seen + "status " + std::to_string(status);
}

}  // namespace

// A program started from a thread that blocks signals (to take them with
// sigwait) and ignores others begins with none blocked and none ignored,
// through fork and exec as through posix_spawn; between the fork and the
// exec no signal reaches a handler of the starting process.
TEST_F(SysTest, StartedProgramsBeginWithNoSignalBlockedOrIgnored) {
    char* const argv[] = {const_cast<char*>("grep"), const_cast<char*>("-E"),
                          const_cast<char*>("^Sig(Blk|Ign)"), const_cast<char*>("/proc/self/status"), nullptr};
    const struct {
        const char* name;
        std::function<pid_t(int)> start;
    } roads[] = {
        {"fork and exec",
         [&](int out) {
             const pid_t child = ForkForExec();
             if (child == 0) {
                 sigset_t mask;
                 ::sigprocmask(SIG_SETMASK, nullptr, &mask);
                 for (int signal = 1; signal < NSIG; ++signal)
                     if (!Internal(signal) && signal != SIGKILL && signal != SIGSTOP && sigismember(&mask, signal) != 1)
                         ::_exit(3);
                 if (::dup2(out, 1) != 1) ::_exit(4);
                 DefaultSignalsForExec();
                 ::execvp(argv[0], argv);
                 ::_exit(127);
             }
             return child;
         }},
        {"posix_spawn",
         [&](int out) {
             posix_spawn_file_actions_t actions;
             posix_spawn_file_actions_init(&actions);
             posix_spawn_file_actions_adddup2(&actions, out, 1);
             posix_spawnattr_t attributes;
             posix_spawnattr_init(&attributes);
             pid_t pid = -1;
             if (DefaultSignalsForSpawn(&attributes) != 0 ||
                 posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ) != 0)
                 pid = -1;
             posix_spawnattr_destroy(&attributes);
             posix_spawn_file_actions_destroy(&actions);
             return pid;
         }},
    };
    sigset_t blocked, before, after;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, signal);
    struct sigaction ignore{}, pipeBefore{}, sizeBefore{};
    ignore.sa_handler = SIG_IGN;
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
        ::sigaction(SIGPIPE, &ignore, &pipeBefore);
        ::sigaction(SIGXFSZ, &ignore, &sizeBefore);
        const std::string seen = StartedProgramSignals(road.start);
        ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
        ::sigaction(SIGXFSZ, &sizeBefore, nullptr);
        ::sigaction(SIGPIPE, &pipeBefore, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        EXPECT_EQ(seen, "SigBlk: 0\nSigIgn: 0\nstatus 0");
        // The starting thread keeps its own mask.
        EXPECT_EQ(sigismember(&after, SIGTERM), 1);
        EXPECT_EQ(sigismember(&after, SIGUSR1), 0);
    }
}
