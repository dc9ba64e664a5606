// The 4.10 sample invoices: record numbers, exact dental amounts, the choice
// of the law data, the participant number, the print values left in the
// dialog, the unchecked SetRequest and the results of failed runs.
#include "olderfixture.h"

#include "scenarios/invoice410.h"

namespace rechnova::testprog::test {
namespace {

// The record numbers of the service calls, in call order.
std::vector<std::string> RecordNumbers(const std::vector<std::string>& lines) {
    // The numbers stay text, as the call log holds them, so the tests compare strings.
    std::vector<std::string> numbers;
    for (const std::string& line : lines) {
        if (line.find(".Add") == std::string::npos || line.find("Service") == std::string::npos) continue;
        // Only calls on the request itself count; the same kind of call on another object starts
        // with a different name. Diagnoses are dropped because their line can contain "Service"
        // without being a service call.
        if (line.rfind("Request.Add", 0) != 0 || line.find("AddDiagnosis") != std::string::npos) continue;
        auto args = Arguments(line);
        // AddServiceEx passes the record number ninth; the other service calls last.
        numbers.push_back(line.rfind("Request.AddServiceEx(", 0) == 0 ? args[8] : args.back());
    }
    return numbers;
}

class Older410Test : public OlderCoreTest {
protected:
    // Separates several runs within one test, so that later counts of calls concern the new run
    // alone. The host is not touched: its messages, members and installed validators carry over
    // unless the test sets them again.
    void Fresh() {
        m_manager.reset();
        m_control.reset();
    }
};

TEST_F(Older410Test, RecordNumbersPerTest) {
    host.installed = {"pharmaChecker"};
    EXPECT_EQ(RunScenario(410, 1), 0);
    EXPECT_EQ(RecordNumbers(Lines()),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));

    Fresh();
    host.InstallAll();
    EXPECT_EQ(RunScenario(410, 6), 0);
    // Number 1 occurs twice in test 06, so record numbers are not unique within an invoice and
    // must not be used as a key.
    EXPECT_EQ(RecordNumbers(Lines()), (std::vector<std::string>{"1", "1", "2", "3", "4", "5", "6"}));

