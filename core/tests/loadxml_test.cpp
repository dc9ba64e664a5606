// LoadXML of the manager, end to end on the public sample files and on small
// variants of them: valid files of 4.50, 4.40 and 4.30 load and read back
// what xmllint reads from the file; files that the published schema refuses
// fail with error 113; the schema check of the file's version (errors 112 and
// 114), an encrypted file (508), a missing file (245); the root, transport,
// payload and body attributes of the header.
#include "loadxmltest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "objects/rechnova.h"
#include "staticmanager.h"
#include "xml/xmlbase.h"

#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::ReadFileText;
using rechnova::test::ReplaceOnce;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::LocalPath;
using rechnova::test::XPathCount;
using rechnova::test::XPathString;

// Ends with a slash, so the tests append a bare file name to it.
const std::string kSamples = std::string(RECHNOVA_SAMPLE_DIR) + "/";

// File paths, file text and the answers of xmllint are UTF-8, while the manager's strings are
// wide. These two convert between them, so that both sides of a comparison have one type.
std::wstring Wide(const std::string& text) { return rechnova::sys::FromUtf8(text); }
std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

// True when xmllint accepts the file against the published schema of the version.
bool PeerValid(const std::string& file, int version) { return rechnova::test::SchemaPeer(file, version).valid; }



// Adds two things to the shared fixture: Load, which reduces the result of LoadFile to plain
// values that can be compared, and ErrorText, which builds the abort text a test expects.
class LoadXmlTest : public rechnova::test::LoadXmlFixture {
protected:
    // The defaults describe a failed load, so a field that nobody filled cannot pass for a
    // success. Load fills the fields by position, so their order here and in its return statement
    // must stay the same.
    struct Outcome {
        HRESULT hr = E_FAIL;
        VARIANT_BOOL status = VARIANT_FALSE;
        std::wstring usedSchema;
        bool gotRequest = false;
        bool gotResult = false;
        std::wstring abort;
    };
    // The returned request and result objects are reduced to whether there was one. Tests that
    // need the loaded values read them from Request(), the request of the fixture's manager.
    Outcome Load(const std::string& file) {
        const rechnova::test::LoadOutcome loaded = LoadFile(file);
        return {loaded.hr, loaded.status, loaded.schema, bool(loaded.request), bool(loaded.result), loaded.abort};
    }
    // Builds the text with the same CInvoiceBase::LoadErrorText that the core offers, so a test
    // checks the error id and its inserts but not the wording. An insert that is not given is
    // passed on as null.
    static std::wstring ErrorText(LONG id, const wchar_t* insert1 = nullptr, const wchar_t* insert2 = nullptr,
                                  const wchar_t* insert3 = nullptr) {
        const wchar_t* inserts[3] = {insert1, insert2, insert3};
        return CInvoiceBase::LoadErrorText(1, id, inserts).str();
    }
};

// ------------------------------------------------------------------ the samples

struct SampleCase {
    // Name within the sample folder, and also the label of the trace when a check fails.
    const char* file;
    // Chooses the schema that xmllint checks against, and is expected again in the reported schema
    // name and in the routing version of the loaded request.
    int version;
    // The expected verdict of xmllint. It is checked before the load, so a wrong entry shows up as
    // an error of the table and not of the reader.
    bool valid;
};

// Holds one row for each .xml file of the sample folder. The first test compares the two counts,
// so a new sample needs a row here. The header test uses the rows marked true.
const SampleCase kSampleCases[] = {
    {"elexis_450_tg_mvg_qr.xml", 450, true},
    {"elexis_440_tg_kvg_reminder2.xml", 440, true},
    {"elexis_440_tg_kvg_tarmed_lab_drug.xml", 440, true},
    {"elexis_440_tg_mvg_esr9.xml", 440, true},
    {"elexis_440_tg_mvg_prepaid_negative_due.xml", 440, true},
    {"elexis_440_tg_uvg_tarmed.xml", 440, true},
    {"handmade_430_tg_kvg_reminder2_from_elexis440.xml", 430, true},
    {"handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml", 430, true},
    {"elexis_450_tp_kvg_drug_INVALID.xml", 450, false},
    {"elexis_440_tg_kvg_reminder2_INVALID.xml", 440, false},
    {"elexis_440_tp_kvg_drug_INVALID.xml", 440, false},
};

// The table, xmllint and the manager have to agree on each sample. A valid file must fill the
// request. A refused one must give error 113 and leave the request without load marks.
TEST_F(LoadXmlTest, EverySampleLoadsOrIsRefusedAsTheSchemaSays) {
    size_t listed = 0;
    // The iterator does not go into subfolders, and files with another extension are not counted.
    for (const auto& entry : std::filesystem::directory_iterator(kSamples)) {
        if (entry.path().extension() == ".xml") ++listed;
    }
    // Compares the number of files only. A row whose file has another name fails further down,
    // when that file is checked and loaded.
    EXPECT_EQ(listed, std::size(kSampleCases)) << "a sample without a case";

    for (const SampleCase& c : kSampleCases) {
        SCOPED_TRACE(c.file);
        const std::string file = kSamples + c.file;
        // Stops the test on a mismatch, because the branch below is chosen by the table and its
        // checks would then mean nothing.
        ASSERT_EQ(PeerValid(file, c.version), c.valid) << "the schema's verdict differs from the table";

        const Outcome outcome = Load(file);
        // Stands before the branch because the schema name is reported for refused files as well
        // as for loaded ones.
        EXPECT_EQ(outcome.usedSchema, L"generalInvoiceRequest_" + std::to_wstring(c.version) + L".xsd");
        if (c.valid) {
            EXPECT_EQ(outcome.hr, S_OK) << Utf8(outcome.abort);
            EXPECT_EQ(outcome.status, VARIANT_TRUE);
            EXPECT_TRUE(outcome.gotRequest);
            EXPECT_TRUE(outcome.gotResult);
            EXPECT_EQ(Request().transport.lRoutingVersion, c.version);
            EXPECT_TRUE(Request().bLoadedFromXML);
            EXPECT_TRUE(Request().bAmountsDone);
        } else {
            // The code returned is the error id plus 513, so error 113 comes back as 626. The
            // other tests write their expected codes as the same sum.
            EXPECT_EQ(outcome.hr, 113 + 513);
            EXPECT_EQ(outcome.status, VARIANT_FALSE);
            EXPECT_FALSE(outcome.gotRequest);
            EXPECT_FALSE(outcome.gotResult);
            // Built without inserts, so only the opening of the text can be compared. Forty
            // characters are taken, and what follows is checked by the two searches below.
            const std::wstring head = ErrorText(113).substr(0, 40);
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix.
            EXPECT_EQ(outcome.abort.rfind(head, 0), 0u) << Utf8(outcome.abort);
            EXPECT_NE(outcome.abort.find(L"ERR="), std::wstring::npos);
            EXPECT_NE(outcome.abort.find(L"reason: "), std::wstring::npos);
            // Refused before the reset of the reader: nothing read, no load marks.
            EXPECT_FALSE(Request().bLoadedFromXML);
            EXPECT_FALSE(Request().transport.bTransportPresent);
        }
    }
}

