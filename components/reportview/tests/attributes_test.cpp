// The attribute table of report objects: the 22 keys, their values and the
// drawing style they give; colours; the fonts that names stand for.
#include "reportattributes.h"

#include <gtest/gtest.h>

namespace {

using namespace rechnova::reportview;

// Gives each key a value of its own, v0, v1 and so on, in one text. A key that lands in another's
// slot then shows up as a wrong number, so the order of kAttributeKeys is checked against the
// slots of the set.
TEST(AttributesTest, EveryKeyTakesItsValue) {
    std::string text;
    for (int i = 0; i < kAttributeCount; ++i) text += std::string(kAttributeKeys[i]) + "=v" + std::to_string(i) + ";";
    AttributeSet set = ParseAttributes(text);
    for (int i = 0; i < kAttributeCount; ++i) {
        ASSERT_TRUE(set[i].has_value()) << kAttributeKeys[i];
        EXPECT_EQ(*set[i], "v" + std::to_string(i));
    }
}

TEST(AttributesTest, ParsingRules) {
    struct Case {
        const char* text;
        AttributeKey key;
        // Null and an empty string would be different expectations: null means that the key has no
        // value at all.
        const char* value;  // null: absent
    };
    // One text appears twice with different keys because FontName is also the end of
    // ObjectFontName: each must keep its own value.
    const Case cases[] = {
        {"fontsize=12;", AttributeKey::FontSize, "12"},                 // without case
        {"  FontBold =1;", AttributeKey::FontBold, "1"},                // key trimmed
        {"FontBold= 1 ;", AttributeKey::FontBold, " 1 "},               // value as written
        {"FontSize=8;FontSize=9;", AttributeKey::FontSize, "9"},        // a later part replaces
        {"FontSize=8", AttributeKey::FontSize, "8"},                    // last part without ';'
        {"FontSize;", AttributeKey::FontSize, nullptr},                 // no '='
        {"Unknown=1;", AttributeKey::FontSize, nullptr},
        {"=7;", AttributeKey::ObjectBorderStyle, "7"},                  // empty key: the first entry
        {"TableSep=|;", AttributeKey::TableSep, "|"},
        {"ObjectFontName=OCR-B;FontName=3;", AttributeKey::ObjectFontName, "OCR-B"},
        {"ObjectFontName=OCR-B;FontName=3;", AttributeKey::FontName, "3"},
        {"ObjectBKColor=RGB(1,2,3);", AttributeKey::ObjectBKColor, "RGB(1,2,3)"},
    };
    for (const Case& c : cases) {
        AttributeSet set = ParseAttributes(c.text);
        const auto& value = Attr(set, c.key);
        if (!c.value)
            EXPECT_FALSE(value.has_value()) << c.text;
        else {
            // ASSERT, not EXPECT, because the next line dereferences the value.
            ASSERT_TRUE(value.has_value()) << c.text;
            EXPECT_EQ(*value, c.value) << c.text;
        }
    }
}

TEST(AttributesTest, Colors) {
    // Red is the lowest byte and blue the third, so pure red is 0x0000FF.
    EXPECT_EQ(ParseColor("RGB(255,0,0)"), 0x0000FFu);
    // 128 is 0x80 in the second byte and 255 is 0xFF in the third, which gives 0xFF8000.
    EXPECT_EQ(ParseColor("rgb( 0 , 128 ,255 )"), 0xFF8000u);
    EXPECT_EQ(ParseColor("RGB(300,0,0)"), 0x0000FFu);  // cut to 255
    // In turn: none at all, too few parts, too many, a part that is no number, no name, and no
    // closing bracket.
    for (const char* bad : {"", "RGB(1,2)", "RGB(1,2,3,4)", "RGB(a,2,3)", "(1,2,3)", "RGB(1,2,3"})
        EXPECT_FALSE(ParseColor(bad).has_value()) << bad;
}

TEST(AttributesTest, StyleFromAttributes) {
    DrawStyle style;
    // The expected values below also fix the numbers behind the named constants: 2 is kAlignCenter
    // and 1 is kPenDash.
    ApplyAttributeSet(ParseAttributes("ObjectBorderStyle=1;ObjectAlign=2;ObjectMarginHorz=60;ObjectMarginVert=40;"
                                      "ObjectRotation=90;ObjectBorderColor=RGB(0,0,255);ObjectBKColor=RGB(255,255,0);"
                                      "PenStyle=1;PenWidth=20;ForeColor=RGB(255,0,0);FontName=2;ObjectFontName=Arial;"
                                      "FontSize=14;FontBold=1;FontItalic=1;FontUnderline=1;FontStrikeout=1;"
                                      "LineSpacing=150;TextAngle=450;TableSep=#~;TableTextWrapping=1;"),
                      &style);
    EXPECT_EQ(style.borderStyle, 1);
    EXPECT_EQ(style.align, kAlignCenter);
    EXPECT_EQ(style.marginHorz, 60);
    EXPECT_EQ(style.marginVert, 40);
    EXPECT_EQ(style.rotation, 90);
    EXPECT_EQ(style.borderColor, 0xFF0000u);
    EXPECT_EQ(style.backColor, 0x00FFFFu);
    EXPECT_EQ(style.penStyle, kPenDash);
    EXPECT_EQ(style.penWidth, 20);
    EXPECT_EQ(style.foreColor, 0x0000FFu);
    // The key FontName carries a number and fills fontNumber, while the font's name comes from
    // ObjectFontName.
    EXPECT_EQ(style.fontNumber, 2);
    EXPECT_EQ(style.fontName, "Arial");
    EXPECT_EQ(style.fontSize, 14);
    EXPECT_TRUE(style.bold && style.italic && style.underline && style.strikeout);
    EXPECT_EQ(style.lineSpacing, 150);
    EXPECT_EQ(style.textAngle, 450);
    EXPECT_EQ(style.tableSep, "#~");
    // Off again, and values that are no numbers read as 0.
    ApplyAttributeSet(ParseAttributes("FontBold=0;FontItalic=x;"), &style);
    EXPECT_FALSE(style.bold);
    EXPECT_FALSE(style.italic);
}

TEST(AttributesTest, FontFamilies) {
    // Starts from a new style each time, so only the name and number given can decide the family.
    auto family = [](const char* name, int number) {
        DrawStyle style;
        style.fontName = name;
        style.fontNumber = number;
        return FontFamily(style);
    };
    // Without a name the number decides: 0 gives the default family and 3 the OCR one.
    EXPECT_EQ(family("", 0), "Liberation Sans");
    EXPECT_EQ(family("", 3), kOcrFamily);
    EXPECT_EQ(family("Arial", 0), "Liberation Sans");
    EXPECT_EQ(family("ocr-b", 0), kOcrFamily);
    EXPECT_EQ(family("OCR-B 10 BT", 0), kOcrFamily);
    // A name takes precedence over the number: 3 alone would give the OCR family.
    EXPECT_EQ(family("DejaVu Sans", 3), "DejaVu Sans");
}

}  // namespace
