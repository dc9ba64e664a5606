// Texts through pango, lines, boxes and images through cairo; PDF and PNG files.
#include "render.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdlib.h>
#include <string_view>
#include <strings.h>
#include <unistd.h>

namespace rechnova::reportview {

namespace {

constexpr double kTwipsPerPoint = 20.0;
constexpr int32_t kThinPen = 15;  // twips: about one pixel at 96 dpi

// Fonts beside the library (the OCR-B of coding lines) join the fonts that fontconfig knows;
// a test program finds them in the library folder beside its own, an installed
// copy in the system component folder (<prefix>/lib/rechnova) one level up. Each folder
// that is there is added once (fontconfig reads every font of an added folder; in the build
// tree the first two names are the same folder).
void EnsureFonts() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string folder = sys::ModuleFolder(reinterpret_cast<const void*>(&EnsureFonts));
        std::vector<std::string> added;
        for (const std::string& name : {folder + "/fonts", folder + "/../lib/fonts", folder + "/../fonts"}) {
            char* real = realpath(name.c_str(), nullptr);
            if (!real) continue;
            const std::string dir = real;
            std::free(real);
            if (std::find(added.begin(), added.end(), dir) != added.end()) continue;
            added.push_back(dir);
            FcConfigAppFontAddDir(nullptr, reinterpret_cast<const FcChar8*>(dir.c_str()));
        }
    });
}

void SetColor(cairo_t* cr, uint32_t color) {
    cairo_set_source_rgb(cr, (color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0, ((color >> 16) & 0xFF) / 255.0);
}

// Layout settings that make measuring and drawing agree on every surface.
void TuneContext(PangoContext* context) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
}

PangoContext* MeasureContext() {
    thread_local struct Holder {
        PangoContext* context;
        Holder() {
            EnsureFonts();
            context = pango_font_map_create_context(pango_cairo_font_map_get_default());
            TuneContext(context);
        }
        ~Holder() { g_object_unref(context); }
    } holder;
    return holder.context;
}

struct LayoutFree {
    void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutFree>;

int32_t InnerWidth(const DrawStyle& style, int32_t width) {
    return ClampTwips(int64_t(width) - 2 * int64_t(style.marginHorz));
}

LayoutPtr NewLayout(PangoContext* context, const DrawStyle& style, const std::string& family, const std::string& text,
                    int32_t innerWidth, bool wrap) {
    LayoutPtr layout(pango_layout_new(context));
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, family.c_str());
    pango_font_description_set_absolute_size(font, std::max(1, int(style.fontSize)) * kTwipsPerPoint * PANGO_SCALE);
    pango_font_description_set_weight(font, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(font, style.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout.get(), font);
    pango_font_description_free(font);
    if (style.underline || style.strikeout) {
        PangoAttrList* list = pango_attr_list_new();
        if (style.underline) pango_attr_list_insert(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (style.strikeout) pango_attr_list_insert(list, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout.get(), list);
        pango_attr_list_unref(list);
    }
    if (wrap && innerWidth > 0) {
        pango_layout_set_width(layout.get(), innerWidth * PANGO_SCALE);
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    switch (style.align) {
        case kAlignRight: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT); break;
        case kAlignCenter: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER); break;
        case kAlignJustify: pango_layout_set_justify(layout.get(), TRUE); break;
        default: break;
    }
    if (style.lineSpacing > 0 && style.lineSpacing != 100)
        pango_layout_set_line_spacing(layout.get(), float(style.lineSpacing) / 100.0f);
    pango_layout_set_text(layout.get(), text.c_str(), int(text.size()));
    return layout;
}

// The horizontal shift of an unwrapped text for its alignment inside the box.
int32_t AlignShift(PangoLayout* layout, const DrawStyle& style, int32_t innerWidth, bool wrap) {
    if (wrap || innerWidth <= 0 || style.align == kAlignLeft || style.align == kAlignJustify) return 0;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    double width = double(logical.width) / PANGO_SCALE;
    double free = innerWidth - width;
    return int32_t(std::lround(style.align == kAlignRight ? free : free / 2));
}

double Angle(const DrawStyle& style) { return (style.rotation + style.textAngle / 10.0) * M_PI / 180.0; }

void StrokePen(cairo_t* cr, const DrawStyle& style) {
    double width = style.penWidth > 0 ? style.penWidth : kThinPen;
    cairo_set_line_width(cr, width);
    double dash[2];
    switch (style.penStyle) {
        case kPenDash: dash[0] = 4 * width; dash[1] = 2 * width; cairo_set_dash(cr, dash, 2, 0); break;
        case kPenDot: dash[0] = width; dash[1] = width; cairo_set_dash(cr, dash, 2, 0); break;
        case kPenDashDot: {
            double pattern[4] = {4 * width, width, width, width};
            cairo_set_dash(cr, pattern, 4, 0);
            break;
        }
        default: cairo_set_dash(cr, nullptr, 0, 0); break;
    }
    SetColor(cr, style.borderColor);
    cairo_stroke(cr);
}

// The background and frame of an op's box; a box op has its frame whatever its border style.
void DrawFrame(cairo_t* cr, const DrawOp& op) {
    const DrawStyle& style = op.Style();
    if (style.backColor != kNoColor) {
        cairo_rectangle(cr, 0, 0, op.w, op.h);
        SetColor(cr, style.backColor);
        cairo_fill(cr);
    }
    if ((style.borderStyle != 0 || op.kind == DrawOp::Kind::Box) && style.penStyle != kPenNull) {
        cairo_rectangle(cr, 0, 0, op.w, op.h);
        StrokePen(cr, style);
    }
}

void DrawImage(cairo_t* cr, const DrawOp& op) {
    const Picture* picture = op.Image();
    if (!picture || op.w <= 0 || op.h <= 0) return;
    const double pw = picture->ExactWidth(), ph = picture->ExactHeight();
    if (pw <= 0 || ph <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, op.x, op.y);
    cairo_scale(cr, double(op.w) / pw, double(op.h) / ph);
    cairo_set_source_surface(cr, picture->Surface(), 0, 0);
    // Symbols are module grids: no smoothing between their pixels (a vector picture has none).
    if (!picture->IsVector()) cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, pw, ph);
    cairo_fill(cr);
    cairo_restore(cr);
}

// Pango's renderer sums positions in int; a text beyond about a million twips wraps there, and
// so it does here (without the undefined behaviour of a signed overflow).
int32_t Wrapping(int64_t value) { return int32_t(uint32_t(uint64_t(value))); }

// What pango's cairo renderer (pango_cairo_show_layout) would show of a layout, worked out
// once and kept with the layout (its texts repeat across a document): per run the font, the
// run's place relative to the layout's origin, and per glyph its offset in the run, with the
// text clusters. Not plain (drawn by pango itself): attributes (underline, strikeout),
// glyphs that pango draws as boxes, right-to-left or vertical runs, fonts cairo cannot use.
struct GlyphPlan {
    // Pango units throughout (exact in a double once divided by PANGO_SCALE).
    struct Glyph {
        uint32_t index;
        int32_t x, y;  // pango's position + x_offset in the run, and y_offset
    };
    struct Run {
        cairo_scaled_font_t* font;
        int32_t x, y;  // the run's base relative to the layout's origin, as pango's renderer has it
        size_t firstGlyph, glyphCount, firstCluster, clusterCount;
        int textOffset, textLength;
    };
    bool plain = true;
    int logicalWidth = 0;  // pango units
    std::vector<Run> runs;
    std::vector<Glyph> glyphs;
    std::vector<cairo_text_cluster_t> clusters;
};

