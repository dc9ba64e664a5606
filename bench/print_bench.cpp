// Print against GetXML on new invoices, and cairo's PDF writer against its floor.
//
// Detail (the whole print road with the default form): each pair builds a new invoice whose
// services have codes and texts of their own (none of them seen before in the process), prints
// its detail to PDF and then writes its XML (GetXML of the same invoice). Medians of the pairs
// after the first, by wall time and by the CPU time of the process; the first pair of the
// process (which loads the renderer, the form and the fonts) printed apart. 500 and 5,000
// services; the goal: Print of 500 services at most 2.5 x GetXML, and Print's cost per service
// (the slope from 500 to 5,000 services) at most 3 x GetXML's.
//
// Table (the report host with the renderer only): a service table of 30 pages, each row a text
// of its own, built and written to PDF; and the floor of that PDF: the same pages' glyph runs,
// shaped beforehand, drawn by a minimal cairo program into a PDF file.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECHNOVA_BENCH=ON -DRECHNOVA_TESTS=OFF
//   cmake --build build-bench --target print_bench
//   build-bench/bin/print_bench
#include "benchinvoice.h"

#include "reportengine.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/servicetable.h>

#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

using rechnova::bench::Arg;
using rechnova::bench::BenchFolders;
using rechnova::bench::Clock;
using rechnova::print::CViewProBase;
using rechnova::test::TableFiller;

constexpr int kPages = 30;

// The CPU time that the process has used so far (all its threads), in milliseconds.
double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

bool RegisterRenderer(benchmark::State& state) {
    const std::string regsvr = RECHNOVA_BIN_DIR "/regsvr " RECHNOVA_LIB_DIR "/libReportView.so >/dev/null 2>&1";
    if (std::system(regsvr.c_str()) == 0) return true;
    state.SkipWithError("the renderer could not be registered");
    return false;
}

// ---------------------------------------------------------------- the detail on new invoices

// Medians of the warm pairs of each size, for the slope per service.
struct SizeFigures {
    double print = 0, xml = 0;
};
SizeFigures g_wall[2], g_cpu[2];
bool g_firstOfProcess = true;

