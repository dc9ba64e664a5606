// Vector pictures: SVG files read with librsvg into cairo recording surfaces.
// Drawn onto a PDF page they stay vectors; a PNG page replays them at its own
// resolution. EMF pages take their paths: librsvg draws the file once more into
// cairo's SVG writer, whose few forms (paths with their style, groups, clips,
// masks, images) are read back here as shapes.
#include "pagelist.h"

#include <cairo-svg.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace rechnova::reportview {

namespace {

// The largest side of a vector picture (its own units): far beyond any page.
constexpr double kMaxVectorSide = 1e5;

// An affine map (x, y) -> (a x + c y + e, b x + d y + f), as SVG writes it.
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    void Apply(double* x, double* y) const {
        const double u = *x, v = *y;
        *x = a * u + c * v + e;
        *y = b * u + d * v + f;
    }
    // This map after `inner` (inner first).
    Matrix After(const Matrix& inner) const {
        return {a * inner.a + c * inner.b, b * inner.a + d * inner.b, a * inner.c + c * inner.d,
                b * inner.c + d * inner.d, a * inner.e + c * inner.f + e, b * inner.e + d * inner.f + f};
    }
    double Scale() const { return std::sqrt(std::fabs(a * d - b * c)); }
};

std::string Attr(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetNoNsProp(node, BAD_CAST name);
    if (!value) return {};
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

bool Named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// Numbers of a text such as "matrix(1,0,0,1,2,3)", "1,0.5" or "M 1 2 L 3 4": every number, in order.
std::vector<double> Numbers(const std::string& text) {
    std::vector<double> values;
    const char* at = text.c_str();
    while (*at) {
        if (std::strchr("0123456789+-.", *at)) {
            char* end = nullptr;
            values.push_back(std::strtod(at, &end));
            if (end == at) break;
            at = end;
        } else {
            ++at;
        }
    }
    return values;
}

// The style of a shape: what an element's "style" gives, over what its groups gave.
struct Style {
    std::string fill = "rgb(0%,0%,0%)", stroke = "none";
    double fillOpacity = 1, strokeOpacity = 1, opacity = 1, width = 1;
    bool evenOdd = false;
    int cap = 0, join = 0;
    std::vector<double> dashes;
    double dashOffset = 0;

    void Read(const std::string& text) {
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find(';', at);
            if (end == std::string::npos) end = text.size();
            const std::string item = text.substr(at, end - at);
            at = end + 1;
            const size_t colon = item.find(':');
            if (colon == std::string::npos) continue;
            auto trim = [](std::string t) {
                t.erase(0, t.find_first_not_of(" \t"));
                t.erase(t.find_last_not_of(" \t") + 1);
                return t;
            };
            const std::string key = trim(item.substr(0, colon)), value = trim(item.substr(colon + 1));
            const double number = std::atof(value.c_str());
            if (key == "fill") fill = value;
            else if (key == "stroke") stroke = value;
            else if (key == "fill-opacity") fillOpacity = number;
            else if (key == "stroke-opacity") strokeOpacity = number;
            else if (key == "opacity") opacity = number;
            else if (key == "stroke-width") width = number;
            else if (key == "fill-rule") evenOdd = value == "evenodd";
            else if (key == "stroke-linecap") cap = value == "round" ? 1 : value == "square" ? 2 : 0;
            else if (key == "stroke-linejoin") join = value == "round" ? 1 : value == "bevel" ? 2 : 0;
            else if (key == "stroke-dasharray") dashes = value == "none" ? std::vector<double>() : Numbers(value);
            else if (key == "stroke-dashoffset") dashOffset = number;
        }
    }
};

// A paint of the style ("none", "rgb(r%,g%,b%)", "#rrggbb") as 0x00BBGGRR over white paper at
// the opacity; false for no paint, *error for a paint that is not one colour.
bool Paint(const std::string& paint, double opacity, uint32_t* color, std::string* error) {
    if (paint == "none" || paint.empty() || !(opacity > 0)) return false;
    double rgb[3] = {0, 0, 0};
    if (paint.rfind("rgb(", 0) == 0) {
        const std::vector<double> values = Numbers(paint);
        const bool percent = paint.find('%') != std::string::npos;
        for (size_t i = 0; i < 3 && i < values.size(); ++i) rgb[i] = percent ? values[i] * 2.55 : values[i];
    } else if (paint.size() == 7 && paint[0] == '#') {
        const unsigned long value = std::strtoul(paint.c_str() + 1, nullptr, 16);
        rgb[0] = double((value >> 16) & 0xFF), rgb[1] = double((value >> 8) & 0xFF), rgb[2] = double(value & 0xFF);
    } else {
        *error = "a paint that is not one colour (" + paint + ")";
        return false;
    }
    opacity = std::min(1.0, opacity);
    uint32_t result = 0;
    for (int i = 0; i < 3; ++i) {
        const double over = 255 - opacity * (255 - std::clamp(rgb[i], 0.0, 255.0));
        result |= uint32_t(std::lround(over)) << (8 * i);
    }
    *color = result;
    return true;
}

