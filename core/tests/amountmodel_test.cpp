// The amounts judged by an outside model: amountmodel.py (written from the
// amount rules, not from this engine) generates a few thousand invoices
// (signs, zero and table-filled factors, every VAT rate, external factors,
// prepaid, reminders, storno); this driver builds each through the request's
// interface in one process, records what the engine answers (AddService,
// GetBalance, the VAT and service getters, GetXML's status and abort text)
// and what the written 4.50 file says (read with libxml2's tree), and the
// model then computes every figure again and names each difference.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoiceresult.h"
#include "objects/rechnova.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rechnova::test::Arg;
using rechnova::test::ComPtr;
using rechnova::test::kGln;
using rechnova::test::kGlnInsurance;
using rechnova::test::kReference27;
using rechnova::test::kTreatmentBegin;
using rechnova::test::Shell;
using rechnova::test::ShellOutcome;
using rechnova::test::ShellQuote;
using rechnova::test::XPathString;

const std::string kModel = RECHNOVA_TEST_DATA "/../amountmodel.py";
const std::string kTable = RECHNOVA_LIB_DIR "/otherChecker.csv";

std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

// "%.17g": every double read back as it was.
std::string Exact(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The attribute of an element, "-" when it has none.
std::string Attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return "-";
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text.empty() ? "-" : text;
}

// The elements of a file that the XPath expression selects.
std::vector<xmlNode*> Select(xmlXPathContext* context, const char* expression) {
    std::vector<xmlNode*> nodes;
    xmlXPathObject* found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), context);
    if (found && found->nodesetval)
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) nodes.push_back(found->nodesetval->nodeTab[i]);
    xmlXPathFreeObject(found);
    return nodes;
}

// The balance, VAT lines and services of a written file, as the result lines of the model.
std::string FileFigures(const std::string& file) {
    std::ostringstream out;
    xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
    if (!doc) return "XBALANCE unreadable\n";
    xmlXPathContext* context = xmlXPathNewContext(doc);
    for (xmlNode* b : Select(context, "//*[local-name()='balance']")) {
        std::string vat = "-";
        for (xmlNode* v : Select(context, "//*[local-name()='balance']/*[local-name()='vat']")) vat = Attribute(v, "vat");
        out << "XBALANCE " << Attribute(b, "amount") << ' ' << Attribute(b, "amount_prepaid") << ' '
            << Attribute(b, "amount_reminder") << ' ' << Attribute(b, "amount_obligations") << ' '
            << Attribute(b, "amount_due") << ' ' << vat << '\n';
    }
    for (xmlNode* r : Select(context, "//*[local-name()='vat_rate']"))
        out << "XVAT " << Attribute(r, "vat") << ' ' << Attribute(r, "vat_rate") << ' ' << Attribute(r, "amount")
            << '\n';
    for (xmlNode* s : Select(context, "//*[local-name()='services']/*")) {
        const std::string external = Attribute(s, "external_factor");
        out << "XSERVICE " << Attribute(s, "ref_code") << ' ' << Attribute(s, "quantity") << ' '
            << Attribute(s, "unit") << ' ' << Attribute(s, "unit_factor") << ' ' << (external == "-" ? "1" : external)
            << ' ' << Attribute(s, "amount") << '\n';
    }
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return out.str();
}

