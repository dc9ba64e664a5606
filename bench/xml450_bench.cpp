// GetXML with the 4.50 writer on invoices of 500, 5,000 and 20,000 services:
// Finalize, building the document, its validation against the published
// schema and writing the file. Each iteration is one pair: GetXML, then
// xmllint validating the file that GetXML just wrote against the same schema;
// the line printed per size gives the medians of both and the median and
// minimum of the per-pair ratios (GetXML / xmllint), and the same for the CPU
// time (of this whole process against xmllint's) and for the pages touched for
// the first time (minor faults), which a busy machine disturbs less. Peak memory: the client
// program bench_client, started for it, creates the registered core, builds
// the invoice and calls GetXML once; its peak resident memory as a whole
// process is compared with xmllint's on the same file, measured the same way.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target xml450_bench
//   build-rel/bin/xml450_bench
#include "benchinvoice.h"

#include <rechnova/sysutil.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

using rechnova::CComObject;
using namespace rechnova::bench;

void BM_GetXml450(benchmark::State& state) {
    const int services = static_cast<int>(state.range(0));
    const std::string what = "GetXML " + std::to_string(services) + " services";

    if (!RegisterComponents(false)) {
        state.SkipWithError("regsvr failed");
        return;
    }
    const long oursKB = ClientPeakKB("getxml", std::to_string(services));

    const char* error = nullptr;
    CComObject<CRechnova>* manager = ManagerWithInvoice(services, &error);
    if (!manager) {
        state.SkipWithError(error);
        return;
    }
    PairedRatios pairs, cpu, faults;
    long peerKB = 0;
    for (auto _ : state) {
        const CallCost cost;
        const auto start = Clock::now();
        const std::string file = GetXmlFile(manager);
        const double ours = MillisecondsSince(start);
        const auto [oursCpu, oursFaults] = cost.Take();
        if (file.empty()) {
            state.SkipWithError("GetXML failed");
            break;
        }
        state.PauseTiming();
        const ProgramRun peer = Xmllint(file);
        if (peerKB == 0 && peer.ok) peerKB = XmllintPeakKB(file);
        std::filesystem::remove(file);
        state.ResumeTiming();
        if (!peer.ok) {
            state.SkipWithError("xmllint refused the written file");
            break;
        }
        pairs.Add(ours, peer.ms);
        cpu.Add(oursCpu, peer.cpuMs);
        faults.Add(double(oursFaults), double(peer.faults));
    }
    pairs.Report(state, what, "getxml", "xmllint");
    cpu.Report(state, what + ", CPU time", "getxml", "xmllint", "cpu_ms");
    faults.Report(state, what + ", pages touched first (minor faults)", "getxml", "xmllint", "faults");
    ReportPeaks(state, what, oursKB, peerKB);
    manager->Release();
}

BENCHMARK(BM_GetXml450)->Arg(500)->Arg(5000)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetXml450)->Arg(20000)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return rechnova::bench::RunBenchmarks(argc, argv); }
