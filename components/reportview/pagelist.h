// The page display list: what a page of a document holds, drawn alike to PDF,
// PNG and EMF. Coordinates are twips from the top left corner of the page.
#pragma once

#include "reportattributes.h"
#include "reportform.h"

#include <rechnova/errortable.h>

#include <cairo.h>
#include <pango/pango.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace rechnova::reportview {

// The shapes of a vector picture for outputs that draw paths themselves (EMF): filled or
// stroked paths in the picture's units, colours over white paper. `refusal` says why a picture
// has none (something a path output cannot draw: images, patterns, masks, clips).
struct VectorShape {
    enum class Step : uint8_t { Move, Line, Curve, Close };
    std::vector<Step> steps;
    std::vector<double> points;  // x, y pairs: one for Move and Line, three for Curve
    bool fill = true;            // filled, else stroked
    bool evenOdd = false;        // the fill rule
    uint32_t color = 0;          // 0x00BBGGRR
    double width = 0;            // stroke width, in the picture's units
    int cap = 0, join = 0;       // butt, round, square; miter, round, bevel
    std::vector<double> dashes;  // on and off lengths, in the picture's units; empty: solid
    double dashOffset = 0;
};
struct VectorOutline {
    std::vector<VectorShape> shapes;
    // The message table's row of the reason, worded in the caller's language where it is told,
    // with what it names (an element, a transformation, a paint); none while there are shapes.
    ErrorId refusal{};
    std::string detail;
    bool Refused() const { return refusal != ErrorId{}; }
    void Refuse(ErrorId id, std::string what = std::string()) {
        refusal = id;
        detail = std::move(what);
    }
};

// An image read from a PNG or BMP file, held as a cairo image surface, or a vector picture
// read from an SVG or path picture file, held as a cairo recording surface (drawn as vectors
// into PDF pages).
class Picture {
public:
    Picture(std::string path, cairo_surface_t* surface);
    // A vector picture of width x height units (points of the SVG file), with the file's bytes.
    Picture(std::string path, cairo_surface_t* recording, double width, double height,
            std::vector<unsigned char> svg);
    // A vector picture of a path picture file, with its paths.
    Picture(std::string path, cairo_surface_t* recording, double width, double height, VectorOutline outline);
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
    // The paths of a vector picture, made once (empty for an image).
    const VectorOutline& Outline() const;

private:
    std::string m_path;
    cairo_surface_t* m_surface;
    bool m_vector = false;
    double m_width = 0, m_height = 0;
    std::vector<unsigned char> m_svg;
    mutable std::once_flag m_outlineOnce;
    mutable VectorOutline m_outline;
};

// Reads a PNG, BMP, SVG or path picture file (chosen by its first bytes); null with a reason in *error,
// in the module language `language` (a library's own reason quoted as it comes).
std::shared_ptr<const Picture> LoadPicture(const std::string& path, std::string* error, int32_t language = 1);
// A vector picture from the bytes of an SVG file (librsvg); null with a reason in *error (in the
// module language `language`, librsvg's own quoted as it comes).
std::shared_ptr<const Picture> ReadSvgPicture(const std::string& path, const std::vector<unsigned char>& bytes,
                                              std::string* error, int32_t language = 1);
// True when the bytes begin like an SVG file (an XML declaration or an <svg element).
bool LooksLikeSvg(const std::vector<unsigned char>& bytes);
// A vector picture from the bytes of a path picture file (the print road's own pictures,
// core/print/symbols/pathlist.h): its paths drawn straight with cairo, and the same paths for
// EMF pages, with no text read or written between; null with a reason in *error (in the module
// language `language`).
std::shared_ptr<const Picture> ReadPathPicture(const std::string& path, const std::vector<unsigned char>& bytes,
                                               std::string* error, int32_t language = 1);
// True when the bytes begin like a path picture file.
bool LooksLikePathPicture(const std::vector<unsigned char>& bytes);

struct ShapedText;  // a text's glyph runs, shaped without a PangoLayout (render.h)

