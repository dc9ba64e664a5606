// A one-shot client: it does what a client of the engine does, in a process
// of its own started for the measurement, so that its time, CPU time and peak
// resident memory are those of a whole process, as xmllint's and xmlsec1's
// are. The manager comes from the class registry ($RECHNOVA_REGISTRY) with
// CoCreateInstance; the session log stays off.
//
//   bench_client getxml SERVICES [TIMES [KEEP]]
//                                    builds the large invoice and calls GetXML once (the
//                                    file kept as KEEP when given, else removed)
//   bench_client loadxml FILE [TIMES]
//                                    calls LoadXML of the file once
//   bench_client secure-getxml SERVICES KEYS TIMES [KEEP]
//                                    the large invoice with the transport of the folder
//                                    KEYS (sender.p12, password "s3cret", recipient.der):
//                                    GetXML signs and encrypts
//   bench_client oneshot-getxml SERVICES SEED TIMES [KEEP]
//   bench_client oneshot-print SERVICES SEED TIMES [KEEP]
//                                    builds the large invoice with the vocabulary's texts
//                                    of SEED (bench/vocabulary.h) and calls GetXML or
//                                    Print of its detail to PDF once (the file kept as
//                                    KEEP when given)
// TIMES: the file that receives "<manager creation> <build> <call> <release>" in
// milliseconds, written after the manager was released (build 0 for loadxml).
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

// Moves the written file to `keep`, or removes it when `keep` is empty.
bool KeepOrRemove(const std::string& written, const std::string& keep) {
    if (keep.empty()) return std::remove(written.c_str()) == 0;
    std::error_code error;
    std::filesystem::rename(written, keep, error);
    return !error;
}

// GetXML of the built invoice; the file is moved to `keep`, else removed.
bool WriteXml(::IRechnova* manager, const std::string& keep = {}) {
    Bstr file, schema;
    LONG validation = 0, timestamp = 0;
    ComPtr<::IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    const HRESULT hr = manager->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(), &status);
    if (hr != S_OK || status != VARIANT_TRUE || !file.get()) return false;
    return KeepOrRemove(rechnova::sys::ToUtf8(file.get()), keep);
}

