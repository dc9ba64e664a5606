// Drawing primitives of the slip artwork.
#include "print/slips/slipdraw.h"

#include "print/symbols/bitmap.h"
#include "print/symbols/pathlist.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>

namespace rechnova::print {

// Measures and draws the text and vector shapes of a slip through cairo and pango, then packs a
// drawing into a file. The drawing functions take coordinates in millimetres and bracket their
// work with save and restore, so colour, line width and transform don't leak from one to the next.
// Filled and stroked shapes go through FillPath and StrokePath, which lets the same drawing code
// serve a PDF page and a recorded path list. A rule's width is kept from dropping below one device
// unit by turning a device step of (1, 0) into user units; taking its length keeps the result
// right under rotation.
double LineWidth(cairo_t* cr, double mm) {
    double dx = 1;
    double dy = 0;
    cairo_device_to_user_distance(cr, &dx, &dy);
    return std::max(mm, std::hypot(dx, dy));
}

namespace {

// Glyph positions and metrics neither rounded to whole units nor hinted, as the report renderer
// measures and draws.
void Unhinted(PangoContext* context) {
    pango_context_set_round_glyph_positions(context, FALSE);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    // The pango context holds its own copy of the options, so the local ones can go.
    cairo_font_options_destroy(options);
}

}  // namespace

// Measures without any drawing target: the layout hangs on a context of its own, and only the font
// and the text vary from call to call. At 10 points the font is 200 units high, so a width of 1000
// units means 1000 twips, or 50 points.
double TextWidthTwips(const BoxFont& font, const std::string& utf8) {
    // One context a thread; a font size of n points is n * 20 units, so widths come in twips.
    thread_local struct Holder {
        PangoContext* context;
        // The hinting settings are made once per thread, before the first layout, and hold for
        // each later call on that thread.
        Holder() : context(pango_font_map_create_context(pango_cairo_font_map_get_default())) { Unhinted(context); }
        ~Holder() { g_object_unref(context); }
    } holder;
    PangoLayout* layout = pango_layout_new(holder.context);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, font.family.c_str());
    // An absolute size is not scaled by a screen resolution, which keeps one unit equal to one
    // twip. Sizes of zero or less are measured as 1 point.
    pango_font_description_set_absolute_size(description, std::max(1, font.points) * 20 * PANGO_SCALE);
    pango_font_description_set_weight(description, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout, description);
    pango_font_description_free(description);
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    int width = 0, height = 0;
    pango_layout_get_size(layout, &width, &height);
    g_object_unref(layout);
    return static_cast<double>(width) / PANGO_SCALE;
}

// The width is measured before drawing because right alignment needs it to find the left end: with
// x = 100 and a text 30 mm wide, drawing starts at 70.
double DrawText(cairo_t* cr, const std::string& utf8, double x, double y, double sizePt, bool bold,
                bool right) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    // User units are millimetres: glyph positions and metrics must not be
    // rounded to whole units, nor hinted.
    Unhinted(pango_layout_get_context(layout));
    // The layout was created before its context was altered, so it must be told to drop what it
    // derived from the old settings.
    pango_layout_context_changed(layout);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, kSlipFont);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // The size is turned from points into millimetres, the user unit here: 10 points become about
    // 3.53. Pango's integer sizes count 1/PANGO_SCALE of a unit.
    pango_font_description_set_absolute_size(font, sizePt * kPt * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, utf8.c_str(), -1);
    int width = 0;
    int height = 0;
    pango_layout_get_size(layout, &width, &height);
    const double w = static_cast<double>(width) / PANGO_SCALE;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, right ? x - w : x, y);
    if (RecordingList(cr)) {
        // A recorded picture keeps the glyphs' outlines.
        pango_cairo_layout_path(cr, layout);
        FillPath(cr);
    } else {
        pango_cairo_show_layout(cr, layout);
    }
    cairo_restore(cr);
    pango_font_description_free(font);
    g_object_unref(layout);
    return w;
}

// The shape is designed about ten units long around the origin: the rings reach x = -4.55, or
// -4.83 with half their line, and the blade tips x = 5. Dividing `length` by 10 scales it to size,
// and its line width with it: at 5 mm the 0.55 line becomes 0.275 mm.
void DrawScissors(cairo_t* cr, double cx, double cy, double length, double angle) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, angle);
    cairo_scale(cr, length / 10.0, length / 10.0);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 0.55);
    // Finger rings.
    for (double side : {-1.0, 1.0}) {
        // Without a new subpath, cairo_arc would join the second ring to the end of the first with
        // a straight line.
        cairo_new_sub_path(cr);
        cairo_arc(cr, -3.3, side * 1.7, 1.25, 0, 2 * M_PI);
    }
    StrokePath(cr);
    // Blades crossing at the pivot.
    for (double side : {-1.0, 1.0}) {
        // Each blade starts on its ring's side and ends on the other, as the sign of `side` flips
        // along the curve: from y = 1.1 to -1.6 for side 1. That makes the two cross.
        cairo_move_to(cr, -2.2, side * 1.1);
        cairo_curve_to(cr, 0.5, side * 0.2, 3.0, -side * 0.6, 5.0, -side * 1.6);
        cairo_line_to(cr, 4.6, -side * 1.0);
        cairo_curve_to(cr, 2.5, -side * 0.1, 0.0, side * 0.8, -2.0, side * 1.9);
        cairo_close_path(cr);
    }
    FillPath(cr);
    // The pivot is a white dot, so it must be painted after the black blades.
    cairo_arc(cr, 0.3, 0, 0.35, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    FillPath(cr);
    cairo_restore(cr);
}

