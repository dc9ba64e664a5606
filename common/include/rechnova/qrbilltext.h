// The texts of the Swiss QR-bill: its character set, and country codes of ISO 3166-1 as it
// carries them (two letters).
#pragma once

#include <string>
#include <string_view>

namespace rechnova {

// The alpha-2 code of a country code as a client gives it, white space at its ends and letter
// case aside: an alpha-2 code as it is ("at" gives "AT"), an alpha-3 code in its alpha-2 form
// ("AUT" gives "AT", "DEU" "DE"). Empty for anything else, never a code cut to two letters.
std::wstring Alpha2CountryCode(std::wstring_view code);

// The country code of a party as every road stores, writes and prints it: Alpha2CountryCode
// ("aut", "AUT", " at" give "AT"; "ch" and "CHE" give "CH"), and a code of no country as given
// (the QR-bill, which needs a country, refuses it with 315).
std::wstring CountryCodeForm(std::wstring_view code);

// The country code that an address writes and prints beside its postcode ("AT-8400"): its
// CountryCodeForm, empty for Switzerland (the country of an address without one: "CH", "ch",
// "CHE") and for no code. The one place every writer and page takes it from.
std::wstring ForeignCountryCode(std::wstring_view code);

// The country as the QR-bill carries and prints it: Alpha2CountryCode, and a code of no country
// trimmed, in capitals and whole (never cut to two letters of another country; the print
// refuses it before it builds a payload).
std::wstring QrBillCountryCode(std::wstring_view code);

// The text as the payload carries it and the payment part prints it: composed (u and U+0308
// give ü), line breaks and other control characters as blanks, every other character as it is
// when the QR-bill's set holds it (Basic Latin, Latin-1 Supplement, Latin Extended-A, Ș ș Ț ț
// and €). There is no stand-in: a road that carries a text asks FirstCharacterQrBillRefuses
// first and refuses the text naming the character; only a text no one judged (a payload built
// on its own) carries "." in its place.
std::wstring QrBillText(std::wstring_view text);

// The first character of the text that the QR-bill's set does not hold, after composition
// (typographic dashes, quotes and the ellipsis, a letter of Latin Extended-B, Greek, Cyrillic,
// CJK, a private-use character, a bidi control, U+2028, DEL, C1 and the C0 controls but line
// breaks and tabs); 0 when it holds them all. The one judgement of every text the QR-bill
// carries, on the file (GetXML) and on every page (Print).
char32_t FirstCharacterQrBillRefuses(std::wstring_view text);

// The code point of `c` as "U+0393" (four hex digits at least).
std::wstring CodePointText(char32_t c);

// A refused character as a refusal names it: its code point, then, for a character that shows,
// the character in guillemets and the text around its first place in `text` (up to four
// characters either side, "…" where the text goes on), so that look-alikes (’ and ') are told
// apart: U+2019 in "D’Alessandro" gives "U+2019 «’» («D’Ales…»)". A control, format or
// unassigned character shows only its code point; the characters around it that do not show
// are left out of the quote.
std::wstring QuotedCharacter(std::wstring_view text, char32_t c);

// Splits a house number off the end of a street: "Hauptstrasse 12a" gives "Hauptstrasse" and
// "12a", "Strasse12" gives "Strasse" and "12". White space ends the search for the number's
// start, so "Rue du 1er Mars" stays whole; a number part of 16 or more characters is not split
// off. Without a split the street comes back exactly as given and `houseNumber` is empty.
std::wstring SplitHouseNumber(const std::wstring& street, std::wstring& houseNumber);

// Whether a line may end before `at`: before a blank, after a hyphen or a slash. The one rule of
// every cut between words (CutAtWord) and of the payment part's address lines.
bool BreaksBefore(std::wstring_view text, size_t at);

// The text cut to at most `max` characters between words: before the last blank, or after the
// last hyphen or slash (BreaksBefore), that leaves it within `max` (blanks at its end go too), when that keeps at least
// half of `max`; otherwise cut at the limit, never inside a grapheme (a letter and its marks, a
// flag, a joiner sequence), and ended with `mark` within `max`. The text as it is when it is not
// longer. `*cut`, when given, says whether it was cut.
std::wstring CutAtWord(std::wstring_view text, size_t max, bool* cut = nullptr, std::wstring_view mark = L"\u2026");

// A person's name line of at most `max` characters, "given family": whole when it fits; else
// the given names shorten first (between words to the room the family name leaves, or to the
// first one's initial, "A."), and only a family name that leaves no room for an initial is cut
// (CutAtWord of the whole line, with `mark`).
std::wstring PersonNameLine(const std::wstring& givenName, const std::wstring& familyName, size_t max,
                            std::wstring_view mark = L"\u2026");

// The name line of a QR-bill party as the payload carries it: a person's given and family
// name; a company's name and department, one blank between them (for the creditor none when its
// department begins with a blank, as the company split leaves it).
std::wstring QrBillName(bool creditor, bool isCompany, const std::wstring& companyName,
                        const std::wstring& department, const std::wstring& givenName, const std::wstring& familyName);

// True for a character that shows nothing on a page or in a symbol: white space (blank, tab,
// line breaks, the no-break and the other typographic spaces) and the invisible format
// characters (soft hyphen, zero-width space and joiners, direction marks, word joiner, byte
// order mark).
inline bool IsInvisibleCharacter(wchar_t c) {
    switch (c) {
        case L' ': case L'\u0085': case L'\u00A0': case L'\u00AD': case L'\u034F': case L'\u061C':
        case L'\u115F': case L'\u1160': case L'\u1680': case L'\u180E': case L'\u202F':
        case L'\u205F': case L'\u3000': case L'\u3164': case L'\uFEFF': case L'\uFFA0':
            return true;
        default:
            return (c >= L'\t' && c <= L'\r') || (c >= L'\u2000' && c <= L'\u200F') ||
                   (c >= L'\u2028' && c <= L'\u202E') || (c >= L'\u2060' && c <= L'\u206F');
    }
}

// True for the other code points that Unicode lists as default ignorable, which show nothing
// either: the Khmer inherent vowels, the Mongolian and the other variation selectors, the
// reserved U+FFF0-U+FFF8, the shorthand format controls, the musical format controls and the
// tags (U+E0000-U+E0FFF).
inline bool IsIgnorableCodePoint(char32_t c) {
    return c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
           (c >= 0xE0000 && c <= 0xE0FFF);
}

// The one judgement of a missing address part: empty, or nothing but characters that show
// nothing -- what Unicode lists as white space or as default ignorable (blanks, tabs, no-break
// and typographic spaces, soft hyphens, zero-width spaces, joiners, variation selectors, tags),
// a pair of UTF-16 halves read as the code point it stands for -- which leave the part as empty
// on the page and in the symbol as no text at all.
inline bool IsMissingText(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[++i]) - 0xDC00);
        const bool invisible = (c <= 0xFFFF && IsInvisibleCharacter(static_cast<wchar_t>(c))) || IsIgnorableCodePoint(c);
        if (!invisible) return false;
    }
    return true;
}

