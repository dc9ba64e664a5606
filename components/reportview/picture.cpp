// Images for the pages: PNG through cairo, BMP (uncompressed, 1 to 32 bits) read here.
#include "pagelist.h"
#include "rendertext.h"

#include <rechnova/sysutil.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace rechnova::reportview {

// Turns the bytes of a picture file into a shared, unchanging Picture that owns one cairo surface.
// LoadPicture reads the whole file into memory, picks a reader by the first bytes and wraps the
// surface that a PNG or BMP yields, while path and SVG pictures come from their readers ready
// made. A reader that fails gives null and a bare reason, which LoadPicture sets into the message
// that names the path. The pixel count of a PNG or BMP is held against kMaxPixels before its
// surface is made.
Picture::Picture(std::string path, cairo_surface_t* surface) : m_path(std::move(path)), m_surface(surface) {}
Picture::~Picture() { cairo_surface_destroy(m_surface); }
// A vector picture's size is rounded to the nearest whole unit (10.5 gives 11); ExactWidth keeps
// the fraction for scaling.
int Picture::Width() const { return m_vector ? int(std::lround(m_width)) : cairo_image_surface_get_width(m_surface); }
int Picture::Height() const { return m_vector ? int(std::lround(m_height)) : cairo_image_surface_get_height(m_surface); }

