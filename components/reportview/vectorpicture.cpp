// Vector pictures: SVG files read with librsvg into cairo recording surfaces.
// Drawn onto a PDF page they stay vectors; a PNG page replays them at its own
// resolution; EMF pages take the raster made once at kVectorRasterDpi.
#include "pagelist.h"

#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rechnova::reportview {

namespace {

// The largest raster made of a vector picture (pixels), as for images read from files.
constexpr double kMaxRasterPixels = double(64u << 20);
// The largest side of a vector picture (its own units): far beyond any page.
constexpr double kMaxVectorSide = 1e5;

}  // namespace

Picture::Picture(std::string path, cairo_surface_t* recording, double width, double height)
    : m_path(std::move(path)), m_surface(recording), m_vector(true), m_width(width), m_height(height) {}

cairo_surface_t* Picture::Raster() const {
    if (!m_vector) return m_surface;
    std::call_once(m_rasterOnce, [this] {
        double scale = kVectorRasterDpi / 72.0;
        const double pixels = double(m_width) * m_height * scale * scale;
        if (pixels > kMaxRasterPixels) scale *= std::sqrt(kMaxRasterPixels / pixels);
        const int w = std::max(1, int(std::ceil(m_width * scale)));
        const int h = std::max(1, int(std::ceil(m_height * scale)));
        cairo_surface_t* raster = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(raster);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, m_surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(raster);
        m_raster = raster;
    });
    return m_raster;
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

std::shared_ptr<const Picture> ReadSvgPicture(const std::string& path, const std::vector<unsigned char>& bytes,
                                              std::string* error) {
    const std::string what = "cannot read the image " + path + ": ";
    GError* failure = nullptr;
    // From memory, without a base file: references to other files are not followed.
    RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), gsize(bytes.size()), &failure);
    if (!handle) {
        *error = what + (failure ? failure->message : "not an SVG file");
        if (failure) g_error_free(failure);
        return nullptr;
    }
    rsvg_handle_set_dpi(handle, 72);  // lengths in points, like the cairo surfaces that write SVG
    double width = 0, height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || !(width > 0) || !(height > 0) ||
        width > kMaxVectorSide || height > kMaxVectorSide) {
        g_object_unref(handle);
        *error = what + "an SVG picture needs a width and a height of its own";
        return nullptr;
    }
    cairo_rectangle_t extents = {0, 0, width, height};
    cairo_surface_t* recording = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(recording);
    RsvgRectangle viewport = {0, 0, width, height};
    const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &failure);
    const bool ok = drawn && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    g_object_unref(handle);
    if (!ok) {
        *error = what + (failure ? failure->message : "the SVG picture cannot be drawn");
        if (failure) g_error_free(failure);
        cairo_surface_destroy(recording);
        return nullptr;
    }
    return std::make_shared<const Picture>(path, recording, width, height);
}

}  // namespace rechnova::reportview