// The identity and header fields, compared with what xmllint reads from each valid sample.
TEST_F(LoadXmlTest, HeaderFieldsEqualWhatThePeerReads) {
    // All samples go through the same manager, so a field that one load failed to replace would
    // show the value of the sample before it.
    for (const SampleCase& c : kSampleCases) {
        if (!c.valid) continue;
        SCOPED_TRACE(c.file);
        const std::string file = kSamples + c.file;
        const Outcome outcome = Load(file);
        ASSERT_EQ(outcome.hr, S_OK) << Utf8(outcome.abort);
        const CGeneralInvoiceRequest& r = Request();
        // Reads one attribute with xmllint, independently of the reader under test. An empty text
        // stands for a missing attribute, as the check of the payload type below relies on.
        auto peer = [&](const std::string& steps, const char* attribute) {
            return Wide(XPathString(file, LocalPath(steps) + "/@" + attribute));
        };
        auto peerDate = [&](const std::string& steps, const char* attribute) {
            // Converts with the core's own TextToDate. The comparison therefore shows that the
            // right attribute was read, not that the conversion itself is right.
            return rechnova::xml::XmlBase::TextToDate(XPathString(file, LocalPath(steps) + "/@" + attribute));
        };
        auto peerLong = [&](const std::string& steps, const char* attribute) {
            // atol gives 0 for an empty text, so an attribute that is missing in the file is
            // expected as 0 in the request.
            return std::atol(XPathString(file, LocalPath(steps) + "/@" + attribute).c_str());
        };

        // root
        const std::wstring modus = peer("request", "modus");
        // Any modus other than "test" is expected as production.
        EXPECT_EQ(m_manager->GetModus(), modus == L"test" ? enTest : enProduction);
        // Any language other than "fr" is expected as German, so this line fits samples in these
        // two languages.
        EXPECT_EQ(r.eDataLanguage, peer("request", "language") == L"fr" ? enFrench : enGerman);
        // transport
        EXPECT_EQ(r.transport.bstrFromEAN.str(), peer("request/processing/transport", "from"));
        EXPECT_EQ(r.transport.bstrToEAN.str(), peer("request/processing/transport", "to"));
        EXPECT_EQ(r.transport.bstrViaEAN.str(), peer("request/processing/transport/via", "via"));
        // Holds because no valid sample names more than one via. The case with three vias in
        // RootTransportPayloadAndBodyAttributes covers the filled field.
        EXPECT_TRUE(r.transport.bstrVia2EAN.IsEmpty());
        EXPECT_EQ(r.processing.bPrintAtIntermediate,
                  CInvoiceBase::ParseBoolean(peer("request/processing", "print_at_intermediate")));
        // payload and identity
        const std::wstring type = peer("request/payload", "type");
        // XPathCount answers with text, hence the comparison with "1" and not with a number.
        const bool reminderElement = XPathCount(file, LocalPath("request/payload/reminder")) == "1";
        // Either sign makes a sample a reminder: a payload type that is given and is not
        // "invoice", or a reminder element.
        EXPECT_EQ(r.reminder.bReminderPresent, (!type.empty() && type != L"invoice") || reminderElement);
        EXPECT_EQ(r.request.bIsStorno, CInvoiceBase::ParseBoolean(peer("request/payload", "storno")));
        EXPECT_EQ(r.request.bIsCopy, CInvoiceBase::ParseBoolean(peer("request/payload", "copy")));
        EXPECT_TRUE(r.invoice.bInvoicePresent);
        EXPECT_EQ(r.invoice.bstrRequestInvoiceID.str(), peer("request/payload/invoice", "request_id"));
        EXPECT_EQ(r.invoice.dRequestInvoiceDate, peerDate("request/payload/invoice", "request_date"));
        // Two zeros would pass the comparison above, so this line rules out a date that neither
        // side could read.
        EXPECT_NE(r.invoice.dRequestInvoiceDate, 0.0);
        EXPECT_EQ(r.invoice.lRequestInvoiceTimestamp, peerLong("request/payload/invoice", "request_timestamp"));
        if (reminderElement) {
            EXPECT_EQ(r.reminder.bstrRequestReminderID.str(), peer("request/payload/reminder", "request_id"));
            EXPECT_EQ(r.reminder.lReminderLevel, peerLong("request/payload/reminder", "reminder_level"));
        }
        // The timestamp of the request is the reminder's where the reminder carries one, and the
        // invoice's otherwise. A reminder element without the attribute therefore takes the second
        // branch.
        if (XPathCount(file, LocalPath("request/payload/reminder") + "/@request_timestamp") == "1") {
            EXPECT_EQ(r.GetRequestTimestamp(), peerLong("request/payload/reminder", "request_timestamp"));
        } else {
            EXPECT_EQ(r.GetRequestTimestamp(), peerLong("request/payload/invoice", "request_timestamp"));
        }
        // body
        EXPECT_TRUE(r.request.bRequestPresent);
        EXPECT_EQ(r.request.eRoleType, CInvoiceBase::ParseRole(peer("request/payload/body", "role")));
        // Compares the place as the file gives it. ePlaceType can differ from it when the role
        // title carries the marker of trailing blanks, as a case further down shows.
        EXPECT_EQ(r.request.lPlaceTypeGiven, CInvoiceBase::ParsePlace(peer("request/payload/body", "place")));
        EXPECT_EQ(r.request.bstrRoleTitle.str(), peer("request/payload/body", "role_title"));
        // prolog
        EXPECT_EQ(r.package.bstrSoftwarePackage.str(), peer("request/payload/body/prolog/package", "name"));
        EXPECT_EQ(r.package.lSoftwareVersion, peerLong("request/payload/body/prolog/package", "version"));
        EXPECT_EQ(r.package.lSoftwareID, peerLong("request/payload/body/prolog/package", "id"));
        EXPECT_EQ(r.generator.bstrGeneratorName.str(), peer("request/payload/body/prolog/generator", "name"));
        EXPECT_EQ(r.generator.lGeneratorVersion, peerLong("request/payload/body/prolog/generator", "version"));
        // Both sides are compared as decimal text, since XPathCount returns the count as text.
        EXPECT_EQ(std::to_string(r.dependsOnList.GetSize()),
                  XPathCount(file, LocalPath("request/payload/body/prolog/generator/depends_on")));
        // Guards the access to element 0, because a generator may depend on nothing. Only the
        // first entry is compared by name; the others are covered by the count above.
        if (r.dependsOnList.GetSize() > 0) {
            EXPECT_EQ(r.dependsOnList[0].bstrName.str(),
                      peer("request/payload/body/prolog/generator/depends_on", "name"));
            EXPECT_TRUE(r.dependsOnList[0].bPresent);
        }
    }
}