GlyphPlan* MakePlan(PangoLayout* layout) {
    auto plan = std::make_unique<GlyphPlan>();
    PangoRectangle extents;
    pango_layout_get_extents(layout, nullptr, &extents);
    plan->logicalWidth = extents.width;
    if (pango_layout_get_attributes(layout)) plan->plain = false;
    const char* text = pango_layout_get_text(layout);
    PangoLayoutIter* iter = plan->plain ? pango_layout_get_iter(layout) : nullptr;
    if (iter) {
        do {
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(iter, nullptr, &logical);
            const int lineX = logical.x, lineY = pango_layout_iter_get_baseline(iter);
            int xOff = 0;
            for (GSList* l = line->runs; plan->plain && l; l = l->next) {
                PangoGlyphItem* run = static_cast<PangoGlyphItem*>(l->data);
                const PangoItem* item = run->item;
                const PangoGlyphString* glyphs = run->glyphs;
                if ((item->analysis.level & 1) || (item->analysis.flags & PANGO_ANALYSIS_FLAG_CENTERED_BASELINE) ||
                    item->analysis.extra_attrs || !PANGO_IS_CAIRO_FONT(item->analysis.font)) {
                    plan->plain = false;
                    break;
                }
                cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(item->analysis.font));
                if (!font || cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) {
                    plan->plain = false;
                    break;
                }
                const int width = pango_glyph_string_get_width(run->glyphs);
                xOff = Wrapping(int64_t(xOff) + run->start_x_offset);
                GlyphPlan::Run planned{font,
                                       Wrapping(int64_t(lineX) + xOff),
                                       Wrapping(int64_t(lineY) - run->y_offset),
                                       plan->glyphs.size(), 0, plan->clusters.size(), 0, item->offset, item->length};
                // As pango_cairo_renderer_show_text_glyphs: empty glyphs take their width only.
                int position = 0;
                for (int i = 0; i < glyphs->num_glyphs; ++i) {
                    const PangoGlyphInfo& gi = glyphs->glyphs[i];
                    if (gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG) plan->plain = false;
                    if (gi.glyph != PANGO_GLYPH_EMPTY)
                        plan->glyphs.push_back({gi.glyph, Wrapping(int64_t(position) + gi.geometry.x_offset),
                                                gi.geometry.y_offset});
                    position = Wrapping(int64_t(position) + gi.geometry.width);
                }
                // As pango_cairo_renderer_draw_glyph_item: one cluster per pango cluster, empty
                // glyphs not counted.
                PangoGlyphItemIter clusters;
                if (pango_glyph_item_iter_init_start(&clusters, run, text)) {
                    do {
                        int count = clusters.end_glyph - clusters.start_glyph;
                        for (int i = clusters.start_glyph; i < clusters.end_glyph; ++i)
                            if (glyphs->glyphs[i].glyph == PANGO_GLYPH_EMPTY) --count;
                        plan->clusters.push_back({clusters.end_index - clusters.start_index, count});
                    } while (pango_glyph_item_iter_next_cluster(&clusters));
                }
                planned.glyphCount = plan->glyphs.size() - planned.firstGlyph;
                planned.clusterCount = plan->clusters.size() - planned.firstCluster;
                plan->runs.push_back(planned);
                xOff = Wrapping(int64_t(xOff) + width + run->end_x_offset);
            }
        } while (plan->plain && pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
    }
    if (!plan->plain) {
        plan->runs.clear();
        plan->glyphs.clear();
        plan->clusters.clear();
    }
    GlyphPlan* kept = plan.release();
    static const GQuark quark = g_quark_from_static_string("rechnova-glyph-plan");
    g_object_set_qdata_full(G_OBJECT(layout), quark, kept, [](gpointer data) { delete static_cast<GlyphPlan*>(data); });
    return kept;
}

const GlyphPlan& PlanOf(PangoLayout* layout) {
    static const GQuark quark = g_quark_from_static_string("rechnova-glyph-plan");
    if (auto* plan = static_cast<GlyphPlan*>(g_object_get_qdata(G_OBJECT(layout), quark))) return *plan;
    return *MakePlan(layout);
}

// The horizontal shift of an unwrapped text for its alignment inside the box (AlignShift of
// a planned layout).
int32_t PlannedAlignShift(const GlyphPlan& plan, const DrawStyle& style, int32_t innerWidth, bool wrap) {
    if (wrap || innerWidth <= 0 || style.align == kAlignLeft || style.align == kAlignJustify) return 0;
    double width = double(plan.logicalWidth) / PANGO_SCALE;
    double free = innerWidth - width;
    return int32_t(std::lround(style.align == kAlignRight ? free : free / 2));
}

}  // namespace

// A text shaped directly, without a PangoLayout (see ShapeDirectly): the plan that drawing takes,
// and the logical height of its lines.
struct ShapedText {
    GlyphPlan plan;
    int32_t height = 0;  // pango units
    // Held for the runs: the text may be drawn after the thread that shaped it has ended.
    cairo_scaled_font_t* font = nullptr;
    ShapedText() = default;
    ShapedText(const ShapedText&) = delete;
    ShapedText& operator=(const ShapedText&) = delete;
    ~ShapedText() { cairo_scaled_font_destroy(font); }
};

namespace {

// The plan of an op's text: shaped directly or from its layout; null when it has neither.
const GlyphPlan* PlanOf(const DrawOp& op) {
    if (op.shaped) return &op.shaped->plan;
    return op.layout ? &PlanOf(op.layout.get()) : nullptr;
}

// Appends the glyphs of one run of a plan whose layout origin is at (originX, originY), its
// clusters and its text, as pango's cairo renderer would show them.
void AppendRun(const GlyphPlan& plan, const GlyphPlan::Run& run, double originX, double originY, const char* text,
               std::vector<cairo_glyph_t>* glyphs, std::vector<cairo_text_cluster_t>* clusters, std::string* runText) {
    const double baseX = originX + double(run.x) / PANGO_SCALE, baseY = originY + double(run.y) / PANGO_SCALE;
    for (size_t i = run.firstGlyph; i < run.firstGlyph + run.glyphCount; ++i) {
        const GlyphPlan::Glyph& g = plan.glyphs[i];
        glyphs->push_back({g.index, baseX + double(g.x) / PANGO_SCALE, g.y ? baseY + double(g.y) / PANGO_SCALE : baseY});
    }
    clusters->insert(clusters->end(), plan.clusters.begin() + std::ptrdiff_t(run.firstCluster),
                     plan.clusters.begin() + std::ptrdiff_t(run.firstCluster + run.clusterCount));
    runText->append(text + run.textOffset, size_t(run.textLength));
}

// The glyph runs of consecutive texts in one font and one color, shown by one cairo call.
// A PDF surface records, analyses and writes every call with its clip, source and extents;
// drawing a page's texts run by run through pango's renderer made hundreds of such calls per
// page. Glyph positions and text clusters are those of pango's cairo renderer (GlyphPlan), and
// the paint order stays: a text that the batch cannot take is drawn after the batch is shown.
// The buffers are the thread's, kept from page to page and document to document.
class GlyphBatch {
public:
    explicit GlyphBatch(cairo_t* cr);
    ~GlyphBatch() { Clear(); }
    GlyphBatch(const GlyphBatch&) = delete;
    GlyphBatch& operator=(const GlyphBatch&) = delete;

    // True when the op's text went into the batch; false (nothing added) when it needs pango's
    // renderer: rotated, clipped or framed, or a layout that is not plain.
    bool Add(const DrawOp& op);
    void Flush();

private:
    struct Storage {
        std::vector<cairo_glyph_t> glyphs;
        std::string text;
        std::vector<cairo_text_cluster_t> clusters;
    };
    static Storage& Buffers() {
        thread_local Storage storage;
        return storage;
    }
    void Clear() {
        m_buffers.glyphs.clear();
        m_buffers.text.clear();
        m_buffers.clusters.clear();
    }