// Print of the built invoice's detail to a PDF in the temporary folder, moved to `keep`, else removed.
bool PrintDetail(::IRechnova* manager, const std::string& keep = {}) {
    const std::string pdf = rechnova::sys::TempPath() + "rechnova-oneshot-" + std::to_string(getpid()) + ".pdf";
    const Arg printTemplate(rechnova::sys::FromUtf8("detail4debitor(PDF_NOPRINT=" + pdf + ";)").c_str());
    LONG timestamp = 0;
    ComPtr<::IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    const HRESULT hr = manager->Print(printTemplate, 0, enNo, enYes, enNo, Arg(L""), &timestamp, result.put(), &status);
    const bool printed = hr == S_OK && status == VARIANT_TRUE && std::filesystem::exists(pdf);
    if (!printed) {
        std::remove(pdf.c_str());
        return false;
    }
    return KeepOrRemove(pdf, keep);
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

// The sender's key and the recipient's certificate of the folder `keys` as the invoice's transport.
bool SetSecureTransport(::IRechnova* manager, const std::string& keys) {
    ComPtr<::IGeneralInvoiceRequest> request;
    if (manager->get_GeneralInvoiceRequest(request.put()) != S_OK || !request) return false;
    const std::wstring p12 = rechnova::sys::FromUtf8(keys + "/sender.p12");
    const std::wstring der = rechnova::sys::FromUtf8(keys + "/recipient.der");
    VARIANT_BOOL status = VARIANT_FALSE;
    return request->SetTransport(Arg(rechnova::test::kGln), Arg(p12.c_str()), Arg(L"s3cret"), Arg(nullptr),
                                 Arg(rechnova::test::kGlnInsurance), Arg(der.c_str()), &status) == S_OK &&
           status == VARIANT_TRUE;
}

// The times of one run, in milliseconds.
struct Times {
    double create = 0, build = 0, call = 0, release = 0;
};

// What the command asks of the manager; the build and call times go to `times`.
bool Run(::IRechnova* manager, int argc, char** argv, Times& times) {
    const std::string command = argv[1];
    auto optional = [&](int i) { return argc > i ? std::string(argv[i]) : std::string(); };
    auto start = Clock::now();
    auto built = [&](bool ok) {
        times.build = MsSince(start);
        start = Clock::now();
        return ok;
    };
    bool ok = false;
    if (command == "loadxml") {
        built(true);
        ok = LoadXml(manager, argv[2]);
    } else if (command == "getxml") {
        ok = built(Build(manager, rechnova::test::LargeInvoice(std::atoi(argv[2])))) && WriteXml(manager, optional(4));
    } else if (command == "secure-getxml") {
        ok = built(Build(manager, rechnova::test::LargeInvoice(std::atoi(argv[2]))) &&
                   SetSecureTransport(manager, argv[3])) &&
             WriteXml(manager, optional(5));
    } else if (command == "oneshot-getxml" || command == "oneshot-print") {
        const int services = std::atoi(argv[2]);
        const uint32_t seed = uint32_t(std::strtoul(argv[3], nullptr, 10));
        rechnova::test::InvoiceCase invoice = rechnova::test::LargeInvoice(services);
        invoice.distinctTexts = L"K" + std::to_wstring(seed);
        const std::vector<std::wstring> texts = rechnova::bench::VocabularyTexts(services, seed);
        start = Clock::now();
        ok = built(Build(manager, invoice, texts)) &&
             (command == "oneshot-print" ? PrintDetail(manager, optional(5)) : WriteXml(manager, optional(5)));
    }
    times.call = MsSince(start);
    return ok;
}

// The file of the times: the third argument, or the fourth for the commands with a seed or keys.
std::string TimesFile(int argc, char** argv) {
    const std::string command = argv[1];
    const int at = command == "getxml" || command == "loadxml" ? 3 : 4;
    return argc > at ? argv[at] : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const bool simple = (command == "getxml" || command == "loadxml") && argc >= 3 && argc <= 5;
    const bool withSeed = (command == "oneshot-getxml" || command == "oneshot-print" || command == "secure-getxml") &&
                          argc >= 5 && argc <= 6;
    if (!simple && !withSeed) {
        std::fprintf(stderr, "usage: bench_client getxml SERVICES [TIMES [KEEP]] | loadxml FILE [TIMES] | "
                             "secure-getxml SERVICES KEYS TIMES [KEEP] | oneshot-getxml SERVICES SEED TIMES [KEEP] | "
                             "oneshot-print SERVICES SEED TIMES [KEEP]\n");
        return 2;
    }
    CoInitialize(nullptr);
    bool ok = false;
    Times times;
    {
        CLSID clsid{};
        ComPtr<::IRechnova> manager;
        const auto start = Clock::now();
        if (CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid) == S_OK &&
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRechnova, manager.put_void()) == S_OK &&
            OleRun(manager.get()) == S_OK) {
            times.create = MsSince(start);
            VARIANT_BOOL status = VARIANT_FALSE;
            manager->SetLogSettings(0, 20000, enNo, Arg(L""), &status);
            ok = Run(manager.get(), argc, argv, times);
            const auto release = Clock::now();
            manager.reset();
            times.release = MsSince(release);
        }
    }
    CoUninitialize();
    const std::string timesFile = TimesFile(argc, argv);
    if (ok && !timesFile.empty()) {
        std::FILE* out = std::fopen(timesFile.c_str(), "w");
        ok = out && std::fprintf(out, "%.3f %.3f %.3f %.3f\n", times.create, times.build, times.call, times.release) > 0;
        if (out && std::fclose(out) != 0) ok = false;
    }
    return ok ? 0 : 1;
}
