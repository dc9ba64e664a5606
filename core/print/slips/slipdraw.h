// Drawing primitives of the slip artwork, in a cairo context whose user units
// are millimetres: text lines, scissors, corner marks and the Swiss cross.
#pragma once

#include <functional>
#include <string>

typedef struct _cairo cairo_t;

namespace rechnova::print {

inline constexpr double kPt = 25.4 / 72.0;  // one point in millimetres
inline constexpr const char* kSlipFont = "Liberation Sans";

// One line of text (UTF-8) with its top at y, in black; `right` aligns its
// right end at x. Returns the text's width in millimetres.
double DrawText(cairo_t* cr, const std::string& utf8, double x, double y, double sizePt, bool bold,
                bool right = false);

// The font of a form's text box as the report renderer sets it: its family, size in points,
// weight and slant.
struct BoxFont {
    std::string family = kSlipFont;
    int points = 10;
    bool bold = false, italic = false;
};

// The logical width in twips of `utf8` set on one line in `font`, measured as the report
// renderer measures what it draws (unhinted metrics, unrounded glyph positions).
double TextWidthTwips(const BoxFont& font, const std::string& utf8);

// A line width of `mm`, but at least one device pixel, so that thin rules
// stay visible in a coarse raster.
double LineWidth(cairo_t* cr, double mm);

// Scissors about `length` millimetres long centred at cx, cy, cutting in the
// direction `angle` (radians, 0 = towards +x).
void DrawScissors(cairo_t* cr, double cx, double cy, double length, double angle);

// Corner marks of an empty field (0.75 pt lines, 3 mm arms at the corners).
void DrawCornerMarks(cairo_t* cr, double x, double y, double width, double height);

// The Swiss cross of a QR-bill symbol's centre in the square x, y, size: a
// white square with the black cross field and the white cross inside.
void DrawSwissCross(cairo_t* cr, double x, double y, double size);

// Writes a path picture (or, with `pdf`, a one-page PDF file) of widthMm x
// heightMm with `draw` run in millimetre units from its top left corner:
// vectors that the report renderer places on a page. The path picture holds the
// paths that `draw` fills and strokes through pathlist.h, one colour each. False
// when the file cannot be written (errno then says why; 0 when the picture itself
// could not be made); nothing is left then.
[[nodiscard]] bool WriteVectorPicture(const std::string& path, double widthMm, double heightMm,
                                   const std::function<void(cairo_t*)>& draw, bool pdf = false);

}  // namespace rechnova::print
