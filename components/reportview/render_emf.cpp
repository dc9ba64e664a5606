// EMF pages through libEMF: the same display list as GDI records. Texts are
// laid out by pango (so lines break where they do in the PDF) and written
// line by line at their baselines.
#include "render.h"

#include <rechnova/textconv.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libEMF/emf.h>
#undef min
#undef max

#include <algorithm>

namespace rechnova::reportview {

namespace {

std::vector<WCHAR> Utf16(const std::string& utf8) {
    const std::u16string units = Utf16FromUtf8(utf8);
    return std::vector<WCHAR>(units.begin(), units.end());
}

int PenKindFor(int32_t style) {
    switch (style) {
        case kPenDash: return PS_DASH;
        case kPenDot: return PS_DOT;
        case kPenDashDot: return PS_DASHDOT;
        case kPenNull: return PS_NULL;
        default: return PS_SOLID;
    }
}

class EmfPage {
public:
    explicit EmfPage(HDC dc) : m_dc(dc) {}

    void Text(const DrawOp& op) {
        if (op.style.backColor != kNoColor || op.style.borderStyle != 0) Frame(op, op.style.borderStyle != 0);
        LOGFONTW font;
        std::memset(&font, 0, sizeof font);
        double angle = op.style.rotation + op.style.textAngle / 10.0;
        font.lfHeight = -LONG(std::max(1, int(op.style.fontSize)) * 20);
        font.lfEscapement = font.lfOrientation = LONG(std::lround(angle * 10));
        font.lfWeight = op.style.bold ? FW_BOLD : FW_NORMAL;
        font.lfItalic = op.style.italic;
        font.lfUnderline = op.style.underline;
        font.lfStrikeOut = op.style.strikeout;
        font.lfCharSet = DEFAULT_CHARSET;
        std::vector<WCHAR> face = Utf16(op.family);
        face.resize(std::min<size_t>(face.size(), LF_FACESIZE - 1));
        std::copy(face.begin(), face.end(), font.lfFaceName);
        HFONT handle = CreateFontIndirectW(&font);
        HGDIOBJ old = SelectObject(m_dc, handle);
        SetTextColor(m_dc, op.style.foreColor);
        SetBkMode(m_dc, TRANSPARENT);
        SetTextAlign(m_dc, TA_BASELINE | TA_LEFT);
        double rad = angle * M_PI / 180.0, c = std::cos(rad), s = std::sin(rad);
        for (const LaidLine& line : LayOutLines(op)) {
            std::vector<WCHAR> text = Utf16(line.text);
            if (text.empty()) continue;
            // The baseline point turned with the text about the box's corner (y grows downwards).
            int x = op.x + int(std::lround(line.x * c + line.baseline * s));
            int y = op.y + int(std::lround(-line.x * s + line.baseline * c));
            ExtTextOutW(m_dc, x, y, 0, nullptr, text.data(), UINT(text.size()), nullptr);
        }
        SelectObject(m_dc, old);
        DeleteObject(handle);
    }

    void Line(const DrawOp& op) {
        if (op.style.penStyle == kPenNull) return;
        HGDIOBJ pen = Pen(op.style), old = SelectObject(m_dc, pen);
        MoveToEx(m_dc, op.x, op.y, nullptr);
        LineTo(m_dc, op.x + op.w, op.y + op.h);
        SelectObject(m_dc, old);
        DeleteObject(pen);
    }

    void Frame(const DrawOp& op, bool border) {
        HGDIOBJ pen = border && op.style.penStyle != kPenNull ? Pen(op.style) : GetStockObject(NULL_PEN);
        HGDIOBJ brush = op.style.backColor != kNoColor ? HGDIOBJ(CreateSolidBrush(op.style.backColor))
                                                       : GetStockObject(NULL_BRUSH);
        HGDIOBJ oldPen = SelectObject(m_dc, pen), oldBrush = SelectObject(m_dc, brush);
        Rectangle(m_dc, op.x, op.y, op.x + op.w, op.y + op.h);
        SelectObject(m_dc, oldPen);
        SelectObject(m_dc, oldBrush);
        if (border && op.style.penStyle != kPenNull) DeleteObject(pen);
        if (op.style.backColor != kNoColor) DeleteObject(brush);
    }

