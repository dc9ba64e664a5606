// The attribute table and the drawing style it gives.
#include "reportattributes.h"

#include <rechnova/asciicase.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace rechnova::reportview {

// Turns the attribute text of a form object into a DrawStyle in two steps: ParseAttributes files
// each value text under its key's index, then ApplyAttributeSet converts the values that are
// present and overwrites just their style fields. FontFamily later turns the style's font name or
// number into a family. The key texts must stand in the order of AttributeKey, because the index
// found by text here is the one Attr reads by enum value. Bad input raises no error: it is
// dropped, read as a number as far as it goes, or leaves the field alone.
const std::array<const char*, kAttributeCount> kAttributeKeys = {
    "ObjectBorderStyle", "ObjectAlign", "ObjectMarginHorz", "ObjectMarginVert", "ObjectRotation",
    "ObjectBorderColor", "ObjectBKColor", "PenStyle", "PenWidth", "ForeColor", "FontName", "ObjectFontName",
    "FontSize", "FontBold", "FontItalic", "FontUnderline", "FontStrikeout", "LineSpacing", "TextAngle",
    "TableSep", "TableTextWrapping", "TableSkipEmpty", "OptionalLines",
};

namespace {

// Text of blanks alone gives an empty string, since the second loop stops at b. The casts keep
// bytes above 127, as in UTF-8, from reaching isspace as negative values.
std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

int KeyIndex(const std::string& key) {
    // So "=1;" stores "1" for ObjectBorderStyle.
    if (key.empty()) return 0;
    for (int i = 0; i < kAttributeCount; ++i)
        if (AsciiEqualNoCase(key, kAttributeKeys[i])) return i;
    return -1;
}

}  // namespace

AttributeSet ParseAttributes(const std::string& text) {
    AttributeSet set;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        size_t eq = part.find('=');
        if (eq != std::string::npos) {
            int index = KeyIndex(Trim(part.substr(0, eq)));
            // The split is at the first '=', so the value keeps its blanks and any further '=';
            // those who read it trim where they need to.
            if (index >= 0) set[index] = part.substr(eq + 1);
        }
        start = end + 1;
    }
    return set;
}

std::vector<int32_t> AttributeNumbers(const std::string& value) {
    std::vector<int32_t> numbers;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        const std::string part = Trim(value.substr(start, end - start));
        // Nine digits at most stay below 2^31, so stol cannot go out of range and the cast loses
        // nothing. Signs fail the digit test: "3,x,-4,5" gives 3 and 5.
        if (!part.empty() && part.find_first_not_of("0123456789") == std::string::npos && part.size() < 10)
            numbers.push_back(int32_t(std::stol(part)));
        start = end + 1;
    }
    return numbers;
}

int32_t AttributeNumber(const std::string& value) {
    // Trailing text is ignored, so "12pt" gives 12.
    long n = std::strtol(value.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(n, INT32_MIN, INT32_MAX));
}

std::optional<uint32_t> ParseColor(const std::string& value) {
    std::string text = Trim(value);
    // Five characters are the prefix and the closing bracket, which keeps the length text.size() -
    // 5 below from wrapping.
    if (text.size() < 5 || !AsciiEqualNoCase(std::string_view(text).substr(0, 4), "RGB(") || text.back() != ')')
        return std::nullopt;
    std::string inner = text.substr(4, text.size() - 5);
    uint32_t parts[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = inner.find(',', start);
        // The first two numbers must end at a comma and the third must not: "RGB(1,2)" fails at i
        // == 1, "RGB(1,2,3,4)" at i == 2.
        if ((end == std::string::npos) != (i == 2)) return std::nullopt;
        std::string piece = Trim(inner.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return std::isdigit((unsigned char)c); }))
            return std::nullopt;
        parts[i] = static_cast<uint32_t>(std::min(255L, std::strtol(piece.c_str(), nullptr, 10)));
        start = end + 1;
    }
    // Red is the lowest byte: "RGB(255,128,0)" gives 0x000080FF.
    return parts[0] | (parts[1] << 8) | (parts[2] << 16);
}

