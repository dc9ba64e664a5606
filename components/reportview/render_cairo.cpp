// Texts through pango, lines, boxes and images through cairo; PDF and PNG files.
#include "render.h"
#include "rendertext.h"

#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <rechnova/asciicase.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdlib.h>
#include <span>
#include <string_view>
#include <type_traits>
#include <unistd.h>

namespace rechnova::reportview {

namespace {

constexpr double kTwipsPerPoint = 20.0;
constexpr int32_t kThinPen = 15;  // twips: about one pixel at 96 dpi

// Where a text's font lacks a character, fontconfig's fallbacks draw it. The fonts for the
// CJK extensions and the last resort (BabelStone Han, HanaMin, Unifont) are named in no list of
// the system's, and rank before Noto Sans CJK, which is named in none either: they would draw
// every Chinese character and kana. Noto Sans CJK JP is therefore the last of every text's
// listed fallbacks (weak, after the system's own lists, so that a Japanese, Chinese or Korean
// locale's own Noto Sans CJK still comes first): it draws what it has, those fonts only what it
// lacks (Extension B and beyond, Kana Supplement).
constexpr char kFallbackOrder[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <match target="pattern">
    <edit name="family" mode="append_last" binding="weak"><string>Noto Sans CJK JP</string></edit>
  </match>
</fontconfig>
)";

// Fonts beside the library (the OCR-B of coding lines) join the fonts that fontconfig knows;
// a test program finds them in the library folder beside its own, an installed
// copy in the system component folder (<prefix>/lib/rechnova) one level up. Each folder
// that is there is added once (fontconfig reads every font of an added folder; in the build
// tree the first two names are the same folder). The fallback order above joins the rules.
void EnsureFonts() {
    static std::once_flag once;
    std::call_once(once, [] {
        FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(kFallbackOrder), FcTrue);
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

// A character of the text that the page draws as a box (rechnova::DrawnAsBox): where it stands
// (its bytes), the character, and what the layout holds in its place.
struct BoxedAt {
    size_t at, length;
    char32_t c;
};

// The characters of a UTF-8 text that the page draws as boxes; none for the usual text, found
// without a lookup below U+0370 (no such character lies there).
std::vector<BoxedAt> BoxedPlaces(const std::string& text) {
    std::vector<BoxedAt> places;
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        char32_t c = 0;
        if (!rechnova::DecodeUtf8(text, at, c)) continue;
        if (c >= 0x370 && rechnova::DrawnAsBox(c)) places.push_back({start, at - start, c});
    }
    return places;
}

// What the layout holds in place of a noncharacter, which cairo refuses in a text: a code point
// no font has of the same UTF-8 length (so that the places of the text stay) and the same box
// width (a box of four hexadecimal digits or of six).
const char* NoncharacterStandIn(size_t length) { return length == 3 ? "\xE2\xBF\xA0" : "\xF0\xAF\xBF\xBD"; }  // U+2FE0, U+2FFFD

// A character that the page draws as a box is never shaped through font fallback (which would
// find a font's private glyph or a picture of its code for it): its bytes take the layout's own
// font, which has none of them, so that pango draws the box with its code. A noncharacter is
// replaced by a stand-in for cairo, whose box then shows the noncharacter's code.
// `list` holds the style's attributes (`styled`: some); the layout takes it with these added.
void BoxTheUndrawable(PangoLayout* layout, const std::string& text, PangoAttrList* list, bool styled) {
    const std::vector<BoxedAt> places = BoxedPlaces(text);
    std::string drawn;
    bool standIns = false;
    for (const BoxedAt& place : places) {
        PangoAttribute* fallback = pango_attr_fallback_new(FALSE);
        fallback->start_index = guint(place.at);
        fallback->end_index = guint(place.at + place.length);
        pango_attr_list_insert(list, fallback);
        if (rechnova::IsNoncharacter(place.c)) {
            if (!standIns) drawn = text;
            standIns = true;
            drawn.replace(place.at, place.length, NoncharacterStandIn(place.length));
        }
    }
    if (styled || !places.empty()) pango_layout_set_attributes(layout, list);
    const std::string& given = standIns ? drawn : text;
    pango_layout_set_text(layout, given.c_str(), int(given.size()));
    if (!standIns) return;
    // The boxes of the stand-ins show the noncharacters they stand for.
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run(iter);
        if (!run) continue;
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            PangoGlyph& glyph = run->glyphs->glyphs[i].glyph;
            if (glyph == PANGO_GLYPH_EMPTY || !(glyph & PANGO_GLYPH_UNKNOWN_FLAG)) continue;
            const size_t at = size_t(run->item->offset + run->glyphs->log_clusters[i]);
            for (const BoxedAt& place : places)
                if (place.at == at && rechnova::IsNoncharacter(place.c)) glyph = PANGO_GLYPH_UNKNOWN_FLAG | place.c;
        }
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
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
    PangoAttrList* list = pango_attr_list_new();
    if (style.underline) pango_attr_list_insert(list, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (style.strikeout) pango_attr_list_insert(list, pango_attr_strikethrough_new(TRUE));
    if (wrap && innerWidth > 0) {
        pango_layout_set_width(layout.get(), innerWidth * PANGO_SCALE);
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    // A text keeps its box's start alignment whatever its direction: a Hebrew or Arabic text in a
    // left-aligned box starts at the left edge (its letters still run right to left).
    pango_layout_set_auto_dir(layout.get(), FALSE);
    switch (style.align) {
        case kAlignRight: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT); break;
        case kAlignCenter: pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER); break;
        case kAlignJustify: pango_layout_set_justify(layout.get(), TRUE); break;
        default: break;
    }
    if (style.lineSpacing > 0 && style.lineSpacing != 100)
        pango_layout_set_line_spacing(layout.get(), float(style.lineSpacing) / 100.0f);
    BoxTheUndrawable(layout.get(), text, list, style.underline || style.strikeout);
    pango_attr_list_unref(list);
    return layout;
}

// True when an unwrapped text is shifted for its alignment inside the box (AlignShift).
bool Shifted(const DrawStyle& style, int32_t innerWidth, bool wrap) {
    return !wrap && innerWidth > 0 && style.align != kAlignLeft && style.align != kAlignJustify;
}

// The shift of a right-aligned or centred text of the logical width (pango units): the free
// room, or half of it, rounded as std::lround rounds (halves away from zero) without its call
// (the value lies far inside the range where the truncation and the rest are exact).
int32_t ShiftFor(const DrawStyle& style, int32_t innerWidth, int logicalWidth) {
    const double width = double(logicalWidth) / PANGO_SCALE;
    const double free = innerWidth - width;
    const double value = style.align == kAlignRight ? free : free / 2;
    const int64_t whole = int64_t(value);
    const double rest = value - double(whole);
    return int32_t(whole + (rest >= 0.5) - (rest <= -0.5));
}

// The horizontal shift of an unwrapped text for its alignment inside the box.
int32_t AlignShift(PangoLayout* layout, const DrawStyle& style, int32_t innerWidth, bool wrap) {
    if (!Shifted(style, innerWidth, wrap)) return 0;
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return ShiftFor(style, innerWidth, logical.width);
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
    std::span<const Run> runs;
    std::span<const Glyph> glyphs;
    std::span<const cairo_text_cluster_t> clusters;
    std::unique_ptr<std::byte[]> storage;  // the three arrays in one block, where the plan holds them
};

// An allocator whose elements made without a value are left as they are (plain values written
// right after): a vector's resize then does not fill its new room.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Text clusters of one byte and one glyph each, as the texts of ASCII characters have: a plan
// whose clusters are all such points its clusters here instead of holding its own copy.
constexpr size_t kSharedClusters = 1024;
constexpr std::array<cairo_text_cluster_t, kSharedClusters> kSingleClusters = [] {
    std::array<cairo_text_cluster_t, kSharedClusters> clusters{};
    for (cairo_text_cluster_t& cluster : clusters) cluster = {1, 1};
    return clusters;
}();

// The runs, glyphs and clusters of a plan while it is made; CopyTo puts them into one block of
// Bytes() for the plan. The thread's scratch: its vectors keep their room from text to text.
struct PlanParts {
    std::vector<GlyphPlan::Run> runs;
    std::vector<GlyphPlan::Glyph, UnfilledAllocator<GlyphPlan::Glyph>> glyphs;
    std::vector<cairo_text_cluster_t, UnfilledAllocator<cairo_text_cluster_t>> clusters;

