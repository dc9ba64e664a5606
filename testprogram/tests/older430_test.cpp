// The 4.30 sample invoices: the request preparation's tables, the tests 05
// to 09 with their letters, quantities and records, and the drug details of
// a refused drug.
#include "olderfixture.h"

#include "scenarios/invoice430.h"

namespace rechnova::testprog::test {
namespace {

class Base430 : public CInvoiceBase430 {
public:
    using CInvoiceBase430::CInvoiceBase430;
    LONG Run(LONG) override { return 0; }
    // Sets the three selectors after InitParties and before PrepareRequest, which acts on them.
    // The preparation may overwrite the treatment reason, so a test reads it back with Reason().
    HRESULT Prepare(LONG esrType, LONG law, LONG reason = 0, bool initOnly = false) {
        InitParties();
        m_eEsrType = esrType;
        m_eLaw = law;
        m_eTreatmentReason = reason;
        return PrepareRequest(1, initOnly);
    }
    LONG Reason() const { return m_eTreatmentReason; }
};

class Older430Test : public OlderCoreTest {
protected:
    void SetUp() override {
        OlderCoreTest::SetUp();
        CreateCore(430);
        ASSERT_EQ(m_manager->QueryInterface(IID_IRechnova430, reinterpret_cast<void**>(m_430.put())), S_OK);
    }
    // Releases this version's interface before the base lets go of the control and the manager.
    void TearDown() override {
        m_430.reset();
        OlderCoreTest::TearDown();
    }
    ComPtr<IRechnova430> m_430;
};

TEST_F(Older430Test, PreparationByLawAndEsrType) {
    struct Row {
        // reasonAfter is the treatment reason once the law step has run; each row starts from 0,
        // so law 2 turns 0 into 3.
        LONG law, reasonAfter;
        const char* company;
        // The start of the SetLaw arguments, not the whole list. 45725.4375 lies five days before
        // the frozen clock of 45730.4375; law 5 gets 0 in its place. The unknown laws 6 and -1 are
        // sent as law 0 and name no insurer.
        const char* setLaw;
    } laws[] = {
        {0, 0, "\"Krankenkasse AG\", \"Sektion Basel\"", "0, 45725.4375, \"123456-6789\", \"123.45.678-012\", \"AZ-3.456\""},
        {1, 1, "\"Unfallkasse AG\", \"Bereich Nord\"", "1, 45725.4375, \"123456-6789\""},
        {2, 3, "\"Brastel Militärversicherung\"", "2, 45725.4375"},
        {3, 4, "\"IV-Stelle Basel-Stadt\", \"\"", "3, 45725.4375"},
        {4, 2, "\"Krankenkasse AG\", \"Abteilung VVG\"", "4, 45725.4375"},
        {5, 0, "\"Abteilung Zahnversicherung\"", "5, 0, \"23.2003.9\", \"123.45.678-012\", \"AZ-3.456\""},
        {6, 0, nullptr, "0, 45725.4375, \"123456-6789\""},
        {-1, 0, nullptr, "0, 45725.4375, \"123456-6789\""},
    };
    for (const Row& row : laws) {
        Base430 base(host, m_430.get(), true);
        // All rows share one core, so the transcript is emptied before each preparation and the
        // counts below cover one row.
        ASSERT_EQ(m_control->Clear(), S_OK);
        EXPECT_EQ(base.Prepare(0, row.law), S_OK);
        EXPECT_EQ(base.Reason(), row.reasonAfter);
        auto companies = Calls("Address1", "SetCompany");  // bank, biller, insurer, employer
        ASSERT_EQ(companies.size(), row.company ? 4u : 3u) << "law " << row.law;
        // Without an insurer, index 2 would hold the employer's company, so the text is compared
        // only when the law names one.
        if (row.company) {
            EXPECT_NE(companies[2].find(row.company), std::string::npos) << companies[2];
        }
        EXPECT_EQ(Calls("Request", "SetCard").size(), 1u);  // the card for every law
        // rfind with position 0 matches only at the start of the line, so arguments after the
        // expected prefix are left open.
        EXPECT_EQ(Calls("Request", "SetLaw").at(0).rfind(std::string("Request.SetLaw(") + row.setLaw, 0), 0u)
            << Calls("Request", "SetLaw").at(0);
    }
    struct Slip {
        LONG type;
        // Types 0 and 1 give the same slip kind 0, types 2 and 3 give kind 2, type 4 goes through
        // SetEsrRed, and type 5 makes no slip call.
        const char* start;
    } slips[] = {{0, "Request.SetEsr(0, "}, {1, "Request.SetEsr(0, "}, {2, "Request.SetEsr(2, "},
                 {3, "Request.SetEsr(2, "},  {4, "Request.SetEsrRed("},  {5, nullptr}};
    for (const Slip& slip : slips) {
        Base430 base(host, m_430.get(), true);
        ASSERT_EQ(m_control->Clear(), S_OK);
        EXPECT_EQ(base.Prepare(slip.type, 0), S_OK);
        auto esr = Calls("Request", "SetEsr");
        auto red = Calls("Request", "SetEsrRed");
        // Joining both lists lets one count prove that exactly one of the two slip calls was made,
        // or neither.
        esr.insert(esr.end(), red.begin(), red.end());
        ASSERT_EQ(esr.size(), slip.start ? 1u : 0u) << "ESR type " << slip.type;
        if (slip.start) {
            EXPECT_EQ(esr[0].rfind(slip.start, 0), 0u) << esr[0];
        }
    }
}

TEST_F(Older430Test, EmployerLeftOutForMaternityAndInitialiseOnly) {
    Base430 base(host, m_430.get(), true);
    EXPECT_EQ(base.Prepare(0, 0, 2), S_OK);
    EXPECT_TRUE(Calls("Request", "SetEmployer").empty());
    EXPECT_EQ(base.Reason(), 0);  // the law sets it after the employer step
    // The employer's address is still filled although SetEmployer is left out, so its company is
    // the last one set.
    EXPECT_EQ(Calls("Address1", "SetCompany").back(), "Address1.SetCompany(\"Arbeitgeber AG\", \"R&D\", \"\") -> -1");

    // A second preparation reuses the request; initialise only stops after Initialize.
    ASSERT_EQ(m_control->Clear(), S_OK);
    EXPECT_EQ(base.Prepare(0, 0, 0, true), S_OK);
    EXPECT_EQ(Transcript(), "Request.Initialize(1) -> -1\nManager.put_Modus(1)\n");
}

TEST_F(Older430Test, NoRequestGivesTheMessageAndEFail) {
    // A null manager leaves nothing to get a request from; the false for out of process selects
    // the message with the oopProxy prefix.
    CInvoice430_05 sample(host, nullptr, false);
    EXPECT_EQ(sample.Run(1), E_FAIL);
    EXPECT_EQ(host.messages, std::vector<std::wstring>{L"oopProxyIGeneralInvoice can not be instantiated"});
}

TEST_F(Older430Test, Test05RemarkAndTheOtherServicesRecord) {
    EXPECT_EQ(RunScenario(430, 5), 0);
    auto heads = Calls("Request", "SetRequest");
    ASSERT_EQ(heads.size(), 2u);
    // Unquote turns the escapes back into single characters, so the length counts the real text:
    // the first line has 25 characters, and \n\r makes the 27 compared below.
    std::string remark = Unquote(Arguments(heads[1])[5]);
    EXPECT_EQ(remark.size(), 60u);
    EXPECT_EQ(remark.substr(0, 27), "Lorem ipsum per nostra mi\n\r");
    EXPECT_EQ(Arguments(heads[1])[3], "1");
    // With no validator installed: only the other-services record.
    auto services = Calls("Request", "AddService");
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(Arguments(services[0])[0], "\"999\"");
    EXPECT_EQ(Arguments(services[0])[8], "\"Parkplatzgebuehr\"");
}

TEST_F(Older430Test, ReminderLettersAndTimeStamps) {
    EXPECT_EQ(RunScenario(430, 6), 0);
    auto reminder = Calls("Request", "SetReminder");
    ASSERT_EQ(reminder.size(), 1u);
    auto args = Arguments(reminder[0]);
    EXPECT_EQ(args[2], "0");  // test 06: no time stamp
    // Converted to wide characters before counting, because a letter outside ASCII takes more than
    // one byte in UTF-8.
    std::wstring letter = sys::FromUtf8(Unquote(args[4]));
    EXPECT_EQ(letter.size(), 332u);
    size_t marks = 0;
    for (size_t at = letter.find(L"{\\par}"); at != std::wstring::npos; at = letter.find(L"{\\par}", at + 1)) ++marks;
    EXPECT_EQ(marks, 3u);
    EXPECT_TRUE(Calls("Request", "SetInvoice").size() == 1u);  // the preparation's only

    // RunScenario creates a core only when m_manager is null. m_430 still holds the old one, but
    // the sample gets its interface from the new manager.
    m_manager.reset();
    m_control.reset();
    EXPECT_EQ(RunScenario(430, 7), 0);
    reminder = Calls("Request", "SetReminder");
    ASSERT_EQ(reminder.size(), 1u);
    args = Arguments(reminder[0]);
    // 2025-03-12 10:30 in Zurich.
    EXPECT_EQ(args[1], "45728.4375");
    // 1741771800 is 09:30 UTC on that day, which is 10:30 in Zurich at UTC+1. The fixture sets TZ
    // so that this holds on any machine.
    EXPECT_EQ(args[2], "1741771800");
    EXPECT_EQ(sys::FromUtf8(Unquote(args[4])).size(), 179u);
    EXPECT_EQ(Calls("Request", "SetInvoice").size(), 2u);
}

TEST_F(Older430Test, CreditAdviceAndLaboratoryRecords) {
    // The service blocks depend on the validators the host reports as installed.
    host.InstallAll();
    EXPECT_EQ(RunScenario(430, 8), 0);
    auto ambulant = Calls("Request", "AddServiceEx");
    ASSERT_EQ(ambulant.size(), 3u);
    // The -1 of the credit stands at index 4 in AddServiceEx but at index 3 in AddService.
    for (const auto& line : ambulant) EXPECT_EQ(Arguments(line)[4], "-1") << line;
    auto drug = Calls("Request", "AddService");
    ASSERT_EQ(drug.size(), 1u);
    EXPECT_EQ(Arguments(drug[0])[3], "-1");

    m_manager.reset();
    m_control.reset();
    EXPECT_EQ(RunScenario(430, 9), 0);
    EXPECT_TRUE(Calls("Request", "AddServiceEx").empty());
    auto lab = Calls("Request", "AddService");
    ASSERT_EQ(lab.size(), 3u);
    EXPECT_EQ(Arguments(lab[2])[1], "\"4700.00\"");
    EXPECT_TRUE(Calls("Request", "SetCredit").empty());

    // With none installed tests 08 and 09 add no service at all.
    host.installed.clear();
    for (int test : {8, 9}) {
        m_manager.reset();
        m_control.reset();
        EXPECT_EQ(RunScenario(430, test), 0);
        EXPECT_TRUE(Calls("Request", "AddService").empty()) << test;
    }
}

TEST_F(Older430Test, RefusedDrugLeavesItsDetailsWithoutService) {
    host.installed = {"pharmaChecker"};
    // Status 0 with S_OK is a refusal, not a failing HRESULT: the sample shows the text and goes
    // on, so the run still returns 0.
    RefuseMethod(L"AddService", 0, S_OK, L"drug refused");
    EXPECT_EQ(RunScenario(430, 3), 0);
    EXPECT_EQ(Calls("Request", "SetXtraDrug").at(0), "Request.SetXtraDrug(-1, 1, \"B\", 1, 1, 0) -> -1");
    EXPECT_EQ(host.messages.size(), 3u);
}

TEST_F(Older430Test, FailureInDentalBlockKeepsEarlierRows) {
    EXPECT_EQ(RunScenario(430, 4), 0);
    // The first run only measures the transcript, so that the second can fail one chosen call.
    size_t calls = Lines().size();
    auto rows = Calls("Request", "AddService");
    ASSERT_EQ(rows.size(), 9u);
    // The same run again with the fourth dental row failing.
    m_manager.reset();
    m_control.reset();
    // The refusal has to be set before the run, so the core is created here; RunScenario then
    // keeps it.
    CreateCore(430);
    BSTR text = SysAllocString(L"");
    // Five of the nine rows follow the fourth. With 100 calls counted from 1 and the rows at the
    // end, they are 92 to 100 and the fourth is 100 - 5 = 95.
    EXPECT_EQ(m_control->RefuseCall(LONG(calls - 5), 0, E_FAIL, text), S_OK);
    SysFreeString(text);
    // The failure is caught inside the sample and logged, so the run's result stays 0.
    EXPECT_EQ(RunScenario(430, 4), 0);
    EXPECT_EQ(Calls("Request", "AddService").size(), 4u);  // three added, the fourth failed
    EXPECT_EQ(ExceptionMessageList().at(1), "\tFile: Invoice430_04");
}

}  // namespace
}  // namespace rechnova::testprog::test
