// Path lists of vector pictures: recorded beside cairo's drawing, written as plain SVG paths.
#include "print/symbols/pathlist.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace rechnova::print {

namespace {

const cairo_user_data_key_t kListKey = {};

// The current path in device units (the picture's points) as absolute SVG path data.
std::string DevicePathData(cairo_t* cr) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_path_t* path = cairo_copy_path(cr);
    cairo_restore(cr);
    std::string data;
    char number[64];
    auto put = [&](const char* command, const cairo_path_data_t* points, int count) {
        data += command;
        for (int i = 0; i < count; ++i) {
            std::snprintf(number, sizeof number, " %.4f %.4f", points[i].point.x, points[i].point.y);
            data += number;
        }
        data += ' ';
    };
    for (int i = 0; path->status == CAIRO_STATUS_SUCCESS && i < path->num_data; i += path->data[i].header.length) {
        const cairo_path_data_t* item = &path->data[i];
        switch (item->header.type) {
            case CAIRO_PATH_MOVE_TO: put("M", item + 1, 1); break;
            case CAIRO_PATH_LINE_TO: put("L", item + 1, 1); break;
            case CAIRO_PATH_CURVE_TO: put("C", item + 1, 3); break;
            case CAIRO_PATH_CLOSE_PATH: put("Z", nullptr, 0); break;
        }
    }
    cairo_path_destroy(path);
    if (!data.empty()) data.pop_back();
    return data;
}

// The source colour of cr into the item; false (and the list's error) for a source of more than one colour.
bool SourceColor(cairo_t* cr, PathList* list, PathItem* item) {
    double r = 0, g = 0, b = 0, a = 1;
    if (cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a) != CAIRO_STATUS_SUCCESS) {
        list->error = "a paint that is not one colour";
        return false;
    }
    auto byte = [](double v) { return uint32_t(std::lround(std::fmin(1, std::fmax(0, v)) * 255)); };
    item->rgb = byte(r) << 16 | byte(g) << 8 | byte(b);
    item->opacity = a;
    return true;
}

// A length of user space in device units (the pen's width and dashes; the slips scale alike in x and y).
double DeviceLength(cairo_t* cr, double length) {
    double dx = length, dy = 0;
    cairo_user_to_device_distance(cr, &dx, &dy);
    return std::hypot(dx, dy);
}

}  // namespace

PathList* RecordingList(cairo_t* cr) { return static_cast<PathList*>(cairo_get_user_data(cr, &kListKey)); }

void RecordInto(cairo_t* cr, PathList* list) { cairo_set_user_data(cr, &kListKey, list, nullptr); }

void FillPath(cairo_t* cr) {
    if (PathList* list = RecordingList(cr)) {
        PathItem item;
        item.data = DevicePathData(cr);
        item.evenOdd = cairo_get_fill_rule(cr) == CAIRO_FILL_RULE_EVEN_ODD;
        if (!item.data.empty() && SourceColor(cr, list, &item)) list->items.push_back(std::move(item));
    }
    cairo_fill(cr);
}

void StrokePath(cairo_t* cr) {
    if (PathList* list = RecordingList(cr)) {
        PathItem item;
        item.fill = false;
        item.data = DevicePathData(cr);
        item.width = DeviceLength(cr, cairo_get_line_width(cr));
        item.cap = cairo_get_line_cap(cr) == CAIRO_LINE_CAP_ROUND ? 1 : cairo_get_line_cap(cr) == CAIRO_LINE_CAP_SQUARE ? 2 : 0;
        item.join = cairo_get_line_join(cr) == CAIRO_LINE_JOIN_ROUND ? 1 : cairo_get_line_join(cr) == CAIRO_LINE_JOIN_BEVEL ? 2 : 0;
        const int count = cairo_get_dash_count(cr);
        if (count > 0) {
            std::vector<double> dashes(size_t(count), 0.0);
            double offset = 0;
            cairo_get_dash(cr, dashes.data(), &offset);
            for (double dash : dashes) item.dashes.push_back(DeviceLength(cr, dash));
            item.dashOffset = DeviceLength(cr, offset);
        }
        if (!item.data.empty() && SourceColor(cr, list, &item)) list->items.push_back(std::move(item));
    }
    cairo_stroke(cr);
}

void PaintAll(cairo_t* cr) {
    PathList* list = RecordingList(cr);
    if (!list) return cairo_paint(cr);
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, 0, 0, list->width, list->height);
    FillPath(cr);
    cairo_restore(cr);
}

std::string PathListSvg(const PathList& list) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.4fpt\" "
                  "height=\"%.4fpt\" viewBox=\"0 0 %.4f %.4f\">\n",
                  list.width, list.height, list.width, list.height);
    std::string svg = text;
    static const char* const kCaps[] = {"butt", "round", "square"};
    static const char* const kJoins[] = {"miter", "round", "bevel"};
    for (const PathItem& item : list.items) {
        svg += "<path d=\"" + item.data + "\"";
        std::snprintf(text, sizeof text, "#%06X", unsigned(item.rgb & 0xFFFFFF));
        if (item.fill) {
            svg += std::string(" fill=\"") + text + "\" fill-rule=\"" + (item.evenOdd ? "evenodd" : "nonzero") + "\"";
            if (item.opacity < 1) std::snprintf(text, sizeof text, " fill-opacity=\"%.4f\"", item.opacity), svg += text;
        } else {
            svg += std::string(" fill=\"none\" stroke=\"") + text + "\"";
            std::snprintf(text, sizeof text, " stroke-width=\"%.4f\" stroke-linecap=\"%s\" stroke-linejoin=\"%s\"", item.width,
                          kCaps[item.cap % 3], kJoins[item.join % 3]);
            svg += text;
            if (item.opacity < 1) std::snprintf(text, sizeof text, " stroke-opacity=\"%.4f\"", item.opacity), svg += text;
            if (!item.dashes.empty()) {
                svg += " stroke-dasharray=\"";
                for (size_t i = 0; i < item.dashes.size(); ++i)
                    std::snprintf(text, sizeof text, "%s%.4f", i ? " " : "", item.dashes[i]), svg += text;
                std::snprintf(text, sizeof text, "\" stroke-dashoffset=\"%.4f\"", item.dashOffset);
                svg += text;
            }
        }
        svg += "/>\n";
    }
    return svg + "</svg>\n";
}

}  // namespace rechnova::print