class AmountModelTest : public rechnova::test::RequestTest {
protected:
    bool RegisterOtherChecker() {
        const ShellOutcome outcome =
            Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(RECHNOVA_LIB_DIR "/libotherChecker.so"));
        EXPECT_EQ(0, outcome.status) << outcome.output;
        return outcome.status == 0;
    }

    // The invoice's head, parties, slip and treatment; the services follow.
    void Head(bool storno, bool payant, bool vatNumber, double prepaid, bool reminder, LONG level, double remAmount) {
        IGeneralInvoiceRequest& r = *req_;
        VARIANT_BOOL ok;
        r.Initialize(enGerman, &ok);
        r.SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), storno ? enYes : enNo, enNo, Arg(nullptr),
                     &ok);
        r.SetProcessing(enNo, enNo, Arg(nullptr), &ok);
        r.SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(kGlnInsurance), Arg(nullptr), &ok);
        r.SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &ok);
        r.SetInvoice(Arg(L"RN-2024-0001"), kTreatmentBegin + 5, 0, &ok);
        if (reminder)
            r.SetReminder(Arg(L"MA-2024-0001"), kTreatmentBegin + 40, 0, level, Arg(L"Mahnung"), remAmount, &ok);
        r.SetTiers(payant ? enTiersPayant : enTiersGarant, Arg(vatNumber ? m_vatNumber : nullptr),
                   prepaid, &ok);
        r.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), m_doctor.get(), &ok);
        r.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), m_doctor.get(), &ok);
        r.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), m_patient.get(), &ok);
        if (payant) r.SetInsurance(Arg(kGlnInsurance), m_insurance.get(), &ok);
        r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), nullptr, nullptr, 30, &ok);
        r.SetLaw(enKVG, kTreatmentBegin, Arg(L"123456"), Arg(L"80756001"), &ok);
        r.SetTreatment(Arg(nullptr), Arg(nullptr), kTreatmentBegin, kTreatmentBegin + 2, enZH, enAmbulatory,
                       enDisease, 0.0, &ok);
        r.AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(L"Grippe"), &ok);
    }

    // Finalize, the getters, GetXML and the written file's figures.
    void Answers(std::ostream& out) {
        VARIANT_BOOL ok;
        double round = 0;
        out << "FINALIZE " << req_->Finalize(&round, &ok) << '\n';
        CGeneralInvoiceResult& result = *manager_->GetResult();
        double b[6] = {};
        result.GetBalance(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &ok);
        out << "BALANCE";
        for (double v : b) out << ' ' << Exact(v);
        out << '\n';
        double vat = 0, rate = 0;
        for (HRESULT hr = result.GetFirstVat(&vat, &rate, &ok); hr == S_OK; hr = result.GetNextVat(&vat, &rate, &ok))
            out << "VAT " << Exact(vat) << ' ' << Exact(rate) << '\n';
        bool first = true;
        for (;;) {
            rechnova::test::Bstr type, code, ref, provider, responsible, text, remark, section;
            double quantity = 0, unit = 0, unitFactor = 0, external = 0, amount = 0, vatRate = 0;
            LONG session = 0, attributes = 0, id = 0;
            DATE begin = 0, end = 0;
            YesNoType obligatory = enNo, ignore = enNo;
            const auto getter = first ? &CGeneralInvoiceResult::GetFirstService : &CGeneralInvoiceResult::GetNextService;
            const HRESULT hr =
                (result.*getter)(type.put(), code.put(), ref.put(), &quantity, &session, &begin, &end, provider.put(),
                    responsible.put(), text.put(), &unit, &unitFactor, &external, &amount, &vatRate, &obligatory,
                    remark.put(), section.put(), &ignore, &attributes, &id, &ok);
            first = false;
            if (hr != S_OK) break;
            out << "SERVICE " << Utf8(ref.str()) << ' ' << Exact(quantity) << ' ' << Exact(unit) << ' '
                << Exact(unitFactor) << ' ' << Exact(external) << ' ' << Exact(amount) << '\n';
        }
        const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        std::wstring abort = answer.abort;
        for (wchar_t& c : abort)
            if (c == L'\n' || c == L'\r') c = L' ';
        out << "GETXML " << answer.hr << ' ' << Utf8(abort) << '\n';
        if (answer.hr == S_OK) {
            out << FileFigures(Utf8(answer.file));
            std::remove(Utf8(answer.file).c_str());
        }
    }

    // The service input of the ambulatory lines; false when the component could not be registered.
    bool AmbulantInput() {
        const ShellOutcome registered = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                                              ShellQuote(RECHNOVA_LIB_DIR "/libambulantChecker.so"));
        EXPECT_EQ(0, registered.status) << registered.output;
        if (registered.status != 0) return false;
        EXPECT_EQ(S_OK, req_->get_CreateServiceExInput(Arg(L"001"), m_input.put()));
        if (!m_input) return false;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, m_input->SetPhysician(enMedicalRoleSelfEmployed, enBillingRoleBoth, Arg(kGln), Arg(kGln), &ok));
        EXPECT_EQ(S_OK, m_input->SetPatient(22496.0, enFemale, &ok));
        EXPECT_EQ(S_OK, m_input->SetTreatment(enZH, enKVG, enAmbulatory, enSettlementElectronic, Arg(kGln), &ok));
        return true;
    }

    // One ambulatory line of the service input; its status.
    HRESULT AddEx(const wchar_t* code, double quantity, LONG session, double unitMT, double factorMT, double unitTT,
                  double factorTT, double amount = 0) {
        LONG id = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        return req_->AddServiceEx(m_input.get(), Arg(L"001"), Arg(code), Arg(nullptr), quantity, session,
                                  kTreatmentBegin, 0, enSideNone, Arg(nullptr), unitMT, factorMT, 0, 0, unitTT,
                                  factorTT, 0, 0, amount, 0, enObligationAutomatic, Arg(nullptr), 0, Arg(nullptr), enNo,
                                  0, &id, &ok);
    }

    void Parties() {
        m_doctor = rechnova::test::Person(*req_, L"Muster", L"Hans", false);
        m_patient = rechnova::test::Person(*req_, L"Beispiel", L"Anna", false);
        m_insurance = rechnova::test::Company(*req_, L"Krankenkasse AG");
        ASSERT_TRUE(m_doctor && m_patient && m_insurance);
    }

    ComPtr<IAddress> m_doctor, m_patient, m_insurance;
    ComPtr<IServiceExInput> m_input;
    const wchar_t* m_vatNumber = L"CHE-123.456.788 MWST";
};

