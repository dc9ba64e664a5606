// The words of a text, for tests that judge which language a text is in.
#pragma once

#include "coretest.h"

#include <cctype>
#include <initializer_list>
#include <set>
#include <string>

namespace rechnova::test {

// The words of a text (runs of letters; a byte of a multi-byte character
// counts as a letter), with the given names (a path, a component) taken out.
inline std::set<std::string> TextWords(std::string text, std::initializer_list<std::string> names) {
    for (const std::string& name : names)
        if (!name.empty()) text = ReplaceAll(text, name, " ");
    std::set<std::string> words;
    std::string word;
    for (unsigned char c : text + " ") {
        if (std::isalpha(c) || c >= 0x80) {
            word += char(c);
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

}  // namespace rechnova::test
