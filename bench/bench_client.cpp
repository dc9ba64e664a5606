// A client program for the peak-memory figures: it does what a client of the
// engine does, in a process of its own started for the measurement, so that
// its peak resident memory is that of a whole process, as xmllint's is. The
// manager comes from the class registry ($RECHNOVA_REGISTRY) with
// CoCreateInstance; the session log stays off.
//
//   bench_client getxml SERVICES     builds the large invoice and calls GetXML once
//   bench_client loadxml FILE        calls LoadXML of the file once
//   bench_client oneshot-getxml SERVICES SEED TIMES [KEEP]
//   bench_client oneshot-print SERVICES SEED TIMES
//                                    builds the large invoice with the vocabulary's texts
//                                    of SEED (bench/vocabulary.h) and calls GetXML (the
//                                    file kept as KEEP when given) or Print of its detail
//                                    to PDF once; writes "<manager creation> <build>
//                                    <call>" in milliseconds to the file TIMES
//
// Exit status 0 when the call succeeded.
#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/comptr.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/comptr.h>
#include <rechnova/test/invoices.h>

#include "vocabulary.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

using rechnova::ComPtr;
using rechnova::test::Arg;
using rechnova::test::Bstr;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool Build(::IRechnova* manager, const rechnova::test::InvoiceCase& invoice,
           const std::vector<std::wstring>& serviceTexts = {}) {
    ComPtr<::IGeneralInvoiceRequest> request;
    if (manager->get_GeneralInvoiceRequest(request.put()) != S_OK || !request) return false;
    return rechnova::test::BuildInvoice(*request, invoice, std::string(), serviceTexts).empty();
}

// GetXML of the built invoice; the file is moved to `keep`, else removed.
bool WriteXml(::IRechnova* manager, const std::string& keep = {}) {
    Bstr file, schema;
    LONG validation = 0, timestamp = 0;
    ComPtr<::IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    const HRESULT hr = manager->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(), &status);
    if (hr != S_OK || status != VARIANT_TRUE || !file.get()) return false;
    const std::string written = rechnova::sys::ToUtf8(file.get());
    if (keep.empty()) return std::remove(written.c_str()) == 0;
    std::error_code error;
    std::filesystem::rename(written, keep, error);
    return !error;
}

// Print of the built invoice's detail to a PDF in the temporary folder, removed again.
bool PrintDetail(::IRechnova* manager) {
    const std::string pdf = rechnova::sys::TempPath() + "rechnova-oneshot-" + std::to_string(getpid()) + ".pdf";
    const Arg printTemplate(rechnova::sys::FromUtf8("detail4debitor(PDF_NOPRINT=" + pdf + ";)").c_str());
    LONG timestamp = 0;
    ComPtr<::IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    const HRESULT hr = manager->Print(printTemplate, 0, enNo, enYes, enNo, Arg(L""), &timestamp, result.put(), &status);
    const bool printed = hr == S_OK && status == VARIANT_TRUE && std::filesystem::exists(pdf);
    std::remove(pdf.c_str());
    return printed;
}

bool GetXml(::IRechnova* manager, int services) {
    return Build(manager, rechnova::test::LargeInvoice(services)) && WriteXml(manager);
}

// The large invoice with the vocabulary's texts of `seed`, then GetXML or Print;
// the times go to the file `times`.
bool OneShot(::IRechnova* manager, double createMs, bool print, int services, uint32_t seed, const std::string& times,
             const std::string& keep) {
    rechnova::test::InvoiceCase invoice = rechnova::test::LargeInvoice(services);
    invoice.distinctTexts = L"K" + std::to_wstring(seed);
    const std::vector<std::wstring> texts = rechnova::bench::VocabularyTexts(services, seed);
    auto start = Clock::now();
    if (!Build(manager, invoice, texts)) return false;
    const double buildMs = MsSince(start);
    start = Clock::now();
    if (!(print ? PrintDetail(manager) : WriteXml(manager, keep))) return false;
    const double callMs = MsSince(start);
    std::FILE* out = std::fopen(times.c_str(), "w");
    if (!out) return false;
    std::fprintf(out, "%.3f %.3f %.3f\n", createMs, buildMs, callMs);
    return std::fclose(out) == 0;
}

bool LoadXml(::IRechnova* manager, const std::string& path) {
    const Arg input(rechnova::sys::FromUtf8(path).c_str());
    Bstr schema;
    ComPtr<::IGeneralInvoiceRequest> request;
    ComPtr<::IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    return manager->LoadXML(input, schema.put(), request.put(), result.put(), &status) == S_OK &&
           status == VARIANT_TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool oneShot = argc >= 5 && std::strncmp(argv[1], "oneshot-", 8) == 0;
    if (argc != 3 && !(oneShot && argc <= 6)) {
        std::fprintf(stderr, "usage: bench_client getxml SERVICES | loadxml FILE | oneshot-getxml SERVICES SEED TIMES "
                             "[KEEP] | oneshot-print SERVICES SEED TIMES\n");
        return 2;
    }
    CoInitialize(nullptr);
    bool ok = false;
    {
        CLSID clsid{};
        ComPtr<::IRechnova> manager;
        const auto start = Clock::now();
        if (CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid) == S_OK &&
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRechnova, manager.put_void()) == S_OK &&
            OleRun(manager.get()) == S_OK) {
            const double createMs = MsSince(start);
            VARIANT_BOOL status = VARIANT_FALSE;
            manager->SetLogSettings(0, 20000, enNo, Arg(L""), &status);
            if (oneShot)
                ok = OneShot(manager.get(), createMs, std::strcmp(argv[1], "oneshot-print") == 0, std::atoi(argv[2]),
                             uint32_t(std::strtoul(argv[3], nullptr, 10)), argv[4], argc == 6 ? argv[5] : "");
            else if (std::strcmp(argv[1], "getxml") == 0) ok = GetXml(manager.get(), std::atoi(argv[2]));
            else if (std::strcmp(argv[1], "loadxml") == 0) ok = LoadXml(manager.get(), argv[2]);
        }
    }
    CoUninitialize();
    return ok ? 0 : 1;
}