    // The layout's origin for a move to (x, y) in the op's box, as pango's renderer takes it.
    void Origin(const DrawOp& op, double x, double y, double* originX, double* originY);

    cairo_t* m_cr;
    Storage& m_buffers;
    cairo_scaled_font_t* m_font = nullptr;
    uint32_t m_color = 0;
    cairo_matrix_t m_page{};     // the context's matrix: the page's
    cairo_matrix_t m_inverse{};  // its inverse as cairo holds it once the matrix was set back
    bool m_computable = false;   // Origin may work the point out itself (see there)
    int m_state = 0;             // 0: through cairo, 1: the next point checked against cairo's, 2: computed
};

namespace {

// A device coordinate in cairo's 24.8 fixed point (rounded half to even, as cairo rounds it) and
// back.
double ThroughFixedPoint(double value) {
    const double shifted = value + double(int64_t(1) << 44) * 1.5;
    uint64_t bits = 0;
    std::memcpy(&bits, &shifted, sizeof bits);
    return double(int32_t(uint32_t(bits))) / 256.0;
}

}  // namespace

GlyphBatch::GlyphBatch(cairo_t* cr) : m_cr(cr), m_buffers(Buffers()) {
    cairo_get_matrix(cr, &m_page);
    double offsetX = 0, offsetY = 0, scaleX = 1, scaleY = 1;
    cairo_surface_t* target = cairo_get_target(cr);
    cairo_surface_get_device_offset(target, &offsetX, &offsetY);
    cairo_surface_get_device_scale(target, &scaleX, &scaleY);
    const bool identity = m_page.xx == 1 && m_page.yx == 0 && m_page.xy == 0 && m_page.yy == 1 && m_page.x0 == 0 &&
                          m_page.y0 == 0;
    m_computable = !identity && offsetX == 0 && offsetY == 0 && scaleX == 1 && scaleY == 1;
}

// Pango's renderer takes the current point after a move in the op's box: cairo translates its
// matrix to the box (and its inverse with it, step by step), converts the point to device space
// in 24.8 fixed point and reads it back through the inverse. Six calls per text; once cairo has
// set the page's matrix back (which inverts it anew), every further point is worked out here
// with cairo's own matrix functions in the same steps, checked once against cairo's answer and
// left to cairo where they differ or where the device has an offset or scale of its own.
void GlyphBatch::Origin(const DrawOp& op, double x, double y, double* originX, double* originY) {
    cairo_matrix_t move, box;
    cairo_matrix_init_translate(&move, op.x, op.y);
    cairo_matrix_multiply(&box, &move, &m_page);
    const bool moved = std::memcmp(&box, &m_page, sizeof box) != 0;
    double computedX = 0, computedY = 0;
    if (moved && m_state > 0) {
        cairo_matrix_t back, boxInverse;
        cairo_matrix_init_translate(&back, -op.x, -op.y);
        cairo_matrix_multiply(&boxInverse, &m_inverse, &back);
        computedX = x;
        computedY = y;
        cairo_matrix_transform_point(&box, &computedX, &computedY);
        computedX = ThroughFixedPoint(computedX);
        computedY = ThroughFixedPoint(computedY);
        cairo_matrix_transform_point(&boxInverse, &computedX, &computedY);
        if (m_state == 2) {
            *originX = computedX;
            *originY = computedY;
            return;
        }
    }
    cairo_translate(m_cr, op.x, op.y);
    cairo_move_to(m_cr, x, y);
    cairo_get_current_point(m_cr, originX, originY);
    cairo_new_path(m_cr);
    cairo_set_matrix(m_cr, &m_page);
    if (!moved || !m_computable) return;
    if (m_state == 0) {
        m_inverse = m_page;
        if (cairo_matrix_invert(&m_inverse) == CAIRO_STATUS_SUCCESS) m_state = 1;
    } else {
        const bool same = std::memcmp(originX, &computedX, sizeof computedX) == 0 &&
                          std::memcmp(originY, &computedY, sizeof computedY) == 0;
        m_state = same ? 2 : 0;
        m_computable = same;
    }
}

bool GlyphBatch::Add(const DrawOp& op) {
    const DrawStyle& style = op.Style();
    if (Angle(style) != 0 || (op.clip && op.w > 0 && op.h > 0)) return false;
    if (style.backColor != kNoColor || (style.borderStyle != 0 && style.penStyle != kPenNull)) return false;
    const GlyphPlan* plan = PlanOf(op);
    if (!plan || !plan->plain) return false;

    const int32_t inner = InnerWidth(style, op.w);
    double originX = 0, originY = 0;
    Origin(op, style.marginHorz + PlannedAlignShift(*plan, style, inner, op.wrap), style.marginVert, &originX,
           &originY);

    const char* text = op.layout ? pango_layout_get_text(op.layout.get()) : op.text.c_str();
    for (const GlyphPlan::Run& run : plan->runs) {
        if ((!m_buffers.glyphs.empty() || !m_buffers.text.empty()) &&
            (run.font != m_font || style.foreColor != m_color))
            Flush();
        m_font = run.font;
        m_color = style.foreColor;
        AppendRun(*plan, run, originX + op.x, originY + op.y, text, &m_buffers.glyphs, &m_buffers.clusters,
                  &m_buffers.text);
    }
    return true;
}

void GlyphBatch::Flush() {
    if (m_buffers.glyphs.empty() && m_buffers.text.empty()) return;
    cairo_save(m_cr);
    SetColor(m_cr, m_color);
    cairo_set_scaled_font(m_cr, m_font);
    cairo_show_text_glyphs(m_cr, m_buffers.text.data(), int(m_buffers.text.size()), m_buffers.glyphs.data(),
                           int(m_buffers.glyphs.size()), m_buffers.clusters.data(), int(m_buffers.clusters.size()),
                           cairo_text_cluster_flags_t(0));
    cairo_restore(m_cr);
    Clear();
}

void DrawText(cairo_t* cr, PangoContext* context, const DrawOp& op) {
    const DrawStyle& style = op.Style();
    cairo_save(cr);
    cairo_translate(cr, op.x, op.y);
    if (double angle = Angle(style)) cairo_rotate(cr, -angle);
    if (op.clip && op.w > 0 && op.h > 0) {
        cairo_rectangle(cr, 0, 0, op.w, op.h);
        cairo_clip(cr);
    }
    DrawFrame(cr, op);
    int32_t inner = InnerWidth(style, op.w);
    SetColor(cr, style.foreColor);
    if (op.shaped) {
        // The runs that pango's renderer would show of the text's layout, one call each.
        const GlyphPlan& plan = op.shaped->plan;
        cairo_move_to(cr, style.marginHorz + PlannedAlignShift(plan, style, inner, op.wrap), style.marginVert);
        double originX = 0, originY = 0;
        cairo_get_current_point(cr, &originX, &originY);
        cairo_new_path(cr);
        std::vector<cairo_glyph_t> glyphs;
        std::vector<cairo_text_cluster_t> clusters;
        std::string text;
        for (const GlyphPlan::Run& run : plan.runs) {
            glyphs.clear();
            clusters.clear();
            text.clear();
            AppendRun(plan, run, originX, originY, op.text.c_str(), &glyphs, &clusters, &text);
            cairo_set_scaled_font(cr, run.font);
            cairo_show_text_glyphs(cr, text.data(), int(text.size()), glyphs.data(), int(glyphs.size()),
                                   clusters.data(), int(clusters.size()), cairo_text_cluster_flags_t(0));
        }
        cairo_restore(cr);
        return;
    }
    std::shared_ptr<PangoLayout> layout = op.layout;
    if (!layout) {
        pango_cairo_update_context(cr, context);
        layout.reset(NewLayout(context, style, op.Family(), op.text, inner, op.wrap).release(), g_object_unref);
    }
    cairo_move_to(cr, style.marginHorz + AlignShift(layout.get(), style, inner, op.wrap), style.marginVert);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

// Room in the heap for cairo's page streams while a PDF is written. cairo compresses each
// page's content in a stream of its own, whose compressor takes about 270 KB and frees it at
// the page's end; where that memory is the top of the heap, glibc (by default) gives it back
// to the system at the free and the next page faults it in again, a few hundred pages of
// memory per PDF page (in a process with other threads each give-back also interrupts every
// CPU they ran on). A block held for the document above about 1 MB of freed room keeps the
// room inside the heap, where the pages' compressors find it in turn beside what else a page
// takes meanwhile (in a fresh process 384 KB were not enough: the first print's pages still
// gave the heap top back 120 times); at the end the block goes and the room with it. The
// process's allocator settings are not touched.
class HeapRoom {
public:
    HeapRoom() {
        void* blocks[kBlocks];
        for (void*& block : blocks) block = std::malloc(kBlockSize);
        m_kept = *std::max_element(std::begin(blocks), std::end(blocks), std::less<void*>());
        for (void* block : blocks)
            if (block != m_kept) std::free(block);
    }
    ~HeapRoom() { std::free(m_kept); }
    HeapRoom(const HeapRoom&) = delete;
    HeapRoom& operator=(const HeapRoom&) = delete;

private:
    // Below glibc's smallest threshold for blocks of their own mappings (128 KB).
    static constexpr size_t kBlocks = 12, kBlockSize = 96 << 10;
    void* m_kept = nullptr;
};

cairo_status_t WriteToStream(void* closure, const unsigned char* data, unsigned int length) {
    return fwrite(data, 1, length, static_cast<FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                          : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

std::string NormalizeLineBreaks(std::string text) {
    // Most texts have neither: they are taken as they are.
    if (text.find('\r') == std::string::npos && text.find("{\\par}") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 6, "{\\par}") == 0) {
            out += '\n';
            i += 5;
        } else if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void BoundOp(DrawOp* op) {
    op->x = ClampTwips(op->x);
    op->y = ClampTwips(op->y);
    op->w = ClampTwips(op->w);
    op->h = ClampTwips(op->h);
}

void BoundStyle(DrawStyle* style) {
    style->marginHorz = ClampTwips(style->marginHorz);
    style->marginVert = ClampTwips(style->marginVert);
    style->penWidth = std::clamp(style->penWidth, 0, kMaxTwips);
    style->fontSize = std::clamp(style->fontSize, 0, kMaxFontSize);
    style->lineSpacing = std::clamp(style->lineSpacing, 0, kMaxLineSpacing);
}

bool FontInstalled(const std::string& family) {
    EnsureFonts();
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known.find(family);
    if (it != known.end()) return it->second;
    bool found = false;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (match) {
        FcChar8* name = nullptr;
        for (int i = 0; !found && FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i)
            found = strcasecmp(reinterpret_cast<const char*>(name), family.c_str()) == 0;
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    known[family] = found;
    return found;
}

namespace {

// The logical height of a layout in twips, rounded up.
int32_t LogicalHeight(PangoLayout* layout) {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return int32_t(std::ceil(double(logical.height) / PANGO_SCALE));
}

int32_t LayoutHeight(PangoLayout* layout, const DrawStyle& style) {
    return ClampTwips(LogicalHeight(layout) + 2 * int64_t(style.marginVert));
}

}  // namespace

int32_t TextHeight(const DrawStyle& style, const std::string& family, const std::string& text, int32_t width,
                   bool wrap) {
    if (!wrap) {
        // Lines of equal height: the same for every text of as many lines in this style.
        size_t lines = 1 + size_t(std::count(text.begin(), text.end(), '\n'));
        std::string key = family + '\0' + std::to_string(style.fontSize) + '/' + std::to_string(style.bold) +
                          std::to_string(style.italic) + '/' + std::to_string(style.lineSpacing) + '/' +
                          std::to_string(style.marginVert) + '/' + std::to_string(lines);
        thread_local std::map<std::string, int32_t> heights;
        auto it = heights.find(key);
        if (it != heights.end()) return it->second;
        std::string sample(2 * lines - 1, '\n');
        for (size_t i = 0; i < sample.size(); i += 2) sample[i] = 'X';
        LayoutPtr layout = NewLayout(MeasureContext(), style, family, sample, 0, false);
        return heights[key] = LayoutHeight(layout.get(), style);
    }
    // An empty text still takes the height of one line.
    LayoutPtr layout = NewLayout(MeasureContext(), style, family, text.empty() ? " " : text, InnerWidth(style, width),
                                 wrap);
    return LayoutHeight(layout.get(), style);
}

namespace {

// ---------------------------------------------------------------- texts shaped directly

// A font of the direct road: the font that pango lays out a text of the style in when the font
// has all its characters (pango's first font for the style), its harfbuzz font, cairo's scaled
// font, what pango shapes with (the language of a Latin and of a common run, the font's
// features) and the metrics of one line: all taken from pango once per style.
struct DirectFont {
    PangoFont* font = nullptr;  // held
    hb_font_t* hb = nullptr;    // the font's own
    cairo_scaled_font_t* scaled = nullptr;
    hb_language_t latin = nullptr, common = nullptr;
    std::vector<hb_feature_t> features;
    int lineHeight = 0, baseline = 0;  // pango units
    ~DirectFont() {
        if (font) g_object_unref(font);
    }
};

// The first item of a one-line layout of `text` in the style, or null.
const PangoItem* FirstItem(PangoLayout* layout) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
    if (!line || !line->runs) return nullptr;
    return static_cast<PangoGlyphItem*>(line->runs->data)->item;
}

// The direct font of a style, made on first use; null when the style's texts go through pango.
const DirectFont* DirectFontOf(const DrawStyle& style, const std::string& family) {
    thread_local std::unordered_map<std::string, std::unique_ptr<DirectFont>> fonts;
    thread_local std::string key;
    const int32_t numbers[] = {std::max(1, int(style.fontSize)), (style.bold ? 1 : 0) | (style.italic ? 2 : 0)};
    key.assign(reinterpret_cast<const char*>(numbers), sizeof numbers);
    key += family;
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second.get();

    DrawStyle plain;
    plain.fontSize = style.fontSize;
    plain.bold = style.bold;
    plain.italic = style.italic;
    auto font = std::make_unique<DirectFont>();
    LayoutPtr latin = NewLayout(MeasureContext(), plain, family, "A", 0, false);
    LayoutPtr common = NewLayout(MeasureContext(), plain, family, "0", 0, false);
    const PangoItem* a = FirstItem(latin.get());
    const PangoItem* c = FirstItem(common.get());
    if (a && c && a->analysis.font == c->analysis.font && PANGO_IS_CAIRO_FONT(a->analysis.font) &&
        a->analysis.script == PANGO_SCRIPT_LATIN && c->analysis.script == PANGO_SCRIPT_COMMON) {
        font->font = PANGO_FONT(g_object_ref(a->analysis.font));
        font->hb = pango_font_get_hb_font(font->font);
        font->scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font->font));
        font->latin = hb_language_from_string(pango_language_to_string(a->analysis.language), -1);
        font->common = hb_language_from_string(pango_language_to_string(c->analysis.language), -1);
        hb_feature_t features[32];
        guint count = 0;
        pango_font_get_features(font->font, features, G_N_ELEMENTS(features), &count);
        font->features.assign(features, features + count);
        PangoRectangle logical;
        pango_layout_get_extents(latin.get(), nullptr, &logical);
        font->lineHeight = logical.height;
        font->baseline = pango_layout_get_baseline(latin.get());
    }
    if (!font->hb || !font->scaled || cairo_scaled_font_status(font->scaled) != CAIRO_STATUS_SUCCESS) font.reset();
    return (fonts[key] = std::move(font)).get();
}

// The next character of valid UTF-8 at text[*at], moving *at past it; false at invalid bytes.
bool NextChar(const std::string& text, size_t* at, uint32_t* c) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(*at);
    const int length = first < 0x80 ? 1 : (first >> 5) == 6 ? 2 : (first >> 4) == 14 ? 3 : (first >> 3) == 30 ? 4 : 0;
    if (!length || *at + size_t(length) > text.size()) return false;
    uint32_t value = length == 1 ? first : first & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((byte(*at + size_t(i)) & 0xC0) != 0x80) return false;
        value = value << 6 | (byte(*at + size_t(i)) & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *at += size_t(length);
    *c = value;
    return true;
}

// Characters that pango lays out in one left-to-right run of the primary font with no
// treatment of its own (no controls, invisible or emoji characters): Latin letters, digits,
// punctuation, the euro sign, dashes, quotes and the ellipsis.
bool DirectChar(uint32_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0x24F && c != 0xAD) || (c >= 0x2013 && c <= 0x2014) ||
           (c >= 0x2018 && c <= 0x201E) || c == 0x2022 || c == 0x2026 || c == 0x20AC;
}

// In a wrapped text: characters between which the line breaking rules allow no break, so
// that a line breaks at its spaces only (letters and digits; punctuation that binds to its
// neighbours; '(' after a space, '%' after a letter, digit or ')').
bool BindingChar(uint32_t c, uint32_t before) {
    if (c < 0x80) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
        switch (c) {
            case '.': case ',': case ':': case ';': case '\'': case '"': case ')':
            case '&': case '#': case '*': case '=': case '@': case '_': return true;
            case '(': return before == 0 || before == ' ' || before == '(';
            case '%': return before == ')' || (before < 0x80 ? std::isalnum(int(before)) != 0 : before >= 0xC0);
            default: return false;
        }
    }
    // Latin letters (not the signs of Latin-1: × and ÷ excepted as letters are not).
    return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7;
}

struct ShapeScratch {
    hb_buffer_t* buffer = hb_buffer_create();  // the whole text
    hb_buffer_t* line = hb_buffer_create();    // a line shaped by itself
    std::vector<int32_t> widthBefore;  // per byte offset of a cluster start: the advance before it
    ~ShapeScratch() {
        hb_buffer_destroy(buffer);
        hb_buffer_destroy(line);
    }
};

// The first glyph of the cluster that begins at byte `at` of a text shaped whole, where the
// text may be broken there: shaping both sides by themselves gives the same glyphs in the same
// places (harfbuzz marks the glyphs where it would not); `count` at the end, -1 where not.
long SafeBreak(const hb_glyph_info_t* infos, unsigned count, size_t at) {
    const hb_glyph_info_t* glyph = std::lower_bound(
        infos, infos + count, at, [](const hb_glyph_info_t& info, size_t byte) { return info.cluster < byte; });
    if (glyph == infos + count) return long(count);
    if (glyph->cluster != at || (hb_glyph_info_get_glyph_flags(glyph) & HB_GLYPH_FLAG_UNSAFE_TO_BREAK)) return -1;
    return glyph - infos;
}

// Shapes text[start, end) in the font as pango shapes one item, the whole text as context.
// False when the font lacks a glyph.
bool ShapeRange(const DirectFont& font, const std::string& text, size_t start, size_t end, bool latin,
                hb_buffer_t* buffer) {
    hb_buffer_clear_contents(buffer);
    hb_buffer_set_flags(buffer, hb_buffer_flags_t(HB_BUFFER_FLAG_BOT | HB_BUFFER_FLAG_EOT));
    hb_buffer_set_invisible_glyph(buffer, PANGO_GLYPH_EMPTY);
    hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, latin ? HB_SCRIPT_LATIN : HB_SCRIPT_COMMON);
    hb_buffer_set_language(buffer, latin ? font.latin : font.common);
    hb_buffer_set_cluster_level(buffer, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
    hb_buffer_add_utf8(buffer, text.data(), int(text.size()), unsigned(start), int(end - start));
    hb_shape(font.hb, buffer, font.features.data(), unsigned(font.features.size()));
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    for (unsigned i = 0; i < count; ++i)
        if (infos[i].codepoint == 0 || infos[i].codepoint == PANGO_GLYPH_EMPTY) return false;
    return true;
}

// Appends count shaped glyphs, of the text [start, end), as a run of the plan whose baseline is
// at y; answers its width.
int32_t AppendShaped(const DirectFont& font, const hb_glyph_info_t* infos, const hb_glyph_position_t* positions,
                     unsigned count, size_t start, size_t end, int32_t y, GlyphPlan* plan) {
    GlyphPlan::Run run{font.scaled, 0, y, plan->glyphs.size(), count, plan->clusters.size(), 0, int(start),
                       int(end - start)};
    plan->glyphs.reserve(plan->glyphs.size() + count);
    plan->clusters.reserve(plan->clusters.size() + count);
    int32_t position = 0;
    for (unsigned i = 0; i < count; ++i) {
        plan->glyphs.push_back({infos[i].codepoint, Wrapping(int64_t(position) + positions[i].x_offset),
                                -positions[i].y_offset});
        position = Wrapping(int64_t(position) + positions[i].x_advance);
        if (i == 0 || infos[i].cluster != infos[i - 1].cluster) {
            const size_t next = std::find_if(infos + i, infos + count, [&](const hb_glyph_info_t& g) {
                                    return g.cluster != infos[i].cluster;
                                }) - infos;
            const unsigned clusterEnd = next < count ? infos[next].cluster : unsigned(end);
            plan->clusters.push_back({int(clusterEnd - infos[i].cluster), int(next - i)});
        }
    }
    run.clusterCount = plan->clusters.size() - run.firstCluster;
    plan->runs.push_back(run);
    return position;
}

// A line broken at its last character, a space: pango shows the space as an empty glyph of no
// width, a cluster of no glyphs.
void EmptyTheBreakingSpace(GlyphPlan* plan) {
    GlyphPlan::Run& run = plan->runs.back();
    if (!run.glyphCount || plan->clusters.empty()) return;
    plan->glyphs.pop_back();
    --run.glyphCount;
    --plan->clusters.back().num_glyphs;
}

}  // namespace

