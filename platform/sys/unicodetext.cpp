// Unicode forms of wide texts through ICU: NFC, grapheme boundaries, decimal digits of every
// script and the characters XML cannot carry.
#include <rechnova/textconv.h>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utypes.h>

#include <memory>
#include <vector>

namespace rechnova {

namespace {

// The UTF-16 units of a run of wide characters that are all at most U+10FFFF; a surrogate
// value stays the unit it is, so that a pair handed over in UTF-16 units is one character.
std::u16string Utf16Units(std::wstring_view text, std::vector<size_t>* starts = nullptr) {
    std::u16string units;
    units.reserve(text.size());
    if (starts) starts->reserve(text.size() + 1);
    for (const wchar_t w : text) {
        if (starts) starts->push_back(units.size());
        const auto c = static_cast<char32_t>(w);
        if (c >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    if (starts) starts->push_back(units.size());
    return units;
}

// UTF-16 units as wide characters: a pair as the one character it stands for, a lone
// surrogate as it is.
void AppendWide(std::wstring& out, const char16_t* units, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        out += static_cast<wchar_t>(c);
    }
}

// NFC of a run of characters that are all at most U+10FFFF.
void AppendNfc(std::wstring& out, std::wstring_view run) {
    if (run.empty()) return;
    const std::u16string units = Utf16Units(run);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_SUCCESS(status)) {
        std::u16string composed(units.size() * 3 + 8, u'\0');
        const int32_t length = unorm2_normalize(nfc, units.data(), static_cast<int32_t>(units.size()),
                                                composed.data(), static_cast<int32_t>(composed.size()), &status);
        if (U_SUCCESS(status)) {
            AppendWide(out, composed.data(), static_cast<size_t>(length));
            return;
        }
    }
    AppendWide(out, units.data(), units.size());  // ICU's data missing: the text as given
}

}  // namespace

std::wstring NfcText(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    // A value beyond U+10FFFF is no character: it stays where it is, between normalised runs.
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && static_cast<char32_t>(text[i]) <= 0x10FFFF) continue;
        AppendNfc(out, text.substr(start, i - start));
        if (i < text.size()) out += text[i];
        start = i + 1;
    }
    return out;
}

size_t GraphemeCut(std::wstring_view text, size_t max) {
    if (max >= text.size()) return text.size();
    std::vector<size_t> starts;
    const std::u16string units = Utf16Units(text, &starts);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()),
                  &status),
        &ubrk_close);
    if (U_FAILURE(status) || !breaks) return max;
    // The last boundary at or before the unit where character `max` begins. Asked first whether
    // that unit is one: ICU takes an offset inside a surrogate pair as the pair's start, so the
    // boundary "preceding the unit after it" alone would skip one right before a character
    // beyond the BMP.
    const auto start = static_cast<int32_t>(starts[max]);
    const int32_t boundary =
        ubrk_isBoundary(breaks.get(), start) ? start : ubrk_preceding(breaks.get(), start + 1);
    if (boundary == UBRK_DONE) return 0;
    size_t at = max;
    while (at > 0 && starts[at] > static_cast<size_t>(boundary)) --at;
    return at;
}

std::wstring AsciiDigits(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<UChar32>(text[i]);
        // A digit beyond the BMP handed over as a UTF-16 surrogate pair (mathematical, Adlam,
        // Osmanya digits) is read as the one character it stands for.
        const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                          text[i + 1] <= 0xDFFF;
        if (pair) c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<UChar32>(text[i + 1]) - 0xDC00);
        if (c >= 0x80 && c <= 0x10FFFF && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
            out += static_cast<wchar_t>(L'0' + u_charDigitValue(c));
            if (pair) ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

bool IsLetter(char32_t c) { return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool IsXmlCharacter(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

size_t FirstNonXmlCharacter(std::wstring_view text, char32_t* found) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            ++i;  // a surrogate pair is the one character it stands for
            continue;
        }
        if (!IsXmlCharacter(c)) {
            if (found) *found = c;
            return i;
        }
    }
    return std::wstring_view::npos;
}