class SvgTracer {
public:
    SvgTracer(xmlNode* root, double width, double height, VectorOutline* out)
        : m_width(width), m_height(height), m_out(out) {
        Index(root);
    }

    void Walk(const xmlNode* node, const Matrix& outer, const Style& inherited) {
        for (const xmlNode* child = node->children; child && m_out->error.empty(); child = child->next) {
            if (child->type != XML_ELEMENT_NODE || Named(child, "defs") || Named(child, "title") ||
                Named(child, "desc") || Named(child, "metadata"))
                continue;
            Matrix m = outer;
            const std::string transform = Attr(child, "transform");
            if (!transform.empty()) {
                const std::vector<double> v = Numbers(transform);
                if (transform.rfind("matrix(", 0) != 0 || v.size() != 6) {
                    m_out->error = "a transformation other than a matrix (" + transform + ")";
                    return;
                }
                m = outer.After(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]});
            }
            Style style = inherited;
            style.opacity = 1;  // not inherited: a group's opacity comes as a mask
            style.Read(Attr(child, "style"));
            if (!Attr(child, "mask").empty() || !Attr(child, "filter").empty() || style.opacity < 1) {
                m_out->error = "a masked or translucent group";
                return;
            }
            const size_t first = m_out->shapes.size();
            if (Named(child, "g")) {
                Walk(child, m, style);
            } else if (Named(child, "path")) {
                Path(Attr(child, "d"), m, style);
            } else if (Named(child, "rect")) {
                Path(RectData(child), m, style);
            } else {
                m_out->error = std::string("an element <") + reinterpret_cast<const char*>(child->name) + ">";
                return;
            }
            const std::string clip = Attr(child, "clip-path");
            if (!clip.empty() && m_out->error.empty()) CheckClip(clip, m, first);
        }
    }