namespace {

// The largest image drawn (pixels): an A4 page at 600 dpi is about 35 million.
constexpr uint64_t kMaxPixels = 64u << 20;
// The largest image file read (bytes): such a page as an uncompressed 24-bit BMP is about 100 MB.
constexpr size_t kMaxImageBytes = 128u << 20;

// Little-endian, with no bounds check: the caller makes sure that at + 3 lies inside the bytes.
// The top byte is widened first, since a byte of 0x80 or more shifted by 24 would not fit an int.
uint32_t U32(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t U16(const std::vector<unsigned char>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

cairo_surface_t* ReadBmp(const std::vector<unsigned char>& b, std::string* error, int32_t language) {
    // 14 bytes of file header and 40 of info header: the fixed offsets read below all lie within
    // them.
    if (b.size() < 54) return *error = RenderText(language, ErrorId::RenderBmpTruncated), nullptr;
    uint32_t offset = U32(b, 10), headerSize = U32(b, 14);
    int32_t width = int32_t(U32(b, 18)), height = int32_t(U32(b, 22));
    uint16_t bits = U16(b, 28);
    uint32_t compression = U32(b, 30), colours = U32(b, 46);
    // The lower bound on height also keeps the negation for `rows` in range, and the product is
    // taken in 64 bits so that it cannot wrap.
    if (headerSize < 40 || width <= 0 || height == 0 || height < -30000 ||
        uint64_t(width) * uint64_t(height < 0 ? -int64_t(height) : height) > kMaxPixels)
        return *error = RenderText(language, ErrorId::RenderBmpSize), nullptr;
    if (compression != 0 && !(compression == 3 && bits == 32))
        return *error = RenderText(language, ErrorId::RenderBmpCompressed), nullptr;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return *error = RenderText(language, ErrorId::RenderBmpDepth), nullptr;
    bool bottomUp = height > 0;
    int rows = bottomUp ? height : -height;
    // Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, so (120 + 31) / 32
    // = 4 units, 16 bytes.
    size_t stride = ((size_t(width) * bits + 31) / 32) * 4;
    // The offset is checked first, so the subtraction cannot wrap below zero.
    if (offset > b.size() || b.size() - offset < stride * rows) return *error = RenderText(language, ErrorId::RenderBmpTruncated), nullptr;
    std::vector<uint32_t> palette;
    if (bits <= 8) {
        // A count of 0 stands for the full table: 16 entries at 4 bits.
        size_t count = colours ? colours : (1u << bits);
        size_t at = 14 + headerSize;
        // The table must end before the pixels, whose offset is known to lie in the file, so the
        // reads below stay inside the bytes.
        if (count > 256 || at + count * 4 > offset) return *error = RenderText(language, ErrorId::RenderBmpPalette), nullptr;
        for (size_t i = 0; i < count; ++i, at += 4)
            palette.push_back(0xFF000000u | (b[at + 2] << 16) | (b[at + 1] << 8) | b[at]);
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, rows);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return *error = RenderText(language, ErrorId::RenderNoMemory), nullptr;
    }
    // cairo wants a flush before its pixels are written directly and a mark_dirty after.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    int outStride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < rows; ++y) {
        // A bottom-up file stores the last row first: of 3 rows, y = 0 takes stored row 2.
        const unsigned char* src = &b[offset + stride * (bottomUp ? rows - 1 - y : y)];
        uint32_t* dst = reinterpret_cast<uint32_t*>(data + size_t(outStride) * y);
        for (int x = 0; x < width; ++x) {
            uint32_t px = 0xFF000000u;
            switch (bits) {
                case 1: case 4: case 8: {
                    size_t bit = size_t(x) * bits;
                    // The leftmost pixel sits in the highest bits: at 4 bits, x = 3 starts at bit
                    // 12, so byte 1 is shifted by 8 - 4 - 4 = 0 and its low half is the index.
                    unsigned index = (src[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                    // A palette may be shorter than the depth allows; an index past its end is
                    // drawn black.
                    px = index < palette.size() ? palette[index] : 0xFF000000u;
                    break;
                }
                case 24: px |= (src[x * 3 + 2] << 16) | (src[x * 3 + 1] << 8) | src[x * 3]; break;
                // The fourth byte is left out, so the pixel stays opaque.
                case 32: px |= (src[x * 4 + 2] << 16) | (src[x * 4 + 1] << 8) | src[x * 4]; break;
            }
            dst[x] = px;
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

struct PngReader {
    const std::vector<unsigned char>* bytes;
    size_t at;
    static cairo_status_t Read(void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<PngReader*>(closure);
        // `at` never passes the size, so the difference cannot wrap; a file that ends early
        // becomes a read error.
        if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
    }
};

}  // namespace

std::shared_ptr<const Picture> LoadPicture(const std::string& path, std::string* error, int32_t language) {
    // Only a regular file of bounded size: a form may name a device or a FIFO.
    std::vector<unsigned char> bytes;
    int cause = 0;
    if (!sys::ReadRegularFile(path, kMaxImageBytes, &bytes, &cause)) {
        const std::string why = cause == EINVAL || cause == EISDIR ? RenderText(language, ErrorId::RenderImageNotRegular)
                                : cause == EFBIG ? RenderText(language, ErrorId::RenderImageTooLarge)
                                                 : RenderSystemReason(language, cause);
        return *error = RenderText(language, ErrorId::RenderImageNotOpened, path, why), nullptr;
    }
    cairo_surface_t* surface = nullptr;
    std::shared_ptr<const Picture> picture;
    std::string reason;
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
        // The size from the header chunk, before any pixel memory is taken.
        auto be32 = [&](size_t at) {
            return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
        };
        // Width and height follow the 8-byte signature and the chunk's length and type, at 16 and
        // 20, so 24 bytes must be there.
        if (bytes.size() < 24 || uint64_t(be32(16)) * be32(20) > kMaxPixels) {
            reason = RenderText(language, ErrorId::RenderImagePngSize);
        } else {
            PngReader reader{&bytes, 0};
            surface = cairo_image_surface_create_from_png_stream(&PngReader::Read, &reader);
            // On failure cairo returns an error surface, not null; it is destroyed and cleared so
            // that no Picture is made of it below.
            if (const cairo_status_t status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS) {
                // cairo's own text is English: a file it cannot decode is damaged, or memory ran out.
                reason = RenderText(language, status == CAIRO_STATUS_NO_MEMORY ? ErrorId::RenderNoMemory
                                                                               : ErrorId::RenderPngDamaged);
                cairo_surface_destroy(surface);
                surface = nullptr;
            }
        }
    } else if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
        surface = ReadBmp(bytes, &reason, language);
    } else if (LooksLikePathPicture(bytes)) {
        picture = ReadPathPicture(path, bytes, &reason, language);
    } else if (LooksLikeSvg(bytes)) {
        picture = ReadSvgPicture(path, bytes, &reason, language);
    } else {
        reason = RenderText(language, ErrorId::RenderImageUnknownFormat);
    }
    // The Picture takes over the surface and destroys it in its destructor.
    if (surface) picture = std::make_shared<const Picture>(path, surface);
    if (!picture) *error = RenderText(language, ErrorId::RenderImageNotRead, path, reason);
    return picture;
}

}  // namespace rechnova::reportview
