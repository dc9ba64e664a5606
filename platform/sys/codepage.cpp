// Text conversions: Windows-1252 (the single-byte code page) and UTF-8.
#include <rechnova/sysutil.h>

namespace rechnova::sys {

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

bool IsScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

void PutUtf8(std::string& out, char32_t c) {
    if (!IsScalar(c)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string ToCp1252(const std::wstring& text) {
    // One byte per character: the text is sized once and filled in place.
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        const int b = ByteOf(static_cast<char32_t>(text[i]));
        out[i] = b < 0 ? '?' : static_cast<char>(b);
    }
    return out;
}

std::wstring FromCp1252(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        unsigned char b = static_cast<unsigned char>(ch);
        out += static_cast<wchar_t>(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
    }
    return out;
}

std::wstring AnsiRoundTrip(const std::wstring& text) { return FromCp1252(ToCp1252(text)); }

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) PutUtf8(out, static_cast<char32_t>(w));
    return out;
}

// Decodes strictly (no overlong forms, no surrogates, nothing above U+10FFFF).
// Each maximal ill-formed part of a sequence becomes one U+FFFD, the practice
// that Unicode recommends and that most decoders follow.
std::wstring FromUtf8(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        int more;
        char32_t c;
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
            out += static_cast<wchar_t>(kReplacement);
            ++i;
            continue;
        }
        ++i;
        bool ok = true;
        for (int k = 0; k < more; ++k, ++i) {
            if (i >= n) {
                ok = false;
                break;
            }
            unsigned char t = static_cast<unsigned char>(bytes[i]);
            if (t < (k == 0 ? lo : 0x80) || t > (k == 0 ? hi : 0xBF)) {
                ok = false;
                break;
            }
            c = (c << 6) | (t & 0x3F);
        }
        out += static_cast<wchar_t>(ok ? c : kReplacement);
    }
    return out;
}

}  // namespace rechnova::sys