// ------------------------------------------------------------------ the schema check

// The head of a 4.10 request: sender and recipient in the header, no transport.
const char* const k410Request =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<invoice:request xmlns:invoice=\"http://www.xmlData.ch/xmlInvoice/XSD\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"http://www.xmlData.ch/xmlInvoice/XSD generalInvoiceRequest_410.xsd\" role=\"production\">\n"
    "<invoice:header>\n<invoice:sender ean_party=\"7601000000016\"/>\n"
    "<invoice:recipient ean_party=\"7601003000115\"/>\n</invoice:header>\n</invoice:request>\n";

// One variant of the 4.50 sample and what its load must answer. On success the inserts stay
// unused.
struct SchemaCase {
    // Serves as the trace label and as the name of the file written. The value "v410" also selects
    // a different text in the loop, so renaming that row changes what it tests.
    const char* name;
    const char* schemaLocation;  // replaces "generalInvoiceRequest_450.xsd" in the 4.50 sample
    HRESULT hr;
    // 0 means that the file loads, and then the checks on the abort text are skipped.
    LONG errorId;
    const wchar_t* insert1;  // null: the input file's path
    const wchar_t* insert2;
};

// The schema name in the file decides what happens to it. A request schema of a version that is
// not read gives error 112, and a schema of another kind gives 114. The spelling in capitals loads
// like the usual one.
TEST_F(LoadXmlTest, TheSchemaNameDecidesVersionAndKind) {
    const std::string sample = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    // The inserts differ by error. For 112 they are the version found and "450"; for 114 they are
    // the path of the file, written here as null, and the schema name found.
    const SchemaCase cases[] = {
        {"upper", "GENERALINVOICEREQUEST_450.XSD", S_OK, 0, nullptr, nullptr},
        {"v410", "generalInvoiceRequest_410.xsd", 112 + 513, 112, L"410", L"450"},
        {"v999", "generalInvoiceRequest_999.xsd", 112 + 513, 112, L"999", L"450"},
        {"response", "generalInvoiceResponse_450.xsd", 114 + 513, 114, nullptr, L"generalInvoiceResponse_450.xsd"},
    };
    for (const SchemaCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The 4.10 row needs a file with sender and recipient in its header. The 4.50 sample with
        // only its schema name changed would fail with error 501 instead of 112, as the next test
        // shows. k410Request already names the 4.10 schema, so nothing is replaced in it.
        const std::string text = std::string(c.name) == "v410"
                                     ? std::string(k410Request)
                                     : ReplaceOnce(sample, "generalInvoiceRequest_450.xsd", c.schemaLocation);
        const std::string file = Write(std::string(c.name) + ".xml", text);
        const Outcome outcome = Load(file);
        EXPECT_EQ(outcome.hr, c.hr) << Utf8(outcome.abort);
        // The name comes back as the file spells it, so the row in capitals expects capitals
        // although the name was recognised.
        EXPECT_EQ(outcome.usedSchema, Wide(c.schemaLocation));
        if (c.errorId != 0) {
            // Kept in a variable of its own because c_str() below points into it and must stay
            // valid while ErrorText runs.
            const std::wstring path = Wide(file);
            EXPECT_EQ(outcome.abort, ErrorText(c.errorId, c.insert1 ? c.insert1 : path.c_str(), c.insert2));
            EXPECT_FALSE(outcome.gotRequest);
            EXPECT_FALSE(Request().bLoadedFromXML);
        } else {
            EXPECT_TRUE(Request().bLoadedFromXML);
            EXPECT_EQ(Request().transport.lRoutingVersion, 450);
        }
    }
}