    // False with *error when the picture cannot be drawn into the page.
    bool Image(const DrawOp& op, std::string* error) {
        if (!op.picture || op.w <= 0 || op.h <= 0) return true;
        if (op.picture->IsVector()) return Vectors(op, error);
        // libEMF writes no bitmap record: a pixel marks the place, and the page's records get
        // the image when the file is complete (SpliceImages).
        m_images.push_back(StretchDibRecord(op, op.picture->Surface()));
        SetPixel(m_dc, op.x, op.y, 0);
        return true;
    }

    // The complete EMR_STRETCHDIBITS records of the page's images, in drawing order.
    const std::vector<std::vector<unsigned char>>& Images() const { return m_images; }

private:
    // A vector picture's shapes as GDI paths, filled with a brush or stroked with a geometric
    // pen, in the op's box.
    bool Vectors(const DrawOp& op, std::string* error) {
        const VectorOutline& outline = op.picture->Outline();
        if (!outline.error.empty()) {
            *error = "the picture " + op.picture->Path() + " cannot be drawn into an EMF page: " + outline.error;
            return false;
        }
        const double sx = op.w / op.picture->ExactWidth(), sy = op.h / op.picture->ExactHeight();
        auto at = [&](double x, double y) {
            return POINT{LONG(std::lround(op.x + x * sx)), LONG(std::lround(op.y + y * sy))};
        };
        const double scale = std::sqrt(sx * sy);
        for (const VectorShape& shape : outline.shapes) {
            VectorShape dashed;
            const VectorShape& drawn = shape.dashes.empty() ? shape : (dashed = Dashed(shape), dashed);
            // The brush or pen first: some readers take the one selected when the path begins.
            HGDIOBJ tool;
            if (drawn.fill) {
                tool = CreateSolidBrush(drawn.color);
            } else {
                LOGBRUSH solid = {BS_SOLID, drawn.color, 0};
                const DWORD caps[] = {PS_ENDCAP_FLAT, PS_ENDCAP_ROUND, PS_ENDCAP_SQUARE};
                const DWORD joins[] = {PS_JOIN_MITER, PS_JOIN_ROUND, PS_JOIN_BEVEL};
                const DWORD width = DWORD(std::max(1L, std::lround(drawn.width * scale)));
                tool = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | caps[drawn.cap % 3] | joins[drawn.join % 3], width, &solid,
                                    0, nullptr);
            }
            HGDIOBJ old = SelectObject(m_dc, tool);
            if (drawn.fill) SetPolyFillMode(m_dc, drawn.evenOdd ? ALTERNATE : WINDING);
            BeginPath(m_dc);
            size_t p = 0;
            for (VectorShape::Step step : drawn.steps) {
                switch (step) {
                    case VectorShape::Step::Move: {
                        POINT q = at(drawn.points[p], drawn.points[p + 1]);
                        MoveToEx(m_dc, q.x, q.y, nullptr);
                        p += 2;
                        break;
                    }
                    case VectorShape::Step::Line: {
                        POINT q = at(drawn.points[p], drawn.points[p + 1]);
                        LineTo(m_dc, q.x, q.y);
                        p += 2;
                        break;
                    }
                    case VectorShape::Step::Curve: {
                        POINT q[3];
                        for (int k = 0; k < 3; ++k, p += 2) q[k] = at(drawn.points[p], drawn.points[p + 1]);
                        PolyBezierTo(m_dc, q, 3);
                        break;
                    }
                    case VectorShape::Step::Close: CloseFigure(m_dc); break;
                }
            }
            EndPath(m_dc);
            if (drawn.fill)
                FillPath(m_dc);
            else
                StrokePath(m_dc);
            SelectObject(m_dc, old);
            DeleteObject(tool);
        }
        return true;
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

