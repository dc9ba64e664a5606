// A service table of 30 pages rendered to PDF (the report host with the
// renderer component: building the document, writing its page files and the
// PDF of them), next to GetXML of an invoice with the same number of
// services; and Print of the detail form of a 500-service invoice to PDF
// (the whole print road with the default form) next to GetXML of the same
// invoice. The counters give both times and their ratio (PDF / GetXML); the
// goal is a ratio of at most 3 for the table and of at most 2.5 for the detail
// (medians of paired runs; the first pair of the process is printed apart).
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target print_bench
//   build-rel/bin/print_bench
#include "benchinvoice.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/servicetable.h>

#include <benchmark/benchmark.h>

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

// Builds the table document of `rows` rows into page files below `folder`; the page count,
// or -1 when the host failed.
int BuildPages(int rows, const std::string& folder, std::vector<std::wstring>* pageFiles) {
    TableFiller filler(rows);
    filler.SetNoPrint(true);
    filler.SetPageFilePrefix(rechnova::sys::FromUtf8(folder + "/p_"));
    filler.SetKeepPages(true);  // as Print does for a PDF: the pages stay in memory
    if (!filler.LoadDocument(rechnova::sys::FromUtf8(RECHNOVA_PRINT_FORM), false, 0, L"", L"", L"", L"1", L"bench") ||
        !filler.MSPrint(-1, -1, 1))
        return -1;
    *pageFiles = filler.PageFiles();
    return int(pageFiles->size());
}

void BM_TablePdfAgainstGetXml(benchmark::State& state) {
    BenchFolders folders("rechnova-print-bench");
    const std::string regsvr = RECHNOVA_BIN_DIR "/regsvr " RECHNOVA_LIB_DIR "/libReportView.so >/dev/null 2>&1";
    if (std::system(regsvr.c_str()) != 0) {
        state.SkipWithError("the renderer could not be registered");
        return;
    }
    // The number of rows that makes 30 pages.
    std::vector<std::wstring> pages;
    int rows = 17 + (kPages - 1) * 31;
    for (int pagesNow = BuildPages(rows, folders.TmpDir(), &pages); pagesNow != kPages;
         CViewProBase::DropPages(pages), pagesNow = BuildPages(rows, folders.TmpDir(), &pages)) {
        if (pagesNow < 0) {
            state.SkipWithError("the report host failed");
            return;
        }
        rows += pagesNow < kPages ? 8 : -3;
    }

    const std::string pdf = folders.TmpDir() + "/table.pdf";
    double pdfMs = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        std::filesystem::remove(pdf);  // a print's PDF is never written over a file that is there
        const auto start = Clock::now();
        int built = BuildPages(rows, folders.TmpDir(), &pages);
        std::wstring error;
        bool written = built == kPages && CViewProBase::WritePdfFile(rechnova::sys::FromUtf8(pdf), pages, &error);
        pdfMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++runs;
        if (!written) {
            state.SkipWithError(("the PDF was not written: " + rechnova::sys::ToUtf8(error)).c_str());
            return;
        }
        CViewProBase::DropPages(pages);
    }
    if (const char* keep = std::getenv("PRINT_BENCH_KEEP"))
        std::filesystem::copy_file(pdf, std::string(keep) + "/table.pdf", std::filesystem::copy_options::overwrite_existing);

    // GetXML of an invoice with as many services, a few times.
    const char* error = nullptr;
    rechnova::CComObject<CRechnova>* manager = rechnova::bench::ManagerWithInvoice(rows, &error);
    if (!manager) {
        state.SkipWithError(error);
        return;
    }
    double xmlMs = 0;
    const int xmlRuns = 3;
    for (int i = 0; i < xmlRuns; ++i) {
        BSTR output = nullptr, schema = nullptr;
        LONG validation = 0, timestamp = 0;
        VARIANT_BOOL ok;
        const auto start = Clock::now();
        HRESULT hr = manager->GetXML(0, &output, &validation, &timestamp, &schema, nullptr, &ok);
        xmlMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (output) std::filesystem::remove(rechnova::sys::ToUtf8(output));
        SysFreeString(output);
        SysFreeString(schema);
        if (hr != S_OK) {
            manager->Release();
            state.SkipWithError("GetXML failed");
            return;
        }
    }
    manager->Release();

    const double pdfAverage = pdfMs / double(runs), xmlAverage = xmlMs / xmlRuns;
    state.counters["rows"] = rows;
    state.counters["pdf_ms"] = pdfAverage;
    state.counters["getxml_ms"] = xmlAverage;
    state.counters["pdf_per_getxml"] = pdfAverage / xmlAverage;
    std::printf("%d pages (%d rows): PDF %.1f ms, GetXML %.1f ms, ratio %.2f (goal: at most 3)\n", kPages, rows,
                pdfAverage, xmlAverage, pdfAverage / xmlAverage);
}
BENCHMARK(BM_TablePdfAgainstGetXml)->Unit(benchmark::kMillisecond)->Iterations(3);

