// What the benchmarks share: the folders of a run, BSTR arguments, the large
// physician's invoice they write and read, and the xmllint timing they
// compare against.
#pragma once

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>

#include <rechnova/com.h>

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace rechnova::bench {

using Clock = std::chrono::steady_clock;

inline constexpr const wchar_t* kGln = L"7601000000016";
inline constexpr const wchar_t* kGlnInsurance = L"7601003000115";
inline constexpr DATE kTreatmentBegin = 45300.0;

// A BSTR argument owned for the duration of a call.
class Arg {
public:
    explicit Arg(const wchar_t* text) : m_b(text ? SysAllocString(text) : nullptr) {}
    ~Arg() { SysFreeString(m_b); }
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

// The folders of this run: data folder, registry, working folders below one
// temporary root, removed at the end.
class BenchFolders {
public:
    BenchFolders() {
        std::string base = std::filesystem::temp_directory_path().string() + "/rechnova-bench-XXXXXX";
        if (!mkdtemp(base.data())) std::abort();
        m_root = base;
        for (const char* sub : {"data", "work"}) std::filesystem::create_directory(m_root + "/" + sub);
        setenv("RECHNOVA_DATA_DIR", (m_root + "/data").c_str(), 1);
        setenv("RECHNOVA_REGISTRY", (m_root + "/registry").c_str(), 1);
        std::ofstream(m_root + "/data/Rechnova450.ini") << "[PARAMS]\r\nTMPDIR_CSIDL=" << m_root << "/work\r\n";
    }
    ~BenchFolders() {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    BenchFolders(const BenchFolders&) = delete;
    BenchFolders& operator=(const BenchFolders&) = delete;

private:
    std::string m_root;
};

inline IAddress* Person(CGeneralInvoiceRequest& r, const wchar_t* family, const wchar_t* given) {
    IAddress* a = nullptr;
    r.get_CreateAddress(&a);
    VARIANT_BOOL ok;
    a->SetPerson(Arg(family), Arg(given), Arg(L"Frau"), Arg(nullptr), Arg(nullptr), &ok);
    a->SetPostal(Arg(L"Bahnhofstrasse 1"), Arg(nullptr), Arg(L"8001"), Arg(L"Zürich"), Arg(nullptr), Arg(L"CH"), &ok);
    return a;
}

// A physician's invoice under tiers garant and KVG with an ESR slip and
// `services` service lines of three VAT rates.
inline bool BuildInvoice(CGeneralInvoiceRequest& r, int services) {
    VARIANT_BOOL ok;
    HRESULT hr = r.Initialize(enGerman, &ok);
    hr |= r.SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), enNo, enNo, Arg(L"Bemerkung"), &ok);
    hr |= r.SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(kGlnInsurance), Arg(nullptr), &ok);
    hr |= r.SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &ok);
    hr |= r.SetInvoice(Arg(L"RN-2024-0001"), kTreatmentBegin + 5, 0, &ok);
    hr |= r.SetTiers(enTiersGarant, Arg(nullptr), 0.0, &ok);
    IAddress* doctor = Person(r, L"Muster", L"Hans");
    IAddress* patient = Person(r, L"Beispiel", L"Anna");
    hr |= r.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), doctor, &ok);
    hr |= r.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), doctor, &ok);
    hr |= r.SetPatient(enFemale, 22496.0, Arg(L"7561234567897"), patient, &ok);
    doctor->Release();
    patient->Release();
    hr |= r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(L"210000000003139471430009017"), Arg(L"01-162-8"), nullptr,
                   nullptr, 30, &ok);
    hr |= r.SetLaw(enKVG, kTreatmentBegin, Arg(L"123456"), Arg(L"80756001"), &ok);
    hr |= r.SetTreatment(Arg(nullptr), Arg(nullptr), kTreatmentBegin, kTreatmentBegin + 30, enZH, enAmbulatory,
                         enDisease, 0.0, &ok);
    if (hr != S_OK) return false;

    const double rates[] = {0.0, 2.6, 8.1};
    for (int i = 0; i < services; ++i) {
        const std::wstring code = L"L" + std::to_wstring(i % 400);
        LONG id = 0;
        hr = r.AddService(Arg(L"999"), Arg(code.c_str()), Arg(nullptr), 1.0 + (i % 3), 1 + i / 50,
                          kTreatmentBegin + (i % 30), 0.0, Arg(kGln), Arg(kGln),
                          Arg(L"Leistung mit einem Text von mittlerer Länge"), 10.0 + (i % 17) * 0.35, 1.0, 1.0, 0.0,
                          rates[i % 3], enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok);
        if (hr != S_OK) return false;
    }
    return true;
}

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
    if (!BuildInvoice(*manager->GetRequest(), services)) {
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