    // EMR_STRETCHDIBITS of an image into the op's box: a 24-bit bottom-up DIB over white paper.
    static std::vector<unsigned char> StretchDibRecord(const DrawOp& op, cairo_surface_t* surface) {
        cairo_surface_flush(surface);
        const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const size_t rowBytes = ((size_t(width) * 3 + 3) / 4) * 4;
        constexpr size_t kFixed = 80, kInfo = 40;
        std::vector<unsigned char> record(kFixed + kInfo + rowBytes * size_t(height), 0xFF);
        unsigned char* bits = record.data() + kFixed + kInfo;
        for (int y = 0; y < height; ++y) {
            const uint32_t* src = reinterpret_cast<const uint32_t*>(data + size_t(stride) * y);
            unsigned char* dst = bits + rowBytes * size_t(height - 1 - y);  // bottom-up rows
            for (int x = 0; x < width; ++x) {
                const uint32_t px = src[x];
                const unsigned alpha = px >> 24;
                // Premultiplied pixels over white paper.
                for (int k = 0; k < 3; ++k) dst[x * 3 + k] = (unsigned char)(((px >> (8 * k)) & 0xFF) + (255 - alpha));
            }
        }
        size_t at = 0;
        auto put = [&](uint32_t value) {
            std::memcpy(record.data() + at, &value, 4);
            at += 4;
        };
        put(0x51);  // EMR_STRETCHDIBITS
        put(uint32_t(record.size()));
        // The destination's bounds in logical units, inclusive.
        put(uint32_t(op.x)), put(uint32_t(op.y)), put(uint32_t(op.x + op.w - 1)), put(uint32_t(op.y + op.h - 1));
        put(uint32_t(op.x)), put(uint32_t(op.y));   // xDest, yDest
        put(0), put(0);                              // xSrc, ySrc
        put(uint32_t(width)), put(uint32_t(height)); // cxSrc, cySrc
        put(uint32_t(kFixed)), put(uint32_t(kInfo)); // offBmiSrc, cbBmiSrc
        put(uint32_t(kFixed + kInfo)), put(uint32_t(rowBytes * size_t(height)));
        put(DIB_RGB_COLORS);
        put(SRCCOPY);
        put(uint32_t(op.w)), put(uint32_t(op.h));  // cxDest, cyDest
        // BITMAPINFOHEADER
        put(uint32_t(kInfo));
        put(uint32_t(width)), put(uint32_t(height));
        put(1 | (24u << 16));  // planes, bits per pixel
        put(BI_RGB);
        put(uint32_t(rowBytes * size_t(height)));
        put(0), put(0), put(0), put(0);  // resolution, colours
        return record;
    }

    HGDIOBJ Pen(const DrawStyle& style) {
        return CreatePen(PenKindFor(style.penStyle), style.penWidth > 0 ? style.penWidth : 15, style.borderColor);
    }