// The CPU time that the process has used so far (all its threads), in milliseconds.
double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The average time of `call` over `runs` runs, in milliseconds; false when a run failed.
template <class Call>
bool AverageMs(int runs, double* ms, Call call) {
    double total = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        bool ok = call(i);
        total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!ok) return false;
    }
    *ms = total / runs;
    return true;
}

void BM_PrintDetailAgainstGetXml(benchmark::State& state) {
    constexpr int kServices = 500;
    BenchFolders folders("rechnova-print-bench");
    const std::string regsvr = RECHNOVA_BIN_DIR "/regsvr " RECHNOVA_LIB_DIR "/libReportView.so >/dev/null 2>&1";
    if (std::system(regsvr.c_str()) != 0) {
        state.SkipWithError("the renderer could not be registered");
        return;
    }
    const char* error = nullptr;
    rechnova::CComObject<CRechnova>* manager = rechnova::bench::ManagerWithInvoice(kServices, &error);
    if (!manager) {
        state.SkipWithError(error);
        return;
    }
    double printMs = 0, xmlMs = 0;
    int pages = 0;
    auto print = [&](int i) {
        const std::string pdf = folders.TmpDir() + "/detail" + std::to_string(i) + ".pdf";
        Arg printTemplate(rechnova::sys::FromUtf8("detail4debitor(PDF_NOPRINT=" + pdf + ";)"));
        LONG timestamp = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = manager->Print(printTemplate, 0, enNo, enYes, enNo, nullptr, &timestamp, nullptr, &ok);
        if (hr == S_OK && i == 0) {
            std::FILE* info = popen(("pdfinfo " + pdf + " | grep Pages").c_str(), "r");
            if (info && std::fscanf(info, "Pages: %d", &pages) != 1) pages = 0;
            if (info) pclose(info);
            // PRINT_BENCH_KEEP=<folder>: the first PDF is kept there (detail.pdf), to compare the
            // output of two builds.
            if (const char* keep = std::getenv("PRINT_BENCH_KEEP"))
                std::filesystem::copy_file(pdf, std::string(keep) + "/detail.pdf",
                                           std::filesystem::copy_options::overwrite_existing);
        }
        std::filesystem::remove(pdf);
        return hr == S_OK;
    };
    auto getXml = [&](int) {
        BSTR output = nullptr, schema = nullptr;
        LONG validation = 0, timestamp = 0;
        VARIANT_BOOL ok;
        HRESULT hr = manager->GetXML(0, &output, &validation, &timestamp, &schema, nullptr, &ok);
        if (output) std::filesystem::remove(rechnova::sys::ToUtf8(output));
        SysFreeString(output);
        SysFreeString(schema);
        return hr == S_OK;
    };
    // Paired: one Print and one GetXML per pair, so that both see the same load. Besides the
    // wall times, the process's CPU time of each call: on a machine shared with other work a
    // call waits for a CPU for a share of its wall time that varies from call to call.
    rechnova::bench::PairedRatios ratios, cpuRatios;
    int pair = 0;
    double firstPrintMs = 0, firstXmlMs = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i, ++pair) {
            const double cpuStart = ProcessCpuMs();
            const bool printed = AverageMs(1, &printMs, [&](int) { return print(pair); });
            const double cpuMiddle = ProcessCpuMs();
            const bool written = printed && AverageMs(1, &xmlMs, getXml);
            const double cpuEnd = ProcessCpuMs();
            if (!written) {
                manager->Release();
                state.SkipWithError("Print or GetXML failed");
                return;
            }
            ratios.Add(printMs, xmlMs);
            cpuRatios.Add(cpuMiddle - cpuStart, cpuEnd - cpuMiddle);
            if (pair == 0) firstPrintMs = printMs, firstXmlMs = xmlMs;
        }
    }
    manager->Release();
    const std::string what = "Print detail of " + std::to_string(kServices) + " services (" + std::to_string(pages) +
                             " pages) against GetXML";
    ratios.Report(state, what + " (goal: at most 2.5)", "print", "getxml");
    rechnova::bench::PairedRatios::Counters cpu = cpuRatios.Summary();
    std::printf("%s, CPU time of the process: print %.1f ms, getxml %.1f ms (medians), ratio median %.2f, minimum %.2f\n",
                what.c_str(), cpu.ours, cpu.peer, cpu.ratioMedian, cpu.ratioMin);
    state.counters["cpu_ratio_median"] = cpu.ratioMedian;
    // The first pair: the process knows neither the form nor the fonts and texts of the invoice yet.
    std::printf("%s, first pair of the process: print %.1f ms, getxml %.1f ms, ratio %.2f\n", what.c_str(),
                firstPrintMs, firstXmlMs, firstPrintMs / firstXmlMs);
}
BENCHMARK(BM_PrintDetailAgainstGetXml)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
