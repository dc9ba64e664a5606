// A file is read as the validator that accepted it reads it. libxml2 judges:
// xmllint's verdict on the same bytes, and the file that GetXML writes after
// the load, compared with the file it was made from.
#include "coretest.h"
#include <rechnova/test/invoices.h>

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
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
        EXPECT_NE(U(abort).find("Element 'invoice:body' on line " + std::to_string(line) + ": " + count +
                                " attributes and namespace declarations on one start tag, more than 256."),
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
    // Attribute declarations, each with a default, on as many elements: libxml2's
    // cost for them grows faster than their number.
    auto declarations = [](int count) {
        std::string subset;
        for (int i = 0; i < count; ++i) subset += "<!ATTLIST e" + std::to_string(i) + " a CDATA \"x\">";
        return subset;
    };
    const struct {
        const char* name;
        std::string text;
        const char* refusal;  // null: loads as xmllint reads it
    } rows[] = {
        {"the base64 element put into another namespace",
         withDoctype(withDocument, "<!ATTLIST invoice:base64 xmlns:invoice CDATA #FIXED \"urn:other\">"),
         "declares the namespace declaration 'xmlns:invoice=\"urn:other\"' as a default of element 'invoice:base64'"},
        {"the invoice namespace declared only by the document type",
         withDoctype(ReplaceFirst(withDocument, invoiceNs, ""),
                     "<!ATTLIST invoice:request xmlns:invoice CDATA #FIXED \"http://www.forum-datenaustausch.ch/invoice\">"),
         "declares the namespace declaration 'xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\"' as a "
         "default of element 'invoice:request'"},
        {"a default namespace supplied",
         withDoctype(sample, "<!ATTLIST invoice:body xmlns CDATA \"urn:plain\">"),
         "declares the namespace declaration 'xmlns=\"urn:plain\"' as a default of element 'invoice:body'"},
        {"a namespace declaration of no name supplied",
         withDoctype(sample, "<!ATTLIST invoice:body xmlns: CDATA \"urn:plain\">"),
         "declares the namespace declaration 'xmlns:=\"urn:plain\"' as a default of element 'invoice:body'"},
        {"an attribute whose name only begins like one", withDoctype(sample, "<!ATTLIST invoice:body xmlnsx CDATA \"urn:plain\">"),
         nullptr},
        {"a namespace attribute declared without a default",
         withDoctype(withDocument, "<!ATTLIST invoice:base64 xmlns:invoice CDATA #IMPLIED>"), nullptr},
        {"another attribute with a default", withDoctype(withDocument, "<!ATTLIST x y CDATA \"z\">"), nullptr},
        {"as many attribute declarations as the bound", withDoctype(sample, declarations(1024)), nullptr},
        {"one attribute declaration more", withDoctype(sample, declarations(1025)),
         "The document type declares more than 1024 attributes (the next is 'a' of element 'e1024')."},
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

}  // namespace
