// GetXML with the 4.50 writer on invoices of 500, 5,000 and 20,000 services,
// as a one-shot client gets it, against xmllint validating the written file:
// whole processes against whole processes. Each pair runs the client program
// bench_client (a new process: it creates the registered core with
// CoCreateInstance, builds the invoice, calls GetXML once, releases the
// manager and exits) and a whole `xmllint --noout --schema
// generalInvoiceRequest_450.xsd` process on the file that the client wrote,
// the order alternating from pair to pair. The lines printed per size give the
// medians of both and the median and minimum of the per-pair ratios (client /
// xmllint) by wall time and by CPU time (all threads of each process), the
// parts of the client's process (creation, build, GetXML, release, the rest)
// and the load average. Peak memory: the same two processes, measured by GNU
// time.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECHNOVA_TESTS=OFF
//   cmake --build build-rel --target xml450_bench && build-rel/bin/xml450_bench
#include "benchinvoice.h"

#include <rechnova/sysutil.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

using namespace rechnova::bench;

void BM_OneShotGetXml450(benchmark::State& state) {
    const int services = static_cast<int>(state.range(0));
    const std::string what = "GetXML " + std::to_string(services) + " services";
    const double loadBefore = LoadAverage();
    if (!RegisterComponents(false)) {
        state.SkipWithError("regsvr failed");
        return;
    }
    const std::string folder = rechnova::sys::TempPath() + "rechnova-xml450-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/written.xml", times = folder + "/times";
    const std::vector<std::string> client = {"getxml", std::to_string(services), times, file};
    // The first file, so that xmllint can go first in every other pair.
    if (!RunClient(client, times).ok) {
        state.SkipWithError("the client failed");
        return;
    }
    ProcessPairs pairs;
    pairs.Run(state, client, times, [&] { return Xmllint(file); });
    pairs.Report(state, what, "client", "xmllint", loadBefore);
    ReportPeaks(state, what, ClientPeakKB("getxml", std::to_string(services)), XmllintPeakKB(file));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

BENCHMARK(BM_OneShotGetXml450)->Arg(500)->Arg(5000)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneShotGetXml450)->Arg(20000)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return rechnova::bench::RunBenchmarks(argc, argv); }
