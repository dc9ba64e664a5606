// The table of the older sample invoices and the run of one of them.
#include "olderscenarios.h"

#include "invoice410.h"
#include "invoice430.h"
#include "invoice440.h"

#include <cstdio>

namespace rechnova::testprogram {

namespace {

// Each row needs a matching case in RunOlderScenario, which does not read this table: a row
// without one would appear in the list but answer E_INVALIDARG when run.
const OlderScenario kScenarios[] = {
    {440, 1, L"G440: Test 01 - Physician"},
    {440, 2, L"G440: Test 02 - Hospital"},
    {440, 3, L"G440: Test 03 - Lab"},
    {430, 1, L"G430: Test 01 - Physician"},
    {430, 2, L"G430: Test 02 - Hospital"},
    {430, 3, L"G430: Test 03 - Pharmacist"},
    {430, 4, L"G430: Test 04 - Dentist"},
    {430, 5, L"G430: Test 05 - Physician Storno"},
    {430, 6, L"G430: Test 06 - Physician Reminder"},
    {430, 7, L"G430: Test 07 - Physician Reminder Storno"},
    {430, 8, L"G430: Test 08 - Physician creditAdvice"},
    {430, 9, L"G430: Test 09 - Lab"},
    {410, 1, L"G410: Test 01 - dentist"},
    {410, 2, L"G410: Test 02 - lab"},
    {410, 3, L"G410: Test 03 - physio"},
    {410, 4, L"G410: Test 04 - SVOT"},
    {410, 5, L"G410: Test 05 Storno"},
    {410, 6, L"G410: Test 06 neg. AmountDue"},
};

// A null object and a refused interface both give an empty pointer. The HRESULT is dropped here,
// and the caller answers E_NOINTERFACE instead. The reference that QueryInterface hands out
// belongs to the returned ComPtr.
template <class Itf>
ComPtr<Itf> Query(IUnknown* object, const IID& iid) {
    ComPtr<Itf> result;
    if (object) object->QueryInterface(iid, reinterpret_cast<void**>(result.put()));
    return result;
}

// The sample lives on the stack for one run and is destroyed before the caller's manager reference
// is released. Manager is deduced from the argument, so only the sample class has to be named.
template <class Sample, class Manager>
LONG Run(OlderScenarioHost& host, const ComPtr<Manager>& manager, bool inProcess, LONG mode) {
    Sample sample(&host, manager, inProcess);
    return sample.Run(mode);
}

// The 4.10 samples take neither the process choice nor a mode, so they need their own helper.
template <class Sample>
LONG Run410(OlderScenarioHost& host, const ComPtr<IRechnova410>& manager) {
    Sample sample(&host, manager);
    return sample.Run();
}

}  // namespace

// The span points at a static table and stays valid for the whole program.
std::span<const OlderScenario> OlderScenarios() { return kScenarios; }

std::wstring OlderScenarioTestId(LONG version, int testNumber) {
    wchar_t id[32];
    // The precision pads the test number to two digits, so 430 and 5 give G430_05. Even the
    // longest int values fit the 32 characters with the closing zero.
    std::swprintf(id, 32, L"G%d_%.2d", int(version), testNumber);
    return id;
}

// The manager is checked before the test number, so a wrong manager gives E_NOINTERFACE even for a
// number that has no sample. An unknown version is refused without querying the manager at all.
LONG RunOlderScenario(LONG version, int testNumber, OlderScenarioHost& host, IUnknown* manager, bool inProcess,
                      LONG mode) {
    switch (version) {
    case 440: {
        auto m = Query<IRechnova440>(manager, IID_IRechnova440);
        if (!m) return E_NOINTERFACE;
        switch (testNumber) {
        case 1: return Run<CInvoice440_01>(host, m, inProcess, mode);
        case 2: return Run<CInvoice440_02>(host, m, inProcess, mode);
        case 3: return Run<CInvoice440_03>(host, m, inProcess, mode);
        }
        // Reached for a number without a sample, such as 4 for this version.
        return E_INVALIDARG;
    }
    case 430: {
        auto m = Query<IRechnova430>(manager, IID_IRechnova430);
        if (!m) return E_NOINTERFACE;
        switch (testNumber) {
        case 1: return Run<CInvoice430_01>(host, m, inProcess, mode);
        case 2: return Run<CInvoice430_02>(host, m, inProcess, mode);
        case 3: return Run<CInvoice430_03>(host, m, inProcess, mode);
        case 4: return Run<CInvoice430_04>(host, m, inProcess, mode);
        case 5: return Run<CInvoice430_05>(host, m, inProcess, mode);
        case 6: return Run<CInvoice430_06>(host, m, inProcess, mode);
        case 7: return Run<CInvoice430_07>(host, m, inProcess, mode);
        case 8: return Run<CInvoice430_08>(host, m, inProcess, mode);
        case 9: return Run<CInvoice430_09>(host, m, inProcess, mode);
        }
        return E_INVALIDARG;
    }
    case 410: {
        auto m = Query<IRechnova410>(manager, IID_IRechnova410);
        if (!m) return E_NOINTERFACE;
        // The range is tested before the reset below, so a refused number leaves the host's print
        // values from the previous sample untouched. A further 4.10 sample needs this bound raised
        // as well as a new case.
        if (testNumber < 1 || testNumber > 6) return E_INVALIDARG;
        // The reset happens before the run and not after it, because the values a sample sets must
        // remain for the next 4.10 print. Without it, a sample that sets no sender would print
        // with the previous one's.
        host.PrintFlag410 = 0;
        host.PrintSenderLine410.clear();
        host.PrintSenderAddress410.reset();
        switch (testNumber) {
        case 1: return Run410<CInvoice410_01>(host, m);
        case 2: return Run410<CInvoice410_02>(host, m);
        case 3: return Run410<CInvoice410_03>(host, m);
        case 4: return Run410<CInvoice410_04>(host, m);
        case 5: return Run410<CInvoice410_05>(host, m);
        case 6: return Run410<CInvoice410_06>(host, m);
        }
        return E_INVALIDARG;
    }
    }
    return E_INVALIDARG;
}

}  // namespace rechnova::testprogram