// A file that names a version older than 4.30 and lacks its parties is named in the module
// language, in plain sentences: what it has (a later version's transport, with the version to
// name) or the party it lacks.
TEST_F(LoadXmlTest, AFileNamingAnOlderVersionIsNamedInTheModuleLanguage) {
    // Two files that both name version 4.10 are refused with error 501 for different reasons, and
    // each reason is expected in German, French and Italian.
    const std::string sample = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    const std::string withTransport =
        Write("transport_410.xml", ReplaceOnce(sample, "generalInvoiceRequest_450.xsd", "generalInvoiceRequest_410.xsd"));
    // k410Request as it stands is refused with error 112. Taking out its recipient is what turns
    // the answer into error 501.
    const std::string noRecipient = Write(
        "header_410.xml",
        ReplaceOnce(std::string(k410Request), "<invoice:recipient ean_party=\"7601003000115\"/>\n", ""));
    // The expected ends are written out in full and not built with ErrorText, so this test does
    // pin the wording in each language.
    const struct {
        LanguageType language;
        std::string transport;  // what follows the file's path
        std::string recipient;
    } rows[] = {
        {enGerman,
         " wird nicht als generalInvoiceRequest-XML-Datei gelesen: Die Datei nennt die Version 4.10, ihr Absender "
         "steht aber in <transport from=\"2000000000002\"> wie ab 4.30. Nennen Sie in xsi:schemaLocation die Version "
         "der Datei: generalInvoiceRequest_450.xsd, _440 oder _430.)!",
         " wird nicht als generalInvoiceRequest-XML-Datei gelesen: Die Datei nennt die Version 4.10, ohne deren "
         "<recipient ean_party=\"…\">; gelesen werden die Versionen 4.50, 4.40 und 4.30.)!"},
        {enFrench,
         " n'est pas lu comme fichier XML generalInvoiceRequest: Le fichier indique la version 4.10, mais son "
         "expéditeur figure dans <transport from=\"2000000000002\"> comme dès 4.30. Indiquez dans xsi:schemaLocation "
         "la version du fichier: generalInvoiceRequest_450.xsd, _440 ou _430.)!",
         " n'est pas lu comme fichier XML generalInvoiceRequest: Le fichier indique la version 4.10, sans son "
         "<recipient ean_party=\"…\">; les versions lues sont 4.50, 4.40 et 4.30.)!"},
        {enItalian,
         " non viene letto come file XML generalInvoiceRequest: Il file indica la versione 4.10, ma il suo mittente "
         "figura in <transport from=\"2000000000002\"> come dalla 4.30. Indicate in xsi:schemaLocation la versione "
         "del file: generalInvoiceRequest_450.xsd, _440 o _430.)!",
         " non viene letto come file XML generalInvoiceRequest: Il file indica la versione 4.10, senza il suo "
         "<recipient ean_party=\"…\">; le versioni lette sono 4.50, 4.40 e 4.30.)!"},
    };
    for (const auto& row : rows) {
        // The language has to be set before the load, since the abort text is expected in the
        // language that holds while the file is refused.
        ASSERT_EQ(m_manager->put_ModuleLanguage(row.language), S_OK);
        for (const auto& [file, end] : {std::pair{withTransport, row.transport}, std::pair{noRecipient, row.recipient}}) {
            SCOPED_TRACE(std::to_string(row.language) + " " + file);
            const Outcome outcome = Load(file);
            EXPECT_EQ(outcome.hr, 501 + 513);
            const std::string abort = Utf8(outcome.abort);
            // Only the end of the abort text is compared, from the position mark onwards. What
            // stands before the mark is left open.
            const std::string tail = "POS=501: " + file + end;
            // Without this check a shorter text would make the subtraction below wrap round, and
            // substr would throw instead of reporting a failed test.
            ASSERT_GE(abort.size(), tail.size()) << abort;
            EXPECT_EQ(abort.substr(abort.size() - tail.size()), tail);
            EXPECT_FALSE(outcome.gotRequest);
        }
    }
}

// A refused file clears the invoice held before (after the working folder was found).
TEST_F(LoadXmlTest, EncryptedAndMissingFilesAreRefusedAfterTheReset) {
    // An encrypted body gives error 508 and a missing file gives 245. In both cases the invoice
    // that was loaded before must be gone afterwards.
    const std::string sample = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    const size_t bodyStart = sample.find("<invoice:body");
    // Points just past the closing tag, so that the whole body element is cut out and the
    // encrypted element takes exactly its place.
    const size_t bodyEnd = sample.find("</invoice:body>") + std::string("</invoice:body>").size();
    ASSERT_NE(bodyStart, std::string::npos);
    const std::string encrypted =
        sample.substr(0, bodyStart) +
        "<xenc:EncryptedData Type=\"http://www.w3.org/2001/04/xmlenc#Element\">"
        "<ds:KeyInfo><ds:KeyName>7601000000016</ds:KeyName></ds:KeyInfo>"
        "<xenc:CipherData><xenc:CipherValue>AAAA</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData>" +
        sample.substr(bodyEnd);

    struct Case {
        const char* name;
        std::string file;
        HRESULT hr;
    } cases[] = {
        {"encrypted", Write("encrypted.xml", encrypted), 508 + 513},
        {"missing", Root() + "/nothing-here.xml", 245 + 513},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded again for each case, because the refusal in the case before has already cleared
        // the request. The next line makes sure that there is an invoice to clear.
        ASSERT_EQ(Load(kSamples + "elexis_450_tg_mvg_qr.xml").hr, S_OK);
        ASSERT_TRUE(Request().invoice.bInvoicePresent);

        const Outcome outcome = Load(c.file);
        EXPECT_EQ(outcome.hr, c.hr) << Utf8(outcome.abort);
        EXPECT_EQ(outcome.status, VARIANT_FALSE);
        EXPECT_FALSE(outcome.abort.empty());
        EXPECT_FALSE(Request().invoice.bInvoicePresent);
        EXPECT_FALSE(Request().bLoadedFromXML);
    }
}

