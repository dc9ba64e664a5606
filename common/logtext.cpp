#include "rechnova/logtext.h"

#include <rechnova/textconv.h>

namespace rechnova {

namespace {

void AppendHexEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out.append(escape, 4);
}

// Characters that a terminal or viewer does not show as themselves: the C0 and
// C1 controls (the tab kept) and DEL, which end lines or steer the terminal; the
// line and paragraph separators; the bidirectional embeddings, overrides and
// isolates, which reverse the text that follows them.
bool MustEscape(char32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// In Windows-1252 the five bytes the code page leaves undefined stand for the
// C1 controls of the same number; every other byte from 0x80 is a character.
bool IsCp1252Control(unsigned char b) { return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D; }

}  // namespace

void AppendLogSafe(std::string& out, std::string_view text, bool utf8, bool keepBackslash) {
    size_t start = 0;  // the run of bytes that stay as they are
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        const unsigned char b = static_cast<unsigned char>(text[i]);
        bool escape;
        if (b < 0x80 || !utf8) {
            ++i;
            escape = (b == '\\' && !keepBackslash) || (b < 0x80 ? MustEscape(b) : IsCp1252Control(b));
        } else {
            char32_t c = 0;
            escape = !DecodeUtf8(text, i, c) || MustEscape(c);
        }
        if (!escape) continue;
        out.append(text.data() + start, at - start);
        if (b == '\\') {
            out += "\\\\";
        } else if (!utf8 && b != '\r' && b != '\n') {
            // The session logs write every code in one form, as their one writer writes what the
            // code page lacks; the five undefined bytes are the C1 controls of their number.
            AppendLogCode(out, b);
        } else {
            for (size_t k = at; k < i; ++k) AppendHexEscape(out, static_cast<unsigned char>(text[k]));
        }
        start = i;
    }
    out.append(text.data() + start, text.size() - start);
}

std::string LogSafe(std::string_view text, bool utf8) {
    std::string out;
    out.reserve(text.size());
    AppendLogSafe(out, text, utf8);
    return out;
}

void AppendLogAttribute(std::string& out, std::string_view text, bool utf8, bool keepBackslash) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '\'': entity = "&apos;"; break;
            case '"': entity = "&quot;"; break;
            default: continue;
        }
        AppendLogSafe(out, text.substr(start, i - start), utf8, keepBackslash);
        out += entity;
        start = i + 1;
    }
    AppendLogSafe(out, text.substr(start), utf8, keepBackslash);
}

void AppendLogComment(std::string& out, std::string_view text, bool utf8) {
    std::string safe;
    AppendLogSafe(safe, text, utf8);
    out.reserve(out.size() + safe.size());
    for (const char c : safe) {
        // After a dash a dash is written as its escape, so that no two stand side by side.
        if (c == '-' && !out.empty() && out.back() == '-')
            out += "\\x2d";
        else
            out += c;
    }
}

}  // namespace rechnova
