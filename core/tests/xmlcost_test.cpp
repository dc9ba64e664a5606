// What a file from outside may cost, and what a loaded invoice says, each as
// a table judged by libxml2 itself (xmllint's verdict, its tree of the same
// bytes):
// - entities of a document type: each value's expanded length is bounded
//   before anything expands (10 MB a value, maxXmlTextMB all together); a
//   value within the bounds reads as libxml2's tree reads it;
// - a document type that declares nothing stays on the stream road; one that
//   declares an entity (or names an external subset or a parameter entity)
//   goes the tree road, and both read what libxml2's tree reads;
// - a loaded invoice has its one balance when LoadXML answers, the one the
//   written file states, and the stated totals that differ are logged then;
// - the text scan and the attachment split read a tag name followed by any
//   XML white space, and a namespace declaration written with references;
// - GetXML's refusal of a character names its code point, the attribute and
//   element that hold it, and shows the tag around it.
#include "loadxmltest.h"

#include "model/amounts.h"
#include "xml/xmlbase.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace rechnova::test;
using rechnova::xml::XmlBase;
using rechnova::xml::XmlDocument;

const std::string kSamples = std::string(RECHNOVA_SAMPLE_DIR) + "/";
constexpr const char* kInvoiceNs = "http://www.forum-datenaustausch.ch/invoice";
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kServiceName = "name=\"Gutachten A\" session=\"1\"";

// The 4.50 sample with a document type after its declaration and the first
// service's name written as `name`.
std::string WithDoctype(const std::string& doctype, const std::string& name) {
    std::string text = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    EXPECT_EQ(text.rfind(kDeclaration, 0), 0u);
    text.insert(std::string(kDeclaration).size(), "\n" + doctype);
    return ReplaceOnce(text, kServiceName, "name=\"" + name + "\" session=\"1\"");
}

// `count` references to the entity.
std::string References(const std::string& entity, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "&" + entity + ";";
    return out;
}

// The name of the sample's first service (code GA) as libxml2's tree of the file reads it.
std::string PeerName(const std::string& file) {
    return XPathString(file, "//*[local-name()='service'][@code='GA']/@name");
}

// The same name as libxml2's tree reads it with the entities substituted
// (which a test may ask for: the file is its own): the value every reader
// that expands the document type's entities gets.
std::string ExpandedPeerName(const std::string& file) {
    xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NOENT | XML_PARSE_NONET);
    if (doc == nullptr) return "(not read)";
    std::string name = "(no name)";
    if (xmlXPathContext* context = xmlXPathNewContext(doc)) {
        const auto* path = reinterpret_cast<const xmlChar*>("string(//*[local-name()='service'][@code='GA']/@name)");
        if (xmlXPathObject* found = xmlXPathEvalExpression(path, context)) {
            if (found->stringval != nullptr) name = reinterpret_cast<const char*>(found->stringval);
            xmlXPathFreeObject(found);
        }
        xmlXPathFreeContext(context);
    }
    xmlFreeDoc(doc);
    return name;
}

// The same name as the load read it.
std::string LoadedName(const Invoice& invoice) {
    for (const RecordList<ServiceRecord>& list : invoice.serviceLists)
        for (const ServiceRecord& service : list)
            if (service.bstrCode == L"GA") return U(service.bstrText.str());
    return "(no service GA)";
}

class XmlFileCost : public LoadXmlFixture {
protected:
    void SetIni(const std::string& lines) { WriteFileText(IniFile(), ReadFileText(IniFile()) + lines); }
};

}  // namespace

