// Object attributes: the 23 keys of "key=value;" texts that forms carry and
// the drawing style they give. The host reads the same table when it applies
// an object's attributes through the renderer's properties.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rechnova::reportview {

enum class AttributeKey : int {
    ObjectBorderStyle, ObjectAlign, ObjectMarginHorz, ObjectMarginVert, ObjectRotation,
    ObjectBorderColor, ObjectBKColor, PenStyle, PenWidth, ForeColor, FontName, ObjectFontName,
    FontSize, FontBold, FontItalic, FontUnderline, FontStrikeout, LineSpacing, TextAngle,
    TableSep, TableTextWrapping, TableSkipEmpty, OptionalLines,
};
inline constexpr int kAttributeCount = 23;

// The key texts in table order.
extern const std::array<const char*, kAttributeCount> kAttributeKeys;

// One entry per key: present with its value text, or absent.
using AttributeSet = std::array<std::optional<std::string>, kAttributeCount>;

inline const std::optional<std::string>& Attr(const AttributeSet& set, AttributeKey key) {
    return set[static_cast<int>(key)];
}

// Splits at ';'; every part with '=' is key and value; the key, trimmed of white space,
// is compared without case with the table's keys, and the first match takes the value (a
// later part with the same key replaces it). An empty key takes the first entry.
AttributeSet ParseAttributes(const std::string& text);

// The numbers of a list "3,5" (OptionalLines: the lines of an unwrapped text, from 1, that give
// way first where the box is not tall enough); what is not a number is passed over.
std::vector<int32_t> AttributeNumbers(const std::string& value);

// A decimal value as the C library's atol reads it (leading blanks, sign, digits; 0 when none).
int32_t AttributeNumber(const std::string& value);
// A colour "RGB(r,g,b)" as 0x00BBGGRR, components cut to 0..255; nothing for any other text.
std::optional<uint32_t> ParseColor(const std::string& value);

// Alignment values (ObjectAlign).
enum TextAlign : int { kAlignLeft = 0, kAlignRight = 1, kAlignCenter = 2, kAlignJustify = 3 };
// Pen styles (PenStyle), as GDI numbers them.
enum PenKind : int { kPenSolid = 0, kPenDash = 1, kPenDot = 2, kPenDashDot = 3, kPenNull = 5 };
// The value of BackColor that means "no background".
inline constexpr uint32_t kNoColor = 0xFFFFFFFFu;

// How a text, line or box is drawn. Lengths in twips, the font size in points.
struct DrawStyle {
    int32_t borderStyle = 0;  // 0 none, else a frame around the object
    int32_t align = kAlignLeft;
    int32_t marginHorz = 0, marginVert = 0;
    int32_t rotation = 0;     // degrees, counter-clockwise
    uint32_t borderColor = 0;
    uint32_t backColor = kNoColor;
    int32_t penStyle = kPenSolid;
    int32_t penWidth = 0;     // 0: the thinnest line (one twip)
    uint32_t foreColor = 0;
    int32_t fontNumber = 0;   // 0 Liberation Sans, 1 Liberation Serif, 2 Liberation Mono, 3 OCR-B
    std::string fontName;     // overrides the font number when not empty
    int32_t fontSize = 10;
    bool bold = false, italic = false, underline = false, strikeout = false;
    int32_t lineSpacing = 100;  // percent of the font's line height; 0 counts as 100
    int32_t textAngle = 0;      // tenths of a degree, added to the rotation
    std::string tableSep;

    bool operator==(const DrawStyle&) const = default;
};

// Applies the present entries of a set to a style (TableTextWrapping and TableSkipEmpty
// are read by the host's table, OptionalLines by the fitting of a text to its box; they change
// nothing here).
void ApplyAttributeSet(const AttributeSet& set, DrawStyle* style);

// The OCR-B family of coding lines, made at build time and installed beside the library.
inline constexpr const char* kOcrFamily = "Rechnova OCR-B";

// The font family that fontconfig is asked for: the font name, where a known Windows
// name stands for its metric twin ("Arial" -> "Liberation Sans", "OCR-B" -> kOcrFamily),
// else the family of the font number.
std::string FontFamily(const DrawStyle& style);

}  // namespace rechnova::reportview
