// Code tables of the common object: roles, places and cantons to and from
// their texts, canton office numbers and the validators' canton numbering,
// numeric tariff codes to their group codes and short names, and the text
// parsers for booleans and numeric tariff codes.
//
// CInvoiceBase derives from CInvoiceTables, so callers write
// CInvoiceBase::GetTariffGroup(...). Every function is a pure function of its
// arguments and therefore static.
//
// Values are the 32-bit numbers of the interface enumerations (RoleType,
// PlaceType, CantonType). The functions that take a code by pointer accept a
// pointer to any 32-bit integer or enumeration, so that fields declared with
// the enumeration types can be passed as they are.
//
// Texts are wide strings. The only non-ASCII text, the French short name
// "M\u00E9di", holds U+00E9, which is the byte 0xE9 in the single-byte code page.
#pragma once

#include <rechnova/com.h>

#include <string>
#include <type_traits>

namespace rechnova {
// A 32-bit code as the interface passes it: LONG or one of its enumerations.
template <class T>
concept Code32 = (std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) == sizeof(LONG);
}  // namespace rechnova

class CInvoiceTables {
public:
    // ------------------------------------------------------------ roles
    // True for exactly the 21 RoleType values (8192 and 32768 are not among them).
    static bool IsValidRole(LONG role);
    // The XML role text; empty for 0, "other" for every value not in the table.
    template <rechnova::Code32 T>
    static std::wstring GetRoleName(const T* role) {
        return RoleName(static_cast<LONG>(*role));
    }
    // The role value of a text compared without case, blanks collapsed (xmlspace.h); 0 when unknown.
    static LONG ParseRole(const std::wstring& text);

    // ------------------------------------------------------------ places
    // True for 1, 2, 4, 8 and 16.
    static bool IsValidPlace(LONG place);
    // The XML place text; empty for every other value.
    template <rechnova::Code32 T>
    static std::wstring GetPlaceName(const T* place) {
        return PlaceName(static_cast<LONG>(*place));
    }
    // The place value of a text compared without case, blanks collapsed (xmlspace.h); 0 when unknown.
    static LONG ParsePlace(const std::wstring& text);

    // ------------------------------------------------------------ cantons
    // The abbreviation of a CantonType value ("AG" ... "ZH", "LI", "A", "D", "I", "F");
    // empty outside 1 to 31.
    template <rechnova::Code32 T>
    static std::wstring GetCantonName(const T* canton) {
        return CantonName(static_cast<LONG>(*canton));
    }
    // The CantonType value of an abbreviation compared without case, its white
    // space collapsed first (xmlspace.h); 0 (enCantonUndefined) when unknown.
    static LONG ParseCanton(const std::wstring& text);
    // The office number of the disability-insurance case: the canton's three-digit
    // number followed by "280"; "327280" for the neighbouring countries and every
    // value outside 1 to 31.
    template <rechnova::Code32 T>
    static std::wstring GetCantonNumber(const T* canton) {
        return CantonNumber(static_cast<LONG>(*canton));
    }
    // The canton number of the tariff validators: below 27 unchanged; 27 -> 30,
    // 29 -> 27, 30 -> 29, 31 -> 28; 28 and above 31 -> 0.
    static LONG MapCantonCode(LONG canton);

    // ------------------------------------------------------------ tariffs
    // The checker code (which validator) of a numeric tariff code; *plListCode
    // receives the list code (which service list). Unknown codes give 999 and 999.
    static LONG GetTariffGroup(LONG lTariffCode, LONG* plListCode);
    // The short tariff name in a language (2 French, 3 Italian, every other value
    // German); empty for a code without a name.
    static std::wstring GetTariffName(LONG language, LONG lTariffCode);

    // ------------------------------------------------------------ parsers
    // "1"/"TRUE" (without case, blanks collapsed: xmlspace.h) give true; every other text false.
    static bool ParseBoolean(const std::wstring& text);
    // ParseLongText of the text in the single-byte code page.
    static LONG ParseLong(const std::wstring& text);
    // A numeric tariff code from a single-byte text:
    // - a positive leading decimal number (as atol on a 32-bit long, so at most
    //   2147483647) is the code: "001" -> 1, "3A0" -> 3;
    // - "000" is 0;
    // - any other text is read as the hexadecimal number spelled by the "%X" of
    //   each byte taken as a signed char: "0" -> 0x30, "-5" -> 0x2D35, "" -> 0;
    //   a value above 2147483647 gives 2147483647.
    static LONG ParseLongText(const std::string& text);
    // The numeric code of a tariff type: its number when the text is digits
    // only ("001" -> 1, "000" -> 0, "1" -> 1); a text with any other character
    // is no number and gets the hexadecimal spelling of ParseLongText's last
    // step ("1A2" -> 0x314132, not 1; "ZZZ" -> 0x5A5A5A), which no tariff
    // group holds (a text of two characters or more is beyond 999).
    static LONG ParseTariffCode(const std::wstring& text);

protected:
    CInvoiceTables() = default;
    ~CInvoiceTables() = default;

private:
    static std::wstring RoleName(LONG role);
    static std::wstring PlaceName(LONG place);
    static std::wstring CantonName(LONG canton);
    static std::wstring CantonNumber(LONG canton);
};
