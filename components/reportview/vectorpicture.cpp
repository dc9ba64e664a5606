// Vector pictures: path picture files (the print road's own) drawn straight with cairo into
// recording surfaces, their paths kept for EMF pages; SVG files read with librsvg into cairo
// recording surfaces;
// librsvg (and gdk-pixbuf with it) is loaded at the first SVG picture, so that a
// print without one never maps it.
// Drawn onto a PDF page they stay vectors; a PNG page replays them at its own
// resolution. EMF pages take their paths from the file itself: groups, paths and
// rectangles filled and stroked in one colour each (the form the slip pictures are
// written in); anything else is reported, never drawn otherwise.
#include "pagelist.h"
#include "rendertext.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <rechnova/loadedlibrary.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The style of a shape: what the element gives, over what its groups gave.
struct Style {
    std::string fill = "black", stroke = "none";
    double fillOpacity = 1, strokeOpacity = 1, opacity = 1, width = 1;
    bool evenOdd = false;
    int cap = 0, join = 0;
    std::vector<double> dashes;
    double dashOffset = 0;

    void Set(const std::string& key, const std::string& value) {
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

    // An element's style: its presentation attributes, then its "style" attribute over them.
    void Read(const xmlNode* node) {
        for (const char* key : {"fill", "stroke", "fill-opacity", "stroke-opacity", "opacity", "stroke-width", "fill-rule",
                                "stroke-linecap", "stroke-linejoin", "stroke-dasharray", "stroke-dashoffset"}) {
            const std::string value = Attr(node, key);
            if (!value.empty()) Set(key, Trim(value));
        }
        const std::string text = Attr(node, "style");
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find(';', at);
            if (end == std::string::npos) end = text.size();
            const std::string item = text.substr(at, end - at);
            at = end + 1;
            const size_t colon = item.find(':');
            if (colon != std::string::npos) Set(Trim(item.substr(0, colon)), Trim(item.substr(colon + 1)));
        }
    }

    static std::string Trim(std::string t) {
        t.erase(0, t.find_first_not_of(" \t\r\n"));
        t.erase(t.find_last_not_of(" \t\r\n") + 1);
        return t;
    }
};

