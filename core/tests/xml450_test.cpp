// GetXML with the 4.50 writer, end to end: complete invoices built through
// the request's interface methods, whose written files the published schema
// (through xmllint) accepts; the root element and the declaration; the
// mandatory blocks (error 505); an invalid value with its "_error.xml" copy;
// the probe, the target versions and the stored generation attributes; the
// documents; the validation status of the root element.
//
// Values that only a reader or the routing answer fill (further intermediates,
// depends-on records, a read generator) are put into the request's data block.
#include "coretest.h"
#include "requesttest.h"
#include <rechnova/test/invoices.h>

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "xml/generalinvoicerequestxml450.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using rechnova::test::Arg;
using rechnova::test::Basic;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::CompleteInvoices;
using rechnova::test::InvoiceCase;
using rechnova::test::kTreatmentBegin;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::Slip;
using rechnova::test::WriteFileText;

// Compared byte for byte with the start of the written file, so the quote style, the attribute
// order and standalone="no" all count.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";

std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

// What xmllint says of a file against the published 4.50 schema.
using Verdict = rechnova::test::SchemaVerdict;
Verdict SchemaPeer(const std::string& file) { return rechnova::test::SchemaPeer(file, 450); }

// The text that an XPath expression gives on a file, read by xmllint.
std::string PeerXPath(const std::string& file, const std::string& xpath) {
    // xmllint ends the value with a line break that is kept here, so callers compare with the
    // expected text plus "\n".
    return Shell("xmllint --xpath " + ShellQuote(xpath) + " " + ShellQuote(file)).output;
}
// Matches an element by its name without the prefix, because xmllint's --xpath is given no
// namespace bindings and a step like invoice:via would not resolve. Local("via") gives
// *[local-name()='via'].
std::string Local(const char* name) { return std::string("*[local-name()='") + name + "']"; }

using rechnova::test::GetXmlAnswer;

// Builds an invoice through whichever request m_api points at, then generates the file through
// manager_. The two belong together: GetXml works on the in-process manager, so an invoice built
// through a module's request has to be generated through that module's own manager.
class Xml450Test : public rechnova::test::RequestTest {
protected:
    // Points the client view back at the fixture's own request, so a test that calls NewManager
    // can go straight on to BuildInvoice.
    void OnNewRequest() override { m_api = req_; }

    // The request as clients see it: the in-process one, or a module's.
    IGeneralInvoiceRequest& Api() { return *m_api; }

    // Every block of a complete invoice through the client's request; `omit`
    // names blocks to leave out ("transport", "invoice", "law").
    void BuildInvoice(const InvoiceCase& c, const std::string& omit = std::string()) {
        // The helper answers with an empty text on success, otherwise the text shows up in the
        // failure message. ASSERT_EQ leaves only this method, not the calling test, so the test
        // still runs on into its GetXml call.
        ASSERT_EQ(rechnova::test::BuildInvoice(Api(), c, omit), "");
    }

    // The default of 123 differs from the 0 that the tests of refused calls expect, so a timestamp
    // that was never written would be noticed.
    GetXmlAnswer GetXml(LONG attributes, LONG timestampIn = 123) {
        GetXmlAnswer a = rechnova::test::GetXmlOf(manager_.get(), attributes, timestampIn);
        // The result object is demanded only where a file was named. The probe also answers S_OK,
        // but with an empty file name, and is therefore exempt.
        if (a.hr == S_OK && !a.file.empty()) {
            EXPECT_TRUE(a.gotResult) << "the result object is handed out";
        }
        return a;
    }

    // The files of the working folder whose names end with `suffix`.
    std::vector<std::string> WorkingFiles(const std::string& suffix) {
        // The order of the names is whatever the directory iterator gives, so callers rely on the
        // count or on a single entry. The suffix ".xml" also finds the "_error.xml" copies.
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(manager_->GetWorkingDir())) {
            const std::string name = entry.path().string();
            // The length test must come first: for a name shorter than the suffix the unsigned
            // subtraction would wrap round and compare would throw std::out_of_range.
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                files.push_back(name);
        }
        return files;
    }

    // Not owning. Whoever points it at another request must keep that request alive while Api() is
    // used and set it back to req_ afterwards.
    IGeneralInvoiceRequest* m_api = nullptr;
};

// The text of error 505 for a block and its method.
std::wstring MissingBlockText(const wchar_t* block, const wchar_t* method) {
    // The tests compare the whole text, so wording, quotes and the umlaut must agree with the
    // message of the program. For L"Transport" it begins: Die Daten des Blocks 'Transport'
    // (Methode 'IGeneralRequest::SetTransport').
    return std::wstring(L"Die Daten des Blocks '") + block + L"' (Methode '" + method +
           L"') sind nicht definiert worden. Die Absenz dieser Daten führt zu einer Schemaverletzung - das XML File "
           L"kann nicht generiert werden!";
}

