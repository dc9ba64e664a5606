// The 4.40 sample invoices: the base's payment-slip and law tables, the code
// lists, failures injected through the stand-in, and the document step.
#include "olderfixture.h"

#include "scenarios/invoice440.h"

namespace rechnova::testprog::test {
namespace {

// The base with its record open to the test.
class Base440 : public CInvoiceBase440 {
public:
    using CInvoiceBase440::CInvoiceBase440;
    // Does no work, because the tests call the preparation directly.
    LONG Run(LONG) override { return 0; }
    // Sets the selectors between InitParties and PrepareRequest, as the preparation acts on them.
    // The stop flag is passed by address and stays false, so the preparation runs to its end.
    LONG Prepare(LONG esrType, LONG law, LONG reason = 0) {
        InitParties();
        eEsrType = esrType;
        eLawType = law;
        eTreatmentReason = reason;
        const bool stop = false;
        return PrepareRequest(0, &stop);
    }
    // Read after Prepare, this shows what the law step made of the reason passed in.
    LONG Reason() const { return eTreatmentReason; }
    // Leaves InitParties to the caller, who must run it once beforehand; the same object can then
    // be prepared repeatedly.
    LONG PrepareOnly(bool stop) { return PrepareRequest(0, &stop); }
};

class Older440Test : public OlderCoreTest {
protected:
    void SetUp() override {
        OlderCoreTest::SetUp();
        CreateCore(440);
        ASSERT_EQ(m_manager->QueryInterface(IID_IRechnova440, reinterpret_cast<void**>(m_440.put())), S_OK);
    }
    // Lets go of the version's interface before the base releases the control and the manager.
    void TearDown() override {
        m_440.reset();
        OlderCoreTest::TearDown();
    }
    // Empties the transcript, so that rows sharing one core are counted separately.
    void Clear() { EXPECT_EQ(m_control->Clear(), S_OK); }
    ComPtr<IRechnova440> m_440;
};

TEST_F(Older440Test, PaymentSlipByEsrType) {
    struct Row {
        LONG esrType;
        const char* expected;  // the payment-slip line's start, or null for none
    } rows[] = {
        {0, "Request.SetEsr(0, \"010001628\", \"12345620000188888888888888\", \"01-162-8\", Address1, 35)"},
        {1, "Request.SetEsr(0, \"010001628\""},
        {2, "Request.SetEsr(2, \"10304\", \"123456200001001\", \"10304\", Address1, 35)"},
        {3, "Request.SetEsr(2, \"10304\""},
        {4, "Request.SetEsrRed(\"40-44-0\", \"CH90 0099 9000 0123 4567 8\", \"1234562\""},
        {5, nullptr},
        {-1, nullptr},
    };
    for (const Row& row : rows) {
        Base440 base(host, m_440.get(), true);
        Clear();
        EXPECT_EQ(base.Prepare(row.esrType, 0), 0);
        auto slips = Calls("Request", "SetEsr");
        auto red = Calls("Request", "SetEsrRed");
        // Both kinds of slip call go into one list, so a single size check also catches a call of
        // the wrong kind.
        slips.insert(slips.end(), red.begin(), red.end());
        if (!row.expected) {
            EXPECT_TRUE(slips.empty()) << "ESR type " << row.esrType;
            // The bank address is filled all the same.
            EXPECT_EQ(Calls("Address1", "SetCompany").front(), "Address1.SetCompany(\"Bank AG\", \"Abteilung VESR\", \"\") -> -1");
            // The checks below need one slip line, which this row must not have.
            continue;
        }
        ASSERT_EQ(slips.size(), 1u) << "ESR type " << row.esrType;
        // Compares the start only; the rows for types 1 and 3 carry a shorter prefix of what types
        // 0 and 2 check in full.
        EXPECT_EQ(slips[0].rfind(row.expected, 0), 0u) << slips[0];
    }
}

TEST_F(Older440Test, LawDecidesInsurerCardReasonAndLawCall) {
    struct Row {
        LONG law;
        // No law in the table sets 7, so the 7 left after law 3 shows that this law keeps the
        // reason. The others overwrite it, for example law 2 with 3 and an unknown law with 0.
        LONG reasonAfter;      // with the sample's reason 7 before
        const char* company;   // the insurer's SetCompany, or null
        // Only law 0 sends the card.
        bool card;
        const char* setLaw;
    } rows[] = {
        {0, 0, "\"Krankenkasse AG\", \"Sektion Basel\"", true, "0, 41722.4375, \"123456-6789\", \"123.45.678-012\", \"\""},
        {1, 1, "\"Unfallkasse AG\", \"Bereich Nord\"", false, "1, 41722.4375, \"123456-6789\""},
        {2, 3, "\"Brastel Militärversicherung\", \"Sekt. 4 (AG, BL, BS, LU, SO)\"", false, "2, 41722.4375"},
        {3, 7, "\"IV-Stelle Basel-Stadt\", \"\"", false, "3, 41722.4375"},
        {4, 2, "\"Krankenkasse AG\", \"Abteilung VVG\"", false, "4, 41722.4375"},
        {5, 0, "\"Krankenkasse AG\", \"Abteilung Zahnversicherung\"", false,
         "5, 0, \"23.2003.9\", \"123.45.678-012\", \"\""},
        {6, 0, nullptr, false, "0, 41722.4375, \"123456-6789\""},
        {-1, 0, nullptr, false, "0, 41722.4375, \"123456-6789\""},
    };
    // Replaces the fixture's frozen clock for this test and must precede the preparations; the
    // expected date is this value less five days. TearDown sets the clock back to 0.
    SetScenarioNow(41727.4375);  // 2014-03-26 10:30: treatment end 41722.4375
    for (const Row& row : rows) {
        Base440 base(host, m_440.get(), true);
        Clear();
        EXPECT_EQ(base.Prepare(0, row.law, 7), 0);
        EXPECT_EQ(base.Reason(), row.reasonAfter) << "law " << row.law;
        auto companies = Calls("Address1", "SetCompany");
        // Bank, biller, then the insurer when the law names one.
        ASSERT_EQ(companies.size(), row.company ? 3u : 2u) << "law " << row.law;
        // With no insurer the list ends after the biller, and index 2 would be out of range.
        if (row.company) {
            EXPECT_NE(companies[2].find(row.company), std::string::npos) << companies[2];
        }
        EXPECT_EQ(Calls("Request", "SetCard").size(), row.card ? 1u : 0u) << "law " << row.law;
        auto law = Calls("Request", "SetLaw");
        ASSERT_EQ(law.size(), 1u);
        EXPECT_EQ(law[0].rfind(std::string("Request.SetLaw(") + row.setLaw, 0), 0u) << law[0];
    }
}

TEST_F(Older440Test, StopFlagAndSecondPreparation) {
    // The false selects the out-of-process path, which the check of the patient's number at the
    // end relies on.
    Base440 base(host, m_440.get(), false);
    base.InitParties();
    // With the stop flag set, the preparation ends after put_Modus and still returns 0. The whole
    // transcript is compared, so a further call would fail the test.
    EXPECT_EQ(base.PrepareOnly(true), 0);
    EXPECT_EQ(Transcript(),
              "Manager.get_GeneralInvoiceRequest() -> Request\nManager.put_ModuleLanguage(1)\n"
              "Request.Initialize(1) -> -1\nManager.put_Modus(1)\n");
    // A second preparation keeps the request and the language and fills the invoice.
    ASSERT_EQ(m_control->Clear(), S_OK);
    EXPECT_EQ(base.PrepareOnly(false), 0);
    auto lines = Lines();
    // Guards the indexed reads that follow; an assertion ends the test here instead of reading
    // past the list.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Request.Initialize(1) -> -1");
    EXPECT_EQ(lines[1], "Manager.put_Modus(1)");
    EXPECT_EQ(Calls("Manager", "get_GeneralInvoiceRequest").size(), 0u);
    // The out-of-process path passes its own social security number.
    EXPECT_NE(Calls("Request", "SetPatient").at(0).find("\"756.1234.5678.90\""), std::string::npos);
}

TEST_F(Older440Test, NoRequestGivesTheMessageAndEFail) {
    // In process, the message has no oopProxy prefix.
    Base440 base(host, nullptr, true);
    base.InitParties();
    EXPECT_EQ(base.PrepareOnly(false), E_FAIL);
    EXPECT_EQ(host.messages, std::vector<std::wstring>{L"IGeneralInvoice can not be instantiated"});
}

TEST_F(Older440Test, RefusedCallShowsItsObjectsAbortTextAndGoesOn) {
    RefuseMethod(L"SetRequest", 0, S_OK, L"role not allowed");
    // The interface name limits the refusal to the address object's SetFax; the other two members
    // are given without one.
    RefuseMethod(L"IAddress440.SetFax", 0, S_OK, L"fax refused");
    RefuseMethod(L"SetProvider", 0, S_OK, L"provider refused");
    EXPECT_EQ(RunScenario(440, 1), 0);
    // One box per refused call, each with the text of the object that refused.
    std::vector<std::wstring> expected = {L"role not allowed", L"fax refused", L"fax refused", L"provider refused",
                                          L"fax refused"};
    // Compares order as well as content: a text taken from the wrong object, or a box shown late,
    // fails here.
    EXPECT_EQ(host.messages, expected);
    auto lines = Lines();
    // Gives the index of the first line with this start, or lines.size() when there is none.
    auto at = [&](const std::string& start) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(start, 0) == 0) return i;
        return lines.size();
    };
    size_t provider = at("Request.SetProvider(");
    // Also fails when SetProvider was never called, since the index is then the list's size.
    ASSERT_LT(provider + 1, lines.size());
    EXPECT_EQ(lines[provider + 1], "Request.GetAbortInfo() -> \"provider refused\", -1");
    // The referrer, employer and treatment steps still run, the address refilled from Initialize on.
    EXPECT_EQ(lines[provider + 2], "Address2.Initialize() -> -1");
    EXPECT_LT(provider, at("Request.SetReferrer("));
    EXPECT_LT(at("Request.SetEmployer("), at("Request.SetTreatment("));
}