TEST_F(AmountModelTest, EveryFigureOfGeneratedInvoicesAgreesWithTheOutsideModel) {
    ASSERT_TRUE(RegisterOtherChecker());
    m_doctor = rechnova::test::Person(*req_, L"Muster", L"Hans", false);
    m_patient = rechnova::test::Person(*req_, L"Beispiel", L"Anna", false);
    m_insurance = rechnova::test::Company(*req_, L"Krankenkasse AG");
    ASSERT_TRUE(m_doctor && m_patient && m_insurance);

    const std::string cases = Root() + "/cases.txt";
    const std::string results = Root() + "/results.txt";
    const ShellOutcome generated = Shell("python3 " + ShellQuote(kModel) + " generate 2000 79 " + ShellQuote(kTable) +
                                         " > " + ShellQuote(cases));
    ASSERT_EQ(0, generated.status) << generated.output;

    std::ifstream in(cases);
    std::ofstream out(results);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "INVOICE") {
            int id = 0, storno = 0, payant = 0, vatNumber = 0, reminder = 0;
            LONG level = 1;
            std::string prepaid, remAmount;
            fields >> id >> storno >> payant >> vatNumber >> prepaid >> reminder >> level >> remAmount;
            out << "INVOICE " << id << '\n';
            Head(storno, payant, vatNumber, std::strtod(prepaid.c_str(), nullptr), reminder, level,
                 std::strtod(remAmount.c_str(), nullptr));
        } else if (kind == "SERVICE") {
            std::string ref, tariff, code, q, u, uf, ef, amount, vat;
            int obligation = 0;
            fields >> ref >> tariff >> code >> q >> u >> uf >> ef >> amount >> vat >> obligation;
            auto number = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };
            LONG id = 0;
            VARIANT_BOOL ok;
            const HRESULT hr = req_->AddService(
                Arg(rechnova::sys::FromUtf8(tariff)), Arg(rechnova::sys::FromUtf8(code)),
                Arg(rechnova::sys::FromUtf8(ref)), number(q), 1, kTreatmentBegin, 0.0, Arg(kGln), Arg(kGln),
                Arg(L"Leistung"), number(u), number(uf), number(ef), number(amount), number(vat),
                static_cast<ObligationType>(obligation), Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok);
            out << "ADD " << ref << ' ' << hr << '\n';
        } else if (kind == "END") {
            Answers(out);
        }
    }
    out.close();
    const ShellOutcome judged = Shell("python3 " + ShellQuote(kModel) + " judge " + ShellQuote(cases) + " " +
                                      ShellQuote(results) + " " + ShellQuote(kTable));
    EXPECT_EQ(0, judged.status) << judged.output;
    std::printf("%s", judged.output.c_str());
}

