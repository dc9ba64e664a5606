// Code tables of the common object: every table entry both ways, the values
// outside the tables, and the numeric tariff code parser.
#include <rechnova/invoicetables.h>

#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- roles

struct RoleCase {
    // The place table uses this struct too, since it has the same pair of code and name.
    LONG value;
    const wchar_t* text;
};

// The codes are single bits, but not all bits in the range are used: 8192 and 32768 have no entry
// and count as unknown in the test of outside values.
const RoleCase kRoleCases[] = {
    {1, L"physician"},
    {2, L"physiotherapist"},
    {4, L"chiropractor"},
    {8, L"ergotherapist"},
    {16, L"nutritionist"},
    {32, L"midwife"},
    {64, L"logotherapist"},
    {128, L"hospital"},
    {256, L"pharmacist"},
    {512, L"dentist"},
    {1024, L"labtechnician"},
    {2048, L"dentaltechnician"},
    {4096, L"othertechnician"},
    {16384, L"psychologist"},
    {65536, L"wholesaler"},
    {131072, L"nursingstaff"},
    {262144, L"transport"},
    {524288, L"druggist"},
    {1048576, L"naturopathicdoctor"},
    {2097152, L"naturopathictherapist"},
    {4194304, L"other"},
};

// Works on its own copy and changes ASCII letters alone, independent of the locale. That is enough
// for the table names, which contain no others.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// Every value of a table is valid, has its name and is read back from it in
// any case.
template <class Valid, class Name, class Parse>
void ExpectBothWays(const RoleCase* begin, const RoleCase* end, Valid valid, Name name, Parse parse) {
    // The three functions come in as parameters so that roles and places share one loop. The name
    // function takes a pointer to the code, the other two take a value. The tables are written in
    // lower case, so the capitals in the last check prove that parsing ignores case.
    for (const RoleCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->value);
        EXPECT_TRUE(valid(c->value));
        EXPECT_EQ(name(&c->value), c->text);
        EXPECT_EQ(parse(c->text), c->value);
        EXPECT_EQ(parse(Upper(c->text)), c->value);
    }
}

TEST(InvoiceTablesRoles, EveryRoleBothWays) {
    // GetRoleName is a template, so its argument type is spelled out here: the compiler has no
    // call from which to deduce it when the function is merely passed on.
    ExpectBothWays(std::begin(kRoleCases), std::end(kRoleCases), CInvoiceTables::IsValidRole,
                   CInvoiceTables::GetRoleName<LONG>, CInvoiceTables::ParseRole);
}