// What the result object answers of the manager's request: each getter's code, status and
// values, one text a getter.
std::vector<std::string> ResultSnapshot(IGeneralInvoiceResult* r) {
    std::vector<std::string> out;
    // Shared by all getters below. It and the other variables start from fixed values in each call
    // and are reused from getter to getter, so two snapshots of the same state come out equal.
    VARIANT_BOOL s = VARIANT_FALSE;
    Bstr t1, t2, t3, t4;
    ComPtr<IAddress> a1, a2;
    LONG l1 = 0, l2 = 0;
    double d[6] = {};
    DATE date1 = 0, date2 = 0, date3 = 0;
    // Takes the status from s inside the body, which runs after the getter in the argument list
    // has returned. The texts therefore contain the status of that very call.
    auto line = [&](const char* name, HRESULT hr, std::initializer_list<std::string> values) {
        std::string text = std::string(name) + " " + std::to_string(hr) + " " + std::to_string(s);
        for (const std::string& value : values) text += " [" + value + "]";
        out.push_back(text);
    };
    // std::to_string writes six decimals, so amounts and dates that differ by less than that count
    // as equal in a snapshot.
    auto n = [](double value) { return std::to_string(value); };
    LanguageType lang{};
    RoleType role{};
    PlaceType place{};
    YesNoType yn1{}, yn2{};
    line("GetRequest", r->GetRequest(&lang, &role, &place, t1.put(), &yn1, &yn2, t2.put(), &s),
         {std::to_string(role), Utf8(t1.str()), Utf8(t2.str())});
    // The two unnamed Bstr objects take values the snapshot does not record. They live until the
    // end of the full statement, so their pointers are valid during the call.
    line("GetTransport", r->GetTransport(t1.put(), t2.put(), t3.put(), t4.put(), Bstr().put(), Bstr().put(), &s),
         {Utf8(t1.str()), Utf8(t2.str())});
    line("GetInvoice", r->GetInvoice(t1.put(), &date1, &l1, &s), {Utf8(t1.str()), n(date1), std::to_string(l1)});
    line("GetReminder", r->GetReminder(t1.put(), &date1, &l1, &l2, t2.put(), &d[0], &s), {Utf8(t1.str())});
    TiersModeType tiers{};
    line("GetTiers", r->GetTiers(&tiers, t1.put(), &d[0], &s), {Utf8(t1.str()), n(d[0])});
    CantonType canton{};
    TreatmentType treatment{};
    TreatmentReasonType reason{};
    line("GetTreatment",
         r->GetTreatment(t1.put(), t2.put(), &date1, &date2, &canton, &treatment, &reason, &date3, &s),
         {Utf8(t1.str()), n(date1), n(date2)});
    line("GetBalance", r->GetBalance(&d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &s),
         {n(d[0]), n(d[1]), n(d[2]), n(d[3]), n(d[4]), n(d[5])});
    line("GetFirstVat", r->GetFirstVat(&d[0], &d[1], &s), {n(d[0]), n(d[1])});
    // An address object is recorded only as present or not, since its pointer says nothing about
    // its content.
    line("GetBiller", r->GetBiller(t1.put(), t2.put(), t3.put(), t4.put(), a1.put(), &s),
         {Utf8(t1.str()), Utf8(t2.str()), a1 ? "address" : "none"});
    SexType sex{};
    line("GetPatient", r->GetPatient(&sex, &date1, t1.put(), a1.put(), &s),
         {std::to_string(sex), n(date1), a1 ? "address" : "none"});
    EsrType esrType = enEsrQR;
    line("GetEsrQR", r->GetEsrQR(&esrType, t1.put(), t2.put(), t3.put(), a1.put(), a2.put(), &l1, &s),
         {Utf8(t1.str()), Utf8(t2.str())});
    {
        Bstr code, ref, providerEan, responsibleEan, text, remark, section;
        double quantity = 0, unit = 0, factor = 0, external = 0, amount = 0, vat = 0;
        LONG session = 0, attributes = 0, id = 0;
        YesNoType obligatory{}, ignore{};
        line("GetFirstService",
             r->GetFirstService(t1.put(), code.put(), ref.put(), &quantity, &session, &date1, &date2,
                                providerEan.put(), responsibleEan.put(), text.put(), &unit, &factor, &external,
                                &amount, &vat, &obligatory, remark.put(), section.put(), &ignore, &attributes, &id, &s),
             {Utf8(t1.str()), Utf8(code.str()), n(amount)});
    }
    YesNoType isUrl{};
    line("GetFirstDocument", r->GetFirstDocument(&isUrl, t1.put(), t2.put(), t3.put(), &s), {Utf8(t2.str())});
    return out;
}

// A file the schema takes and the reader refuses midway (a value it cannot hold) leaves the
// request as a reset leaves it: the result object answers what it answers after a reset, the
// loaded mark is off and nothing of the file is staged in the working folder.
TEST_F(LoadXmlTest, AFileTheReaderRefusesMidwayLeavesTheRequestAsAReset) {
    // Both variants pass the schema and fail only in the reader, at the last service, when the
    // services before it have already been read. The request must then look as it does after
    // Reset(), with nothing of either file left in it.
    const std::string sample = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    // A document, so that the split stages a file.
    const std::string withDocument = ReplaceOnce(
        sample, "</invoice:services>",
        "</invoice:services><invoice:documents number=\"1\"><invoice:document title=\"Befund\" "
        "filename=\"befund.pdf\" mimeType=\"application/pdf\"><invoice:base64>JVBERi0xLjQ=</invoice:base64>"
        "</invoice:document></invoice:documents>");
    // The start of the last service element. It makes the text to be replaced longer, so that the
    // changed date belongs to this service and not to another one.
    const std::string lastService = "code=\"GB\" name=\"Gutachten B\"";
    // Schema and reader differ on these two values. "INF" is a valid double in XML Schema, and a
    // date in year 1 is a valid dateTime, while a DATE begins only with the year 100.
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"a non-finite amount on the last service",
         ReplaceOnce(withDocument, "unit=\"2500.0\" unit_factor=\"1.0\" amount=\"2500.0\"",
                     "unit=\"2500.0\" unit_factor=\"1.0\" amount=\"INF\"")},
        {"an out-of-range date on the last service",
         ReplaceOnce(withDocument, lastService + " session=\"1\" quantity=\"1.0\" date_begin=\"2020-06-03T00:00:00.000+02:00\"",
                     lastService + " session=\"1\" quantity=\"1.0\" date_begin=\"0001-01-01T00:00:00\"")},
    };
    // Fetched once and kept for all snapshots, so the comparison also shows that an object a
    // caller already holds follows the state of the request.
    ComPtr<IGeneralInvoiceResult> result = ComPtr<IGeneralInvoiceResult>::Retain(m_manager->GetResult());
    const std::string folder = m_manager->GetWorkingDir();
    // Collects names only, in a set, because the order in which a directory is listed is not
    // fixed.
    auto folderNames = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    };
    // The request after a reset that follows a load of the valid file.
    ASSERT_EQ(Load(Write("valid.xml", withDocument)).hr, S_OK);
    // The state to compare with is taken after a load and a reset, not from a new manager. It thus
    // covers what a reset itself leaves behind, in the request and in the working folder.
    ASSERT_EQ(Request().Reset(), 0);
    const std::vector<std::string> reset = ResultSnapshot(result.get());
    const std::set<std::string> resetFolder = folderNames();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = Write("refused.xml", row.text);
        // Makes sure that the schema takes the file, so that the refusal below can come only from
        // the reader.
        ASSERT_TRUE(PeerValid(file, 450));
        // Loads a full invoice with a document before each refused file. Remains of the earlier
        // invoice would then show up in the snapshot, or as a file in the working folder.
        const Outcome valid = Load(Write("valid.xml", withDocument));
        ASSERT_EQ(valid.hr, S_OK) << Utf8(valid.abort);
        ASSERT_TRUE(Request().invoice.bInvoicePresent);
        const Outcome refused = Load(file);
        // Asks for a failure but not for a certain code, since the two variants fail on different
        // values.
        EXPECT_NE(refused.hr, S_OK);
        EXPECT_EQ(refused.status, VARIANT_FALSE);
        EXPECT_FALSE(refused.abort.empty());
        // Compares each getter's code, status and recorded values at once. A difference is printed
        // as the line of the getter concerned.
        EXPECT_EQ(ResultSnapshot(result.get()), reset);
        EXPECT_FALSE(Request().bLoadedFromXML);
        EXPECT_FALSE(Request().bAmountsDone);
        EXPECT_EQ(folderNames(), resetFolder);
    }
}

