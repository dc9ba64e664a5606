// A file is read as the validator that accepted it reads it. libxml2 judges:
// xmllint's verdict on the same bytes, and the file that GetXML writes after
// the load, compared with the file it was made from.
#include "coretest.h"
#include <rechnova/test/invoices.h>

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"
#include "xml/xmlbase.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using rechnova::CComObject;
using namespace rechnova::test;

struct Version {
    const char* name;
    LONG attributes;
    int number;
};
constexpr Version kVersions[] = {
    {"4.50", 0, 450},
    {"4.40", 1048576, 440},  // enGenerateDowngradeToV440
    {"4.30", 524288, 430},
};

class LoadAsValidated : public CoreTest {
protected:
    void TearDown() override {
        m_managers.clear();
        CoreTest::TearDown();
    }
    CComObject<CRechnova>* NewManager() {
        m_managers.push_back(NewStaticManager());
        return m_managers.back().get();
    }
    // GetXML of the manager's invoice in the version: the file's path, empty on failure.
    std::string Write(CComObject<CRechnova>* manager, const Version& v) {
        const GetXmlAnswer a = GetXmlOf(manager, v.attributes);
        EXPECT_EQ(a.hr, S_OK) << U(a.abort);
        return a.hr == S_OK && !a.fileNull ? U(a.file) : std::string();
    }
    HRESULT Load(CComObject<CRechnova>* manager, const std::string& file, std::wstring* abort) {
        Bstr input(rechnova::sys::FromUtf8(file));
        Bstr schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL status = VARIANT_FALSE;
        const HRESULT hr = manager->LoadXML(input.get(), schema.put(), request.put(), result.put(), &status);
        *abort = AbortText(static_cast<IRechnova*>(manager));
        return hr;
    }
    // A new manager that loaded `file` (null, and a failure, where it did not), and in `log` the
    // lines the load added to the session log.
    CComObject<CRechnova>* LoadLogged(const std::string& file, std::string* log) {
        const size_t before = ReadFileText(SessionLogFile()).size();
        CComObject<CRechnova>* reader = NewManager();
        std::wstring abort;
        const HRESULT hr = Load(reader, file, &abort);
        EXPECT_EQ(hr, S_OK) << U(abort);
        *log = ReadFileText(SessionLogFile()).substr(before);
        return hr == S_OK ? reader : nullptr;
    }
    // The text of the invoice written in the version; empty (and a failure) when it is not written.
    std::string WrittenText(const Version& v, const InvoiceCase& invoice) {
        CComObject<CRechnova>* writer = NewManager();
        EXPECT_EQ(BuildInvoice(*static_cast<IGeneralInvoiceRequest*>(writer->GetRequest()), invoice), "");
        const std::string written = Write(writer, v);
        EXPECT_FALSE(written.empty());
        return written.empty() ? std::string() : ReadFileText(written);
    }
    // Basic() written in the version (text), and its first service start tag (tag, into text).
    void WriteWithServiceTag(const Version& v, std::string& text, std::smatch& tag);
    // The invoice written in the version with a card beside the patient's
    // person and, in 4.50, a gestation date: every date a file may carry.
    std::string WrittenWithEveryDate(const Version& v, const InvoiceCase& invoice);
    // Basic() with a service of the tariff 001 (group size 1, so no xtra_service_ex) and one of the
    // drug tariff 402 (no xtra_drug), written in the version; empty (and a failure) when not written.
    std::string WrittenWithServiceExAndDrug(const Version& v) {
        CComObject<CRechnova>* writer = NewManager();
        IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(writer->GetRequest());
        EXPECT_EQ(BuildInvoice(api, Basic()), "");
        // The tariff 001 takes its services through its checker.
        const ShellOutcome registered = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                                              ShellQuote(RECHNOVA_LIB_DIR "/libambulantChecker.so"));
        EXPECT_EQ(registered.status, 0) << registered.output;
        ComPtr<IServiceExInput> input;
        EXPECT_EQ(api.get_CreateServiceExInput(Arg(L"001"), input.put()), S_OK);
        if (!input) return std::string();
        VARIANT_BOOL ok = VARIANT_FALSE;
        LONG id = -1;
        const bool added =
            input->SetPhysician(enMedicalRoleSelfEmployed, enBillingRoleBoth, Arg(kGln), Arg(kGln), &ok) == S_OK &&
            input->SetPatient(22496.0, enFemale, &ok) == S_OK &&
            input->SetTreatment(enZH, enKVG, enAmbulatory, enSettlementElectronic, Arg(kGln), &ok) == S_OK &&
            api.AddServiceEx(input.get(), Arg(L"001"), Arg(L"00.0010"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                             enSideNone, Arg(L"Konsultation"), 9.57, 1.0, 0.93, 0.0, 8.19, 1.0, 1.0, 0.0, 0.0, 0.0,
                             enObligationYes, Arg(nullptr), 1, Arg(nullptr), enYes, 0, &id, &ok) == S_OK &&
            api.AddService(Arg(L"402"), Arg(L"1234567"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                           Arg(kGln), Arg(L"Arznei"), 12.5, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(nullptr),
                           Arg(nullptr), enYes, 0, &id, &ok) == S_OK;
        EXPECT_TRUE(added) << RequestAbortText(api);
        const std::string written = added ? Write(writer, v) : std::string();
        return written.empty() ? std::string() : ReadFileText(written);
    }
    // The text with its start tag `tag` replaced by `changed`, judged valid by
    // xmllint and loaded by a new manager (into reader, null when the load
    // failed): the lines the load added to the session log.
    std::string LoadChanged(const Version& v, const std::string& text, const std::smatch& tag,
                            const std::string& changed, CComObject<CRechnova>*& reader);
    // The first start tag matching `pattern` in the file GetXML writes in the
    // version from the reader's invoice; empty (and a failure) when none.
    std::string RewrittenTag(const Version& v, CComObject<CRechnova>* reader, const std::string& pattern) {
        const std::string written = Write(reader, v);
        const std::string writtenText = written.empty() ? std::string() : ReadFileText(written);
        std::smatch again;
        EXPECT_TRUE(std::regex_search(writtenText, again, std::regex(pattern))) << pattern;
        return again.empty() ? std::string() : again[0].str();
    }
    std::vector<StaticManager> m_managers;
};

// The text with the first `from` replaced.
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// ------------------------------------------------------------------ white space around values

// The attributes of the three schemas whose type is an enumeration or a
// boolean wherever the name is used: the validator collapses their white
// space. (xmllint refuses blanks around the numbers, dates and durations of
// these schemas, so a file with them never reaches the readers.)
const char* const kCollapsedAttributes[] = {
    "admission_type", "billing_role", "body_location", "canton", "class", "copy", "credit_advice", "delivery",
    "discharge_type", "do_cost_assessment", "gender", "has_expense_loading", "hospitalization_mode",
    "hospitalization_type", "if_storno_followup_invoice_probable", "indicated", "iocm_category", "language",
    "limitation", "medical_role", "modus", "obligation", "payment_to", "place", "print_at_intermediate",
    "print_copy_to_guarantor", "print_patient_copy", "reason", "role", "storno", "treatment", "type", "validate"};

// White space before and after a value, as the file writes it: blanks,
// character references for TAB, LF and CR, and the literal line breaks and
// TABs that attribute-value normalization turns into blanks.
struct Padding {
    const char* before;
    const char* after;
};
constexpr Padding kPaddings[] = {
    {" ", "  "},
    {"&#9;", "&#10;"},
    {"&#13;&#10; ", "&#32;&#9;"},
    {"\n\t", " \r\n"},
};

// The text with the value of every listed attribute padded; the n-th
// attribute met takes padding (n + shift) of the table, so that each
// attribute meets every padding over the shifts.
std::string Padded(const std::string& text, size_t shift, size_t* padded) {
    std::string names;
    for (const char* name : kCollapsedAttributes) names += (names.empty() ? "" : "|") + std::string(name);
    const std::regex attribute(" (" + names + ")=\"([^\"]*)\"");
    // After the XML declaration, whose pseudo-attributes are no attributes.
    const size_t body = text.find("?>") + 2;
    std::string out = text.substr(0, body);
    size_t n = 0;
    auto at = text.cbegin() + static_cast<std::ptrdiff_t>(body);
    for (std::sregex_iterator it(at, text.cend(), attribute), end; it != end; ++it, ++n) {
        const Padding& p = kPaddings[(n + shift) % std::size(kPaddings)];
        out.append(at, (*it)[0].first);
        out += " " + (*it)[1].str() + "=\"" + p.before + (*it)[2].str() + p.after + "\"";
        at = (*it)[0].second;
    }
    out.append(at, text.cend());
    *padded = n;
    return out;
}

// Every value with white space around it loads as the validator read it:
// the file written again after the load is the file before the padding, in
// each version and for each padding.
TEST_F(LoadAsValidated, WhiteSpaceAroundValuesIsCollapsedBeforeAnyConversion) {
    const std::vector<InvoiceCase>& invoices = CompleteInvoices();
    const char* const wanted[] = {"physician, tiers garant, ESR slip, KVG", "reminder, IVG",
                                  "hospital stay of ten case details, ORG"};
    for (const Version& v : kVersions) {
        for (const char* name : wanted) {
            SCOPED_TRACE(std::string(v.name) + ", " + name);
            const InvoiceCase* c = nullptr;
            for (const InvoiceCase& each : invoices)
                if (std::string(each.name) == name) c = &each;
            ASSERT_NE(c, nullptr);
            CComObject<CRechnova>* writer = NewManager();
            ASSERT_EQ(BuildInvoice(*static_cast<IGeneralInvoiceRequest*>(writer->GetRequest()), *c), "");
            const std::string fileA = Write(writer, v);
            ASSERT_FALSE(fileA.empty());
            const std::string textA = ReadFileText(fileA);
            for (size_t shift = 0; shift < std::size(kPaddings); ++shift) {
                SCOPED_TRACE("shift " + std::to_string(shift));
                size_t padded = 0;
                const std::string variant =
                    WriteRootFile("padded_" + std::to_string(v.number) + ".xml", Padded(textA, shift, &padded));
                EXPECT_GT(padded, 10u);
                const SchemaVerdict verdict = SchemaPeer(variant, v.number);
                ASSERT_TRUE(verdict.valid) << verdict.output;
                CComObject<CRechnova>* reader = NewManager();
                std::wstring abort;
                ASSERT_EQ(Load(reader, variant, &abort), S_OK) << U(abort);
                const std::string fileB = Write(reader, v);
                ASSERT_FALSE(fileB.empty());
                const std::string textB = ReadFileText(fileB);
                if (textA != textB) {
                    size_t at = 0;
                    while (at < textA.size() && at < textB.size() && textA[at] == textB[at]) ++at;
                    const size_t from = at > 100 ? at - 100 : 0;
                    ADD_FAILURE() << "written again differs at byte " << at << "\nA: " << textA.substr(from, 200)
                                  << "\nB: " << textB.substr(from, 200);
                }
            }
        }
    }
}

// ------------------------------------------------------------------ attributes on one start tag

// The split counts every start tag's attributes, namespace declarations
// included, and refuses a tag with more than 256 before libxml2 parses it
// (which compares each with every earlier one), naming the element, its line
// and the count; up to the bound, xmllint's verdict and the load agree.
TEST_F(LoadAsValidated, AStartTagWithMoreThan256AttributesIsRefusedByTheSplit) {
    CComObject<CRechnova>* writer = NewManager();
    ASSERT_EQ(BuildInvoice(*static_cast<IGeneralInvoiceRequest*>(writer->GetRequest()), Basic()), "");
    const std::string written = Write(writer, kVersions[0]);
    ASSERT_FALSE(written.empty());
    const std::string text = ReadFileText(written);
    const size_t bodyAt = text.find("<invoice:body ");
    const std::string bodyTag = text.substr(bodyAt, text.find('>', bodyAt) - bodyAt);
    const int own = static_cast<int>(std::count(bodyTag.begin(), bodyTag.end(), '='));  // the body's own attributes
    const struct {
        int declarations;
        int attributes;
        size_t uriLength;  // 300: the tag is longer than the split looks at whole (64 KiB)
        bool refused;
    } rows[] = {
        {256, 0, 5, false},
        {257, 0, 5, true},
        {250, 7, 5, true},
        {0, 300, 5, true},
        {256, 0, 300, false},
        {300, 0, 300, true},  // counts include the body's own attributes (below)
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.declarations) + " declarations, " + std::to_string(row.attributes) +
                     " attributes, URIs of " + std::to_string(row.uriLength));
        std::string wide = "\n\n<invoice:body";
        const int declarations = std::max(0, row.declarations - own);
        for (int i = 0; i < declarations; ++i)
            wide += "\n xmlns:n" + std::to_string(i) + "=\"urn:" + std::string(row.uriLength - 4, 'n') + "\"";
        for (int i = 0; i < row.attributes; ++i) wide += " a" + std::to_string(i) + "=\"\"";
        wide += " ";
        const std::string changed = ReplaceFirst(text, "<invoice:body ", wide);
        const size_t line = std::count(changed.begin(), changed.begin() + changed.find("<invoice:body"), '\n') + 1;
        const std::string file = WriteRootFile("wide.xml", changed);
        CComObject<CRechnova>* reader = NewManager();
        std::wstring abort;
        const HRESULT hr = Load(reader, file, &abort);
        if (!row.refused) {
            EXPECT_TRUE(SchemaPeer(file, 450).valid);
            EXPECT_EQ(hr, S_OK) << U(abort);
            continue;
        }
        EXPECT_EQ(hr, 113 + 513) << U(abort);
        const std::string count = std::to_string(declarations + row.attributes + own);
        EXPECT_NE(U(abort).find("Element 'invoice:body' auf Zeile " + std::to_string(line) + ": " + count +
                                " Attribute und Namensraumdeklarationen in einem Start-Tag, mehr als 256."),
                  std::string::npos)
            << U(abort);
    }
}

// ------------------------------------------------------------------ namespaces a document type supplies