// AddServiceEx with signs on the quantity, the units and the unit factors of
// both parts (a unit of 0 taken from the table), judged by the arithmetic of the arguments: each part is
// quantity x unit x unit factor as the caller signed them. The written 4.50
// and 4.40 files (xmllint) and GetBalance must show those amounts, the
// quantity must carry the line's sign, and parts of opposite signs are
// refused, as is a tax point value of 0 (no table fills it; the file asks
// for more than 0). A positive line beside keeps the total positive, which
// 4.50 asks.
TEST_F(AmountModelTest, ServiceExSignsAreTheArithmeticOfTheArgumentsInBothFilesAndTheBalance) {
    Parties();
    // The table's tax points of 00.0010 (medical, technical) and the base line's amount.
    constexpr double kTableMT = 9.57, kTableTT = 8.19;
    constexpr double kBase = 38.40 + 45.71;  // 24.2680, quantity 1, tax point value 1
    struct Case {
        double q, unitMT, factorMT, unitTT, factorTT;
        double quantity;  // the line's sign on its quantity; 0: refused
    };
    const Case cases[] = {
        {1, 9.57, -1, 8.19, -1, -1},      // a storno by the tax point value
        {-1, 9.57, 1, 8.19, 1, -1},       // by the quantity
        {-1, 9.57, -1, 8.19, -1, 1},      // both: a charge
        {1, -9.57, 1, -8.19, 1, -1},      // by the tax points
        {-1, -9.57, -1, -8.19, -0.89, -1}, // every argument negative
        {1, 0, -0.89, 0, -0.89, -1},      // tax points from the table
        {-1, 0, 0.89, 0, 0.5, -1},        // tax points from the table, two values
        {1, 9.57, -0.5, 8.19, -1, -1},    // two values, both negative
        {1, -0.0, 1, 8.19, 1, 1},         // -0 (taken from the table) carries no sign
        {2, 0, 1, 0, 1, 2},
        {1, 9.57, -1, 8.19, 1, 0},        // opposite parts
        {1, -9.57, 1, 0, 0.89, 0},
        {1, 9.57, 0, 8.19, 1, 0},         // a tax point value of 0: no table fills it, the file cannot carry it
        {-1, 0, 1, 0, -0.0, 0},
    };
    const auto cents = [](double value) { return std::round(value * 100) / 100; };
    const auto number = [](const std::string& text) { return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr); };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.q << " x (" << c.unitMT << " x " << c.factorMT << " + " << c.unitTT
                                        << " x " << c.factorTT << ")");
        Head(false, false, false, 0, false, 1, 0);
        ASSERT_TRUE(AmbulantInput());
        ASSERT_EQ(S_OK, AddEx(L"24.2680", 1, 1, 0, 1, 0, 1)) << Utf8(Abort());
        const HRESULT added = AddEx(L"00.0010", c.q, 2, c.unitMT, c.factorMT, c.unitTT, c.factorTT);
        if (c.quantity == 0) {
            const std::wstring text = Abort();
            if (c.factorMT == 0 || c.factorTT == 0) {
                EXPECT_EQ(244 + 513, added);
                EXPECT_EQ(std::wstring(L"Der gesetzte Taxpunkt-Wert '") +
                              (c.factorMT == 0 ? L"dUnitFactorMT=0" : L"dUnitFactorTT=0") + L"' ist ungültig!",
                          text);
            } else {
                EXPECT_EQ(127 + 513, added);
                EXPECT_NE(std::wstring::npos, text.find(L"dUnitFactorMT=")) << Utf8(text);
                EXPECT_NE(std::wstring::npos, text.find(L"dUnitFactorTT=")) << Utf8(text);
            }
            EXPECT_EQ(1, req_->serviceExList.GetSize());
            continue;
        }
        ASSERT_EQ(S_OK, added) << Utf8(Abort());

        // The model: each part as the caller's product, a unit of 0 from the table.
        const double mt = cents(c.q * (c.unitMT == 0 ? kTableMT : c.unitMT) * c.factorMT);
        const double tt = cents(c.q * (c.unitTT == 0 ? kTableTT : c.unitTT) * c.factorTT);
        double round = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, req_->Finalize(&round, &ok)) << Utf8(Abort());
        double b[6] = {};
        manager_->GetResult()->GetBalance(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &ok);
        EXPECT_NEAR(kBase + mt + tt, b[0], 0.001);

        for (const auto& [attributes, element] : {std::pair<LONG, const char*>{0, "service_ex"},
                                                  std::pair<LONG, const char*>{enGenerateDowngradeToV440, "record_tarmed"}}) {
            SCOPED_TRACE(element);
            const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), attributes);
            ASSERT_EQ(S_OK, answer.hr) << Utf8(answer.abort);
            const std::string file = Utf8(answer.file);
            const std::string line = "//*[local-name()='" + std::string(element) + "'][@code='00.0010']";
            EXPECT_NEAR(mt, number(XPathString(file, line + "/@amount_mt")), 0.001);
            EXPECT_NEAR(tt, number(XPathString(file, line + "/@amount_tt")), 0.001);
            EXPECT_NEAR(mt + tt, number(XPathString(file, line + "/@amount")), 0.001);
            EXPECT_EQ(c.quantity, number(XPathString(file, line + "/@quantity")));
            EXPECT_NEAR(kBase + mt + tt, number(XPathString(file, "//*[local-name()='balance']/@amount")), 0.001);
            std::remove(file.c_str());
        }
    }
}

