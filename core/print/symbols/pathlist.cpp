// Path lists of vector pictures: recorded beside cairo's drawing, written as path picture files.
#include "print/symbols/pathlist.h"

#include <cairo.h>

#include <cmath>

namespace rechnova::print {

namespace {

// Draws with cairo and, when the context carries a list, first appends the same path with its
// paint to that list. The list hangs on the context as user data, found by the address of this key
// and not by its value, so RecordInto has to run before the drawing that is to be kept. FillPath
// and StrokePath record before they draw, because cairo's fill and stroke clear the path. PaintAll
// records through FillPath, and PathListBytes turns the finished list into the file's bytes.
const cairo_user_data_key_t kListKey = {};

// The current path in device units (the picture's points) into the item's steps and points.
void DevicePath(cairo_t* cr, PathItem* item) {
    cairo_save(cr);
    // Cairo hands out path points through the inverse of the current matrix, so under the identity
    // they come in device units. Save and restore bring back the caller's matrix and leave the
    // path alone.
    cairo_identity_matrix(cr);
    cairo_path_t* path = cairo_copy_path(cr);
    cairo_restore(cr);
    auto put = [item](PathItem::Step step, const cairo_path_data_t* points, int count) {
        item->steps.push_back(step);
        for (int i = 0; i < count; ++i) {
            item->points.push_back(points[i].point.x);
            item->points.push_back(points[i].point.y);
        }
    };
    // The length counts the header and its points, 4 for a curve, so it leads to the next header.
    // A path that could not be copied yields no steps.
    for (int i = 0; path->status == CAIRO_STATUS_SUCCESS && i < path->num_data; i += path->data[i].header.length) {
        const cairo_path_data_t* data = &path->data[i];
        switch (data->header.type) {
            case CAIRO_PATH_MOVE_TO: put(PathItem::Step::Move, data + 1, 1); break;
            case CAIRO_PATH_LINE_TO: put(PathItem::Step::Line, data + 1, 1); break;
            case CAIRO_PATH_CURVE_TO: put(PathItem::Step::Curve, data + 1, 3); break;
            case CAIRO_PATH_CLOSE_PATH: put(PathItem::Step::Close, nullptr, 0); break;
        }
    }
    cairo_path_destroy(path);
}

// The source colour of cr into the item; false (and the list's error) for a source of more than one colour.
bool SourceColor(cairo_t* cr, PathList* list, PathItem* item) {
    double r = 0, g = 0, b = 0, a = 1;
    // Gradients and surfaces have no single colour and fail here. The item is then not recorded,
    // though the caller still draws it with cairo.
    if (cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a) != CAIRO_STATUS_SUCCESS) {
        list->error = "a paint that is not one colour";
        return false;
    }
    // Clamped before scaling so that no channel spills into its neighbour: 1, 0.5, 0 gives
    // 0xFF8000.
    auto byte = [](double v) { return uint32_t(std::lround(std::fmin(1, std::fmax(0, v)) * 255)); };
    item->rgb = byte(r) << 16 | byte(g) << 8 | byte(b);
    item->opacity = a;
    return true;
}

// A length of user space in device units (the pen's width and dashes; the slips scale alike in x and y).
double DeviceLength(cairo_t* cr, double length) {
    double dx = length, dy = 0;
    // Transforms a distance, so the matrix's translation has no part in it; hypot keeps the length
    // right under rotation too.
    cairo_user_to_device_distance(cr, &dx, &dy);
    return std::hypot(dx, dy);
}

}  // namespace

PathList* RecordingList(cairo_t* cr) { return static_cast<PathList*>(cairo_get_user_data(cr, &kListKey)); }

// No destroy function is given, so cairo never frees the list; it stays the caller's.
void RecordInto(cairo_t* cr, PathList* list) { cairo_set_user_data(cr, &kListKey, list, nullptr); }

void FillPath(cairo_t* cr) {
    if (PathList* list = RecordingList(cr)) {
        PathItem item;
        DevicePath(cr, &item);
        item.evenOdd = cairo_get_fill_rule(cr) == CAIRO_FILL_RULE_EVEN_ODD;
        // The steps are tested first: an empty path records nothing and sets no error, whatever
        // its paint.
        if (!item.steps.empty() && SourceColor(cr, list, &item)) list->items.push_back(std::move(item));
    }
    cairo_fill(cr);
}

void StrokePath(cairo_t* cr) {
    if (PathList* list = RecordingList(cr)) {
        PathItem item;
        item.fill = false;
        DevicePath(cr, &item);
        item.width = DeviceLength(cr, cairo_get_line_width(cr));
        item.cap = cairo_get_line_cap(cr) == CAIRO_LINE_CAP_ROUND ? 1 : cairo_get_line_cap(cr) == CAIRO_LINE_CAP_SQUARE ? 2 : 0;
        item.join = cairo_get_line_join(cr) == CAIRO_LINE_JOIN_ROUND ? 1 : cairo_get_line_join(cr) == CAIRO_LINE_JOIN_BEVEL ? 2 : 0;
        const int count = cairo_get_dash_count(cr);
        if (count > 0) {
            // cairo_get_dash fills in `count` values, so the vector needs its full size
            // beforehand.
            std::vector<double> dashes(size_t(count), 0.0);
            double offset = 0;
            cairo_get_dash(cr, dashes.data(), &offset);
            for (double dash : dashes) item.dashes.push_back(DeviceLength(cr, dash));
            item.dashOffset = DeviceLength(cr, offset);
        }
        if (!item.steps.empty() && SourceColor(cr, list, &item)) list->items.push_back(std::move(item));
    }
    cairo_stroke(cr);
}

void PaintAll(cairo_t* cr) {
    PathList* list = RecordingList(cr);
    // Without a list the plain paint is enough. A recorded picture needs a real path, hence the
    // rectangle below.
    if (!list) return cairo_paint(cr);
    cairo_save(cr);
    // Drops any path still pending, which would otherwise be filled along with the rectangle.
    cairo_new_path(cr);
    // The list's size is in device units, so the rectangle must not pass through the caller's
    // matrix.
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, 0, 0, list->width, list->height);
    FillPath(cr);
    cairo_restore(cr);
}

std::string PathListBytes(const PathList& list) {
    std::string bytes = "RNVPATH1";
    // Appends the value's raw memory, so the argument's type sets the field's width in the file:
    // changing a member's type changes the format unless it is cast here.
    auto put = [&bytes](const auto& value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
    auto count = [&put](size_t n) { put(uint32_t(n)); };
    put(list.width);
    put(list.height);
    count(list.items.size());
    for (const PathItem& item : list.items) {
        for (int flag : {int(item.fill), int(item.evenOdd), item.cap, item.join}) put(uint8_t(flag));
        put(uint32_t(item.rgb & 0xFFFFFF));
        put(item.opacity);
        put(item.width);
        put(item.dashOffset);
        count(item.dashes.size());
        for (double dash : item.dashes) put(dash);
        count(item.steps.size());
        for (PathItem::Step step : item.steps) put(uint8_t(step));
        // Counts single coordinates, not pairs: a move and a curve give 2 + 6 = 8.
        count(item.points.size());
        for (double point : item.points) put(point);
    }
    return bytes;
}

}  // namespace rechnova::print