// A namespace declaration that an attribute-list declaration supplies as a
// default is seen by the parser but by no reader of the start tags: such a
// document type is refused with a text naming the declaration, whatever
// xmllint says of the file; a declaration without a default is no binding
// and changes nothing.
TEST_F(LoadAsValidated, ADocumentTypeThatSuppliesANamespaceIsRefused) {
    const std::string sample = ReadFileText(std::string(RECHNOVA_SAMPLE_DIR) + "/elexis_450_tg_mvg_qr.xml");
    const std::string invoiceNs = "xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" ";
    const std::string documents =
        "</invoice:services><invoice:documents number=\"1\"><invoice:document filename=\"a.pdf\" "
        "mimeType=\"application/pdf\" title=\"a\"><invoice:base64>QUJD</invoice:base64></invoice:document>"
        "</invoice:documents>";
    const std::string withDocument = ReplaceFirst(sample, "</invoice:services>", documents);
    auto withDoctype = [](const std::string& text, const std::string& subset) {
        return ReplaceFirst(text, "?>\n", "?>\n<!DOCTYPE invoice:request [" + subset + "]>\n");
    };
    // Attribute declarations on as many elements, counted whether they give a
    // value or not (one that does is refused on its own, below).
    // Eight to a list, so that the root start tag stays within the scan's first 32 KiB.
    auto declarations = [](int count) {
        std::string subset;
        for (int i = 0; i < count; ++i) {
            if (i % 8 == 0) subset += "<!ATTLIST e" + std::to_string(i / 8);
            subset += " a" + std::to_string(i % 8) + " CDATA #IMPLIED";
            if (i % 8 == 7 || i + 1 == count) subset += ">";
        }
        return subset;
    };
    const struct {
        const char* name;
        std::string text;
        const char* refusal;  // null: loads as xmllint reads it
    } rows[] = {
        {"the base64 element put into another namespace",
         withDoctype(withDocument, "<!ATTLIST invoice:base64 xmlns:invoice CDATA #FIXED \"urn:other\">"),
         "deklariert die Namensraumdeklaration 'xmlns:invoice=\"urn:other\"' als Vorgabe des Elements 'invoice:base64'"},
        {"the invoice namespace declared only by the document type",
         withDoctype(ReplaceFirst(withDocument, invoiceNs, ""),
                     "<!ATTLIST invoice:request xmlns:invoice CDATA #FIXED \"http://www.forum-datenaustausch.ch/invoice\">"),
         "deklariert die Namensraumdeklaration 'xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\"' als "
         "Vorgabe des Elements 'invoice:request'"},
        {"a default namespace supplied",
         withDoctype(sample, "<!ATTLIST invoice:body xmlns CDATA \"urn:plain\">"),
         "deklariert die Namensraumdeklaration 'xmlns=\"urn:plain\"' als Vorgabe des Elements 'invoice:body'"},
        {"a namespace declaration of no name supplied",
         withDoctype(sample, "<!ATTLIST invoice:body xmlns: CDATA \"urn:plain\">"),
         "deklariert die Namensraumdeklaration 'xmlns:=\"urn:plain\"' als Vorgabe des Elements 'invoice:body'"},
        {"an attribute whose name only begins like one", withDoctype(sample, "<!ATTLIST invoice:body xmlnsx CDATA \"urn:plain\">"),
         "Der Dokumenttyp deklariert den Wert 'urn:plain' des Attributs 'xmlnsx' des Elements 'invoice:body'"},
        {"a namespace attribute declared without a default",
         withDoctype(withDocument, "<!ATTLIST invoice:base64 xmlns:invoice CDATA #IMPLIED>"), nullptr},
        {"another attribute with a default", withDoctype(withDocument, "<!ATTLIST x y CDATA \"z\">"),
         "Der Dokumenttyp deklariert den Wert 'z' des Attributs 'y' des Elements 'x' (<!ATTLIST x y CDATA \"z\">)"},
        {"as many attribute declarations as the bound", withDoctype(sample, declarations(1024)), nullptr},
        {"one attribute declaration more", withDoctype(sample, declarations(1025)),
         "Der Dokumenttyp deklariert über 1024 Attribute (das nächste ist 'a0' des Elements 'e128')."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = WriteRootFile("doctype.xml", row.text);
        CComObject<CRechnova>* reader = NewManager();
        std::wstring abort;
        const HRESULT hr = Load(reader, file, &abort);
        if (row.refusal == nullptr) {
            EXPECT_TRUE(SchemaPeer(file, 450).valid);
            EXPECT_EQ(hr, S_OK) << U(abort);
            continue;
        }
        EXPECT_NE(hr, S_OK);
        EXPECT_NE(U(abort).find(row.refusal), std::string::npos) << U(abort);
    }
}

// ------------------------------------------------------------------ values held as written or refused naming them

// One variant of a written file: the first match of `pattern` replaced by
// `replacement`. A loaded variant must write `expected` at `written` (an
// XPath string on the file written again); a refused one answers 113 with
// "Der Wert '<as written>' des Attributs '<attribute>'" in its text.
struct ValueRow {
    const char* name;
    const char* pattern;
    std::string replacement;
    const char* written;   // XPath read on the file written after the load; null for a refused row
    const char* expected;  // the value written there, or the refused attribute
    const char* value;     // a refused row: the value as written
    int only = 0;          // the one version (450, 440, 430) whose schema takes the variant; 0 every version
    const char* remedy = nullptr;  // a refused row: what the refusal says to write instead
};

// The rows over every version whose written file has the pattern; each row
// must meet at least one version. Every variant is judged by xmllint first.
class LoadHeldValues : public LoadAsValidated {
protected:
    void Run(const std::vector<ValueRow>& rows, const InvoiceCase& invoice = Basic()) {
        std::vector<int> met(rows.size(), 0);
        for (const Version& v : kVersions) {
            const std::string textA = WrittenText(v, invoice);
            ASSERT_FALSE(textA.empty());
            for (size_t r = 0; r < rows.size(); ++r) {
                const ValueRow& row = rows[r];
                SCOPED_TRACE(std::string(v.name) + ", " + row.name);
                const std::regex pattern(row.pattern);
                if ((row.only != 0 && row.only != v.number) || !std::regex_search(textA, pattern)) continue;
                ++met[r];
                const std::string variant = WriteRootFile(
                    "held_" + std::to_string(v.number) + ".xml",
                    std::regex_replace(textA, pattern, row.replacement, std::regex_constants::format_first_only));
                const SchemaVerdict verdict = SchemaPeer(variant, v.number);
                ASSERT_TRUE(verdict.valid) << verdict.output;
                CComObject<CRechnova>* reader = NewManager();
                std::wstring abort;
                const HRESULT hr = Load(reader, variant, &abort);
                if (row.written == nullptr) {
                    EXPECT_EQ(hr, 113 + 513) << U(abort);
                    const std::string named =
                        "Der Wert '" + std::string(row.value) + "' des Attributs '" + std::string(row.expected) + "'";
                    EXPECT_NE(U(abort).find(named), std::string::npos) << U(abort);
                    if (row.remedy != nullptr) {
                        EXPECT_NE(U(abort).find(row.remedy), std::string::npos) << U(abort);
                    }
                    continue;
                }
                ASSERT_EQ(hr, S_OK) << U(abort);
                const std::string fileB = Write(reader, v);
                ASSERT_FALSE(fileB.empty());
                EXPECT_EQ(XPathString(fileB, row.written), row.expected);
            }
        }
        for (size_t r = 0; r < rows.size(); ++r) EXPECT_GT(met[r], 0) << rows[r].name;
    }
};

const char* const kBirthdate = " birthdate=\"[^\"]*\"";
const char* const kWrittenBirthdate = "(//*[local-name()='patient'])[1]/@birthdate";

// A date the DATE type cannot hold is refused naming the attribute and the
// value; 24:00:00 is the next day's midnight; DATE 0.0 (1899-12-30T00:00:00)
// stands for no date and is refused. Its neighbours load as written.
TEST_F(LoadHeldValues, ADateTheModelCannotHoldIsRefusedNamingIt) {
    auto birthdate = [](const char* value) { return " birthdate=\"" + std::string(value) + "\""; };
    const std::vector<ValueRow> rows = {
        {"next day's midnight", kBirthdate, birthdate("1957-04-13T24:00:00"), kWrittenBirthdate, "1957-04-14T00:00:00", nullptr},
        {"midnight into a leap day", kBirthdate, birthdate("2024-02-28T24:00:00"), kWrittenBirthdate, "2024-02-29T00:00:00", nullptr},
        {"midnight into a new year", kBirthdate, birthdate("1999-12-31T24:00:00Z"), kWrittenBirthdate, "2000-01-01T00:00:00", nullptr},
        {"leap day", kBirthdate, birthdate("2000-02-29T00:00:00"), kWrittenBirthdate, "2000-02-29T00:00:00", nullptr},
        {"last second held", kBirthdate, birthdate("9999-12-31T23:59:59"), kWrittenBirthdate, "9999-12-31T00:00:00", nullptr},
        {"first day held", kBirthdate, birthdate("0100-01-01T00:00:00"), kWrittenBirthdate, "0100-01-01T00:00:00", nullptr},
        {"zone Z", kBirthdate, birthdate("1957-04-13T00:00:00Z"), kWrittenBirthdate, "1957-04-13T00:00:00", nullptr},
        {"zone -14:00 keeps the day", kBirthdate, birthdate("1957-04-13T23:00:00-14:00"), kWrittenBirthdate, "1957-04-13T00:00:00", nullptr},
        {"nine fraction digits", kBirthdate, birthdate("1957-04-13T10:11:12.123456789"), kWrittenBirthdate, "1957-04-13T00:00:00", nullptr},
        {"a second after DATE 0", kBirthdate, birthdate("1899-12-30T00:00:01"), kWrittenBirthdate, "1899-12-30T00:00:01", nullptr},
        {"DATE 0 is no date", kBirthdate, birthdate("1899-12-30T00:00:00"), nullptr, "birthdate", "1899-12-30T00:00:00"},
        {"DATE 0 by a midnight", kBirthdate, birthdate("1899-12-29T24:00:00"), nullptr, "birthdate", "1899-12-29T24:00:00"},
        {"year 0001", kBirthdate, birthdate("0001-01-01T00:00:00"), nullptr, "birthdate", "0001-01-01T00:00:00"},
        {"year 0099", kBirthdate, birthdate("0099-12-31T23:59:59"), nullptr, "birthdate", "0099-12-31T23:59:59"},
        {"negative year", kBirthdate, birthdate("-1957-04-13T00:00:00"), nullptr, "birthdate", "-1957-04-13T00:00:00"},
        {"year 10000", kBirthdate, birthdate("10000-01-01T00:00:00"), nullptr, "birthdate", "10000-01-01T00:00:00"},
        {"midnight into year 0100", kBirthdate, birthdate("0099-12-31T24:00:00"), kWrittenBirthdate, "0100-01-01T00:00:00", nullptr},
        {"midnight with a zero fraction", kBirthdate, birthdate("2023-12-31T24:00:00.000"), kWrittenBirthdate, "2024-01-01T00:00:00", nullptr},
        {"midnight with zone -14:00 keeps the next day", kBirthdate, birthdate("2023-02-28T24:00:00-14:00"), kWrittenBirthdate, "2023-03-01T00:00:00", nullptr},
        {"midnight after the last day", kBirthdate, birthdate("9999-12-31T24:00:00"), nullptr, "birthdate", "9999-12-31T24:00:00"},
        {"treatment begin at midnight", "(<[a-z]*:?treatment\\b[^>]*?) date_begin=\"[^\"]*\"",
         "$1 date_begin=\"2023-12-31T24:00:00\"", "(//*[local-name()='treatment'])[1]/@date_begin",
         "2024-01-01T00:00:00", nullptr},
        {"treatment begin of year 0050", "(<[a-z]*:?treatment\\b[^>]*?) date_begin=\"[^\"]*\"",
         "$1 date_begin=\"0050-01-01T00:00:00\"", nullptr, "date_begin", "0050-01-01T00:00:00"},
    };
    Run(rows);
}

// A whole number or a duration beyond what its target holds is refused
// naming the attribute and the value; the largest value held loads as it is.
TEST_F(LoadHeldValues, AWholeNumberOrDurationBeyondItsTargetIsRefusedNamingIt) {
    const char* const attributes = " service_attributes=\"[^\"]*\"";
    const char* const writtenAttributes = "(//@service_attributes)[1]";
    const char* const period = "(<[a-z]*:?tiers_garant)( payment_period=\"[^\"]*\")?";
    const char* const writtenPeriod = "(//@payment_period)[1]";
    const char* const package = "(<[a-z]*:?package [^>]*?) version=\"[^\"]*\"";
    const char* const treatmentDays = " treatment_days=\"[^\"]*\"";
    const std::vector<ValueRow> rows = {
        {"2147483647 held", attributes, " service_attributes=\"2147483647\"", writtenAttributes, "2147483647", nullptr},
        {"2147483648", attributes, " service_attributes=\"2147483648\"", nullptr, "service_attributes", "2147483648"},
        {"4294967295", attributes, " service_attributes=\"4294967295\"", nullptr, "service_attributes", "4294967295"},
        {"package version 2147483647", package, "$1 version=\"2147483647\"", "(//*[local-name()='package'])[1]/@version",
         "2147483647", nullptr},
        {"package version 3000000000", package, "$1 version=\"3000000000\"", nullptr, "version", "3000000000"},
        {"payment period of 24855 days", period, "$1 payment_period=\"P24855D\"", writtenPeriod, "P24855D", nullptr},
        {"payment period of a year", period, "$1 payment_period=\"P1Y\"", writtenPeriod, "P365D", nullptr},
        {"payment period of 2147483647 days", period, "$1 payment_period=\"P2147483647D\"", writtenPeriod,
         "P2147483647D", nullptr},
        {"payment period of 2147483648 days", period, "$1 payment_period=\"P2147483648D\"", nullptr, "payment_period",
         "P2147483648D"},
        {"payment period beyond 64 bits", period, "$1 payment_period=\"P99999999999D\"", nullptr, "payment_period",
         "P99999999999D"},
        {"payment period of no whole day", period, "$1 payment_period=\"PT36H\"", nullptr, "payment_period", "PT36H", 0,
         "; schreiben Sie ganze Tage, etwa P1D, oder lassen Sie das Attribut weg."},
        {"payment period of half a day", period, "$1 payment_period=\"PT12H\"", nullptr, "payment_period", "PT12H", 0,
         "; schreiben Sie ganze Tage, etwa P1D, oder lassen Sie das Attribut weg."},
        {"payment period of no day", period, "$1 payment_period=\"P0D\"", nullptr, "payment_period", "P0D", 0,
         "; schreiben Sie ganze Tage, etwa P1D, oder lassen Sie das Attribut weg."},
    };
    Run(rows);
    // The hospital stay's treatment days (from 0 days).
    const InvoiceCase* hospital = nullptr;
    for (const InvoiceCase& each : CompleteInvoices())
        if (std::string(each.name) == "hospital stay of ten case details, ORG") hospital = &each;
    ASSERT_NE(hospital, nullptr);
    Run({
            {"treatment days negative", treatmentDays, " treatment_days=\"-P1D\"", nullptr, "treatment_days", "-P1D"},
            {"treatment days of no whole day", treatmentDays, " treatment_days=\"P1DT1S\"", nullptr, "treatment_days",
             "P1DT1S", 0, "; schreiben Sie ganze Tage, etwa P0D."},
            {"treatment days beyond 32 bits", treatmentDays, " treatment_days=\"P2147483648D\"", nullptr,
             "treatment_days", "P2147483648D"},
        },
        *hospital);
    // The period of a tiers payant, under each slip that 4.40 and 4.30 write:
    // the same reader as the tiers garant's.
    const char* const payantPeriod = "(<[a-z]*:?tiers_payant)( payment_period=\"[^\"]*\")?";
    for (const Slip slip : {Slip::Esr, Slip::EsrRed}) {
        InvoiceCase payant = Basic(slip);
        payant.tiers = enTiersPayant;
        Run({
                {"tiers payant period of 45 days", payantPeriod, "$1 payment_period=\"P45D\"", writtenPeriod, "P45D",
                 nullptr},
                {"tiers payant period of no day", payantPeriod, "$1 payment_period=\"P0D\"", nullptr, "payment_period",
                 "P0D", 0, "; schreiben Sie ganze Tage, etwa P1D, oder lassen Sie das Attribut weg."},
                {"tiers payant period of half a day", payantPeriod, "$1 payment_period=\"PT12H\"", nullptr,
                 "payment_period", "PT12H", 0, "; schreiben Sie ganze Tage, etwa P1D, oder lassen Sie das Attribut weg."},
            },
            payant);
    }
}

// The two xs:long attributes, validation_status on the root and a demand's
// tc_demand_id, are alike: both load over the schema's whole range.
TEST_F(LoadHeldValues, TheLongAttributesLoadOverTheSchemasRange) {
    const char* const status = " validation_status=\"[^\"]*\"";
    const char* const transportEnd = "(</[a-z]*:?transport>)";
    auto demand = [](const char* id) {
        return "$1<invoice:demand tc_demand_id=\"" + std::string(id) +
               "\" tc_token=\"t\" insurance_demand_date=\"2024-01-01T00:00:00\"/>";
    };
    Run({
        {"validation_status beyond 32 bits", status, " validation_status=\"2147483648\"", "count(/*)", "1", nullptr},
        {"validation_status the largest xs:long", status, " validation_status=\"9223372036854775807\"", "count(/*)",
         "1", nullptr},
        {"validation_status the least xs:long", status, " validation_status=\"-9223372036854775808\"", "count(/*)",
         "1", nullptr},
        {"tc_demand_id beyond 32 bits", transportEnd, demand("2147483648"), "count(/*)", "1", nullptr},
        {"tc_demand_id the largest xs:long", transportEnd, demand("9223372036854775807"), "count(/*)", "1", nullptr},
        {"tc_demand_id the least xs:long", transportEnd, demand("-9223372036854775808"), "count(/*)", "1", nullptr},
    });
}

// An xs:anyURI is collapsed as the validator reads it.
TEST_F(LoadHeldValues, ADocumentUrlIsCollapsedByItsType) {
    const std::vector<ValueRow> rows = {
        {"url with a line break and blanks around", "</([a-z]*:?)services>",
         "</$1services><$1documents number=\"1\"><$1document filename=\"a.pdf\" mimeType=\"application/pdf\" title=\"a\">"
         "<$1url>\n  https://example.org/a.pdf \n</$1url></$1document></$1documents>",
         "(//*[local-name()='url'])[1]", "https://example.org/a.pdf", nullptr, 450},
        {"url of 4.40 with a line break and blanks around", "</([a-z]*:?)services>",
         "</$1services><$1documents number=\"1\"><$1document filename=\"a.pdf\" mimeType=\"application/pdf\">"
         "<$1url>\n  https://example.org/a.pdf \n</$1url></$1document></$1documents>",
         "(//*[local-name()='url'])[1]", "https://example.org/a.pdf", nullptr, 440},
        {"url of 4.30 with a line break and blanks around", "</([a-z]*:?)services>",
         "</$1services><$1documents number=\"1\"><$1document filename=\"a.pdf\" mimeType=\"application/pdf\">"
         "<$1url>\n  https://example.org/a.pdf \n</$1url></$1document></$1documents>",
         "(//*[local-name()='url'])[1]", "https://example.org/a.pdf", nullptr, 430},
    };
    Run(rows);
}

// ------------------------------------------------------------------ what a document type declares

// xmllint's verdict with the attribute defaults of the document type applied
// (--dtdattr), as every XML processor reports them.
SchemaVerdict SchemaPeerWithDefaults(const std::string& file, int version) {
    const std::string schema = RECHNOVA_LIB_DIR "/generalInvoiceRequest_" + std::to_string(version) + ".xsd";
    const ShellOutcome outcome =
        Shell("xmllint --noout --nonet --dtdattr --schema " + ShellQuote(schema) + " " + ShellQuote(file));
    return {outcome.status == 0, outcome.output};
}

// A document type row: the root element's start tag edited by `root` (a
// regex replacement of the start tag's name) and the document type put
// before it; refused rows name `refusal`.
struct DoctypeRow {
    const char* name;
    std::string doctype;      // put before the root start tag ("%s" the root's name)
    std::string dropFromRoot; // an attribute text taken off the root start tag (a default stands in)
    const char* refusal;      // null: loads
};

class LoadDocumentTypes : public LoadAsValidated {
protected:
    void Run(const std::vector<DoctypeRow>& rows) {
        for (const Version& v : kVersions) {
            const std::string text = WrittenText(v, Basic());
            ASSERT_FALSE(text.empty());
            const size_t rootAt = text.find("<", text.find("?>") + 2);
            const std::string root = text.substr(rootAt + 1, text.find_first_of(" >", rootAt) - rootAt - 1);
            for (const DoctypeRow& row : rows) {
                SCOPED_TRACE(std::string(v.name) + ", " + row.name);
                std::string changed = text;
                if (!row.dropFromRoot.empty()) changed = ReplaceFirst(changed, row.dropFromRoot, "");
                std::string doctype = row.doctype;
                for (size_t at = doctype.find("%s"); at != std::string::npos; at = doctype.find("%s"))
                    doctype.replace(at, 2, root);
                changed.insert(rootAt, doctype + "\n");
                const std::string file = WriteRootFile("doctype_" + std::to_string(v.number) + ".xml", changed);
                const SchemaVerdict verdict = SchemaPeerWithDefaults(file, v.number);
                ASSERT_TRUE(verdict.valid) << verdict.output;
                CComObject<CRechnova>* reader = NewManager();
                std::wstring abort;
                const HRESULT hr = Load(reader, file, &abort);
                if (row.refusal == nullptr) {
                    EXPECT_EQ(hr, S_OK) << U(abort);
                    continue;
                }
                EXPECT_EQ(hr, 113 + 513) << U(abort);
                std::string refusal = row.refusal;
                for (size_t at = refusal.find("%s"); at != std::string::npos; at = refusal.find("%s"))
                    refusal.replace(at, 2, root);
                EXPECT_NE(U(abort).find(refusal), std::string::npos) << U(abort);
            }
        }
    }
};

// A default or #FIXED value that the document type declares for any
// attribute would stand in a start tag that does not show it: refused,
// naming the element, the attribute and the declaration.
TEST_F(LoadDocumentTypes, AnAttributeDefaultOfTheDocumentTypeIsRefusedNamingIt) {
    Run({
        {"a default standing in for a left-out attribute", "<!DOCTYPE %s [<!ATTLIST %s modus CDATA \"test\">]>",
         " modus=\"production\"",
         "Der Dokumenttyp deklariert den Wert 'test' des Attributs 'modus' des Elements '%s' (<!ATTLIST %s modus CDATA "
         "\"test\">)"},
        {"a #FIXED value", "<!DOCTYPE %s [<!ATTLIST %s modus (production|test) #FIXED \"production\">]>", "",
         "Der Dokumenttyp deklariert den Wert 'production' des Attributs 'modus' des Elements '%s' (<!ATTLIST %s modus "
         "(production|test) #FIXED \"production\">)"},
        {"a default of an attribute in another namespace",
         "<!DOCTYPE %s [<!ATTLIST %s xsi:noNamespaceSchemaLocation CDATA \"x.xsd\">]>", "",
         "Der Dokumenttyp deklariert den Wert 'x.xsd' des Attributs 'xsi:noNamespaceSchemaLocation' des Elements '%s'"},
        {"a default of the schema location the start tag states",
         "<!DOCTYPE %s [<!ATTLIST %s xsi:schemaLocation CDATA \"urn:x x.xsd\">]>", "",
         "Der Dokumenttyp deklariert den Wert 'urn:x x.xsd' des Attributs 'xsi:schemaLocation' des Elements '%s'"},
        {"an attribute declared without a value", "<!DOCTYPE %s [<!ATTLIST %s modus CDATA #IMPLIED>]>", "", nullptr},
        // The rule is the declaration's, not whether a processor applies it.
        {"a default for an element the file never uses", "<!DOCTYPE %s [<!ATTLIST unused a CDATA \"x\">]>", "",
         "Der Dokumenttyp deklariert den Wert 'x' des Attributs 'a' des Elements 'unused' (<!ATTLIST unused a CDATA "
         "\"x\">)"},
        {"a default for an attribute every tag states", "<!DOCTYPE %s [<!ATTLIST %s modus CDATA \"test\">]>", "",
         "Der Dokumenttyp deklariert den Wert 'test' des Attributs 'modus' des Elements '%s'"},
        {"an internal entity", "<!DOCTYPE %s [<!ENTITY e \"x\">]>", "", nullptr},
    });
}

// A document type that names a text outside the file (an external subset,
// an external parameter entity) is refused naming it: nothing is read.
TEST_F(LoadDocumentTypes, AnExternalSubsetOrParameterEntityIsRefusedNamingIt) {
    Run({
        {"an external subset", "<!DOCTYPE %s SYSTEM \"sub.dtd\">", "",
         "Der Dokumenttyp nennt die externe Teilmenge SYSTEM \"sub.dtd\", die nie gelesen wird"},
        {"a public external subset", "<!DOCTYPE %s PUBLIC \"-//Rechnova//DTD Test//EN\" \"sub.dtd\" []>", "",
         "Der Dokumenttyp nennt die externe Teilmenge PUBLIC \"-//Rechnova//DTD Test//EN\" \"sub.dtd\""},
        {"an external parameter entity", "<!DOCTYPE %s [<!ENTITY % ext SYSTEM \"sub.dtd\">]>", "",
         "Der Dokumenttyp deklariert die externe Parameter-Entität '<!ENTITY % ext SYSTEM \"sub.dtd\">'"},
        {"an internal parameter entity", "<!DOCTYPE %s [<!ENTITY % int \"<!ENTITY e 'x'>\"> %int;]>", "", nullptr},
    });
}

// ------------------------------------------------------------------ the version a file names

// The version comes from the location that the root start tag's
// xsi:schemaLocation pairs with the invoice namespace; nothing else counts.
TEST_F(LoadAsValidated, TheVersionComesFromTheRootsSchemaLocationOnly) {
    const std::string invoiceNs = "http://www.forum-datenaustausch.ch/invoice";
    const std::regex location("xsi:schemaLocation=\"[^\"]*\"");
    const std::regex xsiDeclaration("xmlns:xsi=\"[^\"]*\"");
    for (const Version& v : kVersions) {
        const std::string own = "generalInvoiceRequest_" + std::to_string(v.number) + ".xsd";
        const std::string other = v.number == 440 ? "generalInvoiceRequest_430.xsd" : "generalInvoiceRequest_440.xsd";
        const std::string text = WrittenText(v, Basic());
        ASSERT_FALSE(text.empty());
        const size_t rootAt = text.find("<", text.find("?>") + 2);
        auto beforeRoot = [&](const std::string& what) {
            std::string changed = text;
            changed.insert(rootAt, what + "\n");
            return changed;
        };
        auto withLocation = [&](const std::string& value) {
            return std::regex_replace(text, location, "xsi:schemaLocation=\"" + value + "\"",
                                      std::regex_constants::format_first_only);
        };
        const struct {
            const char* name;
            std::string text;
            std::string refusal;  // empty: loads as the file's own version
        } rows[] = {
            {"a processing instruction naming another version", beforeRoot("<?note " + other + "?>"), ""},
            {"a comment naming another version", beforeRoot("<!-- " + other + " -->"), ""},
            {"an entity naming another version", beforeRoot("<!DOCTYPE x [<!ENTITY e \"" + other + "\">]>"), ""},
            {"another namespace ending in .xsd first",
             std::regex_replace(text, location, "xmlns:old=\"urn:" + other + "\" $&", std::regex_constants::format_first_only),
             ""},
            {"the xmldsig pair listed first",
             withLocation("http://www.w3.org/2000/09/xmldsig# xmldsig-core-schema.xsd " + invoiceNs + " " + own), ""},
            {"line breaks and references in the pair", withLocation("&#10;" + invoiceNs + "&#9;\n path/to/" + own + " "),
             ""},
            {"the xsi prefix under another name",
             std::regex_replace(std::regex_replace(text, location, "s:schemaLocation=\"" + invoiceNs + " " + own + "\"",
                                                   std::regex_constants::format_first_only),
                                xsiDeclaration, "xmlns:s=\"http://www.w3.org/2001/XMLSchema-instance\"",
                                std::regex_constants::format_first_only),
             ""},
            {"no pair for the invoice namespace",
             withLocation("http://www.w3.org/2000/09/xmldsig# xmldsig-core-schema.xsd"),
             "nicht gefunden: ein Ort, den xsi:schemaLocation des Wurzelelements dem Namensraum "
             "'http://www.forum-datenaustausch.ch/invoice' zuordnet; ergänzen Sie xsi:schemaLocation"},
            {"no schema location",
             std::regex_replace(text, location, "", std::regex_constants::format_first_only),
             "nicht gefunden: das Attribut xsi:schemaLocation"},
            {"no schema location: the form to add",
             std::regex_replace(text, location, "", std::regex_constants::format_first_only),
             "; ergänzen Sie xsi:schemaLocation=\"" + invoiceNs + " generalInvoiceRequest_450.xsd\", _440 oder _430 ebenso)"},
            {"a location with a query", withLocation(invoiceNs + " " + own + "?v=1"), ""},
            {"a location with a fragment", withLocation(invoiceNs + " https://example.org/xsd/" + own + "#top"), ""},
            {"a location with a query and a fragment", withLocation(invoiceNs + " " + own + "?v=1#x"), ""},
            {"a location whose query holds a path", withLocation(invoiceNs + " " + own + "?from=a/b.xsd#c/d"), ""},
            {"a location as a Windows path", withLocation(invoiceNs + " C:\\Schemas\\" + own), ""},
            {"a location as a file URL with an escaped blank", withLocation(invoiceNs + " file:///C:/My%20Schemas/" + own), ""},
            {"a location given twice alike", withLocation(invoiceNs + " " + own + " " + invoiceNs + " " + own),
             "ordnet dem Namensraum '" + invoiceNs + "' mehrere Orte zu: '" + own + "', '" + own + "'; nennen Sie nur einen)"},
            {"two locations for the invoice namespace", withLocation(invoiceNs + " " + other + " " + invoiceNs + " " + own),
             "wird nicht als generalInvoiceRequest-XML-Datei gelesen (xsi:schemaLocation des Wurzelelements ordnet dem "
             "Namensraum '" + invoiceNs + "' mehrere Orte zu: '" + other + "', '" + own + "'; nennen Sie nur einen)"},
            {"three locations for the invoice namespace",
             withLocation(invoiceNs + " " + own + "?v=1 " + invoiceNs + " " + other + " " + invoiceNs + " " + own),
             "ordnet dem Namensraum '" + invoiceNs + "' mehrere Orte zu: '" + own + "?v=1', '" + other + "', '" + own +
                 "'; nennen Sie nur einen)"},
            {"a 4.10 location", withLocation(invoiceNs + " generalInvoiceRequest_410.xsd"),
             "generalInvoiceRequest-XML-Datei gelesen: Die Datei nennt die Version 4.10, ihr Absender steht aber in "
             "<transport from=\""},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            const std::string file = WriteRootFile("named_" + std::to_string(v.number) + ".xml", row.text);
            const SchemaVerdict verdict = SchemaPeer(file, v.number);
            ASSERT_TRUE(verdict.valid) << verdict.output;
            CComObject<CRechnova>* reader = NewManager();
            Bstr input(rechnova::sys::FromUtf8(file));
            Bstr schema;
            ComPtr<IGeneralInvoiceRequest> request;
            ComPtr<IGeneralInvoiceResult> result;
            VARIANT_BOOL status = VARIANT_FALSE;
            const HRESULT hr = reader->LoadXML(input.get(), schema.put(), request.put(), result.put(), &status);
            const std::string abort = U(AbortText(static_cast<IRechnova*>(reader)));
            if (row.refusal.empty()) {
                EXPECT_EQ(hr, S_OK) << abort;
                EXPECT_EQ(U(schema.get() ? std::wstring(schema.get()) : std::wstring()), own);
                continue;
            }
            EXPECT_EQ(hr, 501 + 513) << abort;
            EXPECT_NE(abort.find(row.refusal), std::string::npos) << abort;
            // A file that the scan does not read is not called no request file.
            EXPECT_EQ(abort.find("ist keine"), std::string::npos) << abort;
        }
    }
}

// ------------------------------------------------------------------ a service's numbers

// The value of `name` in a start tag's text; empty when it has none.
std::string AttributeIn(const std::string& tag, const std::string& name) {
    std::smatch m;
    return std::regex_search(tag, m, std::regex(" " + name + "=\"([^\"]*)\"")) ? m[1].str() : std::string();
}

// The start tag with the first value of `name` (which it states) replaced by `value`.
std::string WithValue(const std::string& tag, const std::string& name, const std::string& value) {
    const std::regex attribute(" " + name + "=\"[^\"]*\"");
    EXPECT_TRUE(std::regex_search(tag, attribute)) << tag;
    return std::regex_replace(tag, attribute, " " + name + "=\"" + value + "\"", std::regex_constants::format_first_only);
}

// The first service start tag that states a quantity and an amount.
const char* const kServiceTag = "<[a-z]*:?(service|service_ex|record_[a-z]+) [^>]*quantity=[^>]*amount=[^>]*>";

// Basic() written in the version, and its first service start tag in it.
void LoadAsValidated::WriteWithServiceTag(const Version& v, std::string& text, std::smatch& tag) {
    text = WrittenText(v, Basic());
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(std::regex_search(text, tag, std::regex(kServiceTag)));
}

// A number of a service that is not finite is refused naming the service
// (tariff::code and record_id) and the value as written, whatever number it is.
TEST_F(LoadAsValidated, ANonFiniteServiceNumberIsRefusedNamingTheService) {
    for (const Version& v : kVersions) {
        std::string text;
        std::smatch tag;
        ASSERT_NO_FATAL_FAILURE(WriteWithServiceTag(v, text, tag));
        const std::string service = AttributeIn(tag[0].str(), "tariff_type") + "::" + AttributeIn(tag[0].str(), "code") +
                                    " (record_id " + AttributeIn(tag[0].str(), "record_id") + ")";
        for (const char* attribute : {"quantity", "amount"}) {
            for (const char* value : {"NaN", "INF", "-INF"}) {
                SCOPED_TRACE(std::string(v.name) + ", " + attribute + "=" + value);
                std::string changed = tag[0].str();
                changed = std::regex_replace(changed, std::regex(" " + std::string(attribute) + "=\"[^\"]*\""),
                                             " " + std::string(attribute) + "=\"" + value + "\"",
                                             std::regex_constants::format_first_only);
                const std::string file = WriteRootFile(
                    "nonfinite.xml", text.substr(0, tag.position(0)) + changed + text.substr(tag.position(0) + tag.length(0)));
                ASSERT_TRUE(SchemaPeer(file, v.number).valid);
                CComObject<CRechnova>* reader = NewManager();
                std::wstring abort;
                EXPECT_EQ(Load(reader, file, &abort), 113 + 513);
                const std::string named = "Der Wert '" + std::string(value) + "' von '" + attribute +
                                          "' in der Leistung " + service + " ist keine endliche Zahl.";
                EXPECT_NE(U(abort).find(named), std::string::npos) << U(abort) << "\n" << named;
            }
        }
    }
}

// A figure of a service on the service road that the load does not keep as
// stated goes to the session log naming the service, one line: an amount
// with a third decimal (rounded to the cent), an external factor that the
// written file leaves out (within 1e-7 of 1, which its absence stands for),
// and one that does not give the stated amount (fitted to it).
TEST_F(LoadAsValidated, AServiceAmountNotKeptAsStatedIsLogged) {
    const struct {
        const char* name;
        const char* figure;
        const char* stated;  // null: the amount with a third decimal 4
        const char* kept;    // null: the amount as written
    } rows[] = {
        {"an amount of three decimals", "amount", nullptr, nullptr},
        {"an external factor a hundred-millionth above 1", "external_factor", "1.00000001", "1"},
        {"an external factor a hundred-millionth below 1", "external_factor", "0.99999999", "1"},
        {"an external factor that does not give the amount", "external_factor", "0.98", "1"},
        // At the bound: 1 + 1e-7 is written as stated, with no line; 1 - 1e-7 lies within it as a double.
        {"an external factor of 1 + 1e-7", "external_factor", "1.0000001", "1.0000001"},
        {"an external factor of 1 - 1e-7", "external_factor", "0.9999999", "1"},
    };
    for (const Version& v : kVersions) {
        std::string text;
        std::smatch tag;
        ASSERT_NO_FATAL_FAILURE(WriteWithServiceTag(v, text, tag));
        const std::string amount = AttributeIn(tag[0].str(), "amount");
        ASSERT_NE(amount.find('.'), std::string::npos) << amount;
        ASSERT_EQ(amount.size() - amount.find('.'), 3u) << amount;  // two decimals
        ASSERT_EQ(AttributeIn(tag[0].str(), "external_factor"), "");  // a factor of 1 is left out
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            const std::string stated = row.stated != nullptr ? row.stated : amount + "4";
            const std::string kept = row.kept != nullptr ? row.kept : amount;
            std::string changed = std::regex_replace(tag[0].str(), std::regex(" " + std::string(row.figure) + "=\"[^\"]*\""), "");
            changed.insert(changed.find(' '), " " + std::string(row.figure) + "=\"" + stated + "\"");
            CComObject<CRechnova>* reader = nullptr;
            const std::string log = LoadChanged(v, text, tag, changed, reader);
            ASSERT_NE(reader, nullptr);
            const std::string line = "service of the loaded file: " + AttributeIn(tag[0].str(), "tariff_type") + "::" +
                                     AttributeIn(tag[0].str(), "code") + " (record_id " +
                                     AttributeIn(tag[0].str(), "record_id") + ") " + row.figure + " " + stated +
                                     " stated, " + kept + " kept";
            if (kept == stated) {
                EXPECT_EQ(log.find("service of the loaded file:"), std::string::npos) << log;
            } else {
                EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
                EXPECT_EQ(log.find("service of the loaded file:", log.find(line) + 1), std::string::npos) << log;
            }
            // The written file carries what was kept.
            const std::string written = Write(reader, v);
            ASSERT_FALSE(written.empty());
            std::smatch again;
            const std::string writtenText = ReadFileText(written);
            ASSERT_TRUE(std::regex_search(writtenText, again, std::regex(kServiceTag)));
            const std::string writtenFigure = AttributeIn(again[0].str(), row.figure);
            EXPECT_EQ(writtenFigure.empty() ? std::string("1") : writtenFigure, kept) << again[0].str();
        }
    }
}