// A VAT number without a form the file can carry (too few digits) charges no
// VAT, as none does: GetBalance's VAT and VAT lines are those of the written
// file (xmllint), for a valid number, an invalid one and none, in 4.50 and 4.40.
TEST_F(AmountModelTest, GetBalanceShowsTheVatTheFileWrites) {
    Parties();
    for (const wchar_t* number : {L"CHE-123.456.788 MWST", L"CHE-123.45", L""}) {
        SCOPED_TRACE(Utf8(number));
        m_vatNumber = number;
        Head(false, false, true, 0, false, 1, 0);
        LONG id = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        for (const double rate : {8.1, 2.6})
            ASSERT_EQ(S_OK, req_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                             Arg(kGln), Arg(L"Leistung"), 100, 1, 1, 0, rate, enObligationYes,
                                             Arg(nullptr), Arg(nullptr), enYes, 0, &id, &ok))
                << Utf8(Abort());
        double round = 0;
        ASSERT_EQ(S_OK, req_->Finalize(&round, &ok)) << Utf8(Abort());
        CGeneralInvoiceResult& result = *manager_->GetResult();
        double b[6] = {};
        ASSERT_EQ(S_OK, result.GetBalance(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &ok));
        std::vector<std::pair<double, double>> lines;  // VAT, rate in percent
        double vat = 0, rate = 0;
        for (HRESULT hr = result.GetFirstVat(&vat, &rate, &ok); hr == S_OK; hr = result.GetNextVat(&vat, &rate, &ok))
            lines.emplace_back(vat, rate < 1 ? rate * 100 : rate);
        const bool charged = std::wstring(number) == L"CHE-123.456.788 MWST";
        EXPECT_EQ(charged ? 2u : 1u, lines.size());
        // The VAT contained in 100.00 at 8.1 % (7.49) and at 2.6 % (2.53); none without a valid number.
        EXPECT_NEAR(charged ? 7.49 + 2.53 : 0.0, b[5], 0.001);

        for (const LONG attributes : {LONG{0}, static_cast<LONG>(enGenerateDowngradeToV440)}) {
            const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), attributes);
            ASSERT_EQ(S_OK, answer.hr) << Utf8(answer.abort);
            const std::string file = Utf8(answer.file);
            const std::string vatPath = "//*[local-name()='balance']/*[local-name()='vat']";
            EXPECT_NEAR(b[5], std::strtod(XPathString(file, vatPath + "/@vat").c_str(), nullptr), 0.001);
            EXPECT_EQ(charged ? "CHE123456788" : "", XPathString(file, vatPath + "/@vat_number"));
            ASSERT_EQ(std::to_string(lines.size()), rechnova::test::XPathCount(file, vatPath + "/*[local-name()='vat_rate']"));
            for (size_t i = 0; i < lines.size(); ++i) {
                const std::string rateLine = vatPath + "/*[local-name()='vat_rate'][" + std::to_string(i + 1) + "]";
                EXPECT_NEAR(lines[i].first, std::strtod(XPathString(file, rateLine + "/@vat").c_str(), nullptr), 0.006);
                EXPECT_NEAR(lines[i].second, std::strtod(XPathString(file, rateLine + "/@vat_rate").c_str(), nullptr), 1e-9);
            }
            EXPECT_EQ(charged ? "2" : "0", rechnova::test::XPathCount(file, "//*[local-name()='services']/*[@vat_rate]"));
            std::remove(file.c_str());
        }
    }
}

// The refusal of a given ambulatory amount that differs from the table's
// names the computed amount as money, as every amount refusal does.
TEST_F(AmountModelTest, AServiceExAmountRefusalNamesTheAmountAsMoney) {
    Parties();
    Head(false, false, false, 0, false, 1, 0);
    ASSERT_TRUE(AmbulantInput());
    // 10 x (9.57 + 8.19) = 177.60
    EXPECT_EQ(241 + 513, AddEx(L"00.0010", 1, 1, 0, 10, 0, 10, 200));
    EXPECT_EQ(L"Der Betrag für Leistung '00.0010' muss '177.60' statt '200' sein!", Abort());
}

// An invoice without a service is refused before the writer, naming the calls
// that add one; no file is written, in either version.
TEST_F(AmountModelTest, AnInvoiceWithoutAServiceIsRefusedBeforeTheWriter) {
    Parties();
    Head(false, false, false, 0, false, 1, 0);
    for (const LONG attributes : {LONG{0}, static_cast<LONG>(enGenerateDowngradeToV440), LONG{524288}}) {
        const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), attributes);
        EXPECT_EQ(318 + 513, answer.hr);
        EXPECT_TRUE(answer.fileNull);
        EXPECT_EQ(L"Die Rechnung enthält keine Leistung: IGeneralInvoiceRequest::AddService oder AddServiceEx fügt "
                  L"sie hinzu - das XML File kann nicht generiert werden.",
                  answer.abort);
    }
}

// ---------------------------------------------------------------- one intake for both service roads

