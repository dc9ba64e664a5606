// The table entries of the older cores' sample invoices (4.40, 4.30, 4.10).
#include "scenarios/invoice410.h"
#include "scenarios/invoice430.h"
#include "scenarios/invoice440.h"

namespace rechnova::testprog {

// Builds the scenario tables of the three older cores, one function per version. Each row takes
// the address of a MakeScenario instantiation, so the class must derive from CScenario and have a
// constructor taking host, manager and inProcess. Listing a row creates no scenario; that happens
// when its create pointer is called.
std::vector<ScenarioEntry> Scenarios440() {
    return {
        {440, 1, L"G440: Test 01 - Physician", &MakeScenario<CInvoice440_01>},
        {440, 2, L"G440: Test 02 - Hospital", &MakeScenario<CInvoice440_02>},
        {440, 3, L"G440: Test 03 - Lab", &MakeScenario<CInvoice440_03>},
    };
}

// Test numbers start again at 1 in each version, so a number identifies a scenario only together
// with its version: 430/2 is a hospital invoice, 410/2 a laboratory one.
std::vector<ScenarioEntry> Scenarios430() {
    return {
        {430, 1, L"G430: Test 01 - Physician", &MakeScenario<CInvoice430_01>},
        {430, 2, L"G430: Test 02 - Hospital", &MakeScenario<CInvoice430_02>},
        {430, 3, L"G430: Test 03 - Pharmacist", &MakeScenario<CInvoice430_03>},
        {430, 4, L"G430: Test 04 - Dentist", &MakeScenario<CInvoice430_04>},
        {430, 5, L"G430: Test 05 - Physician Storno", &MakeScenario<CInvoice430_05>},
        {430, 6, L"G430: Test 06 - Physician Reminder", &MakeScenario<CInvoice430_06>},
        {430, 7, L"G430: Test 07 - Physician Reminder Storno", &MakeScenario<CInvoice430_07>},
        {430, 8, L"G430: Test 08 - Physician creditAdvice", &MakeScenario<CInvoice430_08>},
        {430, 9, L"G430: Test 09 - Lab", &MakeScenario<CInvoice430_09>},
    };
}

std::vector<ScenarioEntry> Scenarios410() {
    // The titles point to string literals, so they stay valid after the returned vector is gone.
    return {
        {410, 1, L"G410: Test 01 - dentist", &MakeScenario<CInvoice410_01>},
        {410, 2, L"G410: Test 02 - lab", &MakeScenario<CInvoice410_02>},
        {410, 3, L"G410: Test 03 - physio", &MakeScenario<CInvoice410_03>},
        {410, 4, L"G410: Test 04 - SVOT", &MakeScenario<CInvoice410_04>},
        {410, 5, L"G410: Test 05 Storno", &MakeScenario<CInvoice410_05>},
        {410, 6, L"G410: Test 06 neg. AmountDue", &MakeScenario<CInvoice410_06>},
    };
}

}  // namespace rechnova::testprog
