// EMF pages through libEMF: the same display list as GDI records. Texts are
// laid out by pango (so lines break where they do in the PDF) and written
// line by line at their baselines.
#include "render.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <libEMF/emf.h>
#undef min
#undef max

#include <algorithm>

namespace rechnova::reportview {

namespace {

std::vector<WCHAR> Utf16(const std::string& utf8) {
    std::vector<WCHAR> out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        uint32_t cp = 0xFFFD;
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (n == 1 && c < 0x80) cp = c;
        else if (n > 1 && i + n <= utf8.size()) {
            cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(WCHAR(0xD800 + (cp >> 10)));
            out.push_back(WCHAR(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(WCHAR(cp));
        }
    }
    return out;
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

    void Image(const DrawOp& op) {
        if (!op.picture || op.w <= 0 || op.h <= 0) return;
        // EMF pages take pixels: a vector picture is drawn as its raster.
        cairo_surface_t* surface = op.picture->Raster();
        cairo_surface_flush(surface);
        int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
        int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        size_t rowBytes = ((size_t(width) * 3 + 3) / 4) * 4;
        std::vector<unsigned char> bits(rowBytes * height, 0xFF);
        for (int y = 0; y < height; ++y) {
            const uint32_t* src = reinterpret_cast<const uint32_t*>(data + size_t(stride) * y);
            unsigned char* dst = &bits[rowBytes * (height - 1 - y)];  // bottom-up rows
            for (int x = 0; x < width; ++x) {
                uint32_t px = src[x];
                unsigned alpha = px >> 24;
                // Premultiplied pixels over white paper.
                for (int k = 0; k < 3; ++k) dst[x * 3 + k] = (unsigned char)(((px >> (8 * k)) & 0xFF) + (255 - alpha));
            }
        }
        BITMAPINFO info;
        std::memset(&info, 0, sizeof info);
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
        info.bmiHeader.biSizeImage = DWORD(bits.size());
        StretchDIBits(m_dc, op.x, op.y, op.w, op.h, 0, 0, width, height, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY);
    }

private:
    HGDIOBJ Pen(const DrawStyle& style) {
        return CreatePen(PenKindFor(style.penStyle), style.penWidth > 0 ? style.penWidth : 15, style.borderColor);
    }

    HDC m_dc;
};

}  // namespace

bool WriteEmfFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight,
                  std::string* error, OutputKind kind) {
    OutputFile out;
    if (!out.Open(file, error, kind)) return false;
    // The frame in hundredths of a millimetre.
    RECT frame = {0, 0, LONG(std::lround(pageWidth * 2540.0 / 1440)), LONG(std::lround(pageHeight * 2540.0 / 1440))};
    std::vector<WCHAR> description = Utf16(std::string("Rechnova") + '\0' + "page" + '\0');
    description.push_back(0);
    HDC dc = CreateEnhMetaFileWithFILEW(0, out.Stream(), &frame, description.data());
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
    for (const DrawOp& op : page.ops) {
        switch (op.kind) {
            case DrawOp::Kind::Text: emf.Text(op); break;
            case DrawOp::Kind::Line: emf.Line(op); break;
            case DrawOp::Kind::Box: {
                DrawOp frameOp = op;
                emf.Frame(frameOp, true);
                break;
            }
            case DrawOp::Kind::Image: emf.Image(op); break;
        }
    }
    HENHMETAFILE metafile = CloseEnhMetaFileWithFILE(dc);
    if (!metafile) return *error = "cannot complete the EMF " + file, false;
    DeleteEnhMetaFile(metafile);
    return out.Commit(error);
}

}  // namespace rechnova::reportview