// ------------------------------------------------------------------ a file from outside

// xmllint's verdict with the entities of the document type substituted
// (--noent), as a processor that expands them reads the file.
SchemaVerdict SchemaPeerWithEntities(const std::string& file, int version) {
    const std::string schema = RECHNOVA_LIB_DIR "/generalInvoiceRequest_" + std::to_string(version) + ".xsd";
    const ShellOutcome outcome =
        Shell("xmllint --noout --nonet --noent --schema " + ShellQuote(schema) + " " + ShellQuote(file));
    return {outcome.status == 0, outcome.output};
}

// The names of the entries of a folder.
std::set<std::string> FolderNames(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string Utf16(const std::string& utf8, bool little) { return InCodeUnits(utf8, 2, little); }
std::string Utf32(const std::string& utf8, bool little = true) { return InCodeUnits(utf8, 4, little); }

// The text in ISO-8859-1 (every character of the written files is below U+0100).
std::string Latin1(const std::string& utf8) {
    std::string out;
    for (const wchar_t c : rechnova::sys::FromUtf8(utf8)) out += static_cast<char>(c & 0xFF);
    return out;
}

// A byte-order mark decides the encoding: a declaration that names another
// one is refused before any parser reads the text, naming the mark, the
// declaration and its line; a mark and a declaration that agree load, and
// the city keeps its "ü" when written again.
TEST_F(LoadAsValidated, AByteOrderMarkDecidesTheEncoding) {
    const std::string kUtf8Mark = "\xEF\xBB\xBF";
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";
    for (const Version& v : kVersions) {
        std::string text = WrittenText(v, Basic());
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.compare(0, declaration.size(), declaration), 0) << text.substr(0, 80);
        text = std::regex_replace(text, std::regex("(<[a-z]*:?city>)[^<]*"), "$1Z\xC3\xBCrich",
                                  std::regex_constants::format_first_only);
        auto declaring = [&](const std::string& encoding) {
            return ReplaceFirst(text, " encoding=\"UTF-8\"", encoding.empty() ? "" : " encoding=\"" + encoding + "\"");
        };
        auto named = [](const std::string& encoding) {
            return "<?xml version=\"1.0\" encoding=\"" + encoding + "\" standalone=\"no\"?> nennt die Codierung '" +
                   encoding + "'";
        };
        const std::string undeclared = text.substr(text.find('<', declaration.size()));
        // The city's first letter as a low surrogate alone.
        std::string loneSurrogate = Utf16(declaring("UTF-16"), true);
        const size_t city = loneSurrogate.find(Utf16("Z\xC3\xBCrich", true));
        ASSERT_NE(city, std::string::npos);
        loneSurrogate.replace(city, 2, "\x00\xDC", 2);
        // What the UTF-8 file writes: a UTF-16 file is written as its UTF-8 twin.
        std::string twinWritten;
        {
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            ASSERT_EQ(Load(reader, WriteRootFile("twin_" + std::to_string(v.number) + ".xml", text), &abort), S_OK)
                << U(abort);
            const std::string written = Write(reader, v);
            ASSERT_FALSE(written.empty());
            twinWritten = ReadFileText(written);
        }
        // A remedy the engine takes: UTF-8, or UTF-16 declared as its mark states it.
        const std::string kWideRemedy = "; speichern Sie die Datei als UTF-8, oder als UTF-16 mit ihrer "
                                        "Byte-Reihenfolge-Marke und encoding=\"UTF-16\" in der Deklaration.";
        const struct {
            const char* name;
            std::string bytes;
            std::string refusal;       // empty: loads
            bool peerRefuses = false;  // refused by xmllint too
        } rows[] = {
            {"UTF-8 mark, UTF-8 declared", kUtf8Mark + text, ""},
            {"UTF-8 mark, no encoding declared", kUtf8Mark + declaring(""), ""},
            {"UTF-8 mark, utf8 declared", kUtf8Mark + declaring("utf8"), ""},
            {"no mark, ISO-8859-1 declared", Latin1(declaring("ISO-8859-1")), ""},
            {"UTF-8 mark, ISO-8859-1 declared", kUtf8Mark + declaring("ISO-8859-1"),
             "Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber "
             "ihre Deklaration " + named("ISO-8859-1") + "; schreiben Sie encoding=\"UTF-8\" in die Deklaration, oder "
             "speichern Sie die Datei in ISO-8859-1 ohne die Marke."},
            {"UTF-8 mark, UTF-16 declared", kUtf8Mark + declaring("UTF-16"),
             "Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber ihre Deklaration " +
                 named("UTF-16") + "; schreiben Sie encoding=\"UTF-8\" in die Deklaration, oder speichern Sie die Datei "
                 "als UTF-16 mit ihrer Byte-Reihenfolge-Marke."},
            {"UTF-8 mark, UCS-2 declared", kUtf8Mark + declaring("UCS-2"),
             "Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber ihre Deklaration " +
                 named("UCS-2") + "; schreiben Sie encoding=\"UTF-8\" in die Deklaration, oder speichern Sie die Datei "
                 "als UTF-16 mit ihrer Byte-Reihenfolge-Marke."},
            {"UTF-16 mark (little endian), UTF-16BE declared", "\xFF\xFE" + Utf16(declaring("UTF-16BE"), true),
             "Byte-Reihenfolge-Marke von UTF-16 (FF FE), die ihre Codierung bestimmt, aber ihre Deklaration " +
                 named("UTF-16BE") + kWideRemedy,
             true},
            {"UTF-16 mark (big endian), UTF-16LE declared", "\xFE\xFF" + Utf16(declaring("UTF-16LE"), false),
             "Byte-Reihenfolge-Marke von UTF-16 (FE FF), die ihre Codierung bestimmt, aber ihre Deklaration " +
                 named("UTF-16LE") + kWideRemedy,
             true},
            {"UTF-16 mark (big endian), UTF-16BE declared", "\xFE\xFF" + Utf16(declaring("UTF-16BE"), false), ""},
            {"UTF-16 mark (little endian), UTF-8 declared", "\xFF\xFE" + Utf16(text, true),
             "Byte-Reihenfolge-Marke von UTF-16 (FF FE), die ihre Codierung bestimmt, aber ihre Deklaration " + named("UTF-8")},
            {"UTF-16 mark (big endian), ISO-8859-1 declared", "\xFE\xFF" + Utf16(declaring("ISO-8859-1"), false),
             "Byte-Reihenfolge-Marke von UTF-16 (FE FF), die ihre Codierung bestimmt, aber ihre Deklaration " + named("ISO-8859-1")},
            {"UTF-16 mark (little endian), UTF-16 declared", "\xFF\xFE" + Utf16(declaring("UTF-16"), true), ""},
            {"UTF-16 mark (big endian), UTF-16 declared", "\xFE\xFF" + Utf16(declaring("UTF-16"), false), ""},
            {"UTF-16 mark (little endian), UTF-16LE declared", "\xFF\xFE" + Utf16(declaring("UTF-16LE"), true), ""},
            {"UTF-16 mark (little endian), utf-16le declared", "\xFF\xFE" + Utf16(declaring("utf-16le"), true), ""},
            {"UTF-16 mark (big endian), utf-16be declared", "\xFE\xFF" + Utf16(declaring("utf-16be"), false), ""},
            {"UTF-16 mark (little endian), UTF16 declared", "\xFF\xFE" + Utf16(declaring("UTF16"), true), ""},
            {"UTF-16 mark (little endian), UTF-16 declared in single quotes",
             "\xFF\xFE" + Utf16(ReplaceFirst(text, " encoding=\"UTF-8\"", " encoding='UTF-16'"), true), ""},
            // UCS-2 names UTF-16's code units: read as its mark states.
            {"UTF-16 mark (little endian), UCS-2 declared", "\xFF\xFE" + Utf16(declaring("UCS-2"), true), ""},
            {"UTF-16 mark (little endian), no declaration", "\xFF\xFE" + Utf16(undeclared, true), ""},
            {"UTF-16 mark (big endian), no declaration", "\xFE\xFF" + Utf16(undeclared, false), ""},
            {"UTF-16 mark (little endian), a lone surrogate in a text", "\xFF\xFE" + loneSurrogate, "ein tiefes Surrogat ohne sein hohes"},
            {"UTF-32 mark (little endian), UTF-32 declared", "\xFF\xFE" + std::string(2, '\0') + Utf32(declaring("UTF-32")),
             "Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-32 (FF FE 00 00), einer Codierung, in der "
             "Rechnungsdateien nicht gelesen werden; speichern Sie die Datei als UTF-8."},
            {"UTF-32 mark (big endian), UTF-32 declared", std::string(2, '\0') + "\xFE\xFF" + Utf32(declaring("UTF-32"), false),
             "Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-32 (00 00 FE FF), einer Codierung, in der "
             "Rechnungsdateien nicht gelesen werden; speichern Sie die Datei als UTF-8."},
            {"UTF-16 without a mark, UTF-16 declared", Utf16(declaring("UTF-16"), true),
             "Die Datei ist in UTF-16 oder UTF-32 ohne Byte-Reihenfolge-Marke geschrieben."},
            {"UTF-8 mark, ISO-8859-1 in single quotes with blanks",
             kUtf8Mark + ReplaceFirst(text, " encoding=\"UTF-8\"", " encoding = 'ISO-8859-1'"),
             "Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber ihre Deklaration"},
            {"UTF-8 mark, ISO-8859-1 declared after a line break in the declaration",
             kUtf8Mark + ReplaceFirst(declaring("ISO-8859-1"), "<?xml version", "<?xml\n version"),
             "Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber ihre Deklaration"},
            {"UTF-8 mark, ISO-8859-1 declared after a tab in the declaration",
             kUtf8Mark + ReplaceFirst(declaring("ISO-8859-1"), "<?xml version", "<?xml\tversion"),
             "Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber ihre Deklaration"},
            {"UTF-8 mark, windows-1252 declared", kUtf8Mark + declaring("windows-1252"),
             "Byte-Reihenfolge-Marke von UTF-8 (EF BB BF), die ihre Codierung bestimmt, aber ihre Deklaration " +
                 named("windows-1252")},
            {"UTF-8 mark, UTF-8 declared in single quotes", kUtf8Mark + ReplaceFirst(text, " encoding=\"UTF-8\"", " encoding='utf-8'"),
             ""},
            {"UTF-32 mark (little endian), UTF-8 declared", "\xFF\xFE" + std::string(2, '\0') + Utf32(text),
             "Byte-Reihenfolge-Marke von UTF-32 (FF FE 00 00), die ihre Codierung bestimmt, aber ihre Deklaration " +
                 named("UTF-8")},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            const std::string file = WriteRootFile("marked_" + std::to_string(v.number) + ".xml", row.bytes);
            CComObject<CRechnova>* reader = NewManager();
            const std::set<std::string> stagedBefore = FolderNames(reader->GetWorkingDir());
            std::wstring abort;
            const HRESULT hr = Load(reader, file, &abort);
            if (row.refusal.empty()) {
                const SchemaVerdict verdict = SchemaPeer(file, v.number);
                ASSERT_TRUE(verdict.valid) << verdict.output;
                ASSERT_EQ(hr, S_OK) << U(abort);
                const std::string written = Write(reader, v);
                ASSERT_FALSE(written.empty());
                EXPECT_EQ(XPathString(written, "(//*[local-name()='city'])[1]"), "Z\xC3\xBCrich");
                if (row.bytes.compare(0, 2, "\xFF\xFE") == 0 || row.bytes.compare(0, 2, "\xFE\xFF") == 0) {
                    EXPECT_EQ(ReadFileText(written), twinWritten);
                }
                continue;
            }
            EXPECT_EQ(hr, 113 + 513) << U(abort);
            EXPECT_NE(U(abort).find(row.refusal), std::string::npos) << U(abort);
            if (row.peerRefuses) {
                EXPECT_FALSE(SchemaPeer(file, v.number).valid);
            }
            // Nothing of the refused file is staged in the working folder.
            EXPECT_EQ(FolderNames(reader->GetWorkingDir()), stagedBefore);
            if (row.refusal.find("Byte-Reihenfolge-Marke") != std::string::npos) {
                EXPECT_NE(U(abort).find("line: '1'"), std::string::npos) << U(abort);
            }
        }
    }
}

// In process, as out of process, over REST and in RechnovaTest (each road's own test takes the
// same rows): a UTF-16 file loads and is written as its UTF-8 twin, a UTF-32 one is refused with
// its code and text, a storno follow-up flag stated false is written as loaded, a value not
// written and a prepaid amount with a part of a cent are named by the session log as stated.
TEST_F(LoadAsValidated, TheFilesEveryRoadLoadsAnswerInProcessAsOnEveryRoad) {
    const Version& v = kVersions[0];
    const std::string twinFile = WriteRootFile("road_twin.xml", LoadRoadTwin(RECHNOVA_SAMPLE_DIR));
    ASSERT_TRUE(SchemaPeer(twinFile, v.number).valid);
    std::string twinWritten;
    {
        CComObject<CRechnova>* reader = NewManager();
        std::wstring abort;
        ASSERT_EQ(Load(reader, twinFile, &abort), S_OK) << U(abort);
        const std::string written = Write(reader, v);
        ASSERT_FALSE(written.empty());
        twinWritten = ReadFileText(written);
    }
    int n = 0;
    for (const LoadRoadFile& row : LoadRoadFiles(RECHNOVA_SAMPLE_DIR)) {
        const std::string file = WriteRootFile("road" + std::to_string(++n) + ".xml", row.bytes);
        if (row.refusal == 0) {
            EXPECT_TRUE(SchemaPeer(file, v.number).valid) << row.name;
        }
        LoadRoadAnswer answer;
        const size_t logBefore = ReadFileText(SessionLogFile()).size();
        CComObject<CRechnova>* reader = NewManager();
        std::wstring abort;
        answer.code = Load(reader, file, &abort);
        answer.abort = U(abort);
        answer.log = ReadFileText(SessionLogFile()).substr(logBefore);
        if (answer.code == S_OK) answer.writtenFile = Write(reader, v);
        ExpectLoadRoadAnswer(row, answer, twinWritten);
    }
}

