// Code tables of the common object (see invoicetables.h).
#include <rechnova/invoicetables.h>
#include <rechnova/xmlspace.h>

#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

// RoleType values.
constexpr LONG kRolePhysician = 1;
// Each role is a single bit, with 8192 and 32768 left out, but the lookups below compare whole
// values, so a combination such as 1 + 2 = 3 matches no role.
constexpr LONG kRolePhysiotherapist = 2;
constexpr LONG kRoleChiropractor = 4;
constexpr LONG kRoleErgotherapist = 8;
constexpr LONG kRoleNutritionist = 16;
constexpr LONG kRoleMidwife = 32;
constexpr LONG kRoleLogotherapist = 64;
constexpr LONG kRoleHospital = 128;
constexpr LONG kRolePharmacist = 256;
constexpr LONG kRoleDentist = 512;
constexpr LONG kRoleLabTechnician = 1024;
constexpr LONG kRoleDentalTechnician = 2048;
constexpr LONG kRoleOtherTechnician = 4096;
constexpr LONG kRolePsychologist = 16384;
constexpr LONG kRoleWholesaler = 65536;
constexpr LONG kRoleNursingStaff = 131072;
constexpr LONG kRoleTransport = 262144;
constexpr LONG kRoleDruggist = 524288;
constexpr LONG kRoleNaturopathicDoctor = 1048576;
constexpr LONG kRoleNaturopathicTherapist = 2097152;
constexpr LONG kRoleOther = 4194304;

// PlaceType values.
constexpr LONG kPlacePractice = 1;
constexpr LONG kPlaceHospital = 2;
constexpr LONG kPlaceLab = 4;
constexpr LONG kPlaceAssociation = 8;
constexpr LONG kPlaceCompany = 16;

// CantonType values outside the 26 cantons.
constexpr LONG kCantonUndefined = 0;
// These values continue the canton numbering and serve as indexes into kCantons, so they must stay
// in step with the order of its last five rows.
constexpr LONG kLiechtenstein = 27;
constexpr LONG kAustria = 28;
constexpr LONG kGermany = 29;
constexpr LONG kItaly = 30;
constexpr LONG kFrance = 31;

// Group codes of the tariff types.
constexpr LONG kGroupNone = 999;

// Short tariff names by language.
constexpr LONG kLanguageFrench = 2;
constexpr LONG kLanguageItalian = 3;

// A code and its text, searched from the first row in both directions. The parsers lower the input
// and not the table, so a text holding a capital letter could not be parsed back.
struct CodeText {
    LONG value;
    const wchar_t* text;
};

constexpr CodeText kRoles[] = {
    {kRolePhysician, L"physician"},
    {kRolePhysiotherapist, L"physiotherapist"},
    {kRoleChiropractor, L"chiropractor"},
    {kRoleErgotherapist, L"ergotherapist"},
    {kRoleNutritionist, L"nutritionist"},
    {kRoleMidwife, L"midwife"},
    {kRoleLogotherapist, L"logotherapist"},
    {kRoleHospital, L"hospital"},
    {kRolePharmacist, L"pharmacist"},
    {kRoleDentist, L"dentist"},
    {kRoleLabTechnician, L"labtechnician"},
    {kRoleDentalTechnician, L"dentaltechnician"},
    {kRoleOtherTechnician, L"othertechnician"},
    {kRolePsychologist, L"psychologist"},
    {kRoleWholesaler, L"wholesaler"},
    {kRoleNursingStaff, L"nursingstaff"},
    {kRoleTransport, L"transport"},
    {kRoleDruggist, L"druggist"},
    {kRoleNaturopathicDoctor, L"naturopathicdoctor"},
    {kRoleNaturopathicTherapist, L"naturopathictherapist"},
    {kRoleOther, L"other"},
};

constexpr CodeText kPlaces[] = {
    {kPlacePractice, L"practice"},
    {kPlaceHospital, L"hospital"},
    {kPlaceLab, L"lab"},
    {kPlaceAssociation, L"association"},
    {kPlaceCompany, L"company"},
};

struct Canton {
    const wchar_t* abbreviation;
    // CantonNumber appends the same three digits to each of these to get the full number.
    const wchar_t* number;  // three digits of the office number
};

