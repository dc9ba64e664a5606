// Print against GetXML on new invoices, and cairo's PDF writer against its floor.
//
// Detail (the whole print road with the default form): each pair builds a new invoice whose
// services have codes of their own and texts drawn from a vocabulary as real tariff texts are
// (bench/vocabulary.h: 2 to 12 words, 20 to 120 characters, some words far more frequent than
// others, a new set of texts for every invoice), prints its detail to PDF and writes its XML
// (GetXML of the same invoice), Print first in every other pair. Rounds of one pair at 500 and
// one at 5,000 services give the distributions of the ratios and of the cost per added service
// (the slope from 500 to 5,000 of Print against GetXML's), by wall time and by the CPU time of
// the process; the first pair of the process (which loads the renderer, the form and the fonts)
// printed apart. Goals: Print of 500 services at most 2.5 x GetXML, the slope at most 3.
//
// One-shot (bench_client, a new process per call): manager creation and the first Print
// against the first GetXML of a process, whole processes and calls; the peak memory of both
// clients at 500 services against xmllint's on the same file. Goals: the print client's whole
// process at most 4 x the getxml client's, peak memory at most 2 x xmllint's.
//
// The detail against its floor (bench_client, print_floor: whole processes): the detail's
// Print of the 500-service invoice against a minimal cairo program drawing the same text
// lines on the same number of pages, by wall and CPU time.
//
// Table (the report host with the renderer only, in this process): a service table of 30
// pages, each row a text of its own, built and written to PDF; against the same pages' glyph
// runs, shaped beforehand, drawn by cairo in this process: the renderer's own share, not a
// floor of the whole print.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECHNOVA_BENCH=ON -DRECHNOVA_TESTS=OFF
//   cmake --build build-bench --target print_bench
//   build-bench/bin/print_bench
#include "benchinvoice.h"
#include "vocabulary.h"

#include "reportengine.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/servicetable.h>

#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <algorithm>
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

// The quartiles of a distribution, with its least and greatest value.
struct Spread {
    double min = 0, q1 = 0, median = 0, q3 = 0, max = 0;
};
Spread SpreadOf(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        const double position = q * double(v.size() - 1);
        const size_t low = size_t(position);
        const double part = position - double(low);
        return low + 1 < v.size() ? v[low] * (1 - part) + v[low + 1] * part : v[low];
    };
    return {v.front(), at(0.25), at(0.5), at(0.75), v.back()};
}
void PrintSpread(const std::string& what, const std::vector<double>& values) {
    const Spread s = SpreadOf(values);
    std::printf("%s: median %.2f, quartiles %.2f-%.2f, range %.2f-%.2f (%zu values)\n", what.c_str(), s.median, s.q1,
                s.q3, s.min, s.max, values.size());
}

// The times of one Print and one GetXML of the same invoice.
struct PairTimes {
    double print = 0, xml = 0, printCpu = 0, xmlCpu = 0;
};

constexpr int kSmall = 500, kLarge = 5000;