    HDC m_dc;
    std::vector<std::vector<unsigned char>> m_images;
};

// The metafile as libEMF wrote it, with the marker pixel of each image (EMR_SETPIXELV; the
// page draws no other pixels) replaced by the image's record, and the header's byte and
// record counts set to match.
bool SpliceImages(const unsigned char* data, size_t size, const std::vector<std::vector<unsigned char>>& images,
                  std::string* bytes) {
    auto u32 = [&](size_t at) {
        uint32_t value;
        std::memcpy(&value, data + at, 4);
        return value;
    };
    bytes->clear();
    bytes->reserve(size);
    size_t next = 0;
    uint32_t records = 0;
    for (size_t at = 0; at + 8 <= size;) {
        const uint32_t type = u32(at), length = u32(at + 4);
        if (length < 8 || length % 4 != 0 || length > size - at) return false;
        if (type == 15 /* EMR_SETPIXELV */) {
            if (next == images.size()) return false;
            bytes->append(reinterpret_cast<const char*>(images[next].data()), images[next].size());
            ++next;
        } else {
            bytes->append(reinterpret_cast<const char*>(data + at), length);
        }
        ++records;
        at += length;
    }
    if (next != images.size() || bytes->size() < 56 || bytes->size() > UINT32_MAX) return false;
    const uint32_t total = uint32_t(bytes->size());
    std::memcpy(bytes->data() + 48, &total, 4);    // nBytes
    std::memcpy(bytes->data() + 52, &records, 4);  // nRecords
    return true;
}

}  // namespace

bool WriteEmfFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight,
                  std::string* error, OutputKind kind) {
    OutputFile out;
    if (!out.Open(file, error, kind)) return false;
    // libEMF writes into memory; the images are put in before the file is written.
    char* written = nullptr;
    size_t writtenSize = 0;
    FILE* memory = open_memstream(&written, &writtenSize);
    if (!memory) return *error = "no memory for the EMF " + file, false;
    struct Release {
        FILE*& stream;
        char*& buffer;
        ~Release() {
            if (stream) std::fclose(stream);
            std::free(buffer);
        }
    } release{memory, written};
    // The frame in hundredths of a millimetre.
    RECT frame = {0, 0, LONG(std::lround(pageWidth * 2540.0 / 1440)), LONG(std::lround(pageHeight * 2540.0 / 1440))};
    std::vector<WCHAR> description = Utf16(std::string("Rechnova") + '\0' + "page" + '\0');
    description.push_back(0);
    HDC dc = CreateEnhMetaFileWithFILEW(0, memory, &frame, description.data());
    if (!dc) return *error = "cannot start the EMF " + file, false;
    // Logical units are twips, y downwards; the device is the reference device of the metafile.
    int pxPerMmX = GetDeviceCaps(dc, HORZRES), mmX = GetDeviceCaps(dc, HORZSIZE);
    int pxPerMmY = GetDeviceCaps(dc, VERTRES), mmY = GetDeviceCaps(dc, VERTSIZE);
    double dotsX = mmX > 0 && pxPerMmX > 0 ? double(pxPerMmX) / mmX : 300 / 25.4;
    double dotsY = mmY > 0 && pxPerMmY > 0 ? double(pxPerMmY) / mmY : 300 / 25.4;
    SetMapMode(dc, MM_ANISOTROPIC);
    SetWindowExtEx(dc, pageWidth, pageHeight, nullptr);
    SetViewportExtEx(dc, int(std::lround(pageWidth / 56.69291338582677 * dotsX)),
                     int(std::lround(pageHeight / 56.69291338582677 * dotsY)), nullptr);
    EmfPage emf(dc);
    std::string failure;
    bool drawn = true;
    for (auto op = page.ops.begin(); drawn && op != page.ops.end(); ++op) {
        switch (op->kind) {
            case DrawOp::Kind::Text: emf.Text(*op); break;
            case DrawOp::Kind::Line: emf.Line(*op); break;
            case DrawOp::Kind::Box: emf.Frame(*op, true); break;
            case DrawOp::Kind::Image: drawn = emf.Image(*op, &failure); break;
        }
    }
    HENHMETAFILE metafile = CloseEnhMetaFileWithFILE(dc);
    if (!metafile) return *error = "cannot complete the EMF " + file, false;
    DeleteEnhMetaFile(metafile);
    if (!drawn) return *error = failure, false;
    const bool flushed = std::fclose(memory) == 0;
    memory = nullptr;
    std::string bytes;
    if (!flushed || !SpliceImages(reinterpret_cast<const unsigned char*>(written), writtenSize, emf.Images(), &bytes))
        return *error = "cannot complete the EMF " + file, false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.Stream()) != bytes.size())
        return *error = "cannot write the EMF " + file, false;
    return out.Commit(error);
}

}  // namespace rechnova::reportview
