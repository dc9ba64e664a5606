// A 24-bit RGB raster with BMP reading and writing and nearest-neighbour
// drawing: what the payment part and the symbol page are composed with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rechnova::print {

struct Bitmap {
    int width = 0;
    int height = 0;
    int dpi = 96;
    std::vector<uint8_t> rgb;  // width * height * 3, rows from the top

    Bitmap() = default;
    Bitmap(int w, int h, uint8_t fill = 255);

    uint8_t* Pixel(int x, int y) { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
    const uint8_t* Pixel(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }

    // Fills the whole raster with one grey value.
    void Fill(uint8_t value);
    // Draws `image` scaled into the rectangle x, y, w, h with nearest-neighbour
    // sampling; parts outside this raster are clipped.
    void DrawScaled(const Bitmap& image, int x, int y, int w, int h);
};

// Reads an uncompressed BMP file of 24 or 32 bits per pixel, or of 1 or 8 bits
// with a palette, bottom-up or top-down. False for a missing, unreadable or
// other kind of file.
[[nodiscard]] bool ReadBmp(const std::string& path, Bitmap& out);

// Writes a 24-bit bottom-up BMP file at the raster's resolution. False when
// the file cannot be written (errno then says why; 0 for an empty raster); a
// partial file is removed.
[[nodiscard]] bool WriteBmp(const Bitmap& bitmap, const std::string& path);

// Writes the bytes as the file (created 0666 less the umask, or emptied). False
// when it cannot be created or written whole: errno then says why, and a
// partial file is removed.
[[nodiscard]] bool WriteBytes(const std::string& path, const void* data, size_t size);

}  // namespace rechnova::print