void BM_PrintDetailOfNewInvoices(benchmark::State& state) {
    const int rounds = int(state.range(0));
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
    uint32_t invoiceNumber = 0;  // a new code prefix and new texts for every invoice of the process
    int pages[2] = {0, 0};
    auto build = [&](int services) {
        rechnova::test::InvoiceCase c = rechnova::test::LargeInvoice(services);
        c.distinctTexts = L"K" + std::to_wstring(++invoiceNumber);
        return rechnova::test::BuildInvoice(*manager->GetRequest(), c, std::string(),
                                            rechnova::bench::VocabularyTexts(services, invoiceNumber))
            .empty();
    };
    const std::string pdf = folders.TmpDir() + "/detail.pdf";
    auto print = [&] {
        Arg printTemplate(rechnova::sys::FromUtf8("detail4debitor(PDF_NOPRINT=" + pdf + ";)"));
        LONG timestamp = 0;
        VARIANT_BOOL printed = VARIANT_FALSE;
        const HRESULT hr = manager->Print(printTemplate, 0, enNo, enYes, enNo, nullptr, &timestamp, nullptr, &printed);
        return hr == S_OK && printed == VARIANT_TRUE;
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
    // One pair on a new invoice of `services`: Print and GetXML of it, in the order `printFirst`,
    // by wall time and by the process's CPU time (on a shared machine a call waits for a CPU
    // for a share of its wall time that varies from call to call).
    auto pair = [&](int services, bool printFirst, PairTimes& times) {
        if (!build(services)) return false;
        auto timed = [](auto&& call, double& wallMs, double& cpuMs) {
            const double cpuStart = ProcessCpuMs();
            const auto start = Clock::now();
            const bool done = call();
            wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            cpuMs = ProcessCpuMs() - cpuStart;
            return done;
        };
        std::filesystem::remove(pdf);  // a print's PDF is never written over a file that is there
        const bool done = printFirst ? timed(print, times.print, times.printCpu) && timed(getXml, times.xml, times.xmlCpu)
                                     : timed(getXml, times.xml, times.xmlCpu) && timed(print, times.print, times.printCpu);
        if (done) {
            int& count = pages[services == kSmall ? 0 : 1];
            if (count == 0) {
                std::FILE* info = popen(("pdfinfo " + pdf + " | grep Pages").c_str(), "r");
                if (info && std::fscanf(info, "Pages: %d", &count) != 1) count = 0;
                if (info) pclose(info);
                // PRINT_BENCH_KEEP=<folder>: the first PDF of each size is kept there
                // (detail<services>.pdf), to compare the output of two builds.
                if (const char* keep = std::getenv("PRINT_BENCH_KEEP"))
                    std::filesystem::copy_file(pdf, std::string(keep) + "/detail" + std::to_string(services) + ".pdf",
                                               std::filesystem::copy_options::overwrite_existing);
            }
        }
        return done;
    };
    // The first pair of the process (which loads the renderer, the form and the fonts) apart;
    // then rounds of one pair of each size, Print first in every other round. Each round gives
    // the ratios of both sizes and one ratio of the costs per added service (the slope from
    // 500 to 5,000 services of Print against GetXML's).
    PairTimes first;
    std::vector<double> ratio[2], cpuRatio[2], slope, cpuSlope, printCpu[2], xmlCpu[2];
    rechnova::bench::PairedRatios wall[2];
    for (auto _ : state) {
        if (!pair(kSmall, true, first)) {
            state.SkipWithError("Print or GetXML failed");
            manager->Release();
            return;
        }
        for (int round = 0; round < rounds; ++round) {
            PairTimes t[2];
            for (int size = 0; size < 2; ++size) {
                if (!pair(size == 0 ? kSmall : kLarge, round % 2 == 0, t[size])) {
                    state.SkipWithError("Print or GetXML failed");
                    manager->Release();
                    return;
                }
                ratio[size].push_back(t[size].print / t[size].xml);
                cpuRatio[size].push_back(t[size].printCpu / t[size].xmlCpu);
                printCpu[size].push_back(t[size].printCpu);
                xmlCpu[size].push_back(t[size].xmlCpu);
                wall[size].Add(t[size].print, t[size].xml);
            }
            slope.push_back((t[1].print - t[0].print) / (t[1].xml - t[0].xml));
            cpuSlope.push_back((t[1].printCpu - t[0].printCpu) / (t[1].xmlCpu - t[0].xmlCpu));
        }
    }
    manager->Release();
    std::printf("Print detail against GetXML of new invoices with vocabulary texts; %d rounds, the order alternating\n",
                rounds);
    std::printf("First pair of the process (500 services): print %.1f ms (CPU %.1f), getxml %.1f ms (CPU %.1f), "
                "ratio %.2f (CPU %.2f)\n",
                first.print, first.printCpu, first.xml, first.xmlCpu, first.print / first.xml,
                first.printCpu / first.xmlCpu);
    for (int size = 0; size < 2; ++size) {
        const std::string what = std::to_string(size == 0 ? kSmall : kLarge) + " services (" +
                                 std::to_string(pages[size]) + " pages)";
        wall[size].Report(state, "Print / GetXML, " + what + ", wall time", "print", "getxml");
        PrintSpread("  ratio by wall time", ratio[size]);
        PrintSpread("  ratio by CPU time", cpuRatio[size]);
        PrintSpread("  Print CPU time (ms)", printCpu[size]);
        PrintSpread("  GetXML CPU time (ms)", xmlCpu[size]);
    }
    PrintSpread("Cost per added service, 500 -> 5,000, Print / GetXML by wall time (goal: at most 3)", slope);
    PrintSpread("Cost per added service, 500 -> 5,000, Print / GetXML by CPU time", cpuSlope);
    state.counters["ratio500_median"] = SpreadOf(ratio[0]).median;
    state.counters["slope_median"] = SpreadOf(slope).median;
    std::fflush(stdout);
}
BENCHMARK(BM_PrintDetailOfNewInvoices)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------- one-shot clients

// One run of the client program bench_client in a process of its own.
struct OneShotRun {
    bool ok = false;
    double processMs = 0, processCpuMs = 0, createMs = 0, buildMs = 0, callMs = 0, releaseMs = 0;
    long peakKB = 0;
};

OneShotRun RunClient(const std::vector<std::string>& args, const std::string& folder) {
    const std::string times = folder + "/oneshot.times", report = folder + "/oneshot.peak";
    std::vector<std::string> command = {RECHNOVA_BIN_DIR "/bench_client"};
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.begin() + 4, times);  // after the kind, the services and the seed
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
    timed.insert(timed.end(), command.begin(), command.end());
    const rechnova::bench::ProgramRun program = rechnova::bench::RunProgram(timed);
    OneShotRun run;
    run.processMs = program.ms;
    run.processCpuMs = program.cpuMs;  // GNU time's and, waited for by it, the client's
    std::FILE* in = std::fopen(times.c_str(), "r");
    run.ok = program.ok && in &&
             std::fscanf(in, "%lf %lf %lf %lf", &run.createMs, &run.buildMs, &run.callMs, &run.releaseMs) == 4;
    if (in) std::fclose(in);
    if ((in = std::fopen(report.c_str(), "r"))) {
        if (std::fscanf(in, "%ld", &run.peakKB) != 1) run.peakKB = 0;
        std::fclose(in);
    }
    std::remove(times.c_str());
    std::remove(report.c_str());
    return run;
}