// ------------------------------------------------------------------ inconsistent amounts

// A service whose amount is more than 5 away from the product of its factors
// refuses the file with error 221: record id, tariff type and code, and the
// difference (amount minus product) in the text, as a number is converted to
// text everywhere (15 significant digits, so the binary remainder of a cent
// difference shows).
TEST_F(LoadXmlTest, InconsistentAmountIsError221WithItsDifference) {
    // The three cases go over the limit of 5 from both sides and change either the amount or a
    // factor.
    const std::string sample = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    // Worked through: 2712.35 - 2700 is 12.35, shown with its binary remainder as
    // 12.3499999999999. With a factor of 0.5 the product is 1350, and 2700 - 1350 is exactly 1350.
    // In the last row 2694.9 - 2700 is -5.1, just past the limit, and the sign stays in the text.
    const struct {
        const char* from;
        const char* to;
        const wchar_t* difference;
    } cases[] = {
        {"unit=\"2700.0\" unit_factor=\"1.0\" amount=\"2700.0\"", "unit=\"2700.0\" unit_factor=\"1.0\" amount=\"2712.35\"",
         L"12.3499999999999"},
        {"unit=\"2700.0\" unit_factor=\"1.0\" amount=\"2700.0\"", "unit=\"2700.0\" unit_factor=\"0.5\" amount=\"2700.0\"",
         L"1350"},
        {"unit=\"2700.0\" unit_factor=\"1.0\" amount=\"2700.0\"", "unit=\"2700.0\" unit_factor=\"1.0\" amount=\"2694.9\"",
         L"-5.09999999999991"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        std::string text = sample;
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::string(c.from).size(), c.to);
        const std::string file = Write("inconsistent.xml", text);
        // The schema does not compare the amount with its factors, so the file is valid and the
        // error must come from the reader.
        ASSERT_TRUE(PeerValid(file, 450));
        const Outcome outcome = Load(file);
        EXPECT_EQ(outcome.hr, 221 + 513);
        EXPECT_EQ(outcome.status, VARIANT_FALSE);
        // The changed service is record 2 with code GA of tariff 999, and the text names it in the
        // form type::code.
        EXPECT_EQ(outcome.abort, ErrorText(221, L"2", L"999::GA", c.difference));
    }
}

// ------------------------------------------------------------------ a schema missing beside the core

// A copy of the core in a folder of the test, registered and created by its
// ProgID: the schemas it finds are the ones beside that copy. Without the
// version's schema or one of its two imports, GetXML and LoadXML both fail with
// error 503 naming the missing file, and GetXML writes no file.
TEST_F(LoadXmlTest, MissingSchemaIsError503OfGetXmlAndLoadXml) {
    namespace fs = std::filesystem;
    // The folder gets its own library and its own schemas, so schemas can be taken away here
    // without touching those beside the core the other tests use.
    const std::string folder = Root() + "/core";
    fs::create_directory(folder);
    // The schema of the version comes first, then the two it imports. The loop below takes them
    // away one at a time.
    const char* const schemas[] = {"generalInvoiceRequest_450.xsd", "xenc-schema.xsd", "xmldsig-core-schema.xsd"};
    for (const char* schema : schemas)
        fs::copy_file(std::string(RECHNOVA_LIB_DIR "/") + schema, folder + "/" + schema);
    const std::string library = folder + "/libRechnova450.so";
    fs::copy_file(CoreLibrary(), library);
    // Registers the copy, so that the manager created next comes from this folder. It has to run
    // after the library was copied and before CreateManager.
    const auto registered = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(library));
    ASSERT_EQ(registered.status, 0) << registered.output;
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager.get());
    ASSERT_TRUE(request);

    // Both texts are lowered before they are compared, so the letter case of the path in the
    // message does not matter.
    const auto lower = [](std::wstring text) {
        for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        return text;
    };
    for (const char* missing : schemas) {
        SCOPED_TRACE(missing);
        const std::string path = folder + "/" + missing;
        // Renamed and not deleted, so that the file can be put back at the end of the round. In
        // each round exactly one schema is missing.
        fs::rename(path, path + ".away");
        const std::wstring expected = lower(ErrorText(503, Wide(path).c_str()));

        // The invoice is built anew for every GetXML, also because the LoadXML of the round before
        // ran on the same manager. An empty text means that building succeeded.
        ASSERT_EQ(rechnova::test::BuildInvoice(*request.get(), rechnova::test::Basic()), "");
        Bstr file, usedSchema;
        LONG validation = -1, timestamp = 0;
        ComPtr<IGeneralInvoiceResult> written;
        // Starts as true, so the check for false proves that the call wrote the status itself. It
        // is set to true again before LoadXML for the same reason.
        VARIANT_BOOL status = VARIANT_TRUE;
        EXPECT_EQ(manager->GetXML(0, file.put(), &validation, &timestamp, usedSchema.put(), written.put(), &status),
                  503 + 513);
        EXPECT_EQ(status, VARIANT_FALSE);
        // A failed GetXML may answer with a null string or an empty one; both mean that no file
        // was written.
        EXPECT_TRUE(file.null() || file.str().empty());
        EXPECT_EQ(lower(AbortText(manager.get())), expected);

        Bstr input(Wide(kSamples + "elexis_450_tg_mvg_qr.xml"));
        ComPtr<IGeneralInvoiceRequest> loadedRequest;
        ComPtr<IGeneralInvoiceResult> loadedResult;
        status = VARIANT_TRUE;
        EXPECT_EQ(manager->LoadXML(input.get(), usedSchema.put(), loadedRequest.put(), loadedResult.put(), &status),
                  503 + 513);
        EXPECT_EQ(status, VARIANT_FALSE);
        // The same text as for GetXML: both calls name the missing file by its full path.
        EXPECT_EQ(lower(AbortText(manager.get())), expected);

        fs::rename(path + ".away", path);
    }
    // With every schema back, both work again.
    ASSERT_EQ(rechnova::test::BuildInvoice(*request.get(), rechnova::test::Basic()), "");
    Bstr file, usedSchema;
    LONG validation = -1, timestamp = 0;
    ComPtr<IGeneralInvoiceResult> written;
    VARIANT_BOOL status = VARIANT_FALSE;
    EXPECT_EQ(manager->GetXML(0, file.put(), &validation, &timestamp, usedSchema.put(), written.put(), &status), S_OK)
        << Utf8(AbortText(manager.get()));
    // The written file is checked by xmllint as well, so a success that GetXML merely reports is
    // not enough.
    EXPECT_TRUE(PeerValid(Utf8(file.str()), 450));
}

