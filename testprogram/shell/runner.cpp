// The scenario runner.
#include "shell/runner.h"

#include "shell/dialogchoices.h"

#include <rechnova/guard.h>

#include <cstdio>
#include <cstdlib>

namespace rechnova::testprog {

namespace {

std::wstring TestIdentifier(int32_t version, int32_t number) {
    wchar_t text[32];
    // The precision pads to two digits: version 450 and number 3 give "G450_03".
    swprintf(text, 32, L"G%d_%.2d", version, number);
    return text;
}

}  // namespace

ScenarioRunOutcome RunScenario(ScenarioHost& host, const ManagerSet& managers, int32_t backend,
                               const std::wstring& entry, LONG runValue) {
    ScenarioRunOutcome outcome;
    // This value stands until a scenario's Run replaces it. A version outside the four, or a 4.30
    // to 4.50 entry whose number has no scenario, therefore ends without success.
    LONG result = E_FAIL;
    try {
        host.Members().Reset();
        bool inProcess = backend > 0;
        outcome.version = GetSelectedVersion(entry);
        int32_t number = GetSelectedTestNumber(entry);
        IUnknown* manager = managers.Manager(backend);
        if (outcome.version == 450 || outcome.version == 440 || outcome.version == 430) {
            if (number > 0) {
                outcome.testId = TestIdentifier(outcome.version, number);
                const ScenarioEntry* scenario = FindScenario(outcome.version, number);
                if (scenario) {
                    std::unique_ptr<CScenario> s = scenario->create(host, manager, inProcess);
                    result = s->Run(runValue);
                } else {
                    outcome.testId.clear();
                }
            }
        } else if (outcome.version == 410) {
            // A 4.10 run that fails says so; an entry without a scenario counts as run.
            result = 0;
            if (const ScenarioEntry* scenario = FindScenario(410, number)) {
                // The flag is fixed here because the list of older cores offers 410 in process
                // only; there is no -410.
                std::unique_ptr<CScenario> s = scenario->create(host, manager, true);
                result = s->Run(runValue);
            }
        }
    } catch (...) {
        rechnova::core::RecordCurrentException("RechnovaTestDlg", RECHNOVA_FRAME_SITE, false);
    }
    // Only 0 counts. A positive HRESULT such as S_FALSE (1), which COM treats as success, is a
    // failed run here.
    outcome.success = result == 0;
    return outcome;
}

}  // namespace rechnova::testprog