void BM_PrintDetailOfNewInvoices(benchmark::State& state) {
    const int services = int(state.range(0));
    const int pairs = services <= 500 ? 9 : 5;
    BenchFolders folders("rechnova-print-bench");
    if (!RegisterRenderer(state)) return;
    rechnova::CComObject<CRechnova>* manager = nullptr;
    if (rechnova::CComObject<CRechnova>::CreateInstance(&manager) != S_OK) {
        state.SkipWithError("no manager");
        return;
    }
    manager->AddRef();
    VARIANT_BOOL ok;
    manager->SetLogSettings(0, 20000, enNo, Arg(L""), &ok);
    static int invoiceNumber = 0;  // a new text prefix for every invoice of the process
    int pages = 0;
    auto build = [&] {
        rechnova::test::InvoiceCase c = rechnova::test::LargeInvoice(services);
        c.distinctTexts = L"K" + std::to_wstring(++invoiceNumber);
        return rechnova::test::BuildInvoice(*manager->GetRequest(), c).empty();
    };
    auto print = [&](int pair) {
        const std::string pdf = folders.TmpDir() + "/detail" + std::to_string(pair) + ".pdf";
        Arg printTemplate(rechnova::sys::FromUtf8("detail4debitor(PDF_NOPRINT=" + pdf + ";)"));
        LONG timestamp = 0;
        VARIANT_BOOL printed = VARIANT_FALSE;
        const HRESULT hr = manager->Print(printTemplate, 0, enNo, enYes, enNo, nullptr, &timestamp, nullptr, &printed);
        return std::make_pair(hr == S_OK && printed == VARIANT_TRUE, pdf);
    };
    auto getXml = [&] {
        BSTR output = nullptr, schema = nullptr;
        LONG validation = 0, timestamp = 0;
        VARIANT_BOOL written = VARIANT_FALSE;
        HRESULT hr = manager->GetXML(0, &output, &validation, &timestamp, &schema, nullptr, &written);
        if (output) std::filesystem::remove(rechnova::sys::ToUtf8(output));
        SysFreeString(output);
        SysFreeString(schema);
        return hr == S_OK && written == VARIANT_TRUE;
    };
    // Paired: one Print and one GetXML of the same new invoice, so that both see the same load.
    // Besides the wall times, the process's CPU time of each call: on a machine shared with
    // other work a call waits for a CPU for a share of its wall time that varies from call to call.
    rechnova::bench::PairedRatios wall, cpu;
    double firstPrint = 0, firstXml = 0, firstPrintCpu = 0, firstXmlCpu = 0;
    const bool firstOfProcess = g_firstOfProcess;
    g_firstOfProcess = false;
    for (auto _ : state) {
        for (int pair = 0; pair <= pairs; ++pair) {
            if (!build()) {
                state.SkipWithError("the invoice could not be built");
                manager->Release();
                return;
            }
            const double cpuStart = ProcessCpuMs();
            const auto start = Clock::now();
            const auto [printed, pdf] = print(pair);
            const auto middle = Clock::now();
            const double cpuMiddle = ProcessCpuMs();
            const bool written = printed && getXml();
            const auto end = Clock::now();
            const double cpuEnd = ProcessCpuMs();
            if (!written) {
                state.SkipWithError("Print or GetXML failed");
                manager->Release();
                return;
            }
            if (pair == 0) {
                std::FILE* info = popen(("pdfinfo " + pdf + " | grep Pages").c_str(), "r");
                if (info && std::fscanf(info, "Pages: %d", &pages) != 1) pages = 0;
                if (info) pclose(info);
                // PRINT_BENCH_KEEP=<folder>: the first PDF of each size is kept there
                // (detail<services>.pdf), to compare the output of two builds.
                if (const char* keep = std::getenv("PRINT_BENCH_KEEP"))
                    std::filesystem::copy_file(pdf, std::string(keep) + "/detail" + std::to_string(services) + ".pdf",
                                               std::filesystem::copy_options::overwrite_existing);
                firstPrint = std::chrono::duration<double, std::milli>(middle - start).count();
                firstXml = std::chrono::duration<double, std::milli>(end - middle).count();
                firstPrintCpu = cpuMiddle - cpuStart;
                firstXmlCpu = cpuEnd - cpuMiddle;
            } else {
                wall.Add(std::chrono::duration<double, std::milli>(middle - start).count(),
                         std::chrono::duration<double, std::milli>(end - middle).count());
                cpu.Add(cpuMiddle - cpuStart, cpuEnd - cpuMiddle);
            }
            std::filesystem::remove(pdf);
        }
    }
    manager->Release();
    const std::string what = "Print detail of a new invoice of " + std::to_string(services) + " services (" +
                             std::to_string(pages) + " pages) against its GetXML";
    wall.Report(state, what + ", wall time (goal at 500: at most 2.5)", "print", "getxml");
    const rechnova::bench::PairedRatios::Counters c = cpu.Summary(), w = wall.Summary();
    std::printf("%s, CPU time of the process: print %.1f ms, getxml %.1f ms (medians), ratio median %.2f, minimum %.2f\n",
                what.c_str(), c.ours, c.peer, c.ratioMedian, c.ratioMin);
    state.counters["cpu_ratio_median"] = c.ratioMedian;
    std::printf("%s, first pair%s: print %.1f ms (CPU %.1f), getxml %.1f ms (CPU %.1f), ratio %.2f (CPU %.2f)\n",
                what.c_str(), firstOfProcess ? " of the process" : " of this size", firstPrint, firstPrintCpu, firstXml,
                firstXmlCpu, firstPrint / firstXml, firstPrintCpu / firstXmlCpu);
    const int size = services <= 500 ? 0 : 1;
    g_wall[size] = {w.ours, w.peer};
    g_cpu[size] = {c.ours, c.peer};
    if (size == 1 && g_wall[0].xml > 0) {
        // The cost per service between the two sizes (4,500 services apart).
        auto slope = [](const SizeFigures* f, const char* kind) {
            const double print = (f[1].print - f[0].print) / 4500 * 1000, xml = (f[1].xml - f[0].xml) / 4500 * 1000;
            std::printf("Per service from 500 to 5,000 services (%s): print %.1f us, getxml %.1f us, ratio %.2f "
                        "(goal: at most 3)\n",
                        kind, print, xml, print / xml);
        };
        slope(g_wall, "wall time");
        slope(g_cpu, "CPU time");
    }
    std::fflush(stdout);
}
BENCHMARK(BM_PrintDetailOfNewInvoices)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------- the table and its floor