TEST_F(Older440Test, FailureInFirstAmbulatoryCallEndsTheBlocksNotTheRun) {
    // Without validators the service blocks would be skipped, and the empty lists below would
    // prove nothing.
    host.InstallAll();
    // A failing HRESULT raises a _com_error in the sample, unlike status 0 with S_OK, which only
    // shows a text.
    RefuseMethod(L"get_CreateServiceExInput", 0, E_FAIL, L"");
    // The exception is caught around the service blocks, so the run returns 0 and the failure
    // shows only in the log and the last exception code.
    EXPECT_EQ(RunScenario(440, 1), 0);
    EXPECT_TRUE(Calls("Request", "AddService").empty());  // no laboratory, drug or physiotherapy service
    EXPECT_TRUE(Calls("Request", "AddServiceEx").empty());
    const auto& log = ExceptionMessageList();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "_com_error Exception thrown for classes generated by #import");
    EXPECT_EQ(log[1], "\tFile: Invoice440_01");
    EXPECT_EQ(LastExceptionCode(), E_FAIL);
}

TEST_F(Older440Test, FailureInSetProviderIsTheRunsResult) {
    // The same kind of failure during the preparation is not swallowed: its HRESULT becomes the
    // run's result and the later steps are skipped.
    RefuseMethod(L"SetProvider", 0, E_OUTOFMEMORY, L"");
    EXPECT_EQ(RunScenario(440, 1), E_OUTOFMEMORY);
    EXPECT_TRUE(Calls("Request", "SetReferrer").empty());
    // The host notes each validator query, so an empty list shows that the run ended before the
    // service blocks.
    EXPECT_TRUE(host.probes.empty());  // the gate is not reached
}

