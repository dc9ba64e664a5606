// The scenario runner: builds the sample invoice chosen in the test-data list
// in the manager of the chosen core, once, and says whether that worked.
//
//   ScenarioRunOutcome run = RunScenario(host, managers, backend, entry, runValue);
//   if (run.success) ... the invoice is in the manager's request; run.testId is "G450_03" ...
//
// Every output run that works on a sample invoice calls it first. The runner
// resets the host's per-run members, picks the class by version and test
// number (scenario.h), lends it the manager of the backend (in process when
// the backend code is above 0) and destroys it after Run. It creates and
// releases no manager; a manager that was not created is lent as null.
#pragma once

#include "scenarios/scenario.h"
#include "scenarios/scenariohost.h"
#include "shell/corechoice.h"

#include <cstdint>
#include <string>

namespace rechnova::testprog {

struct ScenarioRunOutcome {
    // The version of the chosen entry (450, 440, 430, 410; 0 for none),
    // whether or not a scenario ran.
    int32_t version = 0;
    // Set when the scenario's Run returned 0 (a 4.10 entry without a scenario counts as run).
    bool success = false;
    // "G450_%.2d" ("G440_", "G430_") of the test number; empty for 4.10 and
    // when no scenario has that number. Handed out also after a failure.
    std::wstring testId;
};

// Runs the scenario of the test-data entry. An exception is recorded through
// the exception module (which shows its box through the host's message
// handler) and leaves the success flag clear.
ScenarioRunOutcome RunScenario(ScenarioHost& host, const ManagerSet& managers, int32_t backend,
                               const std::wstring& entry, LONG runValue);

}  // namespace rechnova::testprog