// Builds the table document of `rows` rows into page files below `folder` (kept in the
// renderer's memory when `keep`); the page count, or -1 when the host failed.
int BuildPages(int rows, const std::string& folder, bool keep, std::vector<std::wstring>* pageFiles) {
    TableFiller filler(rows);
    filler.SetNoPrint(true);
    filler.SetPageFilePrefix(rechnova::sys::FromUtf8(folder + "/p_"));
    filler.SetKeepPages(keep);  // as Print does for a PDF: the pages stay in memory
    if (!filler.LoadDocument(rechnova::sys::FromUtf8(RECHNOVA_PRINT_FORM), false, 0, L"", L"", L"", L"1", L"bench") ||
        !filler.MSPrint(-1, -1, 1))
        return -1;
    *pageFiles = filler.PageFiles();
    return int(pageFiles->size());
}

// The glyph runs of the text ops of pages, shaped by pango beforehand: what a PDF of the
// pages shows of their texts, for the floor program.
struct GlyphRun {
    cairo_scaled_font_t* font;
    std::vector<cairo_glyph_t> glyphs;
};
struct FloorPage {
    std::vector<GlyphRun> runs;
};

std::vector<FloorPage> GlyphRunsOf(const std::vector<std::wstring>& pageFiles, double* width, double* height) {
    using namespace rechnova::reportview;
    std::vector<FloorPage> pages;
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    for (const std::wstring& file : pageFiles) {
        Page page;
        int32_t pageWidth = 0, pageHeight = 0;
        std::string error;
        if (!ReadPageFile(rechnova::sys::ToUtf8(file), &page, &pageWidth, &pageHeight, &error)) return {};
        *width = pageWidth / 20.0, *height = pageHeight / 20.0;  // points
        FloorPage floor;
        for (const DrawOp& op : page.ops) {
            if (op.kind != DrawOp::Kind::Text || op.text.empty()) continue;
            PangoLayout* layout = pango_layout_new(context);
            PangoFontDescription* font = pango_font_description_new();
            pango_font_description_set_family(font, op.family.empty() ? "Liberation Sans" : op.family.c_str());
            pango_font_description_set_absolute_size(font, std::max(1, int(op.style.fontSize)) * PANGO_SCALE);
            pango_font_description_set_weight(font, op.style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
            pango_layout_set_font_description(layout, font);
            pango_font_description_free(font);
            if (op.wrap) pango_layout_set_width(layout, op.w * PANGO_SCALE / 20);
            pango_layout_set_text(layout, op.text.c_str(), int(op.text.size()));
            PangoLayoutIter* iter = pango_layout_get_iter(layout);
            do {
                PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
                if (!run) continue;
                PangoRectangle logical;
                pango_layout_iter_get_run_extents(iter, nullptr, &logical);
                const double baseline = pango_layout_iter_get_baseline(iter) / double(PANGO_SCALE);
                GlyphRun out{cairo_scaled_font_reference(
                                 pango_cairo_font_get_scaled_font(reinterpret_cast<PangoCairoFont*>(run->item->analysis.font))),
                             {}};
                double x = logical.x / double(PANGO_SCALE);
                for (int g = 0; g < run->glyphs->num_glyphs; ++g) {
                    const PangoGlyphInfo& info = run->glyphs->glyphs[g];
                    out.glyphs.push_back({info.glyph, op.x / 20.0 + x + info.geometry.x_offset / double(PANGO_SCALE),
                                          op.y / 20.0 + baseline + info.geometry.y_offset / double(PANGO_SCALE)});
                    x += info.geometry.width / double(PANGO_SCALE);
                }
                floor.runs.push_back(std::move(out));
            } while (pango_layout_iter_next_run(iter));
            pango_layout_iter_free(iter);
            g_object_unref(layout);
        }
        pages.push_back(std::move(floor));
    }
    g_object_unref(context);
    return pages;
}

// The floor: a PDF of nothing but the glyph runs, the consecutive runs of one font shown by
// one cairo_show_glyphs call (the fewest calls that draw them in their order).
bool WriteFloorPdf(const std::string& file, const std::vector<FloorPage>& pages, double width, double height) {
    cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), width, height);
    cairo_t* cr = cairo_create(surface);
    std::vector<cairo_glyph_t> batch;
    for (const FloorPage& page : pages) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        for (size_t i = 0; i < page.runs.size(); ++i) {
            const GlyphRun& run = page.runs[i];
            batch.insert(batch.end(), run.glyphs.begin(), run.glyphs.end());
            if (i + 1 < page.runs.size() && page.runs[i + 1].font == run.font) continue;
            cairo_set_scaled_font(cr, run.font);
            cairo_show_glyphs(cr, batch.data(), int(batch.size()));
            batch.clear();
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

void BM_TablePdfAgainstItsFloor(benchmark::State& state) {
    BenchFolders folders("rechnova-print-bench");
    if (!RegisterRenderer(state)) return;
    // The number of rows that makes 30 pages.
    std::vector<std::wstring> pages;
    int rows = 17 + (kPages - 1) * 31;
    for (int pagesNow = BuildPages(rows, folders.TmpDir(), true, &pages); pagesNow != kPages;
         CViewProBase::DropPages(pages), pagesNow = BuildPages(rows, folders.TmpDir(), true, &pages)) {
        if (pagesNow < 0) {
            state.SkipWithError("the report host failed");
            return;
        }
        rows += pagesNow < kPages ? 8 : -3;
    }
    CViewProBase::DropPages(pages);

    // The floor's glyph runs, from page files of the same document.
    std::vector<std::wstring> files;
    double width = 0, height = 0;
    std::vector<FloorPage> floor;
    if (BuildPages(rows, folders.TmpDir(), false, &files) == kPages) floor = GlyphRunsOf(files, &width, &height);
    CViewProBase::DropPages(files);
    size_t glyphs = 0, runs = 0;
    for (const FloorPage& page : floor)
        for (const GlyphRun& run : page.runs) glyphs += run.glyphs.size(), ++runs;
    if (floor.size() != size_t(kPages)) {
        state.SkipWithError("the glyph runs of the pages could not be made");
        return;
    }

    const std::string pdf = folders.TmpDir() + "/table.pdf", floorPdf = folders.TmpDir() + "/floor.pdf";
    rechnova::bench::PairedRatios build, write;
    for (auto _ : state) {
        std::filesystem::remove(pdf);  // a print's PDF is never written over a file that is there
        std::filesystem::remove(floorPdf);
        const auto start = Clock::now();
        const int built = BuildPages(rows, folders.TmpDir(), true, &pages);
        const auto middle = Clock::now();
        std::wstring error;
        const bool written = built == kPages && CViewProBase::WritePdfFile(rechnova::sys::FromUtf8(pdf), pages, &error);
        const auto end = Clock::now();
        const bool floorWritten = WriteFloorPdf(floorPdf, floor, width, height);
        const auto floorEnd = Clock::now();
        CViewProBase::DropPages(pages);
        if (!written || !floorWritten) {
            state.SkipWithError(("the PDF was not written: " + rechnova::sys::ToUtf8(error)).c_str());
            return;
        }
        const double floorMs = std::chrono::duration<double, std::milli>(floorEnd - end).count();
        build.Add(std::chrono::duration<double, std::milli>(end - start).count(), floorMs);
        write.Add(std::chrono::duration<double, std::milli>(end - middle).count(), floorMs);
    }
    if (const char* keep = std::getenv("PRINT_BENCH_KEEP"))
        std::filesystem::copy_file(pdf, std::string(keep) + "/table.pdf", std::filesystem::copy_options::overwrite_existing);
    std::printf("%d pages (%d rows; the floor: %zu glyph runs, %zu glyphs)\n", kPages, rows, runs, glyphs);
    build.Report(state, "Table built and written to PDF against the floor", "pdf", "floor");
    write.Report(state, "Table PDF of the built pages against the floor", "write", "floor");
}
BENCHMARK(BM_TablePdfAgainstItsFloor)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
