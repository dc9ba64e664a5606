// The list of characters drawn as boxes: written by the renderer, read by the host.
#include "boxedlist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

std::vector<BoxedCharacter> ReadBoxedList(std::string_view list) {
    std::vector<BoxedCharacter> boxed;
    while (!list.empty()) {
        const size_t end = std::min(list.find('\n'), list.size());
        const std::string_view line = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos || line.substr(0, 2) != "U+") continue;
        BoxedCharacter entry;
        entry.code = static_cast<char32_t>(std::strtoul(std::string(line.substr(2, tab - 2)).c_str(), nullptr, 16));
        for (size_t i = tab + 1; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                entry.place += line[i];
                continue;
            }
            switch (line[++i]) {
                case 't': entry.place += '\t'; break;
                case 'r': entry.place += '\r'; break;
                case 'n': entry.place += '\n'; break;
                default: entry.place += line[i];
            }
        }
        boxed.push_back(std::move(entry));
    }
    return boxed;
}

}  // namespace rechnova::reportview
