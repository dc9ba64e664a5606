// Golden call transcripts of every older sample invoice against the recording
// stand-in, with the clock frozen at 2025-03-14 10:30 in Europe/Zurich: each
// scenario with no validator and with every validator installed, and the
// 4.40 and 4.30 samples whose out-of-process path passes other values also
// out of process. RECHNOVA_UPDATE_GOLDEN=1 rewrites the files.
#include "olderfixture.h"

#include "shell/runner.h"

#include <cstdlib>

namespace rechnova::testprog::test {
namespace {

struct Case {
    int32_t version;
    int32_t test;
    bool all;        // every validator installed
    bool inProcess;
};

std::string GoldenName(const Case& c) {
    std::string name = TestId(c.version, c.test);
    name += c.all ? "_all" : "_none";
    if (!c.inProcess) name += "_oop";
    return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << GoldenName(c); }

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const ScenarioEntry& s : AllScenarios()) {
        if (s.version == 450) continue;
        for (bool all : {false, true}) {
            cases.push_back({s.version, s.number, all, true});
            // The out-of-process path passes other values in the 4.40 base and the 4.30 hospital.
            if (s.version == 440 || (s.version == 430 && s.number == 2)) cases.push_back({s.version, s.number, all, false});
        }
    }
    return cases;
}

class TranscriptTest : public OlderCoreTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TranscriptTest, MatchesGolden) {
    const Case& c = GetParam();
    if (c.all) host.InstallAll();
    EXPECT_EQ(RunScenario(c.version, c.test, c.inProcess), 0);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_TRUE(ExceptionMessageList().empty());
    // The gate asks every validator of its list, in order, whatever is installed.
    std::vector<std::string> probes(std::begin(kAllValidators), std::end(kAllValidators) - 1);
    if (c.version == 410 && c.test > 1) probes.push_back("oralChecker");
    if (c.version == 440 && c.test == 3) probes.erase(probes.begin() + 4);  // the laboratory skips the devices
    EXPECT_EQ(host.probes, probes);
    std::string transcript = Transcript();
    std::string path = std::string(RECHNOVA_TEST_DATA "/transcripts/") + GoldenName(c) + ".txt";
    if (std::getenv("RECHNOVA_UPDATE_GOLDEN")) rechnova::test::WriteFileText(path, transcript);
    EXPECT_EQ(transcript, rechnova::test::ReadFileText(path)) << "golden file " << path;
}

INSTANTIATE_TEST_SUITE_P(Older, TranscriptTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return GoldenName(info.param); });

// The lines that differ between the in-process and the out-of-process run.
std::vector<std::pair<std::string, std::string>> PathDifferences(int32_t version, int32_t test) {
    std::vector<std::pair<std::string, std::string>> differences;
    std::string base = std::string(RECHNOVA_TEST_DATA "/transcripts/") + TestId(version, test);
    std::istringstream in(rechnova::test::ReadFileText(base + "_all.txt"));
    std::istringstream oop(rechnova::test::ReadFileText(base + "_all_oop.txt"));
    std::string a, b;
    while (std::getline(in, a) && std::getline(oop, b))
        if (a != b) differences.emplace_back(a, b);
    return differences;
}

TEST(OlderPaths, Differ440OnlyInSsnAndDrgText) {
    for (int test : {1, 2, 3}) {
        auto differences = PathDifferences(440, test);
        size_t expected = test == 2 ? 2 : 1;
        ASSERT_EQ(differences.size(), expected) << "test " << test;
        EXPECT_EQ(differences[0].first.rfind("Request.SetPatient(", 0), 0u) << differences[0].first;
        EXPECT_NE(differences[0].first.find("\"1234.5678.901\""), std::string::npos);
        EXPECT_NE(differences[0].second.find("\"756.1234.5678.90\""), std::string::npos);
        if (test == 2) {
            EXPECT_NE(differences[1].first.find("AddService(\"010\", \"P67A\""), std::string::npos);
            EXPECT_NE(differences[1].second.find("\"Neugeborenes, Aufnahmegewicht > 2499 g"), std::string::npos);
        }
    }
}