std::shared_ptr<const ShapedText> ShapeDirectly(const DrawOp& op) {
    const DrawStyle& s = op.Style();
    if (s.underline || s.strikeout || s.align == kAlignJustify || (s.lineSpacing > 0 && s.lineSpacing != 100))
        return nullptr;
    const int32_t inner = InnerWidth(s, op.w);
    const bool wrap = op.wrap && inner > 0;
    if (wrap && s.align != kAlignLeft) return nullptr;
    bool latin = false;
    bool spacesOnly = true;  // a wrapped text has no break chances but its spaces
    uint32_t before = 0;
    for (size_t at = 0; at < op.text.size();) {
        uint32_t c = 0;
        if (!NextChar(op.text, &at, &c) || !DirectChar(c)) return nullptr;
        if (wrap && c == ' ' && (before == 0 || before == ' ' || at == op.text.size())) return nullptr;
        if (wrap && c != ' ' && !BindingChar(c, before)) spacesOnly = false;
        latin = latin || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || c == 0xAA || c == 0xBA;
        before = c;
    }
    const DirectFont* font = DirectFontOf(s, op.Family());
    if (!font) return nullptr;
    thread_local ShapeScratch scratch;
    if (!ShapeRange(*font, op.text, 0, op.text.size(), latin, scratch.buffer)) return nullptr;
    auto shaped = std::make_shared<ShapedText>();
    shaped->font = cairo_scaled_font_reference(font->scaled);
    GlyphPlan& plan = shaped->plan;
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(scratch.buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(scratch.buffer, &count);
    const int32_t width = AppendShaped(*font, infos, positions, count, 0, op.text.size(), font->baseline, &plan);
    const int64_t limit = int64_t(inner) * PANGO_SCALE;
    if (!wrap || width <= limit) {
        // One line: where the text could break (hyphens, slashes) does not matter.
        plan.logicalWidth = width;
        shaped->height = font->lineHeight;
        return shaped;
    }
    if (!spacesOnly) return nullptr;
    // Lines as pango breaks them: each takes the words up to the last space at which the line,
    // that space left out, still fits the width; the widths are those of the whole text's
    // shaping, each line shaped again by itself (or taken from the whole text's glyphs where
    // harfbuzz says that gives the same).
    std::vector<int32_t>& widthBefore = scratch.widthBefore;
    widthBefore.assign(op.text.size() + 1, 0);
    {
        int32_t sum = 0;
        size_t next = 0;
        for (unsigned i = 0; i < count; ++i) {
            for (; next <= infos[i].cluster; ++next) widthBefore[next] = sum;
            sum = Wrapping(int64_t(sum) + positions[i].x_advance);
        }
        for (; next <= op.text.size(); ++next) widthBefore[next] = sum;
    }
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    while (int64_t(widthBefore[op.text.size()]) - widthBefore[start] > limit) {
        size_t end = 0;
        for (size_t space = op.text.find(' ', start); space != std::string::npos; space = op.text.find(' ', space + 1)) {
            if (int64_t(widthBefore[space]) - widthBefore[start] > limit) break;
            end = space + 1;
        }
        if (!end) return nullptr;  // a word wider than the line: pango breaks it between characters
        lines.emplace_back(start, end);
        start = end;
    }
    lines.emplace_back(start, op.text.size());
    plan.runs.clear();
    plan.glyphs.clear();
    plan.clusters.clear();
    int32_t y = font->baseline;
    for (const auto& [from, to] : lines) {
        const long first = SafeBreak(infos, count, from), last = SafeBreak(infos, count, to);
        const hb_glyph_info_t* lineInfos = nullptr;
        const hb_glyph_position_t* linePositions = nullptr;
        unsigned lineCount = 0;
        if (first >= 0 && last >= 0) {
            lineInfos = infos + first;
            linePositions = positions + first;
            lineCount = unsigned(last - first);
        } else {
            if (!ShapeRange(*font, op.text, from, to, latin, scratch.line)) return nullptr;
            lineInfos = hb_buffer_get_glyph_infos(scratch.line, &lineCount);
            linePositions = hb_buffer_get_glyph_positions(scratch.line, &lineCount);
        }
        int32_t width = AppendShaped(*font, lineInfos, linePositions, lineCount, from, to, y, &plan);
        if (to < op.text.size()) {
            // The space that the line breaks at: its cluster (the line's last) is that one byte.
            const cairo_text_cluster_t& breaking = plan.clusters.back();
            if (breaking.num_bytes != 1 || breaking.num_glyphs != 1) return nullptr;
            width = Wrapping(int64_t(width) - linePositions[lineCount - 1].x_advance);
            EmptyTheBreakingSpace(&plan);
        }
        plan.logicalWidth = std::max(plan.logicalWidth, width);
        y = Wrapping(int64_t(y) + font->lineHeight);
    }
    shaped->height = Wrapping(int64_t(font->lineHeight) * int64_t(lines.size()));
    return shaped;
}

LayoutCache& LayoutCache::ForThisThread() {
    thread_local LayoutCache cache;
    return cache;
}

// A block of entries: its header, then entries with their keys, each at a multiple of 16 bytes.
struct LayoutCache::Block {
    Block* next = nullptr;  // in the list of spare blocks
    size_t size = 0;        // bytes after the header
    size_t used = 0;
    size_t live = 0;  // entries in it
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(this) + kHeader; }
    static constexpr size_t kHeader = 64;
};

