// The list of characters drawn as boxes: written by the renderer, read by the host.
#include "boxedlist.h"

#include <algorithm>
#include <cstdio>

namespace rechnova::reportview {

std::string BoxedCode(char32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
    return text;
}

std::string WriteBoxedList(const std::vector<BoxedCharacter>& boxed) {
    std::string list;
    for (const BoxedCharacter& entry : boxed) {
        list += BoxedCode(entry.code);
        list += '\t';
        for (const char c : entry.place) {
            switch (c) {
                case '\\': list += "\\\\"; break;
                case '\t': list += "\\t"; break;
                case '\r': list += "\\r"; break;
                case '\n': list += "\\n"; break;
                default: list += c;
            }
        }
        list += '\n';
    }
    return list;
}

namespace {

// The code of a line, "U+" and four to six hex digits naming a Unicode scalar value; 0 for none.
char32_t CodeOf(std::string_view code) {
    if (code.size() < 6 || code.size() > 8 || code.substr(0, 2) != "U+") return 0;
    char32_t value = 0;
    for (const char c : code.substr(2)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
        if (digit < 0) return 0;
        value = value * 16 + char32_t(digit);
    }
    return value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ? 0 : value;
}

}  // namespace

std::vector<BoxedCharacter> ReadBoxedList(std::string_view list) {
    std::vector<BoxedCharacter> boxed;
    while (!list.empty()) {
        const size_t end = std::min(list.find('\n'), list.size());
        const std::string_view line = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        BoxedCharacter entry;
        entry.code = CodeOf(line.substr(0, tab));
        if (entry.code == 0) continue;
        for (size_t i = tab + 1; i < line.size(); ++i) {
            const char next = i + 1 < line.size() ? line[i + 1] : '\0';
            const char escaped = line[i] != '\\' ? 0
                                 : next == '\\' ? '\\'
                                 : next == 't'   ? '\t'
                                 : next == 'r'   ? '\r'
                                 : next == 'n'   ? '\n'
                                                 : 0;
            // What the writer never writes (a lone or trailing backslash) stays as it stands.
            entry.place += escaped ? escaped : line[i];
            if (escaped) ++i;
        }
        boxed.push_back(std::move(entry));
    }
    return boxed;
}

}  // namespace rechnova::reportview
