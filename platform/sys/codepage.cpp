// Text conversions: Windows-1252 (the single-byte code page) and UTF-8
// (textconv.h; the rechnova::sys names of sysutil.h forward to them).
#include <rechnova/textconv.h>

#include <rechnova/sysutil.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace rechnova {

namespace {

// Code points of the bytes 0x80-0x9F. The five bytes that Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 control of the same
// number, as Windows converts them.
constexpr char32_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

int ByteOf(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == c) return 0x80 + i;
    return -1;
}

constexpr char32_t kReplacement = 0xFFFD;

// A Latin letter that Windows-1252 cannot hold and the letters it takes there.
struct BaseLetters {
    char16_t letter;
    const wchar_t* letters;
};
#include "latinletters.inc"

const wchar_t* BaseLettersOf(char32_t letter) {
    const auto* end = std::end(kBaseLetters);
    const auto* at = std::lower_bound(std::begin(kBaseLetters), end, letter,
                                      [](const BaseLetters& b, char32_t key) { return b.letter < key; });
    return at != end && at->letter == letter ? at->letters : nullptr;
}

// The near form of a Latin letter with marks that compose with nothing more: the code page's
// letter that its base makes with the first of them that makes one (ọ and U+0300: ò), else its
// base letter(s) (q and U+0308: q; ė and U+0303: e).
std::wstring NearLetter(char32_t letter, std::u32string_view marks) {
    const std::wstring base = ByteOf(letter) >= 0 ? std::wstring(1, static_cast<wchar_t>(letter)) : BaseLettersOf(letter);
    if (base.size() == 1) {
        for (const char32_t mark : marks) {
            const std::wstring made = NfcText(base + static_cast<wchar_t>(mark));
            if (made.size() == 1 && ByteOf(static_cast<char32_t>(made[0])) >= 0) return made;
        }
    }
    return base;
}

bool IsScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

// The UTF-8 bytes of one value into `at` (room for kMaxUtf8Form); answers their number. A value
// that is no scalar value becomes U+FFFD, or with `inPattern` stands as it is in the pattern:
// three bytes for a surrogate, beyond U+1FFFFF the longer forms of five to seven bytes.
int EncodeUtf8(char32_t c, char* at, bool inPattern = false) {
    if (!inPattern && !IsScalar(c)) c = kReplacement;
    if (c < 0x80) {
        at[0] = static_cast<char>(c);
        return 1;
    }
    int more = 0;  // continuation bytes
    unsigned char lead = 0;
    if (c < 0x800) {
        more = 1, lead = static_cast<unsigned char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        more = 2, lead = static_cast<unsigned char>(0xE0 | (c >> 12));
    } else if (c < 0x200000) {
        more = 3, lead = static_cast<unsigned char>(0xF0 | (c >> 18));
    } else if (c < 0x4000000) {
        more = 4, lead = static_cast<unsigned char>(0xF8 | (c >> 24));
    } else if (c < 0x80000000u) {
        more = 5, lead = static_cast<unsigned char>(0xFC | (c >> 30));
    } else {
        more = 6, lead = 0xFE;
    }
    at[0] = static_cast<char>(lead);
    for (int i = 1, shift = 6 * (more - 1); shift >= 0; ++i, shift -= 6)
        at[i] = static_cast<char>(0x80 | ((c >> shift) & 0x3F));
    return more + 1;
}

}  // namespace

bool DecodeUtf8(std::string_view bytes, size_t& i, char32_t& c) noexcept {
    const size_t n = bytes.size();
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
        c = b;
        ++i;
        return true;
    }
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        c = kReplacement;
        ++i;
        return false;
    }
    ++i;
    for (int k = 0; k < more; ++k, ++i) {
        const unsigned char t = i < n ? static_cast<unsigned char>(bytes[i]) : 0;
        if (i >= n || t < (k == 0 ? lo : 0x80) || t > (k == 0 ? hi : 0xBF)) {
            c = kReplacement;
            return false;
        }
        c = (c << 6) | (t & 0x3F);
    }
    return true;
}

void AppendCp1252FromWide(std::string& out, std::wstring_view text) {
    // One byte per character: the text is sized once and filled in place.
    const size_t start = out.size();
    out.resize(start + text.size());
    char* at = out.data() + start;
    for (wchar_t c : text) {
        const int b = ByteOf(static_cast<char32_t>(c));
        *at++ = b < 0 ? '?' : static_cast<char>(b);
    }
}

void AppendLogFormFromWide(std::string& out, std::wstring_view text) {
    out.reserve(out.size() + text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<char32_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        // A "U+{" of the text itself is written with its "U" as a code, so that a code read
        // back from the log is always one that the writer made.
        if (c == U'U' && text.substr(i + 1, 2) == L"+{") {
            AppendLogCode(out, c);
            continue;
        }
        const int b = ByteOf(c);
        // The five bytes the code page leaves undefined are no characters of it: their C1
        // controls are written as codes like every other character it lacks.
        if (b >= 0 && !(b >= 0x80 && b <= 0x9F && c == static_cast<char32_t>(b))) {
            out += static_cast<char>(b);
            continue;
        }
        AppendLogCode(out, c);
    }
}