namespace {
// Blocks of the usual size hold a few hundred texts; larger ones are made for a single long
// text. Spare blocks are kept up to a bound (4 MB: the entries of about two 5,000-service
// invoices).
constexpr size_t kBlockBytes = size_t(32) << 10;
constexpr size_t kSpareBlocks = 128;
constexpr size_t kFirstSlots = 1024;
size_t RoundUp16(size_t bytes) { return (bytes + 15) & ~size_t(15); }
}  // namespace

LayoutCache::~LayoutCache() {
    DropAll();
    std::free(m_current);  // empty now
    while (Block* block = m_spare) {
        m_spare = block->next;
        std::free(block);
    }
}

void* LayoutCache::Allocate(size_t bytes, Block** block) {
    bytes = RoundUp16(bytes);
    if (!m_current || m_current->size - m_current->used < bytes) {
        Block* full = m_current;
        Block* fresh = nullptr;
        if (bytes <= kBlockBytes && m_spare) {
            fresh = m_spare;
            m_spare = fresh->next;
            --m_spareCount;
        } else {
            const size_t size = std::max(bytes, kBlockBytes);
            void* memory = std::malloc(Block::kHeader + size);
            if (!memory) throw std::bad_alloc();
            fresh = new (memory) Block;
            fresh->size = size;
        }
        fresh->next = nullptr;
        fresh->used = fresh->live = 0;
        m_current = fresh;
        if (full && full->live == 0) ReleaseBlock(full);
    }
    void* place = m_current->Data() + m_current->used;
    m_current->used += bytes;
    ++m_current->live;
    *block = m_current;
    return place;
}