// An entity reference in an element's text is refused before the schema
// validator runs, naming the element and the entity (an external one as
// never read); one in an attribute value loads as xmllint --noent reads it.
// No text of the XML library's internals reaches the caller.
TEST_F(LoadAsValidated, AnEntityInElementTextIsRefusedNamingTheElementAndTheEntity) {
    for (const Version& v : kVersions) {
        const std::string text = WrittenText(v, Basic());
        ASSERT_FALSE(text.empty());
        const size_t rootAt = text.find("<", text.find("?>") + 2);
        const std::string root = text.substr(rootAt + 1, text.find_first_of(" >", rootAt) - rootAt - 1);
        std::smatch city;
        ASSERT_TRUE(std::regex_search(text, city, std::regex("<([a-z]*:?)city>([^<]*)<")));
        std::smatch name;
        ASSERT_TRUE(std::regex_search(text, name, std::regex(" name=\"([^\"&<]+)\"")));
        auto withDoctype = [&](const std::string& subset, const std::string& from, const std::string& to) {
            std::string changed = ReplaceFirst(text, from, to);
            changed.insert(rootAt, "<!DOCTYPE " + root + " [" + subset + "]>\n");
            return changed;
        };
        std::smatch zip;
        ASSERT_TRUE(std::regex_search(text, zip, std::regex("(<([a-z]*:?)zip[^>]*>)[^<]*<")));
        const std::string zipElement = zip[2].str() + "zip";
        const std::string cityElement = city[1].str() + "city";
        const std::string cityTag = "<" + cityElement + ">" + city[2].str() + "<";
        const struct {
            const char* name;
            std::string text;
            std::string refusal;  // empty: loads
        } rows[] = {
            {"an internal entity in element text",
             withDoctype("<!ENTITY city \"Unbekannt\">", cityTag, "<" + cityElement + ">&city;<"),
             "Das Element '" + cityElement + "' enthält in seinem Text den Entitätsverweis '&city;', wo keine Entität "
             "erweitert wird; schreiben Sie an seiner Stelle den Text, für den er steht."},
            {"an internal entity in a zip's text, beside its attributes",
             withDoctype("<!ENTITY zip \"8001\">", zip[0].str(), zip[1].str() + "&zip;<"),
             "Das Element '" + zipElement + "' enthält in seinem Text den Entitätsverweis '&zip;'"},
            {"an internal entity after text in element text",
             withDoctype("<!ENTITY city \"Unbekannt\">", cityTag, "<" + cityElement + ">Ober&city;<"),
             "Das Element '" + cityElement + "' enthält in seinem Text den Entitätsverweis '&city;'"},
            {"an external entity in element text",
             withDoctype("<!ENTITY ext SYSTEM \"city.txt\">", cityTag, "<" + cityElement + ">&ext;<"),
             "Das Element '" + cityElement + "' verweist auf die externe Entität '&ext;', die nie gelesen wird; schreiben "
             "Sie an ihrer Stelle den Text, für den sie steht."},
            {"an internal entity in an attribute value",
             withDoctype("<!ENTITY n \"" + name[1].str() + "\">", name[0].str(), " name=\"&n;\""), ""},
            {"an internal entity standing for another in element text",
             withDoctype("<!ENTITY inner \"Unbekannt\"><!ENTITY city \"&inner;\">", cityTag,
                         "<" + cityElement + ">&city;<"),
             "Das Element '" + cityElement + "' enthält in seinem Text den Entitätsverweis '&city;'"},
            {"an internal entity standing for the element itself",
             withDoctype("<!ENTITY town \"<" + cityElement + " xmlns" + (city[1].length() > 0 ? ":" + city[1].str().substr(0, city[1].length() - 1) : std::string()) +
                         "='http://www.forum-datenaustausch.ch/invoice'>Unbekannt</" + cityElement + ">\">",
                         cityTag.substr(0, cityTag.size() - 1) + "</" + cityElement + ">", "&town;"),
             "den Entitätsverweis '&town;'"},
            {"an internal entity standing for another in an attribute value",
             withDoctype("<!ENTITY m \"" + name[1].str() + "\"><!ENTITY n \"&m;\">", name[0].str(), " name=\"&n;\""), ""},
            {"an entity declared and not used", withDoctype("<!ENTITY city \"Unbekannt\">", "", ""), ""},
            {"a predefined entity in element text", withDoctype("", cityTag, "<" + cityElement + ">B&amp;B<"), ""},
            {"a character reference in element text", withDoctype("", cityTag, "<" + cityElement + ">Sion&#233;<"),
             ""},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            const std::string file = WriteRootFile("entity_" + std::to_string(v.number) + ".xml", row.text);
            if (row.refusal.find("externe Entität") == std::string::npos) {
                const SchemaVerdict verdict = SchemaPeerWithEntities(file, v.number);
                ASSERT_TRUE(verdict.valid) << verdict.output;
            }
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            const HRESULT hr = Load(reader, file, &abort);
            EXPECT_EQ(U(abort).find("xmlSchema"), std::string::npos) << U(abort);
            EXPECT_EQ(U(abort).find("Internal error"), std::string::npos) << U(abort);
            if (row.refusal.empty()) {
                ASSERT_EQ(hr, S_OK) << U(abort);
                const std::string written = Write(reader, v);
                ASSERT_FALSE(written.empty());
                EXPECT_EQ(ReadFileText(written).find(name[0].str()) != std::string::npos, true);
                continue;
            }
            EXPECT_EQ(hr, 113 + 513) << U(abort);
            EXPECT_NE(U(abort).find(row.refusal), std::string::npos) << U(abort);
        }
    }
}


// A number of the balance, of its vat element or of a VAT line that is no
// finite number is refused quoting the value as written and naming its
// element (a VAT line by its rate as written), as a service's number is.
TEST_F(LoadAsValidated, ANonFiniteBalanceOrVatNumberIsRefusedNamingItsElement) {
    const struct {
        const char* name;
        const char* tag;        // the start tag's pattern
        const char* attribute;  // the attribute given the value
        const char* value;
        const char* owner;      // the element as the refusal names it; "%r" the line's rate as written
        bool payant = false;    // the 4.50 file of a tiers payant invoice (a balance type of its own there)
    } rows[] = {
        {"tiers payant balance amount INF", "<[a-z]*:?balance [^>]*>", "amount", "INF", " im Element balance", true},
        {"tiers payant balance amount due 1e400", "<[a-z]*:?balance [^>]*>", "amount_due", "1e400", " im Element balance", true},
        {"tiers payant balance amount obligations NaN", "<[a-z]*:?balance [^>]*>", "amount_obligations", "NaN",
         " im Element balance", true},
        {"tiers payant VAT line amount -INF", "<[a-z]*:?vat_rate [^>]*>", "amount", "-INF",
         " in der MWST-Zeile mit vat_rate '%r'", true},
        {"balance amount beyond the double", "<[a-z]*:?balance [^>]*>", "amount", "1e400", " im Element balance"},
        {"balance amount due -INF", "<[a-z]*:?balance [^>]*>", "amount_due", "-INF", " im Element balance"},
        {"balance amount due NaN", "<[a-z]*:?balance [^>]*>", "amount_obligations", "NaN", " im Element balance"},
        {"vat element's vat INF", "<[a-z]*:?vat [^>]*>", "vat", "INF", " im Element balance/vat"},
        {"VAT line amount INF", "<[a-z]*:?vat_rate [^>]*>", "amount", "INF", " in der MWST-Zeile mit vat_rate '%r'"},
        {"VAT line vat -1e999", "<[a-z]*:?vat_rate [^>]*>", "vat", "-1e999", " in der MWST-Zeile mit vat_rate '%r'"},
        {"VAT line vat NaN", "<[a-z]*:?vat_rate [^>]*>", "vat", "NaN", " in der MWST-Zeile mit vat_rate '%r'"},
    };
    const std::vector<InvoiceCase>& invoices = CompleteInvoices();
    const auto payant = std::find_if(invoices.begin(), invoices.end(),
                                     [](const InvoiceCase& c) { return c.tiers == enTiersPayant; });
    ASSERT_NE(payant, invoices.end());
    for (const Version& v : kVersions) {
        const std::string garantText = WrittenText(v, Basic());
        ASSERT_FALSE(garantText.empty());
        const std::string payantText = v.number == 450 ? WrittenText(v, *payant) : std::string();
        for (const auto& row : rows) {
            if (row.payant && v.number != 450) continue;
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            const std::string& text = row.payant ? payantText : garantText;
            if (row.payant) {
                ASSERT_NE(text.find("tiers_payant"), std::string::npos);
            }
            std::smatch tag;
            ASSERT_TRUE(std::regex_search(text, tag, std::regex(row.tag)));
            const std::string changed = WithValue(tag[0].str(), row.attribute, row.value);
            const std::string file = WriteRootFile(
                "nonfinite.xml", text.substr(0, tag.position(0)) + changed + text.substr(tag.position(0) + tag.length(0)));
            const SchemaVerdict verdict = SchemaPeer(file, v.number);
            ASSERT_TRUE(verdict.valid) << verdict.output;
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            EXPECT_EQ(Load(reader, file, &abort), 113 + 513);
            std::string owner = row.owner;
            const size_t rate = owner.find("%r");
            if (rate != std::string::npos) owner.replace(rate, 2, AttributeIn(tag[0].str(), "vat_rate"));
            const std::string named = "Der Wert '" + std::string(row.value) + "' von '" + row.attribute + "'" +
                                      owner + " ist keine endliche Zahl.";
            EXPECT_NE(U(abort).find(named), std::string::npos) << U(abort) << "\n" << named;
        }
    }
}


// A figure of the balance, of its vat element or of a VAT line stated as
// negative zero loads as zero: the written file carries no negative zero,
// and a stated figure the load replaces by the computed one has its line
// in the session log.
TEST_F(LoadAsValidated, ANegativeZeroOfTheBalanceOrVatLoadsAsZero) {
    const struct {
        const char* tag;        // the start tag's pattern
        const char* attribute;
        bool line;              // the VAT line's figure: its log line names the line by its rate
    } rows[] = {
        {"<[a-z]*:?balance [^>]*>", "amount", false},
        {"<[a-z]*:?balance [^>]*>", "amount_due", false},
        {"<[a-z]*:?balance [^>]*>", "amount_obligations", false},
        {"<[a-z]*:?vat [^>]*>", "vat", false},
        {"<[a-z]*:?vat_rate [^>]*>", "amount", true},
        {"<[a-z]*:?vat_rate [^>]*>", "vat", true},
    };
    for (const Version& v : kVersions) {
        const std::string text = WrittenText(v, Basic());
        ASSERT_FALSE(text.empty());
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.tag + " " + row.attribute);
            std::smatch tag;
            ASSERT_TRUE(std::regex_search(text, tag, std::regex(row.tag)));
            const std::string changed = WithValue(tag[0].str(), row.attribute, "-0.00");
            CComObject<CRechnova>* reader = nullptr;
            const std::string log = LoadChanged(v, text, tag, changed, reader);
            ASSERT_NE(reader, nullptr);
            const std::string again = RewrittenTag(v, reader, row.tag);
            const std::string kept = AttributeIn(again, row.attribute);
            ASSERT_FALSE(kept.empty()) << again;
            EXPECT_NE(kept[0], '-') << again;
            const std::string line = "balance of the loaded file: " +
                                     (row.line ? "vat_rate " + AttributeIn(changed, "vat_rate") + " " : std::string()) +
                                     row.attribute + " ";
            if (std::stod(kept) != 0) {
                EXPECT_NE(log.find(line + "0.00 stated, " + kept + " computed"), std::string::npos) << log;
            } else {
                EXPECT_EQ(log.find(line), std::string::npos) << log;
            }
        }
    }
}


// A 4.50 file from another program with extended services: its QR reference
// goes to an ordinary IBAN and its addresses name the country "NDF", which
// GetXML refuses to write again, so a QR-IBAN and "CH" stand in their places.
std::string ServiceExSampleText() {
    std::string text = ReadFileText(std::string(RECHNOVA_SAMPLE_DIR) + "/elexis_450_tg_mvg_qr.xml");
    for (size_t at = text.find("CH5800791123000889012"); at != std::string::npos; at = text.find("CH5800791123000889012", at))
        text.replace(at, 21, "CH4431999123000889012");
    for (size_t at = text.find("countrycode=\"NDF\""); at != std::string::npos; at = text.find("countrycode=\"NDF\"", at))
        text.replace(at, 17, "countrycode=\"CH\"");
    return text;
}

// Every figure of an extended service that the load does not keep as the
// file states it has its line in the session log, whichever figure caused
// the change: what GetXML writes again is the judge of what was kept.
TEST_F(LoadAsValidated, EveryServiceFigureNotKeptAsStatedIsLogged) {
    const char* const figures[] = {"amount_mt", "amount_tt", "amount", "quantity", "unit_mt", "unit_tt",
                                   "unit_factor_mt", "unit_factor_tt", "scale_factor_mt", "scale_factor_tt",
                                   "external_factor_mt", "external_factor_tt"};
    const struct {
        const char* name;
        std::vector<const char*> changed;  // figures given a third decimal 5
        std::vector<std::pair<const char*, const char*>> stated = {};  // figures given these values
    } rows[] = {
        {"a quantity of many decimals", {}, {{"quantity", "1.123456789"}}},
        {"a medical unit of many decimals", {}, {{"unit_mt", "9.123456789"}}},
        {"a factor of many decimals", {}, {{"unit_factor_mt", "0.987654321"}}},
        {"a scale factor of many decimals", {}, {{"scale_factor_tt", "0.123456789"}}},
        {"a medical external factor a hundred-millionth above 1", {}, {{"external_factor_mt", "1.00000001"}}},
        {"a technical external factor a hundred-millionth below 1", {}, {{"external_factor_tt", "0.99999999"}}},
        {"a medical external factor of 1 + 1e-7", {}, {{"external_factor_mt", "1.0000001"}}},
        {"a technical external factor of 1 - 1e-7", {}, {{"external_factor_tt", "0.9999999"}}},
        {"a medical external factor of negative zero", {}, {{"external_factor_mt", "-0"}}},
        {"a technical amount of negative zero", {}, {{"amount_tt", "-0.00"}}},
        {"the medical amount", {"amount_mt"}},
        {"the technical amount", {"amount_tt"}},
        {"the amount", {"amount"}},
        {"both parts", {"amount_mt", "amount_tt"}},
    };
    // A 4.50 file from another program, whose first extended service states
    // both parts (amount_mt="9.57", amount_tt="8.19", amount="17.76"); in
    // 4.40 and 4.30 the same file as GetXML writes it there after loading it
    // (the samples of those versions carry slips that GetXML refuses to write
    // again), whose record_tarmed carries the same figures.
    for (const Version& v : kVersions) {
        std::string text = ServiceExSampleText();
        ASSERT_FALSE(text.empty());
        if (v.number != 450) {
            CComObject<CRechnova>* sampleReader = NewManager();
            std::wstring abort;
            ASSERT_EQ(Load(sampleReader, WriteRootFile("sample_ex.xml", text), &abort), S_OK) << U(abort);
            // The QR slip of the sample exists in 4.50 only: an orange slip in its place.
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(static_cast<IGeneralInvoiceRequest*>(sampleReader->GetRequest())
                          ->SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), nullptr,
                                   nullptr, 30, &ok),
                      S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE);
            const std::string written = Write(sampleReader, v);
            ASSERT_FALSE(written.empty());
            text = ReadFileText(written);
        }
        std::smatch tag;
        ASSERT_TRUE(std::regex_search(text, tag, std::regex("<[a-z]*:?(service_ex|record_tarmed) [^>]*amount_mt=[^>]*>")));
        const std::string service = AttributeIn(tag[0].str(), "tariff_type") + "::" + AttributeIn(tag[0].str(), "code") +
                                    " (record_id " + AttributeIn(tag[0].str(), "record_id") + ")";
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            std::string changed = tag[0].str();
            for (const char* figure : row.changed) {
                const std::string value = AttributeIn(changed, figure);
                ASSERT_EQ(value.size() - value.find('.'), 3u) << value;  // two decimals
                changed = WithValue(changed, figure, value + "5");
            }
            for (const auto& [figure, value] : row.stated) {
                // A figure the written file leaves out (a factor of 1) is stated anew.
                if (AttributeIn(changed, figure).empty())
                    changed.insert(changed.find_last_not_of("/>") + 1, " " + std::string(figure) + "=\"1\"");
                changed = WithValue(changed, figure, value);
            }
            CComObject<CRechnova>* reader = nullptr;
            const std::string log = LoadChanged(v, text, tag, changed, reader);
            ASSERT_NE(reader, nullptr);
            const std::string again = RewrittenTag(v, reader, "<[a-z]*:?" + tag[1].str() + " [^>]*>");
            ASSERT_FALSE(again.empty());
            for (const char* figure : figures) {
                // A factor the written file leaves out is the schema's default 1.0.
                const std::string absent = std::string(figure).find("factor") != std::string::npos ? "1" : "";
                std::string stated = AttributeIn(changed, figure);
                std::string kept = AttributeIn(again, figure);
                if (stated.empty()) stated = absent;
                if (kept.empty()) kept = absent;
                if (stated.empty() && kept.empty()) continue;
                ASSERT_FALSE(stated.empty() || kept.empty()) << figure << "\n" << changed << "\n" << again;
                const std::string line = "service of the loaded file: " + service + " " + figure + " ";
                if (std::stod(stated) != std::stod(kept)) {
                    // The line quotes both figures as numbers: "<figure> 1.0 stated, 0.89 kept".
                    std::smatch logged;
                    const std::string from = log.find(line) == std::string::npos ? std::string() : log.substr(log.find(line));
                    if (!std::regex_search(from, logged, std::regex("^[^\n]* ([-0-9.e]+) stated, ([-0-9.e]+) kept"))) {
                        ADD_FAILURE() << line << stated << " stated, " << kept << " kept\n" << log;
                        continue;
                    }
                    EXPECT_EQ(std::stod(logged[1].str()), std::stod(stated)) << logged[0].str();
                    EXPECT_EQ(std::stod(logged[2].str()), std::stod(kept)) << logged[0].str();
                } else {
                    EXPECT_EQ(log.find("service of the loaded file: " + service + " " + figure + " "), std::string::npos)
                        << log;
                }
            }
        }
    }
}

std::string LoadAsValidated::LoadChanged(const Version& v, const std::string& text, const std::smatch& tag,
                                         const std::string& changed, CComObject<CRechnova>*& reader) {
    reader = nullptr;
    const std::string file = WriteRootFile(
        "changed.xml", text.substr(0, tag.position(0)) + changed + text.substr(tag.position(0) + tag.length(0)));
    const SchemaVerdict verdict = SchemaPeer(file, v.number);
    EXPECT_TRUE(verdict.valid) << verdict.output;
    if (!verdict.valid) return std::string();
    std::string log;
    reader = LoadLogged(file, &log);
    return log;
}

std::string LoadAsValidated::WrittenWithEveryDate(const Version& v, const InvoiceCase& invoice) {
    std::string text = WrittenText(v, invoice);
    std::smatch patientEnd;
    if (!std::regex_search(text, patientEnd, std::regex("</([a-z]*:?)patient>"))) {
        ADD_FAILURE() << "no patient";
        return std::string();
    }
    text.insert(patientEnd.position(0), "<" + patientEnd[1].str() +
                                            "card card_id=\"80756012345678901234\" expiry_date=\"2030-12-31T00:00:00\" "
                                            "validation_date=\"2024-01-01T00:00:00\"/>");
    if (v.number == 450)
        text = std::regex_replace(text, std::regex("<([a-z]*:?)treatment "),
                                  "<$1treatment gestation_week13=\"2024-01-01T00:00:00\" ",
                                  std::regex_constants::format_first_only);
    return text;
}

// A date the written file would leave out is never loaded as one it
// carries: every date attribute of a file (a card's and a gestation date
// among them), given each date near DATE 0 and the first held, is either
// refused naming it or written again on the same day.
TEST_F(LoadAsValidated, ALoadedDateIsOneEveryWriterWrites) {
    const struct {
        const char* stated;
        const char* day = nullptr;  // the day written; null: the stated one
    } values[] = {
        {"1899-12-28T00:00:00"}, {"1899-12-29T00:00:00"}, {"1899-12-30T00:00:01"}, {"1899-12-30T03:00:00"},
        {"1899-12-31T00:00:00"}, {"0100-01-01T00:00:00"}, {"2000-01-01T00:00:00"},
        // Beside the writers' thresholds: a time of day whose day alone is written, or a day the next midnight ends.
        {"1899-12-29T12:00:00"}, {"1899-12-31T12:00:00"}, {"1899-12-30T02:24:00"}, {"1899-12-30T02:24:01"},
        {"1899-12-30T24:00:00", "1899-12-31"}, {"1899-12-30T00:00:00.5"},
    };
    std::set<std::string> attributes;
    for (const Version& v : kVersions) {
        const std::string text = WrittenWithEveryDate(v, Basic());
        ASSERT_FALSE(text.empty());
        const std::string base = WriteRootFile("dates_" + std::to_string(v.number) + ".xml", text);
        ASSERT_TRUE(SchemaPeer(base, v.number).valid) << SchemaPeer(base, v.number).output;
        const std::regex date(" ([a-z_0-9]+)=\"(\\d{4}-\\d\\d-\\d\\dT[^\"]*)\"");
        for (std::sregex_iterator it(text.begin(), text.end(), date), end; it != end; ++it) {
            const std::string name = (*it)[1].str();
            const size_t tagAt = text.rfind('<', static_cast<size_t>(it->position(0)));
            const std::string element = text.substr(tagAt + 1, text.find_first_of(" >", tagAt) - tagAt - 1);
            attributes.insert(name);
            for (const auto& row : values) {
                const char* const value = row.stated;
                SCOPED_TRACE(std::string(v.name) + ", " + element + "/@" + name + "=" + value);
                std::string changed = text;
                changed.replace(static_cast<size_t>(it->position(2)), static_cast<size_t>(it->length(2)), value);
                const std::string file = WriteRootFile("date_" + std::to_string(v.number) + ".xml", changed);
                if (!SchemaPeer(file, v.number).valid) continue;  // a date the schema refuses never loads
                CComObject<CRechnova>* reader = NewManager();
                std::wstring abort;
                const HRESULT hr = Load(reader, file, &abort);
                if (hr != S_OK) {
                    EXPECT_EQ(hr, 113 + 513) << U(abort);
                    EXPECT_NE(U(abort).find("Der Wert '" + std::string(value) + "' des Attributs '" + name + "'"),
                              std::string::npos)
                        << U(abort);
                    continue;
                }
                // A service's end on or before 1899-12-31 is no end date (documented).
                if (name == "date_end" && element.find("treatment") == std::string::npos &&
                    std::string(value) < "1899-12-31T00:00:01")
                    continue;
                const GetXmlAnswer answer = GetXmlOf(reader, v.attributes);
                if (answer.hr != S_OK) continue;  // the invoice refused as a whole: nothing written, nothing lost
                const std::string written = ReadFileText(U(answer.file));
                const std::string day = row.day != nullptr ? row.day : std::string(value).substr(0, 10);
                EXPECT_NE(written.find(" " + name + "=\"" + day), std::string::npos)
                    << "loaded and not written again";
                // What is written loads again and is written the same.
                CComObject<CRechnova>* again = NewManager();
                ASSERT_EQ(Load(again, WriteRootFile("again.xml", written), &abort), S_OK) << U(abort);
                const std::string second = Write(again, v);
                ASSERT_FALSE(second.empty());
                EXPECT_EQ(ReadFileText(second), written);
            }
        }
    }
    for (const char* name : {"expiry_date", "validation_date", "gestation_week13", "birthdate"})
        EXPECT_EQ(attributes.count(name), 1u) << name;
}


// The day after a day "YYYY-MM-DD", in the same form.
std::string NextDay(const std::string& day) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(std::stoi(day.substr(0, 4)));
    st.wMonth = static_cast<WORD>(std::stoi(day.substr(5, 2)));
    st.wDay = static_cast<WORD>(std::stoi(day.substr(8, 2)));
    DATE date = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &date)) << day;
    EXPECT_TRUE(VariantTimeToSystemTime(date + 1, &st)) << day;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
    return text;
}