// ------------------------------------------------------------------ complete invoices

TEST_F(Xml450Test, CompleteInvoicesAreValid) {
    for (const InvoiceCase& c : CompleteInvoices()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own manager and request, so no block set for one invoice can fill a
        // gap in the next.
        NewManager();
        BuildInvoice(c);
        const GetXmlAnswer a = GetXml(0);
        // A failure here ends the whole test, not just this case, because the checks below need a
        // file to read. The abort text goes into the message to tell why generation stopped.
        ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
        EXPECT_EQ(a.status, VARIANT_TRUE);
        EXPECT_EQ(a.validation, 0);
        // The caller gets back the timestamp kept in the request, not the 123 it passed in.
        EXPECT_EQ(a.timestamp, R().GetRequestTimestamp());
        EXPECT_EQ(a.schema, L"generalInvoiceRequest_450.xsd");
        const std::string file = Utf8(a.file);
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        // parent_path drops the separator at the end, while GetWorkingDir ends with one, so it is
        // added again before comparing.
        EXPECT_EQ(std::filesystem::path(file).parent_path().string() + "/", manager_->GetWorkingDir());

        const Verdict verdict = SchemaPeer(file);
        EXPECT_TRUE(verdict.valid) << verdict.output;
        const std::string text = ReadFileText(file);
        EXPECT_TRUE(text.starts_with(kDeclaration)) << text.substr(0, 80);
        EXPECT_TRUE(text.ends_with("</invoice:request>\n    ")) << "four blanks after the root element";
        // Each invoice case names the pieces of text that prove its own variant was written;
        // schema validity alone would not show that an optional part is missing.
        for (const std::string& mark : c.marks) EXPECT_NE(text.find(mark), std::string::npos) << mark;
        EXPECT_TRUE(WorkingFiles("_error.xml").empty());
    }
}

TEST_F(Xml450Test, RootElementCarriesItsNineAttributesInOrder) {
    // Every language and both modes occur at least once. German and Italian share the production
    // mode, so the language text cannot depend on the mode.
    const struct {
        LanguageType language;
        ModusType modus;
        const char* languageText;
        const char* modusText;
    } cases[] = {
        {enGerman, enProduction, "de", "production"},
        {enFrench, enTest, "fr", "test"},
        {enItalian, enProduction, "it", "production"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languageText);
        NewManager();
        // The mode belongs to the manager, so it has to be set after NewManager, which would
        // otherwise replace the manager that holds it.
        ASSERT_EQ(S_OK, manager_->put_Modus(c.modus));
        BuildInvoice(Basic(Slip::Esr, c.language));
        const GetXmlAnswer a = GetXml(0);
        ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
        const std::string text = ReadFileText(Utf8(a.file));
        // Compared as plain text on purpose: an XML parser treats attributes as unordered and
        // would not notice a changed sequence. The closing bracket right after validation_status
        // also rules out a tenth attribute at the end.
        const std::string root =
            std::string("<invoice:request xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" "
                        "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
                        "xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
                        "xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice "
                        "generalInvoiceRequest_450.xsd\" "
                        "xmlns=\"http://www.forum-datenaustausch.ch/invoice\" language=\"") +
            c.languageText + "\" modus=\"" + c.modusText + "\" validation_status=\"0\">";
        // The first line must be exactly the declaration, so a byte order mark in front or a
        // carriage return at the end would fail here.
        EXPECT_EQ(text.substr(0, text.find('\n')), kDeclaration);
        EXPECT_EQ(text.substr(text.find('\n') + 1, root.size()), root);
        // The peer reads the same attributes.
        const auto peer = Shell("xmllint --xpath 'string(/*/@modus)' " + ShellQuote(Utf8(a.file)));
        EXPECT_EQ(peer.output, std::string(c.modusText) + "\n");
    }
}

