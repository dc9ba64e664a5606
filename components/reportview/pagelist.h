// The page display list: what a page of a document holds, drawn alike to PDF,
// PNG and EMF. Coordinates are twips from the top left corner of the page.
#pragma once

#include "reportattributes.h"
#include "reportform.h"

#include <cairo.h>
#include <pango/pango.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rechnova::reportview {

// An image read from a PNG or BMP file, held as a cairo image surface, or a vector picture
// read from an SVG file, held as a cairo recording surface (drawn as vectors into PDF pages).
class Picture {
public:
    Picture(std::string path, cairo_surface_t* surface);
    // A vector picture of width x height units (points of the SVG file).
    Picture(std::string path, cairo_surface_t* recording, double width, double height);
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    const std::string& Path() const { return m_path; }
    cairo_surface_t* Surface() const { return m_surface; }
    bool IsVector() const { return m_vector; }
    int Width() const;
    int Height() const;
    // The size to scale from: pixels of an image, the exact size of a vector picture.
    double ExactWidth() const { return m_vector ? m_width : Width(); }
    double ExactHeight() const { return m_vector ? m_height : Height(); }
    // The picture as pixels, for outputs that take only rasters (EMF): the image itself, or
    // the vector picture drawn once at kVectorRasterDpi.
    cairo_surface_t* Raster() const;

private:
    std::string m_path;
    cairo_surface_t* m_surface;
    bool m_vector = false;
    double m_width = 0, m_height = 0;
    mutable std::once_flag m_rasterOnce;
    mutable cairo_surface_t* m_raster = nullptr;
};

// The resolution at which a vector picture is turned into pixels where an output needs them.
inline constexpr int kVectorRasterDpi = 300;

// Reads a PNG, BMP or SVG file (chosen by its first bytes); null with a reason in *error.
std::shared_ptr<const Picture> LoadPicture(const std::string& path, std::string* error);
// A vector picture from the bytes of an SVG file (librsvg); null with a reason in *error.
std::shared_ptr<const Picture> ReadSvgPicture(const std::string& path, const std::vector<unsigned char>& bytes,
                                              std::string* error);
// True when the bytes begin like an SVG file (an XML declaration or an <svg element).
bool LooksLikeSvg(const std::vector<unsigned char>& bytes);

struct DrawOp {
    enum class Kind { Text, Line, Box, Image };
    Kind kind = Kind::Text;
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::string text;        // UTF-8 with '\n' as line break
    bool wrap = false;       // wrap the text at the box width
    bool clip = false;       // cut what leaves the box
    DrawStyle style;
    std::string family;      // the font family found for the style (texts)
    std::shared_ptr<const Picture> picture;
    // The text laid out once when the op was made (shared by copies of the op); drawing
    // lays it out again where it is missing (ops read from page files).
    std::shared_ptr<PangoLayout> layout;
};

struct Page {
    std::vector<DrawOp> ops;
};

// An op's position, size and the lengths of its style brought into range: position, size
// and margins into +-kMaxTwips (reportform.h), the pen width into 0..kMaxTwips, the font size into
// 0..kMaxFontSize points, the line spacing into 0..kMaxLineSpacing percent.
inline constexpr int32_t kMaxFontSize = 1000;
inline constexpr int32_t kMaxLineSpacing = 1000;
void BoundOp(DrawOp* op);

}  // namespace rechnova::reportview
