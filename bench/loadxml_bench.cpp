// LoadXML on large invoices (1,000 and 5,000 services): GetXML writes the
// invoice once, then each iteration loads the file again: the text scan, the
// split of attachments, the validating parse against the published schema
// and the reader that fills the request. In the same run, xmllint validates
// the same file against the same schema; the counters give both times and
// their ratio (LoadXML / xmllint), and a line per size is printed.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target loadxml_bench
//   build-rel/bin/loadxml_bench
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

double Milliseconds(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string AbortText(CRechnova* manager) {
    BSTR abort = nullptr;
    VARIANT_BOOL ok;
    manager->GetAbortInfo(&abort, &ok);
    std::string text = rechnova::sys::ToUtf8(abort ? abort : L"");
    SysFreeString(abort);
    return text;
}

// The services the result object hands out (GetFirstService, GetNextService until status 1).
long CountServices(IGeneralInvoiceResult* result) {
    long count = 0;
    for (bool first = true;; first = false) {
        BSTR tariff = nullptr, code = nullptr, ref = nullptr, provider = nullptr, responsible = nullptr,
             text = nullptr, remark = nullptr, section = nullptr;
        double quantity, unit, factor, external, amount, vat;
        LONG session, attributes, id;
        DATE begin, end;
        YesNoType obligatory, ignore;
        VARIANT_BOOL ok;
        auto call = first ? &IGeneralInvoiceResult::GetFirstService : &IGeneralInvoiceResult::GetNextService;
        const HRESULT hr = (result->*call)(&tariff, &code, &ref, &quantity, &session, &begin, &end, &provider,
                                           &responsible, &text, &unit, &factor, &external, &amount, &vat, &obligatory,
                                           &remark, &section, &ignore, &attributes, &id, &ok);
        for (BSTR b : {tariff, code, ref, provider, responsible, text, remark, section}) SysFreeString(b);
        if (hr != S_OK) return hr == S_FALSE ? count : -1;
        ++count;
    }
}

void BM_LoadXml450(benchmark::State& state) {
    const int services = static_cast<int>(state.range(0));
    const char* error = nullptr;
    CComObject<CRechnova>* manager = rechnova::bench::ManagerWithInvoice(services, &error);
    if (!manager) {
        state.SkipWithError(error);
        return;
    }
    VARIANT_BOOL ok;

    // The file to load, written once.
    BSTR output = nullptr, schema = nullptr;
    LONG validation = 0, timestamp = 0;
    const auto written = Clock::now();
    HRESULT hr = manager->GetXML(0, &output, &validation, &timestamp, &schema, nullptr, &ok);
    const double getXmlMs = Milliseconds(written);
    const std::string file = output ? rechnova::sys::ToUtf8(output) : std::string();
    SysFreeString(output);
    SysFreeString(schema);
    if (hr != S_OK || validation != 0 || file.empty()) {
        state.SkipWithError(("GetXML failed: " + AbortText(manager)).c_str());
        manager->Release();
        return;
    }

    double loadXmlMs = 0;
    int64_t runs = 0;
    long handedOut = 0;
    const Arg input(rechnova::sys::FromUtf8(file).c_str());
    for (auto _ : state) {
        BSTR used = nullptr;
        IGeneralInvoiceRequest* request = nullptr;
        IGeneralInvoiceResult* result = nullptr;
        const auto start = Clock::now();
        hr = manager->LoadXML(input, &used, &request, &result, &ok);
        loadXmlMs += Milliseconds(start);
        ++runs;
        SysFreeString(used);
        if (request) request->Release();
        if (hr != S_OK || !result) {
            if (result) result->Release();
            state.SkipWithError(("LoadXML failed: " + AbortText(manager)).c_str());
            break;
        }
        // Once, outside the timing: the loaded invoice has every service.
        if (runs == 1) {
            state.PauseTiming();
            handedOut = CountServices(result);
            state.ResumeTiming();
        }
        result->Release();
    }

    if (runs > 0 && hr == S_OK) {
        if (handedOut != services) {
            state.SkipWithError("the loaded invoice lost services");
        } else {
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
            if (peerRuns == 3) {
                const double ours = loadXmlMs / static_cast<double>(runs);
                const double peer = xmllintMs / peerRuns;
                state.counters["loadxml_ms"] = ours;
                state.counters["xmllint_ms"] = peer;
                state.counters["ratio"] = ours / peer;
                state.counters["getxml_ms"] = getXmlMs;
                state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(file)) / 1024.0;
                std::printf("%d services: LoadXML %.1f ms, xmllint --schema %.1f ms, ratio %.2f "
                            "(GetXML once %.1f ms)\n",
                            services, ours, peer, ours / peer, getXmlMs);
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    manager->Release();
}

BENCHMARK(BM_LoadXml450)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return rechnova::bench::RunBenchmarks(argc, argv); }