// The registered module, as clients load it, finds the schemas beside itself.
TEST_F(Xml450Test, RegisteredModuleWritesAValidFile) {
    ASSERT_TRUE(RegisterCore());
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager.get());
    // From here BuildInvoice fills the module's request. The local ComPtr keeps it alive, since
    // m_api holds no reference.
    m_api = request.get();
    BuildInvoice(Basic());

    Bstr file, schema;
    // The start values are ones that a successful call does not give: validation must become 0,
    // the timestamp positive, and 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0).
    LONG validation = -1, timestamp = 0;
    VARIANT_BOOL ok = 7;
    EXPECT_EQ(S_OK, manager->GetXML(0, file.put(), &validation, &timestamp, schema.put(), nullptr, &ok))
        << Utf8(AbortText(manager.get()));
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(validation, 0);
    // Only the sign is checked, because R() is the in-process request and knows nothing of the
    // timestamp in the module's request.
    EXPECT_GT(timestamp, 0);
    EXPECT_EQ(schema.str(), L"generalInvoiceRequest_450.xsd");
    const Verdict verdict = SchemaPeer(Utf8(file.str()));
    EXPECT_TRUE(verdict.valid) << verdict.output;
    EXPECT_EQ(PeerXPath(Utf8(file.str()), "count(//*[local-name()='service'])"), "3\n");
    // The module's request is released when this test's local pointers go out of scope, so m_api
    // must not keep pointing at it.
    m_api = req_;
}

// ------------------------------------------------------------------ envelope