private:
    void Index(xmlNode* node) {
        for (xmlNode* child = node->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            const std::string id = Attr(child, "id");
            if (!id.empty()) m_ids[id] = child;
            Index(child);
        }
    }

    // Path data as cairo writes it (absolute M, L, C and Z) into the shape's steps and points,
    // mapped by m; false for anything else.
    static bool ParsePath(const std::string& data, const Matrix& m, VectorShape* out) {
        VectorShape& shape = *out;
        const char* at = data.c_str();
        char command = 0;
        double startX = 0, startY = 0;
        auto number = [&](double* value) {
            while (*at == ' ' || *at == ',' || *at == '\n' || *at == '\t' || *at == '\r') ++at;
            char* end = nullptr;
            *value = std::strtod(at, &end);
            if (end == at) return false;
            at = end;
            return true;
        };
        auto point = [&] {
            double x = 0, y = 0;
            if (!number(&x) || !number(&y)) return false;
            m.Apply(&x, &y);
            shape.points.push_back(x);
            shape.points.push_back(y);
            return true;
        };
        for (;;) {
            while (*at == ' ' || *at == ',' || *at == '\n' || *at == '\t' || *at == '\r') ++at;
            if (!*at) break;
            if (std::isalpha(static_cast<unsigned char>(*at))) command = *at++;
            bool ok = true;
            switch (command) {
                case 'M':
                    if (!shape.steps.empty() && shape.steps.back() == VectorShape::Step::Move) {
                        shape.steps.pop_back();
                        shape.points.resize(shape.points.size() - 2);
                    }
                    ok = point();
                    if (ok) {
                        shape.steps.push_back(VectorShape::Step::Move);
                        startX = shape.points[shape.points.size() - 2], startY = shape.points.back();
                    }
                    command = 'L';  // pairs after a move are lines
                    break;
                case 'L':
                    ok = point();
                    if (ok) shape.steps.push_back(VectorShape::Step::Line);
                    break;
                case 'C':
                    ok = point() && point() && point();
                    if (ok) shape.steps.push_back(VectorShape::Step::Curve);
                    break;
                case 'Z':
                case 'z':
                    shape.steps.push_back(VectorShape::Step::Close);
                    // The next segment starts at the closed figure's start.
                    shape.steps.push_back(VectorShape::Step::Move);
                    shape.points.push_back(startX);
                    shape.points.push_back(startY);
                    command = 0;
                    break;
                default: ok = false;
            }
            if (!ok) return false;
        }
        // Moves that nothing follows draw nothing.
        while (!shape.steps.empty() && shape.steps.back() == VectorShape::Step::Move) {
            shape.steps.pop_back();
            shape.points.resize(shape.points.size() - 2);
        }
        return true;
    }

    // A rectangle element as path data.
    static std::string RectData(const xmlNode* node) {
        const double x = std::atof(Attr(node, "x").c_str()), y = std::atof(Attr(node, "y").c_str());
        const double w = std::atof(Attr(node, "width").c_str()), h = std::atof(Attr(node, "height").c_str());
        char d[256];  // eight numbers of at most 24 characters each and the commands
        std::snprintf(d, sizeof d, "M %.17g %.17g L %.17g %.17g L %.17g %.17g L %.17g %.17g Z", x, y, x + w, y, x + w,
                      y + h, x, y + h);
        return d;
    }

    void Path(const std::string& data, const Matrix& m, const Style& style) {
        VectorShape shape;
        if (!ParsePath(data, m, &shape)) {
            m_out->error = "path data that is not absolute moves, lines and curves";
            return;
        }
        if (shape.steps.empty()) return;
        uint32_t color = 0;
        if (Paint(style.fill, style.fillOpacity, &color, &m_out->error)) {
            VectorShape filled = shape;
            filled.fill = true;
            filled.evenOdd = style.evenOdd;
            filled.color = color;
            m_out->shapes.push_back(std::move(filled));
        }
        if (m_out->error.empty() && style.width > 0 && Paint(style.stroke, style.strokeOpacity, &color, &m_out->error)) {
            shape.fill = false;
            shape.color = color;
            const double scale = m.Scale();
            shape.width = style.width * scale;
            shape.cap = style.cap;
            shape.join = style.join;
            double total = 0;
            for (double dash : style.dashes) total += dash;
            if (total > 0) {
                for (double dash : style.dashes) shape.dashes.push_back(dash * scale);
                shape.dashOffset = style.dashOffset * scale;
            }
            m_out->shapes.push_back(std::move(shape));
        }
    }

    // A clip that cuts nothing of what it holds (cairo's SVG writer gives every group a clip of
    // its whole surface) is left out; any other would need clipping the output does not have.
    void CheckClip(const std::string& reference, const Matrix& m, size_t first) {
        const size_t open = reference.find('#'), close = reference.find(')');
        auto found = open == std::string::npos || close == std::string::npos || close < open
                         ? m_ids.end()
                         : m_ids.find(reference.substr(open + 1, close - open - 1));
        // The clip's one rectangle or path, mapped into the picture.
        VectorShape clip;
        bool one = false, read = found != m_ids.end();
        for (const xmlNode* child = read ? found->second->children : nullptr; child && read; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            Matrix own = m;
            const std::vector<double> v = Numbers(Attr(child, "transform"));
            if (v.size() == 6) own = m.After(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]});
            read = !one && (Named(child, "rect") ? ParsePath(RectData(child), own, &clip)
                                                 : Named(child, "path") && ParsePath(Attr(child, "d"), own, &clip));
            one = true;
        }
        // It must be an upright rectangle: every point a corner of its bounds.
        double x0 = 0, y0 = 0, x1 = -1, y1 = -1;
        for (size_t p = 0; read && one && p + 1 < clip.points.size(); p += 2) {
            x0 = p ? std::min(x0, clip.points[p]) : clip.points[p], x1 = p ? std::max(x1, clip.points[p]) : clip.points[p];
            y0 = p ? std::min(y0, clip.points[p + 1]) : clip.points[p + 1];
            y1 = p ? std::max(y1, clip.points[p + 1]) : clip.points[p + 1];
        }
        const double corner = 1e-6 * std::max(1.0, std::max(m_width, m_height));
        bool upright = read && one && x1 > x0 && y1 > y0 &&
                       std::find(clip.steps.begin(), clip.steps.end(), VectorShape::Step::Curve) == clip.steps.end();
        for (size_t p = 0; upright && p + 1 < clip.points.size(); p += 2)
            upright = (std::fabs(clip.points[p] - x0) < corner || std::fabs(clip.points[p] - x1) < corner) &&
                      (std::fabs(clip.points[p + 1] - y0) < corner || std::fabs(clip.points[p + 1] - y1) < corner);
        if (!upright) {
            m_out->error = "a clip other than a rectangle";
            return;
        }
        const double slack = 1e-6 * std::max(m_width, m_height);
        for (size_t i = first; i < m_out->shapes.size(); ++i) {
            const VectorShape& shape = m_out->shapes[i];
            const double reach = shape.fill ? 0 : shape.width;  // a stroke's corners reach out this far
            for (size_t p = 0; p + 1 < shape.points.size(); p += 2) {
                if (shape.points[p] - reach < x0 - slack || shape.points[p] + reach > x1 + slack ||
                    shape.points[p + 1] - reach < y0 - slack || shape.points[p + 1] + reach > y1 + slack) {
                    m_out->error = "a clip that cuts a shape";
                    return;
                }
            }
        }
    }

    double m_width, m_height;
    VectorOutline* m_out;
    std::map<std::string, const xmlNode*> m_ids;
};

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The shapes of an SVG file: librsvg draws it into cairo's SVG writer, whose output has only
// paths, groups, clips, masks and images, and that is read back.
VectorOutline TraceSvg(const std::vector<unsigned char>& bytes, double width, double height) {
    VectorOutline outline;
    std::string written;
    GError* failure = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), gsize(bytes.size()), &failure);
    if (!handle) {
        outline.error = failure ? failure->message : "not an SVG file";
        if (failure) g_error_free(failure);
        return outline;
    }
    rsvg_handle_set_dpi(handle, 72);
    cairo_surface_t* surface = cairo_svg_surface_create_for_stream(AppendBytes, &written, width, height);
    cairo_t* cr = cairo_create(surface);
    RsvgRectangle viewport = {0, 0, width, height};
    const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &failure);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const bool ok = drawn && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    if (failure) g_error_free(failure);
    if (!ok) return outline.error = "the SVG picture cannot be drawn", outline;
    xmlDoc* doc = xmlReadMemory(written.data(), int(written.size()), "picture.svg", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
    if (!doc) return outline.error = "the drawn SVG cannot be read", outline;
    xmlNode* root = xmlDocGetRootElement(doc);
    SvgTracer tracer(root, width, height, &outline);
    tracer.Walk(root, Matrix{}, Style{});
    xmlFreeDoc(doc);
    if (!outline.error.empty()) outline.shapes.clear();
    return outline;
}

}  // namespace