// Every date that a loaded file states with a time of day is written again
// as stated, or the session log has its line ("<owner> of the loaded file:
// <date> <stated> stated, <written> written (<rule>)"): each date of a
// physician's invoice (with a card and a gestation date), of a hospital stay
// with case details, of a reminder and of a file from another program with
// extended services, each written in 4.50, 4.40 and 4.30, given a time of day
// on its own day. xmllint judges every file first.
TEST_F(LoadAsValidated, EveryLoadedTimeOfDayIsWrittenOrLogged) {
    const std::regex date(" ([a-z_0-9]+)=\"(\\d{4}-\\d\\d-\\d\\d)T[^\"]*\"");
    // The time of day stated and the one held: a fraction of a second is
    // dropped, a zone is read but not applied, 24:00:00 is the next midnight.
    const struct {
        const char* stated;
        const char* held;
        bool nextDay;
    } times[] = {
        {"T08:30:15", "T08:30:15", false},
        {"T23:59:59.9-14:00", "T23:59:59", false},
        {"T24:00:00", "T00:00:00", true},
    };
    std::set<std::string> dayAlone;  // element/@date whose time of day some written file leaves out
    std::set<std::string> withTime;  // element/@date that some written file keeps with its time of day
    for (const Version& v : kVersions) {
        std::vector<std::pair<std::string, std::string>> bases = {
            {"a physician's invoice", WrittenWithEveryDate(v, Basic())},
            {"a hospital stay", WrittenText(v, CompleteInvoices()[7])},
            {"a reminder", WrittenText(v, CompleteInvoices()[3])}};
        {
            // A hospital stay with an insured, both cards and a credit (the insured is not written in 4.30).
            CComObject<CRechnova>* writer = NewManager();
            IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(writer->GetRequest());
            ASSERT_EQ(BuildInvoice(api, CompleteInvoices()[7]), "");
            VARIANT_BOOL ok = VARIANT_FALSE;
            const ComPtr<IAddress> insured = Person(api, L"Beispiel", L"Beat");
            ASSERT_TRUE(insured);
            ASSERT_EQ(api.SetInsured(enMale, 21000.0, Arg(L"756.1234.5678.97"), insured.get(), &ok), S_OK);
            ASSERT_EQ(api.SetCard(Arg(L"80756012345678901234"), 47000.0, 45000.0, Arg(nullptr), Arg(nullptr), &ok), S_OK);
            ASSERT_EQ(api.SetCard(Arg(L"insured:80756012345678901235"), 47001.0, 45001.0, Arg(nullptr), Arg(nullptr), &ok),
                      S_OK);
            ASSERT_EQ(api.SetCredit(Arg(L"GS-2024-0001"), kTreatmentBegin + 1, 1500000000, &ok), S_OK);
            const std::string written = Write(writer, v);
            ASSERT_FALSE(written.empty());
            bases.emplace_back("an insured and a credit", ReadFileText(written));
        }
        {
            const std::string sample = WriteRootFile("sample.xml", ServiceExSampleText());
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            ASSERT_EQ(Load(reader, sample, &abort), S_OK) << U(abort);
            // A QR-bill is written in 4.50 only: the 4.40 and 4.30 files take an orange slip.
            if (v.number != 450) {
                VARIANT_BOOL ok = VARIANT_FALSE;
                ASSERT_EQ(static_cast<IGeneralInvoiceRequest*>(reader->GetRequest())
                              ->SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), nullptr,
                                       nullptr, 30, &ok),
                          S_OK);
            }
            const std::string written = Write(reader, v);
            ASSERT_FALSE(written.empty());
            bases.emplace_back("extended services", ReadFileText(written));
        }
        for (const auto& [base, text] : bases) {
            ASSERT_FALSE(text.empty()) << base;
            for (std::sregex_iterator it(text.begin(), text.end(), date), end; it != end; ++it) {
                const std::string name = (*it)[1].str();
                const size_t tagAt = text.rfind('<', static_cast<size_t>(it->position(0)));
                std::string element = text.substr(tagAt + 1, text.find_first_of(" >", tagAt) - tagAt - 1);
                element = element.substr(element.find(':') + 1);
                // The same element in the written file: the n-th of its name that states the date.
                const std::regex same("<([a-z]*:)?" + element + "(\\s[^>]*)?\\s" + name + "=\"[^>]*>");
                size_t nth = 0;
                for (std::sregex_iterator m(text.begin(), text.end(), same), e; m != e && static_cast<size_t>(m->position(0)) < tagAt; ++m)
                    ++nth;
                const std::string sibling = element + "/@" + name + (nth > 0 ? "[" + std::to_string(nth + 1) + "]" : "");
                for (const auto& time : times) {
                    // Every version writes a date by the same rule: the edges of a day in 4.50 alone.
                    if (&time != &times[0] && v.number != 450) continue;
                    const std::string stated = (*it)[2].str() + time.stated;
                    const std::string held = (time.nextDay ? NextDay((*it)[2].str()) : (*it)[2].str()) + time.held;
                    SCOPED_TRACE(std::string(v.name) + ", " + base + ", " + element + "/@" + name + "=" + stated);
                    std::string changed = text;
                    changed.replace(static_cast<size_t>(it->position(0)), static_cast<size_t>(it->length(0)),
                                    " " + name + "=\"" + stated + "\"");
                    const std::string file = WriteRootFile("times_" + std::to_string(v.number) + ".xml", changed);
                    const SchemaVerdict verdict = SchemaPeer(file, v.number);
                    ASSERT_TRUE(verdict.valid) << verdict.output;
                    const size_t logBefore = ReadFileText(SessionLogFile()).size();
                    CComObject<CRechnova>* reader = NewManager();
                    std::wstring abort;
                    ASSERT_EQ(Load(reader, file, &abort), S_OK) << U(abort);
                    const std::string log = ReadFileText(SessionLogFile()).substr(logBefore);
                    const std::string written = Write(reader, v);
                    ASSERT_FALSE(written.empty());
                    const std::string writtenText = ReadFileText(written);
                    std::sregex_iterator again(writtenText.begin(), writtenText.end(), same), none;
                    for (size_t k = 0; k < nth && again != none; ++k) ++again;
                    ASSERT_NE(again, none) << "the element is not written again";
                    const std::string kept = AttributeIn((*again)[0].str(), name);
                    const std::string line = " " + name + " " + stated + " stated, ";
                    if (kept == held) {
                        if (!time.nextDay) withTime.insert(sibling);
                        EXPECT_EQ(log.find(line), std::string::npos) << log;
                        continue;
                    }
                    dayAlone.insert(sibling);
                    EXPECT_EQ(kept, held.substr(0, 10) + "T00:00:00") << "another day written";
                    const size_t at = log.find(line + kept + " written (");
                    EXPECT_NE(at, std::string::npos) << line << kept << " written (\n" << log;
                    if (at != std::string::npos) {
                        EXPECT_NE(log.rfind(" of the loaded file:", at), std::string::npos) << log;
                    }
                }
            }
        }
    }
    // The siblings each kind of file reaches: the dates written with the day alone and those with their time.
    for (const char* named : {"patient/@birthdate", "card/@expiry_date", "card/@validation_date",
                              "treatment/@gestation_week13", "treatment/@date_begin", "treatment/@date_end",
                              "invoice/@request_date", "reminder/@request_date", "service_ex/@date_begin",
                              "record_tarmed/@date_begin", "service/@date_begin", "kvg/@case_date",
                              "insured/@birthdate", "card/@expiry_date[2]", "card/@validation_date[2]",
                              "credit/@request_date", "org/@case_date"})
        EXPECT_EQ(dayAlone.count(named), 1u) << named;
    for (const char* named : {"treatment/@date_begin", "stationary/@hospitalization_date", "case_detail/@date_begin",
                              "case_detail/@date_end"})
        EXPECT_EQ(withTime.count(named), 1u) << named;
}

// A case detail's end is required by every schema that has one: a loaded
// file cannot leave it out, and one that states DATE 0 (the model's no date,
// which the writer would write as an empty text) is refused naming it.
TEST_F(LoadAsValidated, ACaseDetailLoadsOnlyWithAnEndTheFileWrites) {
    const struct {
        const char* name;
        const char* end;  // null: the attribute left out
        bool schemaValid;
    } rows[] = {
        {"no end", nullptr, false},
        {"the model's no date", "1899-12-30T00:00:00", true},
        {"an end with its time of day", "2024-01-10T10:30:00", true},
    };
    for (const Version& v : {kVersions[0], kVersions[1]}) {
        const std::string text = WrittenText(v, CompleteInvoices()[7]);
        std::smatch tag;
        ASSERT_TRUE(std::regex_search(text, tag, std::regex("<[a-z]*:?case_detail [^>]*>")));
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            const std::string changed = std::regex_replace(
                tag[0].str(), std::regex(" date_end=\"[^\"]*\""),
                row.end == nullptr ? std::string() : " date_end=\"" + std::string(row.end) + "\"");
            const std::string file = WriteRootFile(
                "detail.xml", text.substr(0, tag.position(0)) + changed + text.substr(tag.position(0) + tag.length(0)));
            const SchemaVerdict verdict = SchemaPeer(file, v.number);
            ASSERT_EQ(verdict.valid, row.schemaValid) << verdict.output;
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            const HRESULT hr = Load(reader, file, &abort);
            if (row.end == nullptr) {
                EXPECT_NE(hr, S_OK);
                continue;
            }
            if (std::string(row.end).starts_with("1899")) {
                EXPECT_EQ(hr, 113 + 513) << U(abort);
                EXPECT_NE(U(abort).find("Der Wert '" + std::string(row.end) + "' des Attributs 'date_end'"), std::string::npos)
                    << U(abort);
                continue;
            }
            ASSERT_EQ(hr, S_OK) << U(abort);
            const std::string written = Write(reader, v);
            ASSERT_FALSE(written.empty());
            EXPECT_NE(ReadFileText(written).find(" date_end=\"" + std::string(row.end) + "\""), std::string::npos);
        }
    }
    // The API road takes a case detail without dates as it is given; GetXML
    // then refuses the invoice naming the case detail's dates it cannot write.
    CComObject<CRechnova>* writer = NewManager();
    IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(writer->GetRequest());
    ASSERT_EQ(BuildInvoice(api, CompleteInvoices()[7]), "");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(api.AddCaseDetail(Arg(L"742"), Arg(L"F62Z"), 0.0, 0.0, Arg(L"ACID-9"), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    for (const Version& v : {kVersions[0], kVersions[1]}) {
        SCOPED_TRACE(v.name);
        const GetXmlAnswer answer = GetXmlOf(writer, v.attributes);
        EXPECT_NE(answer.hr, S_OK);
        EXPECT_NE(U(answer.abort).find("case_detail"), std::string::npos) << U(answer.abort);
        EXPECT_NE(U(answer.abort).find("date_end"), std::string::npos) << U(answer.abort);
    }
}

// A service's end date loads only as the written file keeps it: an end after
// the begin is written again (on the begin's day with both times of day); an
// end on the begin's day that the file would leave out is no end, and the
// session log keeps the stated one; an end before the begin's day (or one
// the file leaves out for a begin further from 1899-12-30) is refused naming
// it. The service's record of Basic() in each version; xmllint judges first.
TEST_F(LoadAsValidated, AServiceEndLoadsOnlyAsTheWrittenFileKeepsIt) {
    enum class Kept { kWritten, kNone, kRefused };
    const struct {
        const char* name;
        const char* begin;
        const char* end;
        Kept kept;
        const char* written;  // the date_end written again
        const char* logged = nullptr;  // a further line the session log holds
    } rows[] = {
        {"an end a day later, both with times of day", "2024-01-09T08:00:00", "2024-01-10T10:30:00", Kept::kWritten,
         "2024-01-10T00:00:00",
         "date_begin 2024-01-09T08:00:00 stated, 2024-01-09T00:00:00 written (a service's time of day is written "
         "only with an end later the same day)"},
        {"an end a day later with its time of day", "2024-01-09T00:00:00", "2024-01-10T10:30:00", Kept::kWritten,
         "2024-01-10T00:00:00", "date_end 2024-01-10T10:30:00 stated, 2024-01-10T00:00:00 written"},
        {"an end equal to a begin with its time of day", "2024-01-09T08:00:00", "2024-01-09T08:00:00", Kept::kNone, "",
         "date_begin 2024-01-09T08:00:00 stated, 2024-01-09T00:00:00 written"},
        {"an end a day later", "2024-01-09T00:00:00", "2024-01-10T00:00:00", Kept::kWritten, "2024-01-10T00:00:00"},
        {"an end later the same day", "2024-01-09T08:00:00", "2024-01-09T10:30:00", Kept::kWritten,
         "2024-01-09T10:30:00"},
        {"an end equal to the begin", "2024-01-09T00:00:00", "2024-01-09T00:00:00", Kept::kNone, ""},
        {"an end earlier the same day", "2024-01-09T10:00:00", "2024-01-09T08:00:00", Kept::kNone, ""},
        {"an end the day before", "2024-01-09T00:00:00", "2024-01-08T23:59:59", Kept::kRefused, ""},
        {"an end years before", "2024-01-09T00:00:00", "1900-01-01T00:00:00", Kept::kRefused, ""},
        {"a later end after a begin before 1899", "1700-01-01T00:00:00", "2024-01-09T00:00:00", Kept::kRefused, ""},
    };
    const std::regex serviceTag("<[a-z]*:?(service|record_(?!tarmed)[a-z]+) [^>]*>");
    for (const Version& v : kVersions) {
        const std::string text = WrittenText(v, Basic());
        ASSERT_FALSE(text.empty());
        std::smatch tag;
        ASSERT_TRUE(std::regex_search(text, tag, serviceTag));
        const std::string service = AttributeIn(tag[0].str(), "tariff_type") + "::" + AttributeIn(tag[0].str(), "code") +
                                    " (record_id " + AttributeIn(tag[0].str(), "record_id") + ")";
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            std::string changed = std::regex_replace(tag[0].str(), std::regex(" date_end=\"[^\"]*\""), "");
            changed = std::regex_replace(changed, std::regex(" date_begin=\"[^\"]*\""),
                                         " date_begin=\"" + std::string(row.begin) + "\" date_end=\"" + row.end + "\"");
            const std::string file = WriteRootFile(
                "ends.xml", text.substr(0, tag.position(0)) + changed + text.substr(tag.position(0) + tag.length(0)));
            const SchemaVerdict verdict = SchemaPeer(file, v.number);
            ASSERT_TRUE(verdict.valid) << verdict.output;
            const size_t logBefore = ReadFileText(SessionLogFile()).size();
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            const HRESULT hr = Load(reader, file, &abort);
            if (row.kept == Kept::kRefused) {
                EXPECT_EQ(hr, 113 + 513) << U(abort);
                EXPECT_NE(U(abort).find("Der Wert '" + std::string(row.end) + "' des Attributs 'date_end' der Leistung " +
                                        service + " ist ein Enddatum, das die geschriebene Datei weglässt"),
                          std::string::npos)
                    << U(abort);
                continue;
            }
            ASSERT_EQ(hr, S_OK) << U(abort);
            const std::string log = ReadFileText(SessionLogFile()).substr(logBefore);
            const std::string line = "service of the loaded file: " + service + " date_end " + row.end +
                                     " stated, none kept (the day of its date_begin)";
            EXPECT_EQ(log.find(line) != std::string::npos, row.kept == Kept::kNone) << line << "\n" << log;
            if (row.logged != nullptr) {
                const std::string logged = "service of the loaded file: " + service + " " + row.logged;
                EXPECT_NE(log.find(logged), std::string::npos) << logged << "\n" << log;
            }
            const std::string written = Write(reader, v);
            ASSERT_FALSE(written.empty());
            const std::string writtenText = ReadFileText(written);
            std::smatch again;
            ASSERT_TRUE(std::regex_search(writtenText, again, serviceTag));
            EXPECT_EQ(AttributeIn(again[0].str(), "date_end"), row.written) << again[0].str();
        }
    }
}

// Every number the schemas type as a double, on every element of a file that
// carries one (an extended service, the services of the other lists, a DRG
// service's cost fraction, the balance, its vat element, a VAT line), refuses
// the file when it is no finite number, quoting the value as written and
// naming its element. xmllint names the attributes (the doubles of each
// version's schema) and judges every file first.
TEST_F(LoadAsValidated, EveryDoubleOfTheSchemaRefusesANonFiniteValueNamingItsElement) {
    const struct {
        int number;
        const char* sample;
    } bases[] = {{450, "elexis_450_tg_mvg_qr.xml"},
                 {440, "elexis_440_tg_kvg_tarmed_lab_drug.xml"},
                 {430, "handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml"}};
    const char* const values[] = {"INF", "-1e999", "NaN", "1e400", "-INF"};
    size_t turn = 0;
    for (const auto& base : bases) {
        SCOPED_TRACE(base.number);
        std::string text = ReadFileText(std::string(RECHNOVA_SAMPLE_DIR) + "/" + base.sample);
        ASSERT_FALSE(text.empty());
        // A DRG service with its cost fraction: 4.50 in its xtra_drg element, 4.40 as its attribute.
        std::smatch other;
        ASSERT_TRUE(std::regex_search(
            text, other, std::regex(base.number == 450 ? "<invoice:service [^>]*>" : "<invoice:record_other [^>]*>")));
        std::string drg = std::regex_replace(other[0].str(), std::regex(" tariff_type=\"[^\"]*\""), " tariff_type=\"010\"");
        drg = std::regex_replace(drg, std::regex(" record_id=\"[^\"]*\""), " record_id=\"99\"");
        if (base.number == 450) {
            drg = drg.substr(0, drg.find_last_not_of("/>") + 1) +
                  " external_factor=\"1.0\"><invoice:xtra_drg cost_fraction=\"1.0\"/></invoice:service>";
        } else if (base.number == 440) {
            drg = ReplaceFirst(ReplaceFirst(drg, "record_other", "record_drg"), " amount=", " cost_fraction=\"1.0\" amount=");
        }
        if (base.number != 430) text = ReplaceFirst(text, "</invoice:services>", drg + "</invoice:services>");
        // Each figure of the balance stated.
        for (const char* figure : {"amount_prepaid", "amount_reminder"})
            if (text.find(std::string(" ") + figure + "=") == std::string::npos)
                text = ReplaceFirst(text, "<invoice:balance ", std::string("<invoice:balance ") + figure + "=\"0.00\" ");
        const std::string baseFile = WriteRootFile("doubles.xml", text);
        ASSERT_TRUE(SchemaPeer(baseFile, base.number).valid) << SchemaPeer(baseFile, base.number).output;
        {
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            ASSERT_EQ(Load(reader, baseFile, &abort), S_OK) << U(abort);
        }

        std::set<std::string> doubles;
        const std::string schema = std::string(RECHNOVA_LIB_DIR) + "/generalInvoiceRequest_" +
                                   std::to_string(base.number) + ".xsd";
        const std::string named = XPathPeer(
            schema, "//*[local-name()='attribute'][@type='double' or .//*[local-name()='restriction']/@base='double']/@name");
        const std::regex nameAttribute("name=\"([^\"]*)\"");
        for (std::sregex_iterator it(named.begin(), named.end(), nameAttribute), end; it != end; ++it)
            doubles.insert((*it)[1].str());
        ASSERT_GE(doubles.count("cost_fraction") + doubles.count("amount"), 1u) << named;

        std::set<std::string> met;       // element/attribute
        std::set<std::string> refused;   // attribute, refused by the engine
        std::set<std::string> bounded;   // attribute, every non-finite value refused by the schema (vat_rate: 0 to 100)
        std::string service;             // the last service start tag met
        const std::regex startTag("<([a-z]+:)?([a-z_]+) [^>]*>");
        const std::regex attribute(" ([a-z_0-9]+)=\"([^\"]*)\"");
        for (std::sregex_iterator it(text.begin(), text.end(), startTag), end; it != end; ++it) {
            const std::string tag = (*it)[0].str();
            const std::string local = (*it)[2].str();
            if (local.rfind("service", 0) == 0 || local.rfind("record_", 0) == 0) service = tag;
            for (std::sregex_iterator a(tag.begin(), tag.end(), attribute); a != std::sregex_iterator(); ++a) {
                const std::string name = (*a)[1].str();
                if (!doubles.count(name) || !met.insert(local + "/" + name).second) continue;
                for (size_t tried = 0; tried < std::size(values); ++tried) {
                    const std::string value = values[turn++ % std::size(values)];
                    std::string changed = tag;
                    changed.replace(static_cast<size_t>(a->position(2)), static_cast<size_t>(a->length(2)), value);
                    SCOPED_TRACE(local + "/@" + name + "=" + value);
                    const std::string file =
                        WriteRootFile("double.xml", text.substr(0, static_cast<size_t>(it->position(0))) + changed +
                                                        text.substr(static_cast<size_t>(it->position(0) + it->length(0))));
                    if (!SchemaPeer(file, base.number).valid) continue;  // a bound of the schema refuses it first
                    const std::string& owned = local == "xtra_drg" ? service : changed;
                    const std::string serviceName = AttributeIn(owned, "tariff_type") + "::" + AttributeIn(owned, "code") +
                                                    " (record_id " + AttributeIn(owned, "record_id") + ")";
                    const std::string owner =
                        local == "balance"    ? " im Element balance"
                        : local == "vat"      ? " im Element balance/vat"
                        : local == "vat_rate" ? " in der MWST-Zeile mit vat_rate '" + AttributeIn(changed, "vat_rate") + "'"
                        : local == "xtra_drg" ? " im Element xtra_drg der Leistung " + serviceName
                                              : " in der Leistung " + serviceName;
                    CComObject<CRechnova>* reader = NewManager();
                    std::wstring abort;
                    EXPECT_EQ(Load(reader, file, &abort), 113 + 513) << U(abort);
                    const std::string expected =
                        "Der Wert '" + value + "' von '" + name + "'" + owner + " ist keine endliche Zahl.";
                    EXPECT_NE(U(abort).find(expected), std::string::npos) << U(abort) << "\n" << expected;
                    refused.insert(name);
                    break;
                }
                if (!refused.count(name)) bounded.insert(name);  // the schema's bounds refuse every such value
            }
        }
        std::set<std::string> judged = refused;
        judged.insert(bounded.begin(), bounded.end());
        EXPECT_EQ(judged, doubles);
        EXPECT_EQ(bounded, std::set<std::string>{"vat_rate"});
    }
}

// ------------------------------------------------------------------ values the written file leaves out

