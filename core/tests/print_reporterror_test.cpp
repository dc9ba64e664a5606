// The report host's status codes with their texts and subcodes, the first
// error of a run, and the placeholders of object texts.
#include "print/viewprobase.h"

#include <gtest/gtest.h>

namespace {

using namespace rechnova::print;

TEST(PrintReportErrorTest, EveryCodeWithItsTextAndSubcode) {
    const struct {
        int32_t code;
        const char* text;
        int32_t subcode;
    } expected[] = {
        {1001, "LoadDocument: form path does not fit the file dialog", 111},
        {1002, "LoadDocument: file filter does not fit", 111},
        {1003, "LoadDocument: file dialog error", 110},
        {1004, "LoadDocument: no form path", 87},
        {1005, "LoadDocument: form extension equals data extension", 87},
        {1006, "LoadDocument: exception", 1003},
        {1007, "LoadDocument: exception", 1003},
        {1010, "PageSetup: no data path", 123},
        {1011, "RunDialog: dialog open already", 1},
        {1012, "RunDialog: window not created", 6},
        {1013, "RunDialog: no control", 6},
        {1014, "RunDialog: control error event", 63},
        {1015, "RunDialog: window not destroyed", 6},
        {1016, "RunDialog: exception", 1003},
        {1017, "MSPrint: window not created", 6},
        {1018, "MSPrint: no control", 6},
        {1019, "MSPrint: control error event", 63},
        {1020, "Preview: dialog open already", 1},
        {1021, "Preview: failed run", 1411},
        {1022, "setup dialog: inconsistent presets", 87},
        {1023, "setup dialog: dialog error", 13},
        {1024, "setup dialog: conversion failed", 1801},
        {1025, "setup dialog: inconsistent presets", 87},
        {1026, "setup dialog: dialog error", 13},
        {1027, "setup dialog: conversion failed", 1801},
        {1028, "adjustment run: no control", 6},
        {1029, "adjustment run: no form path", 123},
        {1030, "adjustment run: object list full", 14},
        {1031, "adjustment run: dialog or saving failed", 0},
        {1032, "adjustment run: exception", 0},
        {1033, "PreparePrint: no control", 6},
        {1034, "PreparePrint: failure or exception", 1003},
        {1035, "BuildDocument: no control", 6},
        {1036, "BuildDocument: no form path", 123},
        {1037, "BuildDocument: no printer setup", 1801},
        {1038, "BuildDocument: document not rendered", 13},
        {1039, "BuildDocument: exception", 1003},
        {1040, "PrintDocument: no control", 6},
        {1041, "PrintDocument: exception", 1003},
        {1042, "ShowPage: no control", 6},
        {1043, "ShowPage: exception", 1003},
        {1044, "ReleaseScript: no control", 6},
        {1045, "ReleaseScript: exception", 1003},
        {1046, "Miscellaneous: no profile", 123},
        {1047, "Miscellaneous: \"ShowProgress\" not written", 0},
        {1048, "Miscellaneous: \"PrintFromPreview\" not written", 0},
        {1049, "PrinterSetup: no profile", 123},
        {1050, "PrinterSetup: printer of the workstation not found", 122},
        {1051, "PrinterSetup: \"DeviceName\" not written", 0},
        {1052, "PrinterSetup: \"Copies\" not written", 0},
        {1053, "PrinterSetup: \"Collate\" not written", 0},
        {1054, "PrinterSetup: \"DefaultSource\" not written", 0},
        {1055, "PrinterSetup: \"Duplex\" not written", 0},
        {1056, "PrinterSetup: \"PrintQuality\" not written", 0},
        {1057, "PrinterSetup: \"PrintScale\" not written", 0},
        {1058, "PrinterSetup: \"Orientation\" not written", 0},
        {1059, "PrinterSetup: \"PageSize\" not written", 0},
        {1060, "PrinterSetup: \"PageHeight\" not written", 0},
        {1061, "PrinterSetup: \"PageWidth\" not written", 0},
        {1062, "PrinterSetup: \"MarginLeft\" not written", 0},
        {1063, "PrinterSetup: \"MarginRight\" not written", 0},
        {1064, "PrinterSetup: \"MarginTop\" not written", 0},
        {1065, "PrinterSetup: \"MarginBottom\" not written", 0},
        {1066, "adjustments: no profile", 123},
        {1067, "adjustments: section too large", 122},
        {1068, "adjustments: record not added", 14},
        {1069, "adjustments: section not deleted", 0},
        {1070, "adjustments: key not written", 0},
        {1071, "adjustments: exception", 1003},
        {1072, "ApplyAdjustments: exception", 1003},
        {1073, "RedefineObjects: exception", 1003},
        {1074, "\"DeviceName\" too long (workstation section)", 122},
        {1075, "\"DeviceName\" too long (\"PrinterSetup\")", 122},
        {1076, "LoadScript failed", 13},
        {1077, "ApplyPrinterSetup: printer not reachable", 1801},
        {1078, "ApplyPrinterSetup: exception", 1003},
    };
    size_t count = 0;
    const ReportErrorCode* codes = ReportErrorCodes(&count);
    ASSERT_EQ(count, std::size(expected));
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(codes[i].code, expected[i].code);
        const ReportErrorCode* found = FindReportErrorCode(expected[i].code);
        ASSERT_NE(found, nullptr) << expected[i].code;
        EXPECT_STREQ(found->step, expected[i].text);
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
    const struct {
        std::wstring text;
        std::wstring separators;
        std::wstring expected;
        int count;
        bool page;
    } cases[] = {
        {L"Herr {NAME}", L"", L"Herr Meier", 1, false},
        {L"{{NAME}", L"", L"{NAME}", 0, false},                          // "{{" is one "{", no lookup
        {L"{UNKNOWN} {NAME}", L"", L"{UNKNOWN} Meier", 1, false},        // unknown names stay
        {L"Seite {$PAGE}", L"", L"Seite {$PAGE}", 0, true},
        {L"A " + dot + L" {EMPTY} " + dot + L" B", L"", L"A " + dot + L" B", 1, false},
        {L"{EMPTY}\r\nB", L"", L"B", 1, false},                           // at a line start: its line break too
        {L"A\n{EMPTY}xB", L"", L"A\nB", 1, false},
        {L"A|{EMPTY} B", L"", L"A| B", 1, false},                         // after "|": nothing more
        {L"{EMPTY}|B", L"", L"|B", 1, false},
        {L"x{EMPTY} y", L"", L"x y", 1, false},                           // mid-line: no separator
        {L"Meier " + dot + L" {EMPTY}", L"", L"Meier ", 1, false},        // a trailing middle dot and blank go
        {L"{SEP}", L"|;", L"abc", 1, false},                              // separators taken out of values
        {L"{SEP}", L"|", L"a|b;c", 1, false},
        {L"open {NAME", L"", L"open {NAME", 0, false},                    // no closing brace: the scan ends
        {L"", L"", L"", 0, false},
    };
    for (const auto& c : cases) {
        std::wstring out;
        bool page = false;
        int count = CViewProBase::ExpandPlaceholders(&c.text, &out, &fields, &page, c.separators);
        EXPECT_EQ(out, c.expected) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(page, c.page);
    }
    std::wstring out = L"old";
    EXPECT_EQ(CViewProBase::ExpandPlaceholders(nullptr, &out, &fields, nullptr, L""), 0);
    EXPECT_EQ(out, L"");
    // The map keeps the order of storing; a name stored again moves to the end.
    std::vector<std::wstring> names;
    for (const auto& entry : fields) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"EMPTY", L"SEP", L"NAME"}));
}

}  // namespace