// Indexed by CantonType value; entry 0 is enCantonUndefined and stands for every
// value outside the table.
constexpr Canton kCantons[] = {
    {L"", L"327"},   // 0  undefined
    {L"AG", L"319"}, // 1
    {L"AI", L"316"}, // 2
    {L"AR", L"315"}, // 3
    {L"BE", L"302"}, // 4
    {L"BL", L"313"}, // 5
    {L"BS", L"312"}, // 6
    {L"FR", L"310"}, // 7
    {L"GE", L"325"}, // 8
    {L"GL", L"308"}, // 9
    {L"GR", L"318"}, // 10
    {L"JU", L"350"}, // 11
    {L"LU", L"303"}, // 12
    {L"NE", L"324"}, // 13
    {L"NW", L"307"}, // 14
    {L"OW", L"306"}, // 15
    {L"SG", L"317"}, // 16
    {L"SH", L"314"}, // 17
    {L"SO", L"311"}, // 18
    {L"SZ", L"305"}, // 19
    {L"TG", L"320"}, // 20
    {L"TI", L"321"}, // 21
    {L"UR", L"304"}, // 22
    {L"VD", L"322"}, // 23
    {L"VS", L"323"}, // 24
    {L"ZG", L"309"}, // 25
    {L"ZH", L"301"}, // 26
    {L"LI", L"327"}, // 27 Liechtenstein
    {L"A", L"327"},  // 28 Austria
    {L"D", L"327"},  // 29 Germany
    {L"I", L"327"},  // 30 Italy
    {L"F", L"327"},  // 31 France
};
// This catches a row added or lost, but not two rows swapped: the position alone ties a row to its
// CantonType value.
static_assert(std::size(kCantons) == kFrance + 1);

// Values from 1 to 31 select their own row. Zero, negative values and anything from 32 up fall
// back to row 0, so callers can index with an unchecked number and get an empty abbreviation and
// the number "327".
const Canton& CantonEntry(LONG canton) {
    if (canton < 1 || canton > kFrance) return kCantons[kCantonUndefined];
    return kCantons[canton];
}

// Numeric tariff codes from..to (inclusive) with their list and checker codes.
struct TariffGroup {
    // Both ends belong to the range, so a single code is written with from equal to to.
    LONG from;
    LONG to;
    LONG listCode;
    LONG checkerCode;
};

// The search takes the first row that contains the code. The ranges do not overlap at present, so
// their order is free; a new row that overlaps an earlier one would lose to it for the shared
// codes.
constexpr TariffGroup kTariffGroups[] = {
    {0, 0, 1004, 1003},
    {1, 1, 1003, 1002},
    // 1009 / 1008
    {10, 12, 1009, 1008}, {20, 20, 1009, 1008}, {30, 31, 1009, 1008},
    {800, 800, 1009, 1008}, {804, 806, 1009, 1008},
    // 1000 / 999
    {50, 50, 1000, 999}, {312, 312, 1000, 999}, {324, 325, 1000, 999},
    {328, 328, 1000, 999}, {330, 330, 1000, 999}, {424, 424, 1000, 999},
    {510, 516, 1000, 999}, {530, 530, 1000, 999}, {550, 552, 1000, 999},
    {554, 556, 1000, 999}, {590, 590, 1000, 999}, {951, 959, 1000, 999},
    // 1005 / 1004
    {62, 62, 1005, 1004}, {80, 80, 1005, 1004}, {91, 91, 1005, 1004},
    {101, 101, 1005, 1004}, {110, 110, 1005, 1004}, {121, 121, 1005, 1004},
    {133, 134, 1005, 1004}, {142, 142, 1005, 1004}, {150, 150, 1005, 1004},
    {174, 174, 1005, 1004}, {185, 185, 1005, 1004}, {193, 193, 1005, 1004},
    {204, 204, 1005, 1004}, {213, 213, 1005, 1004}, {220, 220, 1005, 1004},
    {230, 230, 1005, 1004}, {242, 242, 1005, 1004}, {251, 251, 1005, 1004},
    {263, 263, 1005, 1004}, {272, 272, 1005, 1004}, {302, 302, 1005, 1004},
    // the others
    {222, 223, 1002, 1001},
    {311, 311, 1001, 1000}, {553, 553, 1001, 1000},
    {316, 317, 1007, 1006},
    {321, 321, 1002, 999},
    {322, 322, 999, 1001},
    {400, 400, 1006, 1005}, {402, 403, 1006, 1005},
    {401, 401, 1006, 999}, {404, 404, 1006, 999}, {410, 411, 1006, 999},
    {451, 451, 1006, 999}, {570, 570, 1006, 999},
    {452, 452, 1008, 1007}, {454, 454, 1008, 1007},
    {540, 540, 1008, 999},
    {601, 608, 1007, 999}, {610, 612, 1007, 999}, {620, 624, 1007, 999},
    {699, 699, 1007, 999},
};