void LayoutCache::ReleaseBlock(Block* block) {
    if (block->size == kBlockBytes && m_spareCount < kSpareBlocks) {
        block->next = m_spare;
        m_spare = block;
        ++m_spareCount;
    } else {
        std::free(block);
    }
}

void LayoutCache::Free(Entry* entry) {
    Block* block = entry->block;
    entry->~Entry();
    if (--block->live > 0) return;
    if (block == m_current)
        block->used = 0;  // empty: new entries begin at its start again
    else
        ReleaseBlock(block);
}

LayoutCache::Slot* LayoutCache::SlotOf(const Entry* entry) {
    const size_t mask = m_slots.size() - 1;
    for (size_t i = entry->hash & mask;; i = (i + 1) & mask)
        if (m_slots[i].entry == entry) return &m_slots[i];
}

void LayoutCache::Insert(Entry* entry) {
    if (2 * (m_count + 1) > m_slots.size()) {
        std::vector<Slot> old(std::max(kFirstSlots, 2 * m_slots.size()));
        old.swap(m_slots);
        const size_t mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (!slot.entry) continue;
            size_t i = slot.hash & mask;
            while (m_slots[i].entry) i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }
    const size_t mask = m_slots.size() - 1;
    size_t i = entry->hash & mask;
    while (m_slots[i].entry) i = (i + 1) & mask;
    m_slots[i] = {entry->hash, entry};
    ++m_count;
}

void LayoutCache::Erase(Entry* entry) {
    // The places after it that were probed past it move back, so that no probe stops early.
    const size_t mask = m_slots.size() - 1;
    size_t hole = size_t(SlotOf(entry) - m_slots.data());
    for (size_t i = (hole + 1) & mask; m_slots[i].entry; i = (i + 1) & mask) {
        const size_t home = m_slots[i].hash & mask;
        // Movable when its home is not in the cyclic range (hole, i].
        const bool between = hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (between) continue;
        m_slots[hole] = m_slots[i];
        hole = i;
    }
    m_slots[hole] = {};
    --m_count;
}

