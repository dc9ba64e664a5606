// Text for one line of a log file. Every log line that a client's bytes can
// reach (the session logs of the core and of the out-of-process server, the
// REST server's module log) writes them through LogSafe, so that no value can
// end a line, start a forged one or steer a terminal that shows the log.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace rechnova {

// Appends `text` to `out` with every control character (below 0x20 except the
// tab, and 0x7F; CR, LF and ESC among them) written as "\xNN" with two
// lower-case hexadecimal digits, and the backslash itself as "\\", so that a
// client's own "\x0a" cannot pass for an escaped line feed (with
// `keepBackslash` the text's backslashes are escapes already and stay: the
// fields of a replay line). With `utf8`, the C1
// controls (U+0080 to U+009F), the line and paragraph separators (U+2028,
// U+2029) and the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) are written the same way, byte by byte, and so is
// every byte that is no part of well-formed UTF-8 (overlong forms, surrogates,
// beyond U+10FFFF, cut short). Without it the text is Windows-1252, the session
// logs' form: bytes from 0x80 stay, except the five the code page leaves
// undefined (C1 controls on Windows), and every control but CR and LF is
// written as its code, "U+{001B}", "U+{0081}" (AppendLogCode, the one form in
// which those logs write every character they do not show); CR and LF stay
// "\x0d" and "\x0a" in every log. Everything else stays as it is.
void AppendLogSafe(std::string& out, std::string_view text, bool utf8 = false, bool keepBackslash = false);
std::string LogSafe(std::string_view text, bool utf8 = false);

// The text as the value of an XML attribute in double quotes of a log line:
// "&", "<", ">", "'" and '"' as entity references, the rest as AppendLogSafe
// writes it. Every log writes all five.
void AppendLogAttribute(std::string& out, std::string_view text, bool utf8 = false, bool keepBackslash = false);

// The text of an XML comment of a log line, as AppendLogSafe writes it, with the second dash
// of every pair written "\x2d": a comment cannot hold "--", so no text ends its comment early
// ("-->") or makes the log's XML form ill-formed, and the text reads back as it was given.
void AppendLogComment(std::string& out, std::string_view text, bool utf8 = false);

// A text (UTF-8) as a value in apostrophes inside a comment of a session log: its session-log form
// (AppendLogFormFromWide: Windows-1252, every character the code page lacks and a typed "U+{" as a
// code), written as AppendLogComment writes a comment's text, and an apostrophe "\x27", so that
// the value's end is the first apostrophe after its start. The head's archive folder is one.
void AppendLogCommentValue(std::string& out, std::string_view utf8);

// The UTF-8 text of what those writers wrote, their one reader: "\\" a backslash, "\xNN" the
// character of that Windows-1252 byte, "U+{XXXX}" (four to six hexadecimal digits) the character
// of that code, every other byte its Windows-1252 character. A backslash that starts no escape
// and a "U+{" that names no character stay as they stand, so a value written raw before these
// escapes (Windows-1252 alone) reads as it always did unless it holds one of them.
std::string LogCommentValueText(std::string_view logged);

// Appends a whole number in `base` (lower-case digits), as printf's %d or %x
// writes it but without its cost; the log lines' numbers all come through here.
template <class Integer>
void AppendNumber(std::string& out, Integer value, int base = 10) {
    char digits[72];  // 64 binary digits and a sign, more than any base needs
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
}

// Appends the value as `width` decimal digits, zero-padded (a time stamp's parts).
inline void AppendPadded(std::string& out, int value, int width) {
    char digits[12];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<size_t>(width));
}

}  // namespace rechnova
