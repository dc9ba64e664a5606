#include "rechnova/logtext.h"

namespace rechnova {

namespace {

void AppendHexEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out.append(escape, 4);
}

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
size_t Utf8Length(std::string_view text, size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3;
    else if (c >= 0xF0 && c <= 0xF4) length = 4;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

}  // namespace

void AppendLogSafe(std::string& out, std::string_view text, bool utf8) {
    size_t start = 0;  // the run of bytes that stay as they are
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 && utf8) {
            const size_t length = Utf8Length(text, i);
            if (length > 0) {
                i += length;
                continue;
            }
        } else if (!IsControl(c)) {
            ++i;
            continue;
        }
        out.append(text.data() + start, i - start);
        AppendHexEscape(out, c);
        start = ++i;
    }
    out.append(text.data() + start, text.size() - start);
}

std::string LogSafe(std::string_view text, bool utf8) {
    std::string out;
    out.reserve(text.size());
    AppendLogSafe(out, text, utf8);
    return out;
}

}  // namespace rechnova