// A value that a file may carry and the written file leaves out is written
// as loaded where leaving it out would state its opposite (an attribute whose
// default differs from the stated value), and else named by one line of the
// session log at load: "<owner> of the loaded file: <name> <as stated> stated,
// not written (<why>)", or "..., <written> written (<why>)" for a value the
// written file carries as another.
TEST_F(LoadAsValidated, AValueTheWrittenFileLeavesOutIsWrittenAsLoadedOrLogged) {
    const std::string kDemand =
        "<invoice:demand tc_demand_id=\"12\" tc_token=\"T-1\" insurance_demand_date=\"2022-01-10T00:00:00\" "
        "insurance_demand_id=\"D-4711\"/>";
    const std::string kValidations =
        "<invoice:validations><invoice:validation originator=\"Checker AG\" remark=\"all checked\" status=\"1\">"
        "<invoice:validation_result remark=\"looked at\" record_id=\"1\" cost_unit=\"CU-9\" status=\"2\"/>"
        "</invoice:validation></invoice:validations>";
    const std::string kDocuments =
        "<invoice:documents number=\"1\"><invoice:document filename=\"a.pdf\" mimeType=\"application/pdf\" "
        "viewer=\"http://viewer.example.org/v\"><invoice:url>http://example.org/a.pdf</invoice:url>"
        "</invoice:document></invoice:documents>";
    const std::string kInsured =
        "<invoice:insured gender=\"male\" birthdate=\"1960-05-01T00:00:00\" ssn=\"7561234567897\"><invoice:person>"
        "<invoice:familyname>Versichert</invoice:familyname><invoice:givenname>Max</invoice:givenname><invoice:postal>"
        "<invoice:zip>3000</invoice:zip><invoice:city>Bern</invoice:city></invoice:postal></invoice:person>"
        "</invoice:insured>";
    // An insured with a second fax and an e-mail at its longest.
    const std::string kInsuredOnline =
        "<invoice:insured gender=\"male\" birthdate=\"1960-05-01T00:00:00\"><invoice:person>"
        "<invoice:familyname>Versichert</invoice:familyname><invoice:givenname>Max</invoice:givenname><invoice:postal>"
        "<invoice:zip>3000</invoice:zip><invoice:city>Bern</invoice:city></invoice:postal><invoice:telecom>"
        "<invoice:phone>031 1</invoice:phone><invoice:fax>031 2</invoice:fax><invoice:fax>031 3</invoice:fax>"
        "</invoice:telecom><invoice:online><invoice:email>" +
        std::string(58, 'e') + "@example.org</invoice:email></invoice:online></invoice:person></invoice:insured>";
    // Texts at the longest the schema takes, which the writer cuts by one character.
    const std::string kRemark(350, 'r');
    // A remark of 350 characters ending in each of five lines with CR LF: the writer keeps 344.
    std::string kBrokenRemark;
    for (int line = 0; line < 5; ++line) kBrokenRemark += std::string(68, 'r') + "\r\n";
    const auto escaped = [](std::string text) {
        for (size_t at = 0; (at = text.find_first_of("\r\n", at)) != std::string::npos;)
            text.replace(at, 1, text[at] == '\r' ? "&#13;" : "&#10;");
        return text;
    };
    // The session log writes a control character as "\x0d".
    const auto logged = [](std::string text) {
        for (size_t at = 0; (at = text.find_first_of("\r\n", at)) != std::string::npos;)
            text.replace(at, 1, text[at] == '\r' ? "\\x0d" : "\\x0a");
        return text;
    };
    const std::string kEMail = std::string(58, 'e') + "@example.org";
    const std::string kUrl = "http://example.org/" + std::string(81, 'u');
    const std::string kToken(255, 't');
    const auto cut = [](const std::string& text) { return text.substr(0, text.size() - 1); };
    enum class Where {
        AfterTransport,
        AfterBankPostal,
        AfterBankPostalEnd,
        IntoFirstService,
        FirstServiceAttribute,
        BeforeBodyEnd,
        PayloadAttribute,
        AfterPatient,
        AfterPatientOfStay,  // in a file with a stationary hospital stay, whose insured is written
        IntoFirstTelecom,
        AfterFirstTelecom,
        BeforeFirstDiagnosis,
        BodyRemark,
        PayloadType,
        AfterCreditorPostalEnd,
    };
    const struct Row {
        const char* name;
        std::vector<int> versions;
        Where where;
        std::string insert;
        std::vector<std::string> lines;    // each in the session log ("%s": the first service as named)
        std::string writtenPath;           // an XPath whose string the written file carries ...
        std::vector<std::string> written;  // ... as one of these
        std::vector<std::string> absent = {};  // lines the session log does not hold
    } rows[] = {
        {"the storno follow-up flag stated false", {450}, Where::PayloadAttribute,
         " if_storno_followup_invoice_probable=\"false\"", {},
         "//*[local-name()='payload']/@if_storno_followup_invoice_probable", {"0", "false"}},
        {"the storno follow-up flag stated true", {450}, Where::PayloadAttribute,
         " if_storno_followup_invoice_probable=\"true\"", {},
         "//*[local-name()='payload']/@if_storno_followup_invoice_probable", {"", "1", "true"}},
        {"a demand with the insurer's id and date", {450, 440, 430}, Where::AfterTransport, kDemand,
         {"demand of the loaded file: insurance_demand_id D-4711 stated, not written (",
          "demand of the loaded file: insurance_demand_date 2022-01-10T00:00:00 stated, ",
          "demand of the loaded file: tc_demand_id 12 stated, 0 written ("},
         "//*[local-name()='demand']/@tc_token", {"T-1"}},
        // (4.40 and 4.30: the orange slip given a bank in Bern; 4.50: the QR-bill's, the bank the
        // request supplies when none was given, whose town is "Unknown".)
        {"a slip bank's street", {450, 440, 430}, Where::AfterBankPostal,
         "<invoice:street>Bahnhofstrasse 1</invoice:street>",
         {"bank of the loaded file: street Bahnhofstrasse 1 stated, not written ("},
         "//*[local-name()='bank']//*[local-name()='city']", {"Bern", "Unknown"}},
        {"a slip bank's PO box", {450, 440, 430}, Where::AfterBankPostal, "<invoice:pobox>Postfach 12</invoice:pobox>",
         {"bank of the loaded file: pobox Postfach 12 stated, not written ("},
         "//*[local-name()='bank']//*[local-name()='city']", {"Bern", "Unknown"}},
        {"an xtra_drg on a service of another tariff", {450}, Where::IntoFirstService,
         "<invoice:xtra_drg cost_fraction=\"0.5\"/>",
         {"service of the loaded file: %s xtra_drg cost_fraction 0.5 stated, not written ("}, "", {}},
        {"the validations of an intermediate", {440, 430}, Where::AfterTransport, kValidations,
         {"validation of the loaded file: originator Checker AG stated, not written (",
          "validation of the loaded file: remark all checked stated, not written (",
          "validation of the loaded file: status 1 stated, not written (",
          "validation_result of the loaded file: remark looked at stated, not written (",
          "validation_result of the loaded file: record_id 1 stated, not written (",
          "validation_result of the loaded file: cost_unit CU-9 stated, not written (",
          "validation_result of the loaded file: status 2 stated, not written ("},
         "", {}},
        {"a document's viewer", {440, 430}, Where::BeforeBodyEnd, kDocuments,
         {"document 1 of the loaded file: viewer http://viewer.example.org/v stated, not written ("},
         "//*[local-name()='document']/@filename", {"a.pdf"}},
        {"an insured in an invoice without a stationary stay", {450, 440}, Where::AfterPatient, kInsured,
         {"insured of the loaded file: gender male stated, not written (the insured is written only for a stationary "
          "hospital stay)",
          "insured of the loaded file: birthdate 1960-05-01T00:00:00 stated, not written (",
          "insured of the loaded file: ssn 7561234567897 stated, not written (",
          "insured of the loaded file: familyname Versichert stated, not written (",
          "insured of the loaded file: givenname Max stated, not written (",
          "insured of the loaded file: zip 3000 stated, not written (",
          "insured of the loaded file: city Bern stated, not written ("},
         "count(//*[local-name()='insured'])", {"0"}},
        {"an insured not written with a second fax and an e-mail at its longest", {450, 440}, Where::AfterPatient,
         kInsuredOnline,
         {"insured of the loaded file: fax 031 3 stated, not written (the insured is written only for a stationary ",
          "insured of the loaded file: email " + kEMail + " stated, not written (the insured is written only"},
         "count(//*[local-name()='insured'])", {"0"},
         {"online of the loaded file: email", "telecom of the loaded file: fax 031 3",
          "insured of the loaded file: email " + kEMail + " stated, " + cut(kEMail)}},
        {"an insured written with a second fax and an e-mail at its longest", {450, 440}, Where::AfterPatientOfStay,
         kInsuredOnline,
         {"insured of the loaded file: fax 031 3 stated, not written (an address is written with its first fax",
          "insured of the loaded file: email " + kEMail + " stated, " + cut(kEMail) + " written ("},
         "string(//*[local-name()='insured']//*[local-name()='email'])", {cut(kEMail)},
         {"online of the loaded file: email", "telecom of the loaded file: fax 031 3"}},
        {"a party's second and third fax", {450, 440, 430}, Where::IntoFirstTelecom,
         "<invoice:fax>044 111 22 34</invoice:fax><invoice:fax>044 111 22 35</invoice:fax>"
         "<invoice:fax>044 111 22 36</invoice:fax>",
         {"telecom of the loaded file: fax 044 111 22 35 stated, not written (",
          "telecom of the loaded file: fax 044 111 22 36 stated, not written ("},
         "string(//*[local-name()='fax'])", {"044 111 22 34"}},
        {"a party's second and third e-mail and web address", {450, 440, 430}, Where::AfterFirstTelecom,
         "<invoice:online><invoice:email>one@example.org</invoice:email><invoice:email>two@example.org</invoice:email>"
         "<invoice:email>three@example.org</invoice:email><invoice:url>http://one.example.org</invoice:url>"
         "<invoice:url>http://two.example.org</invoice:url><invoice:url>http://three.example.org</invoice:url>"
         "</invoice:online>",
         {"online of the loaded file: email two@example.org stated, not written (",
          "online of the loaded file: email three@example.org stated, not written (",
          "online of the loaded file: url http://two.example.org stated, not written (",
          "online of the loaded file: url http://three.example.org stated, not written ("},
         "string(//*[local-name()='email'])", {"one@example.org"}},
        {"a slip bank's second fax and e-mail", {450, 440, 430}, Where::AfterBankPostalEnd,
         "<invoice:telecom><invoice:phone>031 000 00 00</invoice:phone><invoice:fax>031 000 00 01</invoice:fax>"
         "<invoice:fax>031 000 00 02</invoice:fax></invoice:telecom><invoice:online>"
         "<invoice:email>bank@example.org</invoice:email><invoice:email>bank2@example.org</invoice:email>"
         "<invoice:url>http://bank.example.org</invoice:url><invoice:url>http://bank2.example.org</invoice:url>"
         "</invoice:online>",
         {"bank of the loaded file: fax 031 000 00 01 stated, not written (",
          "bank of the loaded file: fax 031 000 00 02 stated, not written (",
          "bank of the loaded file: email bank@example.org stated, not written (",
          "bank of the loaded file: email bank2@example.org stated, not written (",
          "bank of the loaded file: url http://bank2.example.org stated, not written ("},
         "", {}, {"telecom of the loaded file:", "online of the loaded file:"}},
        {"a slip creditor's short e-mail", {450}, Where::AfterCreditorPostalEnd,
         "<invoice:online><invoice:email>a@b.c</invoice:email></invoice:online>",
         {"creditor of the loaded file: email a@b.c stated, not written ("},
         "", {}, {"online of the loaded file:"}},
        {"a payload typed reminder without a reminder", {450, 440, 430}, Where::PayloadType, " type=\"reminder\"",
         {"payload of the loaded file: type reminder stated, invoice written ("},
         "string(//*[local-name()='payload']/@type)", {"invoice"}},
        {"a diagnosis without a type (by contract)", {450, 440, 430}, Where::BeforeFirstDiagnosis,
         "<invoice:diagnosis code=\"K-17\">vertraglich</invoice:diagnosis>", {},
         "string(//*[local-name()='diagnosis'][@code='K-17']/@type)", {"by_contract"}},
        {"a remark at its longest", {450, 440, 430}, Where::BodyRemark, kRemark,
         {"body of the loaded file: remark " + kRemark + " stated, " + cut(kRemark) + " written ("},
         "string(//*[local-name()='body']/*[local-name()='remark'])", {cut(kRemark)}},
        {"a remark with line breaks near its longest", {450, 440, 430}, Where::BodyRemark, escaped(kBrokenRemark),
         {"body of the loaded file: remark " + logged(kBrokenRemark) + " stated, " +
          logged(kBrokenRemark.substr(0, 344)) +
          " written (the writer cuts a text to its longest less one character per line break, and one more above "
          "64 characters)"},
         "", {}},
        {"a service's remark at its longest", {450, 440, 430}, Where::FirstServiceAttribute,
         " remark=\"" + kRemark + "\"",
         {"service of the loaded file: %s remark " + kRemark + " stated, " + cut(kRemark) + " written ("},
         "string((//@remark)[1])", {cut(kRemark)}},
        {"an e-mail and a web address at their longest", {450, 440, 430}, Where::AfterFirstTelecom,
         "<invoice:online><invoice:email>" + kEMail + "</invoice:email><invoice:url>" + kUrl +
             "</invoice:url></invoice:online>",
         {"online of the loaded file: email " + kEMail + " stated, " + cut(kEMail) + " written (",
          "online of the loaded file: url " + kUrl + " stated, " + cut(kUrl) + " written ("},
         "string(//*[local-name()='email'])", {cut(kEMail)}},
        {"a slip bank's e-mail at its longest", {450, 440, 430}, Where::AfterBankPostalEnd,
         "<invoice:online><invoice:email>" + kEMail + "</invoice:email></invoice:online>",
         {"bank of the loaded file: email " + kEMail + " stated, not written ("},
         "", {}, {"online of the loaded file: email " + kEMail}},
        {"an instruction at its longest", {450}, Where::AfterTransport,
         "<invoice:instructions><invoice:instruction token=\"" + kToken + "\" value=\"" + kToken +
             "\"/></invoice:instructions>",
         {"instruction of the loaded file: token " + kToken + " stated, " + cut(cut(kToken)) + " written (",
          "instruction of the loaded file: value " + kToken + " stated, " + cut(cut(kToken)) + " written ("},
         "string(//*[local-name()='instruction']/@token)", {cut(cut(kToken))}},
    };
    for (const Version& v : kVersions) {
        const std::string text = WrittenText(v, Basic());
        ASSERT_FALSE(text.empty());
        std::smatch service;
        ASSERT_TRUE(std::regex_search(text, service, std::regex(kServiceTag)));
        const std::string named = AttributeIn(service[0].str(), "tariff_type") + "::" +
                                  AttributeIn(service[0].str(), "code") + " (record_id " +
                                  AttributeIn(service[0].str(), "record_id") + ")";
        for (const Row& row : rows) {
            if (std::find(row.versions.begin(), row.versions.end(), v.number) == row.versions.end()) continue;
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            std::string changed = text;
            // A slip with a bank: the QR-bill; in 4.40 and 4.30 the orange slip with a bank in Bern.
            std::string bankText = text;
            const bool withBank = row.where == Where::AfterBankPostal || row.where == Where::AfterBankPostalEnd ||
                                  row.where == Where::AfterCreditorPostalEnd;
            if (withBank && v.number == 450) bankText = WrittenText(v, Basic(Slip::EsrQR));
            if (withBank && v.number != 450) {
                std::smatch slip;
                ASSERT_TRUE(std::regex_search(text, slip, std::regex("<invoice:esr9 [^>]*?(/?)>")));
                const std::string bank =
                    "<invoice:bank><invoice:company><invoice:companyname>Bank AG</invoice:companyname><invoice:postal>"
                    "<invoice:zip>3000</invoice:zip><invoice:city>Bern</invoice:city></invoice:postal>"
                    "</invoice:company></invoice:bank>";
                std::string open = slip[0].str();
                if (slip[1].length() > 0) open = open.substr(0, open.size() - 2) + ">";
                bankText = text.substr(0, slip.position(0)) + open + bank +
                           (slip[1].length() > 0 ? "</invoice:esr9>" : "") +
                           text.substr(slip.position(0) + slip.length(0));
            }
            switch (row.where) {
                case Where::AfterTransport:
                    changed = ReplaceFirst(text, "</invoice:transport>", "</invoice:transport>" + row.insert);
                    break;
                case Where::AfterBankPostal: {
                    changed = bankText;
                    const size_t bank = changed.find("<invoice:bank>");
                    const size_t postal = bank == std::string::npos ? bank : changed.find("<invoice:postal>", bank);
                    if (postal == std::string::npos) {
                        ADD_FAILURE() << "no slip bank with a postal address";
                        continue;
                    }
                    changed.insert(postal + std::string("<invoice:postal>").size(), row.insert);
                    break;
                }
                case Where::AfterBankPostalEnd:
                case Where::AfterCreditorPostalEnd: {
                    changed = bankText;
                    const size_t bank = changed.find(row.where == Where::AfterBankPostalEnd ? "<invoice:bank>"
                                                                                            : "<invoice:creditor>");
                    const size_t postal = bank == std::string::npos ? bank : changed.find("</invoice:postal>", bank);
                    if (postal == std::string::npos) {
                        ADD_FAILURE() << "no slip bank with a postal address";
                        continue;
                    }
                    changed.insert(postal + std::string("</invoice:postal>").size(), row.insert);
                    break;
                }
                case Where::IntoFirstTelecom:
                    changed = ReplaceFirst(text, "</invoice:telecom>", row.insert + "</invoice:telecom>");
                    break;
                case Where::AfterFirstTelecom:
                    changed = ReplaceFirst(text, "</invoice:telecom>", "</invoice:telecom>" + row.insert);
                    break;
                case Where::BeforeFirstDiagnosis:
                    changed = ReplaceFirst(text, "<invoice:diagnosis ", row.insert + "<invoice:diagnosis ");
                    break;
                case Where::BodyRemark:
                    changed = ReplaceFirst(text, "<invoice:remark>Bemerkung</invoice:remark>",
                                           "<invoice:remark>" + row.insert + "</invoice:remark>");
                    break;
                case Where::IntoFirstService: {
                    const std::string tag = service[0].str();
                    ASSERT_EQ(tag.substr(tag.size() - 2), "/>");
                    const std::string open = tag.substr(0, tag.size() - 2) + ">";
                    changed = text.substr(0, service.position(0)) + open + row.insert + "</invoice:" +
                              service[1].str() + ">" + text.substr(service.position(0) + service.length(0));
                    break;
                }
                case Where::FirstServiceAttribute: {
                    const std::string tag = service[0].str();
                    const std::string open = tag.substr(0, tag.find(' ')) + row.insert + tag.substr(tag.find(' '));
                    changed = text.substr(0, service.position(0)) + open +
                              text.substr(service.position(0) + service.length(0));
                    break;
                }
                case Where::BeforeBodyEnd:
                    changed = ReplaceFirst(text, "</invoice:body>", row.insert + "</invoice:body>");
                    break;
                case Where::PayloadAttribute:
                    changed = ReplaceFirst(text, "<invoice:payload ", "<invoice:payload" + row.insert + " ");
                    break;
                case Where::PayloadType:
                    changed = ReplaceFirst(text, "<invoice:payload type=\"invoice\"", "<invoice:payload" + row.insert);
                    break;
                case Where::AfterPatient:
                    changed = ReplaceFirst(text, "</invoice:patient>", "</invoice:patient>" + row.insert);
                    break;
                case Where::AfterPatientOfStay: {
                    const std::string stay = WrittenText(v, CompleteInvoices()[7]);
                    ASSERT_NE(stay.find("<invoice:stationary "), std::string::npos);
                    ASSERT_EQ(stay.find("<invoice:insured"), std::string::npos);
                    changed = ReplaceFirst(stay, "</invoice:patient>", "</invoice:patient>" + row.insert);
                    break;
                }
            }
            const std::string file = WriteRootFile("unwritten.xml", changed);
            const SchemaVerdict verdict = SchemaPeer(file, v.number);
            ASSERT_TRUE(verdict.valid) << verdict.output;
            const size_t logBefore = ReadFileText(SessionLogFile()).size();
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            ASSERT_EQ(Load(reader, file, &abort), S_OK) << U(abort);
            const std::string log = ReadFileText(SessionLogFile()).substr(logBefore);
            for (std::string line : row.lines) {
                const size_t mark = line.find("%s");
                if (mark != std::string::npos) line.replace(mark, 2, named);
                EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
            }
            for (const std::string& line : row.absent) EXPECT_EQ(log.find(line), std::string::npos) << line;
            const std::string written = Write(reader, v);
            ASSERT_FALSE(written.empty());
            EXPECT_TRUE(SchemaPeer(written, v.number).valid);
            if (!row.writtenPath.empty()) {
                const std::string carried = XPathString(written, row.writtenPath);
                EXPECT_NE(std::find(row.written.begin(), row.written.end(), carried), row.written.end())
                    << row.writtenPath << " = '" << carried << "'";
            }
        }
    }
}

// A red slip's account is taken from its second coding line: a stated post account that
// names another account is named by a line of the session log at load, one that names the
// same (in 4.30 the middle part's last four digits) by none.
TEST_F(LoadAsValidated, ARedSlipsPostAccountThatItsCodingLineContradictsIsLogged) {
    for (const Version& v : kVersions) {
        const std::string text = WrittenText(v, Basic(Slip::EsrRed));
        ASSERT_FALSE(text.empty());
        std::smatch stated;
        ASSERT_TRUE(std::regex_search(text, stated, std::regex("post_account=\"([^\"]*)\"")));
        const std::string account = stated[1].str();
        const struct {
            const char* name;
            std::string account;
            bool logged;
        } rows[] = {{"as written", account, false}, {"another account", "01-999-9", true}};
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(v.name) + ", " + row.name);
            const std::string file = WriteRootFile(
                "redslip.xml", text.substr(0, stated.position(1)) + row.account +
                                   text.substr(stated.position(1) + stated.length(1)));
            ASSERT_TRUE(SchemaPeer(file, v.number).valid);
            std::string log;
            CComObject<CRechnova>* reader = LoadLogged(file, &log);
            ASSERT_NE(reader, nullptr);
            const std::string line = "esrRed of the loaded file: post_account " + row.account + " stated, ";
            EXPECT_EQ(log.find(line) != std::string::npos, row.logged) << log;
            EXPECT_EQ(log.find("post_account") != std::string::npos, row.logged) << log;
            // Written with the account of the coding line either way.
            const std::string written = Write(reader, v);
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(XPathString(written, "//*[local-name()='esrRed']/@post_account"), account);
        }
    }
}

// A payload typed as an invoice that carries a reminder is written as that reminder and
// named by a line of the session log at load; one typed as the reminder it carries by none.
TEST_F(LoadAsValidated, AnInvoicePayloadThatCarriesAReminderIsLogged) {
    for (const Version& v : kVersions) {
        InvoiceCase reminder = Basic();
        reminder.reminder = true;
        const std::string text = WrittenText(v, reminder);
        ASSERT_FALSE(text.empty());
        for (const bool typed : {true, false}) {
            SCOPED_TRACE(std::string(v.name) + (typed ? ", typed reminder" : ", typed invoice"));
            const std::string changed =
                typed ? text : ReplaceFirst(text, "type=\"reminder\"", "type=\"invoice\"");
            const std::string file = WriteRootFile("typed.xml", changed);
            ASSERT_TRUE(SchemaPeer(file, v.number).valid);
            std::string log;
            CComObject<CRechnova>* reader = LoadLogged(file, &log);
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(log.find("payload of the loaded file: type invoice stated, reminder written (") != std::string::npos,
                      !typed)
                << log;
            const std::string written = Write(reader, v);
            ASSERT_FALSE(written.empty());
            EXPECT_EQ(XPathString(written, "//*[local-name()='payload']/@type"), "reminder");
        }
    }
}

