// The named text conversions of the whole system, one function for each. Inside,
// documents and files are UTF-8 std::string and interface texts are wide
// (wchar_t, one character each); text changes its form only at an edge, through
// one of these.
//
// UTF-8: decoding is strict (no overlong forms, no surrogates, nothing above
// U+10FFFF) and each maximal ill-formed part becomes one U+FFFD, as Unicode
// recommends; wide values that are no Unicode scalar value (surrogates, beyond
// U+10FFFF) are encoded as U+FFFD.
//
// Windows-1252, the single-byte code page: characters it cannot hold become
// '?' (no best-fit mapping). The five bytes that 1252 leaves undefined (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) stand for U+0081 ... U+009D, as on Windows.
#pragma once

#include <rechnova/asciicase.h>  // AsciiUpper, AsciiLower: codes, enumeration and table texts are ASCII

#include <string>
#include <string_view>

namespace rechnova {

// What the UTF-8 conversion makes of a wide value that is no Unicode scalar value (a lone
// surrogate, a value beyond U+10FFFF). Replace: U+FFFD, as for a page or a log. InPattern: the
// value as it stands in the UTF-8 pattern (a surrogate in three bytes, beyond U+1FFFFF the
// pattern's longer forms of five to seven bytes), which no reader takes: for the writer of a
// document, whose check of the written text then refuses it naming the value instead of a file
// that silently says something else.
enum class NonScalar { Replace, InPattern };
// The most bytes AppendUtf8FromWide writes for one wide value (InPattern, beyond U+7FFFFFFF).
inline constexpr size_t kMaxUtf8Form = 7;

std::string Utf8FromWide(std::wstring_view text);
// Appends the UTF-8 form of the text to `out` (no temporary copy). The one conversion of wide
// text to UTF-8, for the written file and the page alike: a surrogate pair (a text handed over in
// UTF-16 units) is the one character it stands for; other values as `nonScalar` says.
void AppendUtf8FromWide(std::string& out, std::wstring_view text, NonScalar nonScalar = NonScalar::Replace);
std::wstring WideFromUtf8(std::string_view bytes);
// True when the bytes are well-formed UTF-8 in the strict sense above.
bool IsWellFormedUtf8(std::string_view bytes) noexcept;
// Decodes the character that starts at bytes[at] (at < size) into `c` and moves
// `at` past it: true for a well-formed character; false for an ill-formed part,
// which `at` is then moved past (its maximal part, at least one byte).
bool DecodeUtf8(std::string_view bytes, size_t& at, char32_t& c) noexcept;
// The UTF-8 form of the text into `out`; false, and `out` undefined, when the
// text holds a value that is no Unicode scalar value (nothing is replaced).
[[nodiscard]] bool StrictUtf8FromWide(std::wstring_view text, std::string& out);

// UTF-16 code units of UTF-8 bytes, decoded as WideFromUtf8 does.
std::u16string Utf16FromUtf8(std::string_view bytes);
// UTF-8 of UTF-16 given as bytes in the named byte order; false, and `out`
// undefined, when they do not decode (an odd length, a lone surrogate).
[[nodiscard]] bool Utf8FromUtf16Bytes(std::string_view bytes, bool bigEndian, std::string& out);

std::string Cp1252FromWide(std::wstring_view text);
// Appends the Windows-1252 form of the text to `out` (no temporary copy).
void AppendCp1252FromWide(std::string& out, std::wstring_view text);
// The session log's form of a text, the one writer of every text the log carries: Windows-1252,
// every character the code page lacks written as its code ("U+{05E2}"; a surrogate pair as the one
// character it stands for; the C1 controls of the five bytes the code page leaves undefined,
// "U+{0081}", among them), never as '?'. The closing brace ends the code, so "ע1" is "U+{05E2}1";
// a "U+{" of the text itself is written "U+{0055}+{": every code of the log is one the writer made,
// and the text reads back as it was given.
void AppendLogFormFromWide(std::string& out, std::wstring_view text);
// Appends the session log's code of one character, "U+{05E2}" (at least four hexadecimal digits).
void AppendLogCode(std::string& out, char32_t c);
std::string LogFormFromWide(std::wstring_view text);
std::wstring WideFromCp1252(std::string_view bytes);
// UTF-8 of Windows-1252 bytes. A text labelled ISO-8859-1 is read so too, as the
// web reads that label: 0x80-0x9F are then the code page's characters ("€", "–").
std::string Utf8FromCp1252(std::string_view bytes);
// The text passed through the single-byte code page and back.
std::wstring Cp1252RoundTrip(std::wstring_view text);
// The text composed: NfcText as UTF-32 (u and U+0308 give ü; a surrogate pair is the character
// it stands for).
std::u32string ComposedText(std::wstring_view text);
// The single-byte form of a client's text, as the setters store it. Composed first: a Latin
// letter and the combining marks after it become the one letter they make (u and U+0308 give
// ü, as NFC composes them). Then in Windows-1252, judged per letter with its marks: a Latin
// letter that the code page cannot hold takes its base letter (ć gives c, ł l, ő o, ǘ ü); one
// with marks left over that compose with nothing takes its near form, the code page's letter
// that its base makes with one of them where there is one (ọ with U+0300 gives ò), else the
// base letter (q with U+0308 gives q, ė with U+0303 e). A character with no such form (Hebrew,
// Arabic, an emoji, a combining mark that stands on no letter, an overlay mark that strikes
// through one) becomes '?'; `refused`, when given, receives the first of them (0 when none; a
// surrogate pair counts as the character it stands for).
std::wstring SingleByteForm(std::wstring_view text, char32_t* refused = nullptr);

// Unicode forms through ICU (libicu). A surrogate pair (a text handed over in UTF-16 units) is
// the one character it stands for in each of them.
// The text in Normalization Form C, a surrogate pair as one character; a value beyond U+10FFFF
// stays as it is.
std::wstring NfcText(std::wstring_view text);
// The longest start of the text, at most `max` characters, that ends on a grapheme boundary
// (never between a letter and its marks, inside a regional-indicator pair or a joiner
// sequence): its length. The text's length when it is not longer than `max`.
size_t GraphemeCut(std::wstring_view text, size_t max);
// The text with every decimal digit of any script (Arabic-Indic, full-width, Devanagari ...) as
// the ASCII digit of its value (a surrogate pair as the character it stands for); every other
// character as it is.
std::wstring AsciiDigits(std::wstring_view text);
// True for a letter of any script (Unicode's Alphabetic property: Latin, Greek, CJK, Thai ...).
bool IsLetter(char32_t c);
// True for a character that XML 1.0 can carry (tab, line feed, carriage return, U+0020-U+D7FF,
// U+E000-U+FFFD, U+10000-U+10FFFF).
bool IsXmlCharacter(char32_t c);
// Where the first character of the text that XML cannot carry stands (NUL, a control character,
// a lone surrogate, U+FFFE, a value beyond U+10FFFF), that character in `*found` when given;
// npos when there is none.
size_t FirstNonXmlCharacter(std::wstring_view text, char32_t* found = nullptr);
// A client's text joined with others into one line (a list, a name with its place) keeps its
// own direction: where it holds a right-to-left letter, an Arabic number or an explicit
// direction mark it goes in as a bidi isolate (U+2068 ... U+2069), so that neither its
// characters nor its neighbours' (a number after it) change places across the join; any other
// text is appended as it is (a line of Latin texts stays the same).
bool NeedsBidiIsolate(std::wstring_view text);
void AppendBidiIsolated(std::wstring* out, std::wstring_view text);
// The text as AppendBidiIsolated appends it, for a join written as one expression.
std::wstring BidiIsolated(std::wstring_view text);
// The one judgement of what the page cannot draw as a character, shared by the intake (which
// refuses it) and the renderer (which draws it as a box, never through font fallback, and names
// it): a private-use or unassigned code point (the noncharacters among them), which no font
// draws by design, a value that is no character, and a format character that neither draws as
// nothing (joiners, direction marks, the soft hyphen, tags) nor has its script's glyph (the
// Arabic and Syriac number signs): U+FFF9-FFFB, the Kaithi number signs, the hieroglyph and
// shorthand format controls.
bool DrawnAsBox(char32_t c);
// True for a combining mark (a nonspacing, spacing or enclosing mark: U+0301, U+0338, U+20DD),
// which composes with the character before it.
bool IsCombiningMark(char32_t c);
// True for an overlay mark (combining class 1: U+0334-U+0338, U+20D2 ...), which strikes through
// the letter it stands on rather than marking it.
bool IsOverlayMark(char32_t c);
// True for the 66 noncharacters (U+FDD0-U+FDEF and the last two code points of every plane),
// which XML carries but the drawing library refuses as text.
bool IsNoncharacter(char32_t c);
// Where the first character stands that a client's text may not hold, that character (a
// surrogate pair as the one it stands for) in `*found` when given; npos when there is none:
// one XML cannot carry, every other control character (DEL, the C1 controls U+0080-U+009F) but
// tab, line feed and carriage return, and, with `drawn` (a text the page draws), what the page
// draws as a box (DrawnAsBox).
size_t FirstRefusedCharacter(std::wstring_view text, bool drawn, char32_t* found = nullptr);
// The one judgement of a path or link a client hands over (a file, a folder, a log's archive
// folder): where the first character stands that it may not hold, that character in `*found`
// when given; npos when there is none. What FirstRefusedCharacter refuses in a text not drawn (NUL
// and every other control character but tab, line feed and carriage return, a lone surrogate,
// U+FFFE and U+FFFF), and a combining mark at its start, which composes with nothing.
size_t FirstRefusedInPath(std::wstring_view text, char32_t* found = nullptr);
// The same for a path in UTF-8: bytes that are no UTF-8 (a surrogate's encoding among them) are
// refused too. True when the path holds nothing refused.
bool TakenAsPath(std::string_view utf8);

}  // namespace rechnova
