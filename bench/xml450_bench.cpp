// GetXML with the 4.50 writer on large invoices (1,000 and 5,000 services):
// Finalize, building the document, the validating reload against the
// published schema and writing the file. In the same run, xmllint validates
// the file that GetXML wrote against the same schema; the counters give both
// times and their ratio (GetXML / xmllint), and a line per size is printed.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target xml450_bench
//   build-rel/bin/xml450_bench
#include "benchinvoice.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using rechnova::CComObject;
using rechnova::bench::Arg;
using rechnova::bench::Clock;
using rechnova::bench::XmllintMilliseconds;

void BM_GetXml450(benchmark::State& state) {
    const int services = static_cast<int>(state.range(0));
    const char* error = nullptr;
    CComObject<CRechnova>* manager = rechnova::bench::ManagerWithInvoice(services, &error);
    if (!manager) {
        state.SkipWithError(error);
        return;
    }
    VARIANT_BOOL ok;

    std::string file;
    double getXmlMs = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        BSTR output = nullptr, schema = nullptr;
        LONG validation = 0, timestamp = 0;
        const auto start = Clock::now();
        const HRESULT hr = manager->GetXML(0, &output, &validation, &timestamp, &schema, nullptr, &ok);
        getXmlMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++runs;
        if (hr != S_OK || validation != 0 || !output) {
            BSTR abort = nullptr;
            manager->GetAbortInfo(&abort, &ok);
            state.SkipWithError(("GetXML failed: " + rechnova::sys::ToUtf8(abort ? abort : L"")).c_str());
            SysFreeString(abort);
            SysFreeString(output);
            SysFreeString(schema);
            break;
        }
        if (!file.empty()) std::filesystem::remove(file);
        file = rechnova::sys::ToUtf8(output);
        SysFreeString(output);
        SysFreeString(schema);
    }

    if (!file.empty()) {
        // The peer on the same file, a few times.
        double xmllintMs = 0;
        int peerRuns = 0;
        for (; peerRuns < 3; ++peerRuns) {
            const double ms = XmllintMilliseconds(file);
            if (ms < 0) {
                state.SkipWithError("xmllint refused the written file");
                break;
            }
            xmllintMs += ms;
        }
        if (peerRuns == 3 && runs > 0) {
            const double ours = getXmlMs / static_cast<double>(runs);
            const double peer = xmllintMs / peerRuns;
            state.counters["getxml_ms"] = ours;
            state.counters["xmllint_ms"] = peer;
            state.counters["ratio"] = ours / peer;
            state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(file)) / 1024.0;
            std::printf("%d services: GetXML %.1f ms, xmllint --schema %.1f ms, ratio %.2f\n", services, ours, peer,
                        ours / peer);
        }
        std::filesystem::remove(file);
    }
    manager->Release();
}

BENCHMARK(BM_GetXml450)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return rechnova::bench::RunBenchmarks(argc, argv); }
