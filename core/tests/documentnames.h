// The names the engine makes for documents from a caller's name (AddDocument's staged copy) and
// from a loaded file's name (the read-back copy): one table for both roads, as one name-maker
// makes them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rechnova::test {

struct DocumentNameCase {
    const char* label;
    std::string given;  // the name as the caller or the file gives it (UTF-8)
    std::string made;   // the name of the copy; for `twice`, the first copy's
    bool fitsAFolder;   // a source file of that name can exist (at most 255 bytes)
    bool twice;         // two documents of that name: the second keeps its base beside a tick
};

inline std::string Times(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

inline std::vector<DocumentNameCase> DocumentNameCases() {
    // o with dot below and grave: one letter, two code points, five bytes.
    const std::string marked = "\u1ECD\u0300";
    return {
        // Decomposed as given: composed where NFC composes, the marks kept where it does not.
        {"marks", "Ade\u0301ba\u0301yo\u0323\u0300.pdf", "Ad\u00E9b\u00E1y\u1ECD\u0300.pdf", true, false},
        {"Devanagari nukta", "\u095E\u093E\u0907\u0932.pdf", "\u092B\u093C\u093E\u0907\u0932.pdf", true, false},
        {"Thai tone marks", "\u0E44\u0E1F\u0E25\u0E4C\u0E17\u0E35\u0E48.pdf",
         "\u0E44\u0E1F\u0E25\u0E4C\u0E17\u0E35\u0E48.pdf", true, false},
        // 306 bytes: cut before a letter with its marks, never between them (a cut by code points
        // would keep one more o without its grave).
        {"300 bytes of marked letters", "xy" + Times(marked, 60) + ".pdf", "xy" + Times(marked, 49) + ".pdf", false,
         false},
        // 255 bytes as given, decomposed: composed it is shorter and stays whole.
        {"255 bytes decomposed", "ab" + Times("e\u0301", 83) + ".pdf", "ab" + Times("\u00E9", 83) + ".pdf", true,
         false},
        // 255 bytes of a letter that NFC never composes (U+095E is two code points in NFC): its
        // normal form is longer than a name, cut before a letter with its mark.
        {"255 bytes that compose longer", "ab" + Times("\u095E", 83) + ".pdf",
         "ab" + Times("\u092B\u093C", 41) + ".pdf", true, false},
        {"hidden", ".hidden.pdf", "hidden.pdf", true, false},
        {"a dot with a mark before the name", ".\u0301\u0301marked.pdf", "marked.pdf", true, false},
        {"one long name twice", std::string(251, 'a') + ".pdf", std::string(251, 'a') + ".pdf", true, true},
        // The second copy's base gives way for its tick before a letter with its marks.
        {"one long name of marked letters twice", "xz" + Times(marked, 49) + ".pdf", "xz" + Times(marked, 49) + ".pdf",
         true, true},
    };
}

// The second copy of a long name: its base shortened beside a tick, never the tick alone.
inline void ExpectSecondCopyKeepsItsBase(const std::string& first, const std::string& second) {
    EXPECT_NE(first, second);
    EXPECT_LE(second.size(), 255u) << second;
    ASSERT_GE(second.size(), 5u) << second;
    EXPECT_EQ(second.substr(second.size() - 4), ".pdf") << second;
    EXPECT_EQ(second.substr(0, 100), first.substr(0, 100)) << second;
    // Its base ends where a letter of the first copy's ends: never between a letter and its marks.
    const std::string base = second.substr(0, second.find_last_not_of("0123456789_-.pdf") + 1);
    EXPECT_EQ(first.compare(0, base.size(), base), 0) << second;
    if (base.size() < first.size()) {
        const unsigned char next = static_cast<unsigned char>(first[base.size()]);
        EXPECT_NE(next & 0xC0, 0x80) << "cut inside a character: " << second;
        EXPECT_NE(first.compare(base.size(), 2, "\xCC"), 0) << "cut before a mark: " << second;
    }
}

}  // namespace rechnova::test
