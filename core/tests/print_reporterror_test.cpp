// The report host's status codes with their texts and subcodes, the first
// error of a run, and the placeholders of object texts.
#include "print/viewprobase.h"

#include <rechnova/test/environment.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace rechnova::print;

TEST(PrintReportErrorTest, EveryCodeWithItsTextAndSubcode) {
    struct Expected {
        int32_t code;
        int32_t subcode;
        std::string text;
    };
    std::vector<Expected> expected;
    std::istringstream table(rechnova::test::ReadFileText(RECHNOVA_TEST_DATA "/print/reporterrors.tsv"));
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Expected row;
        std::string code, subcode;
        std::getline(fields, code, '\t');
        std::getline(fields, subcode, '\t');
        std::getline(fields, row.text);
        row.code = std::stoi(code);
        row.subcode = std::stoi(subcode);
        expected.push_back(row);
    }
    size_t count = 0;
    const ReportErrorCode* codes = ReportErrorCodes(&count);
    ASSERT_EQ(count, expected.size());
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(codes[i].code, expected[i].code);
        const ReportErrorCode* found = FindReportErrorCode(expected[i].code);
        ASSERT_NE(found, nullptr) << expected[i].code;
        EXPECT_STREQ(found->step, expected[i].text.c_str());
        EXPECT_EQ(found->subcode, expected[i].subcode) << expected[i].code;
    }
    for (int32_t none : {1000, 1008, 1009, 1079, 0}) EXPECT_EQ(FindReportErrorCode(none), nullptr) << none;
}

TEST(PrintReportErrorTest, TheFirstErrorOfARunIsKept) {
    ReportErrorRecord record;
    std::vector<std::string> trace;
    auto sink = [&](const std::string& line) { trace.push_back(line); };
    EXPECT_FALSE(record.IsSet());
    EXPECT_EQ(record.Line(), -1);
    record.ReportError(1076, 13, 120, sink);
    record.ReportError(1039, 1003, 140, sink);
    EXPECT_EQ(record.Code(), 1076);
    EXPECT_EQ(record.Subcode(), 13);
    EXPECT_EQ(record.Line(), 120);
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0], "***SET ERR: [13]/[120]/[1076]");
    EXPECT_EQ(trace[1], "***NOTSET ERR: [13]/[120] [1003]/[140]/[1039]");
    record.Clear();
    EXPECT_FALSE(record.IsSet());
}

TEST(PrintPlaceholderTest, Expansion) {
    FieldMap fields;
    fields.Store(L"NAME", L"Muster");
    fields.Store(L"EMPTY", L"");
    fields.Store(L"SEP", L"a|b;c");
    fields.Store(L"NAME", L"Meier");  // stored twice: the second value, now last
    const std::wstring dot = L"\u00B7";
    fields.Store(L"TRAIL", L"x " + dot + L" ");
    const struct {
        std::wstring text;
        std::wstring expected;
        int count;
        bool page;
    } cases[] = {
        {L"Herr {NAME}", L"Herr Meier", 1, false},
        {L"{{NAME}", L"{NAME}", 0, false},                          // "{{" is one "{", no lookup
        {L"{UNKNOWN} {NAME}", L"{UNKNOWN} Meier", 1, false},        // unknown names stay
        {L"Seite {$PAGE}", L"Seite {$PAGE}", 0, true},
        {L"A " + dot + L" {EMPTY} " + dot + L" B", L"A " + dot + L" B", 1, false},
        {L"{EMPTY}\r\nB", L"B", 1, false},                           // at a line start: its line break too
        {L"A\n{EMPTY}xB", L"A\nB", 1, false},
        {L"A|{EMPTY} B", L"A| B", 1, false},                         // after "|": nothing more
        {L"{EMPTY}|B", L"|B", 1, false},
        {L"x{EMPTY} y", L"x y", 1, false},                           // mid-line: no separator
        {L"Meier " + dot + L" {EMPTY}", L"Meier ", 1, false},        // a trailing middle dot and blank go
        {L"{SEP}", L"a|b;c", 1, false},                            // a value is inserted whole
        {L"open {NAME", L"open {NAME", 0, false},                  // no closing brace: the scan ends
        {L"", L"", 0, false},
        // A text that is one placeholder and nothing else.
        {L"{NAME}", L"Meier", 1, false},
        {L"{EMPTY}", L"", 1, false},
        {L"{UNKNOWN}", L"{UNKNOWN}", 0, false},
        {L"{$PAGE}", L"{$PAGE}", 0, true},
        {L"{}", L"{}", 0, false},
        {L"{TRAIL}", L"x ", 1, false},
        {L"{NAME}}", L"Meier}", 1, false},
        {L"{NAME}{SEP}", L"Meiera|b;c", 2, false},
        {L"{{SEP}", L"{SEP}", 0, false},
    };
    // Each text alone, and twice as a table cell with its values remembered; a cell takes the
    // text it shows by its address (a value that expands to itself is shown without a copy).
    for (const auto& c : cases) {
        CViewProBase::RememberedValues remembered;
        for (CViewProBase::RememberedValues* memory : {static_cast<CViewProBase::RememberedValues*>(nullptr),
                                                       &remembered, &remembered}) {
            std::wstring out = L"old";
            bool page = false;
            int count = CViewProBase::ExpandPlaceholders(&c.text, &out, &fields, &page, memory);
            EXPECT_EQ(out, c.expected) << std::string(c.text.begin(), c.text.end());
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(page, c.page);
            const std::wstring* shown = nullptr;
            out = L"old";
            CViewProBase::ExpandPlaceholders(&c.text, &out, &fields, nullptr, memory, &shown);
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(*shown, c.expected) << std::string(c.text.begin(), c.text.end());
        }
    }
    std::wstring out = L"old";
    EXPECT_EQ(CViewProBase::ExpandPlaceholders(nullptr, &out, &fields, nullptr), 0);
    EXPECT_EQ(out, L"");
    // The map keeps the order of storing; a name stored again moves to the end.
    std::vector<std::wstring> names;
    for (const FieldMap::Entry* entry : fields.InOrder()) names.push_back(entry->first);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"EMPTY", L"SEP", L"NAME", L"TRAIL"}));
}

