// The floor of a printed PDF: a minimal cairo program, a whole process of its
// own, that draws text lines on A4 pages into a PDF file with pango (fonts
// found and loaded, every line shaped and drawn; nothing else).
//
//   print_floor LINES OUT.pdf
//
// LINES: the text of the pages, one line per line, the pages separated by a
// form feed (as `pdftotext -layout` writes them). Each page's lines are spread
// over the page's height in Liberation Sans of 8 points. Exit status 0 when
// the PDF was written.
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: print_floor LINES OUT.pdf\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    if (!in) return 1;
    // The pages and their lines.
    std::vector<std::vector<std::string>> pages(1);
    std::string line;
    for (char c : whole.str()) {
        if (c == '\f') {
            if (!line.empty()) pages.back().push_back(line);
            line.clear();
            pages.emplace_back();
        } else if (c == '\n') {
            pages.back().push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) pages.back().push_back(line);
    if (pages.back().empty()) pages.pop_back();  // after the last form feed

    constexpr double kWidth = 595.276, kHeight = 841.89, kMargin = 36;
    cairo_surface_t* surface = cairo_pdf_surface_create(argv[2], kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Liberation Sans 8");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    for (const std::vector<std::string>& page : pages) {
        const double step = page.empty() ? 0 : (kHeight - 2 * kMargin) / double(page.size());
        double y = kMargin;
        for (const std::string& text : page) {
            if (!text.empty()) {
                cairo_move_to(cr, kMargin, y);
                pango_layout_set_text(layout, text.c_str(), int(text.size()));
                pango_cairo_show_layout(cr, layout);
            }
            y += step;
        }
        cairo_show_page(cr);
    }
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok ? 0 : 1;
}