void ApplyAttributeSet(const AttributeSet& set, DrawStyle* style) {
    auto number = [&](AttributeKey key, int32_t* field) {
        // Only an absent entry keeps the field; a present one without digits, such as "PenWidth=",
        // writes 0.
        if (const auto& v = Attr(set, key)) *field = AttributeNumber(*v);
    };
    auto flag = [&](AttributeKey key, bool* field) {
        if (const auto& v = Attr(set, key)) *field = AttributeNumber(*v) != 0;
    };
    auto color = [&](AttributeKey key, uint32_t* field) {
        // Text that is no colour keeps the field. No attribute can set kNoColor, as ParseColor
        // leaves the top byte 0.
        if (const auto& v = Attr(set, key))
            if (auto c = ParseColor(*v)) *field = *c;
    };
    number(AttributeKey::ObjectBorderStyle, &style->borderStyle);
    number(AttributeKey::ObjectAlign, &style->align);
    number(AttributeKey::ObjectMarginHorz, &style->marginHorz);
    number(AttributeKey::ObjectMarginVert, &style->marginVert);
    number(AttributeKey::ObjectRotation, &style->rotation);
    color(AttributeKey::ObjectBorderColor, &style->borderColor);
    color(AttributeKey::ObjectBKColor, &style->backColor);
    number(AttributeKey::PenStyle, &style->penStyle);
    number(AttributeKey::PenWidth, &style->penWidth);
    color(AttributeKey::ForeColor, &style->foreColor);
    // This key carries the font's number; the name comes from ObjectFontName.
    number(AttributeKey::FontName, &style->fontNumber);
    if (const auto& v = Attr(set, AttributeKey::ObjectFontName)) style->fontName = Trim(*v);
    if (const auto& v = Attr(set, AttributeKey::FontSize)) style->fontSize = static_cast<int16_t>(AttributeNumber(*v));
    flag(AttributeKey::FontBold, &style->bold);
    flag(AttributeKey::FontItalic, &style->italic);
    flag(AttributeKey::FontUnderline, &style->underline);
    flag(AttributeKey::FontStrikeout, &style->strikeout);
    number(AttributeKey::LineSpacing, &style->lineSpacing);
    if (const auto& v = Attr(set, AttributeKey::TextAngle)) style->textAngle = static_cast<int16_t>(AttributeNumber(*v));
    // Taken untrimmed, unlike the font name, so blanks in the separator survive.
    if (const auto& v = Attr(set, AttributeKey::TableSep)) style->tableSep = *v;
}

std::string FontFamily(const DrawStyle& style) {
    static const struct {
        const char* windows;
        const char* family;
    } kTwins[] = {
        {"Arial", "Liberation Sans"},          {"Helvetica", "Liberation Sans"},
        {"Times New Roman", "Liberation Serif"}, {"Courier New", "Liberation Mono"},
        {"OCR-B", kOcrFamily},                 {"OCR B", kOcrFamily},
        {"OCRB", kOcrFamily},                  {"OCR-B 10 BT", kOcrFamily},
    };
    // A name of blanks alone was trimmed to empty by ApplyAttributeSet, so the font number decides
    // then.
    if (!style.fontName.empty()) {
        for (const auto& twin : kTwins)
            if (AsciiEqualNoCase(style.fontName, twin.windows)) return twin.family;
        // An unknown name goes back unchanged; ReportEngine::Resolve then reports it if no such
        // font is installed.
        return style.fontName;
    }
    switch (style.fontNumber) {
        case 1: return "Liberation Serif";
        case 2: return "Liberation Mono";
        case 3: return kOcrFamily;
        default: return "Liberation Sans";
    }
}

}  // namespace rechnova::reportview