struct TariffName {
    LONG code;
    const wchar_t* german;   // language 1 and every value but 2 and 3
    const wchar_t* french;   // language 2
    const wchar_t* italian;  // language 3
};

// This table is independent of kTariffGroups and matches exact codes, not ranges. Codes 320, 323
// and 335, for example, have a name here but no group there, so a new tariff may need a row in
// both.
constexpr TariffName kTariffNames[] = {
    {1, L"Tarmed", L"Tarmed", L"Tarmed"},
    {10, L"DRG", L"DRG", L"DRG"},
    {222, L"DentoTar", L"DentoTar", L"DentoTar"},
    {223, L"VZLS", L"VZLS", L"VZLS"},
    {321, L"VZLS", L"VZLS", L"VZLS"},
    {323, L"VZLS", L"VZLS", L"VZLS"},
    {335, L"VZLS", L"VZLS", L"VZLS"},
    {311, L"Physio", L"Physio", L"Fisio"},
    {316, L"AL", L"LA", L"EA"},
    {317, L"AL", L"LA", L"EA"},
    {320, L"SSO", L"SSO", L"SSO"},
    {322, L"SSO", L"SSO", L"SSO"},
    {324, L"Chiro", L"Chiro", L"Chiro"},
    {424, L"Chiro", L"Chiro", L"Chiro"},
    {325, L"Ergo", L"Ergo", L"Ergo"},
    {326, L"SVOT", L"ASTO", L"ASTO"},
    {327, L"SVOT", L"ASTO", L"ASTO"},
    {328, L"Logo", L"Logo", L"Logo"},
    {400, L"Medi", L"M\u00E9di", L"Medi"},
    {403, L"Medi", L"M\u00E9di", L"Medi"},
    {405, L"Medi", L"M\u00E9di", L"Medi"},
    {406, L"Medi", L"M\u00E9di", L"Medi"},
    {410, L"Medi", L"M\u00E9di", L"Medi"},
    {411, L"Medi", L"M\u00E9di", L"Medi"},
    {451, L"Medi", L"M\u00E9di", L"Medi"},
    {452, L"MiGel", L"LiMA", L"EMAp"},
    {999, L"Andere", L"Autres", L"Altri"},
};

// Held in 64 bits so that comparisons with a growing number, and kLongMax + 1 in ParseLongText, do
// not overflow a 32-bit LONG.
constexpr int64_t kLongMax = INT32_MAX;

}  // namespace

// ---------------------------------------------------------------- roles

bool CInvoiceTables::IsValidRole(LONG role) {
    for (const CodeText& entry : kRoles)
        if (entry.value == role) return true;
    return false;
}

std::wstring CInvoiceTables::RoleName(LONG role) {
    // Only 0 means that no role is set and gives an empty text. Any other unknown value becomes
    // "other", so a name parsed back need not give the same value: 3 becomes "other", which
    // ParseRole reads as 4194304.
    if (role == 0) return std::wstring();
    for (const CodeText& entry : kRoles)
        if (entry.value == role) return entry.text;
    return L"other";
}

LONG CInvoiceTables::ParseRole(const std::wstring& text) {
    const std::wstring lower = rechnova::AsciiLower(text);
    for (const CodeText& entry : kRoles)
        if (lower == entry.text) return entry.value;
    // 0 is no row of kRoles, so IsValidRole rejects the result of an unknown text.
    return 0;
}

// ---------------------------------------------------------------- places