TEST(InvoiceTablesRoles, ValuesOutsideTheTable) {
    struct Case {
        // Zero means no role and has an empty name, while other unknown codes are called "other",
        // also a combination such as 3 (1 and 2). That name belongs to the valid code 4194304 as
        // well, so validity must be asked of IsValidRole, and an unknown code does not survive a
        // trip through its name.
        LONG value;
        const wchar_t* name;
    };
    const Case cases[] = {
        {0, L""},           {3, L"other"},       {8192, L"other"},    {32768, L"other"},
        {-1, L"other"},     {8388608, L"other"}, {INT_MIN, L"other"}, {INT_MAX, L"other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_FALSE(CInvoiceTables::IsValidRole(c.value));
        EXPECT_EQ(CInvoiceTables::GetRoleName(&c.value), c.name);
    }
}

TEST(InvoiceTablesRoles, ParseRoleTexts) {
    struct Case {
        // The whole text has to match apart from case. Blanks at either end are not trimmed, a
        // longer word is not accepted for its beginning, and a code written in digits is not a
        // name. What is not found gives 0, the code without a role.
        const wchar_t* text;
        LONG value;
    };
    const Case cases[] = {
        {L"Physician", 1},          {L"PhysioTherapist", 2}, {L"other", 4194304},
        {L"doctor", 0},             {L"", 0},                {L" physician", 0},
        {L"physician ", 0},         {L"physicians", 0},      {L"1", 0},
        {L"naturopathic doctor", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "'");
        EXPECT_EQ(CInvoiceTables::ParseRole(c.text), c.value);
    }
}

// ---------------------------------------------------------------- places

TEST(InvoiceTablesPlaces, EveryPlaceBothWays) {
    const RoleCase places[] = {
        {1, L"practice"}, {2, L"hospital"}, {4, L"lab"}, {8, L"association"}, {16, L"company"},
    };
    ExpectBothWays(std::begin(places), std::end(places), CInvoiceTables::IsValidPlace,
                   CInvoiceTables::GetPlaceName<LONG>, CInvoiceTables::ParsePlace);
}

TEST(InvoiceTablesPlaces, ValuesAndTextsOutsideTheTable) {
    // Unlike roles, unknown places have no catch-all name: the text is empty for 0, for
    // combinations such as 5 and for negative values alike.
    for (LONG value : {0, 3, 5, 32, -1, -2, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(CInvoiceTables::IsValidPlace(value));
        EXPECT_EQ(CInvoiceTables::GetPlaceName(&value), L"");
    }
    for (const wchar_t* text : {L"", L" lab", L"lab ", L"labs", L"laboratory", L"4"}) {
        SCOPED_TRACE(testing::Message() << "'" << text << "'");
        EXPECT_EQ(CInvoiceTables::ParsePlace(text), 0);
    }
}

// ---------------------------------------------------------------- cantons

struct CantonCase {
    LONG value;
    const wchar_t* abbreviation;
    // The codes from 27 upwards share 327280, and unknown codes receive it too. The number
    // therefore cannot be turned back into a canton, nor does it show that the code was valid.
    const wchar_t* number;
};

const CantonCase kCantonCases[] = {
    {1, L"AG", L"319280"},  {2, L"AI", L"316280"},  {3, L"AR", L"315280"},
    {4, L"BE", L"302280"},  {5, L"BL", L"313280"},  {6, L"BS", L"312280"},
    {7, L"FR", L"310280"},  {8, L"GE", L"325280"},  {9, L"GL", L"308280"},
    {10, L"GR", L"318280"}, {11, L"JU", L"350280"}, {12, L"LU", L"303280"},
    {13, L"NE", L"324280"}, {14, L"NW", L"307280"}, {15, L"OW", L"306280"},
    {16, L"SG", L"317280"}, {17, L"SH", L"314280"}, {18, L"SO", L"311280"},
    {19, L"SZ", L"305280"}, {20, L"TG", L"320280"}, {21, L"TI", L"321280"},
    {22, L"UR", L"304280"}, {23, L"VD", L"322280"}, {24, L"VS", L"323280"},
    {25, L"ZG", L"309280"}, {26, L"ZH", L"301280"}, {27, L"LI", L"327280"},
    {28, L"A", L"327280"},  {29, L"D", L"327280"},  {30, L"I", L"327280"},
    {31, L"F", L"327280"},
};

TEST(InvoiceTablesCantons, EveryCantonBothWaysWithItsOfficeNumber) {
    for (const CantonCase& c : kCantonCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(CInvoiceTables::GetCantonName(&c.value), c.abbreviation);
        EXPECT_EQ(CInvoiceTables::GetCantonNumber(&c.value), c.number);
        EXPECT_EQ(CInvoiceTables::ParseCanton(c.abbreviation), c.value);
        EXPECT_EQ(CInvoiceTables::ParseCanton(Lower(c.abbreviation)), c.value);
    }
}

TEST(InvoiceTablesCantons, ValuesOutsideTheTable) {
    for (LONG value : {0, -1, 32, 100, INT_MIN, INT_MAX}) {
        // The two lookups answer differently for the same unknown code: the abbreviation is empty,
        // but the office number falls back to a real entry. Code that needs to detect an unknown
        // canton has to look at the abbreviation.
        SCOPED_TRACE(value);
        EXPECT_EQ(CInvoiceTables::GetCantonName(&value), L"");
        EXPECT_EQ(CInvoiceTables::GetCantonNumber(&value), L"327280");
    }
}

TEST(InvoiceTablesCantons, ParseCantonTexts) {
    struct Case {
        // One-letter and two-letter entries live side by side, so the match must cover the full
        // text: "F" is 31 although "FR" is 7, and "ZHR" is not taken for "ZH".
        const wchar_t* text;
        LONG value;
    };
    const Case cases[] = {
        {L"zh", 26}, {L"Zh", 26}, {L"TI", 21}, {L"TG", 20}, {L"F", 31}, {L"li", 27},
        {L" ZH", 0}, {L"ZH ", 0}, {L"", 0},    {L"CH", 0},  {L"ZHR", 0}, {L"26", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "'");
        EXPECT_EQ(CInvoiceTables::ParseCanton(c.text), c.value);
    }
}

// The record fields hold the interface's enumeration types; they pass by pointer as they are.
TEST(InvoiceTablesCantons, CodeByPointerTakesEnumerationFields) {
    enum CantonField { fieldTI = 21 };
    // The enumerations have no fixed underlying type here, unlike LONG itself, so the lookups have
    // to accept a pointer to whatever type the field has.
    const CantonField canton = fieldTI;
    EXPECT_EQ(CInvoiceTables::GetCantonName(&canton), L"TI");
    EXPECT_EQ(CInvoiceTables::GetCantonNumber(&canton), L"321280");
    enum RoleField { fieldDentist = 512 };
    const RoleField role = fieldDentist;
    EXPECT_EQ(CInvoiceTables::GetRoleName(&role), L"dentist");
}

TEST(InvoiceTablesCantons, MapCantonCodeForTheValidators) {
    for (LONG value = -1; value <= 26; ++value) EXPECT_EQ(CInvoiceTables::MapCantonCode(value), value);
    struct Case {
        LONG value;
        LONG mapped;
    };
    const Case cases[] = {
        {27, 30}, {28, 0}, {29, 27}, {30, 29}, {31, 28}, {32, 0}, {INT_MAX, 0}, {INT_MIN, INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(CInvoiceTables::MapCantonCode(c.value), c.mapped) << c.value;
}

// ---------------------------------------------------------------- tariff groups

struct GroupRow {
    std::vector<LONG> codes;
    // Two separate results for one tariff code: this one is written through the pointer,
    // checkerCode is the return value. Neither can be derived from the other, as 321 (1002 and
    // 999) and 322 (999 and 1001) show.
    LONG listCode;
    LONG checkerCode;
};

// Both ends are included, so Range(10, 12) gives 10, 11 and 12; a start above the end gives an
// empty list.
std::vector<LONG> Range(LONG from, LONG to) {
    std::vector<LONG> codes;
    for (LONG code = from; code <= to; ++code) codes.push_back(code);
    return codes;
}

// Appends the lists in the given order without removing duplicates, which lets a row mix runs and
// single codes.
std::vector<LONG> Join(std::initializer_list<std::vector<LONG>> parts) {
    std::vector<LONG> codes;
    for (const auto& part : parts) codes.insert(codes.end(), part.begin(), part.end());
    return codes;
}

// The rows of the tariff group table as written there.
std::vector<GroupRow> TariffGroupRows() {
    // A code may stand in one row only, because the test expects a single pair of results for it.
    // A code added to the product's table must be added here as well, or the test of the remaining
    // codes will still expect 999 for it.
    return {
        {{0}, 1004, 1003},
        {{1}, 1003, 1002},
        {Join({Range(10, 12), {20, 30, 31, 800}, Range(804, 806)}), 1009, 1008},
        {Join({{50, 312, 324, 325, 328, 330, 424}, Range(510, 516), {530}, Range(550, 552),
               Range(554, 556), {590}, Range(951, 959)}),
         1000, 999},
        {{62, 80, 91, 101, 110, 121, 133, 134, 142, 150, 174, 185, 193, 204, 213, 220, 230, 242,
          251, 263, 272, 302},
         1005, 1004},
        {{222, 223}, 1002, 1001},
        {{311, 553}, 1001, 1000},
        {{316, 317}, 1007, 1006},
        {{321}, 1002, 999},
        {{322}, 999, 1001},
        {{400, 402, 403}, 1006, 1005},
        {{401, 404, 410, 411, 451, 570}, 1006, 999},
        {{452, 454}, 1008, 1007},
        {{540}, 1008, 999},
        {Join({Range(601, 608), Range(610, 612), Range(620, 624), {699}}), 1007, 999},
    };
}

TEST(InvoiceTablesTariffs, EveryTariffGroupEntry) {
    for (const GroupRow& row : TariffGroupRows()) {
        for (LONG code : row.codes) {
            SCOPED_TRACE(code);
            // -7 occurs in no row, so an output that was left untouched cannot pass for a result.
            LONG listCode = -7;
            EXPECT_EQ(CInvoiceTables::GetTariffGroup(code, &listCode), row.checkerCode);
            EXPECT_EQ(listCode, row.listCode);
        }
    }
}

TEST(InvoiceTablesTariffs, EveryOtherCodeIsUnknown) {
    std::vector<LONG> listed;
    for (const GroupRow& row : TariffGroupRows()) listed.insert(listed.end(), row.codes.begin(), row.codes.end());
    // The run from -3 to 1000 covers the gaps between the listed codes as well as both edges.
    // 1001, 1004 and 1009 are added because they are group codes themselves, yet as tariff codes
    // they are unknown. The loop skips what the table lists, so the rows above remain the single
    // source for both tests.
    std::vector<LONG> others = Join({Range(-3, 1000), {INT_MIN, INT_MIN + 1, INT_MAX, 1001, 1004, 1009}});
    for (LONG code : others) {
        if (std::find(listed.begin(), listed.end(), code) != listed.end()) continue;
        SCOPED_TRACE(code);
        LONG listCode = -7;
        // An unknown code still writes the output: both results become 999, so a caller never
        // reads its own old value.
        EXPECT_EQ(CInvoiceTables::GetTariffGroup(code, &listCode), 999);
        EXPECT_EQ(listCode, 999);
    }
}

// ---------------------------------------------------------------- tariff names

struct NameRow {
    // This table is independent of the tariff groups: 320 and 323 have a short name but no group,
    // while 401 and 454 have a group but no short name.
    std::vector<LONG> codes;
    const wchar_t* german;
    const wchar_t* french;
    const wchar_t* italian;
};

TEST(InvoiceTablesTariffs, EveryShortTariffNameInEveryLanguage) {
    const NameRow rows[] = {
        {{1}, L"Tarmed", L"Tarmed", L"Tarmed"},
        {{10}, L"DRG", L"DRG", L"DRG"},
        {{222}, L"DentoTar", L"DentoTar", L"DentoTar"},
        {{223, 321, 323, 335}, L"VZLS", L"VZLS", L"VZLS"},
        {{311}, L"Physio", L"Physio", L"Fisio"},
        {{316, 317}, L"AL", L"LA", L"EA"},
        {{320, 322}, L"SSO", L"SSO", L"SSO"},
        {{324, 424}, L"Chiro", L"Chiro", L"Chiro"},
        {{325}, L"Ergo", L"Ergo", L"Ergo"},
        {{326, 327}, L"SVOT", L"ASTO", L"ASTO"},
        {{328}, L"Logo", L"Logo", L"Logo"},
        {{400, 403, 405, 406, 410, 411, 451}, L"Medi", L"M\u00E9di", L"Medi"},
        {{452}, L"MiGel", L"LiMA", L"EMAp"},
        {{999}, L"Andere", L"Autres", L"Altri"},
    };
    for (const NameRow& row : rows) {
        for (LONG code : row.codes) {
            SCOPED_TRACE(code);
            // 2 and 3 are the only language values with a column of their own, and both are
            // checked even where the text equals the German one.
            EXPECT_EQ(CInvoiceTables::GetTariffName(2, code), row.french);
            EXPECT_EQ(CInvoiceTables::GetTariffName(3, code), row.italian);
            // Language 1, English (4) and every other value use the German column.
            for (LONG language : {1, 4, 0, -1, 5, INT_MAX})
                EXPECT_EQ(CInvoiceTables::GetTariffName(language, code), row.german) << language;
        }
    }
}

TEST(InvoiceTablesTariffs, CodesWithoutShortName) {
    // A missing name is an empty text, not the "Andere" of code 999. The list includes close
    // neighbours of named codes, such as 401 beside 400 and 998 and 1000 around 999, so a lookup
    // by range would be noticed.
    for (LONG code : {0, 2, 11, 312, 401, 404, 454, 590, 998, 1000, -1, INT_MAX}) {
        for (LONG language : {1, 2, 3}) {
            EXPECT_EQ(CInvoiceTables::GetTariffName(language, code), L"") << code << "/" << language;
        }
    }
}

// The print and the session log take this text through the single-byte code page.
TEST(InvoiceTablesTariffs, FrenchMediIsLatinSmallEWithAcute) {
    // The literal is split because a hexadecimal escape takes all hex digits that follow it:
    // written together, the "d" would become part of the character.
    EXPECT_EQ(rechnova::sys::ToCp1252(CInvoiceTables::GetTariffName(2, 400)), "M\xE9" "di");
}

// ---------------------------------------------------------------- parsers

TEST(InvoiceTablesParsers, ParseBoolean) {
    struct Case {
        // Whitespace around the text is trimmed, including tabs and line ends, but not inside it.
        // Then exactly "true" in any case or "1" is true. There is no error result: "yes", "01"
        // and "2" are simply false, like an empty text.
        const wchar_t* text;
        bool value;
    };
    const Case cases[] = {
        {L"true", true},   {L"TRUE", true},  {L"True", true},   {L"1", true},
        {L"false", false}, {L"0", false},    {L"yes", false},   {L"", false},
        {L" 1", true},     {L"true ", true},  {L"01", false},   {L"2", false},
        {L"-1", false},    {L"\t\r\nfalse\n", false}, {L"\ttrue\r\n", true}, {L"t rue", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "'");
        EXPECT_EQ(CInvoiceTables::ParseBoolean(c.text), c.value);
    }
}

TEST(InvoiceTablesParsers, ParseLongText) {
    struct Case {
        // A std::string instead of a pointer, because two cases carry a NUL inside and need their
        // length given explicitly.
        std::string text;
        // A leading number above zero wins, so "3A0" is 3. Otherwise the bytes are written as hex
        // and read back: "0" is byte 0x30, hence 48, and "-5" is 0x2D35, hence 11573, not minus
        // five. Results beyond 32 bits stop at 2147483647. A caller must therefore not expect 0
        // for a text that is no number; 0 comes from "000" and from an empty text.
        LONG value;
    };
    const Case cases[] = {
        // a positive leading decimal number
        {"590", 590},
        {"001", 1},
        {"3A0", 3},
        {" 7", 7},
        {"\t\n+12x", 12},
        {"2147483647", 2147483647},
        // beyond a 32-bit long: atol saturates, it does not wrap
        {"2147483648", 2147483647},
        {"4294967297", 2147483647},
        {"99999999999999999999999", 2147483647},
        // exactly "000"
        {"000", 0},
        // otherwise the "%X" digits of the bytes behind "0x"
        {"0", 48},
        {"00", 12336},
        {"0000", 808464432},
        {" 000", 0x20303030},
        {"ABC", 4276803},
        {"-5", 11573},
        {"-0", 0x2D30},
        {"", 0},
        {"ABCD", 0x41424344},
        {std::string("\x01" "A"), 0x141},  // "%X" of 1 is one digit
        {"ABCDE", 2147483647},              // 0x4142434445
        {"\x7F\x7F\x7F\x7F", 0x7F7F7F7F},
        {"\x80", 2147483647},               // signed char: FFFFFF80
        {"M\xE9" "di", 2147483647},
        {std::string("12\0" "34", 5), 12},  // a C string ends at its NUL
        {std::string("\0" "34", 3), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "'");
        EXPECT_EQ(CInvoiceTables::ParseLongText(c.text), c.value);
    }
}

// The wide text goes through the single-byte code page first.
TEST(InvoiceTablesParsers, ParseLong) {
    struct Case {
        const wchar_t* text;
        LONG value;
    };
    const Case cases[] = {
        {L"590", 590},      {L"000", 0},           {L"0", 48},
        {L"ABC", 4276803},  {L"-5", 11573},        {L"", 0},
        {L"\u00E9", 2147483647},  // 0xE9 in the code page
        {L"\u0394", 0x3F},        // not in the code page: '?'
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "'");
        EXPECT_EQ(CInvoiceTables::ParseLong(c.text), c.value);
    }
}

}  // namespace
