// The sample invoices of the older cores by version and test number: the
// entries of the test-data list and the run of one of them, for the test
// program's scenario runner.
#pragma once

#include "olderhost.h"

#include <span>
#include <string>

namespace rechnova::testprogram {

struct OlderScenario {
    LONG version;            // 440, 430 or 410
    int testNumber;          // 1 ...
    const wchar_t* listName; // "G440: Test 01 - Physician"
};

// Every older sample invoice, by version (440, 430, 410) and test number.
std::span<const OlderScenario> OlderScenarios();

// The test id of a run: "G430_05".
std::wstring OlderScenarioTestId(LONG version, int testNumber);

// Builds sample `testNumber` of `version` with the dialog and the manager (an
// object of the registered older core; queried for that version's manager
// interface), runs it once and destroys it. inProcess chooses the in-process
// or out-of-process path of the 4.40 and 4.30 samples (4.10 runs in process
// only); mode goes to the 4.40 and 4.30 Run. Before a 4.10 sample the
// dialog's 4.10 print values are reset (flag 0, no sender). Result: the
// sample's Run result (0 success); E_INVALIDARG for an unknown version or
// test number; E_NOINTERFACE when the manager is not of that version.
LONG RunOlderScenario(LONG version, int testNumber, OlderScenarioHost& host, IUnknown* manager, bool inProcess,
                      LONG mode);

}  // namespace rechnova::testprogram
