// The scenario runner: choice of the class by version and number, test
// identifier, success flag, per-run members.
#include "shell/runner.h"

#include <rechnova/test/fixture.h>

#include <gtest/gtest.h>

namespace rechnova::testprog {
namespace {

// Runs the scenario runner with no managers and with titles that match no sample, to check what it
// reports and resets even when nothing is built.
class RunnerTest : public rechnova::test::EnvironmentTest {};

TEST_F(RunnerTest, EntriesWithoutAScenario) {
    HeadlessHost host;
    ManagerSet managers;
    struct Case {
        const wchar_t* entry;
        int32_t version;
        bool success;
        const wchar_t* testId;
    } cases[] = {
        {L"G450: Test 08 - none", 450, false, L""},
        {L"G450: nothing", 450, false, L""},
        {L"", 0, false, L""},
        {L"G410: Test 09 - none", 410, true, L""},  // a 4.10 entry always counts as run
    };
    for (const Case& c : cases) {
        // The 450 passed here does not decide the outcome's version; the title does: the G410
        // entry reports 410 and the empty one 0.
        ScenarioRunOutcome run = RunScenario(host, managers, 450, c.entry, 0);
        EXPECT_EQ(run.version, c.version) << c.entry;
        EXPECT_EQ(run.success, c.success) << c.entry;
        EXPECT_EQ(run.testId, c.testId) << c.entry;
    }
}

TEST_F(RunnerTest, EachRunStartsWithFreshMembers) {
    HeadlessHost host;
    ManagerSet managers;
    // Fills members of different versions with leftovers; the title below has no scenario, so the
    // reset cannot depend on one being found.
    host.Members().senderId = L"left over";
    host.Members().printOption410 = 1;
    host.Members().sortFlag450 = 1;
    RunScenario(host, managers, 450, L"G450: Test 08 - none", 0);
    EXPECT_EQ(host.Members().senderId, L"");
    EXPECT_EQ(host.Members().printOption410, 0);
    EXPECT_EQ(host.Members().sortFlag450, 0);
}

}  // namespace
}  // namespace rechnova::testprog
