// Vector pictures of the print road kept as path lists: the drawing code fills and
// strokes through these calls, which draw with cairo as usual and, in a context that
// records a picture, also keep each path with its paint. The list is written as a path
// picture file (its numbers as binary doubles, no text) that the report renderer draws
// straight into PDF, PNG and EMF pages, whatever locale the process has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace rechnova::print {

// One filled or stroked path, in the picture's units (points from its top left corner).
struct PathItem {
    enum class Step : uint8_t { Move, Line, Curve, Close };
    std::vector<Step> steps;
    std::vector<double> points;  // x, y pairs: one for Move and Line, three for Curve
    uint32_t rgb = 0;        // 0xRRGGBB
    double opacity = 1;
    bool fill = true;        // filled, else stroked
    bool evenOdd = false;    // the fill rule
    double width = 0;        // stroke width
    int cap = 0, join = 0;   // butt, round, square; miter, round, bevel
    std::vector<double> dashes;
    double dashOffset = 0;
};

struct PathList {
    double width = 0, height = 0;  // the picture's size in points
    std::vector<PathItem> items;
    std::string error;             // a paint that is not one colour
};

// The list that cr records into (null when it records none).
PathList* RecordingList(cairo_t* cr);
// Makes cr record into list (null: no longer), which must outlive the recording.
void RecordInto(cairo_t* cr, PathList* list);

// Fills the current path with the source colour and clears it, as cairo_fill does.
void FillPath(cairo_t* cr);
// Strokes the current path with the context's pen and clears it, as cairo_stroke does.
void StrokePath(cairo_t* cr);
// Paints the whole surface (a recorded picture: its whole area) with the source colour.
void PaintAll(cairo_t* cr);

// The list as the bytes of a path picture file, which the report renderer reads (a picture
// file of its own kind beside PNG, BMP and SVG). In the byte order of the machine, which writes
// and reads it (doubles as IEEE 754, counts as 32 bits):
//   "RNVPATH1", width, height (doubles, points), item count;
//   each item: fill, even-odd, cap, join (bytes), rgb (0x00RRGGBB), opacity, pen width, dash
//   offset (doubles), dash count and dashes, step count and steps (bytes: 0 move, 1 line,
//   2 curve, 3 close), point count and points (doubles, x and y).
std::string PathListBytes(const PathList& list);

}  // namespace rechnova::print