// A table cell expands its text row after row with the values it found remembered: each row must
// still show the values stored last, a name stored only later, and nothing of a cleared or other map.
TEST(PrintPlaceholderTest, RememberedValuesFollowTheMap) {
    const std::wstring text = L"{A}-{B}";
    CViewProBase::RememberedValues remembered;
    std::wstring out;
    auto expand = [&](const FieldMap& fields) {
        CViewProBase::ExpandPlaceholders(&text, &out, &fields, nullptr, &remembered);
        return out;
    };
    FieldMap fields;
    fields.Store(L"A", L"1");
    EXPECT_EQ(expand(fields), L"1-{B}");
    fields.Store(L"A", L"2|");
    fields.Store(L"B", L"x");  // not there before: looked up again
    EXPECT_EQ(expand(fields), L"2|-x");
    fields.Clear();  // the remembered values are gone with the entries
    fields.Store(L"B", L"y");
    EXPECT_EQ(expand(fields), L"{A}-y");
    FieldMap other;
    other.Store(L"A", L"3");
    EXPECT_EQ(expand(other), L"3-{B}");
    const std::wstring second = L"{B}";
    CViewProBase::ExpandPlaceholders(&second, &out, &fields, nullptr, &remembered);  // another text
    EXPECT_EQ(out, L"y");
}

// A row's fields are stored at the places they were found: a place and its name by itself reach
// one entry, and a place is found again in another map or after Clear, never doubled.
TEST(PrintPlaceholderTest, StorePlacesFollowTheMap) {
    auto entries = [](const FieldMap& fields) {
        std::wstring all;
        for (const FieldMap::Entry* entry : fields.InOrder()) all += entry->first + L"=" + entry->second + L";";
        return all;
    };
    FieldMap fields, other;
    FieldMap::Place place(L"A"), placeB(L"B");
    fields.Store(place, L"1");
    fields.Store(L"B", L"2");
    fields.Store(place, L"3");  // at its place, moved to the end
    EXPECT_EQ(entries(fields), L"B=2;A=3;");
    fields.Store(L"A", L"4");   // its name by itself: the same entry
    fields.Store(placeB, L"5");  // stored first without the place: looked up
    EXPECT_EQ(entries(fields), L"A=4;B=5;");
    fields.Store(place, L"6");
    EXPECT_EQ(entries(fields), L"B=5;A=6;");
    ASSERT_NE(fields.Find(L"A"), nullptr);
    EXPECT_EQ(*fields.Find(L"A"), L"6");
    fields.Clear();
    fields.Store(placeB, L"7");
    other.Store(placeB, L"8");
    fields.Store(placeB, L"9");  // back from the other map: looked up, not stored twice
    EXPECT_EQ(entries(fields), L"B=9;");
    EXPECT_EQ(entries(other), L"B=8;");
}

// The preview's status line names a subcode by the host's message table in its language, the one
// the abort texts use, never by the platform's text of an errno of the same number (13 is EACCES
// here).
TEST(PrintReportErrorTest, PreviewStatusLineUsesTheSubcodeMessages) {
    struct Case {
        int32_t language;  // 0: the host's own (German until it is set)
        int32_t code, subcode;
        std::wstring expected;
    };
    const Case cases[] = {
        {0, 1023, 13, L"ERR(2): 13 - Die Daten sind unzulässig.  ( #42)"},
        {0, 1004, 87, L"ERR(2): 87 - Falscher Parameter.  ( #42)"},
        {0, 1019, 63, L"ERR(2): 63 - Die zum Drucken anstehende Datei wurde gelöscht. "},
        {0, 1037, 1801, L"ERR(2): 1801 - Der Druckername ist ungültig. "},
        {0, 1003, 110, L"ERR(2): 110 - Das Gerät oder die Datei kann nicht geöffnet werden. "},
        {2, 1004, 87, L"ERR(2): 87 - Paramètre incorrect.  ( #42)"},
        {2, 1021, 1411, L"ERR(2): 1411 - La classe n'existe pas.  ( #42)"},
        {3, 1004, 87, L"ERR(2): 87 - Parametro non corretto.  ( #42)"},
        {3, 1050, 122, L"ERR(2): 122 - L'area dati passata a una chiamata di sistema è troppo piccola.  ( #42)"},
        {4, 1016, 1003, L"ERR(2): 1003 - Die Funktion kann nicht abgeschlossen werden.  ( #42)"},
    };
    for (const Case& c : cases) {
        CViewProBase host;
        if (c.language) host.SetLanguage(c.language);
        host.ReportError(c.code, c.subcode, 42);
        EXPECT_EQ(host.PreviewStatusText(), c.expected) << c.subcode;
    }
    EXPECT_TRUE(CViewProBase().PreviewStatusText().empty());
}

}  // namespace