    void Clear() {
        runs.clear();
        glyphs.clear();
        clusters.clear();
    }
    // Whether the clusters are all of one byte and one glyph, and few enough to be shared.
    bool SingleClusters() const {
        if (clusters.size() > kSharedClusters) return false;
        for (const cairo_text_cluster_t& cluster : clusters)
            if ((cluster.num_bytes ^ 1) | (cluster.num_glyphs ^ 1)) return false;
        return true;
    }
    // The bytes that CopyTo takes: without the clusters where they are shared.
    size_t Bytes(bool sharedClusters = false) const {
        return runs.size() * sizeof(GlyphPlan::Run) + glyphs.size() * sizeof(GlyphPlan::Glyph) +
               (sharedClusters ? 0 : clusters.size() * sizeof(cairo_text_cluster_t));
    }
    // `at`: Bytes(sharedClusters) bytes, aligned as a Run.
    void CopyTo(GlyphPlan* plan, std::byte* at, bool sharedClusters = false) const {
        static_assert(alignof(GlyphPlan::Run) >= alignof(GlyphPlan::Glyph) &&
                      alignof(GlyphPlan::Glyph) >= alignof(cairo_text_cluster_t));
        const size_t runBytes = runs.size() * sizeof(GlyphPlan::Run),
                     glyphBytes = glyphs.size() * sizeof(GlyphPlan::Glyph),
                     clusterBytes = sharedClusters ? 0 : clusters.size() * sizeof(cairo_text_cluster_t);
        if (runBytes) std::memcpy(at, runs.data(), runBytes);
        if (glyphBytes) std::memcpy(at + runBytes, glyphs.data(), glyphBytes);
        if (clusterBytes) std::memcpy(at + runBytes + glyphBytes, clusters.data(), clusterBytes);
        plan->runs = {reinterpret_cast<const GlyphPlan::Run*>(at), runs.size()};
        plan->glyphs = {reinterpret_cast<const GlyphPlan::Glyph*>(at + runBytes), glyphs.size()};
        plan->clusters = {sharedClusters ? kSingleClusters.data()
                                         : reinterpret_cast<const cairo_text_cluster_t*>(at + runBytes + glyphBytes),
                          clusters.size()};
    }
};

GlyphPlan* MakePlan(PangoLayout* layout) {
    auto plan = std::make_unique<GlyphPlan>();
    thread_local PlanParts parts;
    parts.Clear();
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
                                       parts.glyphs.size(), 0, parts.clusters.size(), 0, item->offset, item->length};
                // As pango_cairo_renderer_show_text_glyphs: empty glyphs take their width only.
                int position = 0;
                for (int i = 0; i < glyphs->num_glyphs; ++i) {
                    const PangoGlyphInfo& gi = glyphs->glyphs[i];
                    if (gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG) plan->plain = false;
                    if (gi.glyph != PANGO_GLYPH_EMPTY)
                        parts.glyphs.push_back({gi.glyph, Wrapping(int64_t(position) + gi.geometry.x_offset),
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
                        parts.clusters.push_back({clusters.end_index - clusters.start_index, count});
                    } while (pango_glyph_item_iter_next_cluster(&clusters));
                }
                planned.glyphCount = parts.glyphs.size() - planned.firstGlyph;
                planned.clusterCount = parts.clusters.size() - planned.firstCluster;
                parts.runs.push_back(planned);
                xOff = Wrapping(int64_t(xOff) + width + run->end_x_offset);
            }
        } while (plan->plain && pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
    }
    if (plan->plain) {
        plan->storage = std::make_unique<std::byte[]>(parts.Bytes());
        parts.CopyTo(plan.get(), plan->storage.get());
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
    return Shifted(style, innerWidth, wrap) ? ShiftFor(style, innerWidth, plan.logicalWidth) : 0;
}

}  // namespace

struct ShapeBlock;

// A text shaped directly, without a PangoLayout (see ShapeDirectly): the plan that drawing takes,
// and the logical height of its lines. It lies in a ShapeBlock, its plan's runs, glyphs and
// clusters behind it.
struct ShapedText {
    GlyphPlan plan;
    int32_t height = 0;  // pango units
    // The runs' font, held while the text is there (it may be drawn after the thread that shaped
    // it has ended): by its block, which holds the few fonts of its texts once, or by the text
    // itself where the block holds others.
    bool ownsFont = false;
    cairo_scaled_font_t* font = nullptr;
    ShapeBlock* block = nullptr;  // where it lies
    ShapedText() = default;
    ShapedText(const ShapedText&) = delete;
    ShapedText& operator=(const ShapedText&) = delete;
    ~ShapedText() {
        if (ownsFont) cairo_scaled_font_destroy(font);
    }
};

// Room for shaped texts (each with its shared pointer's count), filled in order by the thread
// that shapes them (see ShapeStore): one allocation for many texts instead of one per text. A
// text is destroyed when nothing holds it; its block goes with its last text, on whatever thread
// lets that go, once the store has left it.
struct ShapeBlock {
    std::atomic<size_t> holders{1};  // its texts that are there, and the store while it fills it
    size_t size = 0;                 // bytes of room after the header
    size_t used = 0;                 // only the shaping thread touches it
    // The shaping thread's layout cache: how many of its entries hold a text of the block (the
    // cache counts the block's room while one does). Only that thread touches it.
    size_t entries = 0;
    // The fonts of its texts, held until the block goes (only the shaping thread adds one).
    static constexpr size_t kFonts = 4;
    cairo_scaled_font_t* fonts[kFonts] = {};

    static constexpr size_t kHeader = 64;
    std::byte* Room() { return reinterpret_cast<std::byte*>(this) + kHeader; }
    static ShapeBlock* Make(size_t size) {
        void* memory = std::malloc(kHeader + size);
        if (!memory) throw std::bad_alloc();
        auto* block = new (memory) ShapeBlock;
        block->size = size;
        return block;
    }
    void Release() {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        for (cairo_scaled_font_t* font : fonts)
            if (font) cairo_scaled_font_destroy(font);
        this->~ShapeBlock();
        std::free(this);
    }
    // Whether the block holds the font (taking a count where it has room for one more).
    bool HoldFont(cairo_scaled_font_t* font) {
        for (cairo_scaled_font_t*& held : fonts) {
            if (held == font) return true;
            if (!held) {
                held = cairo_scaled_font_reference(font);
                return true;
            }
        }
        return false;
    }
};
static_assert(sizeof(ShapeBlock) <= ShapeBlock::kHeader);

namespace {

// The allocator of a shared object (with its count) followed by `extra` bytes of its own, aligned
// for any type, whose address allocate leaves in *trailing: one piece of a block for the count,
// the object and its room. The caller has made sure that the block has the room.
template <class T>
struct WithTrailingBytes {
    using value_type = T;
    size_t extra = 0;
    std::byte** trailing = nullptr;
    ShapeBlock* block = nullptr;

    WithTrailingBytes(size_t extraBytes, std::byte** trailingBytes, ShapeBlock* in)
        : extra(extraBytes), trailing(trailingBytes), block(in) {}
    template <class U>
    WithTrailingBytes(const WithTrailingBytes<U>& other)
        : extra(other.extra), trailing(other.trailing), block(other.block) {}
    static size_t RoundUp(size_t bytes) {
        constexpr size_t kAlign = alignof(std::max_align_t);
        return (bytes + kAlign - 1) / kAlign * kAlign;
    }
    static size_t Head(size_t n) { return RoundUp(n * sizeof(T)); }
    T* allocate(size_t n) {
        const size_t bytes = RoundUp(Head(n) + extra);  // the next piece aligned as this one
        if (block->size - block->used < bytes) throw std::bad_alloc();
        std::byte* memory = block->Room() + block->used;
        block->used += bytes;
        block->holders.fetch_add(1, std::memory_order_relaxed);  // the shaping thread holds it already
        if (trailing) *trailing = memory + Head(n);
        return reinterpret_cast<T*>(memory);
    }
    void deallocate(T*, size_t) { block->Release(); }
    template <class U>
    bool operator==(const WithTrailingBytes<U>& other) const {
        return block == other.block;
    }
};

// The thread's blocks of shaped texts, filled in order: texts up to a quarter of a block go into
// one block in use, longer ones (about 90 characters and more) into another, so that neither
// leaves much of a block unused; each takes a new block of kBlockBytes when it is full. A text
// longer than a block gets a block of its own size.
class ShapeStore {
public:
    static constexpr size_t kBlockBytes = size_t(8) << 10;
    ShapeStore() = default;
    ShapeStore(const ShapeStore&) = delete;
    ShapeStore& operator=(const ShapeStore&) = delete;
    ~ShapeStore() {
        for (ShapeBlock* block : m_current)
            if (block) block->Release();
    }

    // A shaped text of the parts, in a block.
    std::shared_ptr<const ShapedText> Make(const PlanParts& parts, int32_t logicalWidth, int32_t height,
                                           cairo_scaled_font_t* font) {
        // The shared pointer's count and allocator beside the text: less than this.
        constexpr size_t kCountBytes = 128;
        // Texts of ASCII characters share their clusters (most codes, amounts and dates).
        const bool sharedClusters = parts.SingleClusters();
        const size_t planBytes = parts.Bytes(sharedClusters);
        const size_t bytes = WithTrailingBytes<ShapedText>::RoundUp(sizeof(ShapedText) + kCountBytes + planBytes);
        ShapeBlock* block = nullptr;
        bool own = false;
        if (bytes > kBlockBytes) {
            block = ShapeBlock::Make(bytes);
            own = true;
        } else {
            ShapeBlock*& current = m_current[bytes > kBlockBytes / 4 ? 1 : 0];
            if (!current || current->size - current->used < bytes) {
                if (current) current->Release();
                current = nullptr;
                current = ShapeBlock::Make(kBlockBytes);
            }
            block = current;
        }
        std::byte* trailing = nullptr;
        std::shared_ptr<ShapedText> text;
        try {
            text = std::allocate_shared<ShapedText>(WithTrailingBytes<ShapedText>(planBytes, &trailing, block));
        } catch (...) {
            if (own) block->Release();
            throw;
        }
        if (own) block->Release();  // the text holds it alone
        parts.CopyTo(&text->plan, trailing, sharedClusters);
        text->plan.logicalWidth = logicalWidth;
        text->height = height;
        text->ownsFont = !block->HoldFont(font);
        text->font = text->ownsFont ? cairo_scaled_font_reference(font) : font;
        text->block = block;
        return text;
    }

    static ShapeStore& ForThisThread() {
        thread_local ShapeStore store;
        return store;
    }

private:
    ShapeBlock* m_current[2] = {nullptr, nullptr};  // held: for short texts, for long ones
};

// A shaped text of the parts, in the thread's store.
std::shared_ptr<const ShapedText> MakeShaped(const PlanParts& parts, int32_t logicalWidth, int32_t height,
                                             cairo_scaled_font_t* font) {
    return ShapeStore::ForThisThread().Make(parts, logicalWidth, height, font);
}

}  // namespace