// A unit factor that no table fills is refused where it comes in, naming the
// argument, on both roads (the file asks for more than 0); one that the table
// fills is taken from it. Nothing refused is stored.
TEST_F(AmountModelTest, AUnitFactorNoTableFillsIsRefusedOnBothRoads) {
    ASSERT_TRUE(RegisterOtherChecker());
    Parties();
    struct Case {
        const char* name;
        bool ex;  // AddServiceEx
        const wchar_t* tariff;
        const wchar_t* code;
        HRESULT hr;
        const wchar_t* abort;
        const char* unitFactor = "";  // written, when accepted
        double given = 0;             // AddService's dUnitFactor
    };
    const Case cases[] = {
        {"no table", false, L"999", L"X1", 244 + 513, L"Der gesetzte Taxpunkt-Wert 'dUnitFactor=0' ist ungültig!"},
        {"ambulatory", true, L"001", L"00.0010", 244 + 513, L"Der gesetzte Taxpunkt-Wert 'dUnitFactorMT=0' ist ungültig!"},
        {"the table fills it", false, L"590", L"1255", S_OK, L"", "2"},
        // Only an exact 0 is none given: a tiny factor is kept, never replaced by the table's.
        {"a tiny factor is kept as given", false, L"590", L"1255", S_OK, L"", "0.000000001", 1e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Head(false, false, false, 0, false, 1, 0);
        ASSERT_TRUE(AmbulantInput());
        LONG id = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = c.ex ? AddEx(c.code, 1, 1, 9.57, 0, 8.19, 1)
                                : req_->AddService(Arg(c.tariff), Arg(c.code), Arg(nullptr), 1, 1, kTreatmentBegin, 0.0,
                                                   Arg(kGln), Arg(kGln), Arg(L"Leistung"), 10, c.given, 1, 0, 0,
                                                   enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok);
        EXPECT_EQ(c.hr, hr);
        if (c.hr != S_OK) {
            EXPECT_EQ(c.abort, Abort());
            EXPECT_EQ(0, req_->serviceExList.GetSize());
            for (const auto& list : req_->serviceLists) EXPECT_EQ(0, list.GetSize());
            continue;
        }
        const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        ASSERT_EQ(S_OK, answer.hr) << Utf8(answer.abort);
        const std::string file = Utf8(answer.file);
        EXPECT_EQ(c.unitFactor, XPathString(file, "//*[local-name()='service'][@code='1255']/@unit_factor"));
        std::remove(file.c_str());
    }
}

// One external factor on both roads: a negative factor carries its sign into
// the line's quantity and is written as its magnitude; 0 is none given (1.0,
// as the file reads an absent factor). Judged by the written 4.50 file
// (xmllint) against the arithmetic of the arguments; a positive line beside
// keeps the total positive, which 4.50 asks. A factor that is no finite number
// is refused where it comes in, naming the argument, and nothing is stored.
TEST_F(AmountModelTest, AnExternalFactorMeansTheSameOnBothRoads) {
    Parties();
    struct Case {
        double external;
        double sign;    // of the quantity written
        double factor;  // written
    };
    // Only an exact 0 is none given: a tiny factor is kept as given, never taken as 1.
    const Case cases[] = {{-0.9, -1, 0.9}, {0.9, 1, 0.9},    {0.0, 1, 1},       {-0.0, 1, 1},
                          {-1.0, -1, 1},   {1e-9, 1, 1e-9}, {-1e-9, -1, 1e-9}, {1e-7, 1, 1e-7},
                          {5e-324, 1, 5e-324}};
    const auto number = [](const std::string& text) { return text.empty() ? 1.0 : std::strtod(text.c_str(), nullptr); };
    // An amount of 0.00 is left out of the file.
    const auto amount = [](const std::string& text) { return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.external);
        Head(false, false, false, 0, false, 1, 0);
        ASSERT_TRUE(AmbulantInput());
        LONG id = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, req_->AddService(Arg(L"999"), Arg(L"BASE"), Arg(nullptr), 1, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                         Arg(kGln), Arg(L"Leistung"), 1000, 1, 1, 0, 0, enObligationYes, Arg(nullptr),
                                         Arg(nullptr), enNo, 0, &id, &ok));
        ASSERT_EQ(S_OK, req_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 2, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                         Arg(kGln), Arg(L"Leistung"), 5, 1, c.external, 0, 0, enObligationYes,
                                         Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok))
            << Utf8(Abort());
        ASSERT_EQ(S_OK, m_input->put_ExternalFactor_MT(c.external));
        ASSERT_EQ(S_OK, m_input->put_ExternalFactor_TT(c.external));
        ASSERT_EQ(S_OK, AddEx(L"00.0010", 2, 2, 9.57, 1, 8.19, 1)) << Utf8(Abort());

        const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        ASSERT_EQ(S_OK, answer.hr) << Utf8(answer.abort);
        const std::string file = Utf8(answer.file);
        const std::string line = "//*[local-name()='service'][@code='X1']";
        EXPECT_EQ(c.sign * 2, number(XPathString(file, line + "/@quantity")));
        EXPECT_EQ(c.factor, number(XPathString(file, line + "/@external_factor")));
        EXPECT_NEAR(c.sign * 2 * 5 * c.factor, amount(XPathString(file, line + "/@amount")), 0.001);
        const std::string ex = "//*[local-name()='service_ex'][@code='00.0010']";
        EXPECT_EQ(c.sign * 2, number(XPathString(file, ex + "/@quantity")));
        EXPECT_EQ(c.factor, number(XPathString(file, ex + "/@external_factor_mt")));
        EXPECT_EQ(c.factor, number(XPathString(file, ex + "/@external_factor_tt")));
        EXPECT_NEAR(std::round(c.sign * 2 * 9.57 * c.factor * 100) / 100, amount(XPathString(file, ex + "/@amount_mt")),
                    0.001);
        std::remove(file.c_str());
    }

    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double external;
        bool ex;             // AddServiceEx, its medical part's factor; else AddService
        const wchar_t* arg;  // as the refusal names it
    } refused[] = {{std::nan(""), false, L"dExternalFactor=nan"}, {inf, false, L"dExternalFactor=inf"},
                   {-inf, false, L"dExternalFactor=-inf"},       {std::nan(""), true, L"ExternalFactor_MT=nan"},
                   {inf, true, L"ExternalFactor_MT=inf"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(Utf8(c.arg));
        Head(false, false, false, 0, false, 1, 0);
        ASSERT_TRUE(AmbulantInput());
        LONG id = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, m_input->put_ExternalFactor_MT(c.ex ? c.external : 1.0));
        const HRESULT hr = c.ex ? AddEx(L"00.0010", 2, 2, 9.57, 1, 8.19, 1)
                                : req_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 2, 1, kTreatmentBegin, 0.0,
                                                   Arg(kGln), Arg(kGln), Arg(L"Leistung"), 5, 1, c.external, 0, 0,
                                                   enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok);
        EXPECT_EQ(244 + 513, hr);
        EXPECT_EQ(std::wstring(L"Der gesetzte Taxpunkt-Wert '") + c.arg + L"' ist ungültig!", Abort());
        EXPECT_EQ(0, req_->serviceExList.GetSize());
        for (const auto& list : req_->serviceLists) EXPECT_EQ(0, list.GetSize());
    }

    // A finite factor whose amount is no finite number (1e308 x 5 x 2) is refused, never written.
    for (const bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "AddServiceEx" : "AddService");
        Head(false, false, false, 0, false, 1, 0);
        ASSERT_TRUE(AmbulantInput());
        LONG id = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, m_input->put_ExternalFactor_MT(ex ? 1e308 : 1.0));
        const HRESULT added = ex ? AddEx(L"00.0010", 2, 2, 9.57, 1, 8.19, 1)
                                 : req_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 2, 1, kTreatmentBegin, 0.0,
                                                    Arg(kGln), Arg(kGln), Arg(L"Leistung"), 5, 1, 1e308, 0, 0,
                                                    enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok);
        if (added != S_OK) continue;  // refused at intake
        const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(766, answer.hr) << Utf8(answer.abort);
        EXPECT_TRUE(answer.fileNull) << Utf8(answer.abort);
    }
}

