// The characters of XML 1.0 and their UTF-8 bytes, one place for the writer
// (XmlDocument's texts), the refusal that names a character (XmlBase) and
// the lexer of the attachment split (xmlHandler).
#pragma once

#include <cstdint>

namespace rechnova::xml {

// Whether XML 1.0 can carry the code point (its Char production).
constexpr bool IsXmlChar(uint32_t c) noexcept {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The most bytes EncodeUtf8 writes for one code point.
constexpr int kMaxUtf8Form = 7;

// Writes the code point at `at` in the UTF-8 pattern and returns the end: one
// to four bytes up to U+1FFFFF, beyond that the longer forms of the same
// pattern (five, six or seven bytes), which no reader takes: the writer's
// validation then refuses them naming the value (never a file or reply).
inline unsigned char* EncodeUtf8(unsigned char* at, uint32_t c) noexcept {
    if (c < 0x80) {
        *at++ = static_cast<unsigned char>(c);
        return at;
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
    *at++ = lead;
    for (int shift = 6 * (more - 1); shift >= 0; shift -= 6) {
        *at++ = static_cast<unsigned char>(0x80 | ((c >> shift) & 0x3F));
    }
    return at;
}

}  // namespace rechnova::xml