// ------------------------------------------------------------------ header attributes

struct HeaderCase {
    // Label of the trace. Every row of the table below is written under the same file name, so
    // this is what tells the rows apart.
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;  // on the 4.50 sample, in order
    HRESULT hr;
    // checks on the loaded request and manager
    void (*check)(CRechnova& manager, CGeneralInvoiceRequest& r);
};

// Each row changes a few attributes of the 4.50 sample and then looks at the fields they end up
// in.
TEST_F(LoadXmlTest, RootTransportPayloadAndBodyAttributes) {
    const std::string sample = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    const std::string via1 = "<invoice:via via=\"2000000000000\" sequence_id=\"1\"/>";
    // The checks are plain function pointers, so their lambdas cannot capture anything. They see
    // only the manager and the request they are given.
    const HeaderCase cases[] = {
        {"modus test, language fr",
         {{"language=\"de\" modus=\"production\"", "language=\"fr\" modus=\"test\""}},
         S_OK,
         [](CRechnova& m, CGeneralInvoiceRequest& r) {
             EXPECT_EQ(m.GetModus(), enTest);
             EXPECT_EQ(r.eDataLanguage, enFrench);
         }},
        {"three vias",
         {{via1, via1 + "<invoice:via via=\"7601000000023\" sequence_id=\"2\"/>"
                        "<invoice:via via=\"7601000000030\" sequence_id=\"3\"/>"}},
         S_OK,
         [](CRechnova&, CGeneralInvoiceRequest& r) {
             EXPECT_EQ(r.transport.bstrViaEAN.str(), L"2000000000000");
             // The first via has a field of its own. The others are joined with # in the order of
             // the file, so three vias give one value here and two in this text.
             EXPECT_EQ(r.transport.bstrVia2EAN.str(), L"7601000000023#7601000000030");
         }},
        {"role title marker",
         {{"<invoice:body ", "<invoice:body role_title=\"Chefarzt   \" "}, {"place=\"practice\"", "place=\"hospital\""}},
         S_OK,
         [](CRechnova&, CGeneralInvoiceRequest& r) {
             EXPECT_EQ(r.request.bstrRoleTitle.str(), L"Chefarzt");
             // Three blanks at the end of the role title act as a marker. They are cut from the
             // title and the place counts as practice, while lPlaceTypeGiven keeps the 2 that the
             // file gives with "hospital".
             EXPECT_EQ(r.request.ePlaceType, enPlacePractice);
             EXPECT_EQ(r.request.lPlaceTypeGiven, 2);
         }},
        {"two blanks only",
         {{"<invoice:body ", "<invoice:body role_title=\"Chefarzt  \" "}, {"place=\"practice\"", "place=\"hospital\""}},
         S_OK,
         [](CRechnova&, CGeneralInvoiceRequest& r) {
             EXPECT_EQ(r.request.bstrRoleTitle.str(), L"Chefarzt  ");
             // Two blanks are not the marker, so the title keeps them and the place stays as the
             // file gives it.
             EXPECT_EQ(r.request.ePlaceType, 2);
         }},
        {"copy, storno, reminder type",
         {{"<invoice:payload>", "<invoice:payload type=\"reminder\" copy=\"true\" storno=\"1\">"}},
         S_OK,
         [](CRechnova&, CGeneralInvoiceRequest& r) {
             // No reminder element below: the payload is the invoice it carries.
             EXPECT_FALSE(r.reminder.bReminderPresent);
             // The row writes one flag as "true" and the other as "1", so both spellings of an XML
             // boolean are covered.
             EXPECT_TRUE(r.request.bIsCopy);
             EXPECT_TRUE(r.request.bIsStorno);
             // There is no reminder to take a timestamp from, so the invoice's own is expected
             // although the payload type says reminder.
             EXPECT_EQ(r.GetRequestTimestamp(), 1591170775);
         }},
        {"unicode names stay as read",
         {{"<invoice:body ", "<invoice:body role_title=\"Ärztin \u0141\u00f3d\u017a \u20ac\" "}},
         S_OK,
         [](CRechnova&, CGeneralInvoiceRequest& r) {
             EXPECT_EQ(r.request.bstrRoleTitle.str(), L"\u00c4rztin \u0141\u00f3d\u017a \u20ac");
         }},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = sample;
        // Each edit works on the result of the one before, so a later edit must still find its
        // text after the earlier ones.
        for (const auto& [from, to] : c.edits) text = ReplaceOnce(text, from, to);
        const std::string file = Write("header.xml", text);
        ASSERT_TRUE(PeerValid(file, 450)) << "the variant must stay valid";
        const Outcome outcome = Load(file);
        // Stops at a failed load, because the checks would otherwise look at fields that were not
        // filled from this file.
        ASSERT_EQ(outcome.hr, c.hr) << Utf8(outcome.abort);
        c.check(*m_manager, Request());
    }
}

