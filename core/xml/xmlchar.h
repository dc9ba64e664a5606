// The characters of XML 1.0, one place for the refusal that names a character
// (XmlBase) and the lexer of the attachment split (xmlHandler). Their UTF-8
// bytes are the platform's one conversion (AppendUtf8FromWide, textconv.h).
#pragma once

#include <cstdint>

namespace rechnova::xml {

// Whether XML 1.0 can carry the code point (its Char production).
constexpr bool IsXmlChar(uint32_t c) noexcept {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace rechnova::xml