bool CInvoiceTables::IsValidPlace(LONG place) {
    for (const CodeText& entry : kPlaces)
        if (entry.value == place) return true;
    return false;
}

std::wstring CInvoiceTables::PlaceName(LONG place) {
    for (const CodeText& entry : kPlaces)
        if (entry.value == place) return entry.text;
    // Unlike RoleName, an unknown place gets no substitute name; the empty text covers both 0 and
    // values outside the table.
    return std::wstring();
}

LONG CInvoiceTables::ParsePlace(const std::wstring& text) {
    const std::wstring lower = rechnova::AsciiLower(text);
    for (const CodeText& entry : kPlaces)
        if (lower == entry.text) return entry.value;
    return 0;
}

// ---------------------------------------------------------------- cantons

std::wstring CInvoiceTables::CantonName(LONG canton) {
    return CantonEntry(canton).abbreviation;
}

std::wstring CInvoiceTables::CantonNumber(LONG canton) {
    // Zürich, value 26, gives "301280". The undefined entry and the five countries share "327280",
    // so the canton cannot be told from the number alone.
    return std::wstring(CantonEntry(canton).number) + L"280";
}

LONG CInvoiceTables::ParseCanton(const std::wstring& text) {
    const std::wstring upper = rechnova::AsciiUpper(text);
    // The search covers the countries as well, so "A", "D", "I" and "F" are accepted beside the
    // two-letter abbreviations. Row 0 is left out because its empty abbreviation names no canton.
    for (LONG value = 1; value <= kFrance; ++value)
        if (upper == kCantons[value].abbreviation) return value;
    return kCantonUndefined;
}

// Translates into a second numbering that differs only from 27 up: 27 becomes 30, 29 becomes 27,
// 30 becomes 29 and 31 becomes 28. Do not pass the result to CantonName or CantonNumber, where 27
// means Liechtenstein and not Germany.
LONG CInvoiceTables::MapCantonCode(LONG canton) {
    // The 26 cantons, and also 0 and negative values, pass through unchanged.
    if (canton < kLiechtenstein) return canton;
    switch (canton) {
        case kLiechtenstein: return 30;
        case kGermany: return 27;
        case kItaly: return 29;
        case kFrance: return 28;
        // Austria has no code of its own in the target numbering and shares 0 with the undefined
        // canton.
        case kAustria: return 0;
        default: return 0;  // every value above France
    }
}

// ---------------------------------------------------------------- tariffs

LONG CInvoiceTables::GetTariffGroup(LONG lTariffCode, LONG* plListCode) {
    // Returns the checker code and hands the list code back through plListCode, which must point
    // to a LONG because both outcomes write to it. Tariff 11 lies in the row 10 to 12 and gives
    // list code 1009 and checker code 1008.
    for (const TariffGroup& group : kTariffGroups) {
        if (lTariffCode >= group.from && lTariffCode <= group.to) {
            *plListCode = group.listCode;
            return group.checkerCode;
        }
    }
    *plListCode = kGroupNone;
    // A 999 in one of the two codes does not prove that the tariff is unknown: tariff 50 has
    // checker code 999 and tariff 322 has list code 999. Only an unlisted tariff gets 999 for
    // both.
    return kGroupNone;
}

std::wstring CInvoiceTables::GetTariffName(LONG language, LONG lTariffCode) {
    for (const TariffName& name : kTariffNames) {
        if (name.code != lTariffCode) continue;
        if (language == kLanguageFrench) return name.french;
        if (language == kLanguageItalian) return name.italian;
        // Reached for language 1 and for any unknown language, so a listed tariff has a name
        // whatever the language.
        return name.german;
    }
    return std::wstring();
}

// ---------------------------------------------------------------- parsers

