// The report form (.vps): a page size and up to twelve sections of named
// objects, read from the XML format described by reportform.xsd.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace rechnova::reportview {

// Object kinds as the host sees them (SelectObject).
enum ObjectKind : int {
    kKindNone = 0,
    kKindText = 1,
    kKindWrappedText = 3,
    kKindLine = 5,
    kKindBox = 6,
    kKindImage = 7,
};

// The most sections a form may have; the host refuses more.
inline constexpr int kMaxSections = 12;
// A4 in twips, the page of a form that names none.
inline constexpr int32_t kA4Width = 11906;
inline constexpr int32_t kA4Height = 16838;

// The largest position, size or margin in twips (about 17.6 m) that a form or a page holds:
// forms and profiles are outside input, and the sums the renderer makes of such values, in
// twips and in pango units (1024 a point), stay inside 32 bits.
inline constexpr int32_t kMaxTwips = 1000000;
inline int32_t ClampTwips(int64_t twips) { return int32_t(std::clamp<int64_t>(twips, -kMaxTwips, kMaxTwips)); }

struct FormObject {
    std::string name;
    int kind = kKindText;
    int32_t left = 0, top = 0, width = 0, height = 0;  // twips
    std::string text;
    std::string format;
    std::string attributes;       // "key=value;" pairs
    std::string afterAttributes;  // "key=value;" pairs
};

struct FormSection {
    std::string name;  // optional; sections are addressed by number
    std::vector<FormObject> objects;
};

struct FormScript {
    int32_t pageWidth = kA4Width;
    int32_t pageHeight = kA4Height;
    std::vector<FormSection> sections;
};

// Reads a form file. False with a reason in *error when the file cannot be
// read, is no well-formed form of this format, names an unknown kind, has a
// negative size, a position, size or page size beyond kMaxTwips, or repeats
// an object name within a section. The number of sections is not limited
// here (the host decides what it accepts).
// The reason is in the module language `language` (libxml2's own reason quoted as it comes).
[[nodiscard]] bool LoadFormFile(const std::string& path, FormScript* form, std::string* error, int32_t language = 1);

// The kind of a kind word of the file format ("text", "wrapped-text", "line", "box", "image"); 0 when unknown.
int KindFromWord(const std::string& word);

}  // namespace rechnova::reportview