// A paint ("none", "black", "white", "rgb(r,g,b)" in numbers or percent, "#rgb", "#rrggbb") as
// 0x00BBGGRR over white paper at the opacity; false for no paint, refused for any other paint.
bool Paint(const std::string& paint, double opacity, uint32_t* color, VectorOutline* refused) {
    if (paint == "none" || paint.empty() || !(opacity > 0)) return false;
    double rgb[3] = {0, 0, 0};
    const bool hex = paint[0] == '#' && (paint.size() == 4 || paint.size() == 7) &&
                     paint.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
    if (paint.rfind("rgb(", 0) == 0) {
        const std::vector<double> values = Numbers(paint);
        const bool percent = paint.find('%') != std::string::npos;
        for (size_t i = 0; i < 3 && i < values.size(); ++i) rgb[i] = percent ? values[i] * 2.55 : values[i];
    } else if (hex) {
        const unsigned long value = std::strtoul(paint.c_str() + 1, nullptr, 16);
        for (int i = 0; i < 3; ++i)
            rgb[i] = paint.size() == 7 ? double((value >> (16 - 8 * i)) & 0xFF) : double(((value >> (8 - 4 * i)) & 0xF) * 17);
    } else if (paint == "white") {
        rgb[0] = rgb[1] = rgb[2] = 255;
    } else if (paint != "black") {
        refused->Refuse(ErrorId::RenderOutlinePaint, paint);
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

// The shapes of an SVG document: its groups, paths and rectangles, with their transformations
// and styles, mapped from the view box onto the picture's size.
class SvgPaths {
public:
    SvgPaths(double width, double height, VectorOutline* out) : m_width(width), m_height(height), m_out(out) {}

    void Read(const xmlNode* root) {
        if (!Named(root, "svg")) {
            m_out->Refuse(ErrorId::RenderSvgNotSvg);
            return;
        }
        Matrix view;
        const std::vector<double> box = Numbers(Attr(root, "viewBox"));
        if (box.size() == 4 && box[2] > 0 && box[3] > 0) {
            // The view box fitted into the size, centred (stretched when the file says "none").
            double sx = m_width / box[2], sy = m_height / box[3];
            if (Attr(root, "preserveAspectRatio").rfind("none", 0) != 0) sx = sy = std::min(sx, sy);
            view = Matrix{sx, 0, 0, sy, (m_width - box[2] * sx) / 2 - box[0] * sx, (m_height - box[3] * sy) / 2 - box[1] * sy};
        }
        Style style;
        style.Read(root);
        if (style.opacity < 1 || !Attr(root, "clip-path").empty() || !Attr(root, "mask").empty()) {
            m_out->Refuse(ErrorId::RenderOutlineGroup);
            return;
        }
        Walk(root, view, style);
    }

private:
    void Walk(const xmlNode* node, const Matrix& outer, const Style& inherited) {
        for (const xmlNode* child = node->children; child && !m_out->Refused(); child = child->next) {
            // Definitions draw nothing themselves; what refers to them (a paint, a clip, <use>) is refused.
            if (child->type != XML_ELEMENT_NODE || Named(child, "title") || Named(child, "desc") ||
                Named(child, "metadata") || Named(child, "defs"))
                continue;
            Matrix m = outer;
            const std::string transform = Attr(child, "transform");
            if (!transform.empty()) {
                const std::vector<double> v = Numbers(transform);
                if (transform.rfind("matrix(", 0) == 0 && v.size() == 6) m = outer.After(Matrix{v[0], v[1], v[2], v[3], v[4], v[5]});
                else if (transform.rfind("translate(", 0) == 0 && (v.size() == 1 || v.size() == 2))
                    m = outer.After(Matrix{1, 0, 0, 1, v[0], v.size() == 2 ? v[1] : 0});
                else if (transform.rfind("scale(", 0) == 0 && (v.size() == 1 || v.size() == 2))
                    m = outer.After(Matrix{v[0], 0, 0, v.size() == 2 ? v[1] : v[0], 0, 0});
                else {
                    m_out->Refuse(ErrorId::RenderOutlineTransform, transform);
                    return;
                }
            }
            Style style = inherited;
            style.opacity = 1;  // not inherited: a group's own
            style.Read(child);
            if (!Attr(child, "mask").empty() || !Attr(child, "filter").empty() || !Attr(child, "clip-path").empty() ||
                style.opacity < 1) {
                m_out->Refuse(ErrorId::RenderOutlineGroup);
                return;
            }
            if (Named(child, "g")) {
                Walk(child, m, style);
            } else if (Named(child, "path")) {
                Path(Attr(child, "d"), m, style);
            } else if (Named(child, "rect")) {
                Path(RectData(child), m, style);
            } else {
                m_out->Refuse(ErrorId::RenderOutlineElement, reinterpret_cast<const char*>(child->name));
                return;
            }
        }
    }

    // Path data of moves, lines (also horizontal and vertical), cubic curves and closes, absolute
    // or relative, into the shape's steps and points, mapped by m; false for anything else.
    static bool ParsePath(const std::string& data, const Matrix& m, VectorShape* out) {
        VectorShape& shape = *out;
        const char* at = data.c_str();
        char command = 0;
        double x = 0, y = 0, startX = 0, startY = 0;
        auto skip = [&] {
            while (*at == ' ' || *at == ',' || *at == '\n' || *at == '\t' || *at == '\r') ++at;
        };
        auto number = [&](double* value) {
            skip();
            char* end = nullptr;
            *value = std::strtod(at, &end);
            if (end == at) return false;
            at = end;
            return true;
        };
        // A point of the command (relative to the current point for a lower-case one), kept unmapped in *px, *py.
        auto point = [&](bool relative, double* px, double* py) {
            if (!number(px) || !number(py)) return false;
            if (relative) *px += x, *py += y;
            double u = *px, v = *py;
            m.Apply(&u, &v);
            shape.points.push_back(u);
            shape.points.push_back(v);
            return true;
        };
        auto add = [&](double px, double py) {
            double u = px, v = py;
            m.Apply(&u, &v);
            shape.points.push_back(u);
            shape.points.push_back(v);
        };
        for (;;) {
            skip();
            if (!*at) break;
            if (std::isalpha(static_cast<unsigned char>(*at))) command = *at++;
            const bool relative = std::islower(static_cast<unsigned char>(command));
            bool ok = true;
            double px = 0, py = 0, value = 0;
            switch (command) {
                case 'M':
                case 'm':
                    if (!shape.steps.empty() && shape.steps.back() == VectorShape::Step::Move) {
                        shape.steps.pop_back();
                        shape.points.resize(shape.points.size() - 2);
                    }
                    ok = point(relative, &px, &py);
                    if (ok) {
                        shape.steps.push_back(VectorShape::Step::Move);
                        x = startX = px, y = startY = py;
                    }
                    command = relative ? 'l' : 'L';  // pairs after a move are lines
                    break;
                case 'L':
                case 'l':
                    ok = point(relative, &px, &py);
                    if (ok) shape.steps.push_back(VectorShape::Step::Line), x = px, y = py;
                    break;
                case 'H':
                case 'h':
                case 'V':
                case 'v':
                    ok = number(&value);
                    if (ok) {
                        if (command == 'H' || command == 'h') x = relative ? x + value : value;
                        else y = relative ? y + value : value;
                        add(x, y);
                        shape.steps.push_back(VectorShape::Step::Line);
                    }
                    break;
                case 'C':
                case 'c': {
                    double cx = 0, cy = 0;
                    ok = point(relative, &cx, &cy) && point(relative, &cx, &cy) && point(relative, &px, &py);
                    if (ok) shape.steps.push_back(VectorShape::Step::Curve), x = px, y = py;
                    break;
                }
                case 'Z':
                case 'z':
                    shape.steps.push_back(VectorShape::Step::Close);
                    // The next segment starts at the closed figure's start.
                    shape.steps.push_back(VectorShape::Step::Move);
                    add(startX, startY);
                    x = startX, y = startY;
                    command = 0;
                    break;
                default: ok = false;
            }
            // A line or move needs its point before the first step of the path.
            if (ok && shape.steps.size() == 1 && shape.steps[0] != VectorShape::Step::Move) ok = false;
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
        if (!(w > 0) || !(h > 0)) return {};
        char d[200];
        std::snprintf(d, sizeof d, "M %.9g %.9g H %.9g V %.9g H %.9g Z", x, y, x + w, y + h, x);
        return d;
    }

    void Path(const std::string& data, const Matrix& m, const Style& style) {
        VectorShape shape;
        if (!ParsePath(data, m, &shape)) {
            m_out->Refuse(ErrorId::RenderOutlinePath);
            return;
        }
        if (shape.steps.empty()) return;
        uint32_t color = 0;
        if (Paint(style.fill, style.fillOpacity, &color, m_out)) {
            VectorShape filled = shape;
            filled.fill = true;
            filled.evenOdd = style.evenOdd;
            filled.color = color;
            m_out->shapes.push_back(std::move(filled));
        }
        if (!m_out->Refused() && style.width > 0 && Paint(style.stroke, style.strokeOpacity, &color, m_out)) {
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

    double m_width, m_height;
    VectorOutline* m_out;
};

// The shapes of an SVG file, read from its own elements.
VectorOutline ReadSvgPaths(const std::vector<unsigned char>& bytes, double width, double height) {
    VectorOutline outline;
    xmlDoc* doc = xmlReadMemory(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), "picture.svg", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_HUGE);
    if (!doc) return outline.Refuse(ErrorId::RenderOutlineUnreadable), outline;
    SvgPaths(width, height, &outline).Read(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    if (outline.Refused()) outline.shapes.clear();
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

Picture::Picture(std::string path, cairo_surface_t* recording, double width, double height, VectorOutline outline)
    : m_path(std::move(path)),
      m_surface(recording),
      m_vector(true),
      m_width(width),
      m_height(height),
      m_outline(std::move(outline)) {}

const VectorOutline& Picture::Outline() const {
    std::call_once(m_outlineOnce, [this] {
        if (m_vector && !m_svg.empty()) m_outline = ReadSvgPaths(m_svg, m_width, m_height);
    });
    return m_outline;
}

// ---------------------------------------------------------------- path pictures

namespace {

constexpr char kPathMagic[] = "RNVPATH1";
constexpr size_t kPathMagicSize = sizeof kPathMagic - 1;

// Reads the numbers of a path picture file in order; every read past the end fails the reader.
class PathBytes {
public:
    explicit PathBytes(const std::vector<unsigned char>& bytes) : m_bytes(bytes), m_at(kPathMagicSize) {}
    template <typename T>
    bool Get(T* value) {
        if (m_bytes.size() - m_at < sizeof(T)) return false;
        std::memcpy(value, m_bytes.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return true;
    }
    // A count of items of `size` bytes each that the rest of the file can hold.
    bool Count(size_t size, uint32_t* count) { return Get(count) && *count <= (m_bytes.size() - m_at) / size; }
    bool Finite(double* value) { return Get(value) && std::isfinite(*value) && std::fabs(*value) <= kMaxVectorSide * 16; }
    bool AtEnd() const { return m_at == m_bytes.size(); }

private:
    const std::vector<unsigned char>& m_bytes;
    size_t m_at;
};

// One path of the file into its shape (steps and points as drawn) and its paint.
bool ReadPathItem(PathBytes& in, VectorShape* shape, double* rgb, double* opacity) {
    uint8_t flags[4] = {};
    uint32_t color = 0, count = 0;
    for (uint8_t& flag : flags)
        if (!in.Get(&flag)) return false;
    if (flags[0] > 1 || flags[1] > 1 || flags[2] > 2 || flags[3] > 2 || !in.Get(&color) || color > 0xFFFFFF ||
        !in.Finite(opacity) || !in.Finite(&shape->width) || !in.Finite(&shape->dashOffset))
        return false;
    shape->fill = flags[0] != 0;
    shape->evenOdd = flags[1] != 0;
    shape->cap = flags[2];
    shape->join = flags[3];
    for (int i = 0; i < 3; ++i) rgb[i] = double((color >> (16 - 8 * i)) & 0xFF);
    if (!in.Count(sizeof(double), &count)) return false;
    shape->dashes.resize(count);
    for (double& dash : shape->dashes)
        if (!in.Finite(&dash) || dash < 0) return false;
    if (!in.Count(1, &count)) return false;
    size_t expected = 0;
    shape->steps.resize(count);
    for (VectorShape::Step& step : shape->steps) {
        uint8_t value = 0;
        if (!in.Get(&value) || value > uint8_t(VectorShape::Step::Close)) return false;
        step = VectorShape::Step(value);
        expected += step == VectorShape::Step::Curve ? 6 : step == VectorShape::Step::Close ? 0 : 2;
    }
    if (!in.Count(sizeof(double), &count) || count != expected) return false;
    shape->points.resize(count);
    for (double& point : shape->points)
        if (!in.Finite(&point)) return false;
    // The first step places the pen.
    return shape->steps.empty() || shape->steps[0] == VectorShape::Step::Move;
}

// The shape's path into cairo's current path.
void AppendPath(cairo_t* cr, const VectorShape& shape) {
    const double* p = shape.points.data();
    for (VectorShape::Step step : shape.steps) {
        switch (step) {
            case VectorShape::Step::Move: cairo_move_to(cr, p[0], p[1]), p += 2; break;
            case VectorShape::Step::Line: cairo_line_to(cr, p[0], p[1]), p += 2; break;
            case VectorShape::Step::Curve: cairo_curve_to(cr, p[0], p[1], p[2], p[3], p[4], p[5]), p += 6; break;
            case VectorShape::Step::Close: cairo_close_path(cr); break;
        }
    }
}

// The shape as EMF pages take it: moves that nothing follows dropped, a move after every close.
void TidyForOutline(VectorShape* shape) {
    VectorShape tidy = *shape;
    tidy.steps.clear();
    tidy.points.clear();
    const double* p = shape->points.data();
    double startX = 0, startY = 0;
    for (VectorShape::Step step : shape->steps) {
        if (step == VectorShape::Step::Move && !tidy.steps.empty() && tidy.steps.back() == VectorShape::Step::Move) {
            tidy.steps.pop_back();
            tidy.points.resize(tidy.points.size() - 2);
        }
        const int n = step == VectorShape::Step::Curve ? 6 : step == VectorShape::Step::Close ? 0 : 2;
        tidy.steps.push_back(step);
        tidy.points.insert(tidy.points.end(), p, p + n);
        if (step == VectorShape::Step::Move) startX = p[0], startY = p[1];
        p += n;
        if (step == VectorShape::Step::Close) {
            tidy.steps.push_back(VectorShape::Step::Move);
            tidy.points.push_back(startX);
            tidy.points.push_back(startY);
        }
    }
    while (!tidy.steps.empty() && tidy.steps.back() == VectorShape::Step::Move) {
        tidy.steps.pop_back();
        tidy.points.resize(tidy.points.size() - 2);
    }
    *shape = std::move(tidy);
}

}  // namespace

bool LooksLikePathPicture(const std::vector<unsigned char>& bytes) {
    return bytes.size() >= kPathMagicSize && std::memcmp(bytes.data(), kPathMagic, kPathMagicSize) == 0;
}

std::shared_ptr<const Picture> ReadPathPicture(const std::string& path, const std::vector<unsigned char>& bytes,
                                               std::string* error, int32_t language) {
    PathBytes in(bytes);
    double width = 0, height = 0;
    uint32_t count = 0;
    if (!in.Finite(&width) || !in.Finite(&height) || !(width > 0) || !(height > 0) || width > kMaxVectorSide ||
        height > kMaxVectorSide)
        return *error = RenderText(language, ErrorId::RenderPathPictureSize), nullptr;
    // An item takes at least its fixed fields: four flags, a colour, three doubles and three counts.
    constexpr size_t kItemBytes = 4 + 4 + 3 * sizeof(double) + 3 * 4;
    if (!in.Count(kItemBytes, &count)) return *error = RenderText(language, ErrorId::RenderPathPictureDamaged), nullptr;
    VectorOutline outline;
    cairo_rectangle_t extents = {0, 0, width, height};
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(recording);
    bool ok = true;
    for (uint32_t i = 0; ok && i < count; ++i) {
        VectorShape shape;
        double rgb[3] = {0, 0, 0}, opacity = 1;
        ok = ReadPathItem(in, &shape, rgb, &opacity);
        if (!ok || shape.steps.empty() || !(opacity > 0)) continue;
        cairo_set_source_rgba(cr, rgb[0] / 255, rgb[1] / 255, rgb[2] / 255, std::min(1.0, opacity));
        AppendPath(cr, shape);
        if (shape.fill) {
            cairo_set_fill_rule(cr, shape.evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
            cairo_fill(cr);
        } else {
            static const cairo_line_cap_t kCaps[] = {CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_CAP_SQUARE};
            static const cairo_line_join_t kJoins[] = {CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_ROUND,
                                                       CAIRO_LINE_JOIN_BEVEL};
            cairo_set_line_width(cr, shape.width);
            cairo_set_line_cap(cr, kCaps[shape.cap]);
            cairo_set_line_join(cr, kJoins[shape.join]);
            double total = 0;
            for (double dash : shape.dashes) total += dash;
            if (total > 0)
                cairo_set_dash(cr, shape.dashes.data(), int(shape.dashes.size()), shape.dashOffset);
            else
                cairo_set_dash(cr, nullptr, 0, 0), shape.dashes.clear();
            if (shape.width > 0) cairo_stroke(cr);
            cairo_new_path(cr);
            if (!(shape.width > 0)) continue;
        }
        // For EMF: the colour over white paper at the opacity, as 0x00BBGGRR.
        shape.color = 0;
        for (int c = 0; c < 3; ++c)
            shape.color |= uint32_t(std::lround(255 - std::min(1.0, opacity) * (255 - rgb[c]))) << (8 * c);
        TidyForOutline(&shape);
        if (!shape.steps.empty()) outline.shapes.push_back(std::move(shape));
    }
    ok = ok && in.AtEnd() && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    if (!ok) {
        cairo_surface_destroy(recording);
        return *error = RenderText(language, ErrorId::RenderPathPictureDamaged), nullptr;
    }
    return std::make_shared<const Picture>(path, recording, width, height, std::move(outline));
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

namespace {

struct RsvgLibrary {
    decltype(&::rsvg_handle_new_from_data) newFromData = nullptr;
    decltype(&::rsvg_handle_set_dpi) setDpi = nullptr;
    decltype(&::rsvg_handle_get_intrinsic_size_in_pixels) intrinsicSizeInPixels = nullptr;
    decltype(&::rsvg_handle_render_document) renderDocument = nullptr;
    std::string error;  // why the library is not there; empty when it is
};

const RsvgLibrary& Rsvg() {
    static const RsvgLibrary library =
        sys::BoundTable<RsvgLibrary>("librsvg-2.so.2", [](sys::LoadedLibrary& loaded, RsvgLibrary& rsvg) {
            loaded.Bind(rsvg.newFromData, "rsvg_handle_new_from_data");
            loaded.Bind(rsvg.setDpi, "rsvg_handle_set_dpi");
            loaded.Bind(rsvg.intrinsicSizeInPixels, "rsvg_handle_get_intrinsic_size_in_pixels");
            loaded.Bind(rsvg.renderDocument, "rsvg_handle_render_document");
        });
    return library;
}

}  // namespace

std::shared_ptr<const Picture> ReadSvgPicture(const std::string& path, const std::vector<unsigned char>& bytes,
                                              std::string* error, int32_t language) {
    const RsvgLibrary& rsvg = Rsvg();
    if (!rsvg.error.empty()) {
        *error = rsvg.error;
        return nullptr;
    }
    GError* failure = nullptr;
    // From memory, without a base file: references to other files are not followed.
    RsvgHandle* handle = rsvg.newFromData(bytes.data(), gsize(bytes.size()), &failure);
    if (!handle) {
        *error = failure ? failure->message : RenderText(language, ErrorId::RenderSvgNotSvg);
        if (failure) g_error_free(failure);
        return nullptr;
    }
    rsvg.setDpi(handle, 72);  // lengths in points, like the cairo surfaces that write SVG
    double width = 0, height = 0;
    if (!rsvg.intrinsicSizeInPixels(handle, &width, &height) || !(width > 0) || !(height > 0) ||
        width > kMaxVectorSide || height > kMaxVectorSide) {
        g_object_unref(handle);
        *error = RenderText(language, ErrorId::RenderSvgSize);
        return nullptr;
    }
    cairo_rectangle_t extents = {0, 0, width, height};
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(recording);
    RsvgRectangle viewport = {0, 0, width, height};
    const bool drawn = rsvg.renderDocument(handle, cr, &viewport, &failure);
    const bool ok = drawn && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    g_object_unref(handle);
    if (!ok) {
        *error = failure ? failure->message : RenderText(language, ErrorId::RenderSvgNotDrawn);
        if (failure) g_error_free(failure);
        cairo_surface_destroy(recording);
        return nullptr;
    }
    return std::make_shared<const Picture>(path, recording, width, height, bytes);
}

}  // namespace rechnova::reportview