bool NeedsBidiIsolate(std::wstring_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Every right-to-left letter, Arabic number and explicit direction mark lies at or above
        // U+0590: a Latin text is judged without a lookup.
        if (static_cast<char32_t>(text[i]) < 0x0590) continue;
        auto c = static_cast<UChar32>(text[i]);
        // A surrogate pair is the character it stands for (Adlam, Hanifi Rohingya are right to left).
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<UChar32>(text[++i]) - 0xDC00);
        if (c > 0x10FFFF) continue;
        switch (u_charDirection(c)) {
            case U_RIGHT_TO_LEFT:
            case U_RIGHT_TO_LEFT_ARABIC:
            case U_ARABIC_NUMBER:
            case U_LEFT_TO_RIGHT_EMBEDDING:
            case U_LEFT_TO_RIGHT_OVERRIDE:
            case U_RIGHT_TO_LEFT_EMBEDDING:
            case U_RIGHT_TO_LEFT_OVERRIDE:
            case U_POP_DIRECTIONAL_FORMAT:
            case U_LEFT_TO_RIGHT_ISOLATE:
            case U_RIGHT_TO_LEFT_ISOLATE:
            case U_FIRST_STRONG_ISOLATE:
            case U_POP_DIRECTIONAL_ISOLATE: return true;
            default: break;
        }
    }
    return false;
}

void AppendBidiIsolated(std::wstring* out, std::wstring_view text) {
    if (!NeedsBidiIsolate(text)) {
        out->append(text);
        return;
    }
    // The text's own isolates are balanced within it: a closing one (U+2069) without its opening
    // one would end this isolate early and is left out (alone it changes nothing), and one left
    // open is closed, so that the closing U+2069 below ends this isolate and no more.
    *out += L'\u2068';
    size_t open = 0;
    for (const wchar_t c : text) {
        if (c == L'\u2069') {
            if (open == 0) continue;
            --open;
        } else if (c >= L'\u2066' && c <= L'\u2068') {
            ++open;
        }
        *out += c;
    }
    out->append(open, L'\u2069');
    *out += L'\u2069';
}

std::wstring BidiIsolated(std::wstring_view text) {
    std::wstring out;
    AppendBidiIsolated(&out, text);
    return out;
}

bool DrawnAsBox(char32_t c) {
    if (c > 0x10FFFF) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:  // the noncharacters among them
        case U_SURROGATE: return true;
        case U_FORMAT_CHAR:
            // Drawn as nothing: the default-ignorable ones (joiners, direction marks, the soft
            // hyphen, tags), but the shorthand format controls, which the renderer shows; drawn
            // by the Arabic and Syriac fonts: their number signs. Every other one (interlinear
            // annotation, Kaithi number signs, hieroglyph format controls) has no drawing.
            if (c >= 0x1BCA0 && c <= 0x1BCA3) return true;
            if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
            return !((c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x08E2);
        default: return false;
    }
}

bool IsCombiningMark(char32_t c) {
    if (c > 0x10FFFF) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool IsOverlayMark(char32_t c) { return c <= 0x10FFFF && u_getCombiningClass(static_cast<UChar32>(c)) == 1; }

bool IsNoncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || ((c & 0xFFFE) == 0xFFFE && c <= 0x10FFFF); }

size_t FirstRefusedCharacter(std::wstring_view text, bool drawn, char32_t* found) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<char32_t>(text[i]);
        size_t units = 1;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            units = 2;
        }
        bool refused = !IsXmlCharacter(c);
        if (!refused && c != 0x9 && c != 0xA && c != 0xD)
            refused = u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR || (drawn && DrawnAsBox(c));
        if (refused) {
            if (found) *found = c;
            return i;
        }
        i += units - 1;
    }
    return std::wstring_view::npos;
}

size_t FirstRefusedInPath(std::wstring_view text, char32_t* found) {
    const size_t at = FirstRefusedCharacter(text, false, found);
    if (at != std::wstring_view::npos || text.empty()) return at;
    const char32_t first = ComposedText(text.substr(0, 2))[0];  // a surrogate pair as one character
    if (!IsCombiningMark(first)) return std::wstring_view::npos;
    if (found) *found = first;
    return 0;
}

bool TakenAsPath(std::string_view utf8) {
    return IsWellFormedUtf8(utf8) && FirstRefusedInPath(WideFromUtf8(utf8)) == std::wstring_view::npos;
}

}  // namespace rechnova
