// The table of the 4.50 sample invoices.
#include "scenarios/scenario.h"

namespace rechnova::testprog {

// Lists the 4.50 sample invoices for the scenario lookup. Each factory getter declared here is
// called while the table is built and yields only a function pointer; a scenario object comes into
// being later, when an entry's create is called.
ScenarioFactory Invoice450_01Factory();
ScenarioFactory Invoice450_02Factory();
ScenarioFactory Invoice450_03Factory();
ScenarioFactory Invoice450_04Factory();
ScenarioFactory Invoice450_05Factory();
ScenarioFactory Invoice450_06Factory();
ScenarioFactory Invoice450_07Factory();

std::vector<ScenarioEntry> Scenarios450() {
    // Each row's number must agree with its factory, since lookups go by version and number.
    return {
        {450, 1, L"G450: Test 01 - Physician ESR", Invoice450_01Factory()},
        {450, 2, L"G450: Test 02 - Physician QRESR", Invoice450_02Factory()},
        {450, 3, L"G450: Test 03 - Hospital QR", Invoice450_03Factory()},
        {450, 4, L"G450: Test 04 - TARPSY", Invoice450_04Factory()},
        {450, 5, L"G450: Test 05 - TARPSY Storno", Invoice450_05Factory()},
        {450, 6, L"G450: Test 06 - STReha", Invoice450_06Factory()},
        {450, 7, L"G450: Test 07 - VVG/Tariff 590", Invoice450_07Factory()},
    };
}

}  // namespace rechnova::testprog