// A VAT rate of 100 or more is refused by the setter on both roads, naming the
// argument, and nothing is stored: 100 would read as the 1 % that 1.0 stands
// for. So is one below 100 that the file would write as 100 (15 digits). Rates
// below stay, as a percentage from 1 on (the written file, xmllint).
TEST_F(AmountModelTest, AVatRateOfOneHundredOrMoreIsRefusedOnBothRoads) {
    Parties();
    struct Case {
        double rate;
        bool ex;
        const char* written;  // the line's vat_rate; nullptr: refused
        const wchar_t* named = L"";  // the rate the refusal names
    };
    const double nan = std::nan("");
    const Case cases[] = {{100, false, nullptr, L"100"},
                          {100, true, nullptr, L"100"},
                          {250, false, nullptr, L"250"},
                          {250, true, nullptr, L"250"},
                          {nan, false, nullptr, L"nan"},
                          {nan, true, nullptr, L"nan"},
                          {99.99999999999999, false, nullptr, L"100"},
                          {99.99999999999999, true, nullptr, L"100"},
                          {0.9999999999999999, false, nullptr, L"1"},
                          {99.9, false, "99.9"},
                          {99.9999999999, false, "99.9999999999"},
                          {1.0, false, "1"},
                          {8.1, true, "8.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << (c.ex ? " AddServiceEx" : " AddService"));
        Head(false, false, true, 0, false, 1, 0);
        ASSERT_TRUE(AmbulantInput());
        LONG id = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr =
            c.ex ? req_->AddServiceEx(m_input.get(), Arg(L"001"), Arg(L"00.0010"), Arg(nullptr), 1, 1, kTreatmentBegin,
                                      0, enSideNone, Arg(nullptr), 0, 1, 0, 0, 0, 1, 0, 0, 0, c.rate,
                                      enObligationAutomatic, Arg(nullptr), 0, Arg(nullptr), enNo, 0, &id, &ok)
                 : req_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                    Arg(kGln), Arg(L"Leistung"), 10, 1, 1, 0, c.rate, enObligationYes, Arg(nullptr),
                                    Arg(nullptr), enNo, 0, &id, &ok);
        if (!c.written) {
            EXPECT_EQ(129 + 513, hr);
            EXPECT_EQ(std::wstring(c.ex ? L"AddServiceEx" : L"AddService") + L"(dVatRate): Der MWST-Satz '" + c.named +
                          L"' ist ungültig! Ein Satz wird in Prozent (8.1) oder als Bruchteil (0.081) angegeben und "
                          L"liegt unter 100 %.",
                      Abort());
            EXPECT_EQ(0, req_->serviceExList.GetSize());
            for (const auto& list : req_->serviceLists) EXPECT_EQ(0, list.GetSize());
            continue;
        }
        ASSERT_EQ(S_OK, hr) << Utf8(Abort());
        const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        ASSERT_EQ(S_OK, answer.hr) << Utf8(answer.abort);
        const std::string file = Utf8(answer.file);
        EXPECT_EQ(c.written, XPathString(file, "//*[local-name()='services']/*/@vat_rate"));
        EXPECT_EQ(c.written, XPathString(file, "//*[local-name()='balance']//*[local-name()='vat_rate']/@vat_rate"));
        std::remove(file.c_str());
    }
}