namespace {

// The plan of an op's text: shaped directly or from its layout; null when it has neither.
const GlyphPlan* PlanOf(const DrawOp& op) {
    if (op.shaped) return &op.shaped->plan;
    return op.layout ? &PlanOf(op.layout.get()) : nullptr;
}

// A growing array of plain values whose new room is not filled first (a page's glyphs and
// clusters are written once, in place); kept by the thread from text to text.
template <class T>
class PlainBuffer {
public:
    // Room for n more values at the end, to be written by the caller.
    T* Extend(size_t n) {
        if (n > m_capacity - m_size) Grow(m_size + n);
        T* at = m_data.get() + m_size;
        m_size += n;
        return at;
    }
    void Append(const T* values, size_t n) {
        if (n) std::memcpy(Extend(n), values, n * sizeof(T));
    }
    void Clear() { m_size = 0; }
    bool Empty() const { return m_size == 0; }
    const T* Data() const { return m_data.get(); }
    int Size() const { return int(m_size); }

private:
    void Grow(size_t need) {
        const size_t capacity = std::max(need, 2 * m_capacity);
        auto bigger = std::make_unique_for_overwrite<T[]>(capacity);
        if (m_size) std::memcpy(bigger.get(), m_data.get(), m_size * sizeof(T));
        m_data = std::move(bigger);
        m_capacity = capacity;
    }
    std::unique_ptr<T[]> m_data;
    size_t m_size = 0, m_capacity = 0;
};

// What one cairo call shows: glyphs with their text and clusters.
struct GlyphText {
    PlainBuffer<cairo_glyph_t> glyphs;
    std::string text;
    PlainBuffer<cairo_text_cluster_t> clusters;

    bool Empty() const { return glyphs.Empty() && text.empty(); }
    void Clear() {
        glyphs.Clear();
        text.clear();
        clusters.Clear();
    }
    void Show(cairo_t* cr) const {
        cairo_show_text_glyphs(cr, text.data(), int(text.size()), glyphs.Data(), glyphs.Size(), clusters.Data(),
                               clusters.Size(), cairo_text_cluster_flags_t(0));
    }
    // The thread's, kept from page to page and document to document.
    static GlyphText& OfThisThread() {
        thread_local GlyphText buffers;
        return buffers;
    }
};

// Appends the glyphs of one run of a plan whose layout origin is at (originX, originY), its
// clusters and its text, as pango's cairo renderer would show them.
void AppendRun(const GlyphPlan& plan, const GlyphPlan::Run& run, double originX, double originY, const char* text,
               GlyphText* out) {
    const double baseX = originX + double(run.x) / PANGO_SCALE, baseY = originY + double(run.y) / PANGO_SCALE;
    const GlyphPlan::Glyph* g = plan.glyphs.data() + run.firstGlyph;
    cairo_glyph_t* to = out->glyphs.Extend(run.glyphCount);
    // A glyph without an offset of its own stands on the base line itself; adding its zero to
    // the base gives the same number (and spares a branch per glyph) unless the base is -0.
    if (!std::signbit(baseY) || baseY != 0) {
        for (size_t i = 0; i < run.glyphCount; ++i, ++g)
            to[i] = {g->index, baseX + double(g->x) / PANGO_SCALE, baseY + double(g->y) / PANGO_SCALE};
    } else {
        for (size_t i = 0; i < run.glyphCount; ++i, ++g)
            to[i] = {g->index, baseX + double(g->x) / PANGO_SCALE, g->y ? baseY + double(g->y) / PANGO_SCALE : baseY};
    }
    out->clusters.Append(plan.clusters.data() + run.firstCluster, run.clusterCount);
    out->text.append(text + run.textOffset, size_t(run.textLength));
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
    ~GlyphBatch() { m_buffers.Clear(); }
    GlyphBatch(const GlyphBatch&) = delete;
    GlyphBatch& operator=(const GlyphBatch&) = delete;

    // True when the op's text went into the batch; false (nothing added) when it needs pango's
    // renderer: rotated, clipped or framed, or a layout that is not plain.
    bool Add(const DrawOp& op);
    void Flush();

private:
    // The layout's origin for a move to (x, y) in the op's box, as pango's renderer takes it.
    void Origin(const DrawOp& op, double x, double y, double* originX, double* originY);

    cairo_t* m_cr;
    GlyphText& m_buffers;
    cairo_scaled_font_t* m_font = nullptr;
    uint32_t m_color = 0;
    cairo_matrix_t m_page{};     // the context's matrix: the page's
    cairo_matrix_t m_inverse{};  // its inverse as cairo holds it once the matrix was set back
    // What Origin's matrices share from op to op: the linear parts of a box's matrix and of its
    // inverse, and the inverse's offset before the op's own.
    cairo_matrix_t m_box{}, m_boxInverse{};
    double m_inverseX = 0, m_inverseY = 0;
    bool m_linearSame = false;   // m_box's linear part is bit for bit the page's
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

// cairo_matrix_multiply and cairo_matrix_transform_point in cairo's own steps (the same
// products and sums in the same order give the same doubles), without a call per op.
void Multiply(cairo_matrix_t* result, const cairo_matrix_t& a, const cairo_matrix_t& b) {
    cairo_matrix_t r;
    r.xx = a.xx * b.xx + a.yx * b.xy;
    r.yx = a.xx * b.yx + a.yx * b.yy;
    r.xy = a.xy * b.xx + a.yy * b.xy;
    r.yy = a.xy * b.yx + a.yy * b.yy;
    r.x0 = a.x0 * b.xx + a.y0 * b.xy + b.x0;
    r.y0 = a.x0 * b.yx + a.y0 * b.yy + b.y0;
    *result = r;
}
void TransformPoint(const cairo_matrix_t& m, double* x, double* y) {
    const double newX = m.xx * *x + m.xy * *y, newY = m.yx * *x + m.yy * *y;
    *x = newX + m.x0;
    *y = newY + m.y0;
}

}  // namespace

GlyphBatch::GlyphBatch(cairo_t* cr) : m_cr(cr), m_buffers(GlyphText::OfThisThread()) {
    cairo_get_matrix(cr, &m_page);
    double offsetX = 0, offsetY = 0, scaleX = 1, scaleY = 1;
    cairo_surface_t* target = cairo_get_target(cr);
    cairo_surface_get_device_offset(target, &offsetX, &offsetY);
    cairo_surface_get_device_scale(target, &scaleX, &scaleY);
    const bool identity = m_page.xx == 1 && m_page.yx == 0 && m_page.xy == 0 && m_page.yy == 1 && m_page.x0 == 0 &&
                          m_page.y0 == 0;
    m_computable = !identity && offsetX == 0 && offsetY == 0 && scaleX == 1 && scaleY == 1;
    cairo_matrix_t none;
    cairo_matrix_init_translate(&none, 0, 0);
    Multiply(&m_box, none, m_page);
    m_linearSame = std::memcmp(&m_box, &m_page, offsetof(cairo_matrix_t, x0)) == 0;
}

// Pango's renderer takes the current point after a move in the op's box: cairo translates its
// matrix to the box (and its inverse with it, step by step), converts the point to device space
// in 24.8 fixed point and reads it back through the inverse. Six calls per text; once cairo has
// set the page's matrix back (which inverts it anew), every further point is worked out here
// in cairo's matrix arithmetic and the same steps, checked once against cairo's answer and
// left to cairo where they differ or where the device has an offset or scale of its own.
void GlyphBatch::Origin(const DrawOp& op, double x, double y, double* originX, double* originY) {
    // The box's matrix: a translation to the box times the page's (Multiply), whose linear part
    // is the same for every box; and its inverse: the page's inverse times the translation back.
    cairo_matrix_t box = m_box;
    const double boxX = op.x, boxY = op.y;
    box.x0 = boxX * m_page.xx + boxY * m_page.xy + m_page.x0;
    box.y0 = boxX * m_page.yx + boxY * m_page.yy + m_page.y0;
    // The linear parts are the page's (m_linearSame) or not: only the offsets differ per op.
    const bool moved = !m_linearSame || std::memcmp(&box.x0, &m_page.x0, sizeof box.x0) != 0 ||
                       std::memcmp(&box.y0, &m_page.y0, sizeof box.y0) != 0;
    double computedX = 0, computedY = 0;
    if (moved && m_state > 0) {
        cairo_matrix_t boxInverse = m_boxInverse;
        boxInverse.x0 = m_inverseX + double(-op.x);
        boxInverse.y0 = m_inverseY + double(-op.y);
        computedX = x;
        computedY = y;
        TransformPoint(box, &computedX, &computedY);
        computedX = ThroughFixedPoint(computedX);
        computedY = ThroughFixedPoint(computedY);
        TransformPoint(boxInverse, &computedX, &computedY);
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
        cairo_matrix_t none;
        cairo_matrix_init_translate(&none, 0, 0);
        Multiply(&m_boxInverse, m_inverse, none);
        m_inverseX = m_inverse.x0 * none.xx + m_inverse.y0 * none.xy;
        m_inverseY = m_inverse.x0 * none.yx + m_inverse.y0 * none.yy;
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
        if (!m_buffers.Empty() && (run.font != m_font || style.foreColor != m_color)) Flush();
        m_font = run.font;
        m_color = style.foreColor;
        AppendRun(*plan, run, originX + op.x, originY + op.y, text, &m_buffers);
    }
    return true;
}

void GlyphBatch::Flush() {
    if (m_buffers.Empty()) return;
    cairo_save(m_cr);
    SetColor(m_cr, m_color);
    cairo_set_scaled_font(m_cr, m_font);
    m_buffers.Show(m_cr);
    cairo_restore(m_cr);
    m_buffers.Clear();
}

// The pango context of a page's drawing, made at the first text that pango lays out there (most
// pages have none: their texts come laid out).
class PageContext {
public:
    explicit PageContext(cairo_t* cr) : m_cr(cr) {}
    ~PageContext() {
        if (m_context) g_object_unref(m_context);
    }
    PageContext(const PageContext&) = delete;
    PageContext& operator=(const PageContext&) = delete;
    PangoContext* Get() {
        if (!m_context) {
            m_context = pango_cairo_create_context(m_cr);
            TuneContext(m_context);
        }
        return m_context;
    }

private:
    cairo_t* m_cr;
    PangoContext* m_context = nullptr;
};

void DrawText(cairo_t* cr, PageContext& pageContext, const DrawOp& op) {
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
        // The thread's buffers: a page's batch is shown and empty before a text is drawn here.
        GlyphText& run = GlyphText::OfThisThread();
        for (const GlyphPlan::Run& planned : plan.runs) {
            run.Clear();
            AppendRun(plan, planned, originX, originY, op.text.c_str(), &run);
            cairo_set_scaled_font(cr, planned.font);
            run.Show(cr);
        }
        run.Clear();
        cairo_restore(cr);
        return;
    }
    std::shared_ptr<PangoLayout> layout = op.layout;
    if (!layout) {
        PangoContext* context = pageContext.Get();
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

namespace {

// The length of the line break that starts at `i`, other than LF: "{\\par}", CR LF as one, a lone
// CR, NEL, the line and paragraph separators, the vertical tab and the form feed; 0 for none.
size_t LineBreakAt(const std::string& text, size_t i) {
    switch (static_cast<unsigned char>(text[i])) {
        case '\r': return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        case '\v':
        case '\f': return 1;
        case '{': return text.compare(i, 6, "{\\par}") == 0 ? 6 : 0;
        case 0xC2: return text.compare(i, 2, "\xC2\x85") == 0 ? 2 : 0;
        case 0xE2: return text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0 ? 3 : 0;
        default: return 0;
    }
}

}  // namespace

bool HasLineBreakCodes(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (LineBreakAt(text, i)) return true;
    return false;
}

std::string NormalizeLineBreaks(std::string text) {
    // Most texts have none: they are taken as they are.
    if (!HasLineBreakCodes(text)) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (const size_t length = LineBreakAt(text, i)) {
            out += '\n';
            i += length;
        } else {
            out += text[i++];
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
            found = AsciiEqualNoCase(reinterpret_cast<const char*>(name), family);
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    known[family] = found;
    return found;
}

namespace {

// The logical height of a layout in twips, rounded up.
// The characters of a layout that pango draws as boxes: its unknown glyphs (the character's
// value with PANGO_GLYPH_UNKNOWN_FLAG), which it takes where no installed font has the
// character. Each once, in the order of the text; nothing to walk for the usual text.
std::u32string BoxedCharacters(PangoLayout* layout) {
    std::u32string boxed;
    if (pango_layout_get_unknown_glyphs_count(layout) == 0) return boxed;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        const PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run) continue;  // the end of a line
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            const PangoGlyph glyph = run->glyphs->glyphs[i].glyph;
            if (glyph == PANGO_GLYPH_EMPTY || !(glyph & PANGO_GLYPH_UNKNOWN_FLAG)) continue;
            const char32_t c = glyph & ~PANGO_GLYPH_UNKNOWN_FLAG;
            if (boxed.find(c) == std::u32string::npos) boxed += c;
        }
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return boxed;
}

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
        // The height answered last first: a table measures cell after cell in a few styles.
        thread_local struct {
            std::string family;
            int32_t fontSize = 0, lineSpacing = 0, marginVert = 0, height = -1;
            bool bold = false, italic = false;
            size_t lines = 0;
        } last;
        if (last.height >= 0 && last.lines == lines && last.fontSize == style.fontSize && last.bold == style.bold &&
            last.italic == style.italic && last.lineSpacing == style.lineSpacing &&
            last.marginVert == style.marginVert && last.family == family)
            return last.height;
        std::string key = family + '\0' + std::to_string(style.fontSize) + '/' + std::to_string(style.bold) +
                          std::to_string(style.italic) + '/' + std::to_string(style.lineSpacing) + '/' +
                          std::to_string(style.marginVert) + '/' + std::to_string(lines);
        thread_local std::map<std::string, int32_t> heights;
        auto it = heights.find(key);
        if (it == heights.end()) {
            std::string sample(2 * lines - 1, '\n');
            for (size_t i = 0; i < sample.size(); i += 2) sample[i] = 'X';
            LayoutPtr layout = NewLayout(MeasureContext(), style, family, sample, 0, false);
            it = heights.emplace(std::move(key), LayoutHeight(layout.get(), style)).first;
        }
        last.family = family;
        last.fontSize = style.fontSize;
        last.bold = style.bold;
        last.italic = style.italic;
        last.lineSpacing = style.lineSpacing;
        last.marginVert = style.marginVert;
        last.lines = lines;
        last.height = it->second;
        return it->second;
    }
    // An empty text still takes the height of one line.
    LayoutPtr layout = NewLayout(MeasureContext(), style, family, text.empty() ? " " : text, InnerWidth(style, width),
                                 wrap);
    return LayoutHeight(layout.get(), style);
}