    Fresh();
    host.installed = {"deviceChecker", "therapyChecker"};
    EXPECT_EQ(RunScenario(410, 3), 0);
    EXPECT_EQ(RecordNumbers(Lines()), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(Older410Test, DentalAmountsAreTheExactProducts) {
    EXPECT_EQ(RunScenario(410, 1), 0);
    auto rows = Calls("Request", "AddDentalService");
    // Fatal, because the loop below indexes the nine expected amounts by row.
    ASSERT_EQ(rows.size(), 9u);
    const char* amounts[] = {"51.800000000000004", "40.7", "16.650000000000002", "20.35", "192.4",
                             "11.100000000000001", "0",  "0",                  "34.9"};
    // Index 12 is the thirteenth argument. The texts show the unrounded double, so
    // "51.800000000000004" would become "51.8" and fail if the product were rounded on its way.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(Arguments(rows[i])[12], amounts[i]) << rows[i];
}

// A 4.10 sample with the values of a test but another law value.
class Sample410 : public CInvoice410Sample {
public:
    // Only opens a constructor that takes any variant; the run itself is inherited unchanged.
    Sample410(ScenarioHost& host, IUnknown* manager, const Variant& variant) : CInvoice410Sample(host, manager, variant) {}
};

TEST_F(Older410Test, LawDataChoice) {
    EXPECT_EQ(RunScenario(410, 1), 0);  // law value 5 in test 01
    EXPECT_EQ(Calls("Request", "SetLawDataF").size(), 1u);
    // The law value alone does not decide: 5 leads to SetLawDataF in test 01 but to SetLawDataA in
    // tests 02 and 06. Values without a member of their own, here 0 and 9, also end at
    // SetLawDataA.
    struct Row {
        int test;
        LONG law;
        const char* member;
    } rows[] = {{2, 5, "SetLawDataA"}, {2, 2, "SetLawDataE"}, {3, 1, "SetLawDataC"}, {4, 3, "SetLawDataD"},
                {5, 4, "SetLawDataB"}, {6, 5, "SetLawDataA"}, {6, 0, "SetLawDataA"}, {1, 9, "SetLawDataA"}};
    for (const Row& row : rows) {
        Fresh();
        CreateCore(410);
        ComPtr<IUnknown> manager = ManagerInterface(410);
        CInvoice410Sample::Variant variant = {row.test, "Invoice410", 1, 0, 5, row.law, 512, 1, L"", 0, 0, 0,
                                              {{CInvoice410Sample::Block::None, 0}}, {{CInvoice410Sample::Block::None, 0}}};
        // The braces above name only the first step of each array. The loops set all steps to
        // None, whatever the length of the arrays and whatever number None has.
        for (auto& step : variant.gate) step = {CInvoice410Sample::Block::None, 0};
        for (auto& step : variant.tail) step = {CInvoice410Sample::Block::None, 0};
        Sample410 sample(host, manager.get(), variant);
        EXPECT_EQ(sample.Run(0), 0);
        int calls = 0;
        for (const char* member :
             {"SetLawDataA", "SetLawDataB", "SetLawDataC", "SetLawDataD", "SetLawDataE", "SetLawDataF"})
            calls += int(Calls("Request", member).size());
        // The sum over all six members shows that no second law call was made; the next check
        // shows that the one made was the right one.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(Calls("Request", row.member).size(), 1u) << "test " << row.test << " law " << row.law;
    }
}

TEST_F(Older410Test, ParticipantNumberPrintValuesAndUncheckedRequest) {
    // Entry 0 belongs to test 01, where nullptr means that the number is not checked. The quotes
    // belong to the expected text, as the log writes strings with them.
    const char* participants[] = {nullptr, "\"010001628\"", "\"01000162851\"", "\"01000162851\"", "\"01000162851\"",
                                  "\"01000162851\""};
    const LONG printFlags[] = {1, 0, 0, 0, 1, 1};
    for (int test = 1; test <= 6; ++test) {
        Fresh();
        host.messages.clear();
        // 7 is none of the expected flags, so a scenario that leaves the old value in place fails.
        host.Members().printOption410 = 7;
        CreateCore(410);
        // The refusal comes with S_OK: the call itself succeeds, so the run still returns 0 and
        // only a message can tell of it.
        RefuseMethod(L"SetRequest", 0, S_OK, L"request refused");
        EXPECT_EQ(RunScenario(410, test), 0);
        EXPECT_EQ(host.Members().printOption410, printFlags[test - 1]) << "test " << test;
        // Only test 01 checks SetRequest.
        EXPECT_EQ(host.messages.size(), test == 1 ? 1u : 0u) << "test " << test;
        if (participants[test - 1]) {
            EXPECT_EQ(Arguments(Calls("Request", "SetEsr").at(0))[1], participants[test - 1]);
        }
        EXPECT_EQ(Calls("Request", "SetTimestamp").size(), test <= 2 ? 1u : 0u);
        if (test == 2) {
            EXPECT_EQ(host.Members().senderId, L"T. Brunner \u00b7 Praxisweg 3 \u00b7 4410 Liestal");
            EXPECT_TRUE(host.Members().senderAddress410);
        } else {
            // The host is the same in all six rounds, so test 03 also shows that the sender set by
            // test 02 does not remain.
            EXPECT_TRUE(host.Members().senderId.empty());
            EXPECT_FALSE(host.Members().senderAddress410);
        }
    }
}

TEST_F(Older410Test, RefusalsShowTheFailingObjectsText) {
    host.installed = {"ambulantChecker"};
    CreateCore(410);
    RefuseMethod(L"SetProvider", 0, S_OK, L"provider refused");
    RefuseMethod(L"IServiceExInput430.SetPatient", 0, S_OK, L"patient refused");
    EXPECT_EQ(RunScenario(410, 6), 0);
    EXPECT_EQ(host.messages, (std::vector<std::wstring>{L"provider refused", L"patient refused"}));
    // The patient was refused by Input1, so the text has to be fetched from that object; the
    // manager is never asked for it.
    EXPECT_EQ(Calls("Input1", "GetAbortInfo").size(), 1u);
    EXPECT_TRUE(Calls("Manager", "GetAbortInfo").empty());
}

TEST_F(Older410Test, FailedRunsReportTheirCode) {
    CreateCore(410);
    RefuseMethod(L"SetTransport", 0, E_FAIL, L"");
    // Unlike a refusal with S_OK, a failing HRESULT here ends the run and becomes its result.
    EXPECT_EQ(RunScenario(410, 4), E_FAIL);
    EXPECT_TRUE(host.probes.empty());
    // The second entry names the sample that failed, with the test number in two digits.
    EXPECT_EQ(ExceptionMessageList().at(1), "\tFile: Invoice410_04");

    // A failing block ends the gate only.
    Fresh();
    CreateCore(410);
    RefuseMethod(L"AddDentalService", 0, E_FAIL, L"");
    // The same E_FAIL, now from a service call inside a block, does not reach the result of the
    // run.
    EXPECT_EQ(RunScenario(410, 1), 0);

    // Without a manager nothing can be filled.
    CInvoice410_01 sample(host, nullptr);
    EXPECT_EQ(sample.Run(0), E_FAIL);
}

}  // namespace
}  // namespace rechnova::testprog::test
