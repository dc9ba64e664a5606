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

void AppendLogCommentValue(std::string& out, std::string_view utf8) {
    std::string value;
    AppendLogComment(value, LogFormFromWide(WideFromUtf8(utf8)));
    out.reserve(out.size() + value.size());
    for (const char c : value) {
        if (c == '\'')
            out += "\\x27";
        else
            out += c;
    }
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code of "U+{XXXX}" at `at`: four to six hexadecimal digits naming a Unicode scalar value;
// `length` receives the code's length. -1 when no such code stands there.
long LogCodeAt(std::string_view text, size_t at, size_t& length) {
    if (text.compare(at, 3, "U+{") != 0) return -1;
    long code = 0;
    size_t i = at + 3;
    for (; i < text.size() && i - at - 3 < 7 && HexDigit(text[i]) >= 0; ++i) code = code * 16 + HexDigit(text[i]);
    const size_t digits = i - at - 3;
    if (digits < 4 || digits > 6 || i >= text.size() || text[i] != '}') return -1;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    length = i + 1 - at;
    return code;
}

}  // namespace

std::string LogCommentValueText(std::string_view logged) {
    std::wstring text;
    text.reserve(logged.size());
    for (size_t i = 0; i < logged.size();) {
        size_t length = 0;
        if (logged.compare(i, 2, "\\\\") == 0) {
            text += L'\\';
            i += 2;
        } else if (logged.compare(i, 2, "\\x") == 0 && i + 4 <= logged.size() && HexDigit(logged[i + 2]) >= 0 &&
                   HexDigit(logged[i + 3]) >= 0) {
            const char byte = static_cast<char>(HexDigit(logged[i + 2]) * 16 + HexDigit(logged[i + 3]));
            text += WideFromCp1252(std::string_view(&byte, 1));
            i += 4;
        } else if (const long code = LogCodeAt(logged, i, length); code >= 0) {
            text += static_cast<wchar_t>(code);
            i += length;
        } else {
            text += WideFromCp1252(logged.substr(i, 1));
            ++i;
        }
    }
    return Utf8FromWide(text);
}

}  // namespace rechnova