// Entities in attribute values: a value within the bounds reads as libxml2's
// tree reads it; one value beyond 10 MB, or all values beyond maxXmlTextMB
// (here 1 MiB), refuse the file with 113 naming the entity, the attribute and
// the limit, before anything expands (the benchmark gives time and memory).
TEST_F(XmlFileCost, EntityExpansionIsBoundedBeforeAnythingExpands) {
    const std::string kilobyte(1000, 'x');
    // 100 KB in a file whose transport stays within the first 32 KB that the scan reads.
    const std::string big = "<!ENTITY a \"" + kilobyte + "\"><!ENTITY big \"" + References("a", 100) + "\">";
    const struct {
        const char* name;
        const char* ini;  // appended to the settings before the load
        std::string doctype;
        std::string value;
        std::vector<std::string> refusal;  // in the abort text; empty when the file loads
    } rows[] = {
        {"entities within the bounds", "", "<!DOCTYPE invoice:request [<!ENTITY a \"Gut\"><!ENTITY b \"achten\">]>",
         "&a;&b; A", {}},
        {"nested entities within the bounds", "",
         "<!DOCTYPE invoice:request [<!ENTITY a \"ach\"><!ENTITY b \"&a;ten\"><!ENTITY c \"Gut&b;\">]>", "&c; A",
         {}},
        {"predefined and character references beside an entity", "",
         "<!DOCTYPE invoice:request [<!ENTITY a \"Gut\">]>", "&a;&#97;chten &amp; &#x41;", {}},
        // The replacement text of an entity is normalized in an attribute
        // value: its TAB, CR and line feed (also those of a character
        // reference in the entity's value) read as a space; the value's own
        // character reference keeps its character.
        {"white space in an entity's value", "",
         "<!DOCTYPE invoice:request [<!ENTITY a \"Gut\tach&#10;ten\"><!ENTITY b \"&#13;A&#9;&a;\">]>",
         "&a;&#10;&b; B", {}},
        {"one value beyond 10 MB", "", "<!DOCTYPE invoice:request [" + big + "]>",
         References("big", 101), {"die Entität 'big'", "Grenze von 10000000 Bytes für einen Wert"}},
        {"all values beyond maxXmlTextMB", "maxXmlTextMB=1\r\n",
         "<!DOCTYPE invoice:request [<!ENTITY k \"" + kilobyte + "\">]>", References("k", 1100),
         {"die Entität 'k'", "Grenze von 1048576 Bytes für alle Werte zusammen", "Erhöhen Sie maxXmlTextMB"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetIni(row.ini);
        const std::string path = Write("entities.xml", WithDoctype(row.doctype, row.value));
        const LoadOutcome loaded = LoadFile(path);
        if (row.refusal.empty()) {
            ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
            EXPECT_TRUE(SchemaPeer(path, 450).valid);
            EXPECT_EQ(LoadedName(Request()), ExpandedPeerName(path));
            continue;
        }
        EXPECT_EQ(loaded.status, VARIANT_FALSE);
        EXPECT_EQ(loaded.hr, 113 + 513) << U(loaded.abort);
        const std::string abort = U(loaded.abort);
        for (const std::string& part : row.refusal) EXPECT_NE(abort.find(part), std::string::npos) << abort;
        EXPECT_NE(abort.find("Attribut 'name' des Elements 'invoice:service'"), std::string::npos) << abort;
        EXPECT_NE(abort.find("ERR=89"), std::string::npos) << abort;
    }
}

// A document type takes the tree road only when it declares a general entity
// (or an attribute list) or names an external subset or a parameter entity;
// on either road the verdict is xmllint's and the value read is libxml2's.
TEST_F(XmlFileCost, ADocumentTypeThatDeclaresNothingStaysOnTheStream) {
    // refused: what the document type declares is refused on the tree road
    // (a value no start tag shows, a text outside the file), as xmllint does not.
    const struct {
        const char* doctype;
        bool onTree;
        bool refused = false;
    } rows[] = {
        {"<!DOCTYPE invoice:request>", false},
        {"<!DOCTYPE invoice:request []>", false},
        {"<!DOCTYPE invoice:request [<!-- a > b --><?note x?>]>", false},
        {"<!DOCTYPE invoice:request [<!ELEMENT x ANY><!NOTATION n SYSTEM \"n\">]>", false},
        {"<!DOCTYPE invoice:request [<!ENTITY e \"Gutachten\">]>", true},
        {"<!DOCTYPE invoice:request [<!ENTITY % p \"\">]>", true},
        {"<!DOCTYPE invoice:request [<!ATTLIST x y CDATA #IMPLIED>]>", true},
        {"<!DOCTYPE invoice:request [<!ATTLIST x y CDATA \"z\">]>", true, true},
        {"<!DOCTYPE invoice:request SYSTEM \"absent.dtd\">", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.doctype);
        const std::string text = WithDoctype(row.doctype, "Gutachten A");
        const std::string path = Write("doctype.xml", text);
        XmlBase xml;
        ASSERT_EQ(xml.AddSchema(std::string(RECHNOVA_LIB_DIR) + "/generalInvoiceRequest_450.xsd", kInvoiceNs), S_OK);
        const std::unique_ptr<XmlDocument> doc = xml.LoadXMLBytes(text);
        EXPECT_EQ(xml.LoadedOnTree(), row.onTree);
        EXPECT_EQ(doc != nullptr, SchemaPeer(path, 450).valid && !row.refused) << U(xml.ParseErrorText());
        const LoadOutcome loaded = LoadFile(path);
        if (row.refused) {
            EXPECT_EQ(loaded.hr, 113 + 513) << U(loaded.abort);
            continue;
        }
        ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
        EXPECT_EQ(LoadedName(Request()), PeerName(path));
    }
}

// The rates of the VAT lines (the vat_rate elements) of a file's text.
std::vector<double> VatLineRates(const std::string& text) {
    std::vector<double> rates;
    const std::regex line("<invoice:vat_rate[^>]*\\svat_rate=\"([^\"]*)\"");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        const double rate = std::stod((*it)[1].str());
        if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
    }
    return rates;
}

// Loaded files whose stated figures differ from their services: GetBalance
// answers at once what the written file states (xmllint reads both files),
// and when LoadXML answers (true) the session log has every figure of the
// balance element that differs from the written one, one line each: its
// totals, prepaid and reminder amounts, the VAT as the file wrote it, and
// the VAT and amount of each VAT line by rate; writing logs nothing more.
TEST_F(XmlFileCost, ALoadedInvoiceHasOneBalance) {
    const struct {
        const char* file;
        int version;
        LONG attributes;
        // Figures changed in the sample: its VAT lines contradict its services.
        std::vector<std::pair<std::string, std::string>> edits;
    } rows[] = {
        {"elexis_440_tg_mvg_prepaid_negative_due.xml", 440, 1048576, {}},
        {"elexis_450_tg_mvg_qr.xml", 450, 0, {}},
        {"elexis_440_tg_kvg_tarmed_lab_drug.xml", 440, 1048576, {}},
        // The VAT total agrees, the lines by rate do not.
        {"elexis_440_tg_kvg_tarmed_lab_drug.xml",
         440,
         1048576,
         {{"vat_rate=\"0.00\" amount=\"1048.60\"", "vat_rate=\"0.00\" amount=\"1000.60\""},
          {"vat_rate=\"8.00\" amount=\"0.00\" vat=\"0.00\"", "vat_rate=\"8.00\" amount=\"48.00\" vat=\"0.00\""},
          {"vat_rate=\"2.50\" amount=\"31.20\" vat=\"0.78\"", "vat_rate=\"3.70\" amount=\"31.20\" vat=\"0.78\""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file + std::string(row.edits.empty() ? "" : ", VAT lines changed"));
        // Two samples code an ESR participant number whose check digit is wrong,
        // which GetXML refuses: the copy with one that is right.
        // The QR sample pays a QR reference into an ordinary IBAN: its QR-IBAN twin.
        std::string text = rechnova::test::PayableQrText(ReadFileText(kSamples + row.file));
        for (size_t at = text.find("+ 010012345&gt;"); at != std::string::npos; at = text.find("+ 010012345&gt;"))
            text.replace(at, 15, "+ 010001628&gt;");
        for (const auto& [from, to] : row.edits) text = ReplaceOnce(text, from, to);
        const std::string input = Write(row.file, text);
        const size_t logBefore = ReadFileText(SessionLogFile()).size();
        const LoadOutcome loaded = LoadFile(input);
        ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
        EXPECT_EQ(loaded.status, VARIANT_TRUE);
        const std::string atLoad = ReadFileText(SessionLogFile()).substr(logBefore);
        double shown[6] = {};
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(loaded.result->GetBalance(&shown[0], &shown[1], &shown[2], &shown[3], &shown[4], &shown[5], &ok), S_OK);

        const GetXmlAnswer written = GetXmlOf(m_manager.get(), row.attributes);
        ASSERT_EQ(written.hr, S_OK) << U(written.abort);
        const std::string output = U(written.file);
        EXPECT_TRUE(SchemaPeer(output, row.version).valid);
        EXPECT_TRUE(SchemaPeer(input, row.version).valid);
        struct Figure {
            std::string name;
            std::string path;
            double shown;  // NAN: GetBalance has no such figure
        };
        std::vector<Figure> totals = {
            {"amount", "sum((//*[local-name()='balance'])[1]/@amount)", shown[0]},
            {"amount_prepaid", "sum((//*[local-name()='balance'])[1]/@amount_prepaid)", shown[2]},
            {"amount_reminder", "sum((//*[local-name()='balance'])[1]/@amount_reminder)", shown[3]},
            {"amount_obligations", "sum((//*[local-name()='balance'])[1]/@amount_obligations)", shown[1]},
            {"amount_due", "sum((//*[local-name()='balance'])[1]/@amount_due)", shown[4]},
            {"vat", "sum((//*[local-name()='vat'])[1]/@vat)", shown[5]}};
        std::vector<double> rates = VatLineRates(text);
        for (double rate : VatLineRates(ReadFileText(output)))
            if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
        for (double rate : rates) {
            const std::string name = "vat_rate " + U(rechnova::xml::NumberText(rate));
            const std::string lines = "//*[local-name()='vat_rate' and number(@vat_rate)=" + U(rechnova::xml::NumberText(rate)) + "]";
            totals.push_back({name + " vat", "sum(" + lines + "/@vat)", NAN});
            totals.push_back({name + " amount", "sum(" + lines + "/@amount)", NAN});
        }
        for (const auto& total : totals) {
            SCOPED_TRACE(total.name);
            const double stated = std::stod(XPathPeer(input, total.path));
            const double computed = std::stod(XPathPeer(output, total.path));
            if (!std::isnan(total.shown)) {
                EXPECT_NEAR(total.shown, computed, 0.005);
            }
            const std::string line = std::string("balance of the loaded file: ") + total.name + " " +
                                     U(rechnova::core::AmountText(stated)) + " stated, " +
                                     U(rechnova::core::AmountText(computed)) + " computed";
            if (std::abs(stated - computed) > 0.005) {
                EXPECT_NE(atLoad.find(line), std::string::npos) << line << "\n" << atLoad;
            } else {
                EXPECT_EQ(atLoad.find(std::string("balance of the loaded file: ") + total.name + " "),
                          std::string::npos);
            }
        }
        EXPECT_EQ(ReadFileText(SessionLogFile()).find("balance of the loaded file", logBefore + atLoad.size()),
                  std::string::npos);
    }
}

// Every valid sample, written in each version: GetBalance right after
// LoadXML answers each total the written file states (xmllint reads it), and
// answers the same after the write (one balance, whatever is written).
TEST_F(XmlFileCost, EachSampleHasTheBalanceThatEachVersionWrites) {
    const char* const files[] = {"elexis_440_tg_kvg_reminder2.xml",
                                 "elexis_440_tg_kvg_tarmed_lab_drug.xml",
                                 "elexis_440_tg_mvg_esr9.xml",
                                 "elexis_440_tg_mvg_prepaid_negative_due.xml",
                                 "elexis_440_tg_uvg_tarmed.xml",
                                 "elexis_450_tg_mvg_qr.xml",
                                 "handmade_430_tg_kvg_reminder2_from_elexis440.xml",
                                 "handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml"};
    const struct {
        int version;
        LONG attributes;
    } versions[] = {{450, 0}, {440, 1048576}, {430, 524288}};
    for (const char* file : files) {
        for (const auto& version : versions) {
            // A QR slip has no older version to go to.
            if (std::string(file).find("_qr") != std::string::npos && version.version != 450) continue;
            SCOPED_TRACE(std::string(file) + " as " + std::to_string(version.version));
            std::string text = rechnova::test::PayableQrText(ReadFileText(kSamples + file));
            for (size_t at = text.find("+ 010012345&gt;"); at != std::string::npos; at = text.find("+ 010012345&gt;"))
                text.replace(at, 15, "+ 010001628&gt;");
            const LoadOutcome loaded = LoadFile(Write(file, text));
            ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
            double atLoad[6] = {};
            double afterWrite[6] = {};
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(loaded.result->GetBalance(&atLoad[0], &atLoad[1], &atLoad[2], &atLoad[3], &atLoad[4], &atLoad[5],
                                                &ok),
                      S_OK);
            const GetXmlAnswer written = GetXmlOf(m_manager.get(), version.attributes);
            ASSERT_EQ(written.hr, S_OK) << U(written.abort);
            const std::string output = U(written.file);
            EXPECT_TRUE(SchemaPeer(output, version.version).valid);
            ASSERT_EQ(loaded.result->GetBalance(&afterWrite[0], &afterWrite[1], &afterWrite[2], &afterWrite[3],
                                                &afterWrite[4], &afterWrite[5], &ok),
                      S_OK);
            const char* const paths[6] = {"(//*[local-name()='balance'])[1]/@amount",
                                          "(//*[local-name()='balance'])[1]/@amount_obligations",
                                          "(//*[local-name()='balance'])[1]/@amount_prepaid",
                                          "(//*[local-name()='balance'])[1]/@amount_reminder",
                                          "(//*[local-name()='balance'])[1]/@amount_due",
                                          "(//*[local-name()='vat'])[1]/@vat"};
            for (int i = 0; i < 6; ++i) {
                SCOPED_TRACE(paths[i]);
                EXPECT_NEAR(atLoad[i], afterWrite[i], 0.005);
                const std::string stated = XPathString(output, paths[i]);
                if (!stated.empty()) {
                    EXPECT_NEAR(atLoad[i], std::stod(stated), 0.005);
                }
            }
        }
    }
}

// Valid files that formatters write: a tag name followed by a line break, a
// TAB or a CR, and the invoice namespace declared with character references
// or a predefined entity: the scan takes them, the split finds the attached
// document, and the load agrees with xmllint; an entity reference in a
// namespace declaration is refused naming the reason.
TEST_F(XmlFileCost, TheScanAndTheSplitReadWhatTheParserReads) {
    // A 4.50 file with an attached document, written by the engine.
    StaticManager writer = NewStaticManager();
    ASSERT_TRUE(writer);
    ASSERT_EQ(BuildInvoice(*static_cast<IGeneralInvoiceRequest*>(writer->GetRequest()), Basic()), "");
    const std::string pdf = Write("a.pdf", "%PDF-1.4 attached");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(static_cast<IGeneralInvoiceRequest*>(writer->GetRequest())
                  ->AddDocument(enNo, Arg(rechnova::sys::FromUtf8(pdf)), Arg(L"Beilage"), Arg(L"application/pdf"), &ok),
              S_OK);
    const GetXmlAnswer written = GetXmlOf(writer.get(), 0);
    ASSERT_EQ(written.hr, S_OK) << U(written.abort);
    const std::string original = ReadFileText(U(written.file));
    const std::string declaration = std::string("xmlns:invoice=\"") + kInvoiceNs + "\"";
    ASSERT_NE(original.find(declaration), std::string::npos);
    const std::string ns(kInvoiceNs);
    const struct {
        const char* name;
        std::string from, to;
        const char* refusal;  // null: loads with its document
    } rows[] = {
        {"line break after the transport's name", "<invoice:transport ", "<invoice:transport\n   ", nullptr},
        {"TAB after the transport's name", "<invoice:transport ", "<invoice:transport\t", nullptr},
        {"CR LF after the transport's name", "<invoice:transport ", "<invoice:transport\r\n", nullptr},
        // The same name in a comment or a processing instruction before the
        // tag is no tag: the scan reads the tag itself.
        {"a transport's name in a comment before it", "<invoice:transport ",
         "<!-- <invoice:transport\n --><invoice:transport ", nullptr},
        {"a transport's name in a processing instruction before it", "<invoice:transport ",
         "<?note <invoice:transport\t?><invoice:transport ", nullptr},
        {"decimal character reference", declaration,
         "xmlns:invoice=\"" + ns.substr(0, ns.size() - 1) + "&#101;\"", nullptr},
        {"hexadecimal character reference", declaration,
         "xmlns:invoice=\"" + ns.substr(0, ns.size() - 1) + "&#x65;\"", nullptr},
        {"character reference with leading zeros", declaration,
         "xmlns:invoice=\"" + ns.substr(0, ns.size() - 1) + "&#x0000000065;\"", nullptr},
        {"decimal character reference with leading zeros", declaration,
         "xmlns:invoice=\"" + ns.substr(0, ns.size() - 1) + "&#0000000101;\"", nullptr},
        {"predefined entity in another declaration", declaration, declaration + " xmlns:other=\"urn:a&amp;b\"",
         nullptr},
        {"entity reference", declaration, "xmlns:invoice=\"" + ns.substr(0, ns.size() - 1) + "&e;\"",
         "'&e;' verweist auf eine Entität, die nur ein Dokumenttyp deklariert"},
        {"reference to NUL", declaration, "xmlns:invoice=\"" + ns.substr(0, ns.size() - 1) + "&#x0;\"",
         "'&#x0;' verweist weder auf ein Zeichen noch auf eine vordefinierte Entität"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = ReplaceOnce(original, row.from, row.to);
        if (row.refusal) {
            const std::string head = "?>";
            text.insert(text.find(head) + head.size(), "\n<!DOCTYPE invoice:request [<!ENTITY e \"e\">]>");
        }
        const std::string path = Write("variant.xml", text);
        const LoadOutcome loaded = LoadFile(path);
        if (row.refusal) {
            EXPECT_FALSE(SchemaPeer(path, 450).valid);  // libxml2 keeps the reference: another namespace
            EXPECT_EQ(loaded.hr, 113 + 513);
            EXPECT_NE(U(loaded.abort).find(row.refusal), std::string::npos) << U(loaded.abort);
            continue;
        }
        EXPECT_TRUE(SchemaPeer(path, 450).valid);
        ASSERT_EQ(loaded.hr, S_OK) << U(loaded.abort);
        ASSERT_EQ(Request().documentList.GetSize(), 1);
        EXPECT_FALSE(Request().documentList[0].bstrBase64File.IsEmpty()) << "the document was taken out";
    }
}

// GetXML's refusal of a character in the third service's text: the code
// point as it is (also beyond U+10FFFF), the attribute and element holding
// it, and an excerpt of that service's tag.
TEST_F(XmlFileCost, GetXmlNamesTheCharacterItRefusesAndWhereItStands) {
    const struct {
        const char* name;
        std::wstring text;
        const char* code;
    } rows[] = {
        {"NUL", std::wstring(L"Dritte\0X", 8), "Char 0x0 "},
        {"control character", L"Dritte\x01X", "Char 0x1 "},
        {"lone surrogate", std::wstring(L"Dritte") + wchar_t(0xDC00), "Char 0xDC00 "},
        {"just beyond U+10FFFF", std::wstring(L"Dritte") + wchar_t(0x110000), "Char 0x110000 "},
        {"far beyond U+10FFFF", std::wstring(L"Dritte") + wchar_t(0x2345678), "Char 0x2345678 "},
        {"beyond 31 bits", std::wstring(L"Dritte") + static_cast<wchar_t>(0x80000001u), "Char 0x80000001 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StaticManager writer = NewStaticManager();
        ASSERT_TRUE(writer);
        IGeneralInvoiceRequest& api = *static_cast<IGeneralInvoiceRequest*>(writer->GetRequest());
        ASSERT_EQ(BuildInvoice(api, Basic()), "");
        VARIANT_BOOL ok = VARIANT_FALSE;
        LONG id = 0;
        for (const wchar_t* code : {L"X1", L"X2", L"X3"}) {
            ASSERT_EQ(api.AddService(Arg(L"999"), Arg(code), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                     Arg(kGln), Arg(L"Leistung"), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes,
                                     Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                      S_OK);
        }
        bool found = false;
        for (RecordList<ServiceRecord>& list : writer->GetRequest()->serviceLists)
            for (ServiceRecord& service : list)
                if (service.bstrCode == L"X3") {
                    service.bstrText = CBstr(row.text);
                    found = true;
                }
        ASSERT_TRUE(found);
        const GetXmlAnswer a = GetXmlOf(writer.get(), 0);
        EXPECT_NE(a.hr, S_OK);
        const std::string abort = U(a.abort);
        EXPECT_NE(abort.find(row.code), std::string::npos) << abort;
        EXPECT_NE(abort.find("attribute 'name' of element 'invoice:service'"), std::string::npos) << abort;
        const size_t excerpt = abort.find("srcText: '");
        ASSERT_NE(excerpt, std::string::npos) << abort;
        EXPECT_NE(abort.find("name=\"Dritte", excerpt), std::string::npos) << abort;
        EXPECT_EQ(abort.find("code=\"X1\"", excerpt), std::string::npos) << abort;
        EXPECT_EQ(abort.find("code=\"X2\"", excerpt), std::string::npos) << abort;
    }
}