void AppendLogCode(std::string& out, char32_t c) {
    char code[16];
    const int n = std::snprintf(code, sizeof code, "U+{%04X}", static_cast<unsigned>(c));
    out.append(code, static_cast<size_t>(n));
}

std::string LogFormFromWide(std::wstring_view text) {
    std::string out;
    AppendLogFormFromWide(out, text);
    return out;
}

std::string Cp1252FromWide(std::wstring_view text) {
    std::string out;
    AppendCp1252FromWide(out, text);
    return out;
}

std::wstring WideFromCp1252(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        unsigned char b = static_cast<unsigned char>(ch);
        out += static_cast<wchar_t>(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
    }
    return out;
}

std::string Utf8FromCp1252(std::string_view bytes) {
    std::string out;
    AppendUtf8FromWide(out, WideFromCp1252(bytes));
    return out;
}

std::wstring Cp1252RoundTrip(std::wstring_view text) { return WideFromCp1252(Cp1252FromWide(text)); }

std::u32string ComposedText(std::wstring_view text) {
    const std::wstring nfc = NfcText(text);
    return std::u32string(nfc.begin(), nfc.end());
}

std::wstring SingleByteForm(std::wstring_view text, char32_t* refused) {
    if (refused) *refused = 0;
    const std::u32string composed = ComposedText(text);
    std::wstring out;
    out.reserve(composed.size());
    for (size_t i = 0; i < composed.size(); ++i) {
        const char32_t c = composed[i];
        // The marks that composition left after a letter: the letter takes its near form with
        // them, unless one strikes through it.
        size_t end = i + 1;
        while (end < composed.size() && IsCombiningMark(composed[end])) ++end;
        const bool latin = (ByteOf(c) >= 0 && IsLetter(c)) || BaseLettersOf(c);
        if (end > i + 1 && latin && std::none_of(composed.begin() + i + 1, composed.begin() + end, IsOverlayMark)) {
            out += NearLetter(c, std::u32string_view(composed).substr(i + 1, end - i - 1));
            i = end - 1;
        } else if (ByteOf(c) >= 0) {
            out += static_cast<wchar_t>(c);
        } else if (const wchar_t* letters = BaseLettersOf(c)) {
            out += letters;
        } else {
            // A mark that composes with no letter has no single-byte form either: refused as
            // every other such character, never dropped from the name it stands in.
            if (refused && !*refused) *refused = c;
            out += L'?';
        }
    }
    return out;
}

void AppendUtf8FromWide(std::string& out, std::wstring_view text, NonScalar nonScalar) {
    // Room for four bytes a character first, then cut to what was written: one growth at most
    // (more only for a value kept in a longer form), no per-character append.
    const bool inPattern = nonScalar == NonScalar::InPattern;
    const size_t start = out.size();
    out.resize(start + text.size() * 4);
    size_t at = start;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<char32_t>(text[i]);
        if (c < 0x80) {
            out[at++] = static_cast<char>(c);
            continue;
        }
        // A surrogate pair (a text handed over in UTF-16 units) is the one character it stands
        // for, in the file and on the page alike.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        if (inPattern && c > 0x1FFFFF) out.resize(out.size() + kMaxUtf8Form - 4);  // beyond the four counted
        at += static_cast<size_t>(EncodeUtf8(c, out.data() + at, inPattern));
    }
    out.resize(at);
}

std::string Utf8FromWide(std::wstring_view text) {
    std::string out;
    AppendUtf8FromWide(out, text);
    return out;
}

std::wstring WideFromUtf8(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        char32_t c = 0;
        out += static_cast<wchar_t>(DecodeUtf8(bytes, i, c) ? c : kReplacement);
    }
    return out;
}

bool IsWellFormedUtf8(std::string_view bytes) noexcept {
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c = 0;
        if (!DecodeUtf8(bytes, i, c)) return false;
    }
    return true;
}

bool StrictUtf8FromWide(std::wstring_view text, std::string& out) {
    for (wchar_t w : text)
        if (!IsScalar(static_cast<char32_t>(w))) return false;
    out = Utf8FromWide(text);
    return true;
}

std::u16string Utf16FromUtf8(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        DecodeUtf8(bytes, i, c);  // an ill-formed part gives U+FFFD
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

bool Utf8FromUtf16Bytes(std::string_view bytes, bool bigEndian, std::string& out) {
    if (bytes.size() % 2 != 0) return false;
    const auto unit = [&](size_t i) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    };
    std::wstring text;
    text.reserve(bytes.size() / 2);
    for (size_t at = 0; at < bytes.size(); at += 2) {
        char32_t c = unit(at);
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (at + 2 >= bytes.size()) return false;
            const char32_t low = unit(at + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            at += 2;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        text += static_cast<wchar_t>(c);
    }
    out = Utf8FromWide(text);
    return true;
}

}  // namespace rechnova