namespace {

// ---------------------------------------------------------------- texts shaped directly

thread_local bool tShapingByWords = true;  // SetShapingByWords

// The hash of a short byte string (words, the layout cache's keys) for tables of open addressing
// that take its low bits: eight bytes a step, the last ones read overlapping, then mixed so that
// every bit of the string reaches the low ones. Inline: most keys are shorter than 40 bytes, where
// a call to the library's hash costs as much as the hashing.
size_t HashBytes(std::string_view bytes) {
    constexpr uint64_t kOdd = 0x9E3779B97F4A7C15ull;
    const char* p = bytes.data();
    size_t n = bytes.size();
    uint64_t h = (n + 1) * kOdd, w = 0;
    for (; n > 8; p += 8, n -= 8) {
        std::memcpy(&w, p, 8);
        h = (h ^ w) * kOdd;
    }
    if (n >= 4) {
        uint32_t first = 0, last = 0;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        w = first | uint64_t(last) << 32;
    } else {
        const auto byte = [&](size_t i) { return uint64_t(static_cast<unsigned char>(p[i])); };
        w = n ? byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 : 0;
    }
    h = (h ^ w) * kOdd;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return size_t(h);
}

// A glyph of a word shaped by itself (see ShapeByWords) in 8 bytes: its index, its cluster relative
// to the word with harfbuzz's flags in the top bits, and its advance. Kept words' glyphs have no
// offsets and indexes of 16 bits (words whose glyphs have others are shaped each time they come).
struct WordGlyph {
    static constexpr unsigned kFlagShift = 13;  // clusters up to kMaxWordBytes below
    uint16_t index, clusterAndFlags;
    int32_t advance;
    unsigned Cluster() const { return clusterAndFlags & ((1u << kFlagShift) - 1); }
    unsigned Flags() const { return clusterAndFlags >> kFlagShift; }
};
static_assert(sizeof(WordGlyph) == 8 && HB_GLYPH_FLAG_DEFINED < (1u << (16 - WordGlyph::kFlagShift)));

// The words (and the space) of one font and script, each shaped once: a span of glyphs in one
// array per word, found through a table of open addressing whose places hold the high half of
// each word's hash, where its bytes lie (all words back to back in one string) and where its
// glyphs lie, 16 bytes a place. Emptied whole when it passes its bound.
struct WordCache {
    struct Slot {
        uint32_t tag = 0, keyAt = 0, first = 0;  // tag: the hash's high half
        uint16_t keyLength = 0, count = 0;       // no key: a free place
    };
    static_assert(sizeof(Slot) == 16);
    std::vector<Slot> slots;  // a power of two, at most half full
    size_t count = 0;
    std::string keys;
    std::vector<WordGlyph> glyphs;
    size_t bytes = 0;