// A new client process per call: manager creation, building the 500-service invoice and the
// first Print or the first GetXML of the process; the two alternate in their order, each pair
// on an invoice of its own. Beside them xmllint validating the GetXML client's file: its time
// and the peak memory of all three processes.
void BM_OneShotPrintAgainstGetXml(benchmark::State& state) {
    const int pairs = int(state.range(0));
    BenchFolders folders("rechnova-print-bench");
    if (!RegisterRenderer(state) || !rechnova::bench::RegisterComponents(false)) {
        state.SkipWithError("the core could not be registered");
        return;
    }
    const std::string services = std::to_string(kSmall), file = folders.TmpDir() + "/oneshot.xml";
    rechnova::bench::PairedRatios call, process, processCpu, create;
    std::vector<double> printPeak, xmlPeak, xmllintPeak, xmllintMs;
    for (auto _ : state) {
        for (int p = 0; p < pairs; ++p) {
            const std::string seed = std::to_string(1000 + p);
            OneShotRun print, xml;
            auto runPrint = [&] { print = RunClient({"oneshot-print", services, seed}, folders.TmpDir()); };
            auto runXml = [&] { xml = RunClient({"oneshot-getxml", services, seed, file}, folders.TmpDir()); };
            if (p % 2 == 0) runPrint(), runXml();
            else runXml(), runPrint();
            const rechnova::bench::ProgramRun lint = rechnova::bench::Xmllint(file);
            const long lintPeak = rechnova::bench::XmllintPeakKB(file);
            std::filesystem::remove(file);
            if (!print.ok || !xml.ok || !lint.ok || lintPeak <= 0) {
                state.SkipWithError("a one-shot client or xmllint failed");
                return;
            }
            call.Add(print.callMs, xml.callMs);
            process.Add(print.processMs, xml.processMs);
            processCpu.Add(print.processCpuMs, xml.processCpuMs);
            create.Add(print.createMs, xml.createMs);
            printPeak.push_back(double(print.peakKB));
            xmlPeak.push_back(double(xml.peakKB));
            xmllintPeak.push_back(double(lintPeak));
            xmllintMs.push_back(lint.ms);
        }
    }
    std::printf("One-shot clients, %s services, a new process per call, %d pairs\n", services.c_str(), pairs);
    create.Report(state, "Manager creation (CoCreateInstance, OleRun)", "print_client", "getxml_client");
    process.Report(state, "Whole process, wall time: print client / getxml client (goal: at most 4)", "print",
                   "getxml");
    processCpu.Report(state, "Whole process, CPU time: print client / getxml client", "print", "getxml", "cpu_ms");
    call.Report(state, "The call alone (first of the process): Print / GetXML", "print", "getxml");
    const double lintMs = rechnova::bench::PairedRatios::Median(xmllintMs);
    const double peak[3] = {rechnova::bench::PairedRatios::Median(printPeak),
                            rechnova::bench::PairedRatios::Median(xmlPeak),
                            rechnova::bench::PairedRatios::Median(xmllintPeak)};
    std::printf("xmllint on the getxml client's file: %.1f ms (median)\n", lintMs);
    std::printf("Peak memory (medians): print client %.1f MB, getxml client %.1f MB, xmllint %.1f MB; "
                "ratios to xmllint %.2f and %.2f (goal: at most 2)\n",
                peak[0] / 1024, peak[1] / 1024, peak[2] / 1024, peak[0] / peak[2], peak[1] / peak[2]);
    state.counters["print_peak_ratio"] = peak[0] / peak[2];
    state.counters["getxml_peak_ratio"] = peak[1] / peak[2];
    std::fflush(stdout);
}
BENCHMARK(BM_OneShotPrintAgainstGetXml)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------- the detail against its floor