namespace {

// The hexadecimal number "0x" followed by "%X" of each byte of the C string
// taken as a signed char (a byte above 127 gives eight digits FFFFFFxx),
// saturated at 2147483647. Appending digits never makes the number smaller,
// so the first value beyond the range is final.
LONG SpelledNumber(const char* start) {
    // Each byte is appended as hexadecimal digits: "A1" has the bytes 41 and 31 and gives 0x4131 =
    // 16689. Four ASCII characters still fit into the range; five printable ones saturate.
    int64_t value = 0;
    for (const char* q = start; *q != '\0'; ++q) {
        // The sign extension is part of the numbering. A single byte above 127 becomes at least
        // 0xFFFFFF80 and so saturates at once.
        const int code = static_cast<signed char>(*q);
        const uint32_t digits = static_cast<uint32_t>(code);
        int count = 0;  // number of "%X" digits
        // Leading zeros are not written, so a byte below 16 adds one digit instead of two: a tab
        // followed by "1" gives 0x931 = 2353.
        for (uint32_t rest = digits; rest != 0; rest >>= 4) ++count;
        value = (value << (4 * count)) | digits;
        // Leaving here also keeps the shift within 64 bits, since the value is at most 31 bits
        // long before it moves by up to 32.
        if (value > kLongMax) return static_cast<LONG>(kLongMax);
    }
    return static_cast<LONG>(value);
}

}  // namespace


std::wstring rechnova::CollapseXmlWhiteSpace(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    // Remembers a run of white space that has not been written yet. It becomes one blank only when
    // another character follows, so a run at the end vanishes: "  a \t b " gives "a b".
    bool blank = false;
    for (const wchar_t c : text) {
        if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
            // White space before the first character is not remembered, which removes it from the
            // start.
            blank = !out.empty();
            continue;
        }
        if (blank) out += L' ';
        blank = false;
        out += c;
    }
    return out;
}

// The return value tells whether the text is a boolean at all, and *value tells which one. Case is
// ignored and outer white space is dropped, so " True " is read as true. An unreadable text
// returns false and also sets *value to false; value may be null when only the validity matters.
bool rechnova::ReadXmlBoolean(const std::wstring& text, bool* value) {
    const std::wstring upper = rechnova::AsciiUpper(CollapseXmlWhiteSpace(text));
    const bool yes = upper == L"1" || upper == L"TRUE";
    if (value != nullptr) *value = yes;
    return yes || upper == L"0" || upper == L"FALSE";
}

bool CInvoiceTables::ParseBoolean(const std::wstring& text) {
    bool value = false;
    // The validity is dropped on purpose of the signature: an unreadable text gives false just as
    // "0" does. Callers that must tell them apart need ReadXmlBoolean.
    rechnova::ReadXmlBoolean(text, &value);
    return value;
}

LONG CInvoiceTables::ParseLong(const std::wstring& text) {
    return ParseLongText(rechnova::sys::ToCp1252(text));
}

LONG CInvoiceTables::ParseLongText(const std::string& text) {
    // The text ends at its first NUL, as a C string does.
    const char* const start = text.c_str();

    // 1. A leading decimal number in the manner of atol on a 32-bit long: white
    //    space, a sign, digits up to the first non-digit; saturated at 32 bits.
    const char* p = start;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // The sign matters only for leaving step 1. A negative number is not returned as such but
    // spelled from its characters: "-5" gives 0x2D35 = 11573.
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t decimal = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        decimal = decimal * 10 + (*p - '0');
        // Resetting to one above the limit keeps the next multiplication small however many digits
        // follow, while the number remains recognisable as too large.
        if (decimal > kLongMax) decimal = kLongMax + 1;  // stays beyond the range
    }
    // Only a positive number ends here, and text behind it is ignored: "12a" gives 12. Zero goes
    // on, because atol cannot tell a text of zeros from one without digits; "0" therefore ends as
    // its spelled value 0x30 = 48, and only "000" as 0.
    if (!negative && decimal > 0) return static_cast<LONG>(decimal > kLongMax ? kLongMax : decimal);

    // 2. The one text of zeros that means code 0.
    if (std::strcmp(start, "000") == 0) return 0;

    // 3. The spelled number.
    return SpelledNumber(start);
}

// Stricter than ParseLong: one character that is not a digit, even a leading blank, sends the
// whole text to SpelledNumber. So "12a" gives 0x313261 = 3224161 here and does not collide with
// tariff 12, while "001" still gives 1.
LONG CInvoiceTables::ParseTariffCode(const std::wstring& text) {
    const std::string single = rechnova::sys::ToCp1252(text);
    const bool digits = !single.empty() && std::all_of(single.begin(), single.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    return digits ? ParseLongText(single) : SpelledNumber(single.c_str());
}