TEST_F(Older440Test, RefusedDrgPositionLeavesTheSplitWithoutService) {
    RefuseMethod(L"AddService", 0, S_OK, L"DRG refused");
    EXPECT_EQ(RunScenario(440, 2), 0);
    // The split is sent even though its service was refused, with -1 as its first argument.
    auto split = Calls("Request", "SetXtraDRG");
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0], "Request.SetXtraDRG(-1, 0.49, 1) -> -1");
    // The extra parentheses keep the comma between the two texts from splitting the macro's
    // arguments.
    EXPECT_EQ(host.messages, (std::vector<std::wstring>{L"DRG refused", L"DRG refused"}));
}

TEST_F(Older440Test, DocumentsAsUrlsNameTheWholePath) {
    // 101 passes documents as file URLs with 1 as the first AddDocument argument; 100 passes the
    // plain path with 0.
    host.lDocumentRequest = 101;
    // ChooseFile hands these out front first, then returns an empty text.
    host.files = {L"/tmp/scans/Befund 1.PDF", L"/tmp/x"};
    EXPECT_EQ(RunScenario(440, 3), 0);
    // The run clears the request, so it has to be set again before the second run.
    EXPECT_EQ(host.lDocumentRequest, 0);
    auto documents = Calls("Request", "AddDocument");
    ASSERT_EQ(documents.size(), 2u);
    // The space becomes %20 in the URL but stays in the title, and the upper-case extension still
    // gives application/pdf. A name without an extension gives text/plain, as the next document
    // shows.
    EXPECT_EQ(documents[0],
              "Request.AddDocument(1, \"file:///tmp/scans/Befund%201.PDF\", \"Befund 1.PDF\", \"application/pdf\", \"\") -> -1");
    EXPECT_EQ(documents[1], "Request.AddDocument(1, \"file:///tmp/x\", \"x\", \"text/plain\", \"\") -> -1");

    host.lDocumentRequest = 100;
    host.files = {L"/tmp/scans/a.png"};
    // The same core is used again, so without this at(0) would return a document of the first run.
    Clear();
    EXPECT_EQ(RunScenario(440, 3), 0);
    EXPECT_EQ(Calls("Request", "AddDocument").at(0),
              "Request.AddDocument(0, \"/tmp/scans/a.png\", \"a.png\", \"image/png\", \"\") -> -1");
}

