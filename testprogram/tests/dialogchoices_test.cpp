// The dialog's choices read from their entry texts.
#include "shell/dialogchoices.h"

#include "scenarios/scenariohost.h"

#include <gtest/gtest.h>

namespace rechnova::testprog {
namespace {

// Checks the functions that turn the texts of the dialog's lists into versions, numbers,
// attributes, template paths and language numbers. No window is needed: most tests walk a table of
// inputs and expected results and name the input when a row fails. The entry text is what carries
// the choice, so rewording an entry can change what these functions return.
TEST(DialogChoices, SelectedVersionAndTestNumber) {
    struct Case {
        const wchar_t* entry;
        int32_t version;
        bool isFile;
        int32_t number;
    } cases[] = {
        {L"G450: Test 01 - Physician ESR", 450, false, 1},
        {L"G450: Test 05 - TARPSY Storno", 450, false, 5},
        {L"G440: File 02 - x.xml", 440, true, 0},
        {L"M400: File 01 - old.xml", 400, true, 0},
        {L"G410: Test 05 Storno", 410, false, 5},
        {L"G450: File 100 - hundredth.xml", 450, true, 0},
        {L"", 0, false, 0},
        {L"open XML file...", 0, false, 0},
        {L"Gxyz: Test 01", 0, false, 1},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a function that leaves the flag
        // unwritten fails in every row.
        bool isFile = !c.isFile;
        EXPECT_EQ(GetSelectedVersion(c.entry, &isFile), c.version) << c.entry;
        EXPECT_EQ(isFile, c.isFile) << c.entry;
        // Version and number are read independently: "Gxyz: Test 01" has no valid version but
        // still gives test 1. A file entry gives 0 here, even "G450: File 100", because its number
        // is no test number.
        EXPECT_EQ(GetSelectedTestNumber(c.entry), c.number) << c.entry;
    }
}

TEST(DialogChoices, OpenedFileEntriesKeepTheirWholeNumber) {
    // Two digits are the least width, not a fixed one: 1 becomes "01", while 100 below keeps its
    // three digits.
    EXPECT_EQ(OpenedFileEntry(L"G450", 1, L"invoice.xml"), L"G450: File 01 - invoice.xml");
    EXPECT_EQ(OpenedFileNumber(L"G450: File 01 - invoice.xml"), 1u);
    // The hundredth file: its number is read whole.
    EXPECT_EQ(OpenedFileEntry(L"G440", 100, L"a.xml"), L"G440: File 100 - a.xml");
    // Reading only two digits would give 10 and so point to another file.
    EXPECT_EQ(OpenedFileNumber(L"G440: File 100 - a.xml"), 100u);
    // Test entries carry a number too, but 0 says that the entry names no opened file.
    EXPECT_EQ(OpenedFileNumber(L"G450: Test 01 - Physician ESR"), 0u);
}

TEST(DialogChoices, GenerationAttributes) {
    struct Case {
        int32_t version;
        const wchar_t* entry;
        int32_t attributes;
    } cases[] = {
        {450, L"standard behavior V450", 0},
        {450, L"force downgrade to V440", 1048576},
        {440, L"force downgrade to V430", -223456780},
        {440, L"force downgrade to V410/V400", -234567890},
        {430, L"force downgrade to V410/V400", -223456780},
        {410, L"standard behavior V410", 0},
        {450, L"", 0},
    };
    // The attribute depends on the entry and on the version together: "force downgrade to
    // V410/V400" gives -234567890 from 440 but -223456780 from 430, the same value as going from
    // 440 to V430.
    for (const Case& c : cases) EXPECT_EQ(GetGenerationAttribute(c.entry, c.version), c.attributes) << c.entry;
    // Every listed entry yields its own attribute.
    for (int32_t v : {450, 440, 430, 410})
        for (const VersionHandling& h : VersionHandlingEntries(v))
            EXPECT_EQ(GetGenerationAttribute(h.entry, v), h.attributes) << h.entry;
    // An unknown version has no entries at all, rather than those of a default version.
    EXPECT_TRUE(VersionHandlingEntries(0).empty());
}

TEST(DialogChoices, TemplateNames) {
    struct Case {
        const wchar_t* form;
        int32_t version;
        bool prefix;
        const wchar_t* expected;
    } cases[] = {
        {L"", 450, true, L""},
        {L"", 450, false, L""},
        {L"Form450_R_Summary_dt.vps", 450, true, L"Summary=/forms/Form450_R_Summary_dt.vps"},
        {L"Form450_R_Summary_dt.vps", 450, false, L"/forms/Form450_R_Summary_dt.vps"},
        {L"x_GR_Detail_fr.vps", 410, true, L"hcDetail=/forms/x_GR_Detail_fr.vps"},
        {L"x_GR_Detail_fr.vps", 430, true, L"Detail=/forms/x_GR_Detail_fr.vps"},
        {L"x_Summary_Detail.vps", 450, true, L"Detail=/forms/x_Summary_Detail.vps"},
        {L"x_Summary.vps", 400, true, L"patSummary=/forms/x_Summary.vps"},
        {L"plain.vps", 450, true, L"/forms/plain.vps"},
    };
    // The name before "=" follows from the file name and the version: Detail becomes "hcDetail" in
    // the 410 row and Summary "patSummary" in the 400 row, while the 430 and 450 rows use the
    // plain words. When a file name holds both words, Detail wins, and with neither the path
    // stands alone even if a prefix is asked for.
    for (const Case& c : cases) EXPECT_EQ(BuildTemplateName("/forms", c.form, c.version, c.prefix), c.expected) << c.form;
    // A folder that already ends in a slash does not get a second one.
    EXPECT_EQ(BuildTemplateName("/forms/", L"a.vps", 450, false), L"/forms/a.vps");
}

TEST(DialogChoices, LanguageNumbers) {
    EXPECT_EQ(LanguageIdFromName(L"german"), 1);
    EXPECT_EQ(LanguageIdFromName(L"FRENCH"), 2);
    EXPECT_EQ(LanguageIdFromName(L"Italian"), 3);
    EXPECT_EQ(LanguageIdFromName(L""), 1);
    // An unrecognised name falls back to 1, the number of german; upper and lower case make no
    // difference above.
    EXPECT_EQ(LanguageIdFromName(L"englisch"), 1);
    HeadlessHost host(L"");
    EXPECT_EQ(host.GetLanguageName(), L"german");
    EXPECT_EQ(host.GetLanguageId(), 1);
}

}  // namespace
}  // namespace rechnova::testprog
