// The modules of a two-dimensional symbol (QR code, DataMatrix) and the ways
// out of it: a BMP file, a PNG file, or vectors on a cairo context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace rechnova::print {

// A grid of dark and light modules, row by row from the top left; no quiet zone.
struct SymbolMatrix {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> dark;  // width * height entries, 1 = dark

    bool IsDark(int x, int y) const { return dark[static_cast<size_t>(y) * width + x] != 0; }
};

// Writes the symbol as a 24-bit BMP file with `modulePixels` pixels per module
// and `quietModules` light modules around it, black on white, at `dpi`, with
// `extraRows` white pixel rows added at the bottom. False when the file cannot
// be written (errno then says why; 0 for a symbol or sizes refused; a partial
// file is removed).
[[nodiscard]] bool WriteSymbolBmp(const SymbolMatrix& symbol, int modulePixels, int quietModules,
                                  int dpi, const std::string& path, int extraRows = 0);

// Writes the symbol as a PNG file, as WriteSymbolBmp.
[[nodiscard]] bool WriteSymbolPng(const SymbolMatrix& symbol, int modulePixels, int quietModules,
                                  const std::string& path);

// Fills the dark modules as rectangles into the square or rectangle at x, y of
// the given width and height, in the context's user units; the modules take the
// whole rectangle. Rows of adjacent dark modules are drawn as one rectangle.
void DrawSymbol(cairo_t* cr, const SymbolMatrix& symbol, double x, double y, double width, double height);

}  // namespace rechnova::print
