// What the benchmarks share: the folders of a run, BSTR arguments, the large
// physician's invoice they write and read, and the xmllint timing they
// compare against.
#pragma once

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/invoices.h>

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace rechnova::bench {

using Clock = std::chrono::steady_clock;

// The large invoice comes from the test support library's invoice table, the
// folders of a run from its temporary environment.
using rechnova::test::Arg;
using BenchFolders = rechnova::test::TempEnvironment;

// A manager with the session log off (it is not measured) whose request holds
// the large invoice; null with `error` set when either step fails. The caller
// releases it.
inline CComObject<CRechnova>* ManagerWithInvoice(int services, const char** error) {
    CComObject<CRechnova>* manager = nullptr;
    if (CComObject<CRechnova>::CreateInstance(&manager) != S_OK) {
        *error = "no manager";
        return nullptr;
    }
    manager->AddRef();
    VARIANT_BOOL ok;
    manager->SetLogSettings(0, 20000, enNo, Arg(L""), &ok);
    IGeneralInvoiceRequest& api = *manager->GetRequest();
    if (!rechnova::test::BuildInvoice(api, rechnova::test::LargeInvoice(services)).empty()) {
        manager->Release();
        *error = "the invoice could not be built";
        return nullptr;
    }
    return manager;
}

// Milliseconds of one xmllint validation of the file against the published
// 4.50 schema beside the core; negative when it fails.
inline double XmllintMilliseconds(const std::string& file) {
    const std::string command = "xmllint --noout --nonet --schema '" RECHNOVA_LIB_DIR
                                "/generalInvoiceRequest_450.xsd' '" + file + "' >/dev/null 2>&1";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? ms : -1.0;
}

// The main function of a benchmark program: the benchmarks run in the folders of this run.
inline int RunBenchmarks(int argc, char** argv) {
    BenchFolders folders;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace rechnova::bench