// The detail's Print by a new client process (manager creation, the 500-service invoice with
// the vocabulary's texts of one seed, Print of its detail to PDF, release, exit) against
// print_floor, a minimal cairo program that draws the same text lines (pdftotext's of the
// client's PDF) on the same number of pages: whole processes against whole processes, by
// wall and by CPU time (the print's pages are drawn into their PDF by a second thread), the
// order alternating from pair to pair.
void BM_OneShotPrintAgainstFloor(benchmark::State& state) {
    BenchFolders folders("rechnova-print-bench");
    const double loadBefore = rechnova::bench::LoadAverage();
    if (!RegisterRenderer(state) || !rechnova::bench::RegisterComponents(false)) {
        state.SkipWithError("the core could not be registered");
        return;
    }
    const std::string services = std::to_string(kSmall), seed = "4242";
    const std::string times = folders.TmpDir() + "/floor.times", pdf = folders.TmpDir() + "/detail.pdf";
    const std::string lines = folders.TmpDir() + "/detail.txt", floorPdf = folders.TmpDir() + "/floor.pdf";
    const std::vector<std::string> client = {"oneshot-print", services, seed, times, pdf};
    // The text lines of the client's pages, for the floor.
    if (!rechnova::bench::RunClient(client, times).ok ||
        !rechnova::bench::RunProgram({"pdftotext", "-layout", pdf, lines}).ok) {
        state.SkipWithError("the print client or pdftotext failed");
        return;
    }
    const std::vector<std::string> floor = {RECHNOVA_BIN_DIR "/print_floor", lines, floorPdf};
    rechnova::bench::ProcessPairs pairs;
    // The client prints into a name of its own and moves the PDF to `pdf`, over the one before.
    if (!pairs.Run(state, client, times, [&] { return rechnova::bench::RunProgram(floor); })) return;
    int pages[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        std::FILE* info = popen(("pdfinfo " + (i == 0 ? pdf : floorPdf) + " | grep Pages").c_str(), "r");
        if (info && std::fscanf(info, "Pages: %d", &pages[i]) != 1) pages[i] = 0;
        if (info) pclose(info);
    }
    std::printf("Detail of %s services: our PDF %d pages, the floor's %d pages\n", services.c_str(), pages[0],
                pages[1]);
    pairs.Report(state, "Print of the detail, " + services + " services, against print_floor", "client", "floor",
                 loadBefore);
}
BENCHMARK(BM_OneShotPrintAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(11);

// ---------------------------------------------------------------- the table and its floor

// Builds the table document of `rows` rows into page files below `folder` (kept in the
// renderer's memory when `keep`); the page count, or -1 when the host failed.
int BuildPages(int rows, const std::string& folder, bool keep, std::vector<std::wstring>* pageFiles) {
    TableFiller filler(rows);
    filler.SetNoPrint(true);
    filler.SetPageFilePrefix(rechnova::sys::FromUtf8(folder + "/p_"));
    filler.SetKeepPages(keep);  // as Print does for a PDF: the pages stay in memory
    // The form's profile is written in the run's folder, not beside the form in the source tree.
    const std::wstring profile = rechnova::sys::FromUtf8(folder + "/servicetable.vpd");
    if (!filler.LoadDocument(rechnova::sys::FromUtf8(RECHNOVA_PRINT_FORM), false, 0, L"", L"", profile, L"1", L"bench") ||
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
            pango_font_description_set_family(font, op.Family().empty() ? "Liberation Sans" : op.Family().c_str());
            pango_font_description_set_absolute_size(font, std::max(1, int(op.Style().fontSize)) * PANGO_SCALE);
            pango_font_description_set_weight(font, op.Style().bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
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