// A 4.40 or 4.30 service that leaves "validate" out stands for the schema's default, false:
// it is written with validate 0, as one that states it; one that states true is written with 1.
TEST_F(LoadAsValidated, AServiceWithoutValidateIsLoadedAsTheSchemasDefault) {
    for (const Version& v : {kVersions[1], kVersions[2]}) {
        const std::string basic = WrittenText(v, Basic());
        const std::string extended = WrittenWithServiceExAndDrug(v);
        ASSERT_FALSE(basic.empty());
        ASSERT_FALSE(extended.empty());
        const struct {
            const char* element;
            const std::string& text;
        } services[] = {{"record_other", basic}, {"record_tarmed", extended}};
        for (const auto& service : services) {
            const std::string pattern = std::string("<invoice:") + service.element + " [^>]*>";
            std::smatch tag;
            ASSERT_TRUE(std::regex_search(service.text, tag, std::regex(pattern))) << pattern;
            const struct {
                const char* stated;  // null: left out
                const char* written;
            } rows[] = {{nullptr, "0"}, {"false", "0"}, {"0", "0"}, {"true", "1"}, {"1", "1"}};
            for (const auto& row : rows) {
                SCOPED_TRACE(std::string(v.name) + ", " + service.element + ", validate " +
                             (row.stated != nullptr ? row.stated : "left out"));
                const std::string changed =
                    row.stated != nullptr ? WithValue(tag[0].str(), "validate", row.stated)
                                          : std::regex_replace(tag[0].str(), std::regex(" validate=\"[^\"]*\""), "");
                CComObject<CRechnova>* reader = nullptr;
                LoadChanged(v, service.text, tag, changed, reader);
                ASSERT_NE(reader, nullptr);
                EXPECT_EQ(AttributeIn(RewrittenTag(v, reader, pattern), "validate"), row.written);
            }
        }
    }
}

// Finalize cuts a QR-bill creditor's city longer than 25 characters between words (at the
// limit where it is one word); a loaded 4.50 file's longer city is written cut, and the load
// names it by a line of the session log; one that fits is written as loaded without a line.
TEST_F(LoadAsValidated, AQrCreditorsCityThatFinalizeCutsIsLogged) {
    const Version& v = kVersions[0];
    const std::string text = WrittenText(v, Basic(Slip::EsrQR));
    ASSERT_FALSE(text.empty());
    std::smatch city;
    ASSERT_TRUE(std::regex_search(
        text, city, std::regex("<invoice:esrQR[^>]*>[\\s\\S]*?<invoice:creditor>[\\s\\S]*?<invoice:city>([^<]*)<")));
    const struct {
        std::string stated;
        std::string written;
    } rows[] = {
        {city[1].str(), city[1].str()},
        {"Langnau am Albis bei Zuer", "Langnau am Albis bei Zuer"},  // 25 characters
        {"Langnau am Albis bei Z\u00fcrich Sihltal", "Langnau am Albis bei"},
        {"Schwarzenbergerwaldhausenstadt", "Schwarzenbergerwaldhausen"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stated);
        const std::string file = WriteRootFile(
            "qrcity.xml", text.substr(0, city.position(1)) + row.stated + text.substr(city.position(1) + city.length(1)));
        const SchemaVerdict verdict = SchemaPeer(file, v.number);
        ASSERT_TRUE(verdict.valid) << verdict.output;
        std::string log;
        CComObject<CRechnova>* reader = LoadLogged(file, &log);
        ASSERT_NE(reader, nullptr);
        const bool cut = row.written != row.stated;
        // The session log is written in windows-1252.
        const std::string line = Latin1("esrQR of the loaded file: creditor city " + row.stated + " stated, " +
                                        row.written + " written (");
        EXPECT_EQ(log.find(line) != std::string::npos, cut) << log;
        EXPECT_EQ(log.find("creditor city") != std::string::npos, cut) << log;
        const std::string written = Write(reader, v);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(XPathString(written, "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='city']"),
                  row.written);
    }
}

// A 4.50 service_ex's group size is written back above 1; 1 is what its absence states; a size
// of 0, which the written file leaves out as well, is named by a line of the session log at load.
TEST_F(LoadAsValidated, AGroupSizeIsWrittenBackOrLogged) {
    const Version& v = kVersions[0];
    const std::string text = WrittenWithServiceExAndDrug(v);
    ASSERT_FALSE(text.empty());
    std::smatch tag;
    ASSERT_TRUE(std::regex_search(text, tag, std::regex("<invoice:service_ex [^>]*/>")));
    const std::string open = tag[0].str().substr(0, tag[0].length() - 2) + ">";
    const std::string named = AttributeIn(open, "tariff_type") + "::" + AttributeIn(open, "code") + " (record_id " +
                              AttributeIn(open, "record_id") + ")";
    const struct {
        const char* size;
        bool logged;
        const char* written;  // the written group_size, empty for no xtra_service_ex
    } rows[] = {{"0", true, ""}, {"1", false, ""}, {"7", false, "7"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("group_size ") + row.size);
        CComObject<CRechnova>* reader = nullptr;
        const std::string log = LoadChanged(
            v, text, tag, open + "<invoice:xtra_service_ex group_size=\"" + row.size + "\"/></invoice:service_ex>", reader);
        ASSERT_NE(reader, nullptr);
        const std::string line = "service of the loaded file: " + named + " xtra_service_ex group_size " + row.size +
                                 " stated, not written (a group size is written only above 1)";
        EXPECT_EQ(log.find(line) != std::string::npos, row.logged) << line << "\n" << log;
        const std::string written = Write(reader, v);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(XPathString(written, "//*[local-name()='xtra_service_ex']/@group_size"), row.written);
    }
}

// A number the schema types as a double and no reader keeps is refused as
// one that a reader keeps when it is no finite number, naming the element by
// its path; a finite one loads.
TEST_F(LoadAsValidated, ANonFiniteNumberNoReaderKeepsIsRefusedNamingItsElement) {
    const Version& v = kVersions[0];
    const std::string text = WrittenText(v, Basic());
    ASSERT_FALSE(text.empty());
    std::smatch service;
    ASSERT_TRUE(std::regex_search(text, service, std::regex(kServiceTag)));
    const std::string tag = service[0].str();
    ASSERT_EQ(tag.substr(tag.size() - 2), "/>");
    // (The schema bounds cost_fraction below by 0, so -INF never reaches the engine.)
    for (const char* value : {"INF", "NaN", "1e400", "1E999", "0.5"}) {
        SCOPED_TRACE(value);
        const std::string changed = text.substr(0, service.position(0)) + tag.substr(0, tag.size() - 2) +
                                    "><invoice:xtra_drg cost_fraction=\"" + value + "\"/></invoice:" +
                                    service[1].str() + ">" + text.substr(service.position(0) + service.length(0));
        const std::string file = WriteRootFile("xtra_drg.xml", changed);
        const SchemaVerdict verdict = SchemaPeer(file, v.number);
        ASSERT_TRUE(verdict.valid) << verdict.output;
        CComObject<CRechnova>* reader = NewManager();
        std::wstring abort;
        const HRESULT hr = Load(reader, file, &abort);
        if (std::string(value) == "0.5") {
            EXPECT_EQ(hr, S_OK) << U(abort);
            continue;
        }
        EXPECT_EQ(hr, 113 + 513) << U(abort);
        const std::string expected = "Der Wert '" + std::string(value) +
                                     "' von 'cost_fraction' im Element request/payload/body/services/service/xtra_drg "
                                     "ist keine endliche Zahl.";
        EXPECT_NE(U(abort).find(expected), std::string::npos) << U(abort);
    }
}

// Every figure of the balance is compared as the file wrote it with the one
// kept and written: a part of a cent is a difference, and the line quotes
// the figure with its digits ("amount_prepaid 10.005 stated, 10.01 computed").
TEST_F(LoadAsValidated, ABalanceFigureIsQuotedAsWritten) {
    const char* const figures[] = {"amount", "amount_prepaid", "amount_reminder", "amount_due", "amount_obligations"};
    for (const Version& v : kVersions) {
        const std::string text = WrittenText(v, Basic());
        ASSERT_FALSE(text.empty());
        std::smatch balance;
        ASSERT_TRUE(std::regex_search(text, balance, std::regex("<invoice:balance [^>]*>")));
        for (const char* figure : figures) {
            for (const char* fraction : {"5", "49", "0"}) {
                SCOPED_TRACE(std::string(v.name) + ", " + figure + " +0.00" + fraction);
                // The figure as written with a part of a cent behind its cents
                // ("0" keeps its value, and no line is due).
                std::string tag = balance[0].str();
                std::string stated = AttributeIn(tag, figure);
                if (stated.empty()) {
                    stated = "10.00";
                    tag.insert(std::string("<invoice:balance").size(), std::string(" ") + figure + "=\"10.00\"");
                }
                const std::string changedFigure = stated + fraction;
                tag = std::regex_replace(tag, std::regex(std::string(" ") + figure + "=\"[^\"]*\""),
                                         std::string(" ") + figure + "=\"" + changedFigure + "\"");
                const std::string changed =
                    text.substr(0, balance.position(0)) + tag + text.substr(balance.position(0) + balance.length(0));
                const std::string file = WriteRootFile("balance.xml", changed);
                const SchemaVerdict verdict = SchemaPeer(file, v.number);
                ASSERT_TRUE(verdict.valid) << verdict.output;
                const size_t logBefore = ReadFileText(SessionLogFile()).size();
                CComObject<CRechnova>* reader = NewManager();
                std::wstring abort;
                ASSERT_EQ(Load(reader, file, &abort), S_OK) << U(abort);
                const std::string log = ReadFileText(SessionLogFile()).substr(logBefore);
                const std::string written = Write(reader, v);
                ASSERT_FALSE(written.empty());
                std::string writtenFigure =
                    XPathString(written, "(//*[local-name()='balance'])[1]/@" + std::string(figure));
                if (writtenFigure.empty()) writtenFigure = "0.00";
                const std::string line = "balance of the loaded file: " + std::string(figure) + " ";
                if (std::string(fraction) == "0" && changedFigure.substr(0, changedFigure.size() - 1) == writtenFigure) {
                    EXPECT_EQ(log.find(line), std::string::npos) << log;
                    continue;
                }
                if (std::string(fraction) == "0") continue;  // a figure the load computes anew
                // The stated figure's digits, as the file has them without trailing zeros.
                EXPECT_NE(log.find(line + changedFigure + " stated, " + writtenFigure + " computed"), std::string::npos)
                    << line + changedFigure + " stated, " + writtenFigure + " computed\n" << log;
            }
        }
    }
}

// ------------------------------------------------------------------ the schema's optional attributes

// An attribute as a version's published schema declares it on an element.
struct DeclaredAttribute {
    std::string name;
    std::string base;                       // the built-in type it restricts ("boolean", "string", ...)
    std::string fallback;                   // the schema's default, if any
    std::vector<std::string> enumerations;  // of its first restriction
    bool required = false;
};

bool IsXsd(const xmlNode* node, const char* local) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
           xmlStrEqual(node->ns->href, BAD_CAST "http://www.w3.org/2001/XMLSchema") &&
           xmlStrEqual(node->name, BAD_CAST local);
}
std::string Prop(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}
std::string Unprefixed(const std::string& name) { return name.substr(name.rfind(':') + 1); }

// A version's published schema as libxml2 reads it, with its named simple and complex types.
class SchemaDocument {
public:
    explicit SchemaDocument(const std::string& path) {
        m_doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
        Visit(Root(), [&](xmlNode* node) {
            if ((IsXsd(node, "simpleType") || IsXsd(node, "complexType")) && !Prop(node, "name").empty())
                m_types[Prop(node, "name")] = node;
        });
    }
    ~SchemaDocument() { xmlFreeDoc(m_doc); }
    SchemaDocument(const SchemaDocument&) = delete;
    SchemaDocument& operator=(const SchemaDocument&) = delete;

protected:
    xmlNode* Root() const { return m_doc == nullptr ? nullptr : xmlDocGetRootElement(m_doc); }
    template <class F>
    static void Visit(xmlNode* node, F&& f) {
        for (; node != nullptr; node = node->next) {
            if (node->type != XML_ELEMENT_NODE) continue;
            f(node);
            Visit(node->children, f);
        }
    }

    xmlDoc* m_doc = nullptr;
    std::map<std::string, xmlNode*> m_types;
};

// The optional and required attributes of every element name the schema
// declares, for all the types that name takes (a union: a file judged by
// xmllint decides which of them an element may carry).
class SchemaAttributes : public SchemaDocument {
public:
    explicit SchemaAttributes(const std::string& path) : SchemaDocument(path) {
        Visit(Root(), [&](xmlNode* node) {
            if (!IsXsd(node, "element") || Prop(node, "name").empty()) return;
            xmlNode* type = nullptr;
            if (!Prop(node, "type").empty()) {
                const auto named = m_types.find(Unprefixed(Prop(node, "type")));
                if (named != m_types.end() && IsXsd(named->second, "complexType")) type = named->second;
            } else {
                for (xmlNode* child = node->children; child != nullptr; child = child->next)
                    if (IsXsd(child, "complexType")) type = child;
            }
            if (type != nullptr) CollectAttributes(type, m_elements[Prop(node, "name")], 0);
        });
    }

    const std::map<std::string, std::vector<DeclaredAttribute>>& Elements() const { return m_elements; }

private:
    // The attributes of a complex type, its base's among them; not those of the elements inside it.
    void CollectAttributes(xmlNode* type, std::vector<DeclaredAttribute>& into, int depth) {
        if (depth > 8) return;
        for (xmlNode* child = type->children; child != nullptr; child = child->next) {
            if (child->type != XML_ELEMENT_NODE || IsXsd(child, "element")) continue;
            if (IsXsd(child, "attribute") && !Prop(child, "name").empty()) {
                DeclaredAttribute a = Resolve(child);
                if (std::none_of(into.begin(), into.end(), [&](const DeclaredAttribute& b) { return b.name == a.name; }))
                    into.push_back(a);
                continue;
            }
            if (IsXsd(child, "extension")) {
                const auto base = m_types.find(Unprefixed(Prop(child, "base")));
                if (base != m_types.end() && IsXsd(base->second, "complexType"))
                    CollectAttributes(base->second, into, depth + 1);
            }
            CollectAttributes(child, into, depth + 1);
        }
    }
    DeclaredAttribute Resolve(xmlNode* attribute) {
        DeclaredAttribute a;
        a.name = Prop(attribute, "name");
        a.fallback = Prop(attribute, "default");
        a.required = Prop(attribute, "use") == "required";
        xmlNode* simple = nullptr;
        std::string type = Unprefixed(Prop(attribute, "type"));
        for (xmlNode* child = attribute->children; child != nullptr; child = child->next)
            if (IsXsd(child, "simpleType")) simple = child;
        for (int step = 0; step < 16; ++step) {
            if (simple == nullptr) {
                const auto named = m_types.find(type);
                if (named == m_types.end()) break;
                simple = named->second;
            }
            xmlNode* restriction = nullptr;
            for (xmlNode* child = simple->children; child != nullptr; child = child->next)
                if (IsXsd(child, "restriction")) restriction = child;
            if (restriction == nullptr) break;
            if (a.enumerations.empty())
                for (xmlNode* facet = restriction->children; facet != nullptr; facet = facet->next)
                    if (IsXsd(facet, "enumeration")) a.enumerations.push_back(Prop(facet, "value"));
            type = Unprefixed(Prop(restriction, "base"));
            simple = nullptr;
        }
        a.base = type;
        return a;
    }

    std::map<std::string, std::vector<DeclaredAttribute>> m_elements;
};

// Values of the attribute's type other than its default, the likeliest first.
std::vector<std::string> CandidateValues(const DeclaredAttribute& a) {
    std::vector<std::string> values;
    if (!a.enumerations.empty()) {
        for (const std::string& e : a.enumerations)
            if (e != a.fallback && values.size() < 3) values.push_back(e);
        return values;
    }
    if (a.base == "boolean") {
        if (a.fallback != "true" && a.fallback != "1") values.push_back("true");
        if (a.fallback != "false" && a.fallback != "0") values.push_back("false");
        return values;
    }
    if (a.base == "double" || a.base == "decimal" || a.base == "float") return {"0.5", "1.5", "2"};
    if (a.base.find("nt") != std::string::npos || a.base.find("ong") != std::string::npos ||
        a.base.find("hort") != std::string::npos || a.base == "integer")
        return {"7", "1", "2"};
    if (a.base == "dateTime" || a.base == "date") return {"2022-01-10T00:00:00", "2022-01-10"};
    if (a.base == "duration") return {"P10D"};
    if (a.base == "anyURI") return {"http://example.org/x"};
    // Last, an e-mail address (the pattern of an online address's email).
    return {"Xy1", "7601003000023", "756.1234.5678.97", "ABC", "1", "A", "x@example.org"};
}

// A text the XML Schema pattern matches, made by taking of each part its least: the first
// branch of an alternation, the first character of a class, the fewest repeats (at least one);
// enough for the patterns of the three schemas (classes, counts, escapes, groups).
std::string SampleOfPattern(const std::string& pattern) {
    std::string out;
    size_t i = 0;
    std::function<void(int)> sequence = [&](int depth) {
        while (i < pattern.size() && pattern[i] != ')') {
            if (pattern[i] == '|') {
                // Skip the other branches of this group.
                int open = 0;
                for (; i < pattern.size(); ++i) {
                    if (pattern[i] == '\\') { ++i; continue; }
                    if (pattern[i] == '(') ++open;
                    if (pattern[i] == ')') { if (open == 0) break; --open; }
                }
                return;
            }
            std::string atom;
            if (pattern[i] == '(') {
                ++i;
                const size_t from = out.size();
                sequence(depth + 1);
                ++i;  // ')'
                atom = out.substr(from);
                out.resize(from);
            } else if (pattern[i] == '[') {
                const size_t close = pattern.find(']', i);
                atom = pattern.substr(i + 1, 1);
                i = close + 1;
            } else if (pattern[i] == '\\') {
                const char escaped = pattern[i + 1];
                atom = escaped == 'd' ? "0" : std::string(1, escaped);
                i += 2;
            } else if (pattern[i] == '.') {
                atom = "x";
                ++i;
            } else {
                atom = std::string(1, pattern[i++]);
            }
            size_t repeats = 1;
            if (i < pattern.size() && pattern[i] == '{') {
                const size_t close = pattern.find('}', i);
                repeats = std::max<size_t>(1, std::stoul(pattern.substr(i + 1, close - i - 1)));
                i = close + 1;
            } else if (i < pattern.size() && (pattern[i] == '+' || pattern[i] == '*' || pattern[i] == '?')) {
                ++i;
            }
            for (size_t r = 0; r < repeats; ++r) out += atom;
        }
    };
    sequence(0);
    return out;
}

// Two texts of one value: equal, the same boolean, or the same number.
bool SameValue(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto boolean = [](const std::string& t) { return t == "1" || t == "true" ? 1 : t == "0" || t == "false" ? 0 : -1; };
    if (boolean(a) >= 0 && boolean(a) == boolean(b)) return true;
    char* endA = nullptr;
    char* endB = nullptr;
    const double x = std::strtod(a.c_str(), &endA);
    const double y = std::strtod(b.c_str(), &endB);
    return !a.empty() && !b.empty() && *endA == 0 && *endB == 0 && x == y;
}

// Every optional attribute that the published schema declares on an element
// of the written file, given a value other than its default that xmllint
// accepts there, is written back by GetXML or named by a line of the session
// log at load ("… <attribute> <value> stated, …"); or the load refuses it.
TEST_F(LoadAsValidated, EveryOptionalAttributeIsWrittenBackOrLogged) {
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        const SchemaAttributes schema(std::string(RECHNOVA_LIB_DIR) + "/generalInvoiceRequest_" +
                                      std::to_string(v.number) + ".xsd");
        ASSERT_FALSE(schema.Elements().empty());
        const std::string text = WrittenText(v, Basic());
        ASSERT_FALSE(text.empty());
        const std::regex startTag("<invoice:([a-zA-Z_0-9]+)( [^>]*?)?(/?)>");
        std::set<std::string> seen;
        size_t judged = 0;
        std::vector<std::string> dropped;
        for (std::sregex_iterator it(text.begin(), text.end(), startTag), end; it != end; ++it) {
            const std::string local = (*it)[1].str();
            if (!seen.insert(local).second) continue;
            const auto declared = schema.Elements().find(local);
            if (declared == schema.Elements().end()) continue;
            const std::string tag = (*it)[0].str();
            for (const DeclaredAttribute& a : declared->second) {
                if (a.required || tag.find(" " + a.name + "=\"") != std::string::npos) continue;
                for (const std::string& value : CandidateValues(a)) {
                    std::string changed = tag;
                    changed.insert(std::string("<invoice:").size() + local.size(), " " + a.name + "=\"" + value + "\"");
                    const std::string file = WriteRootFile(
                        "optional.xml", text.substr(0, static_cast<size_t>(it->position(0))) + changed +
                                            text.substr(static_cast<size_t>(it->position(0) + it->length(0))));
                    if (!SchemaPeer(file, v.number).valid) continue;
                    const std::string what = local + "/@" + a.name + "=\"" + value + "\"";
                    const size_t logBefore = ReadFileText(SessionLogFile()).size();
                    CComObject<CRechnova>* reader = NewManager();
                    std::wstring abort;
                    ++judged;
                    if (Load(reader, file, &abort) != S_OK) break;  // refused: nothing is lost unseen
                    const std::string log = ReadFileText(SessionLogFile()).substr(logBefore);
                    if (log.find(" " + a.name + " " + value + " stated") != std::string::npos) break;
                    const GetXmlAnswer answer = GetXmlOf(reader, v.attributes);
                    if (answer.hr != S_OK) break;  // not written at all
                    const std::string writtenText = ReadFileText(U(answer.file));
                    bool carried = false;
                    const std::regex again("<invoice:" + local + "( [^>]*?)?/?>");
                    for (std::sregex_iterator w(writtenText.begin(), writtenText.end(), again), wend; w != wend && !carried;
                         ++w) {
                        const std::string stated = AttributeIn((*w)[0].str(), a.name);
                        carried = (*w)[0].str().find(" " + a.name + "=\"") != std::string::npos && SameValue(stated, value);
                    }
                    if (!carried) dropped.push_back(what);
                    break;
                }
            }
        }
        EXPECT_GT(judged, 10u);
        EXPECT_TRUE(dropped.empty()) << [&] {
            std::string all;
            for (const std::string& d : dropped) all += d + "\n";
            return all;
        }();
    }
}

