// Text for one line of a log file. Every log line that a client's bytes can
// reach (the session logs of the core and of the out-of-process server, the
// REST server's module log) writes them through LogSafe, so that no value can
// end a line, start a forged one or steer a terminal that shows the log.
#pragma once

#include <string>
#include <string_view>

namespace rechnova {

// Appends `text` to `out` with every control character (below 0x20 except the
// tab, and 0x7F; CR, LF and ESC among them) written as "\xNN" with two
// lower-case hexadecimal digits. With `utf8`, every byte that is no part of
// well-formed UTF-8 (overlong forms, surrogates, beyond U+10FFFF, cut short)
// is written the same way; without it, bytes from 0x80 stay (a single-byte
// code page). Everything else stays as it is.
void AppendLogSafe(std::string& out, std::string_view text, bool utf8 = false);
std::string LogSafe(std::string_view text, bool utf8 = false);

}  // namespace rechnova
