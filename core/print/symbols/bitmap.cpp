// BMP files: the Windows bitmap layout (file header, 40-byte info header,
// rows padded to four bytes, blue-green-red order).
#include "print/symbols/bitmap.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <rechnova/sysutil.h>

namespace rechnova::print {

namespace {

// Decodes BMP files into RGB rasters, encodes such rasters again and scales one raster into
// another. ReadBmp checks sizes, header and palette before it touches a pixel, decodes into a
// local Bitmap and moves that into the caller's only after the last row, so a failed read leaves
// the caller's raster as it was. WriteBmp builds the whole file in memory and passes it to
// WriteBytes. The raster keeps its top row first, so both directions swap red with blue and turn
// the row order where the file runs bottom-up.
constexpr int kMaxSide = 30000;
// The largest BMP file read: the slip artwork is a few megabytes.
constexpr size_t kMaxFileBytes = 128u << 20;

// The top byte is cast before its shift because p[3] promotes to a signed int, which a byte of 128
// or more shifted by 24 would overflow.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

Bitmap::Bitmap(int w, int h, uint8_t fill)
    : width(w), height(h), rgb(static_cast<size_t>(w) * h * 3, fill) {}

void Bitmap::Fill(uint8_t value) { std::fill(rgb.begin(), rgb.end(), value); }

// Walks the target's pixels and looks up the source pixel for each, so enlarging leaves no gaps.
// An image 2 pixels wide drawn 5 wide takes source columns 0, 0, 0, 1, 1.
void Bitmap::DrawScaled(const Bitmap& image, int x, int y, int w, int h) {
    if (image.width <= 0 || image.height <= 0 || w <= 0 || h <= 0) return;
    // With y = -3 the loop starts at dy = 3. The source row is still computed from the full h, so
    // clipping cuts the picture without shifting or rescaling it.
    for (int dy = std::max(0, -y); dy < h && y + dy < height; ++dy) {
        const int sy = static_cast<int>(static_cast<int64_t>(dy) * image.height / h);
        for (int dx = std::max(0, -x); dx < w && x + dx < width; ++dx) {
            const int sx = static_cast<int>(static_cast<int64_t>(dx) * image.width / w);
            std::copy_n(image.Pixel(sx, sy), 3, Pixel(x + dx, y + dy));
        }
    }
}

bool ReadBmp(const std::string& path, Bitmap& out) {
    // Only a regular file of bounded size, never a device or a FIFO.
    std::vector<uint8_t> file;
    int error = 0;
    if (!sys::ReadRegularFile(path, kMaxFileBytes, &file, &error)) return false;
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') return false;
    const uint32_t offset = U32(&file[10]);
    const uint32_t headerSize = U32(&file[14]);
    if (headerSize < 40 || 14 + static_cast<size_t>(headerSize) > file.size()) return false;
    const int32_t width = static_cast<int32_t>(U32(&file[18]));
    const int32_t rawHeight = static_cast<int32_t>(U32(&file[22]));
    const int bits = U16(&file[28]);
    const uint32_t compression = U32(&file[30]);
    const bool topDown = rawHeight < 0;
    // Widened before the negation, since the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const int64_t height = topDown ? -static_cast<int64_t>(rawHeight) : rawHeight;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    if (!(compression == 0 || (compression == 3 && bits == 32))) return false;
    if (bits != 1 && bits != 8 && bits != 24 && bits != 32) return false;

    std::vector<const uint8_t*> palette;
    if (bits <= 8) {
        uint32_t colours = U32(&file[46]);
        // A count of 0 stands for the full palette: 256 colours at 8 bits, 2 at 1 bit. A larger
        // count than the depth can index is reduced to that.
        if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
        const size_t start = 14 + headerSize;
        if (start + colours * 4 > file.size()) return false;
        // These pointers lead into `file`, which must not be resized while the palette is in use.
        for (uint32_t i = 0; i < colours; ++i) palette.push_back(&file[start + i * 4]);
    }
    // Rows are rounded up to whole 32-bit words: 10 pixels at 24 bits are 240 bits, (240 + 31) /
    // 32 = 8 words, 32 bytes.
    const size_t rowBytes = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    // The offset is tested first so that the subtraction cannot wrap. The row loop relies on this
    // check and reads its source bytes without another.
    if (offset > file.size() || rowBytes * height > file.size() - offset) return false;

    Bitmap bitmap(width, static_cast<int>(height));
    const int32_t ppm = static_cast<int32_t>(U32(&file[38]));
    // Pixels per metre to dots per inch: 2835 * 0.0254 = 72.009, so 72. A missing or negative
    // resolution counts as 96.
    bitmap.dpi = ppm > 0 ? static_cast<int>(std::lround(ppm * 0.0254)) : 96;
    for (int64_t row = 0; row < height; ++row) {
        const uint8_t* src = &file[offset + rowBytes * row];
        const int y = static_cast<int>(topDown ? row : height - 1 - row);
        for (int x = 0; x < width; ++x) {
            const uint8_t* bgr;
            if (bits == 24 || bits == 32) {
                bgr = src + x * (bits / 8);
            } else {
                // At 1 bit the leftmost pixel is the highest bit: x = 10 reads bit 5 of src[1].
                const unsigned index = bits == 8 ? src[x] : (src[x / 8] >> (7 - x % 8)) & 1u;
                // A palette may hold fewer colours than the depth can index, so an index past its
                // end fails the read.
                if (index >= palette.size()) return false;
                bgr = palette[index];
            }
            uint8_t* dst = bitmap.Pixel(x, y);
            dst[0] = bgr[2];
            dst[1] = bgr[1];
            dst[2] = bgr[0];
        }
    }
    out = std::move(bitmap);
    return true;
}

bool WriteBmp(const Bitmap& bitmap, const std::string& path) {
    if (bitmap.width <= 0 || bitmap.height <= 0) {
        errno = 0;
        return false;
    }
    const size_t rowBytes = ((static_cast<size_t>(bitmap.width) * 3 + 3) / 4) * 4;
    const size_t imageBytes = rowBytes * bitmap.height;
    // 96 dpi becomes 3780 pixels per metre, which ReadBmp rounds back to 96.
    const uint32_t ppm = static_cast<uint32_t>(std::lround(bitmap.dpi / 0.0254));
    std::vector<uint8_t> out;
    out.reserve(54 + imageBytes);
    out.push_back('B');
    out.push_back('M');
    Put32(out, static_cast<uint32_t>(54 + imageBytes));
    Put32(out, 0);
    Put32(out, 54);
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(bitmap.width));
    Put32(out, static_cast<uint32_t>(bitmap.height));
    Put16(out, 1);
    Put16(out, 24);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(imageBytes));
    Put32(out, ppm);
    Put32(out, ppm);
    Put32(out, 0);
    Put32(out, 0);
    // The height is written as a positive number, which means the bottom row comes first.
    for (int y = bitmap.height - 1; y >= 0; --y) {
        const size_t start = out.size();
        for (int x = 0; x < bitmap.width; ++x) {
            const uint8_t* p = bitmap.Pixel(x, y);
            out.push_back(p[2]);
            out.push_back(p[1]);
            out.push_back(p[0]);
        }
        // Pads the row with zeros to rowBytes: 10 pixels give 30 bytes and two of padding.
        out.resize(start + rowBytes, 0);
    }
    return WriteBytes(path, out.data(), out.size());
}

bool WriteBytes(const std::string& path, const void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const char* at = static_cast<const char*>(data);
    int error = 0;
    for (size_t left = size; left > 0 && !error;) {
        const ssize_t n = ::write(fd, at, left);
        // Interrupted before a byte was written: `at` and `left` still hold, so the same write is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it is reported as a full disk instead of
            // looping forever.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        at += n;
        left -= size_t(n);
    }
    // Closing can report a write error that was delayed. An earlier error takes precedence, and an
    // interrupted close is not counted as a failure.
    if (::close(fd) != 0 && !error && errno != EINTR) error = errno;
    if (!error) return true;
    ::unlink(path.c_str());
    // Set after the unlink, which may itself change errno.
    errno = error;
    return false;
}

}  // namespace rechnova::print
