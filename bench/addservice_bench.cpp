// AddService with the session log off and on (calls per second), with the
// class registry listing the core only and listing the seven validator
// components as well, and the cost of one session-log line on its own. The
// service is added as a client adds it (ignore flag "no"): its tariff is
// classified, which asks for otherChecker, so the look-up of a missing
// component is part of the call. With the log on, every line is on disk
// (written to the file) when the call returns.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target addservice_bench
//   build-rel/bin/addservice_bench
#include "benchinvoice.h"

#include <rechnova/kavrinlogfile.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using rechnova::CComObject;
using rechnova::bench::Arg;
using rechnova::test::kGln;

// state.range(0): the session log's level (0 off, 1 on); state.range(1): 1
// with the validator components registered.
void BM_AddService(benchmark::State& state) {
    const LONG level = static_cast<LONG>(state.range(0));
    if (!rechnova::bench::RegisterComponents(state.range(1) != 0)) {
        state.SkipWithError("regsvr failed");
        return;
    }
    const char* error = nullptr;
    CComObject<CRechnova>* manager = rechnova::bench::ManagerWithInvoice(0, &error);
    if (!manager) {
        state.SkipWithError(error);
        return;
    }
    VARIANT_BOOL ok;
    manager->SetLogSettings(level, 200000, enNo, Arg(L""), &ok);
    CGeneralInvoiceRequest* request = manager->GetRequest();
    const Arg tariff(L"999"), code(L"L1"), none(nullptr), gln(kGln), text(L"Leistung");
    int64_t calls = 0;
    for (auto _ : state) {
        LONG id = 0;
        const HRESULT hr = request->AddService(tariff, code, none, 1.0, 1, rechnova::test::kTreatmentBegin, 0.0, gln,
                                              gln, text, 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes, none, none,
                                              enNo, 0, &id, &ok);
        if (hr != S_OK) {
            state.SkipWithError("AddService failed");
            break;
        }
        ++calls;
        // A large request grows slower to copy on its own; start a new one now and then.
        if (calls % 20000 == 0) {
            state.PauseTiming();
            manager->Release();
            manager = rechnova::bench::ManagerWithInvoice(0, &error);
            if (!manager) {
                state.SkipWithError(error);
                return;
            }
            manager->SetLogSettings(level, 200000, enNo, Arg(L""), &ok);
            request = manager->GetRequest();
            state.ResumeTiming();
        }
    }
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
    manager->Release();
}

BENCHMARK(BM_AddService)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();

// One entry line of the session log, written to its file.
void BM_SessionLogLine(benchmark::State& state) {
    const std::string file = std::filesystem::temp_directory_path().string() + "/rechnova-bench-log-" +
                             std::to_string(getpid()) + ".xml";
    {
        rechnova::CKavrinLogFile log(file, 1);
        log.SetLineBreak(false);
        log.SetLogSettings(1, 200000, false, "");
        const std::string line =
            "0\tIGeneralInvoiceRequest\tAddService\t999\tL1\t\t1\t1\t45300.000000\t0.000000\t7601000000016\t"
            "7601000000016\tLeistung\t10\t1\t1\t0\t0\t1\t\t\t1\t0\t1";
        for (auto _ : state) {
            if (!log.WriteEntry(12345, "libRechnova450.so", line, 0, 0, 0x7f00deadbeefULL)) {
                state.SkipWithError("the log line was not written");
                break;
            }
        }
    }
    std::filesystem::remove(file);
}

BENCHMARK(BM_SessionLogLine)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return rechnova::bench::RunBenchmarks(argc, argv); }