void DrawCornerMarks(cairo_t* cr, double x, double y, double width, double height) {
    constexpr double kArm = 3;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // 0.75 pt is about 0.265 mm, the size of one pixel at 96 dpi; in a coarser raster LineWidth
    // widens it.
    cairo_set_line_width(cr, LineWidth(cr, 0.75 * kPt));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    const double right = x + width;
    const double bottom = y + height;
    // Each corner is one open path of three points, so the miter join gives it a sharp outer edge.
    // The lines are centred on the rectangle, so half their width lies outside it.
    cairo_move_to(cr, x, y + kArm);
    cairo_line_to(cr, x, y);
    cairo_line_to(cr, x + kArm, y);
    cairo_move_to(cr, right - kArm, y);
    cairo_line_to(cr, right, y);
    cairo_line_to(cr, right, y + kArm);
    cairo_move_to(cr, right, bottom - kArm);
    cairo_line_to(cr, right, bottom);
    cairo_line_to(cr, right - kArm, bottom);
    cairo_move_to(cr, x + kArm, bottom);
    cairo_line_to(cr, x, bottom);
    cairo_line_to(cr, x, bottom - kArm);
    StrokePath(cr);
    cairo_restore(cr);
}

// Built from back to front: each fill covers part of the one before, so the order white square,
// black field, white arms must stay. Both arms are centred on the middle of the square.
void DrawSwissCross(cairo_t* cr, double x, double y, double size) {
    // Proportions of the QR-bill's cross: a white frame of 1/14, the black
    // field, and arms 1/3.5 wide and 11/14 of the field long.
    const double frame = size / 14.0;
    const double field = size - 2 * frame;
    const double arm = field * 0.2;
    const double span = field * 0.62;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x, y, size, size);
    FillPath(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, x + frame, y + frame, field, field);
    FillPath(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    const double cx = x + size / 2;
    const double cy = y + size / 2;
    cairo_rectangle(cr, cx - arm / 2, cy - span / 2, arm, span);
    cairo_rectangle(cr, cx - span / 2, cy - arm / 2, span, arm);
    FillPath(cr);
    cairo_restore(cr);
}

// Both kinds of picture run the same `draw` under the same scale, in points on the outside and
// millimetres inside: a width of 210 mm becomes about 595.3 points. The old file is removed first,
// so a failure can't leave it behind looking like the new result.
bool WriteVectorPicture(const std::string& path, double widthMm, double heightMm,
                     const std::function<void(cairo_t*)>& draw, bool pdf) {
    std::remove(path.c_str());
    constexpr double kPointsPerMm = 1 / kPt;
    const double width = widthMm * kPointsPerMm, height = heightMm * kPointsPerMm;
    // A path picture is the path list of what `draw` fills and strokes, drawn meanwhile onto a
    // recording surface that nothing replays.
    PathList list;
    list.width = width, list.height = height;
    cairo_rectangle_t extents = {0, 0, width, height};
    cairo_surface_t* surface = pdf ? cairo_pdf_surface_create(path.c_str(), width, height)
                                   : cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(surface);
    if (!pdf) RecordInto(cr, &list);
    cairo_scale(cr, kPointsPerMm, kPointsPerMm);
    draw(cr);
    if (pdf) cairo_show_page(cr);
    // The context's status must be read before the context is destroyed; it keeps the first error
    // that any drawing call met.
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    // Finishing the surface writes out what is still pending, so errno is cleared just before, to
    // keep an older value from being taken for the cause.
    errno = 0;
    cairo_surface_finish(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    // cairo writes a PDF file through stdio: errno holds why a write failed.
    int writeError = pdf && status == CAIRO_STATUS_WRITE_ERROR ? (errno ? errno : EIO) : 0;
    bool ok = drawn && status == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    // A path picture reaches the disk only here, after drawing succeeded and the list recorded no
    // error. A list error fails with writeError still 0, which tells the caller that the picture,
    // not the file, was the problem.
    if (ok && !pdf && list.error.empty()) {
        const std::string bytes = PathListBytes(list);
        ok = WriteBytes(path, bytes.data(), bytes.size());
        if (!ok) writeError = errno;
    } else if (ok && !pdf) {
        ok = false;
    }
    if (!ok) std::remove(path.c_str());
    // Set last, since the calls before it, std::remove among them, can change errno.
    errno = writeError;
    return ok;
}

}  // namespace rechnova::print
