// EMF pages through libUEMF: the same display list as GDI records. Texts are
// laid out by pango (so lines break where they do in the PDF) and written
// line by line at their baselines, with pango's character advances. Lines,
// frames and the strokes of vector pictures are written as filled polygons of
// the pen's width, so that every reader draws them as wide as the PDF does.
// libUEMF is loaded at the first EMF page rather than linked: a PDF print never maps it.
#include "render.h"
#include "rendertext.h"

#include <rechnova/loadedlibrary.h>
#include <rechnova/textconv.h>

#include <uemf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rechnova::reportview {

namespace {

// The functions of libUEMF that the pages are written with, bound by their own names.
#define RECHNOVA_UEMF_FUNCTIONS(X)                                                                            \
    X(U_EMRBEGINPATH_set) X(U_EMRCLOSEFIGURE_set) X(U_EMRENDPATH_set) X(U_EMREOF_set) X(U_EMREXTTEXTOUTW_set) \
    X(U_EMRFILLPATH_set) X(U_EMRHEADER_set) X(U_EMRMOVETOEX_set) X(U_EMRPOLYBEZIERTO_set)                     \
    X(U_EMRPOLYLINETO_set) X(U_EMRSETBKMODE_set) X(U_EMRSETMAPMODE_set) X(U_EMRSETPOLYFILLMODE_set)           \
    X(U_EMRSETTEXTALIGN_set) X(U_EMRSETTEXTCOLOR_set) X(U_EMRSETVIEWPORTEXTEX_set) X(U_EMRSETWINDOWEXTEX_set) \
    X(U_EMRSTRETCHDIBITS_set) X(bitmapinfo_set) X(bitmapinfoheader_set) X(colorref3_set)                      \
    X(createbrushindirect_set) X(deleteobject_set) X(emf_htable_create) X(emf_htable_free) X(emrtext_set)     \
    X(extcreatefontindirectw_set) X(logbrush_set) X(logfont_set) X(point32_set) X(selectobject_set) X(sizel_set)

struct UemfLibrary {
#define RECHNOVA_UEMF_MEMBER(name) decltype(&::name) name = nullptr;
    RECHNOVA_UEMF_FUNCTIONS(RECHNOVA_UEMF_MEMBER)
#undef RECHNOVA_UEMF_MEMBER
    std::string error;  // why the library is not there; empty when it is
};

const UemfLibrary& Uemf() {
    static const UemfLibrary library =
        sys::BoundTable<UemfLibrary>("libuemf.so.0", [](sys::LoadedLibrary& loaded, UemfLibrary& uemf) {
#define RECHNOVA_UEMF_BIND(name) loaded.Bind(uemf.name, #name);
            RECHNOVA_UEMF_FUNCTIONS(RECHNOVA_UEMF_BIND)
#undef RECHNOVA_UEMF_BIND
        });
    return library;
}
#undef RECHNOVA_UEMF_FUNCTIONS

constexpr U_RECTL kNoBounds = {0, 0, -1, -1};  // a record's bounds left to the reader
constexpr int32_t kThinPen = 15;  // twips: the width of a pen without one, as on the other outputs

// UTF-16 of UTF-8 text for the records that hold text; bad bytes become U+FFFD.
std::vector<uint16_t> Utf16(const std::string& utf8) {
    const std::u16string units = Utf16FromUtf8(utf8);
    return std::vector<uint16_t>(units.begin(), units.end());
}

U_COLORREF Color(uint32_t bgr) { return Uemf().colorref3_set(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// The dashes of a pen style as the other outputs draw them, for a pen of the width.
std::vector<double> PenDashes(int32_t style, double width) {
    switch (style) {
        case kPenDash: return {4 * width, 2 * width};
        case kPenDot: return {width, width};
        case kPenDashDot: return {4 * width, width, width, width};
        default: return {};
    }
}

// The metafile's records as they are made, with the numbers of the objects they create.
class EmfRecords {
public:
    EmfRecords() { Uemf().emf_htable_create(128, 128, &m_handles); }
    ~EmfRecords() {
        if (m_handles) Uemf().emf_htable_free(&m_handles);
    }
    EmfRecords(const EmfRecords&) = delete;
    EmfRecords& operator=(const EmfRecords&) = delete;

    // Appends a record made by libUEMF (and frees it); a record that could not be made fails the file.
    void Add(char* record) {
        if (!record) {
            m_failed = true;
            return;
        }
        m_body.append(record, reinterpret_cast<const U_EMR*>(record)->nSize);
        ++m_records;
        std::free(record);
    }
    EMFHANDLES* Handles() { return m_handles; }
    bool Failed() const { return m_failed || !m_handles; }

    // A solid brush selected for what follows; Release deletes it after use.
    uint32_t SelectBrush(uint32_t color) {
        uint32_t handle = 0;
        Add(Uemf().createbrushindirect_set(&handle, m_handles, Uemf().logbrush_set(U_BS_SOLID, Color(color), 0)));
        Add(Uemf().selectobject_set(handle, m_handles));
        return handle;
    }
    void Release(uint32_t handle) { Add(Uemf().deleteobject_set(&handle, m_handles)); }

    // The whole file: the header (frame in hundredths of a millimetre, the reference device in
    // pixels and millimetres), the records, and the end record.
    std::string Finish(const U_RECTL& bounds, const U_RECTL& frame, const U_SIZEL& device, const U_SIZEL& millimetres) {
        EMFTRACK track{};
        Add(Uemf().U_EMREOF_set(0, nullptr, &track));
        std::vector<uint16_t> description = Utf16(std::string("Rechnova") + '\0' + "page" + '\0');
        description.push_back(0);
        char* header = Uemf().U_EMRHEADER_set(bounds, frame, nullptr, U_CBSTR(description.size()), description.data(),
                                              device, millimetres, 0);
        if (!header || Failed()) {
            std::free(header);
            return {};
        }
        auto* fields = reinterpret_cast<U_EMRHEADER*>(header);
        std::string file(header, fields->emr.nSize);
        std::free(header);
        const uint64_t bytes = uint64_t(file.size()) + m_body.size();
        if (bytes > UINT32_MAX) return {};
        fields = reinterpret_cast<U_EMRHEADER*>(file.data());
        fields->nBytes = uint32_t(bytes);
        fields->nRecords = m_records + 1;
        fields->nHandles = uint16_t(m_handles->peak + 1);
        return file + m_body;
    }

private:
    EMFHANDLES* m_handles = nullptr;
    std::string m_body;
    uint32_t m_records = 0;
    bool m_failed = false;
};

class EmfPage {
public:
    explicit EmfPage(EmfRecords* out) : m_out(*out) {}

    void Text(const DrawOp& op) {
        if (op.Style().backColor != kNoColor || op.Style().borderStyle != 0) Frame(op, op.Style().borderStyle != 0);
        const double angle = op.Style().rotation + op.Style().textAngle / 10.0;
        std::vector<uint16_t> face = Utf16(op.Family());
        face.resize(std::min<size_t>(face.size(), U_LF_FACESIZE - 1));
        face.push_back(0);
        const int32_t turn = int32_t(std::lround(angle * 10));
        U_LOGFONT font =
            Uemf().logfont_set(-int32_t(std::max(1, int(op.Style().fontSize)) * 20), 0, turn, turn,
                               op.Style().bold ? U_FW_BOLD : U_FW_NORMAL, op.Style().italic, op.Style().underline,
                               op.Style().strikeout, U_DEFAULT_CHARSET, U_OUT_DEFAULT_PRECIS, U_CLIP_DEFAULT_PRECIS,
                               U_DEFAULT_QUALITY, U_DEFAULT_PITCH | U_FF_DONTCARE, face.data());
        uint32_t handle = 0;
        m_out.Add(
            Uemf().extcreatefontindirectw_set(&handle, m_out.Handles(), reinterpret_cast<const char*>(&font), nullptr));
        m_out.Add(Uemf().selectobject_set(handle, m_out.Handles()));
        m_out.Add(Uemf().U_EMRSETTEXTCOLOR_set(Color(op.Style().foreColor)));
        m_out.Add(Uemf().U_EMRSETBKMODE_set(U_TRANSPARENT));
        m_out.Add(Uemf().U_EMRSETTEXTALIGN_set(U_TA_BASELINE | U_TA_LEFT));
        const double rad = angle * M_PI / 180.0, c = std::cos(rad), s = std::sin(rad);
        for (const LaidLine& line : LayOutLines(op)) {
            // Each UTF-16 unit with the advance of its character (the second half of a pair none).
            std::vector<uint16_t> text;
            std::vector<uint32_t> advances;
            size_t character = 0;
            for (size_t at = 0; at < line.text.size(); ++character) {
                size_t next = at + 1;
                while (next < line.text.size() && (static_cast<unsigned char>(line.text[next]) & 0xC0) == 0x80) ++next;
                const std::vector<uint16_t> units = Utf16(line.text.substr(at, next - at));
                const int32_t advance = character < line.advances.size() ? line.advances[character] : 0;
                for (size_t k = 0; k < units.size(); ++k) {
                    text.push_back(units[k]);
                    advances.push_back(k == 0 ? uint32_t(std::max(0, advance)) : 0);
                }
                at = next;
            }
            if (text.empty()) continue;
            // The baseline point turned with the text about the box's corner (y grows downwards).
            const int32_t x = op.x + int32_t(std::lround(line.x * c + line.baseline * s));
            const int32_t y = op.y + int32_t(std::lround(-line.x * s + line.baseline * c));
            char* content = Uemf().emrtext_set(Uemf().point32_set(x, y), U_NUM_STR(text.size()), 2, text.data(),
                                               U_ETO_NONE, kNoBounds, advances.data());
            if (!content) {
                m_out.Add(nullptr);
                continue;
            }
            m_out.Add(Uemf().U_EMREXTTEXTOUTW_set(kNoBounds, U_GM_COMPATIBLE, 1.0f, 1.0f,
                                                  reinterpret_cast<PU_EMRTEXT>(content)));
            std::free(content);
        }
        m_out.Release(handle);
    }

    void Line(const DrawOp& op) {
        if (op.Style().penStyle == kPenNull) return;
        VectorShape line = PenShape(op.Style());
        line.steps = {VectorShape::Step::Move, VectorShape::Step::Line};
        line.points = {double(op.x), double(op.y), double(op.x + op.w), double(op.y + op.h)};
        Draw(line, 1, 1, 0, 0);
    }

    void Frame(const DrawOp& op, bool border) {
        const std::vector<double> corners = {double(op.x),        double(op.y),        double(op.x + op.w),
                                             double(op.y),        double(op.x + op.w), double(op.y + op.h),
                                             double(op.x),        double(op.y + op.h)};
        const std::vector<VectorShape::Step> rectangle = {VectorShape::Step::Move, VectorShape::Step::Line,
                                                          VectorShape::Step::Line, VectorShape::Step::Line,
                                                          VectorShape::Step::Close};
        if (op.Style().backColor != kNoColor) {
            VectorShape back;
            back.color = op.Style().backColor;
            back.steps = rectangle;
            back.points = corners;
            Draw(back, 1, 1, 0, 0);
        }
        if (border && op.Style().penStyle != kPenNull) {
            VectorShape edge = PenShape(op.Style());
            edge.steps = rectangle;
            edge.points = corners;
            Draw(edge, 1, 1, 0, 0);
        }
    }

    // False with *error, in the module language `language`, when the picture cannot be drawn into the page.
    bool Image(const DrawOp& op, int32_t language, std::string* error) {
        const Picture* picture = op.Image();
        if (!picture || op.w <= 0 || op.h <= 0) return true;
        if (picture->IsVector()) {
            const VectorOutline& outline = picture->Outline();
            if (outline.Refused()) {
                *error = RenderText(language, ErrorId::RenderEmfPicture, picture->Path(),
                                    RenderText(language, outline.refusal, outline.detail));
                return false;
            }
            const double sx = op.w / picture->ExactWidth(), sy = op.h / picture->ExactHeight();
            for (const VectorShape& shape : outline.shapes) Draw(shape, sx, sy, op.x, op.y);
            return true;
        }
        Bitmap(op, picture->Surface());
        return true;
    }

private:
    // A stroke of the style's pen (width, colour, dashes), without its path.
    static VectorShape PenShape(const DrawStyle& style) {
        VectorShape pen;
        pen.fill = false;
        pen.color = style.borderColor;
        pen.width = style.penWidth > 0 ? style.penWidth : kThinPen;
        pen.dashes = PenDashes(style.penStyle, pen.width);
        return pen;
    }

    // A shape scaled by (sx, sy) and moved by (dx, dy) onto the page: a fill as a path filled by
    // its rule, a stroke as the rectangles of its segments filled together.
    void Draw(const VectorShape& shape, double sx, double sy, double dx, double dy) {
        auto at = [&](double x, double y) {
            return Uemf().point32_set(int32_t(std::lround(dx + x * sx)), int32_t(std::lround(dy + y * sy)));
        };
        VectorShape outline;
        if (!shape.fill) {
            VectorShape dashed;
            const VectorShape& drawn = shape.dashes.empty() ? shape : (dashed = Dashed(shape), dashed);
            outline = Widened(drawn, std::sqrt(sx * sy));
            if (outline.steps.empty()) return;
        }
        const VectorShape& filled = shape.fill ? shape : outline;
        // The brush first: some readers take the one selected when the path begins.
        const uint32_t brush = m_out.SelectBrush(shape.color);
        m_out.Add(Uemf().U_EMRSETPOLYFILLMODE_set(filled.evenOdd ? U_ALTERNATE : U_WINDING));
        m_out.Add(Uemf().U_EMRBEGINPATH_set());
        U_RECTL bounds = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        std::vector<U_POINTL> run;  // consecutive lines or curves, written as one record
        VectorShape::Step runKind = VectorShape::Step::Move;
        auto flush = [&] {
            if (run.empty()) return;
            m_out.Add(runKind == VectorShape::Step::Line
                          ? Uemf().U_EMRPOLYLINETO_set(kNoBounds, uint32_t(run.size()), run.data())
                          : Uemf().U_EMRPOLYBEZIERTO_set(kNoBounds, uint32_t(run.size()), run.data()));
            run.clear();
        };
        size_t p = 0;
        for (VectorShape::Step step : filled.steps) {
            if (step != runKind) flush();
            runKind = step;
            const size_t count = step == VectorShape::Step::Curve ? 3 : step == VectorShape::Step::Close ? 0 : 1;
            for (size_t k = 0; k < count; ++k, p += 2) {
                const U_POINTL q = at(filled.points[p], filled.points[p + 1]);
                bounds = {std::min(bounds.left, q.x), std::min(bounds.top, q.y), std::max(bounds.right, q.x),
                          std::max(bounds.bottom, q.y)};
                if (step == VectorShape::Step::Move) m_out.Add(Uemf().U_EMRMOVETOEX_set(q));
                else run.push_back(q);
            }
            if (step == VectorShape::Step::Close) m_out.Add(Uemf().U_EMRCLOSEFIGURE_set());
        }
        flush();
        m_out.Add(Uemf().U_EMRENDPATH_set());
        m_out.Add(Uemf().U_EMRFILLPATH_set(bounds.left <= bounds.right ? bounds : kNoBounds));
        m_out.Release(brush);
    }

    // A stroke as the rectangles of its segments (curves flattened), each as wide as the stroke
    // and turned the same way, so that filled by the nonzero rule they make the stroke. A segment
    // reaches half the width beyond a corner it shares, which fills the corner's outside; at the
    // open ends of a figure a butt cap ends where the segment ends, other caps half the width beyond.
    static VectorShape Widened(const VectorShape& shape, double scale) {
        VectorShape out;
        out.color = shape.color;
        const double half = std::max(shape.width, 0.0) / 2;
        if (!(half > 0) || scale <= 0) return out;
        std::vector<std::vector<double>> figures;  // x, y pairs; a closed figure ends at its start
        std::vector<bool> closed;
        size_t p = 0;
        for (VectorShape::Step step : shape.steps) {
            switch (step) {
                case VectorShape::Step::Move:
                    figures.push_back({shape.points[p], shape.points[p + 1]});
                    closed.push_back(false);
                    p += 2;
                    break;
                case VectorShape::Step::Line:
                    if (figures.empty()) figures.push_back({shape.points[p], shape.points[p + 1]}), closed.push_back(false);
                    figures.back().insert(figures.back().end(), {shape.points[p], shape.points[p + 1]});
                    p += 2;
                    break;
                case VectorShape::Step::Curve: {
                    if (figures.empty()) figures.push_back({shape.points[p], shape.points[p + 1]}), closed.push_back(false);
                    std::vector<double>& figure = figures.back();
                    const double x0 = figure[figure.size() - 2], y0 = figure.back();
                    const double* c = &shape.points[p];
                    constexpr int kPieces = 16;
                    for (int k = 1; k <= kPieces; ++k) {
                        const double t = double(k) / kPieces, u = 1 - t;
                        figure.push_back(u * u * u * x0 + 3 * u * u * t * c[0] + 3 * u * t * t * c[2] + t * t * t * c[4]);
                        figure.push_back(u * u * u * y0 + 3 * u * u * t * c[1] + 3 * u * t * t * c[3] + t * t * t * c[5]);
                    }
                    p += 6;
                    break;
                }
                case VectorShape::Step::Close:
                    if (!figures.empty()) {
                        std::vector<double>& figure = figures.back();
                        figure.insert(figure.end(), {figure[0], figure[1]});
                        closed.back() = true;
                        // The next figure starts where this one started.
                        figures.push_back({figure[0], figure[1]});
                        closed.push_back(false);
                    }
                    break;
            }
        }
        for (size_t f = 0; f < figures.size(); ++f) {
            const std::vector<double>& figure = figures[f];
            const size_t segments = figure.size() / 2 - 1;
            for (size_t k = 0; k < segments; ++k) {
                const double x0 = figure[2 * k], y0 = figure[2 * k + 1], x1 = figure[2 * k + 2], y1 = figure[2 * k + 3];
                const double length = std::hypot(x1 - x0, y1 - y0);
                if (!(length > 0)) continue;
                const double ux = (x1 - x0) / length, uy = (y1 - y0) / length;
                const bool cappedStart = k > 0 || closed[f] || shape.cap != 0;
                const bool cappedEnd = k + 1 < segments || closed[f] || shape.cap != 0;
                const double bx = x0 - (cappedStart ? ux * half : 0), by = y0 - (cappedStart ? uy * half : 0);
                const double ex = x1 + (cappedEnd ? ux * half : 0), ey = y1 + (cappedEnd ? uy * half : 0);
                const double nx = -uy * half, ny = ux * half;
                out.steps.insert(out.steps.end(), {VectorShape::Step::Move, VectorShape::Step::Line,
                                                   VectorShape::Step::Line, VectorShape::Step::Line,
                                                   VectorShape::Step::Close});
                out.points.insert(out.points.end(), {bx + nx, by + ny, ex + nx, ey + ny, ex - nx, ey - ny, bx - nx, by - ny});
            }
        }
        return out;
    }

    // A dashed stroke as its dashes: each an open figure of its own, curves flattened.
    static VectorShape Dashed(const VectorShape& shape) {
        VectorShape out = shape;
        out.steps.clear();
        out.points.clear();
        out.dashes.clear();
        double period = 0;
        for (double dash : shape.dashes) period += dash;
        // Where in the pattern a figure starts, and which dash that is.
        size_t index = 0;
        double left = 0;
        auto restart = [&] {
            double offset = std::fmod(shape.dashOffset, period);
            if (offset < 0) offset += period;
            index = 0;
            while (offset >= shape.dashes[index % shape.dashes.size()]) offset -= shape.dashes[index++ % shape.dashes.size()];
            left = shape.dashes[index % shape.dashes.size()] - offset;
        };
        double x = 0, y = 0, startX = 0, startY = 0;
        bool drawing = false;
        auto segment = [&](double tx, double ty) {
            double length = std::hypot(tx - x, ty - y);
            while (length > 0) {
                const bool on = index % 2 == 0;
                const double step = std::min(left, length);
                const double nx = x + (tx - x) * step / length, ny = y + (ty - y) * step / length;
                if (on) {
                    if (!drawing) {
                        out.steps.push_back(VectorShape::Step::Move);
                        out.points.insert(out.points.end(), {x, y});
                        drawing = true;
                    }
                    out.steps.push_back(VectorShape::Step::Line);
                    out.points.insert(out.points.end(), {nx, ny});
                }
                x = nx, y = ny;
                length -= step;
                left -= step;
                if (left <= 0) {
                    ++index;
                    left = shape.dashes[index % shape.dashes.size()];
                    drawing = false;
                }
            }
        };
        size_t p = 0;
        for (VectorShape::Step step : shape.steps) {
            switch (step) {
                case VectorShape::Step::Move:
                    x = startX = shape.points[p], y = startY = shape.points[p + 1];
                    p += 2;
                    drawing = false;
                    restart();
                    break;
                case VectorShape::Step::Line:
                    segment(shape.points[p], shape.points[p + 1]);
                    p += 2;
                    break;
                case VectorShape::Step::Curve: {
                    const double x0 = x, y0 = y;
                    const double* c = &shape.points[p];
                    constexpr int kPieces = 16;
                    for (int k = 1; k <= kPieces; ++k) {
                        const double t = double(k) / kPieces, u = 1 - t;
                        segment(u * u * u * x0 + 3 * u * u * t * c[0] + 3 * u * t * t * c[2] + t * t * t * c[4],
                                u * u * u * y0 + 3 * u * u * t * c[1] + 3 * u * t * t * c[3] + t * t * t * c[5]);
                    }
                    p += 6;
                    break;
                }
                case VectorShape::Step::Close: segment(startX, startY); break;
            }
        }
        return out;
    }

    // An image into the op's box as EMR_STRETCHDIBITS: a 24-bit bottom-up DIB over white paper.
    void Bitmap(const DrawOp& op, cairo_surface_t* surface) {
        cairo_surface_flush(surface);
        const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const size_t rowBytes = ((size_t(width) * 3 + 3) / 4) * 4;
        std::vector<char> bits(rowBytes * size_t(height), char(0xFF));
        for (int y = 0; y < height; ++y) {
            const uint32_t* src = reinterpret_cast<const uint32_t*>(data + size_t(stride) * y);
            char* dst = bits.data() + rowBytes * size_t(height - 1 - y);  // bottom-up rows
            for (int x = 0; x < width; ++x) {
                const uint32_t px = src[x];
                const unsigned alpha = px >> 24;
                // Premultiplied pixels over white paper.
                for (int k = 0; k < 3; ++k) dst[x * 3 + k] = char(((px >> (8 * k)) & 0xFF) + (255 - alpha));
            }
        }
        const U_BITMAPINFOHEADER header =
            Uemf().bitmapinfoheader_set(width, height, 1, U_BCBM_COLOR24, U_BI_RGB, uint32_t(bits.size()), 0, 0, 0, 0);
        PU_BITMAPINFO info = Uemf().bitmapinfo_set(header, nullptr);
        if (!info) return m_out.Add(nullptr);
        const U_RECTL bounds = {op.x, op.y, op.x + op.w - 1, op.y + op.h - 1};
        m_out.Add(Uemf().U_EMRSTRETCHDIBITS_set(bounds, Uemf().point32_set(op.x, op.y), Uemf().point32_set(op.w, op.h),
                                                Uemf().point32_set(0, 0), Uemf().point32_set(width, height),
                                                U_DIB_RGB_COLORS, U_SRCCOPY, info, uint32_t(bits.size()), bits.data()));
        std::free(info);
    }

    EmfRecords& m_out;
};

}  // namespace

bool WriteEmfFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight,
                  std::string* error, OutputKind kind, int32_t language) {
    if (const std::string& missing = Uemf().error; !missing.empty())
        return *error = RenderText(language, ErrorId::RenderEmfNotWritten, FileForMessage(file), missing), false;
    OutputFile out(language);
    if (!out.Open(file, error, kind)) return false;
    EmfRecords records;
    // Logical units are twips, y downwards, on a reference device of 300 dots per inch.
    constexpr double kDotsPerTwip = 300.0 / 1440;
    const U_SIZEL millimetres = Uemf().sizel_set(int32_t(std::lround(pageWidth * 25.4 / 1440)),
                                          int32_t(std::lround(pageHeight * 25.4 / 1440)));
    const U_SIZEL device = Uemf().sizel_set(int32_t(std::lround(pageWidth * kDotsPerTwip)),
                                     int32_t(std::lround(pageHeight * kDotsPerTwip)));
    records.Add(Uemf().U_EMRSETMAPMODE_set(U_MM_ANISOTROPIC));
    records.Add(Uemf().U_EMRSETWINDOWEXTEX_set(Uemf().sizel_set(pageWidth, pageHeight)));
    records.Add(Uemf().U_EMRSETVIEWPORTEXTEX_set(device));
    EmfPage emf(&records);
    std::string failure;
    bool drawn = true;
    for (auto op = page.ops.begin(); drawn && op != page.ops.end(); ++op) {
        switch (op->kind) {
            case DrawOp::Kind::Text: emf.Text(*op); break;
            case DrawOp::Kind::Line: emf.Line(*op); break;
            case DrawOp::Kind::Box: emf.Frame(*op, true); break;
            case DrawOp::Kind::Image: drawn = emf.Image(*op, language, &failure); break;
        }
    }
    if (!drawn) return *error = failure, false;
    // The frame in hundredths of a millimetre, the bounds in device pixels.
    const U_RECTL frame = {0, 0, int32_t(std::lround(pageWidth * 2540.0 / 1440)),
                           int32_t(std::lround(pageHeight * 2540.0 / 1440))};
    const U_RECTL bounds = {0, 0, device.cx - 1, device.cy - 1};
    const std::string bytes = records.Finish(bounds, frame, device, millimetres);
    if (bytes.empty()) return *error = RenderText(language, ErrorId::RenderEmfNotCompleted, FileForMessage(file)), false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.Stream()) != bytes.size()) {
        const int failed = errno ? errno : EIO;
        return *error = RenderText(language, ErrorId::RenderOutputNotWritten, FileForMessage(file),
                                   RenderSystemReason(language, failed)),
               false;
    }
    return out.Commit(error);
}

}  // namespace rechnova::reportview