Picture::Picture(std::string path, cairo_surface_t* recording, double width, double height,
                 std::vector<unsigned char> svg)
    : m_path(std::move(path)),
      m_surface(recording),
      m_vector(true),
      m_width(width),
      m_height(height),
      m_svg(std::move(svg)) {}

const VectorOutline& Picture::Outline() const {
    std::call_once(m_outlineOnce, [this] {
        if (m_vector) m_outline = TraceSvg(m_svg, m_width, m_height);
    });
    return m_outline;
}

bool LooksLikeSvg(const std::vector<unsigned char>& bytes) {
    size_t at = 0;
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) at = 3;  // UTF-8 mark
    while (at < bytes.size() && std::strchr(" \t\r\n", bytes[at])) ++at;
    auto startsWith = [&](const char* text) {
        const size_t n = std::strlen(text);
        return bytes.size() - at >= n && std::memcmp(bytes.data() + at, text, n) == 0;
    };
    return startsWith("<?xml") || startsWith("<svg");
}

std::shared_ptr<const Picture> ReadSvgPicture(const std::string& path, const std::vector<unsigned char>& bytes,
                                              std::string* error) {
    const std::string what = "cannot read the image " + path + ": ";
    GError* failure = nullptr;
    // From memory, without a base file: references to other files are not followed.
    RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), gsize(bytes.size()), &failure);
    if (!handle) {
        *error = what + (failure ? failure->message : "not an SVG file");
        if (failure) g_error_free(failure);
        return nullptr;
    }
    rsvg_handle_set_dpi(handle, 72);  // lengths in points, like the cairo surfaces that write SVG
    double width = 0, height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || !(width > 0) || !(height > 0) ||
        width > kMaxVectorSide || height > kMaxVectorSide) {
        g_object_unref(handle);
        *error = what + "an SVG picture needs a width and a height of its own";
        return nullptr;
    }
    cairo_rectangle_t extents = {0, 0, width, height};
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(recording);
    RsvgRectangle viewport = {0, 0, width, height};
    const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &failure);
    const bool ok = drawn && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    g_object_unref(handle);
    if (!ok) {
        *error = what + (failure ? failure->message : "the SVG picture cannot be drawn");
        if (failure) g_error_free(failure);
        cairo_surface_destroy(recording);
        return nullptr;
    }
    return std::make_shared<const Picture>(path, recording, width, height, bytes);
}

}  // namespace rechnova::reportview