LayoutCache::Entry* LayoutCache::Find() const {
    if (m_slots.empty()) return nullptr;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = m_keyHash & mask; m_slots[i].entry; i = (i + 1) & mask)
        if (m_slots[i].hash == m_keyHash && m_slots[i].entry->Key() == m_key) return m_slots[i].entry;
    return nullptr;
}

LayoutCache::Entry* LayoutCache::FindRecent() const {
    for (const Slot& recent : m_recent)
        if (recent.entry && recent.hash == m_keyHash && recent.entry->Key() == m_key) return recent.entry;
    return nullptr;
}

void LayoutCache::Remember(Entry* entry) {
    m_recent[m_nextRecent] = {entry->hash, entry};
    m_nextRecent = (m_nextRecent + 1) % kRecent;
}

void LayoutCache::MakeNewest(Entry* entry) {
    if (entry == m_newest) return;
    // Out of its place (where it has one) ...
    if (entry->older) entry->older->newer = entry->newer;
    if (entry->newer) entry->newer->older = entry->older;
    if (entry == m_oldest) m_oldest = entry->newer;
    // ... and in at the end.
    entry->older = m_newest;
    entry->newer = nullptr;
    if (m_newest) m_newest->newer = entry;
    m_newest = entry;
    if (!m_oldest) m_oldest = entry;
}

LayoutCache::Entry* LayoutCache::MoveToCurrentBlock(Entry* entry) {
    if (entry->block == m_current) return entry;
    Block* block = nullptr;
    void* place = Allocate(sizeof(Entry) + entry->keyLength, &block);
    Entry* moved = new (place) Entry(std::move(*entry));
    moved->block = block;
    std::memcpy(reinterpret_cast<char*>(moved + 1), entry->Key().data(), entry->keyLength);
    if (moved->older) moved->older->newer = moved;
    if (moved->newer) moved->newer->older = moved;
    if (m_oldest == entry) m_oldest = moved;
    if (m_newest == entry) m_newest = moved;
    SlotOf(entry)->entry = moved;
    for (Slot& recent : m_recent)
        if (recent.entry == entry) recent.entry = moved;
    Free(entry);
    return moved;
}

void LayoutCache::DropLeastRecent() {
    Entry* entry = m_oldest;
    m_oldest = entry->newer;
    if (m_oldest)
        m_oldest->older = nullptr;
    else
        m_newest = nullptr;
    m_bytes -= entry->bytes;
    m_recent.fill({});
    Erase(entry);
    Free(entry);
}

void LayoutCache::DropAll() {
    while (m_oldest) DropLeastRecent();
    m_slots.clear();
    m_slots.shrink_to_fit();
}

const LayoutCache::Entry& LayoutCache::Get(const DrawOp& op) {
    // Everything that NewLayout reads: the wrap width only where the text wraps.
    const DrawStyle& s = op.Style();
    const int32_t inner = InnerWidth(s, op.w);
    const int32_t wrapWidth = op.wrap && inner > 0 ? inner : -1;
    int32_t numbers[] = {std::max(1, int(s.fontSize)), s.align, s.lineSpacing, wrapWidth,
                         (s.bold ? 1 : 0) | (s.italic ? 2 : 0) | (s.underline ? 4 : 0) | (s.strikeout ? 8 : 0)};
    m_key.assign(reinterpret_cast<const char*>(numbers), sizeof numbers);
    m_key += op.Family();
    m_key += '\0';
    m_key += op.text;
    m_keyHash = std::hash<std::string_view>()(m_key);
    Entry* found = FindRecent();
    if (!found && (found = Find())) Remember(found);
    if (found) {
        if (found->document != m_document) {
            found = MoveToCurrentBlock(found);
            found->document = m_document;
            MakeNewest(found);
        }
        return *found;
    }
    Entry made;
    made.document = m_document;
    if (m_direct && (made.shaped = ShapeDirectly(op))) {
        made.height = int32_t(std::ceil(double(made.shaped->height) / PANGO_SCALE));
    } else {
        LayoutPtr layout = NewLayout(MeasureContext(), s, op.Family(), op.text, inner, op.wrap);
        made.height = LogicalHeight(layout.get());
        made.layout.reset(layout.release(), g_object_unref);
    }
    made.bytes = EntryBytes(m_key.size(), made);
    if (m_bytes + made.bytes > kMaxBytes) {
        // Room in one go, down to a quarter below the bound, from the texts of earlier documents
        // (least recently used first); this document's own texts go only where they alone pass
        // the bound.
        while (m_oldest && m_bytes + made.bytes > kMaxBytes / 4 * 3 && m_oldest->document != m_document)
            DropLeastRecent();
        while (m_oldest && m_bytes + made.bytes > kMaxBytes) DropLeastRecent();
    }
    Block* block = nullptr;
    void* place = Allocate(sizeof(Entry) + m_key.size(), &block);
    Entry* kept = new (place) Entry(std::move(made));
    kept->hash = m_keyHash;
    kept->keyLength = m_key.size();
    kept->block = block;
    std::memcpy(reinterpret_cast<char*>(kept + 1), m_key.data(), m_key.size());
    Insert(kept);
    m_bytes += kept->bytes;
    MakeNewest(kept);
    Remember(kept);
    return *kept;
}

size_t LayoutCache::EntryBytes(size_t keyLength, const Entry& entry) {
    // The key, the entry and its place in the table; the glyph runs, or for a pango layout an
    // estimate of what it keeps per byte of text (log attributes, items, glyphs).
    constexpr size_t kNodeBytes = 160, kLayoutBytes = 1024, kLayoutBytesPerTextByte = 64;
    size_t bytes = kNodeBytes + keyLength;
    if (const ShapedText* shaped = entry.shaped.get())
        bytes += sizeof(ShapedText) + shaped->plan.runs.capacity() * sizeof(GlyphPlan::Run) +
                 shaped->plan.glyphs.capacity() * sizeof(GlyphPlan::Glyph) +
                 shaped->plan.clusters.capacity() * sizeof(cairo_text_cluster_t);
    else
        bytes += kLayoutBytes + kLayoutBytesPerTextByte * keyLength;
    return bytes;
}

void LayoutCache::BeginDocument() {
    ++m_document;
    while (m_oldest && m_oldest->document + kKeptDocuments < m_document) DropLeastRecent();
}

void LayoutCache::SetDirect(bool direct) {
    m_direct = direct;
    DropAll();
}

namespace {

int32_t HeightOf(const DrawOp& op, const LayoutCache::Entry& entry) {
    return op.text.empty() ? TextHeight(op.Style(), op.Family(), " ", op.w, false)
                           : ClampTwips(entry.height + 2 * int64_t(op.Style().marginVert));
}

}  // namespace

int32_t LayOutText(DrawOp* op) {
    const LayoutCache::Entry& entry = LayoutCache::ForThisThread().Get(*op);
    op->layout = entry.layout;
    op->shaped = entry.shaped;
    return HeightOf(*op, entry);
}

int32_t LaidOutHeight(const DrawOp& op) { return HeightOf(op, LayoutCache::ForThisThread().Get(op)); }

