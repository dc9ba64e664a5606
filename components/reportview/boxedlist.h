// The list of characters drawn as boxes, as the renderer hands it to the host
// (IReportView::TakeBoxedCharacters): one line per character and place, "U+XXXX", a tab and the
// place. The place keeps the caller's text whole, so its backslash, tab, CR and LF are written
// "\\", "\t", "\r" and "\n": no separator of the list ever stands inside a place. The renderer
// writes the list and the host reads it with this one pair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rechnova::reportview {

struct BoxedCharacter {
    char32_t code = 0;
    std::string place;  // UTF-8, as the page has it
    bool operator==(const BoxedCharacter&) const = default;
};

// "U+E000", "U+10FFFD": the code as the lists and the session log name it.
std::string BoxedCode(char32_t code);

std::string WriteBoxedList(const std::vector<BoxedCharacter>& boxed);
// The entries of a list WriteBoxedList wrote. A line without a code ("U+" and four to six hex
// digits of a Unicode scalar value other than U+0000) or without its tab is skipped; a backslash
// that starts no escape of the writer's is kept as it stands.
std::vector<BoxedCharacter> ReadBoxedList(std::string_view list);

}  // namespace rechnova::reportview