TEST(OlderPaths, Differ430HospitalInThreePlaces) {
    auto differences = PathDifferences(430, 2);
    ASSERT_EQ(differences.size(), 2u);
    // The hospital data: admission date 07:12 against 00:00, and the eighth value 0 against 1.
    auto inProcess = Arguments(differences[0].first), outOfProcess = Arguments(differences[0].second);
    ASSERT_EQ(inProcess.size(), 10u);
    EXPECT_EQ(inProcess[1], "41281.3");
    EXPECT_EQ(outOfProcess[1], "41281");
    EXPECT_EQ(inProcess[7], "0");
    EXPECT_EQ(outOfProcess[7], "1");
    // The DRG case: no text, amount 0 and the remark in process; text and 5282.79 out of process.
    auto drgIn = Arguments(differences[1].first), drgOut = Arguments(differences[1].second);
    EXPECT_EQ(drgIn[8], "\"\"");
    EXPECT_EQ(drgIn[12], "0");
    EXPECT_EQ(drgIn[15], "\"canton - kvg splitting\"");
    EXPECT_EQ(drgOut[12], "5282.79");
    EXPECT_EQ(drgOut[15], "\"\"");
}

}  // namespace
}  // namespace rechnova::testprog::test

namespace rechnova::testprog::test {
namespace {

// The core list offers the older cores only when one is registered, and the
// runner runs their samples by version and test number.
TEST(OlderRunner, CoreListAndRunsThroughTheRunner) {
    rechnova::test::TempEnvironment environment("rechnova-older-runner");
    ManagerSet managers;
    auto offered = [&] {
        std::vector<int32_t> older;
        for (int32_t code : managers.ProbeBackends())
            if (code != 450 && code != -450) older.push_back(code);
        return older;
    };
    EXPECT_TRUE(offered().empty());
    ASSERT_EQ(rechnova::test::Shell(RECHNOVA_BIN_DIR "/regsvr " RECHNOVA_LIB_DIR "/libOlderCores.so").status, 0);
    EXPECT_EQ(offered(), (std::vector<int32_t>{440, 430, 410}));
    EXPECT_STREQ(BackendLabel(430), L"         rechnova430 COM Dll");

    SetScenarioNow(kFrozenNow);
    TestHost host;
    struct Run {
        int32_t backend;
        const wchar_t* entry;
        const wchar_t* testId;
    } runs[] = {{440, L"G440: Test 02 - Hospital", L"G440_02"},
                {430, L"G430: Test 07 - Physician Reminder Storno", L"G430_07"},
                {410, L"G410: Test 06 neg. AmountDue", L""}};
    for (const Run& run : runs) {
        managers.CreateManager(run.backend);
        ASSERT_NE(managers.Manager(run.backend), nullptr);
        ScenarioRunOutcome outcome = RunScenario(host, managers, run.backend, run.entry, 1);
        EXPECT_TRUE(outcome.success) << sys::ToUtf8(run.entry);
        EXPECT_EQ(outcome.version, run.backend);
        EXPECT_EQ(outcome.testId, run.testId);
        ComPtr<IRecordingControl> control;
        ASSERT_EQ(managers.Manager(run.backend)->QueryInterface(IID_IRecordingControl, control.put_void()), S_OK);
        BSTR text = nullptr;
        ASSERT_EQ(control->Transcript(&text), S_OK);
        EXPECT_NE(std::wstring(text).find(L"Request.AddDiagnosis("), std::wstring::npos);
        SysFreeString(text);
    }
    EXPECT_EQ(host.Members().printOption410, 1);  // test 06 leaves the print flag 1
    managers.ReleaseAll();
    SetScenarioNow(0);
}

}  // namespace
}  // namespace rechnova::testprog::test