namespace {

const char* const kEllipsis = "\xE2\x80\xA6";

int32_t LogicalWidth(PangoLayout* layout) {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return int32_t(std::ceil(double(logical.width) / PANGO_SCALE));
}

// The longest start of `text` (whole UTF-8 characters, trailing blanks dropped) that, followed by
// the ellipsis, passes `fits`.
std::string CutWithEllipsis(const std::string& text, const std::function<bool(const std::string&)>& fits) {
    std::vector<size_t> ends;  // byte offsets after each character
    for (size_t i = 0; i < text.size(); ++i)
        if (i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80) ends.push_back(i + 1);
    auto candidate = [&](size_t count) {
        std::string start = text.substr(0, count ? ends[count - 1] : 0);
        while (!start.empty() && (start.back() == ' ' || start.back() == '\n')) start.pop_back();
        return start + kEllipsis;
    };
    size_t low = 0, high = ends.size();  // candidate(low) is taken when nothing longer fits
    while (low < high) {
        size_t middle = (low + high + 1) / 2;
        if (fits(candidate(middle)))
            low = middle;
        else
            high = middle - 1;
    }
    return candidate(low);
}

}  // namespace

std::string FitTextToBox(const DrawOp& op) {
    const int32_t inner = InnerWidth(op.Style(), op.w);
    if (op.w <= 0 || inner <= 0 || op.text.empty()) return op.text;
    constexpr int32_t kSlack = 2;  // twips: rounding of the extents
    auto layoutOf = [&](const std::string& text, bool wrap) {
        return NewLayout(MeasureContext(), op.Style(), op.Family(), text, inner, wrap);
    };
    // The extents of the text as it was laid out, where it was.
    const bool laidOut = op.shaped || op.layout;
    PangoRectangle logical{};
    if (op.shaped) {
        logical.width = op.shaped->plan.logicalWidth;
        logical.height = op.shaped->height;
    } else if (op.layout) {
        pango_layout_get_extents(op.layout.get(), nullptr, &logical);
    }
    if (op.wrap) {
        if (op.h <= 0) return op.text;
        const int32_t limit = std::max(op.h, TextHeight(op.Style(), op.Family(), " ", op.w, false)) + kSlack;
        auto fits = [&](const std::string& text) { return LayoutHeight(layoutOf(text, true).get(), op.Style()) <= limit; };
        const int32_t height =
            ClampTwips(int32_t(std::ceil(double(logical.height) / PANGO_SCALE)) + 2 * int64_t(op.Style().marginVert));
        if (laidOut ? height <= limit : fits(op.text)) return op.text;
        return CutWithEllipsis(op.text, fits);
    }
    auto fits = [&](const std::string& text) { return LogicalWidth(layoutOf(text, false).get()) <= inner + kSlack; };
    if (laidOut ? int32_t(std::ceil(double(logical.width) / PANGO_SCALE)) <= inner + kSlack : fits(op.text))
        return op.text;
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t end = op.text.find('\n', start);
        const std::string line = op.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += fits(line) ? line : CutWithEllipsis(line, fits);
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::vector<LaidLine> LayOutLines(const DrawOp& op) {
    std::vector<LaidLine> lines;
    int32_t inner = InnerWidth(op.Style(), op.w);
    std::shared_ptr<PangoLayout> layout = op.layout;
    if (!layout) layout.reset(NewLayout(MeasureContext(), op.Style(), op.Family(), op.text, inner, op.wrap).release(), g_object_unref);
    int32_t shift = AlignShift(layout.get(), op.Style(), inner, op.wrap);
    PangoLayoutIter* iter = pango_layout_get_iter(layout.get());
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        LaidLine laid;
        laid.text = op.text.substr(size_t(line->start_index), size_t(line->length));
        laid.x = op.Style().marginHorz + shift + int32_t(std::lround(double(logical.x) / PANGO_SCALE));
        laid.baseline = op.Style().marginVert + int32_t(std::lround(double(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE));
        // Each character's advance: from where it starts to where the next one (or the line) ends.
        int previous = 0;
        for (int at = 0; at < line->length; at = int(g_utf8_next_char(laid.text.c_str() + at) - laid.text.c_str())) {
            int x = 0;
            pango_layout_line_index_to_x(line, line->start_index + at, FALSE, &x);
            if (at > 0) laid.advances.push_back(int32_t(std::lround(double(x - previous) / PANGO_SCALE)));
            previous = x;
        }
        if (line->length > 0)
            laid.advances.push_back(int32_t(std::lround(double(logical.width - previous) / PANGO_SCALE)));
        lines.push_back(std::move(laid));
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return lines;
}

void DrawPage(cairo_t* cr, const Page& page, bool batchGlyphs) {
    EnsureFonts();
    PangoContext* context = pango_cairo_create_context(cr);
    TuneContext(context);
    GlyphBatch batch(cr);
    for (const DrawOp& op : page.ops) {
        if (batchGlyphs && op.kind == DrawOp::Kind::Text && batch.Add(op)) continue;
        batch.Flush();
        switch (op.kind) {
            case DrawOp::Kind::Text: DrawText(cr, context, op); break;
            case DrawOp::Kind::Image: DrawImage(cr, op); break;
            case DrawOp::Kind::Line:
                if (op.Style().penStyle == kPenNull) break;
                cairo_save(cr);
                cairo_move_to(cr, op.x, op.y);
                cairo_line_to(cr, op.x + op.w, op.y + op.h);
                StrokePen(cr, op.Style());
                cairo_restore(cr);
                break;
            case DrawOp::Kind::Box: {
                cairo_save(cr);
                cairo_translate(cr, op.x, op.y);
                DrawFrame(cr, op);
                cairo_restore(cr);
                break;
            }
        }
    }
    batch.Flush();
    g_object_unref(context);
}

// ---------------------------------------------------------------- files

bool WritePdfFile(const std::string& file, const std::vector<const Page*>& pages, int32_t pageWidth,
                  int32_t pageHeight, const DocumentInfo& info, std::string* error, OutputKind kind) {
    if (pages.empty()) return *error = "no pages for " + file, false;
    OutputFile out;
    if (!out.Open(file, error, kind)) return false;
    const HeapRoom room;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(WriteToStream, out.Stream(),
                                                                   pageWidth / kTwipsPerPoint, pageHeight / kTwipsPerPoint);
    auto meta = [&](cairo_pdf_metadata_t key, const std::string& value) {
        if (!value.empty()) cairo_pdf_surface_set_metadata(surface, key, value.c_str());
    };
    meta(CAIRO_PDF_METADATA_TITLE, info.title);
    meta(CAIRO_PDF_METADATA_AUTHOR, info.author);
    meta(CAIRO_PDF_METADATA_SUBJECT, info.subject);
    meta(CAIRO_PDF_METADATA_KEYWORDS, info.keywords);
    meta(CAIRO_PDF_METADATA_CREATOR, info.creator);
    cairo_t* cr = cairo_create(surface);
    for (const Page* page : pages) {
        cairo_save(cr);
        cairo_scale(cr, 1 / kTwipsPerPoint, 1 / kTwipsPerPoint);
        DrawPage(cr, *page, true);
        cairo_restore(cr);
        cairo_show_page(cr);
    }
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return *error = file + ": " + cairo_status_to_string(status), false;
    return out.Commit(error);
}

bool WritePngFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight, int dpi,
                  std::string* error, OutputKind kind) {
    if (dpi < 10 || dpi > 1200) return *error = "resolution out of range (10 to 1200 dpi)", false;
    double scale = dpi / 1440.0;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(std::lround(pageWidth * scale)),
                                                          int(std::lround(pageHeight * scale)));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    DrawPage(cr, page);
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    OutputFile out;
    bool ok = status == CAIRO_STATUS_SUCCESS && out.Open(file, error, kind);
    if (ok) status = cairo_surface_write_to_png_stream(surface, WriteToStream, out.Stream());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return *error = file + ": " + cairo_status_to_string(status), false;
    return ok && out.Commit(error);
}

}  // namespace rechnova::reportview