// The text of a one-line box (a name, a street, a zip, a city, a slip's remarks), as the file,
// the page and the symbol all carry it: every tab and every line break (CR LF, CR, LF, VT, FF,
// NEL, the line and paragraph separators; CR LF counts as one) made one blank.
inline std::wstring OneLineText(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        const bool breaks = (c >= L'\t' && c <= L'\r') || c == L'\u0085' || c == L'\u2028' || c == L'\u2029';
        out += breaks ? L' ' : c;
    }
    return out;
}

// The front of a red QR-bill's note up to its first "#" when it is a QR reference in any form
// SetEsrQR takes (26 or 27 digits, blanks between them or not, no-break spaces as copied from a
// printed bill among them), which only a QR-IBAN takes; trimmed of its blanks at both ends.
// Empty otherwise.
inline std::wstring QrReferenceBeforeHash(std::wstring_view note) {
    const size_t hash = note.find(L'#');
    if (hash == std::wstring_view::npos) return std::wstring();
    const std::wstring_view front = note.substr(0, hash);
    size_t digits = 0;
    for (wchar_t c : front) {
        if (c >= L'0' && c <= L'9')
            ++digits;
        else if (c != L' ' && c != L'\u00A0')
            return std::wstring();
    }
    if (digits != 26 && digits != 27) return std::wstring();
    const size_t first = front.find_first_not_of(L" \u00A0");
    const size_t last = front.find_last_not_of(L" \u00A0");
    return std::wstring(front.substr(first, last - first + 1));
}

}  // namespace rechnova