TEST_F(Older440Test, CodeListsByLanguage) {
    Base440 base(host, m_440.get(), true);
    struct Row {
        const wchar_t* language;
        bool grouper;
        LONG type, number;
        // An unknown language falls back to German, and the name's case does not matter. A code
        // outside its list gives that list's unknown text, except grouper type 3, where 7 gives
        // Akutspital. Two texts differ only in their apostrophe, straight for type 1 and curved
        // for type 4, so keep both as they are.
        const wchar_t* expected;
    } rows[] = {
        {L"german", true, 3, 0, L"Akutspital"},
        {L"german", true, 3, 7, L"Akutspital"},
        {L"french", true, 4, 1, L"unbekannt"},
        {L"italian", false, 5, 1, L"Unbekannt"},
        {L"german", false, 4, 0, L"Todesfall"},
        {L"german", false, 1, 0, L"unbekannt"},
        {L"ITALIAN", false, 2, 3, L"parto (bambino nato nello stabilimento)"},
        {L"klingon", false, 2, 3, L"Geburt (Kind in dieser Klinik geboren)"},
        {L"french", false, 2, 1, L"Urgence (nécessité d’un traitement dans les 12 heures)"},
        {L"french", false, 1, 7, L"Institution d'exécution des peines"},
        {L"french", false, 4, 7, L"Institution d’exécution des peines"},
        {L"french", true, 2, 9, L"inconnu"},
        {L"italian", true, 1, 2, L"trasferto (Soggiorno < 24 h nell'ospedale trasferente)"},
    };
    for (const Row& row : rows) {
        // The language is read at each lookup, so one base object serves all rows.
        host.language = row.language;
        std::wstring name = row.grouper ? base.GetGrouperRecordName(row.type, row.number)
                                        : base.GetBfSRecordName(row.type, row.number);
        EXPECT_EQ(name, row.expected) << sys::ToUtf8(row.language) << " " << row.type << "/" << row.number;
    }
}

}  // namespace
}  // namespace rechnova::testprog::test