// What an op is drawn with: its style and, for a text, the font family found for the style, for
// an image its picture. Held once and shared by the ops drawn alike (a table's thousands of cells
// take a few styles), so that each op carries only its place, its text and its layout.
struct OpLook {
    DrawStyle style;
    std::string family;
    std::shared_ptr<const Picture> picture;
};

struct DrawOp {
    // Each member has its initial value below: a constructor of our own spares an op made in
    // place (ops.emplace_back()) the zero-filling of all its bytes that comes first otherwise.
    DrawOp() {}

    enum class Kind : uint8_t { Text, Line, Box, Image };
    Kind kind = Kind::Text;
    bool wrap = false;       // wrap the text at the box width
    bool clip = false;       // cut what leaves the box
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::string text;        // UTF-8 with '\n' as line break
    std::shared_ptr<const OpLook> look;  // null: the default style, no family, no picture
    // The text laid out once when the op was made (shared by copies of the op); drawing
    // lays it out again where it is missing (ops read from page files).
    std::shared_ptr<PangoLayout> layout;
    // Or its glyph runs, where the text was shaped directly (plain texts: ShapeDirectly).
    std::shared_ptr<const ShapedText> shaped;

    const DrawStyle& Style() const { return look ? look->style : kDefaultLook.style; }
    const std::string& Family() const { return look ? look->family : kDefaultLook.family; }
    const Picture* Image() const { return look ? look->picture.get() : nullptr; }

private:
    static inline const OpLook kDefaultLook{};
};

// A page's ops. The copies of a page (a kept page, a page template) and a draft that draws the
// page (PdfDraft) share them, and a shared list is copied before it changes: whoever lets go of
// a page frees no ops that another holder still draws or keeps.
class OpList {
public:
    OpList() = default;
    OpList(std::vector<DrawOp> ops) : m_ops(std::make_shared<std::vector<DrawOp>>(std::move(ops))) {}  // NOLINT

    size_t size() const { return m_ops ? m_ops->size() : 0; }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return m_ops ? m_ops->capacity() : 0; }
    const DrawOp* begin() const { return m_ops ? m_ops->data() : nullptr; }
    const DrawOp* end() const { return begin() + size(); }
    const DrawOp* data() const { return begin(); }
    const DrawOp& front() const { return (*m_ops)[0]; }
    const DrawOp& back() const { return m_ops->back(); }
    const DrawOp& operator[](size_t i) const { return (*m_ops)[i]; }
    operator std::span<const DrawOp>() const { return {begin(), size()}; }  // NOLINT
    // The ops themselves, with the shared part of one holder.
    std::shared_ptr<const std::vector<DrawOp>> Share() const { return m_ops; }

    // The list to change: a list that another holder shares is copied first.
    std::vector<DrawOp>& Edit() {
        if (!m_ops)
            m_ops = std::make_shared<std::vector<DrawOp>>();
        else if (m_ops.use_count() > 1)
            m_ops = std::make_shared<std::vector<DrawOp>>(*m_ops);
        return *m_ops;
    }
    void push_back(DrawOp op) { Edit().push_back(std::move(op)); }
    DrawOp& emplace_back() { return Edit().emplace_back(); }
    void pop_back() { Edit().pop_back(); }
    // Lets go of the ops: their storage, emptied, where no other holder shares it (to be used
    // again); else nothing.
    std::vector<DrawOp> Release() {
        std::vector<DrawOp> storage;
        if (m_ops && m_ops.use_count() == 1) {
            storage = std::move(*m_ops);
            storage.clear();
        }
        m_ops.reset();
        return storage;
    }

private:
    std::shared_ptr<std::vector<DrawOp>> m_ops;
};

struct Page {
    OpList ops;
};

// An op's position and size brought into range (+-kMaxTwips, reportform.h); a style's lengths:
// margins into +-kMaxTwips, the pen width into 0..kMaxTwips, the font size into 0..kMaxFontSize
// points, the line spacing into 0..kMaxLineSpacing percent.
inline constexpr int32_t kMaxFontSize = 1000;
inline constexpr int32_t kMaxLineSpacing = 1000;
void BoundOp(DrawOp* op);
void BoundStyle(DrawStyle* style);

}  // namespace rechnova::reportview