// A root element whose xmlns:invoice names another namespace is refused after
// the schema accepted the file (its elements use the default namespace).
TEST_F(LoadXmlTest, AForeignInvoicePrefixIsRefused) {
    const std::string sample = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    // The elements move to the default namespace, which now carries the invoice namespace, while
    // the prefix is bound to something else. The file keeps its meaning for the schema once the
    // loop has removed the prefix from the element names.
    std::string text = ReplaceOnce(sample, "xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\"",
                                   "xmlns=\"http://www.forum-datenaustausch.ch/invoice\" xmlns:invoice=\"urn:other\"");
    // Removes the prefix behind < and /, so <invoice:body becomes <body. After an erase the
    // position stays, as the text has moved up to it; otherwise the search goes on after the 8
    // characters just found. The declaration xmlns:invoice= has no colon after the word and is not
    // matched.
    for (std::string::size_type pos = 0; (pos = text.find("invoice:", pos)) != std::string::npos;) {
        // element names lose the prefix; the schema location keeps its text
        if (pos > 0 && (text[pos - 1] == '<' || text[pos - 1] == '/')) {
            text.erase(pos, 8);
        } else {
            pos += 8;
        }
    }
    const std::string file = Write("foreign.xml", text);
    ASSERT_TRUE(PeerValid(file, 450));
    const Outcome outcome = Load(file);
    // The same error id as a refusal by the schema. The reason in the text tells the two apart,
    // which is why the checks below look at the text too.
    EXPECT_EQ(outcome.hr, 113 + 513) << Utf8(outcome.abort);
    EXPECT_NE(outcome.abort.find(L"ERR=113"), std::wstring::npos) << Utf8(outcome.abort);
    EXPECT_NE(outcome.abort.find(L"namespace <xmlns:invoice> must be <http://www.forum-datenaustausch.ch/invoice> "
                                 L"instead of <urn:other>"),
              std::wstring::npos);
    // The namespace is checked before the transport is read, so nothing of the header may have
    // arrived.
    EXPECT_FALSE(Request().transport.bTransportPresent);
}

// ------------------------------------------------------------------ the freeing thread

// Each LoadXML hands the service lists it replaces, and its parsed document,
// to the manager's freeing thread, and GetXML its written tree; the next
// handoff and the manager's release wait for it. Every load leaves exactly
// the services of its own file, and GetXML writes them.
using LoadXmlThreads = LoadXmlTest;

// Runs on the same fixture but under a suite name of its own, so it can be chosen by that name.
// Twelve loads and six GetXML calls follow each other on one manager without a pause, so that
// freeing can overlap with the next call.
TEST_F(LoadXmlThreads, ReplacedInvoicesAreFreedBesideTheNextLoads) {
    // The 4.50 sample with the QR-IBAN its QR reference needs, so that GetXML writes it.
    const std::string payable = Root() + "/payable_450.xml";
    rechnova::test::WritePayableQrSample(kSamples + "elexis_450_tg_mvg_qr.xml", payable);
    // The order matters: the loop takes the first two as valid and the third as refused, and the
    // load at the end of a round picks from the first two.
    const std::string files[] = {payable,
                                 kSamples + "elexis_440_tg_mvg_esr9.xml",
                                 kSamples + "elexis_450_tp_kvg_drug_INVALID.xml"};
    // Services are held in one separate list and in several others, so the sum over all of them is
    // what a file has left in the request.
    auto serviceCount = [&]() {
        LONG count = Request().serviceExList.GetSize();
        for (const auto& list : Request().serviceLists) count += list.GetSize();
        return count;
    };
    // Filled in the first round and compared in the later ones. A service lost or left over from
    // another file would change the count.
    LONG firstCounts[3] = {-1, -1, -1};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            const Outcome loaded = Load(files[i]);
            const bool valid = i < 2;
            ASSERT_EQ(loaded.hr == S_OK, valid) << files[i] << ": " << rechnova::sys::ToUtf8(loaded.abort);
            const LONG count = serviceCount();
            if (!valid) {
                // The file before this one was loaded with services, so 0 shows that the refused
                // load has cleared them and added none of its own.
                EXPECT_EQ(0, count);
                continue;
            }
            EXPECT_GT(count, 0) << files[i];
            if (round == 0) firstCounts[i] = count;
            EXPECT_EQ(firstCounts[i], count) << files[i] << " in round " << round;
            Bstr output, schema;
            LONG validation = -1, timestamp = 0;
            VARIANT_BOOL status = VARIANT_FALSE;
            // Runs straight after the load, when the lists that were replaced may still be being
            // freed. A null pointer is passed for the result object, which is not needed here.
            ASSERT_EQ(S_OK, m_manager->GetXML(0, output.put(), &validation, &timestamp, schema.put(), nullptr, &status))
                << rechnova::sys::ToUtf8(AbortText(static_cast<IRechnova*>(m_manager.get())));
            EXPECT_EQ(0, validation);
        }
        // The refused file has left the request empty. This load fills it again, so that the next
        // round starts by replacing a full invoice, and after the last round the release finds one
        // too.
        ASSERT_EQ(Load(files[round % 2]).hr, S_OK);
    }
    m_manager.reset();  // right after a load: the release waits for the freeing
}

}  // namespace