// ------------------------------------------------------------------ the schema's optional elements

// An element that a complex type of the schema declares optional (minOccurs 0
// on it or on the sequence or choice around it), with the name of an element
// of that type: where a file may carry it.
struct OptionalElement {
    std::string parent;
    std::string name;
    xmlNode* declaration;
};

// The schema's optional elements, and elements made from their declarations:
// each required attribute and required child with a value of its type, the
// k-th candidate of each (a validator decides which k makes a valid one).
class SchemaElements : public SchemaDocument {
public:
    explicit SchemaElements(const std::string& path) : SchemaDocument(path) {
        Visit(Root(), [&](xmlNode* node) {
            if (!IsXsd(node, "element") || Prop(node, "name").empty()) return;
            xmlNode* type = ComplexTypeOf(node);
            if (type != nullptr) CollectOptional(Prop(node, "name"), type, false, 0);
        });
    }

    const std::vector<OptionalElement>& Optional() const { return m_optional; }

    // Every element declaration inside a complex type, optional or not, for the parent's name.
    const std::vector<OptionalElement>& Declared() const { return m_declared; }

    // The element of the declaration with the k-th candidate of every value, in the invoice namespace;
    // with `optionalAttributes`, its own optional attributes too, each with a value other than its default.
    std::string Make(xmlNode* declaration, size_t k, bool optionalAttributes = false, int depth = 0) const {
        const std::string name = Prop(declaration, "name");
        std::string attributes;
        std::string content;
        xmlNode* complex = ComplexTypeOf(declaration);
        if (complex == nullptr) {
            content = Escaped(Candidate(SimpleOf(declaration), Unprefixed(Prop(declaration, "type")), k));
        } else {
            ContentOf(complex, k, depth, attributes, content, optionalAttributes);
        }
        return "<invoice:" + name + attributes + ">" + content + "</invoice:" + name + ">";
    }

private:
    // A value as markup carries it (a pattern's sample may hold "<" or "&").
    static std::string Escaped(const std::string& value) {
        std::string out;
        for (const char c : value) {
            if (c == '<') out += "&lt;";
            else if (c == '>') out += "&gt;";
            else if (c == '&') out += "&amp;";
            else if (c == '"') out += "&quot;";
            else out += c;
        }
        return out;
    }
    xmlNode* Named(const std::string& type) const {
        const auto found = m_types.find(Unprefixed(type));
        return found == m_types.end() ? nullptr : found->second;
    }
    xmlNode* ComplexTypeOf(xmlNode* declaration) const {
        if (!Prop(declaration, "type").empty()) {
            xmlNode* named = Named(Prop(declaration, "type"));
            return named != nullptr && IsXsd(named, "complexType") ? named : nullptr;
        }
        for (xmlNode* child = declaration->children; child != nullptr; child = child->next)
            if (IsXsd(child, "complexType")) return child;
        return nullptr;
    }
    // The simple type node of a declaration (or of a simple content's base); null for a built-in type.
    xmlNode* SimpleOf(xmlNode* declaration) const {
        for (xmlNode* child = declaration->children; child != nullptr; child = child->next)
            if (IsXsd(child, "simpleType")) return child;
        return Named(Prop(declaration, "type"));
    }
    // The k-th candidate of a simple type (`type` null: the built-in type `builtin`) among those
    // its length and pattern facets allow: a value made from each pattern first, then the
    // type's usual values.
    std::string Candidate(xmlNode* type, const std::string& builtin, size_t k) const {
        DeclaredAttribute a;
        rechnova::xml::ValueFacets facets;
        std::string base = type != nullptr || builtin.empty() ? "string" : builtin;
        for (int step = 0; step < 16 && type != nullptr; ++step) {
            xmlNode* restriction = nullptr;
            for (xmlNode* child = type->children; child != nullptr; child = child->next)
                if (IsXsd(child, "restriction")) restriction = child;
            if (restriction == nullptr) break;
            std::vector<std::string> patterns, enumerations;
            for (xmlNode* facet = restriction->children; facet != nullptr; facet = facet->next) {
                const std::string value = Prop(facet, "value");
                if (IsXsd(facet, "enumeration")) enumerations.push_back(value);
                if (IsXsd(facet, "pattern")) patterns.push_back(value);
                if (IsXsd(facet, "maxLength") || IsXsd(facet, "length"))
                    facets.maxLength = std::min(facets.maxLength, static_cast<size_t>(std::stoul(value)));
                if (IsXsd(facet, "minLength") || IsXsd(facet, "length"))
                    facets.minLength = std::max(facets.minLength, static_cast<size_t>(std::stoul(value)));
            }
            if (!patterns.empty()) facets.patterns.push_back(patterns);
            if (a.enumerations.empty()) a.enumerations = enumerations;
            base = Unprefixed(Prop(restriction, "base"));
            type = Named(base);
        }
        a.base = base;
        std::vector<std::string> pool;
        for (const std::vector<std::string>& step : facets.patterns)
            for (const std::string& pattern : step) pool.push_back(SampleOfPattern(pattern));
        for (const std::string& value : CandidateValues(a)) pool.push_back(value);
        if (facets.minLength > 0 && facets.minLength < 64) pool.push_back(std::string(facets.minLength, '1'));
        std::vector<std::string> values;
        for (const std::string& value : pool)
            if (rechnova::xml::BreakOfFacets(facets, rechnova::sys::FromUtf8(value)) == rechnova::xml::FacetBreak::None &&
                std::find(values.begin(), values.end(), value) == values.end())
                values.push_back(value);
        if (values.empty()) values = CandidateValues(a);
        return values.empty() ? std::string() : values[k % values.size()];
    }
    // The attributes and content of a complex type: required attributes (and, with `optional`,
    // the others with a value other than their default), required children.
    void ContentOf(xmlNode* type, size_t k, int depth, std::string& attributes, std::string& content,
                   bool optional) const {
        if (depth > 12) return;
        for (xmlNode* child = type->children; child != nullptr; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            if (IsXsd(child, "attribute")) {
                const std::string value = Candidate(SimpleOf(child), Unprefixed(Prop(child, "type")), k);
                if (Prop(child, "use") == "required" ||
                    (optional && !Prop(child, "name").empty() && !SameValue(value, Prop(child, "default"))))
                    attributes += " " + Prop(child, "name") + "=\"" + Escaped(value) + "\"";
            } else if (IsXsd(child, "element")) {
                if (Prop(child, "minOccurs") != "0" && !Prop(child, "name").empty())
                    content += Make(child, k, false, depth + 1);
            } else if (IsXsd(child, "choice")) {
                // Its first alternative, where one is due.
                if (Prop(child, "minOccurs") == "0") continue;
                for (xmlNode* first = child->children; first != nullptr; first = first->next) {
                    if (IsXsd(first, "element") && !Prop(first, "name").empty()) {
                        content += Make(first, k, false, depth + 1);
                        break;
                    }
                    if (IsXsd(first, "sequence")) {
                        ContentOf(first, k, depth + 1, attributes, content, optional);
                        break;
                    }
                }
            } else if (IsXsd(child, "extension") || IsXsd(child, "restriction")) {
                xmlNode* base = Named(Prop(child, "base"));
                if (base != nullptr && IsXsd(base, "complexType"))
                    ContentOf(base, k, depth + 1, attributes, content, optional);
                else if (IsXsd(type, "simpleContent"))
                    content = Escaped(Candidate(base, Unprefixed(Prop(child, "base")), k));
                ContentOf(child, k, depth + 1, attributes, content, optional);
            } else if (IsXsd(child, "sequence") && Prop(child, "minOccurs") == "0") {
                continue;
            } else {
                ContentOf(child, k, depth + 1, attributes, content, optional);
            }
        }
    }
    // The elements inside a complex type (its base's among them), for the parent's name: every one, and the optional ones.
    void CollectOptional(const std::string& parent, xmlNode* node, bool optional, int depth) {
        if (depth > 12) return;
        for (xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            const bool here = optional || Prop(child, "minOccurs") == "0";
            if (IsXsd(child, "element")) {
                const std::string name = Prop(child, "name");
                auto addTo = [&](std::vector<OptionalElement>& list) {
                    if (!name.empty() && std::none_of(list.begin(), list.end(), [&](const OptionalElement& e) {
                            return e.parent == parent && e.name == name;
                        }))
                        list.push_back({parent, name, child});
                };
                addTo(m_declared);
                if (here) addTo(m_optional);
                continue;  // its own children belong to its own name
            }
            if (IsXsd(child, "attribute")) continue;
            if (IsXsd(child, "extension")) {
                xmlNode* base = Named(Prop(child, "base"));
                if (base != nullptr && IsXsd(base, "complexType")) CollectOptional(parent, base, here, depth + 1);
            }
            CollectOptional(parent, child, here, depth + 1);
        }
    }

    std::vector<OptionalElement> m_optional;
    std::vector<OptionalElement> m_declared;
};

// Every value of an element (its attributes', and its text where it holds no element), as name and value.
void ValuesOf(xmlNode* element, std::vector<std::pair<std::string, std::string>>& into) {
    bool leaf = true;
    for (xmlAttr* a = element->properties; a != nullptr; a = a->next) into.emplace_back(
        reinterpret_cast<const char*>(a->name), Prop(element, reinterpret_cast<const char*>(a->name)));
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        leaf = false;
        ValuesOf(child, into);
    }
    if (!leaf) return;
    xmlChar* text = xmlNodeGetContent(element);
    if (text != nullptr && *text != 0) into.emplace_back(reinterpret_cast<const char*>(element->name), reinterpret_cast<const char*>(text));
    xmlFree(text);
}

// True when an element named `name` of the document carries the value as an attribute `name`
// of an element, or as the text of an element `name`.
bool Carries(xmlNode* node, const std::string& name, const std::string& value) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (xmlHasProp(node, BAD_CAST name.c_str()) != nullptr && SameValue(Prop(node, name.c_str()), value)) return true;
        if (name == reinterpret_cast<const char*>(node->name)) {
            xmlChar* text = xmlNodeGetContent(node);
            const bool same = text != nullptr && SameValue(reinterpret_cast<const char*>(text), value);
            xmlFree(text);
            if (same) return true;
        }
        if (Carries(node->children, name, value)) return true;
    }
    return false;
}

void Silent(void*, const char*, ...) {}

// The invoice with the parts that the table's invoices leave unset: an insured with a card, a
// referrer, an employer, a credit and a URL document. False when a setter refuses.
bool WithOptionalParts(IGeneralInvoiceRequest& api) {
    VARIANT_BOOL ok = VARIANT_TRUE;
    auto all = [&](HRESULT hr) { return hr == S_OK && ok == VARIANT_TRUE; };
    return all(api.SetInsured(enFemale, 22496.0, Arg(L"756.1234.5678.97"), Person(api, L"Beispiel", L"Anna").get(),
                              &ok)) &&
           all(api.SetCard(Arg(L"80756001230045678901"), kTreatmentBegin + 400, kTreatmentBegin, Arg(nullptr),
                           Arg(nullptr), &ok)) &&
           all(api.SetReferrer(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(L"Chirurgie"),
                               Person(api, L"Zuweiser", L"Eva").get(), &ok)) &&
           all(api.SetEmployer(Arg(kGln), Arg(L"REG-1"), Company(api, L"Arbeitgeber AG").get(), &ok)) &&
           all(api.SetCredit(Arg(L"GS-1"), kTreatmentBegin + 6, 1700000000, &ok)) &&
           all(api.AddDocument(enYes, Arg(L"http://example.org/befund.pdf"), Arg(L"Befund"), Arg(L"application/pdf"),
                               &ok));
}

// The optional elements the walk makes no file for, each with why (none at present: every optional
// element of the three schemas is made and placed). Any other element it cannot make or place
// fails the walk.
const std::map<std::string, std::string>& UnmadeForAReason() {
    static const std::map<std::string, std::string> reasons;
    return reasons;
}

// Every optional element that the published schema declares inside an element
// of a written file (or inside a parent made and placed there first: a
// validation in validations, an esr5 slip in the place of esr9), made of the
// values of its type, its own optional attributes among them where accepted,
// that libxml2's validator and then xmllint accept there, is written back by
// GetXML value for value or each value it leaves out is named by a line of the
// session log at load ("… <name> <value> stated, …"); or the load refuses it.
TEST_F(LoadAsValidated, EveryOptionalElementIsWrittenBackOrLogged) {
    std::set<std::string> unmadeAnywhere;
    for (const Version& v : kVersions) {
        SCOPED_TRACE(v.name);
        const std::string schemaPath =
            std::string(RECHNOVA_LIB_DIR) + "/generalInvoiceRequest_" + std::to_string(v.number) + ".xsd";
        const SchemaElements schema(schemaPath);
        ASSERT_FALSE(schema.Optional().empty());
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(schemaPath.c_str());
        xmlSchemaPtr compiled = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        ASSERT_NE(compiled, nullptr);
        xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(compiled);
        xmlSchemaSetValidErrors(validator, Silent, Silent, nullptr);
        // The written files of the table's invoices in the version, as parsed documents.
        std::vector<xmlDoc*> bases;
        // Each also with the parts no invoice of the table sets: an insured with a card, a
        // referrer, an employer, a credit and a document (the parents of optional elements).
        // Besides the table's, a tiers payant invoice with an orange slip, which 4.40 and 4.30
        // write (the table's tiers payant invoices carry a QR slip).
        std::vector<InvoiceCase> invoices = CompleteInvoices();
        invoices.push_back({"tiers payant, ESR slip", enRolePhysician, enPlacePractice, enTiersPayant, Slip::Esr, enKVG});
        for (const bool withParts : {false, true})
            for (const InvoiceCase& invoice : invoices) {
                CComObject<CRechnova>* writer = NewManager();
                IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(writer->GetRequest());
                if (BuildInvoice(api, invoice) != "") continue;
                if (withParts && !WithOptionalParts(api)) continue;
                const GetXmlAnswer answer = GetXmlOf(writer, v.attributes);
                if (answer.hr != S_OK || answer.fileNull) continue;
                xmlDoc* doc = xmlReadFile(U(answer.file).c_str(), nullptr, XML_PARSE_NONET);
                if (doc != nullptr) bases.push_back(doc);
            }
        {
            // A service of the tariff 001 (a service_ex in 4.50) and one of a drug tariff, each
            // without its extension, which the walk places.
            const std::string text = WrittenWithServiceExAndDrug(v);
            ASSERT_FALSE(text.empty());
            xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
            ASSERT_NE(doc, nullptr);
            bases.push_back(doc);
        }
        {
            // An orange slip with a bank: a company where 4.40 and 4.30 write one.
            CComObject<CRechnova>* writer = NewManager();
            IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(writer->GetRequest());
            ASSERT_EQ(BuildInvoice(api, Basic()), "");
            const ComPtr<IAddress> bank = Company(api, L"Bank AG");
            ASSERT_TRUE(bank);
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(api.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), bank.get(), nullptr,
                                 30, &ok),
                      S_OK);
            const GetXmlAnswer answer = GetXmlOf(writer, v.attributes);
            ASSERT_EQ(answer.hr, S_OK) << U(answer.abort);
            xmlDoc* doc = xmlReadFile(U(answer.file).c_str(), nullptr, XML_PARSE_NONET);
            ASSERT_NE(doc, nullptr);
            bases.push_back(doc);
        }
        ASSERT_FALSE(bases.empty());
        std::vector<std::string> unmade, dropped, refused;
        size_t judged = 0;
        // Places the k-th made element of the declaration into `parent` at the first place the
        // validator accepts, with its optional attributes first, then without: added beside the
        // children, else in the place of one (an alternative of a choice, as esr5 for esr9).
        // The placed node (left in the document) and the child it replaced, or nulls.
        struct Placed {
            xmlNode* node = nullptr;
            xmlNode* replaced = nullptr;
        };
        auto place = [&](xmlDoc* doc, xmlNode* parent, xmlNode* declaration) -> Placed {
            std::vector<xmlNode*> children;
            for (xmlNode* child = parent->children; child != nullptr; child = child->next)
                if (child->type == XML_ELEMENT_NODE) children.push_back(child);
            for (const bool optionalAttributes : {true, false})
                for (size_t k = 0; k < 7; ++k) {
                    const std::string fragment = schema.Make(declaration, k, optionalAttributes);
                    xmlNode* list = nullptr;
                    if (xmlParseInNodeContext(parent, fragment.c_str(), static_cast<int>(fragment.size()), 0, &list) !=
                            XML_ERR_OK ||
                        list == nullptr) {
                        xmlFreeNodeList(list);
                        continue;
                    }
                    for (size_t at = 0; at <= children.size(); ++at) {
                        if (at < children.size()) xmlAddPrevSibling(children[at], list);
                        else xmlAddChild(parent, list);
                        if (xmlSchemaValidateDoc(validator, doc) == 0) return {list, nullptr};
                        xmlUnlinkNode(list);
                    }
                    for (xmlNode* child : children) {
                        xmlReplaceNode(child, list);
                        if (xmlSchemaValidateDoc(validator, doc) == 0) return {list, child};
                        xmlReplaceNode(list, child);
                    }
                    xmlFreeNode(list);
                }
            return {};
        };
        // The document as it was before the placing.
        auto unplace = [](const Placed& placed) {
            if (placed.replaced != nullptr) xmlReplaceNode(placed.node, placed.replaced);
            else xmlUnlinkNode(placed.node);
            xmlFreeNode(placed.node);
        };
        auto elementsNamed = [](xmlDoc* doc, const std::string& name) {
            std::vector<xmlNode*> found;
            std::function<void(xmlNode*)> find = [&](xmlNode* node) {
                for (; node != nullptr; node = node->next) {
                    if (node->type != XML_ELEMENT_NODE) continue;
                    if (name == reinterpret_cast<const char*>(node->name)) found.push_back(node);
                    find(node->children);
                }
            };
            find(xmlDocGetRootElement(doc));
            return found;
        };
        for (const OptionalElement& optional : schema.Optional()) {
            const std::string what = optional.parent + "/" + optional.name;
            std::string where;      // the parent's parent, for the messages
            std::string made;       // the file carrying the element
            std::vector<std::pair<std::string, std::string>> values;
            bool present = false;  // a written file carries it already
            auto tryParent = [&](xmlDoc* doc, xmlNode* parent) {
                for (xmlNode* child = parent->children; child != nullptr; child = child->next)
                    if (child->type == XML_ELEMENT_NODE && optional.name == reinterpret_cast<const char*>(child->name)) {
                        present = true;
                        return;
                    }
                const Placed placed = place(doc, parent, optional.declaration);
                if (placed.node == nullptr) return;
                xmlChar* dumped = nullptr;
                int size = 0;
                xmlDocDumpMemoryEnc(doc, &dumped, &size, "UTF-8");
                made.assign(reinterpret_cast<const char*>(dumped), static_cast<size_t>(size));
                xmlFree(dumped);
                ValuesOf(placed.node, values);
                if (parent->parent != nullptr && parent->parent->type == XML_ELEMENT_NODE)
                    where = reinterpret_cast<const char*>(parent->parent->name);
                unplace(placed);
            };
            // Each element named `name` of a written file, in turn, until the element is made in
            // one; where none takes it, one made and placed in its own parent first,
            // up to two ancestors deep (a validation inside validations, an esr5 slip for esr9).
            std::function<void(const std::string&, int, const std::function<void(xmlDoc*, xmlNode*)>&)> inEach =
                [&](const std::string& name, int depth, const std::function<void(xmlDoc*, xmlNode*)>& visit) {
                    for (xmlDoc* doc : bases)
                        for (xmlNode* parent : elementsNamed(doc, name))
                            if (made.empty() && !present) visit(doc, parent);
                    if (!made.empty() || present || depth >= 2) return;
                    for (const OptionalElement& outer : schema.Declared()) {
                        if (outer.name != name || !made.empty()) continue;
                        inEach(outer.parent, depth + 1, [&](xmlDoc* doc, xmlNode* grand) {
                            const Placed parent = place(doc, grand, outer.declaration);
                            if (parent.node == nullptr) return;
                            visit(doc, parent.node);
                            unplace(parent);
                        });
                    }
                };
            inEach(optional.parent, 0, tryParent);
            if (made.empty()) {
                if (!present) unmade.push_back(what);
                continue;
            }
            SCOPED_TRACE(what);
            const std::string file = WriteRootFile("optional_element.xml", made);
            const SchemaVerdict verdict = SchemaPeer(file, v.number);
            ASSERT_TRUE(verdict.valid) << verdict.output;
            ++judged;
            const size_t logBefore = ReadFileText(SessionLogFile()).size();
            CComObject<CRechnova>* reader = NewManager();
            std::wstring abort;
            if (Load(reader, file, &abort) != S_OK) {
                refused.push_back(what + ": " + U(abort));
                continue;
            }
            const std::string log = ReadFileText(SessionLogFile()).substr(logBefore);
            const GetXmlAnswer answer = GetXmlOf(reader, v.attributes);
            xmlDoc* written = answer.hr == S_OK && !answer.fileNull
                                  ? xmlReadFile(U(answer.file).c_str(), nullptr, XML_PARSE_NONET)
                                  : nullptr;
            for (const auto& [name, value] : values) {
                if (log.find(name + " " + value + " stated") != std::string::npos) continue;
                if (written != nullptr && Carries(xmlDocGetRootElement(written), name, value)) continue;
                dropped.push_back(what + " (in " + where + "): " + name + "=\"" + value + "\"");
            }
            xmlFreeDoc(written);
        }
        for (xmlDoc* doc : bases) xmlFreeDoc(doc);
        xmlSchemaFreeValidCtxt(validator);
        xmlSchemaFree(compiled);
        auto listed = [](const std::vector<std::string>& all) {
            std::string text;
            for (const std::string& each : all) text += each + "\n";
            return text;
        };
        EXPECT_GT(judged, 10u);
        EXPECT_TRUE(dropped.empty()) << "dropped:\n" << listed(dropped);
        std::vector<std::string> unexplained;
        for (const std::string& each : unmade) {
            if (UnmadeForAReason().count(each) == 0) unexplained.push_back(each);
            else unmadeAnywhere.insert(each);
        }
        EXPECT_TRUE(unexplained.empty()) << "neither made nor listed:\n" << listed(unexplained);
        // What the load refused (a refusal loses nothing unseen).
        std::cout << v.name << " refused:\n" << listed(refused);
    }
    // A listed element the walk now makes in every version is listed no longer.
    for (const auto& [what, reason] : UnmadeForAReason()) EXPECT_EQ(unmadeAnywhere.count(what), 1u) << what;
}

}  // namespace

