// The 4.50 sample invoices run through the runner against the built core:
// each builds without a message, writes a file the published schema accepts
// and carries the totals of its services; the QR samples refuse the 4.40
// downgrade. Also the code lists and the VAT rate by date.
#include "scenarios/invoicebase450.h"
#include "shell/runner.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/test/comptr.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>

#include <regex>

namespace rechnova::testprog {
namespace {

using rechnova::test::Bstr;

// The base's static and list members, reachable for the tables below.
class CodeListProbe : public CInvoiceBase450 {
public:
    explicit CodeListProbe(ScenarioHost& host) : CInvoiceBase450(host, nullptr, true) {}
    LONG Run(LONG) override { return 0; }
};

TEST(ScenarioBase450, VatRateByDate) {
    struct Case {
        DATE date;
        LONG kind;
        double rate;
    } cases[] = {
        {45291.99, 2, 0.081},                     // 2023-12-31 23:45:36 counts as the next day
        {45291.99, 1, 0.026},
        {45291.0 + 85535.0 / 86400.0, 2, 0.077},  // 23:45:35
        {45291.0 + 85535.0 / 86400.0, 1, 0.025},
        {40544.0, 2, 0.08},                       // 2011-01-01
        {40544.0, 1, 0.025},
        {40543.5, 2, 0.076},                      // 2010-12-31 12:00
        {40543.5, 1, 0.024},
        {43101.0, 2, 0.077},                      // 2018-01-01
        {43100.0, 2, 0.08},
        {45352.0, 7, 0.081},                      // 2024-03-01, any other kind is the standard rate
        {45352.0, -1, 0.081},
        {-5.0, 2, 0.076},                         // before 1899-12-30
        {-5.0, 1, 0.024},
        {45352.0, 0, 0.0},
        {-100000.0, 0, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(CInvoiceBase450::GetVatRate(c.date, c.kind), c.rate) << c.date;
}

TEST(ScenarioBase450, CodeListsInThreeLanguages) {
    HeadlessHost host;
    CodeListProbe probe(host);
    struct Case {
        const wchar_t* language;
        bool grouper;
        LONG type;
        LONG code;
        const wchar_t* text;
    } cases[] = {
        {L"french", false, 2, 1, L"Urgence (nécessité d\u2019un traitement dans les 12 heures)"},
        {L"italian", true, 2, 2, L"deceduto"},
        {L"german", true, 4, 0, L"unbekannt"},
        {L"french", true, 4, 0, L"unbekannt"},
        {L"italian", false, 5, 1, L"Unbekannt"},
        {L"german", true, 3, 0, L"Akutspital"},
        {L"german", true, 3, -1, L"Akutspital"},
        {L"german", true, 3, 99, L"Akutspital"},
        {L"french", true, 3, 2, L"Clinique psychiatrique"},
        {L"german", false, 2, 6, L"unbekannt"},
        {L"german", false, 2, 7, L"unbekannt"},
        {L"german", false, 1, 0, L"unbekannt"},
        {L"german", false, 4, 0, L"Todesfall"},
        {L"german", true, 1, 3, L"unbekannt"},
        {L"german", true, 1, 42, L"unbekannt"},
        {L"french", true, 1, 42, L"inconnu"},
        {L"french", false, 1, 42, L"Inconnu"},
        {L"french", false, 1, 7, L"Institution d'exécution des peines"},
        {L"french", false, 4, 7, L"Institution d\u2019exécution des peines"},
        {L"german", false, 3, 8, L"anderes"},
        {L"german", false, 2, 2, L"angemeldet, geplant"},
        {L"italian", false, 2, 2, L"annunciato, pianificato"},
        {L"englisch", false, 2, 2, L"angemeldet, geplant"},
    };
    for (const Case& c : cases) {
        host.SetLanguageName(c.language);
        std::wstring text = c.grouper ? probe.GetGrouperRecordText(c.type, c.code) : probe.GetBfSRecordText(c.type, c.code);
        EXPECT_EQ(text, c.text) << c.language << " " << c.type << "/" << c.code;
    }
}

// The built core (and, when asked, the validators) registered in the test's registry.
class Scenarios450Test : public rechnova::test::EnvironmentTest {
protected:
    static bool Regsvr(const std::string& library) {
        rechnova::test::ShellOutcome outcome = rechnova::test::Shell(rechnova::test::ShellQuote(RECHNOVA_BIN_DIR "/regsvr") +
                                                                     " " + rechnova::test::ShellQuote(library));
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return outcome.status == 0;
    }
    static bool RegisterCore() { return Regsvr(RECHNOVA_LIB_DIR "/libRechnova450.so"); }
    static bool RegisterValidators() {
        for (const char* name : {"ambulantChecker", "assayChecker", "pharmaChecker", "deviceChecker", "therapyChecker",
                                 "caseGroupChecker", "otherChecker"})
            if (!Regsvr(std::string(RECHNOVA_LIB_DIR "/lib") + name + ".so")) return false;
        return true;
    }
    // The built core (and the validators unless `validators` is false)
    // registered, and its in-process manager kept in m_managers; null when a
    // step failed (the failure is reported).
    IRechnova* StartInprocManager(bool validators = true) {
        if (!RegisterCore() || (validators && !RegisterValidators())) return nullptr;
        EXPECT_TRUE(m_managers.CreateInprocManager(450, true));
        return reinterpret_cast<IRechnova*>(m_managers.Manager(450));
    }
    // The managers go before the test's environment.
    void TearDown() override {
        m_managers.ReleaseAll();
        EnvironmentTest::TearDown();
    }
    ManagerSet m_managers;

    struct Generated {
        HRESULT hr = E_FAIL;
        VARIANT_BOOL ok = VARIANT_FALSE;
        LONG validation = -1;
        std::string file;
        std::string xml;
        std::wstring abort;
    };
    static Generated GetXml(IRechnova* manager, LONG attributes) {
        Generated g;
        Bstr file, schema;
        LONG timestamp = 0;
        g.hr = manager->GetXML(attributes, file.put(), &g.validation, &timestamp, schema.put(), nullptr, &g.ok);
        g.file = Utf8FromWide(file.str());
        g.xml = rechnova::test::ReadFileText(g.file);
        Bstr abort;
        VARIANT_BOOL ignored;
        manager->GetAbortInfo(abort.put(), &ignored);
        g.abort = abort.str();
        return g;
    }
    static std::string Attribute(const std::string& xml, const std::string& element, const std::string& name) {
        std::smatch m;
        std::regex re("<invoice:" + element + "\\b[^>]*\\s" + name + "=\"([^\"]*)\"");
        return std::regex_search(xml, m, re) ? m[1].str() : std::string("(none)");
    }
};

struct SampleCase {
    int number;
    const char* amount;
    const char* amountDue;
    const char* mark;  // a text the file must hold
};

const SampleCase kSamples[] = {
    {1, "798.14", "798.15", "Praxisgemeinschaft am Rain"},
    {2, "753.96", "753.95", "Garantenallee 12"},
    {3, "2281.64", "2281.65", "xtra_drg"},
    {4, "4879.15", "4879.15", "TZE-2022-07.01"},
    {5, "-4792.20", "-4792.20", "storno=\"1\""},
    {6, "53199.30", "53199.30", "ZE-2021-47.12"},
    {7, "179.00", "179.00", "Leech Praxis"},
};

TEST_F(Scenarios450Test, EachSampleBuildsAValidInvoiceWithItsTotals) {
    IRechnova* manager = StartInprocManager();
    ASSERT_TRUE(manager);
    ManagerSet& managers = m_managers;
    for (const SampleCase& c : kSamples) {
        SCOPED_TRACE("sample " + std::to_string(c.number));
        HeadlessHost host;
        const ScenarioEntry* entry = FindScenario(450, c.number);
        ASSERT_TRUE(entry);
        ScenarioRunOutcome run = RunScenario(host, managers, 450, entry->title, 1);
        EXPECT_TRUE(run.success);
        EXPECT_EQ(run.version, 450);
        EXPECT_EQ(run.testId, L"G450_0" + std::to_wstring(c.number));
        for (const std::wstring& m : host.Messages()) ADD_FAILURE() << "message: " << Utf8FromWide(m);

        Generated g = GetXml(manager, 0);
        EXPECT_EQ(g.hr, S_OK);
        EXPECT_EQ(g.ok, VARIANT_TRUE) << Utf8FromWide(g.abort);
        EXPECT_EQ(g.validation, 0);
        rechnova::test::SchemaVerdict verdict = rechnova::test::SchemaPeer(g.file, 450);
        EXPECT_TRUE(verdict.valid) << verdict.output;
        EXPECT_EQ(Attribute(g.xml, "balance", "amount"), c.amount);
        EXPECT_EQ(Attribute(g.xml, "balance", "amount_due"), c.amountDue);
        EXPECT_NE(g.xml.find(c.mark), std::string::npos) << c.mark;
    }
}

TEST_F(Scenarios450Test, QrSamplesRefuseTheDowngradeTo440) {
    IRechnova* manager = StartInprocManager();
    ASSERT_TRUE(manager);
    ManagerSet& managers = m_managers;
    for (const SampleCase& c : kSamples) {
        if (c.number == 1) continue;  // the ESR sample has no QR bill
        SCOPED_TRACE("sample " + std::to_string(c.number));
        HeadlessHost host;
        ASSERT_TRUE(RunScenario(host, managers, 450, FindScenario(450, c.number)->title, 1).success);
        Generated g = GetXml(manager, 1048576);
        // Refused with error 424 (a refusal's result code is its id + 513).
        EXPECT_EQ(g.hr, 424 + 513);
        EXPECT_NE(g.ok, VARIANT_TRUE);
        EXPECT_NE(g.abort.find(L"Downgrade ist nicht möglich"), std::wstring::npos) << Utf8FromWide(g.abort);
    }
}

// The physician samples add the services of the installed validators'
// families; the laboratory parameter is no service.
TEST_F(Scenarios450Test, PhysicianServiceBlocks) {
    IRechnova* manager = StartInprocManager();
    ASSERT_TRUE(manager);
    ManagerSet& managers = m_managers;
    HeadlessHost host;
    ASSERT_TRUE(RunScenario(host, managers, 450, L"G450: Test 01 - Physician ESR", 0).success);
    std::string xml = GetXml(manager, 0).xml;
    for (const char* code : {"\"00.0010\"", "\"24.2680\"", "\"35.0010\"", "\"1020.00\"", "\"3094.00\"",
                             "\"7680536680544\"", "\"7680573380018\"", "\"01.01.01.00.1\"", "\"7320\""}) {
        EXPECT_NE(xml.find(std::string("code=") + code), std::string::npos) << code;
    }
    // The ambulatory services come first, then the others; record ids run 1 to 20.
    EXPECT_LT(xml.rfind("<invoice:service_ex "), xml.find("<invoice:service "));
    EXPECT_NE(xml.find("record_id=\"20\""), std::string::npos);
    EXPECT_EQ(xml.find("record_id=\"21\""), std::string::npos);
    EXPECT_EQ(xml.find("setParameter"), std::string::npos);
    EXPECT_NE(xml.find("quantity=\"1.5\""), std::string::npos);  // the first drug, in process
    EXPECT_NE(xml.find("body_location=\"left\""), std::string::npos);
}

// Without the validators the samples 03 to 07 stay the same (the hospital
// sample sends its DRG text on both roads: nothing else would supply it);
// the physician samples add no service at all, which GetXML refuses before it writes.
TEST_F(Scenarios450Test, WithoutValidators) {
    IRechnova* manager = StartInprocManager(false);
    ASSERT_TRUE(manager);
    ManagerSet& managers = m_managers;
    for (const SampleCase& c : kSamples) {
        SCOPED_TRACE("sample " + std::to_string(c.number));
        HeadlessHost host;
        ScenarioRunOutcome run = RunScenario(host, managers, 450, FindScenario(450, c.number)->title, 1);
        EXPECT_TRUE(run.success);
        EXPECT_TRUE(host.Messages().empty());
        Generated g = GetXml(manager, 0);
        if (c.number <= 2) {
            EXPECT_NE(g.ok, VARIANT_TRUE);
            EXPECT_NE(Utf8FromWide(g.abort).find("keine Leistung"), std::string::npos) << Utf8FromWide(g.abort);
            continue;
        }
        EXPECT_EQ(g.ok, VARIANT_TRUE) << Utf8FromWide(g.abort);
        EXPECT_TRUE(rechnova::test::SchemaPeer(g.file, 450).valid);
        EXPECT_EQ(Attribute(g.xml, "balance", "amount"), c.amount);
    }
}

TEST_F(Scenarios450Test, FrenchTextsAndTheStornoRemark) {
    IRechnova* manager = StartInprocManager();
    ASSERT_TRUE(manager);
    ManagerSet& managers = m_managers;
    HeadlessHost host(L"french");
    ASSERT_TRUE(RunScenario(host, managers, 450, L"G450: Test 03 - Hospital QR", 1).success);
    std::string xml = GetXml(manager, 0).xml;
    EXPECT_NE(xml.find("Forfait ANQ"), std::string::npos);
    EXPECT_NE(xml.find("Pneumopathie, sans précision"), std::string::npos);
    // Fixed dates whatever the day of the run.
    EXPECT_NE(xml.find("2016-01-07T07:24:00"), std::string::npos);

    host.SetLanguageName(L"german");
    ASSERT_TRUE(RunScenario(host, managers, 450, L"G450: Test 05 - TARPSY Storno", 1).success);
    xml = GetXml(manager, 0).xml;
    // The second SetRequest wins: the one-line remark.
    EXPECT_NE(xml.find("torectum mi konstradiloru si limus mer fin per od"), std::string::npos);
    EXPECT_EQ(xml.find("Lorem ipsum per nostra mi fune torectum\n"), std::string::npos);
}

// The same samples through the out-of-process server: valid invoices with
// the deliberate differences of that road (TARPSY bills its first position
// twice, tariff 590 sends unchecked positions of a code no table knows, with their own text and price).
TEST_F(Scenarios450Test, ThroughTheOutOfProcessServer) {
    const std::string server = RECHNOVA_BIN_DIR "/oopProxyRechnova450";
    if (!rechnova::test::ReadFileText(server).size()) GTEST_SKIP() << "the out-of-process server is not built";
    ASSERT_TRUE(RegisterCore());
    ASSERT_TRUE(RegisterValidators());
    ASSERT_EQ(rechnova::test::Shell(rechnova::test::ShellQuote(server) + " /RegServer").status, 0);
    ManagerSet managers;
    ASSERT_TRUE(managers.CreateOutOfProcManager(450, true));
    auto* manager = reinterpret_cast<IRechnova*>(managers.Manager(-450));
    const SampleCase kOop[] = {
        {2, nullptr, nullptr, "Garantenallee 12"},
        {3, "2281.64", "2281.65", "xtra_drg"},
        {4, "9584.40", "9584.40", "TP25B"},
        {5, "-4792.20", "-4792.20", "storno=\"1\""},
        {6, "53199.30", "53199.30", "ZE-2021-47.12"},
        {7, "179.00", "179.00", "code=\"0.1\""},
    };
    for (const SampleCase& c : kOop) {
        SCOPED_TRACE("sample " + std::to_string(c.number));
        HeadlessHost host;
        ScenarioRunOutcome run = RunScenario(host, managers, -450, FindScenario(450, c.number)->title, 1);
        EXPECT_TRUE(run.success);
        for (const std::wstring& m : host.Messages()) ADD_FAILURE() << "message: " << Utf8FromWide(m);
        Generated g = GetXml(manager, 0);
        EXPECT_EQ(g.ok, VARIANT_TRUE) << Utf8FromWide(g.abort);
        EXPECT_TRUE(rechnova::test::SchemaPeer(g.file, 450).valid);
        if (c.amount) {
            EXPECT_EQ(Attribute(g.xml, "balance", "amount"), c.amount);
        }
        EXPECT_NE(g.xml.find(c.mark), std::string::npos) << c.mark;
    }
}

TEST_F(Scenarios450Test, WithoutAManagerTheRunFailsWithAMessage) {
    HeadlessHost host;
    ManagerSet managers;  // nothing created
    ScenarioRunOutcome run = RunScenario(host, managers, 450, L"G450: Test 03 - Hospital QR", 0);
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.testId, L"G450_03");
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0], L"IGeneralInvoice can not be instantiated");
}

}  // namespace
}  // namespace rechnova::testprog
