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

// The text in the QR-bill's character set, as the payload carries it and the payment part
// prints it: composed (u and U+0308 give ü); Basic Latin, Latin-1 Supplement, Latin
// Extended-A, Ș ș Ț ț and € kept; typographic punctuation in its ASCII form (‚ „ “ ” give ",
// ‘ ’ give ', – — give -, … gives ...); a Latin letter outside the set as its base letter (ǘ
// gives ü); line breaks and other control characters as blanks; anything else as ".", as the
// Swiss payment standards replace a character that cannot be converted.
std::wstring QrBillText(std::wstring_view text);

// The first character of the text that QrBillText cannot carry as itself or its documented
// form (composed, ASCII punctuation, a Latin base letter): one it would carry as "." (a Greek,
// Cyrillic, CJK ... letter, a private-use character, a bidi control, U+2028) or as a blank other
// than a line break or a tab (DEL, C1 and the other C0 controls); 0 when it carries them all.
char32_t FirstCharacterQrBillRefuses(std::wstring_view text);

// The text cut to at most `max` characters between words: before the last blank, or after the
// last hyphen, that leaves it within `max` (blanks at its end go too), when that keeps at least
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

}  // namespace rechnova
