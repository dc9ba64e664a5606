// LoadXML of invoices of 500, 5,000 and 20,000 services, as a one-shot client
// gets it, against xmllint validating the same file: whole processes against
// whole processes, with the class registry listing the core but no validator
// component, and listing the seven validator components as well. Each pair
// runs the client program bench_client (a new process: it creates the
// registered core with CoCreateInstance, calls LoadXML of the file once -- the
// text scan, the split of attachments, the validating parse against the
// published schema and the reader that fills the request --, releases the
// manager and exits) and a whole `xmllint --noout --schema
// generalInvoiceRequest_450.xsd` process on the same file, the order
// alternating from pair to pair. The lines printed per case give the medians
// of both and the median and minimum of the per-pair ratios (client /
// xmllint) by wall time and by CPU time (all threads of each process), the
// parts of the client's process and the load average. Peak memory: the same
// two processes, measured by GNU time.
// LoadXML of an invoice with 20 attached documents is compared with one with 1
// in this process, each load replacing the one before as a client's do: the
// removal of the replaced invoice's staged documents is part of the time.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECHNOVA_TESTS=OFF
//   cmake --build build-rel --target loadxml_bench && build-rel/bin/loadxml_bench
#include "benchinvoice.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using rechnova::CComObject;
using namespace rechnova::bench;

std::string AbortText(CRechnova* manager) {
    BSTR abort = nullptr;
    VARIANT_BOOL ok;
    manager->GetAbortInfo(&abort, &ok);
    std::string text = rechnova::sys::ToUtf8(abort ? abort : L"");
    SysFreeString(abort);
    return text;
}

// GetXML of the manager's invoice, moved to `target`; false on failure.
bool WriteTo(CComObject<CRechnova>* manager, const std::string& target) {
    const std::string file = GetXmlFile(manager);
    std::error_code failed;
    if (!file.empty()) std::filesystem::rename(file, target, failed);
    return !file.empty() && !failed;
}

// LoadXML of the file; the result it hands out (released by the caller), null on failure.
IGeneralInvoiceResult* Load(CComObject<CRechnova>* manager, const Arg& input) {
    BSTR used = nullptr;
    IGeneralInvoiceRequest* request = nullptr;
    IGeneralInvoiceResult* result = nullptr;
    VARIANT_BOOL ok;
    const HRESULT hr = manager->LoadXML(input, &used, &request, &result, &ok);
    SysFreeString(used);
    if (request) request->Release();
    if (hr != S_OK && result) {
        result->Release();
        result = nullptr;
    }
    return result;
}

CComObject<CRechnova>* NewManager() {
    CComObject<CRechnova>* manager = nullptr;
    if (CComObject<CRechnova>::CreateInstance(&manager) != S_OK) return nullptr;
    manager->AddRef();
    VARIANT_BOOL ok;
    manager->SetLogSettings(0, 20000, enNo, Arg(L""), &ok);
    return manager;
}

std::string FileFor(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("rechnova-loadxml-" + std::to_string(getpid()) + "-" + name))
        .string();
}

// state.range(0): services; state.range(1): 1 with the validator components registered.
void BM_OneShotLoadXml450(benchmark::State& state) {
    const int services = static_cast<int>(state.range(0));
    const bool validators = state.range(1) != 0;
    const std::string what = "LoadXML " + std::to_string(services) + " services, " +
                             (validators ? "validators registered" : "core only registered");
    const double loadBefore = LoadAverage();
    if (!RegisterComponents(validators)) {
        state.SkipWithError("regsvr failed");
        return;
    }
    // The file, written by a one-shot client.
    const std::string file = FileFor(std::to_string(services) + ".xml"), times = FileFor("times");
    if (!std::filesystem::exists(file) &&
        !RunClient({"getxml", std::to_string(services), times, file}, times).ok) {
        state.SkipWithError("the file could not be written");
        return;
    }
    const std::vector<std::string> client = {"loadxml", file, times};
    ProcessPairs pairs;
    pairs.Run(state, client, times, [&] { return Xmllint(file); });
    pairs.Report(state, what, "client", "xmllint", loadBefore);
    ReportPeaks(state, what, ClientPeakKB("loadxml", file), XmllintPeakKB(file));
}

BENCHMARK(BM_OneShotLoadXml450)
    ->Args({500, 0})
    ->Args({500, 1})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OneShotLoadXml450)
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// LoadXML of a small invoice with state.range(0) attached documents of 20 KB
// each (median of the iterations); with 20, also the ratio to the case with 1.
void BM_LoadXmlDocuments(benchmark::State& state) {
    static double medianWithOne = 0;
    const int documents = static_cast<int>(state.range(0));
    const std::string file = FileFor(std::to_string(documents) + "-documents.xml");
    {
        const char* error = nullptr;
        CComObject<CRechnova>* writer = ManagerWithInvoice(10, &error);
        if (!writer) {
            state.SkipWithError(error);
            return;
        }
        std::string content(20 * 1024, '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        bool added = true;
        for (int d = 0; d < documents && added; ++d) {
            const std::string source = FileFor("document-" + std::to_string(d) + ".pdf");
            std::FILE* out = std::fopen(source.c_str(), "wb");
            added = out && std::fwrite(content.data(), 1, content.size(), out) == content.size();
            if (out) std::fclose(out);
            VARIANT_BOOL ok = VARIANT_FALSE;
            added = added && writer->GetRequest()->AddDocument(enNo, Arg(rechnova::sys::FromUtf8(source).c_str()),
                                                               Arg(L"Befund"), Arg(L"application/pdf"), &ok) == S_OK;
        }
        const bool written = added && WriteTo(writer, file);
        writer->Release();
        if (!written) {
            state.SkipWithError("the file with documents could not be written");
            return;
        }
    }
    CComObject<CRechnova>* manager = NewManager();
    const Arg input(rechnova::sys::FromUtf8(file).c_str());
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        IGeneralInvoiceResult* result = Load(manager, input);
        if (result) result->Release();
        times.push_back(MillisecondsSince(start));
        if (!result) {
            state.SkipWithError(("LoadXML failed: " + AbortText(manager)).c_str());
            break;
        }
    }
    const double median = PairedRatios::Median(times);
    state.counters["loadxml_ms"] = median;
    if (documents == 1) medianWithOne = median;
    if (documents > 1 && medianWithOne > 0) state.counters["ratio_to_one"] = median / medianWithOne;
    std::printf("LoadXML with %d attached document(s): %.1f ms (median of %zu)%s\n", documents, median, times.size(),
                documents > 1 && medianWithOne > 0
                    ? (", " + std::to_string(median / medianWithOne).substr(0, 4) + " times the one with 1").c_str()
                    : "");
    std::fflush(stdout);
    manager->Release();
}

BENCHMARK(BM_LoadXmlDocuments)->Arg(1)->Arg(20)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return rechnova::bench::RunBenchmarks(argc, argv); }
