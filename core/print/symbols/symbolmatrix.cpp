// Symbol modules to BMP, PNG and cairo vectors.
#include "print/symbols/symbolmatrix.h"

#include "print/symbols/bitmap.h"
#include "print/symbols/pathlist.h"

#include <cairo.h>

#include <cstdio>

namespace rechnova::print {

namespace {

// Draws a module grid either as pixels or as cairo rectangles. Rasterise fills a white bitmap
// module by module for WriteSymbolBmp, while WriteSymbolPng sets up a white cairo surface and
// leaves the modules to DrawSymbol, which also serves callers with a context of their own. Quiet
// modules are scaled like the symbol's, but extra rows are plain pixels: 10 modules with 2 quiet
// modules at 3 pixels and 5 extra rows give 42 by 47 pixels.
Bitmap Rasterise(const SymbolMatrix& symbol, int modulePixels, int quietModules, int extraRows) {
    const int w = (symbol.width + 2 * quietModules) * modulePixels;
    const int h = (symbol.height + 2 * quietModules) * modulePixels + extraRows;
    Bitmap bitmap(w, h, 255);
    for (int y = 0; y < symbol.height; ++y)
        for (int x = 0; x < symbol.width; ++x) {
            if (!symbol.IsDark(x, y)) continue;
            for (int py = 0; py < modulePixels; ++py)
                for (int px = 0; px < modulePixels; ++px) {
                    uint8_t* p = bitmap.Pixel((x + quietModules) * modulePixels + px,
                                              (y + quietModules) * modulePixels + py);
                    p[0] = p[1] = p[2] = 0;
                }
        }
    return bitmap;
}

}  // namespace

bool WriteSymbolBmp(const SymbolMatrix& symbol, int modulePixels, int quietModules, int dpi,
                    const std::string& path, int extraRows) {
    if (symbol.width <= 0 || modulePixels <= 0 || quietModules < 0 || extraRows < 0 || extraRows > 30000) {
        // Callers read errno after a false result; clearing it keeps an older error from passing
        // for the reason.
        errno = 0;
        return false;
    }
    Bitmap bitmap = Rasterise(symbol, modulePixels, quietModules, extraRows);
    bitmap.dpi = dpi;
    return WriteBmp(bitmap, path);
}

bool WriteSymbolPng(const SymbolMatrix& symbol, int modulePixels, int quietModules, const std::string& path) {
    if (symbol.width <= 0 || modulePixels <= 0 || quietModules < 0) return false;
    const int w = (symbol.width + 2 * quietModules) * modulePixels;
    const int h = (symbol.height + 2 * quietModules) * modulePixels;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Each module covers a whole number of pixels here, so without antialiasing its edges stay
    // purely black or white.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    DrawSymbol(cr, symbol, quietModules * modulePixels, quietModules * modulePixels,
               symbol.width * modulePixels, symbol.height * modulePixels);
    cairo_destroy(cr);
    // A surface that could not be created carries its error along and fails here too, so this
    // check covers both cases.
    const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!ok) std::remove(path.c_str());
    return ok;
}

void DrawSymbol(cairo_t* cr, const SymbolMatrix& symbol, double x, double y, double width, double height) {
    // Also guards the divisions below against a zero size.
    if (symbol.width <= 0 || symbol.height <= 0) return;
    const double mw = width / symbol.width;
    const double mh = height / symbol.height;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int row = 0; row < symbol.height; ++row) {
        int col = 0;
        while (col < symbol.width) {
            if (!symbol.IsDark(col, row)) {
                ++col;
                continue;
            }
            // A run ends at a light module or the row's end; testing the column first keeps IsDark
            // from reading into the next row. Dark, dark, light, dark at a module width of 4 gives
            // rectangles at 0 (width 8) and 12 (width 4).
            const int start = col;
            while (col < symbol.width && symbol.IsDark(col, row)) ++col;
            cairo_rectangle(cr, x + start * mw, y + row * mh, (col - start) * mw, mh);
        }
    }
    // The rectangles have only been added to the path so far; the whole symbol is filled in one
    // go.
    FillPath(cr);
    cairo_restore(cr);
}

}  // namespace rechnova::print
