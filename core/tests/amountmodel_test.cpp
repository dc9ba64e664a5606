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

#include <cstdio>
#include <fstream>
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
        r.SetTiers(payant ? enTiersPayant : enTiersGarant, Arg(vatNumber ? L"CHE-123.456.788 MWST" : nullptr),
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

    ComPtr<IAddress> m_doctor, m_patient, m_insurance;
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

}  // namespace