TEST_F(Xml450Test, EnvelopeValues) {
    // Both paths start with // and go by local names, so they hold wherever the element stands in
    // the document and whatever prefix it has.
    const std::string via = "//" + Local("transport") + "/" + Local("via");
    const std::string body = "//" + Local("body");
    // A case changes the finished basic invoice and lists what xmllint must then read from the
    // file. The change works on the implementation class, not the interface, because some cases
    // write straight into its records.
    struct Case {
        const char* name;
        std::function<void(CGeneralInvoiceRequest&)> change;
        std::vector<std::pair<std::string, std::string>> expected;  // XPath, text
    };
    // The order matters: the case at index 2, the one with the instructions, is used again after
    // the loop. Put new cases after it or adapt that index.
    const Case cases[] = {
        {"further intermediates from the routing answer, numbered from 2",
         [](CGeneralInvoiceRequest& r) {
             // The first intermediate has a field of its own and the others share one text,
             // separated by #. One plus two gives three via elements, and the last of them carries
             // sequence_id 3.
             r.transport.bstrViaEAN = L"7601000000023";
             r.transport.bstrVia2EAN = L"7601000000030#7601000000047";
         },
         {{"count(" + via + ")", "3"},
          {"string(" + via + "[1]/@via)", "7601000000023"},
          {"string(" + via + "[3]/@via)", "7601000000047"},
          {"string(" + via + "[3]/@sequence_id)", "3"}}},
        {"a list ending in # writes no empty via",
         [](CGeneralInvoiceRequest& r) { r.transport.bstrVia2EAN = L"7601000000030#"; },
         {{"count(" + via + ")", "2"}, {"string(" + via + "[2]/@via)", "7601000000030"}}},
        {"instructions in call order, empty texts written and kept as unkown",
         [](CGeneralInvoiceRequest& r) {
             // Each call leaves a different part blank: the first an empty token, the second a
             // null value. Both must come out as the same filler text, so null and empty are
             // treated alike.
             VARIANT_BOOL ok;
             r.AddInstruction(Arg(L""), Arg(L"wert"), &ok);
             r.AddInstruction(Arg(L"token"), Arg(nullptr), &ok);
             r.SetProcessing(enYes, enYes, Arg(L"tc-123"), &ok);
         },
         {{"string(//" + Local("instruction") + "[1]/@token)", "unkown"},
          {"string(//" + Local("instruction") + "[2]/@value)", "unkown"},
          {"name(//" + Local("processing") + "/*[2])", "invoice:instructions"},
          {"name(//" + Local("processing") + "/*[3])", "invoice:demand"},
          {"string(//" + Local("processing") + "/@print_at_intermediate)", "1"},
          {"string(//" + Local("processing") + "/@print_copy_to_guarantor)", "1"}}},
        {"demand date: the UTC date of the request timestamp",
         [](CGeneralInvoiceRequest& r) {
             // 1709249400 is 23:30 UTC on 29 February 2024. A date taken from Swiss local time
             // would come out as 2024-03-01, so this moment tells the two apart. The two enNo
             // arguments must leave out their attributes altogether, hence the count of 0 on the
             // processing element.
             VARIANT_BOOL ok;
             r.SetProcessing(enNo, enNo, Arg(L"tc-123"), &ok);
             r.SetInvoice(Arg(L"RN-1"), kTreatmentBegin, 1709249400, &ok);  // 00:30 Swiss time, 1 March 2024
         },
         {{"string(//" + Local("demand") + "/@insurance_demand_date)", "2024-02-29T00:00:00"},
          {"string(//" + Local("demand") + "/@tc_demand_id)", "0"},
          {"count(//" + Local("processing") + "/@*)", "0"}}},
        {"a negative place: three blanks after the role title, the place written",
         [](CGeneralInvoiceRequest& r) {
             // The cast makes a place that is none of the regular values. The file must still
             // satisfy the schema, so "hospital" is written, and the three added blanks are the
             // only trace of the odd value. The null remark gives no remark element at all.
             VARIANT_BOOL ok;
             r.SetRequest(enRolePhysician, static_cast<PlaceType>(-2), Arg(L"Facharzt"), enNo, enNo, Arg(nullptr),
                          &ok);
         },
         {{"string(" + body + "/@role_title)", "Facharzt   "},
          {"string(" + body + "/@place)", "hospital"},
          {"count(" + body + "/" + Local("remark") + ")", "0"}}},
        {"credit and invoice timestamps clamped, package without version and id",
         [](CGeneralInvoiceRequest& r) {
             // A timestamp outside the range is moved to the nearer bound: 0 rises to 1420066800
             // (1 January 2015, 00:00 Swiss time) and 2000000000 falls to 1924902000 (31 December
             // 2030, 00:00 Swiss time). The package keeps a single attribute because version 0 and
             // id 0 are not written.
             VARIANT_BOOL ok;
             r.SetCredit(Arg(L"GS-1"), kTreatmentBegin, 0, &ok);
             r.SetInvoice(Arg(L"RN-1"), kTreatmentBegin, 2000000000, &ok);
             r.SetPackage(Arg(L"Praxisprogramm"), 0, 0, Arg(nullptr), &ok);
         },
         {{"string(//" + Local("credit") + "/@request_timestamp)", "1420066800"},
          {"string(//" + Local("credit") + "/@request_date)", "2024-01-09T00:00:00"},
          {"string(//" + Local("invoice") + "/@request_timestamp)", "1924902000"},
          {"count(//" + Local("package") + "/@*)", "1"}}},
        {"reminder: invoice timestamp 0 stays at the lower bound, no reminder text",
         [](CGeneralInvoiceRequest& r) {
             // The reminder turns the payload type into "reminder" while the invoice element stays
             // in the file with its own timestamp. A null reminder text leaves the attribute out
             // instead of writing an empty one.
             VARIANT_BOOL ok;
             r.SetReminder(Arg(L"MA-1"), kTreatmentBegin + 40, 0, 3, Arg(nullptr), 10.0, &ok);
         },
         {{"string(//" + Local("invoice") + "/@request_timestamp)", "1420066800"},
          {"string(//" + Local("reminder") + "/@reminder_level)", "3"},
          {"count(//" + Local("reminder") + "/@reminder_text)", "0"},
          {"string(//" + Local("payload") + "/@type)", "reminder"}}},
        {"depends-on records: one without name left out, version 0 written",
         [](CGeneralInvoiceRequest& r) {
             // The nameless record stands in the middle, so the third one must move up and become
             // depends_on[2]. For the first record the two zeros differ: version 0 is written, id
             // 0 is left out.
             DependsOnRecord a;
             a.bstrName = L"Validator A";
             a.lVersion = 0;
             a.lID = 0;
             DependsOnRecord b;
             DependsOnRecord c;
             c.bstrName = L"Validator C";
             c.bstrCopyright = L"Muster AG";
             c.lVersion = 120;
             c.lID = 1123240131;
             r.dependsOnList.Add(a);
             r.dependsOnList.Add(b);
             r.dependsOnList.Add(c);
         },
         {{"count(//" + Local("depends_on") + ")", "2"},
          {"string(//" + Local("depends_on") + "[1]/@version)", "0"},
          {"count(//" + Local("depends_on") + "[1]/@id)", "0"},
          {"string(//" + Local("depends_on") + "[2]/@id)", "1123240131"},
          {"string(//" + Local("generator") + "/@name)", "Rechnova 4.50.034"},
          {"string(//" + Local("generator") + "/@version)", "450"},
          {"count(//" + Local("generator") + "/@*)", "2"}}},
        {"a generator read from a file is written again",
         [](CGeneralInvoiceRequest& r) {
             // With this flag set, the name, version and id of the record replace the program's
             // own generator values, which the case above expects to have no id.
             r.generator.bGeneratorLoaded = true;
             r.generator.bstrGeneratorName = L"Anderes Programm";
             r.generator.lGeneratorVersion = 7;
             r.generator.lGeneratorID = 3;
         },
         {{"string(//" + Local("generator") + "/@name)", "Anderes Programm"},
          {"string(//" + Local("generator") + "/@version)", "7"},
          {"string(//" + Local("generator") + "/@id)", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        BuildInvoice(Basic());
        // Must run between BuildInvoice and GetXml: earlier, the setters of the basic invoice
        // could overwrite the change; later, the file would already be written.
        c.change(R());
        const GetXmlAnswer a = GetXml(0);
        ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
        const std::string file = Utf8(a.file);
        const Verdict verdict = SchemaPeer(file);
        EXPECT_TRUE(verdict.valid) << verdict.output;
        for (const auto& [xpath, text] : c.expected) EXPECT_EQ(PeerXPath(file, xpath), text + "\n") << xpath;
    }
    // The request keeps the texts written for empty instruction texts.
    NewManager();
    // A fresh request is needed, because the loop left the one of its last case, which has no such
    // instructions.
    BuildInvoice(Basic());
    cases[2].change(R());
    ASSERT_EQ(GetXml(0).hr, S_OK);
    // Generation changes the request itself, not only the file: whoever reads the instructions
    // after GetXML finds the filler text where an empty one was set.
    EXPECT_EQ(R().instructionList[0].bstrToken.str(), L"unkown");
    EXPECT_EQ(R().instructionList[1].bstrValue.str(), L"unkown");
}

// ------------------------------------------------------------------ failures

TEST_F(Xml450Test, MissingBlockStopsWithError505) {
    // The omit word leaves out one block of an otherwise complete invoice, so the error can only
    // name that one. For the law the method is a list, as any of the six setters would have
    // supplied the block.
    const struct {
        const char* omit;
        const wchar_t* block;
        const wchar_t* method;
    } cases[] = {
        {"transport", L"Transport", L"IGeneralRequest::SetTransport"},
        {"invoice", L"InvoiceData", L"IGeneralRequest::SetInvoice"},
        {"law", L"LawData", L"IGeneralRequest::SetKVG|SetUVG|SetIVG|SetMVG|SetVVG|SetORG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.omit);
        NewManager();
        BuildInvoice(Basic(), c.omit);
        const GetXmlAnswer a = GetXml(0);
        // The call answers with the error number plus 513, here 505 + 513 = 1018. The other
        // refusals in these tests follow the same rule.
        EXPECT_EQ(a.hr, 505 + 513);
        EXPECT_EQ(a.status, VARIANT_FALSE);
        EXPECT_EQ(a.validation, 1);
        EXPECT_TRUE(a.fileNull);
        EXPECT_EQ(a.abort, MissingBlockText(c.block, c.method));
        // Unlike a document that fails validation, which still reports the request's timestamp,
        // this refusal resets the 123 passed in to 0.
        EXPECT_EQ(a.timestamp, 0);
        // Since ".xml" is also the end of "_error.xml", this one check covers both kinds of file.
        EXPECT_TRUE(WorkingFiles(".xml").empty()) << "neither a file nor an error copy";
    }
}

// A number that its form would write as another value (NaN or an infinity, written "0") is
// not written: the writer refuses the document naming the field (error 253), and Finalize,
// which GetXML runs first, refuses a service whose quantity, unit or factor is such a number.
TEST_F(Xml450Test, NumbersThatAreNotFiniteAreRefusedByName) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case spoils one number in the request or in its first service. The lambdas capture nan
    // and inf by reference and are used only while both are in scope.
    const struct {
        const char* what;
        std::function<void(CGeneralInvoiceRequest&, ServiceRecord&)> poke;
        const wchar_t* field;  // as the writer names it
        bool service;          // Finalize refuses it first
    } cases[] = {
        {"quantity NaN", [&](CGeneralInvoiceRequest&, ServiceRecord& s) { s.dQuantity = nan; }, L"quantity", true},
        {"unit infinite", [&](CGeneralInvoiceRequest&, ServiceRecord& s) { s.dUnit = inf; }, L"unit", true},
        {"unit NaN", [&](CGeneralInvoiceRequest&, ServiceRecord& s) { s.dUnit = nan; }, L"unit", true},
        {"unit factor NaN", [&](CGeneralInvoiceRequest&, ServiceRecord& s) { s.dUnitFactor = nan; }, L"unit_factor", true},
        {"external factor -infinite", [&](CGeneralInvoiceRequest&, ServiceRecord& s) { s.dExternalFactor = -inf; },
         L"external_factor", true},
        {"amount due NaN", [&](CGeneralInvoiceRequest& r, ServiceRecord&) { r.balance.dAmountDue = nan; },
         L"amount_due", false},
        {"amount reminder NaN", [&](CGeneralInvoiceRequest& r, ServiceRecord&) { r.balance.dAmountReminder = nan; },
         L"amount_reminder", false},
        {"VAT rate NaN",
         [&](CGeneralInvoiceRequest& r, ServiceRecord& s) {
             r.tiers.bstrVatNumber = L"CHE-123.456.788 MWST";
             s.dVatRate = nan;
         },
         L"vat_rate", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewManager();
        BuildInvoice(Basic());
        // This first run must succeed and leaves the invoice finalized. Only then is the bad
        // number put in, so that it reaches the writer without Finalize seeing it first.
        ASSERT_EQ(GetXml(0).status, VARIANT_TRUE);
        // Services lie in several lists, and which of them the basic invoice fills does not
        // matter: the first entry of the first list that is not empty is taken. The pointer goes
        // into that list, so nothing may be added to it before the poke.
        ServiceRecord* service = nullptr;
        for (RecordList<ServiceRecord>& list : R().serviceLists)
            if (!service && !list.IsEmpty()) service = &list[0];
        ASSERT_NE(service, nullptr);
        c.poke(R(), *service);

        // The writer alone, on the finalized invoice.
        CGeneralInvoiceRequestXml450 writer;
        const InvoiceContext context = manager_->MakeInvoiceContext(450);
        LONG timestamp = 0, validation = 0;
        std::string xml;
        // 253 + 513 = 766. The text must stay empty as well, so that no half-written document can
        // be taken for a result.
        EXPECT_EQ(writer.GenerateXML(R(), context, timestamp, xml, validation), 253 + 513);
        EXPECT_TRUE(xml.empty());
        Bstr abort;
        VARIANT_BOOL ignored = VARIANT_FALSE;
        ASSERT_EQ(manager_->GetAbortInfo(abort.put(), &ignored), S_OK);
        // The writer puts the field name alone in quotes, as in 'quantity', so "unit" cannot be
        // mistaken for 'unit_factor'.
        EXPECT_NE(abort.str().find(std::wstring(L"'") + c.field + L"'"), std::wstring::npos) << Utf8(abort.str());

        // GetXML: Finalize refuses the service, naming its field, tariff type and code (a
        // balance is computed anew there).
        if (!c.service) continue;
        const GetXmlAnswer a = GetXml(0);
        EXPECT_EQ(a.hr, 253 + 513);
        EXPECT_EQ(a.status, VARIANT_FALSE);
        // Here the bracket follows inside the quotes, as in 'quantity [, where the writer closes
        // the quote right after the name. This shows that the refusal came from Finalize.
        EXPECT_NE(a.abort.find(std::wstring(L"'") + c.field + L" ["), std::wstring::npos) << Utf8(a.abort);
    }
}

TEST_F(Xml450Test, InvalidValueKeepsAnErrorCopy) {
    BuildInvoice(Basic());
    VARIANT_BOOL ok;
    const std::wstring longId(40, L'7');  // request_id holds at most 35 characters
    // A regular call fills the rest of the invoice block first, so that the id put in below is the
    // only thing wrong with the document.
    ASSERT_EQ(S_OK, R().SetInvoice(Arg(L"7"), kTreatmentBegin + 5, 0, &ok));
    // The setter refuses such an id (131); put into the record, it stands for any value the
    // schema refuses.
    R().invoice.bstrRequestInvoiceID = CBstr(longId);

    const GetXmlAnswer a = GetXml(0);
    // 1 is S_FALSE, which the SUCCEEDED macro counts as success. A caller has to look at the
    // status or the file name to see that no valid file was made.
    EXPECT_EQ(a.hr, 1) << "the load result of a document that does not validate";
    EXPECT_EQ(a.status, VARIANT_FALSE);
    EXPECT_NE(a.validation, 0);
    EXPECT_TRUE(a.fileNull);
    EXPECT_EQ(a.timestamp, R().GetRequestTimestamp());
    // The parse-error text: its items, each ending with a tab.
    EXPECT_TRUE(a.abort.starts_with(L"errorCode: '0x")) << Utf8(a.abort);
    EXPECT_TRUE(a.abort.ends_with(L"\t")) << Utf8(a.abort);
    EXPECT_NE(a.abort.find(L"request_id"), std::wstring::npos) << Utf8(a.abort);
    // The code from the out parameter must appear in the text as eight lower-case hex digits. The
    // cast gives %x the unsigned value it expects. With quotes, 0x and the final null the text
    // takes 13 of the 16 places.
    wchar_t code[16];
    std::swprintf(code, 16, L"'0x%08x'", static_cast<unsigned>(a.validation));
    EXPECT_NE(a.abort.find(code), std::wstring::npos) << Utf8(a.abort);

    const std::vector<std::string> copies = WorkingFiles("_error.xml");
    // Must hold before copies[0] is read below.
    ASSERT_EQ(copies.size(), 1u);
    const std::string copy = ReadFileText(copies[0]);
    EXPECT_NE(copy.find(Utf8(longId)), std::string::npos) << "the generated document is kept";
    // xmllint has to refuse the copy for the same attribute, which shows that the file holds the
    // document as it was generated and not a repaired one.
    const Verdict verdict = SchemaPeer(copies[0]);
    EXPECT_FALSE(verdict.valid);
    EXPECT_NE(verdict.output.find("request_id"), std::string::npos) << verdict.output;
    // The one file counted is the error copy itself.
    EXPECT_EQ(WorkingFiles(".xml").size(), 1u) << "no request file besides the copy";
}

// ------------------------------------------------------------------ generation attributes

TEST_F(Xml450Test, ProbeAnswersTheSchemaNameOnly) {
    VARIANT_BOOL ok;
    // Logging is switched on so that a replay line of the probe would have a place to appear;
    // otherwise the loop at the end could pass for the wrong reason.
    ASSERT_EQ(S_OK, manager_->SetLogSettings(1, 20000, enNo, Arg(L""), &ok));
    // Any value other than 0 will do; it shows that the probe resets the stored attributes rather
    // than leaving them alone.
    manager_->m_lGenerationAttributes = 99;
    // No invoice has been built, yet the call succeeds: -4242 is answered before the mandatory
    // blocks are looked at.
    const GetXmlAnswer a = GetXml(-4242, 77);
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.status, VARIANT_TRUE);
    // The file name is an allocated empty string and not a null pointer, a difference that clients
    // can see.
    EXPECT_FALSE(a.fileNull);
    EXPECT_EQ(a.file, L"");
    EXPECT_EQ(a.validation, 0);
    EXPECT_EQ(a.timestamp, 0);
    EXPECT_EQ(a.schema, L"generalInvoiceRequest_450.xsd");
    EXPECT_EQ(manager_->m_lGenerationAttributes, 0);
    for (const auto& entry : SessionLogEntries()) {
        auto method = entry.find("methode");
        // Not every log entry has this key, so the iterator is tested before it is read.
        EXPECT_FALSE(method != entry.end() && method->second == "GetXML") << "a probe writes no replay line";
    }
}

TEST_F(Xml450Test, TargetVersionAndStoredAttributes) {
    // The schema named in the answer follows the requested target, while the stored value is what
    // the manager keeps of the attributes. Passing 1 stores 2047, that is, all eleven lowest bits.
    // 524288 and 1048576 are stored unchanged, and with both set (1572864) 4.40 wins over 4.30.
    const struct {
        LONG attributes;
        const wchar_t* schema;
        LONG stored;
        HRESULT hr;
        const wchar_t* abort;
    } cases[] = {
        {0, L"generalInvoiceRequest_450.xsd", 0, S_OK, L""},
        {1, L"generalInvoiceRequest_450.xsd", 2047, S_OK, L""},
        {524288, L"generalInvoiceRequest_430.xsd", 524288, S_OK, L""},
        {1048576, L"generalInvoiceRequest_440.xsd", 1048576, S_OK, L""},
        {1048576 + 524288, L"generalInvoiceRequest_440.xsd", 1572864, S_OK, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        NewManager();
        BuildInvoice(Basic());
        const GetXmlAnswer a = GetXml(c.attributes);
        EXPECT_EQ(a.schema, c.schema);
        EXPECT_EQ(manager_->m_lGenerationAttributes, c.stored);
        EXPECT_EQ(a.hr, c.hr);
        EXPECT_EQ(a.abort, c.abort);
        EXPECT_EQ(a.fileNull, c.hr != S_OK);
    }

    // A QR-bill cannot go down to 4.40: Finalize refuses it for that version.
    NewManager();
    BuildInvoice(Basic(Slip::EsrQR));
    const GetXmlAnswer a = GetXml(enGenerateDowngradeToV440);
    // 424 + 513 = 937.
    EXPECT_EQ(a.hr, 424 + 513) << Utf8(a.abort);
    EXPECT_TRUE(a.fileNull);
}

TEST_F(Xml450Test, NullOutPointersAreRefused) {
    Bstr file, schema;
    LONG validation = 0, timestamp = 0;
    VARIANT_BOOL ok = 7;
    // Each call passes null for one out pointer only, so each check is proved on its own. No
    // invoice exists yet, so E_POINTER rather than error 505 shows that the pointers are tested
    // first.
    EXPECT_EQ(E_POINTER, manager_->GetXML(0, nullptr, &validation, &timestamp, schema.put(), nullptr, &ok));
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(E_POINTER, manager_->GetXML(0, file.put(), nullptr, &timestamp, schema.put(), nullptr, &ok));
    EXPECT_EQ(E_POINTER, manager_->GetXML(0, file.put(), &validation, nullptr, schema.put(), nullptr, &ok));
    EXPECT_EQ(E_POINTER, manager_->GetXML(0, file.put(), &validation, &timestamp, nullptr, nullptr, &ok));
    // The result object is optional.
    BuildInvoice(Basic());
    // The same manager must still generate normally after the refused calls.
    EXPECT_EQ(S_OK, manager_->GetXML(0, file.put(), &validation, &timestamp, schema.put(), nullptr, &ok));
    EXPECT_EQ(ok, VARIANT_TRUE);
}

// ------------------------------------------------------------------ documents

TEST_F(Xml450Test, DocumentsAreNeverLeftOutSilently) {
    const std::string pdf = Root() + "/befund.pdf";
    // The same small file serves every case, so only the declared MIME type and the attributes
    // decide the outcome.
    WriteFileText(pdf, "%PDF-1.4\n%%EOF\n");
    // The type matters only when documents are written: image/jpg stops a normal run with 412 +
    // 513 = 925 but does no harm when documents are left out. The message counts documents from 0.
    const struct {
        const wchar_t* mimeType;
        LONG attributes;
        HRESULT hr;
        const wchar_t* abort;
        bool documents;  // the file carries the documents element
    } cases[] = {
        {L"application/pdf", 0, S_OK, L"", true},
        {L"application/pdf", enGenerateXMLWithoutDocuments, S_OK, L"", false},
        {L"image/jpg", 0, 412 + 513, L"Der MIME-Type [image/jpg] von Dokument 0 ist nicht erlaubt.", false},
        {L"image/jpg", enGenerateXMLWithoutDocuments, S_OK, L"", false},
        // Another case names the same type: written in the schema's spelling.
        {L"Application/PDF", 0, S_OK, L"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8(c.mimeType) + " " + std::to_string(c.attributes));
        NewManager();
        BuildInvoice(Basic());
        VARIANT_BOOL ok;
        // Adding accepts any of these types, even image/jpg; the refusal comes only with GetXML.
        ASSERT_EQ(S_OK, R().AddDocument(enNo, Arg(rechnova::sys::FromUtf8(pdf)), Arg(L"Befund"), Arg(c.mimeType),
                                        &ok));
        const GetXmlAnswer a = GetXml(c.attributes);
        EXPECT_EQ(a.hr, c.hr);
        EXPECT_EQ(a.abort, c.abort);
        if (c.hr == S_OK) {
            const std::string text = ReadFileText(Utf8(a.file));
            // The search text has no closing bracket, so the element is found with or without
            // attributes.
            EXPECT_EQ(text.find("<invoice:documents") != std::string::npos, c.documents);
            // The placeholder never reaches the file: the document's text stands there.
            EXPECT_EQ(text.find("MDA="), std::string::npos);
            EXPECT_TRUE(SchemaPeer(Utf8(a.file)).valid);
        } else {
            EXPECT_TRUE(a.fileNull);
            // Earlier cases in this loop did write files, so this holds only because NewManager
            // provides a working folder without them.
            EXPECT_TRUE(WorkingFiles(".xml").empty());
        }
    }
}

// ------------------------------------------------------------------ validation status

TEST(ValidationStatus, OnlyTheRootAttributeIsPatched) {
    // The function needs only a text and a code, so this test does without the fixture. In the
    // first case the new code is three characters longer than the old one, so the rest of the text
    // has to move without being altered, including the same words inside the remark.
    const struct {
        std::string text;
        LONG code;
        std::string expected;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<invoice:request a=\"1\" validation_status=\"0\"><invoice:remark>"
         "validation_status=\"0\"</invoice:remark></invoice:request>    ",
         1871,
         "<?xml version=\"1.0\"?>\n<invoice:request a=\"1\" validation_status=\"1871\"><invoice:remark>"
         "validation_status=\"0\"</invoice:remark></invoice:request>    "},
        // An attribute whose name only ends the same is not the one.
        {"<r xvalidation_status=\"0\" validation_status=\"0\"/>", 7,
         "<r xvalidation_status=\"0\" validation_status=\"7\"/>"},
        // A root without the attribute stays as it is, also when a child has it.
        {"<r><c validation_status=\"0\"/></r>", 7, "<r><c validation_status=\"0\"/></r>"},
        {"", 7, ""},
    };
    for (const auto& c : cases) {
        // The patch works in place, so it gets a copy of the constant case.
        std::string text = c.text;
        CRechnova::PatchValidationStatus(text, c.code);
        EXPECT_EQ(text, c.expected);
    }
}

}  // namespace