// Without a VAT number the VAT lines are one line without VAT wherever the
// balance is taken: a GetXML that is refused (a QR-bill asked for in 4.40)
// leaves GetFirstVat/GetNextVat and GetBalance as the last successful one left
// them, which are the written file's (xmllint).
TEST_F(AmountModelTest, ARefusedGetXmlLeavesTheVatLinesOfTheLastSuccessfulOne) {
    Parties();
    Head(false, false, false, 0, false, 1, 0);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, req_->SetEsrQR(enEsrQR, Arg(rechnova::test::kQrIban), Arg(kReference27), Arg(L"Rechnung 1"),
                                   nullptr, nullptr, 30, &ok))
        << Utf8(Abort());
    LONG id = 0;
    for (const double rate : {8.1, 2.6})
        ASSERT_EQ(S_OK, req_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                         Arg(kGln), Arg(L"Leistung"), 100, 1, 1, 0, rate, enObligationYes,
                                         Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok));
    CGeneralInvoiceResult& result = *manager_->GetResult();
    const auto lines = [&] {
        std::vector<std::pair<double, double>> vat;
        double amount = 0, rate = 0;
        for (HRESULT hr = result.GetFirstVat(&amount, &rate, &ok); hr == S_OK; hr = result.GetNextVat(&amount, &rate, &ok))
            vat.emplace_back(amount, rate);
        double b[6] = {};
        result.GetBalance(&b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &ok);
        vat.emplace_back(b[5], -1);  // the balance's VAT last
        return vat;
    };
    const rechnova::test::GetXmlAnswer written = rechnova::test::GetXmlOf(manager_.get(), 0);
    ASSERT_EQ(S_OK, written.hr) << Utf8(written.abort);
    const std::string file = Utf8(written.file);
    const std::vector<std::pair<double, double>> kept = lines();
    ASSERT_EQ(2u, kept.size());  // one line, and the balance
    EXPECT_EQ("1", rechnova::test::XPathCount(file, "//*[local-name()='balance']//*[local-name()='vat_rate']"));
    EXPECT_EQ(kept[0].first, std::strtod(XPathString(file, "//*[local-name()='vat_rate']/@vat").c_str(), nullptr));
    EXPECT_EQ(0.0, kept[0].first);
    EXPECT_EQ(0.0, kept[1].first);

    const rechnova::test::GetXmlAnswer refused =
        rechnova::test::GetXmlOf(manager_.get(), static_cast<LONG>(enGenerateDowngradeToV440));
    EXPECT_EQ(424 + 513, refused.hr);
    EXPECT_EQ(kept, lines());
    std::remove(file.c_str());
}

}  // namespace