    static uint32_t TagOf(size_t hash) { return uint32_t(uint64_t(hash) >> 32); }
    const Slot* Find(std::string_view word, size_t hash) const {
        if (slots.empty()) return nullptr;
        const size_t mask = slots.size() - 1;
        const uint32_t tag = TagOf(hash);
        for (size_t i = hash & mask; slots[i].keyLength; i = (i + 1) & mask) {
            const Slot& slot = slots[i];
            if (slot.tag == tag && slot.keyLength == word.size() &&
                std::memcmp(keys.data() + slot.keyAt, word.data(), word.size()) == 0)
                return &slot;
        }
        return nullptr;
    }
    // A word that Find did not find (at most kMaxWordBytes), its glyphs the last `glyphCount` of
    // `glyphs`.
    void Add(std::string_view word, size_t hash, size_t glyphCount) {
        if (2 * (count + 1) > slots.size()) {
            std::vector<Slot> old(std::max<size_t>(256, 2 * slots.size()));
            old.swap(slots);
            const size_t mask = slots.size() - 1;
            for (const Slot& slot : old)
                if (slot.keyLength) Place(slot, HashBytes(std::string_view(keys).substr(slot.keyAt, slot.keyLength)) & mask);
        }
        Place({TagOf(hash), uint32_t(keys.size()), uint32_t(glyphs.size() - glyphCount), uint16_t(word.size()),
               uint16_t(glyphCount)},
              hash & (slots.size() - 1));
        keys.append(word);
        ++count;
    }
    void Clear() {
        slots.clear();
        count = 0;
        keys.clear();
        glyphs.clear();
        bytes = 0;
    }

private:
    void Place(const Slot& slot, size_t home) {
        const size_t mask = slots.size() - 1;
        size_t i = home;
        while (slots[i].keyLength) i = (i + 1) & mask;
        slots[i] = slot;
    }

public:
    // A form's texts in one font take a few hundred words (about 120 KB for a vocabulary of
    // tariff texts over 90,000 services).
    static constexpr size_t kMaxBytes = size_t(1) << 20;
    static constexpr size_t kWordBytes = 32;  // a word's places in the table, besides its key and glyphs
    // Longer words (and their glyphs) are shaped each time: they rarely come again.
    static constexpr size_t kMaxWordBytes = 1024;
    static_assert(kMaxWordBytes < (size_t(1) << WordGlyph::kFlagShift));
};

// A font of the direct road: the font that pango lays out a text of the style in when the font
// has all its characters (pango's first font for the style), its harfbuzz font, cairo's scaled
// font, what pango shapes with (the language of a Latin and of a common run, the font's
// features) and the metrics of one line: all taken from pango once per style. With them, the
// words that its texts were shaped as (where that gives the glyphs of the whole text).
struct DirectFont {
    PangoFont* font = nullptr;  // held
    hb_font_t* hb = nullptr;    // the font's own
    cairo_scaled_font_t* scaled = nullptr;
    hb_language_t latin = nullptr, common = nullptr;
    std::vector<hb_feature_t> features;
    int lineHeight = 0, baseline = 0;  // pango units
    // Per script (common, Latin): whether texts go by words (WordsShapeExactly), and the words.
    enum class ByWords { Unknown, Yes, No } byWords[2] = {ByWords::Unknown, ByWords::Unknown};
    WordCache words[2];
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

// The direct font of a style, or null when the style's texts go through pango.
std::unique_ptr<DirectFont> MakeDirectFont(const DrawStyle& style, const std::string& family) {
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
    return font;
}

// The direct font of a style, made on first use; null when the style's texts go through pango.
// Consecutive texts mostly share their style: the last one's font is at hand without a lookup.
DirectFont* DirectFontOf(const DrawStyle& style, const std::string& family) {
    thread_local std::unordered_map<std::string, std::unique_ptr<DirectFont>> fonts;
    thread_local std::string key;
    thread_local struct {
        bool set = false;
        int32_t numbers[2] = {};
        std::string family;
        DirectFont* font = nullptr;
    } last;
    const int32_t numbers[] = {std::max(1, int(style.fontSize)), (style.bold ? 1 : 0) | (style.italic ? 2 : 0)};
    if (last.set && std::memcmp(last.numbers, numbers, sizeof numbers) == 0 && last.family == family)
        return last.font;
    key.assign(reinterpret_cast<const char*>(numbers), sizeof numbers);
    key += family;
    auto it = fonts.find(key);
    if (it == fonts.end()) it = fonts.emplace(key, MakeDirectFont(style, family)).first;
    last.set = true;
    std::memcpy(last.numbers, numbers, sizeof numbers);
    last.family = family;
    return last.font = it->second.get();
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
    hb_buffer_t* word = hb_buffer_create();    // a word shaped by itself
    std::vector<int32_t> widthBefore;  // per byte offset of a cluster start: the advance before it
    std::vector<std::pair<size_t, size_t>> lines;  // of a wrapped text: where each begins and ends
    // A text's glyphs assembled from its words.
    std::vector<hb_glyph_info_t> infos;
    std::vector<hb_glyph_position_t> positions;
    PlanParts parts;
    ~ShapeScratch() {
        hb_buffer_destroy(buffer);
        hb_buffer_destroy(line);
        hb_buffer_destroy(word);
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
bool ShapeRange(const DirectFont& font, std::string_view text, size_t start, size_t end, bool latin,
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

// Shapes a text as its words, each shaped by itself once per font and script with the
// settings of the whole text and kept: sink.Add(index, cluster, flags, advance, xOffset, yOffset)
// takes each glyph in turn (sink.Room(n) before each n), as harfbuzz gives them for the whole
// text where WordsShapeExactly holds. A piece is a word with the space before it (where there is
// one) or a space that no word follows, shaped with the space after it (where there is one): the
// glyphs of a piece then take the pair adjustments with their neighbours that they take in the
// whole text. A line may break before any word (no flags on a word's first glyph). False when the font
// lacks a glyph.
template <class Sink>
bool ShapeByWords(DirectFont& font, std::string_view text, bool latin, ShapeScratch& scratch, Sink& sink) {
    WordCache& cache = font.words[latin ? 1 : 0];
    for (size_t start = 0; start < text.size();) {
        const size_t word = text[start] == ' ' ? start + 1 : start;  // where the word begins
        const size_t end = word < text.size() && text[word] != ' ' ? std::min(text.find(' ', word), text.size()) : word;
        const size_t after = end < text.size() ? 1 : 0;
        const std::string_view piece = text.substr(start, end + after - start);
        const size_t hash = HashBytes(piece);
        const auto flagsAt = [&](size_t cluster, unsigned flags) { return cluster == word ? 0u : flags; };
        if (const WordCache::Slot* found = cache.Find(piece, hash)) {
            sink.Room(found->count);
            for (const WordGlyph& g : std::span(cache.glyphs).subspan(found->first, found->count))
                sink.Add(g.index, start + g.Cluster(), flagsAt(start + g.Cluster(), g.Flags()), g.advance, 0, 0);
        } else {
            if (!ShapeRange(font, piece, 0, piece.size(), latin, scratch.word)) return false;
            unsigned count = 0;
            const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(scratch.word, &count);
            const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(scratch.word, &count);
            // The space after the piece is shaped for its neighbour's sake only.
            while (count && infos[count - 1].cluster >= end - start) --count;
            bool keep = piece.size() <= WordCache::kMaxWordBytes;
            for (unsigned i = 0; keep && i < count; ++i)
                keep = !positions[i].x_offset && !positions[i].y_offset && infos[i].codepoint <= 0xFFFF;
            if (keep) {
                const size_t bytes = WordCache::kWordBytes + piece.size() + count * sizeof(WordGlyph);
                if (cache.bytes + bytes > WordCache::kMaxBytes) cache.Clear();
                for (unsigned i = 0; i < count; ++i)
                    cache.glyphs.push_back(
                        {uint16_t(infos[i].codepoint),
                         uint16_t(infos[i].cluster | hb_glyph_info_get_glyph_flags(infos + i) << WordGlyph::kFlagShift),
                         positions[i].x_advance});
                cache.bytes += bytes;
                cache.Add(piece, hash, count);
            }
            sink.Room(count);
            for (unsigned i = 0; i < count; ++i)
                sink.Add(infos[i].codepoint, start + infos[i].cluster,
                         flagsAt(start + infos[i].cluster, hb_glyph_info_get_glyph_flags(infos + i)),
                         positions[i].x_advance, positions[i].x_offset, positions[i].y_offset);
        }
        start = end > start ? end : start + 1;
    }
    return true;
}

// A font table's big-endian numbers, read within its bounds: a read past its end answers 0 and
// clears ok.
class TableReader {
public:
    TableReader(hb_face_t* face, hb_tag_t tag) : m_blob(hb_face_reference_table(face, tag)) {
        m_data = reinterpret_cast<const uint8_t*>(hb_blob_get_data(m_blob, &m_length));
    }
    ~TableReader() { hb_blob_destroy(m_blob); }
    TableReader(const TableReader&) = delete;
    TableReader& operator=(const TableReader&) = delete;

    bool Empty() const { return m_length == 0; }
    unsigned U16(size_t at) {
        if (at + 2 > m_length) {
            ok = false;
            return 0;
        }
        return unsigned(m_data[at] << 8 | m_data[at + 1]);
    }
    size_t U32(size_t at) { return size_t(U16(at)) << 16 | U16(at + 2); }
    bool ok = true;

private:
    hb_blob_t* m_blob;
    const uint8_t* m_data = nullptr;
    unsigned m_length = 0;
};

// What the lookups of a layout table (GSUB or GPOS) do with the space glyph, read from the
// table: false where ShapeByWords could differ from shaping whole. The space may take part in
// pair adjustments of the positioning only, where those move the first glyph of a pair alone
// (no second value: the second glyph is neither moved nor skipped as the next pair's first);
// no class-based pair adjustment has a second value (its class 0, all glyphs not listed, may
// hold the space without the lookup's glyph sets showing it); no class-based context is used
// (the same). `spaceIn` lists the lookups whose glyph sets have the space.
bool SpaceIsPairedOnly(hb_face_t* face, hb_tag_t tag, const std::vector<unsigned>& spaceIn) {
    TableReader table(face, tag);
    const bool positioning = tag == HB_OT_TAG_GPOS;
    const unsigned extension = positioning ? 9 : 7, context = positioning ? 7 : 5, chained = positioning ? 8 : 6;
    if (!table.Empty()) {
        const size_t list = table.U16(8);
        const unsigned lookups = table.U16(list);
        for (unsigned i = 0; table.ok && i < lookups; ++i) {
            const size_t lookup = list + table.U16(list + 2 + 2 * size_t(i));
            const unsigned lookupType = table.U16(lookup), subtables = table.U16(lookup + 4);
            const bool hasSpace = std::find(spaceIn.begin(), spaceIn.end(), i) != spaceIn.end();
            for (unsigned j = 0; table.ok && j < subtables; ++j) {
                size_t subtable = lookup + table.U16(lookup + 6 + 2 * size_t(j));
                unsigned type = lookupType;
                if (type == extension) {
                    type = table.U16(subtable + 2);
                    subtable += table.U32(subtable + 4);
                }
                const unsigned format = table.U16(subtable);
                const bool pair = positioning && type == 2;
                if ((type == context || type == chained) && format == 2) table.ok = false;
                if (pair && format == 2 && table.U16(subtable + 6) != 0) table.ok = false;
                if (hasSpace && !(pair && table.U16(subtable + 6) == 0)) table.ok = false;
            }
        }
    }
    return table.ok;
}

// Whether harfbuzz takes the kerning of a legacy 'kern' table for a script: where the
// positioning table has no kerning feature for the script and language (chosen as harfbuzz
// chooses them).
bool LegacyKerning(hb_face_t* face, hb_script_t script, hb_language_t language) {
    if (TableReader(face, HB_TAG('k', 'e', 'r', 'n')).Empty()) return false;
    hb_tag_t scriptTags[HB_OT_MAX_TAGS_PER_SCRIPT], languageTags[HB_OT_MAX_TAGS_PER_LANGUAGE];
    unsigned scriptCount = HB_OT_MAX_TAGS_PER_SCRIPT, languageCount = HB_OT_MAX_TAGS_PER_LANGUAGE;
    hb_ot_tags_from_script_and_language(script, language, &scriptCount, scriptTags, &languageCount, languageTags);
    unsigned scriptIndex = 0, languageIndex = 0, featureIndex = 0;
    hb_tag_t chosen = 0;
    hb_ot_layout_table_select_script(face, HB_OT_TAG_GPOS, scriptCount, scriptTags, &scriptIndex, &chosen);
    hb_ot_layout_script_select_language(face, HB_OT_TAG_GPOS, scriptIndex, languageCount, languageTags,
                                        &languageIndex);
    return !hb_ot_layout_language_find_feature(face, HB_OT_TAG_GPOS, scriptIndex, languageIndex,
                                               HB_TAG('k', 'e', 'r', 'n'), &featureIndex);
}

// Whether a legacy 'kern' table (which harfbuzz applies to both glyphs of a pair) has no pair
// with the space glyph: format 0 subtables only.
bool KernTableSparesTheSpace(hb_face_t* face, hb_codepoint_t space) {
    TableReader table(face, HB_TAG('k', 'e', 'r', 'n'));
    if (table.U16(0) != 0) return false;
    const unsigned tables = table.U16(2);
    size_t subtable = 4;
    for (unsigned i = 0; table.ok && i < tables; ++i) {
        const unsigned subtableLength = table.U16(subtable + 2), coverage = table.U16(subtable + 4);
        if ((coverage >> 8) != 0) return false;
        const unsigned pairs = table.U16(subtable + 6);
        for (unsigned j = 0; table.ok && j < pairs; ++j) {
            const size_t pair = subtable + 14 + 6 * size_t(j);
            if (table.U16(pair) == space || table.U16(pair + 2) == space) return false;
        }
        subtable += subtableLength;
    }
    return table.ok;
}

// Whether ShapeByWords gives the glyphs of a text shaped whole in the font and script: the
// space glyph takes part in no substitution and in no positioning but pair adjustments of the
// first glyph (SpaceIsPairedOnly), and the font has no kerning or morphing that harfbuzz applies
// outside its lookups (AAT tables, a legacy 'kern' table with pairs of the space where harfbuzz
// takes it for the script). Beginning and end of text make no difference to the characters of
// the direct road: none is a combining mark. Decided once per font and script, from the font's
// tables.
bool WordsShapeExactly(const DirectFont& font, bool latin) {
    hb_face_t* face = hb_font_get_face(font.hb);
    hb_codepoint_t space = 0;
    if (!hb_font_get_nominal_glyph(font.hb, ' ', &space)) return false;
    for (const hb_tag_t tag : {HB_TAG('m', 'o', 'r', 'x'), HB_TAG('m', 'o', 'r', 't'), HB_TAG('k', 'e', 'r', 'x')})
        if (!TableReader(face, tag).Empty()) return false;
    if (LegacyKerning(face, latin ? HB_SCRIPT_LATIN : HB_SCRIPT_COMMON, latin ? font.latin : font.common) &&
        !KernTableSparesTheSpace(face, space))
        return false;
    hb_set_t* sets[4] = {hb_set_create(), hb_set_create(), hb_set_create(), hb_set_create()};
    bool exact = true;
    for (const hb_tag_t table : {HB_OT_TAG_GSUB, HB_OT_TAG_GPOS}) {
        std::vector<unsigned> spaceIn;
        const unsigned lookups = hb_ot_layout_table_get_lookup_count(face, table);
        for (unsigned i = 0; i < lookups; ++i) {
            for (hb_set_t* set : sets) hb_set_clear(set);
            hb_ot_layout_lookup_collect_glyphs(face, table, i, sets[0], sets[1], sets[2], sets[3]);
            if (std::any_of(std::begin(sets), std::end(sets), [&](hb_set_t* set) { return hb_set_has(set, space); }))
                spaceIn.push_back(i);
        }
        exact = exact && SpaceIsPairedOnly(face, table, spaceIn);
    }
    for (hb_set_t* set : sets) hb_set_destroy(set);
    return exact;
}

// A run of a plan whose baseline is at y, of the text [start, end), built from shaped glyphs
// in turn: each at the pen position plus its offset, consecutive glyphs of one cluster counted
// as one text cluster, which takes the bytes up to the next cluster (the last up to the end).
// Room(n) comes before each n glyphs.
class RunBuilder {
public:
    RunBuilder(const DirectFont& font, size_t start, size_t end, int32_t y, PlanParts* parts)
        : m_parts(parts),
          m_run{font.scaled, 0, y, parts->glyphs.size(), 0, parts->clusters.size(), 0, int(start), int(end - start)},
          m_end(unsigned(end)),
          m_glyphAt(parts->glyphs.size()),
          m_clusterAt(parts->clusters.size()) {}
    void Room(size_t n) {
        if (m_parts->glyphs.size() < m_glyphAt + n) m_parts->glyphs.resize(std::max(m_glyphAt + n, 2 * m_glyphAt));
        if (m_parts->clusters.size() < m_clusterAt + n)
            m_parts->clusters.resize(std::max(m_clusterAt + n, 2 * m_clusterAt));
        m_glyph = m_parts->glyphs.data() + m_glyphAt;
        m_cluster = m_parts->clusters.data() + m_clusterAt;
    }
    void Add(uint32_t index, uint32_t cluster, int32_t advance, int32_t xOffset, int32_t yOffset) {
        *m_glyph++ = {index, Wrapping(int64_t(m_position) + xOffset), -yOffset};
        ++m_glyphAt;
        m_position = Wrapping(int64_t(m_position) + advance);
        if (m_clusterAt > m_run.firstCluster && cluster == m_clusterStart) {
            ++m_cluster[-1].num_glyphs;
            return;
        }
        if (m_clusterAt > m_run.firstCluster) m_cluster[-1].num_bytes = int(cluster - m_clusterStart);
        *m_cluster++ = {0, 1};
        ++m_clusterAt;
        m_clusterStart = cluster;
    }
    // The run into the plan; answers its width.
    int32_t Finish() {
        if (m_clusterAt > m_run.firstCluster) m_cluster[-1].num_bytes = int(m_end - m_clusterStart);
        m_parts->glyphs.resize(m_glyphAt);
        m_parts->clusters.resize(m_clusterAt);
        m_run.glyphCount = m_glyphAt - m_run.firstGlyph;
        m_run.clusterCount = m_clusterAt - m_run.firstCluster;
        m_parts->runs.push_back(m_run);
        return m_position;
    }

private:
    PlanParts* m_parts;
    GlyphPlan::Run m_run;
    unsigned m_end;
    size_t m_glyphAt, m_clusterAt;  // the glyphs and clusters so far
    GlyphPlan::Glyph* m_glyph = nullptr;
    cairo_text_cluster_t* m_cluster = nullptr;
    int32_t m_position = 0;
    uint32_t m_clusterStart = 0;  // of the cluster being counted
};

// Appends count shaped glyphs, of the text [start, end), as a run of the plan whose baseline is
// at y; answers its width.
int32_t AppendShaped(const DirectFont& font, const hb_glyph_info_t* infos, const hb_glyph_position_t* positions,
                     unsigned count, size_t start, size_t end, int32_t y, PlanParts* plan) {
    RunBuilder run(font, start, end, y, plan);
    run.Room(count);
    for (unsigned i = 0; i < count; ++i)
        run.Add(infos[i].codepoint, infos[i].cluster, positions[i].x_advance, positions[i].x_offset,
                positions[i].y_offset);
    return run.Finish();
}

// A line broken at its last character, a space: pango shows the space as an empty glyph of no
// width, a cluster of no glyphs.
void EmptyTheBreakingSpace(PlanParts* plan) {
    GlyphPlan::Run& run = plan->runs.back();
    if (!run.glyphCount || plan->clusters.empty()) return;
    plan->glyphs.pop_back();
    --run.glyphCount;
    --plan->clusters.back().num_glyphs;
}

// Whether the font's texts of a script are shaped as their words (WordsShapeExactly, decided on
// first use).
bool ByWords(DirectFont& font, bool latin) {
    DirectFont::ByWords& byWords = font.byWords[latin ? 1 : 0];
    if (byWords == DirectFont::ByWords::Unknown)
        byWords = WordsShapeExactly(font, latin) ? DirectFont::ByWords::Yes : DirectFont::ByWords::No;
    return byWords == DirectFont::ByWords::Yes;
}

// The thread's buffers for shaping.
ShapeScratch& Scratch() {
    thread_local ShapeScratch scratch;
    return scratch;
}

// A text's glyphs assembled from its words (ShapeByWords) as harfbuzz's arrays, in scratch.infos
// and scratch.positions: for breaking it into lines. Answers their count; false when the font
// lacks a glyph.
bool WordsAsArrays(DirectFont& font, std::string_view text, bool latin, ShapeScratch& scratch, unsigned* count) {
    struct {
        ShapeScratch& scratch;
        size_t at = 0;  // glyphs so far (the vectors' sizes are their room, kept from text to text)
        void Room(size_t n) {
            if (scratch.infos.size() >= at + n) return;
            scratch.infos.resize(std::max(at + n, 2 * scratch.infos.size()));
            scratch.positions.resize(scratch.infos.size());
        }
        void Add(uint32_t index, size_t cluster, unsigned flags, int32_t advance, int32_t xOffset, int32_t yOffset) {
            hb_glyph_info_t& info = scratch.infos[at];
            info = {};
            info.codepoint = index;
            info.cluster = uint32_t(cluster);
            info.mask = flags;
            hb_glyph_position_t& position = scratch.positions[at];
            position = {};
            position.x_advance = advance;
            position.x_offset = xOffset;
            position.y_offset = yOffset;
            ++at;
        }
    } arrays{scratch};
    const bool shaped = ShapeByWords(font, text, latin, scratch, arrays);
    *count = unsigned(arrays.at);
    return shaped;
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
    DirectFont* font = DirectFontOf(s, op.Family());
    if (!font) return nullptr;
    ShapeScratch& scratch = Scratch();
    PlanParts& parts = scratch.parts;
    parts.Clear();
    // A text of one word (codes, dates, amounts: mostly new ones) is shaped whole, as its word
    // would be; kept, it would only crowd the words out. Texts of more words go by words where
    // that is exact, their glyphs straight into the plan.
    const bool byWords = op.text.find(' ') != std::string::npos && tShapingByWords && ByWords(*font, latin);
    const hb_glyph_info_t* infos = nullptr;
    const hb_glyph_position_t* positions = nullptr;
    unsigned count = 0;
    int32_t width = 0;
    if (byWords) {
        struct {
            RunBuilder run;
            void Room(size_t n) { run.Room(n); }
            void Add(uint32_t index, size_t cluster, unsigned, int32_t advance, int32_t xOffset, int32_t yOffset) {
                run.Add(index, uint32_t(cluster), advance, xOffset, yOffset);
            }
        } plan{RunBuilder(*font, 0, op.text.size(), font->baseline, &parts)};
        if (!ShapeByWords(*font, op.text, latin, scratch, plan)) return nullptr;
        width = plan.run.Finish();
    } else {
        if (!ShapeRange(*font, op.text, 0, op.text.size(), latin, scratch.buffer)) return nullptr;
        infos = hb_buffer_get_glyph_infos(scratch.buffer, &count);
        positions = hb_buffer_get_glyph_positions(scratch.buffer, &count);
        width = AppendShaped(*font, infos, positions, count, 0, op.text.size(), font->baseline, &parts);
    }
    const int64_t limit = int64_t(inner) * PANGO_SCALE;
    if (!wrap || width <= limit) {
        // One line: where the text could break (hyphens, slashes) does not matter.
        return MakeShaped(parts, width, font->lineHeight, font->scaled);
    }
    if (!spacesOnly) return nullptr;
    if (byWords) {
        if (!WordsAsArrays(*font, op.text, latin, scratch, &count)) return nullptr;
        infos = scratch.infos.data();
        positions = scratch.positions.data();
    }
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
    std::vector<std::pair<size_t, size_t>>& lines = scratch.lines;
    lines.clear();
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
    parts.Clear();
    int32_t y = font->baseline, logicalWidth = 0;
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
        int32_t width = AppendShaped(*font, lineInfos, linePositions, lineCount, from, to, y, &parts);
        if (to < op.text.size()) {
            // The space that the line breaks at: its cluster (the line's last) is that one byte.
            const cairo_text_cluster_t& breaking = parts.clusters.back();
            if (breaking.num_bytes != 1 || breaking.num_glyphs != 1) return nullptr;
            width = Wrapping(int64_t(width) - linePositions[lineCount - 1].x_advance);
            EmptyTheBreakingSpace(&parts);
        }
        logicalWidth = std::max(logicalWidth, width);
        y = Wrapping(int64_t(y) + font->lineHeight);
    }
    return MakeShaped(parts, logicalWidth, Wrapping(int64_t(font->lineHeight) * int64_t(lines.size())), font->scaled);
}

void SetShapingByWords(bool byWords) {
    tShapingByWords = byWords;
}

bool ShapesByWords(const DrawStyle& style, const std::string& family, bool latin) {
    DirectFont* font = DirectFontOf(style, family);
    return font && ByWords(*font, latin);
}

std::string DescribeShaped(const ShapedText& shaped) {
    std::string out = "width " + std::to_string(shaped.plan.logicalWidth) + " height " + std::to_string(shaped.height);
    for (const GlyphPlan::Run& run : shaped.plan.runs) {
        out += "\nrun " + std::to_string(run.x) + "," + std::to_string(run.y) + " text " +
               std::to_string(run.textOffset) + "+" + std::to_string(run.textLength) + " font " +
               std::to_string(run.font == shaped.font) + " glyphs";
        for (size_t i = run.firstGlyph; i < run.firstGlyph + run.glyphCount; ++i) {
            const GlyphPlan::Glyph& g = shaped.plan.glyphs[i];
            out += " " + std::to_string(g.index) + "@" + std::to_string(g.x) + "," + std::to_string(g.y);
        }
        out += " clusters";
        for (size_t i = run.firstCluster; i < run.firstCluster + run.clusterCount; ++i)
            out += " " + std::to_string(shaped.plan.clusters[i].num_bytes) + "/" +
                   std::to_string(shaped.plan.clusters[i].num_glyphs);
    }
    return out;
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
static_assert(sizeof(LayoutCache::Block) <= LayoutCache::Block::kHeader);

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

uint64_t LayoutCache::KeyParts::Tag() const {
    // The text's last four bytes (or its bytes where it is shorter) and the key's length.
    uint32_t last = 0;
    if (text.size() >= 4)
        std::memcpy(&last, text.data() + text.size() - 4, 4);
    else
        for (const char c : text) last = last << 8 | static_cast<unsigned char>(c);
    return uint64_t(Length()) << 32 | last;
}

LayoutCache::Entry* LayoutCache::FindRecent(const KeyParts& key, uint64_t tag) const {
    // Without the key put together or hashed: its tag first, then its text (which tells most
    // entries apart), then the rest.
    const size_t textAt = key.Length() - key.text.size();
    for (size_t i = 0; i < kRecent; ++i) {
        if (m_recentTags[i] != tag) continue;
        const char* at = reinterpret_cast<const char*>(m_recent[i] + 1);
        if (std::memcmp(at + textAt, key.text.data(), key.text.size()) == 0 &&
            std::memcmp(at, key.numbers.data(), key.numbers.size()) == 0 &&
            std::memcmp(at + key.numbers.size(), key.family.data(), key.family.size()) == 0 && at[textAt - 1] == '\0')
            return m_recent[i];
    }
    return nullptr;
}

void LayoutCache::Remember(Entry* entry, uint64_t tag) {
    m_recentTags[m_nextRecent] = tag;
    m_recent[m_nextRecent] = entry;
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
    for (Entry*& recent : m_recent)
        if (recent == entry) recent = moved;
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
    if (entry->shaped && --entry->shaped->block->entries == 0) m_bytes -= entry->shaped->block->size;
    m_recentTags.fill(0);
    m_recent.fill(nullptr);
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
    const KeyParts key{{reinterpret_cast<const char*>(numbers), sizeof numbers}, op.Family(), op.text};
    const uint64_t tag = key.Tag();
    Entry* found = FindRecent(key, tag);
    if (!found) {
        m_key.assign(key.numbers);
        m_key += key.family;
        m_key += '\0';
        m_key += key.text;
        m_keyHash = HashBytes(m_key);
        if ((found = Find())) Remember(found, tag);
    }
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
        made.boxed = BoxedCharacters(layout.get());
        made.layout.reset(layout.release(), g_object_unref);
    }
    made.bytes = EntryBytes(m_key.size(), made);
    // A shaped text's block counts whole while an entry holds a text of it.
    ShapeBlock* shapes = made.shaped ? made.shaped->block : nullptr;
    const size_t adds = made.bytes + (shapes && shapes->entries == 0 ? shapes->size : 0);
    if (m_bytes + adds > kMaxBytes) {
        // Room in one go, down to a quarter below the bound, from the texts of earlier documents
        // (least recently used first); this document's own texts go only where they alone pass
        // the bound.
        while (m_oldest && m_bytes + adds > kMaxBytes / 4 * 3 && m_oldest->document != m_document)
            DropLeastRecent();
        while (m_oldest && m_bytes + adds > kMaxBytes) DropLeastRecent();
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
    if (shapes && shapes->entries++ == 0) m_bytes += shapes->size;
    MakeNewest(kept);
    Remember(kept, tag);
    return *kept;
}

size_t LayoutCache::EntryBytes(size_t keyLength, const Entry& entry) {
    // The key, the entry and its place in the table; for a pango layout an estimate of what it
    // keeps per byte of text (log attributes, items, glyphs). Glyph runs count by their blocks.
    constexpr size_t kNodeBytes = 160, kLayoutBytes = 1024, kLayoutBytesPerTextByte = 64;
    size_t bytes = kNodeBytes + keyLength;
    if (!entry.shaped) bytes += kLayoutBytes + kLayoutBytesPerTextByte * keyLength;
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

int32_t LayOutText(DrawOp* op, std::u32string* boxed) {
    const LayoutCache::Entry& entry = LayoutCache::ForThisThread().Get(*op);
    op->layout = entry.layout;
    op->shaped = entry.shaped;
    if (boxed) *boxed = entry.boxed;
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

// The longest start of `text` (whole graphemes: never a letter without its marks, half a flag or
// part of a joiner sequence; trailing blanks dropped) that, followed by the ellipsis, passes `fits`.
std::string CutWithEllipsis(const std::string& text, const std::function<bool(const std::string&)>& fits) {
    std::wstring wide;         // the characters, as rechnova::GraphemeCut counts them
    std::vector<size_t> ends;  // byte offsets after each character
    for (size_t at = 0; at < text.size();) {
        char32_t c = 0;
        if (!rechnova::DecodeUtf8(text, at, c)) c = 0xFFFD;
        wide += wchar_t(c);
        ends.push_back(at);
    }
    auto candidate = [&](size_t count) {
        count = rechnova::GraphemeCut(wide, count);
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

int32_t LineHeight(const DrawOp& op) { return TextHeight(op.Style(), op.Family(), " ", op.w, false); }

// The lines of an unwrapped text whose box is not tall enough for them all: lines give way until
// the rest fits, the last line never (an address keeps its zip and city). The optional lines (1 for
// the first) go first, the lowest of them first; then the others from the one before the last
// upwards. The line above each gap ends in "…" (within the box's width).
void KeepLastLine(const DrawOp& op, std::vector<std::string>* lines, std::span<const int32_t> optionalLines,
                  const std::function<bool(const std::string&)>& fits) {
    constexpr int32_t kSlack = 2;
    const int32_t limit = std::max(op.h, LineHeight(op)) + kSlack;
    const size_t count = lines->size();
    std::vector<size_t> order;  // the lines in the order they give way
    for (size_t i = count - 1; i-- > 0;)
        if (std::find(optionalLines.begin(), optionalLines.end(), int32_t(i + 1)) != optionalLines.end()) order.push_back(i);
    for (size_t i = count - 1; i-- > 0;)
        if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    std::vector<bool> gone(count, false);
    auto kept = [&] {
        std::string text;
        bool first = true;
        for (size_t i = 0; i < count; ++i) {
            if (gone[i]) continue;
            std::string line = (*lines)[i];
            if (i + 1 < count && gone[i + 1]) {  // a gap follows: marked
                const std::string marked = line.empty() ? kEllipsis : line + " " + kEllipsis;
                line = fits(marked) ? marked : CutWithEllipsis(line, fits);
            }
            text += (first ? "" : "\n") + line;
            first = false;
        }
        return text;
    };
    for (const size_t i : order) {
        gone[i] = true;
        if (LayoutHeight(NewLayout(MeasureContext(), op.Style(), op.Family(), kept(), 0, false).get(), op.Style()) <= limit)
            break;
    }
    const std::string text = kept();
    lines->clear();
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        lines->push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace

std::string FitTextToBox(const DrawOp& op, const std::vector<int32_t>* optionalLines) {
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
    const bool wide = laidOut ? int32_t(std::ceil(double(logical.width) / PANGO_SCALE)) > inner + kSlack : !fits(op.text);
    const bool tall = optionalLines && op.h > 0 && op.text.find('\n') != std::string::npos &&
                      LayoutHeight(layoutOf(op.text, false).get(), op.Style()) > std::max(op.h, LineHeight(op)) + kSlack;
    if (!wide && !tall) return op.text;
    // Each line on its own, ending in "…" at the box's right edge where it is longer.
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        const size_t end = op.text.find('\n', start);
        const std::string line = op.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        lines.push_back(!wide || fits(line) ? line : CutWithEllipsis(line, fits));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (tall) KeepLastLine(op, &lines, *optionalLines, fits);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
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

void DrawPage(cairo_t* cr, const Page& page, bool batchGlyphs) { DrawOps(cr, page.ops, batchGlyphs); }

void DrawOps(cairo_t* cr, std::span<const DrawOp> ops, bool batchGlyphs, std::string* undrawn) {
    EnsureFonts();
    PageContext context(cr);
    GlyphBatch batch(cr);
    // The text after which cairo's status first turned to an error (a batch's first text).
    const DrawOp* batched = nullptr;
    auto note = [&](const DrawOp* text) {
        if (undrawn && undrawn->empty() && text && cairo_status(cr) != CAIRO_STATUS_SUCCESS) *undrawn = text->text;
    };
    for (const DrawOp& op : ops) {
        if (batchGlyphs && op.kind == DrawOp::Kind::Text && batch.Add(op)) {
            if (!batched) batched = &op;
            continue;
        }
        batch.Flush();
        note(batched);
        batched = nullptr;
        switch (op.kind) {
            case DrawOp::Kind::Text:
                DrawText(cr, context, op);
                note(&op);
                break;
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
    note(batched);
}

std::string PlaceText(const std::string& text, size_t characters) {
    std::string place;
    size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++count > characters) {
            place += "\xE2\x80\xA6";
            break;
        }
        place += c;
    }
    return place;
}

std::string OneLinePlace(const std::string& text, size_t characters) {
    std::string place = PlaceText(text, characters);
    for (char& c : place)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return place;
}

// ---------------------------------------------------------------- files

struct PdfPages::State {
    // Made at the first page, by the thread that draws the pages (whose heap cairo's page streams
    // take): see HeapRoom.
    std::optional<HeapRoom> room;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    std::string undrawn;  // the first text whose drawing failed
};

PdfPages::PdfPages(cairo_write_func_t write, void* closure, int32_t pageWidth, int32_t pageHeight)
    : m_state(std::make_unique<State>()) {
    m_state->surface =
        cairo_pdf_surface_create_for_stream(write, closure, pageWidth / kTwipsPerPoint, pageHeight / kTwipsPerPoint);
    m_state->cr = cairo_create(m_state->surface);
}

PdfPages::~PdfPages() {
    if (m_state->cr) cairo_destroy(m_state->cr);
    if (m_state->surface) cairo_surface_destroy(m_state->surface);
}

void PdfPages::Draw(std::span<const DrawOp> ops) {
    if (!m_state->room) m_state->room.emplace();
    cairo_t* cr = m_state->cr;
    cairo_save(cr);
    cairo_scale(cr, 1 / kTwipsPerPoint, 1 / kTwipsPerPoint);
    DrawOps(cr, ops, true, &m_state->undrawn);
    cairo_restore(cr);
}

std::string PdfPages::FailureText(const std::string& file, cairo_status_t status, bool* drawing,
                                  int32_t language) const {
    if (m_state->undrawn.empty()) return FileForMessage(file) + ": " + cairo_status_to_string(status);
    if (drawing) *drawing = true;
    return RenderText(language, ErrorId::RenderTextNotDrawn, OneLinePlace(m_state->undrawn, kPlaceCharacters),
                      cairo_status_to_string(status));
}

void PdfPages::EndPage() { cairo_show_page(m_state->cr); }

cairo_status_t PdfPages::Finish(const DocumentInfo& info) {
    // cairo writes the document information at the end, whenever it was given.
    auto meta = [&](cairo_pdf_metadata_t key, const std::string& value) {
        if (!value.empty()) cairo_pdf_surface_set_metadata(m_state->surface, key, value.c_str());
    };
    meta(CAIRO_PDF_METADATA_TITLE, info.title);
    meta(CAIRO_PDF_METADATA_AUTHOR, info.author);
    meta(CAIRO_PDF_METADATA_SUBJECT, info.subject);
    meta(CAIRO_PDF_METADATA_KEYWORDS, info.keywords);
    meta(CAIRO_PDF_METADATA_CREATOR, info.creator);
    cairo_status_t status = cairo_status(m_state->cr);
    cairo_destroy(m_state->cr);
    m_state->cr = nullptr;
    cairo_surface_finish(m_state->surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(m_state->surface);
    cairo_surface_destroy(m_state->surface);
    m_state->surface = nullptr;
    return status;
}

bool WritePdfFile(const std::string& file, const std::vector<const Page*>& pages, int32_t pageWidth,
                  int32_t pageHeight, const DocumentInfo& info, std::string* error, OutputKind kind,
                  const std::function<void(size_t page)>& drawn, bool* drawing, int32_t language) {
    if (pages.empty()) return *error = RenderText(language, ErrorId::RenderNoPagesFor, file), false;
    OutputFile out(language);
    if (!out.Open(file, error, kind)) return false;
    PdfPages pdf(WriteToStream, out.Stream(), pageWidth, pageHeight);
    for (size_t i = 0; i < pages.size(); ++i) {
        pdf.Draw(pages[i]->ops);
        if (drawn) drawn(i);  // cairo holds what it drew: the page may go now
        pdf.EndPage();
    }
    const cairo_status_t status = pdf.Finish(info);
    if (status != CAIRO_STATUS_SUCCESS) return *error = pdf.FailureText(file, status, drawing, language), false;
    return out.Commit(error);
}

bool WritePngFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight, int dpi,
                  std::string* error, OutputKind kind, int32_t language) {
    if (dpi < 10 || dpi > 1200) return *error = RenderText(language, ErrorId::RenderResolution), false;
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
    OutputFile out(language);
    bool ok = status == CAIRO_STATUS_SUCCESS && out.Open(file, error, kind);
    if (ok) status = cairo_surface_write_to_png_stream(surface, WriteToStream, out.Stream());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return *error = FileForMessage(file) + ": " + cairo_status_to_string(status), false;
    return ok && out.Commit(error);
}

}  // namespace rechnova::reportview
