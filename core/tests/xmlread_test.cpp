// The request readers' element readers for balance and VAT, payment slips,
// law and treatment, documents, parties and addresses, patient and cards,
// hospital stay and services:
// - the published sample files load through the 4.50 and 4.40 readers and
//   the filled data block agrees with what xmllint's XPath reads from them;
// - attached documents staged in the working folder come back byte for byte,
//   and a reference in a file never reaches outside the working folder;
// - small element fixtures, read by one element reader each, show the rules
//   of the conversions and where the 4.50 and the 4.40/4.30 readers differ.
#include "coretest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "objects/rechnova.h"
#include "staticmanager.h"
#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlread_fields.h"

#include <rechnova/comobj.h>
#include <rechnova/comutil.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using rechnova::xml::XmlElement;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::WriteFileText;
using rechnova::xml::XmlBase;

// The trailing slash is part of the value, so a bare file name can be appended to it directly.
const std::string kSamples = std::string(RECHNOVA_SAMPLE_DIR) + "/";
// Fixture binds this namespace to the prefix invoice, which the XML snippets below rely on.
constexpr const char* kNs = "http://www.forum-datenaustausch.ch/invoice";

using rechnova::test::U;
using rechnova::test::W;

using rechnova::test::XPathPeer;

// A missing attribute makes XPath's number() answer NaN, which std::stod parses as NaN, and
// EXPECT_NEAR fails on it. Callers therefore wrap optional attributes in sum(), which answers 0
// for an empty node set.
double PeerNumber(const std::string& file, const std::string& xpath)
{
    return std::stod(XPathPeer(file, "number(" + xpath + ")"));
}
// An element path by local names: E("tiers_garant") = *[local-name()='tiers_garant'].
std::string E(const char* name) { return std::string("*[local-name()='") + name + "']"; }

// Gives each test a manager, the request taken from it and a reader bound to that request. A test
// either loads a whole file with Load or takes one element from Fixture and hands it to a single
// element reader, then compares the fields of m_request. Both helpers replace m_reader, so an
// element of an earlier Fixture must not be used after the next call.
class XmlReadTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override
    {
        // The base class sets up first and, in TearDown, cleans up last, so the manager lives
        // entirely inside the base environment.
        CoreTest::SetUp();
        m_manager = rechnova::test::NewStaticManager();
        ASSERT_TRUE(m_manager);
        // The request is borrowed from the manager and not deleted here; it is of use only as long
        // as m_manager is held.
        m_request = m_manager->GetRequest();
        ASSERT_NE(nullptr, m_request);
    }
    void TearDown() override
    {
        // The reader goes first because it was bound to the request that came from the manager.
        // Releasing the manager before it would leave the reader holding a request whose source is
        // gone.
        m_reader.reset();
        m_manager.reset();
        CoreTest::TearDown();
    }

    // The reader of a version (450, or 440 for 4.40 and 4.30 files).
    CGeneralInvoiceResponseXml& Reader(LONG version)
    {
        // Only 450 selects the 4.50 class; any other number gets the 4.40 class. A 4.30 file is
        // told apart later, by the version number handed to LoadXML or Bind, so that number must
        // be passed on unchanged.
        if (version == 450)
            m_reader = std::make_unique<CGeneralInvoiceResponseXml450>();
        else
            m_reader = std::make_unique<CGeneralInvoiceResponseXml440>();
        return *m_reader;
    }

    // A whole file's text through the reader's LoadXML.
    LONG Load(LONG version, const std::wstring& text)
    {
        // The version is used three times here: for the context, for the reader class and as an
        // argument of LoadXML. They have to agree, or a file would be read by the rules of another
        // version.
        m_context = m_manager->MakeInvoiceContext(version);
        return Reader(version).LoadXML(*m_request, m_context, version, rechnova::sys::ToUtf8(text));
    }

    // A fixture element for one element reader: `xml` is the element, written
    // with the prefix invoice; it is parsed inside a wrapper element that
    // declares the prefix (so the element itself has no extra attribute), and
    // the reader is prepared as LoadXML prepares it, on a reset request.
    XmlElement* Fixture(LONG version, const std::string& xml, bool reset = true)
    {
        // A new reader for each fixture means that no parse state of the previous element can
        // influence the next one.
        CGeneralInvoiceResponseXml& reader = Reader(version);
        // The context is stored in the fixture class, not in a local variable, because the test
        // calls the element reader after this function has returned.
        m_context = m_manager->MakeInvoiceContext(version);
        reader.Bind(*m_request, m_context, version);
        // With reset set to false the request keeps values that the test filled in beforehand, as
        // the law data check needs for the patient's number. In the default case such values must
        // be set after the call to Fixture, or they are wiped here.
        if (reset) m_request->Reset();
        const std::string text = std::string("<invoice:t xmlns:invoice=\"") + kNs + "\">" + xml + "</invoice:t>";
        reader.m_pDocument = reader.m_xmlBase.LoadXMLBytes(text);
        // EXPECT is used because the ASSERT macros return without a value and so compile only in
        // void functions. The null answer below lets the caller stop with its own ASSERT.
        EXPECT_TRUE(reader.m_pDocument) << text;
        if (!reader.m_pDocument) return nullptr;
        // The root is the wrapper element, so its first element child is the element under test.
        // If a snippet held several elements side by side, only the first would be reached.
        return rechnova::xml::XmlDocument::FirstElementChild(reader.m_pDocument->Root());
    }

    // The text of the last error, used both as the message of a failed check and to look for the
    // inserts of an expected error.
    std::wstring Abort() const { return m_manager->GetInvoiceBase()->GetAbortInfo(m_manager).str(); }

    rechnova::test::StaticManager m_manager;
    CGeneralInvoiceRequest* m_request = nullptr;
    InvoiceContext m_context;  // the context of the last Load or Fixture
    std::unique_ptr<CGeneralInvoiceResponseXml> m_reader;
};

// ================================================================== samples against xmllint

struct Sample {
    const char* file;
    LONG version;
};
// The comparison below branches on the version: a 4.50 sample needs a QR slip with a payment
// period of 30 days, the others an esr9 slip with a period written in days. A sample added here
// must meet that or the test has to be extended. The 430 rows run through the 4.40 class with
// version 430.
const Sample kValidSamples[] = {
    {"elexis_450_tg_mvg_qr.xml", 450},
    {"elexis_440_tg_kvg_tarmed_lab_drug.xml", 440},
    {"elexis_440_tg_uvg_tarmed.xml", 440},
    {"elexis_440_tg_kvg_reminder2.xml", 440},
    {"elexis_440_tg_mvg_prepaid_negative_due.xml", 440},
    {"elexis_440_tg_mvg_esr9.xml", 440},
    {"handmade_430_tg_kvg_reminder2_from_elexis440.xml", 430},
    {"handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml", 430},
};

// Every service of every list, in list order.
struct ServiceView {
    std::wstring code;
    double amount;
};
// The extended services come first and the other lists follow by index. The result is therefore
// not in document order and serves only for counts, sums and the check that nothing was appended.
std::vector<ServiceView> AllServices(const CGeneralInvoiceRequest& request)
{
    std::vector<ServiceView> all;
    for (const ServiceExRecord& s : request.serviceExList) all.push_back({s.bstrCode.str(), s.dAmount});
    for (const auto& list : request.serviceLists)
        for (const ServiceRecord& s : list) all.push_back({s.bstrCode.str(), s.dAmount});
    return all;
}

// Both sides start from the same file: the reader fills the request, while xmllint answers XPath
// queries on the file itself. The expected values are thus mostly derived, not written down, and a
// new sample needs no table of numbers.
TEST_F(XmlReadTest, SamplesFillTheDataBlockAsXPathReadsThem)
{
    for (const Sample& sample : kValidSamples) {
        SCOPED_TRACE(sample.file);
        const std::string file = kSamples + sample.file;
        const std::wstring text = W(ReadFileText(file));
        const LONG status = Load(sample.version, text);
        // A failed load ends the whole test here, since the request would hold only part of the
        // data and the comparisons below would report misleading differences.
        ASSERT_EQ(0, status) << U(Abort());
        const CGeneralInvoiceRequest& r = *m_request;
        const std::string tiers = "//" + E("body") + "/*[local-name()='tiers_garant' or local-name()='tiers_payant']";
        // In 4.50 the balance is a child of the tiers element; in 4.40 and 4.30 it is a direct
        // child of the body.
        const std::string balance = sample.version == 450 ? tiers + "/" + E("balance") : "//" + E("body") + "/" + E("balance");

        // balance and VAT
        EXPECT_NEAR(PeerNumber(file, balance + "/@amount"), r.balance.dAmount, 1e-9);
        EXPECT_NEAR(PeerNumber(file, balance + "/@amount_due"), r.balance.dAmountDue, 1e-9);
        // The prepaid and reminder amounts stand on the balance element but are checked in the
        // tiers and reminder records. They are optional, hence the sum(), which turns an absent
        // attribute into 0.
        EXPECT_NEAR(PeerNumber(file, "sum(" + balance + "/@amount_prepaid)"), r.tiers.dAmountPrepaid, 1e-9);
        EXPECT_NEAR(PeerNumber(file, "sum(" + balance + "/@amount_reminder)"), r.reminder.dAmountReminder, 1e-9);
        EXPECT_NEAR(PeerNumber(file, "sum(" + balance + "/@amount_obligations)"), r.balance.dAmountObligatory, 1e-9);
        EXPECT_NEAR(PeerNumber(file, balance + "/" + E("vat") + "/@vat"), r.balance.dAmountVat, 1e-9);
        // XPath's string() of an absent node is the empty text, which matches a field that was
        // left unset.
        EXPECT_EQ(XPathPeer(file, "string(" + balance + "/" + E("vat") + "/@vat_number)"), U(r.tiers.bstrVatNumber.str()));
        const std::string rates = balance + "/" + E("vat") + "/" + E("vat_rate");
        // The count must agree before the loop, because the loop indexes the request's list and
        // asks the file for the same positions.
        ASSERT_EQ(PeerNumber(file, "count(" + rates + ")"), r.vatRateList.GetSize());
        for (LONG i = 0; i < r.vatRateList.GetSize(); ++i) {
            // XPath positions start at 1 and the list index at 0, so list entry 0 is compared with
            // vat_rate[1].
            const std::string rate = rates + "[" + std::to_string(i + 1) + "]";
            // The file states percent and the request holds a fraction: 8.1 in the file becomes
            // 0.081.
            EXPECT_NEAR(PeerNumber(file, rate + "/@vat_rate") / 100.0, r.vatRateList[i].dVatRate, 1e-12);
            EXPECT_NEAR(PeerNumber(file, rate + "/@vat"), r.vatRateList[i].dVat, 1e-9);
            EXPECT_NEAR(PeerNumber(file, rate + "/@amount"), r.vatRateList[i].dAmount, 1e-9);
        }

        // payment slip and the payment period
        if (sample.version == 450) {
            const std::string qr = "//" + E("esrQR");
            EXPECT_TRUE(r.esrQR.bPresent);
            EXPECT_EQ(XPathPeer(file, "string(" + qr + "/@iban)"), U(r.esrQR.bstrIBAN.str()));
            // The reader stores the reference without blanks, so translate() strips them from the
            // file's value before the comparison.
            EXPECT_EQ(XPathPeer(file, "translate(" + qr + "/@reference_number,' ','')"), U(r.esrQR.bstrReferenceNumber.str()));
            EXPECT_EQ(XPathPeer(file, "string(" + qr + "/" + E("creditor") + "//" + E("companyname") + ")"),
                      U(r.esrQR.creditorAddress.bstrCompanyName.str()));
            // A fixed number, tied to the 4.50 sample in the table; the other branch derives the
            // period from the file.
            EXPECT_EQ(30, r.esrQR.lPaymentPeriod);
        } else {
            const std::string esr = "//" + E("esr9");
            EXPECT_TRUE(r.esr.bPresent);
            // The participant_number attribute ends up in bstrBankAccount. The field
            // bstrParticipantNumber is filled from the coding line instead, as the check further
            // down shows.
            EXPECT_EQ(XPathPeer(file, "string(" + esr + "/@participant_number)"), U(r.esr.bstrBankAccount.str()));
            EXPECT_EQ(XPathPeer(file, "translate(" + esr + "/@reference_number,' ','')"), U(r.esr.bstrReferenceNumber.str()));
            // The participant number is what stands between the plus sign with its blank and the
            // closing bracket. For a line ending in "+ 010001628>" the two functions cut out
            // 010001628.
            EXPECT_EQ(XPathPeer(file, "substring-before(substring-after(" + esr + "/@coding_line,'+ '),'>')"),
                      U(r.esr.bstrParticipantNumber.str()));
            EXPECT_EQ(XPathPeer(file, "string(" + esr + "/" + E("bank") + "//" + E("companyname") + ")"),
                      U(r.esr.bankAddress.bstrCompanyName.str()));
            // This handles periods written as whole days: P30D becomes 30D and then 30. For a
            // period such as P1M there is no D to cut at, the number would be NaN, and the
            // comparison would mean nothing.
            EXPECT_EQ(std::lround(PeerNumber(file, "substring-before(substring-after(" + tiers +
                                                       "/@payment_period,'P'),'D')")),
                      r.esr.lPaymentPeriod);
        }

        // parties and addresses
        struct PartyCheck {
            // Pairs an element name with the record it must have filled. A party that the file
            // leaves out gives empty texts and a phone count of 0 on the XPath side, so its record
            // is then checked to be empty.
            const char* element;
            const PartyRecord* record;
        } parties[] = {{"biller", &r.biller}, {"provider", &r.provider}, {"insurance", &r.insurance},
                       {"guarantor", &r.guarantor}, {"referrer", &r.referrer}};
        for (const PartyCheck& party : parties) {
            SCOPED_TRACE(party.element);
            const std::string p = tiers + "/" + E(party.element);
            EXPECT_EQ(XPathPeer(file, "string(" + p + "/@ean_party)"), U(party.record->bstrEAN.str()));
            EXPECT_EQ(XPathPeer(file, "string(" + p + "/@zsr)"), U(party.record->bstrZSR.str()));
            const AddressRecord& a = party.record->address;
            // The union covers persons and companies with one expression, because string() takes
            // the first match in document order. For a company the reader also puts the company
            // name into bstrFamilyname, so the same field can be compared in both cases.
            EXPECT_EQ(XPathPeer(file, "string(" + p + "//" + E("familyname") + "|" + p + "//" + E("companyname") + ")"),
                      U(a.bstrFamilyname.str()));
            EXPECT_EQ(XPathPeer(file, "string(" + p + "//" + E("street") + ")"), U(a.bstrStreet.str()));
            EXPECT_EQ(XPathPeer(file, "string(" + p + "//" + E("zip") + ")"), U(a.bstrZip.str()));
            EXPECT_EQ(XPathPeer(file, "string(" + p + "//" + E("city") + ")"), U(a.bstrCity.str()));
            EXPECT_EQ(PeerNumber(file, "count(" + p + "//" + E("phone") + ")"), a.phones.size());
            const std::string country = XPathPeer(file, "string(" + p + "//" + E("zip") + "/@countrycode)");
            // Switzerland is the default country and is stored as an empty code; any other code
            // must come through as the file has it.
            EXPECT_EQ(country == "CH" ? "" : country, U(a.bstrCountryCode.str()));
        }

        // patient and card
        const std::string patient = tiers + "/" + E("patient");
        EXPECT_EQ(XPathPeer(file, "string(" + patient + "//" + E("familyname") + ")"),
                  U(r.patient.address.bstrPersonFamilyname.str()));
        EXPECT_EQ(XPathPeer(file, "string(" + patient + "//" + E("givenname") + ")"),
                  U(r.patient.address.bstrPersonGivenname.str()));
        // The expected date goes through XmlBase's own conversion. This check shows that the right
        // attribute reached the right field, not that the conversion itself is correct.
        EXPECT_EQ(XmlBase::TextToDate(XPathPeer(file, "string(" + patient + "/@birthdate)")), r.patient.dBirthdate);
        // Anything other than the exact text male is expected as female here, so a sample without
        // a gender would be compared with enFemale.
        EXPECT_EQ(XPathPeer(file, "string(" + patient + "/@gender)") == "male" ? enMale : enFemale, r.patient.eSexType);
        EXPECT_EQ(XPathPeer(file, "string(" + patient + "/" + E("card") + "/@card_id)"), U(r.card.bstrCardID.str()));

        // services with amounts and tariff types, in document order per list
        const std::string services = "//" + E("services") + "/*";
        const std::vector<ServiceView> all = AllServices(r);
        // The count is compared first, so that a service dropped by the reader is reported as such
        // and not just as a difference in the sum.
        ASSERT_EQ(PeerNumber(file, "count(" + services + ")"), all.size());
        // The file's total is set against the sum over the request's lists. The tolerance of half
        // a hundredth absorbs the rounding of many added doubles without hiding a missing cent.
        EXPECT_NEAR(PeerNumber(file, "sum(" + services + "/@amount)"),
                    [&] {
                        double sum = 0;
                        for (const ServiceView& s : all) sum += s.amount;
                        return sum;
                    }(),
                    0.005);
        // In these samples the extended services carry tariff 001. The refusals tested further
        // down show the same split for 4.50: service_ex with 590 is an error, and so is a plain
        // service with 001.
        for (const ServiceExRecord& s : r.serviceExList) EXPECT_EQ(L"001", s.bstrTariffType.str());
        for (int list = 0; list < kServiceListCount; ++list)
            for (LONG i = 0; i < r.serviceLists[list].GetSize(); ++i) {
                const ServiceRecord& s = r.serviceLists[list][i];
                // Ids count from 0 within each list and start again in the next one, so an id is
                // unique only together with its list.
                EXPECT_EQ(i, s.lID);
                LONG listCode = 0;
                CInvoiceBase::GetTariffGroup(s.lTariffCode, &listCode);
                // Recomputes which list a service belongs in from its tariff code and expects to
                // find it there. List code 1005 is looked up as 999, because its services are kept
                // in the same list as those of 999.
                EXPECT_EQ(list, ServiceListOfListCode(listCode == 1005 ? 999 : listCode)) << U(s.bstrTariffType.str());
            }
        // the first extended service of the file and its record
        const std::string firstEx = "(//" + E("services") + "/*[local-name()='service_ex' or local-name()='record_tarmed'])[1]";
        // A file without extended services skips this block. In firstEx the brackets around the
        // whole path matter: with them [1] means the first match in the document, without them the
        // first match under each parent.
        if (!r.serviceExList.IsEmpty()) {
            const ServiceExRecord& ex = r.serviceExList[0];
            EXPECT_EQ(XPathPeer(file, "string(" + firstEx + "/@code)"), U(ex.bstrCode.str()));
            EXPECT_NEAR(PeerNumber(file, firstEx + "/@amount"), ex.dAmount, 0.005);
            // The two partial amounts are optional attributes, so sum() is used again to read an
            // absent one as 0.
            EXPECT_NEAR(PeerNumber(file, "sum(" + firstEx + "/@amount_mt)"), ex.dAmountMT, 0.005);
            EXPECT_NEAR(PeerNumber(file, "sum(" + firstEx + "/@amount_tt)"), ex.dAmountTT, 0.005);
        }

        EXPECT_TRUE(r.bLoadedFromXML);
        EXPECT_TRUE(r.bAmountsDone);
    }
}

// ================================================================== documents

// Writes bytes into a staged base64 file of the working folder with the peer
// base64 and answers its path.
std::string StageBase64(const std::string& folder, const std::string& name, const std::string& bytes)
{
    // The folder must end with a slash, because the name is appended as it is.
    const std::string raw = folder + name + ".raw";
    WriteFileText(raw, bytes);
    const std::string staged = folder + name;
    // The system's base64 tool encodes the data, so the decoder is not tested against an encoder
    // of its own program. Wrapping at 76 characters puts line breaks into longer files, which the
    // decoder has to skip.
    EXPECT_EQ(0, Shell("base64 -w 76 " + ShellQuote(raw) + " > " + ShellQuote(staged)).status);
    // Only the encoded file may stay in the working folder; the plain copy would otherwise lie
    // next to it.
    std::filesystem::remove(raw);
    return staged;
}

// The 4.50 sample with a documents element added to its body.
std::wstring SampleWithDocuments(const std::string& documents)
{
    std::string text = ReadFileText(kSamples + "elexis_450_tg_mvg_qr.xml");
    // The new element becomes the last child of the body. The search depends on the sample using
    // the prefix invoice; if the closing tag were not found, insert would throw std::out_of_range.
    const size_t body = text.find("</invoice:body>");
    text.insert(body, documents);
    return W(text);
}

// Covers the whole way of an attachment: a staged base64 file, the reference to it in the invoice,
// the entry in documentList and the decoded file the result object writes. The three entries show
// the three forms of reference: a kavrin address, a comment inside the document element and an
// ordinary web link.
TEST_F(XmlReadTest, StagedDocumentsDecodeByteForByte)
{
    const std::string work = m_manager->GetWorkingDir();
    // An empty folder would turn the staged names into paths relative to the current directory, so
    // the test stops here in that case.
    ASSERT_FALSE(work.empty());
    std::string pdf = "%PDF-1.4\n";
    // As 7 and 256 have no common factor, the first 256 steps produce each byte value exactly
    // once, zero and line breaks included. A decoder that treated the data as text would be
    // caught.
    for (int i = 0; i < 300; ++i) pdf += static_cast<char>(i * 7 % 256);
    static const char kPng[] = "\x89PNG\r\n\x1a\n\0\0binary";
    // The length is given explicitly because the data contains zero bytes; a string built from the
    // pointer alone would end at the first of them. The 1 taken off is the literal's own
    // terminator.
    const std::string png(kPng, sizeof kPng - 1);
    // The first document is referenced by this full path, the second only by its file name, which
    // is why the second answer is not kept.
    const std::string first = StageBase64(work, "a1.b64", pdf);
    StageBase64(work, "a2.b64", png);
    // The second reference names a folder elsewhere: only its base name counts.
    const std::wstring text = SampleWithDocuments(
        "<invoice:documents number=\"3\">"
        "<invoice:document filename=\"report.pdf\" mimeType=\"application/pdf\" title=\"Bericht\">"
        "<invoice:url>kavrin://" + first + "</invoice:url></invoice:document>"
        "<invoice:document filename=\"../../x/scan.png\" mimeType=\"image/png\" title=\"S\">"
        "<!--  /elsewhere/../a2.b64 --><invoice:base64>MDA=</invoice:base64></invoice:document>"
        "<invoice:document filename=\"link.pdf\" mimeType=\"application/pdf\" title=\"L\">"
        "<invoice:url>https://example.org/a.pdf</invoice:url></invoice:document>"
        "</invoice:documents>");
    ASSERT_EQ(0, Load(450, text)) << U(Abort());

    const auto& docs = m_request->documentList;
    // Checked with ASSERT because the lines below index entries 0 to 2.
    ASSERT_EQ(3, docs.GetSize());
    EXPECT_FALSE(docs[0].bIsURL);
    EXPECT_EQ(first, docs[0].bstrBase64File.Utf8());
    EXPECT_EQ(L"Bericht", docs[0].bstrTitle.str());
    EXPECT_FALSE(docs[1].bIsURL);
    // The comment names /elsewhere/../a2.b64, and the path found is a2.b64 in the working folder.
    // The folder part of a reference has no influence on where the file is read from.
    EXPECT_EQ(work + "a2.b64", docs[1].bstrBase64File.Utf8());
    // The folder part of the filename attribute is dropped as well: ../../x/scan.png becomes
    // scan.png, so the name cannot lead the written file out of the working folder.
    EXPECT_EQ(L"scan.png", docs[1].bstrStagedName.str());
    // A web address remains a link and is not treated as a staged file.
    EXPECT_TRUE(docs[2].bIsURL);
    EXPECT_EQ(L"https://example.org/a.pdf", docs[2].bstrURL.str());

    // The result object decodes each staged document into the working folder.
    CGeneralInvoiceResult* result = m_manager->GetResult();
    ASSERT_NE(nullptr, result);
    // In the order of documentList; the third entry is a link and has no bytes to compare.
    const std::string expected[] = {pdf, png};
    for (int i = 0; i < 2; ++i) {
        YesNoType isUrl = enYes;
        BSTR source = nullptr, title = nullptr, mime = nullptr;
        VARIANT_BOOL ok = VARIANT_FALSE;
        // GetFirstDocument starts the walk and GetNextDocument continues it, so the calls have to
        // be made in this order.
        const HRESULT hr = i == 0 ? result->GetFirstDocument(&isUrl, &source, &title, &mime, &ok)
                                  : result->GetNextDocument(&isUrl, &source, &title, &mime, &ok);
        ASSERT_EQ(S_OK, hr);
        ASSERT_EQ(VARIANT_TRUE, ok) << U(Abort());
        const std::string path = U(std::wstring(source, SysStringLen(source)));
        // A starts-with test: rfind with position 0 can match only at the very beginning, so the
        // answer 0 means that the decoded file lies in the working folder.
        EXPECT_EQ(0u, path.rfind(work, 0)) << path;
        EXPECT_EQ(expected[i], ReadFileText(path));
        // The strings handed out through the pointers belong to the caller and are freed with
        // SysFreeString, by the usual COM convention.
        SysFreeString(source);
        SysFreeString(title);
        SysFreeString(mime);
    }
}

TEST_F(XmlReadTest, DocumentThatCannotBeExtractedFailsTheLoad)
{
    // The second document's comment names no staged file: error 247 with its
    // number and name, and the load fails instead of dropping the document.
    const std::string work = m_manager->GetWorkingDir();
    // The first document is valid on purpose: the error must name the second one, which shows that
    // the number in the message is the document's position counted from 1.
    const std::string staged = StageBase64(work, "ok.b64", "data");
    const std::wstring text = SampleWithDocuments(
        "<invoice:documents number=\"2\">"
        "<invoice:document filename=\"ok.pdf\" mimeType=\"application/pdf\" title=\"O\">"
        "<invoice:url>kavrin://" + staged + "</invoice:url></invoice:document>"
        "<invoice:document filename=\"bad.pdf\" mimeType=\"application/pdf\" title=\"B\">"
        "<!-- no staged file --><invoice:base64>MDA=</invoice:base64></invoice:document>"
        "</invoice:documents>");
    // The status is the message number plus 513, here 247 + 513 = 760. The other error checks in
    // these tests are written the same way.
    EXPECT_EQ(247 + 513, Load(450, text));
    const std::wstring abort = Abort();
    EXPECT_NE(std::wstring::npos, abort.find(L"2. Dokument (bad.pdf)")) << U(abort);
}

// ================================================================== element fixtures

// Balance, VAT and the conversions of decimal numbers and VAT rates.
TEST_F(XmlReadTest, BalanceAndVatRates)
{
    // Each attribute tests one rule. "12.50 CHF" is read up to the first character that does not
    // belong to the number, "x5" has no leading number and gives 0, and "1e2" is accepted as 100.
    // Attribute names are case sensitive, so Amount does not override amount.
    XmlElement* node = Fixture(450,
                            "<invoice:balance amount=\"12.50 CHF\" Amount=\"99\" amount_prepaid=\"-50.00\" "
                            "amount_reminder=\"x5\" amount_due=\"1e2\">"
                            "<invoice:vat vat=\"3.5\" vat_number=\"not a number\">"
                            "<invoice:vat_rate vat_rate=\"8.1\" vat=\"1\" amount=\"10\"/>"
                            "<invoice:vat_rate vat_rate=\"1\"/><invoice:vat_rate vat_rate=\"0.5\"/>"
                            "<invoice:vat_rate vat_rate=\"-2.5\"/><invoice:vat_rate/>"
                            "<invoice:vat_rate vat_rate=\"8.1\"/></invoice:vat></invoice:balance>");
    ASSERT_NE(nullptr, node);
    ASSERT_EQ(0, m_reader->ReadBalance(node));
    const CGeneralInvoiceRequest& r = *m_request;
    EXPECT_DOUBLE_EQ(12.5, r.balance.dAmount);
    EXPECT_DOUBLE_EQ(-50, r.balance.dAmountPrepaid);
    // One attribute fills three fields, and its negative sign is kept in each. Code that changes
    // only one of them would make the balance and the tiers disagree.
    EXPECT_DOUBLE_EQ(-50, r.tiers.dAmountPrepaid);
    EXPECT_DOUBLE_EQ(-50, r.tiers.dAmountPrepaidEntered);
    EXPECT_DOUBLE_EQ(0, r.reminder.dAmountReminder);
    EXPECT_DOUBLE_EQ(100, r.balance.dAmountDue);
    EXPECT_DOUBLE_EQ(3.5, r.balance.dAmountVat);
    EXPECT_EQ(L"not a number", r.tiers.bstrVatNumber.str());
    // 1 means one percent and becomes 0.01; it is not mistaken for a ready fraction. A negative
    // rate and an absent one both become 0.
    const double rates[] = {0.081, 0.01, 0.005, 0, 0, 0.081};  // the file's rates are percent
    // Entries are neither merged nor dropped: the repeated 8.1 stays an entry of its own, and so
    // do the two that end up as 0.
    ASSERT_EQ(6, r.vatRateList.GetSize());
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(rates[i], r.vatRateList[i].dVatRate, 1e-15) << i;
    EXPECT_DOUBLE_EQ(10, r.vatRateList[0].dAmount);
}

// The slip readers: types, references, coding lines, post account, reasons;
// the creditor only in 4.50.
TEST_F(XmlReadTest, PaymentSlips)
{
    // Shared by the three slip kinds. It always contains a creditor, so the 4.40 rows show that
    // the element is present and yet not read.
    const std::string bank =
        "<invoice:bank><invoice:company><invoice:companyname>Bank</invoice:companyname></invoice:company></invoice:bank>"
        "<invoice:creditor><invoice:person><invoice:familyname>Muster</invoice:familyname></invoice:person>"
        "</invoice:creditor>";
    // The type is compared without regard to case, as the row 16OR27 shows, and the plus variants
    // have numbers of their own.
    struct Case {
        LONG version;
        const char* type;
        LONG expectedType;
        bool creditorRead;
    } cases[] = {{450, "16or27plus", 1, true}, {450, "16OR27", 0, true}, {440, "15", 2, false},
                 {440, "15plus", 3, false}};
    {
        // A type that names no known slip is refused, never left at a default.
        XmlElement* node = Fixture(450, "<invoice:esr9 type=\"9to16\" participant_number=\"01-162-8\" "
                                        "reference_number=\"12 34567 89\" coding_line=\"0100000123456>123456789+ "
                                        "010001628>\">" + bank + "</invoice:esr9>");
        // The refusal comes as an exception, not as a status, so a caller that looks only at the
        // returned number would miss it.
        EXPECT_THROW((void)m_reader->ReadEsr9(node), rechnova::xml::RefusedValue);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        XmlElement* node = Fixture(c.version, std::string("<invoice:esr9 type=\"") + c.type +
                                               "\" participant_number=\"01-162-8\" reference_number=\"12 34567 89\" "
                                               "coding_line=\"0100000123456>123456789+ 010001628>\">" +
                                               bank + "</invoice:esr9>");
        // Set after Fixture, because Fixture resets the request. Reading an esr9 slip must clear
        // this mark, so that a request does not claim two kinds of slip at once.
        m_request->esrRed.bPresent = true;
        ASSERT_EQ(0, m_reader->ReadEsr9(node));
        const EsrRecord& esr = m_request->esr;
        EXPECT_EQ(c.expectedType, esr.eEsrType);
        EXPECT_TRUE(esr.bPresent);
        EXPECT_FALSE(m_request->esrRed.bPresent);
        EXPECT_EQ(L"01-162-8", esr.bstrBankAccount.str());
        // Taken from the coding line, from the part after the plus sign and the blank, and not
        // from the attribute participant_number, which goes to the bank account field above.
        EXPECT_EQ(L"010001628", esr.bstrParticipantNumber.str());
        // The blanks are removed: 12 34567 89 becomes 123456789.
        EXPECT_EQ(L"123456789", esr.bstrReferenceNumber.str());
        EXPECT_EQ(L"Bank", esr.bankAddress.bstrCompanyName.str());
        EXPECT_EQ(c.creditorRead ? L"Muster" : L"", esr.creditorAddress.bstrFamilyname.str());
    }

    // Red payment slip: blanks kept, post account rebuilt from coding line 2,
    // bank coding fields from coding line 1 without an IBAN, reasons after a blank.
    XmlElement* red = Fixture(450,
                           "<invoice:esrRed payment_to=\"postal_account\" post_account=\"01-000162-8\" "
                           "reference_number=\"12 34\" coding_line1=\"012345678901234567890123456+ 070123456>\" "
                           "coding_line2=\"010001628>\">" +
                               bank + "<invoice:payment_reason>A</invoice:payment_reason>"
                                      "<invoice:payment_reason>B</invoice:payment_reason></invoice:esrRed>");
    ASSERT_EQ(0, m_reader->ReadEsrRed(red));
    const EsrRedRecord& r = m_request->esrRed;
    EXPECT_TRUE(r.bPresent);
    EXPECT_FALSE(r.bPaymentToBank);
    // From 010001628 come the first two digits 01, the middle six 000162 without their leading
    // zeros, and the last digit 8, joined with hyphens.
    EXPECT_EQ(L"01-162-8", r.bstrPostAccount.str());
    // Unlike the esr9 and QR slips, the red slip keeps the reference as it is written, blanks
    // included.
    EXPECT_EQ(L"12 34", r.bstrReferenceNumber.str());
    // The line has 39 characters, so the cut starts at index 31. Index 29 is the first character
    // after "+ ", which makes 31 the third digit of 070123456, and five characters from there give
    // 01234.
    EXPECT_EQ(L"01234", r.bstrBankClearing.str());  // the 5 characters from L - 8
    EXPECT_EQ(L"0123456789012345", r.bstrBankAccount.str());
    EXPECT_EQ(L"A B", r.bstrRemarks.str());
    EXPECT_EQ(L"Muster", r.creditorAddress.bstrFamilyname.str());

    // QR-bill: blanks removed from the reference, reasons joined directly.
    XmlElement* qr = Fixture(450,
                          "<invoice:esrQR type=\"esrQRplus\" iban=\"CH4431999123000889012\" "
                          "reference_number=\"21 00000 00003 13947 14300 09017\" customer_note=\"Note\">" +
                              bank + "<invoice:payment_reason>A</invoice:payment_reason>"
                                     "<invoice:payment_reason>B</invoice:payment_reason></invoice:esrQR>");
    ASSERT_EQ(0, m_reader->ReadEsrQR(qr));
    const EsrQRRecord& q = m_request->esrQR;
    EXPECT_TRUE(q.bPresent);
    EXPECT_EQ(enEsrQRplus, q.eEsrType);
    // The five blanks between the groups are gone, which leaves the 27 digits.
    EXPECT_EQ(L"210000000003139471430009017", q.bstrReferenceNumber.str());
    EXPECT_EQ(L"A B", q.bstrRemarks.str());
    // The reason A takes index 0 of the joined text, so the separating blank is at index 1.
    EXPECT_EQ(std::vector<size_t>{1}, q.remarkBreaks);  // the blank where the printed slip starts B's line
    EXPECT_EQ(L"Note", q.bstrCustomerNote.str());
}

// Law kind, treatment attributes and diagnoses.
TEST_F(XmlReadTest, LawTreatmentAndDiagnoses)
{
    // In both rows with two law elements the answer is the law of the second one. A body without a
    // law element gives -1, which callers must tell apart from a real law kind.
    struct LawCase {
        const char* children;
        LONG law;
    } laws[] = {{"<invoice:uvg/><invoice:vvg/>", enVVG}, {"<invoice:org/><invoice:kvg/>", enKVG}, {"", -1}};
    for (const LawCase& c : laws) {
        XmlElement* body = Fixture(450, std::string("<invoice:body>") + c.children + "</invoice:body>");
        EXPECT_EQ(c.law, m_reader->GetLawKind(body)) << c.children;
    }

    // The canton in small letters and the treatment in capitals show that these choices are
    // matched without regard to case.
    XmlElement* node = Fixture(450,
                            "<invoice:treatment date_begin=\"2024-01-02\" date_end=\"2024-01-09T10:00:00+01:00\" "
                            "canton=\"zh\" reason=\"accident\" treatment=\"STATIONARY\" apid=\"A\" acid=\"B\">"
                            "<invoice:diagnosis type=\"icd\" code=\"X1\">line 1\nline 2</invoice:diagnosis>"
                            "<invoice:diagnosis type=\"by_contract\" code=\"C\"/></invoice:treatment>");
    ASSERT_EQ(0, m_reader->ReadTreatment(node));
    const TreatmentGroup& t = m_request->treatment;
    EXPECT_TRUE(t.bTreatmentPresent);
    EXPECT_EQ(enZH, t.eTreatmentCanton);
    EXPECT_EQ(enAccident, t.eTreatmentReason);
    EXPECT_EQ(enStationary, t.eTreatmentType);
    // The offset +01:00 is ignored: the clock time is kept as written and not converted to another
    // time zone.
    EXPECT_EQ(XmlBase::TextToDate("2024-01-09T10:00:00"), t.dDateEnd);
    // The list must have both entries before they are indexed below.
    ASSERT_EQ(2, m_request->diagnosisList.GetSize());
    EXPECT_EQ(enDiagnosisICD, m_request->diagnosisList[0].eDiagnosisType);
    EXPECT_EQ(L"line 1\nline 2", m_request->diagnosisList[0].bstrText.str());
    EXPECT_EQ(enDiagnosisByContract, m_request->diagnosisList[1].eDiagnosisType);

    // A value that names no known choice is refused, never left at a default.
    for (const char* attributes : {"canton=\"XX\"", "reason=\"illness\"", "canton=\" zh \" reason=\"x\""}) {
        SCOPED_TRACE(attributes);
        // Fixture makes a new reader and resets the request, so a row that was refused halfway
        // leaves nothing behind for the next one.
        node = Fixture(450, std::string("<invoice:treatment ") + attributes + "/>");
        EXPECT_THROW((void)m_reader->ReadTreatment(node), rechnova::xml::RefusedValue);
    }
}

// Parties, addresses, patient, cards and law data.
TEST_F(XmlReadTest, PartiesAddressesPatientAndCards)
{
    // One tiers element that touches many rules at once: a second attribute differing only in
    // case, a company and a person address, a debitor without an address, and cards for both the
    // patient and the insured.
    XmlElement* tiers = Fixture(
        450,
        "<invoice:tiers_garant payment_period=\"P1M\">"
        "<invoice:biller ean_party=\"7601000000016\" EAN_party=\"x\" zsr=\"G999999\" uid_number=\"CHE1\">"
        "<invoice:company><invoice:companyname>Praxis \u0141\u00F3d\u017A</invoice:companyname>"
        "<invoice:department>Dept</invoice:department><invoice:postal><invoice:street>S 1</invoice:street>"
        "<invoice:zip countrycode=\"ch\" statecode=\"ZH\">8000</invoice:zip><invoice:city>Z</invoice:city>"
        "</invoice:postal><invoice:telecom><invoice:phone>1</invoice:phone><invoice:phone>2</invoice:phone>"
        "<invoice:phone>3</invoice:phone><invoice:fax>9</invoice:fax></invoice:telecom>"
        "<invoice:online><invoice:email>a@b.ch</invoice:email></invoice:online></invoice:company></invoice:biller>"
        "<invoice:debitor ean_party=\"7601000000023\"/>"
        "<invoice:patient gender=\"Female\" ssn=\"756\">"
        "<invoice:person salutation=\"Frau\"><invoice:familyname>F</invoice:familyname>"
        "<invoice:givenname>G</invoice:givenname><invoice:postal><invoice:zip countrycode=\"CH\">1</invoice:zip>"
        "</invoice:postal></invoice:person><invoice:card card_id=\"C1\"/></invoice:patient>"
        "<invoice:insured gender=\"MALE\"><invoice:card card_id=\"C2\" expiry_date=\"2030-01-01\"/></invoice:insured>"
        "<invoice:balance amount=\"7\"/></invoice:tiers_garant>");
    ASSERT_EQ(0, m_reader->ReadTiers(tiers));
    const CGeneralInvoiceRequest& r = *m_request;
    // A period of one month is counted as 30 days. In 4.50 it goes to all three slip records,
    // since the slip itself is read separately from the tiers element.
    EXPECT_EQ(30, r.esr.lPaymentPeriod);
    EXPECT_EQ(30, r.esrRed.lPaymentPeriod);
    EXPECT_EQ(30, r.esrQR.lPaymentPeriod);
    EXPECT_EQ(L"7601000000016", r.biller.bstrEAN.str());
    EXPECT_EQ(L"G999999", r.biller.bstrZSR.str());
    EXPECT_EQ(L"CHE1", r.biller.bstrUID.str());
    const AddressRecord& a = r.biller.address;
    EXPECT_EQ(enAddressCompany, a.eAddressType);
    // A name outside Windows-1252 stays as written.
    EXPECT_EQ(L"Praxis \u0141\u00F3d\u017A", a.bstrCompanyName.str());
    // A company fills the person fields too: its name goes to the family name and its department
    // to the given name. Code that reads only those two fields thus works for both kinds of
    // address.
    EXPECT_EQ(a.bstrCompanyName, a.bstrFamilyname);
    EXPECT_EQ(L"Dept", a.bstrGivenname.str());
    // The country code in the one form every party takes: "ch" is Switzerland, the default,
    // which is kept empty as the file leaves it out.
    EXPECT_EQ(L"", a.bstrCountryCode.str());
    EXPECT_EQ(L"ZH", a.bstrStateCode.str());
    // Stops before index 2 is read if a phone number was lost.
    ASSERT_EQ(3u, a.phones.size());
    EXPECT_EQ(L"3", a.phones[2].bstrNumber.str());
    EXPECT_EQ(L"9", a.fax.bstrNumber.str());
    EXPECT_EQ(L"a@b.ch", a.bstrEMail.str());
    EXPECT_EQ(L"7601000000023", r.debitor.bstrEAN.str());
    // A party element without a person or company keeps the undefined address type, even though
    // its other fields are filled.
    EXPECT_EQ(enAddressUndefined, r.debitor.address.eAddressType);
    EXPECT_EQ(enFemale, r.patient.eSexType);
    // An absent date is stored as 0, which therefore means no date.
    EXPECT_EQ(0, r.patient.dBirthdate);
    EXPECT_EQ(L"F", r.patient.address.bstrPersonFamilyname.str());
    EXPECT_EQ(L"", r.patient.address.bstrCountryCode.str());
    EXPECT_TRUE(r.card.bPresent);
    EXPECT_EQ(L"C1", r.card.bstrCardID.str());
    EXPECT_EQ(0, r.card.dExpiryDate);
    EXPECT_EQ(enMale, r.insured.eSexType);
    EXPECT_EQ(enAddressUndefined, r.insured.address.eAddressType);
    // The insured's card has a record of its own and does not overwrite the patient's card, whose
    // id C1 was checked above.
    EXPECT_EQ(L"C2", r.insuredCard.bstrCardID.str());
    // In 4.50 the balance is nested in the tiers element, so ReadTiers reads it as well.
    EXPECT_DOUBLE_EQ(7, r.balance.dAmount);

    // A missing patient ends the tiers with E_FAIL before the insured.
    tiers = Fixture(450, "<invoice:tiers_payant><invoice:insured gender=\"male\"/></invoice:tiers_payant>");
    EXPECT_EQ(E_FAIL, m_reader->ReadTiers(tiers));
    // The fixture was reset, so -1 is the value of an unread field. The file says male; finding -1
    // shows that reading ended before the insured.
    EXPECT_EQ(-1, m_request->insured.eSexType);

    // Law data: the patient's own number first, the provider's NIF.
    m_request->Reset();
    m_request->patient.bstrSSN = L"111";
    // The last argument keeps the request as it is; a reset here would wipe the number 111 set
    // just above.
    XmlElement* law = Fixture(440, "<invoice:ivg ssn=\"222\" nif=\"N1\" case_id=\"K\" contract_number=\"V\"/>", false);
    ASSERT_EQ(0, m_reader->ReadLawData(law));
    // The law element's ssn of 222 does not replace a number that the patient already has.
    EXPECT_EQ(L"111", m_request->patient.bstrSSN.str());
    // The nif stands on the law element but is stored with the provider.
    EXPECT_EQ(L"N1", m_request->provider.bstrNIF.str());
    EXPECT_EQ(L"V", m_request->law.bstrContractNumber.str());
    EXPECT_TRUE(m_request->law.bLawPresent);
}

// Hospital stay: enumerations, durations, records, case details.
TEST_F(XmlReadTest, HospitalStayAndCaseDetails)
{
    // A complete stationary stay. The grouper elements are needed here: the version comparison
    // below shows that a 4.50 stay without them ends in an exception.
    XmlElement* node = Fixture(
        450,
        "<invoice:xtra_hospital><invoice:stationary hospitalization_date=\"2024-01-01T08:00:00\" "
        "treatment_days=\"P1D\" hospitalization_type=\"welfare\" class=\"semi_private\" "
        "hospitalization_mode=\"noncantonal_indicated\" has_expense_loading=\"false\" section_major=\"M\">"
        "<invoice:admission_type number=\"2\" name=\"a\"/><invoice:discharge_type number=\"0\" name=\"d\"/>"
        "<invoice:provider_type number=\"3\" name=\"p\"/>"
        "<invoice:bfs_residence_before_admission code=\"1\" name=\"b1\"/>"
        "<invoice:bfs_admission_type code=\"2\" name=\"b2\"/>"
        "<invoice:bfs_decision_for_discharge code=\"3\" name=\"b3\"/>"
        "<invoice:bfs_residence_after_discharge code=\"4\" name=\"b4\"/>"
        "<invoice:case_detail record_id=\"9\" tariff_type=\"A\" code=\"1\" date_begin=\"2024-01-01\" "
        "date_end=\"2024-01-02\" acid=\"X\"/>"
        "<invoice:case_detail record_id=\"1\" tariff_type=\"B\" code=\"2\" date_begin=\"2024-01-03\"/>"
        "</invoice:stationary></invoice:xtra_hospital>");
    ASSERT_EQ(0, m_reader->ReadXtraHospital(node)) << U(Abort());
    const CGeneralInvoiceRequest& r = *m_request;
    EXPECT_TRUE(r.hospital.bXtraHospitalPresent);
    // The treatment type comes from the name of the child element, stationary, and not from an
    // attribute.
    EXPECT_EQ(enStationary, r.hospital.eTreatmentType);
    EXPECT_EQ(1, r.hospital.lTreatmentDays);
    // The file's words do not map one to one by name: welfare is stored as enRegular, and
    // noncantonal_indicated below as enIndicated.
    EXPECT_EQ(enRegular, r.hospital.eHospitalizationType);
    EXPECT_EQ(enSemiPrivate, r.hospital.eHospitalizationClass);
    EXPECT_EQ(enIndicated, r.hospital.eHospitalizationMode);
    EXPECT_EQ(enNo, r.hospital.eHasExpenseLoading);
    // The slots have fixed places: admission at 0, discharge at 1, provider at 2. The discharge
    // number 0 in the next line is a value read from the file, so 0 alone does not prove that a
    // slot is empty.
    EXPECT_EQ(2, r.grouperSlots[0].lNumber);
    EXPECT_EQ(0, r.grouperSlots[1].lNumber);
    // The four bfs elements also have fixed places; index 3 is the residence after discharge.
    EXPECT_EQ(L"b4", r.bfsSlots[3].bstrName.str());
    ASSERT_EQ(2, r.caseDetailList.GetSize());
    // Entries keep document order. The record with record_id 9 stays ahead of the one with 1, so
    // the list is not sorted by that number.
    EXPECT_EQ(L"B", r.caseDetailList[1].bstrTariffType.str());
    // Each entry starts empty: the second one has no end date and no ACID.
    EXPECT_EQ(0, r.caseDetailList[1].dDateEnd);
    EXPECT_EQ(L"", r.caseDetailList[1].bstrACID.str());

    node = Fixture(450, "<invoice:xtra_hospital/>");
    // A stay with neither a stationary nor an ambulatory child cannot be typed, so the reader
    // answers E_FAIL and leaves the treatment type at -1.
    EXPECT_EQ(E_FAIL, m_reader->ReadXtraHospital(node));
    EXPECT_EQ(-1, m_request->hospital.eTreatmentType);

    // A value the stay cannot hold is the reader's own 113, naming it: a
    // duration of no whole days, a record number (a text of the schema) that
    // is no whole number.
    const struct {
        const char* xml;
        const wchar_t* named;
    } refused[] = {
        {"<invoice:stationary treatment_days=\"PT36H\"/>", L"'PT36H' des Attributs 'treatment_days' ist eine Dauer"},
        {"<invoice:stationary><invoice:admission_type number=\"x\" name=\"a\"/></invoice:stationary>",
         L"'x' des Attributs 'number' ist keine ganze Zahl"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.xml);
        node = Fixture(450, std::string("<invoice:xtra_hospital>") + c.xml + "</invoice:xtra_hospital>");
        // These two bad values come back as a status with a message, unlike the unknown choices in
        // the treatment test, which throw RefusedValue.
        EXPECT_EQ(113 + 513, m_reader->ReadXtraHospital(node));
        EXPECT_NE(std::wstring::npos, Abort().find(c.named)) << U(Abort());
    }
}

// Where the 4.50 and the 4.40/4.30 readers differ: one element, both readers.
TEST_F(XmlReadTest, VersionDifferences)
{
    // One row describes one difference: the snippet, the reader to call, how to turn the result
    // into text, and the text expected from each version. A new difference needs only a new row.
    struct Difference {
        const char* name;
        std::string xml;
        std::function<LONG(CGeneralInvoiceResponseXml&, XmlElement*)> read;
        std::function<std::wstring(const CGeneralInvoiceRequest&)> value;
        std::wstring as450, as440, as430;
    };
    auto text = [](const CBstr& b) { return b.str(); };
    // Formats with a fixed six decimals. The expected and the actual number both pass through it,
    // so they compare as equal texts.
    auto number = [](double v) { return std::to_wstring(v); };
    // The empty patient element is needed because ReadTiers ends with E_FAIL when the patient is
    // missing.
    const std::string tiers =
        "<invoice:tiers_garant payment_period=\"P10D\"><invoice:debitor ean_party=\"7601000000023\"/>"
        "<invoice:patient/></invoice:tiers_garant>";
    // Where 4.40 or 4.30 expects an empty text or 0, the element is present in the snippet but
    // that reader does not take it over. For ambulatory case details it is the other way round:
    // 4.50 skips them and the older versions read one.
    const Difference differences[] = {
        {"debitor", tiers, [](auto& x, XmlElement* n) { return x.ReadTiers(n); },
         [&](const auto& r) { return text(r.debitor.bstrEAN); }, L"7601000000023", L"", L""},
        {"payment period of the red slip", tiers, [](auto& x, XmlElement* n) { return x.ReadTiers(n); },
         [&](const auto& r) { return std::to_wstring(r.esrRed.lPaymentPeriod) + L"/" + std::to_wstring(r.esr.lPaymentPeriod); },
         L"10/10", L"0/10", L"0/10"},
        {"treatment type without hospital stay", "<invoice:treatment/>",
         [](auto& x, XmlElement* n) { return x.ReadTreatment(n); },
         [](const auto& r) { return std::to_wstring(r.treatment.eTreatmentType); }, L"-1", L"0", L"0"},
        {"gestation week 13", "<invoice:treatment gestation_week13=\"2024-01-01\"/>",
         [](auto& x, XmlElement* n) { return x.ReadTreatment(n); },
         [&](const auto& r) { return number(r.treatment.dGestationWeek13); }, number(XmlBase::TextToDate("2024-01-01")),
         number(0), number(0)},
        {"document title",
         "<invoice:documents><invoice:document filename=\"a.pdf\" title=\"T\"/></invoice:documents>",
         [](auto& x, XmlElement* n) { return x.ReadDocuments(n); },
         [&](const auto& r) { return r.documentList.GetSize() ? text(r.documentList[0].bstrTitle) : L"?"; }, L"T", L"",
         L""},
        {"ambulatory stay records",
         "<invoice:xtra_hospital><invoice:ambulatory><invoice:case_detail tariff_type=\"A\"/>"
         "</invoice:ambulatory></invoice:xtra_hospital>",
         [](auto& x, XmlElement* n) { return x.ReadXtraHospital(n); },
         [](const auto& r) { return std::to_wstring(r.caseDetailList.GetSize()); }, L"0", L"1", L"1"},
        {"4.30 defaults in Italian",
         "<invoice:xtra_hospital><invoice:stationary admission_type=\"relocated\" discharge_type=\"deceased\"/>"
         "</invoice:xtra_hospital>",
         [](auto& x, XmlElement* n) {
             // Set here and not before the loop, because Fixture resets the request and the
             // language has to be in place when the default names are chosen.
             x.m_pInvoice->eDataLanguage = enItalian;
             return x.ReadXtraHospital(n);
         },
         [&](const auto& r) {
             // 4.40 fills number and name for admission and discharge only. 4.30 additionally
             // supplies the provider type and the residence after discharge, whose names are
             // missing from the 4.40 text.
             return std::to_wstring(r.grouperSlots[0].lNumber) + L"|" + text(r.grouperSlots[0].bstrName) + L"|" +
                    std::to_wstring(r.grouperSlots[1].lNumber) + L"|" + text(r.grouperSlots[2].bstrName) + L"|" +
                    text(r.bfsSlots[3].bstrName);
         },
         L"0||0||", L"1|trasferto (Soggiorno > 24 h nell'ospedale trasferente)|2||",
         L"1|trasferto (Soggiorno > 24 h nell'ospedale trasferente)|2|Ospedali medicina acuta|sconosciuto"},
    };
    for (const Difference& d : differences) {
        for (LONG version : {450L, 440L, 430L}) {
            SCOPED_TRACE(std::string(d.name) + " " + std::to_string(version));
            XmlElement* node = Fixture(version, d.xml);
            try {
                // The returned status is not checked, as the rows compare only the data left in
                // the request, which also works for a reader that stopped early.
                d.read(*m_reader, node);
            } catch (const com_error& e) {
                // A 4.50 stationary stay without its grouper records is refused.
                EXPECT_EQ(E_POINTER, e.Error());
            }
            const std::wstring& expected = version == 450 ? d.as450 : version == 440 ? d.as440 : d.as430;
            EXPECT_EQ(U(expected), U(d.value(*m_request)));
            // Puts the language back by hand, so that the Italian row cannot influence a row that
            // follows it.
            m_request->eDataLanguage = enGerman;
        }
    }
}

// The services: list choice, ids, DRG and drug extras, the amount checks and
// refits, and the errors 221, 420 and 422 with their inserts.
TEST_F(XmlReadTest, ServicesAmountsAndTariffTypes)
{
    // The element service without a prefix, and so outside the invoice namespace, is read like the
    // others, which shows that elements are found by their local name.
    XmlElement* node = Fixture(
        450,
        "<invoice:services>"
        "<invoice:service_ex tariff_type=\"001\" code=\"00.0010\" quantity=\"1\" unit_mt=\"10\" unit_factor_mt=\"1\" "
        "unit_tt=\"5\" unit_factor_tt=\"1\" amount=\"16\" provider_id=\"7601000000016\" "
        "responsible_id=\"7601000000016\"><invoice:xtra_service_ex group_size=\"3\"/></invoice:service_ex>"
        "<invoice:service tariff_type=\"400\" code=\"D1\" quantity=\"1\" unit=\"2\" amount=\"2\" vat_rate=\"7.7\"/>"
        "<invoice:service tariff_type=\"400\" code=\"D2\" quantity=\"2\" unit=\"1\" amount=\"2.04\">"
        "<invoice:xtra_drug indicated=\"true\" delivery=\"repeated\"/></invoice:service>"
        "<service tariff_type=\"abcd\" code=\"O1\" quantity=\"1\" unit=\"3\" amount=\"6\" obligation=\" false \" "
        "date_end=\"1899-12-30\"/>"
        "<invoice:service tariff_type=\"010\" code=\"G1\" quantity=\"1\" unit=\"2\" unit_factor=\"1\" "
        "external_factor=\"2\" amount=\"2\" date_begin=\"2024-01-01\" date_end=\"2024-01-10\">"
        "<invoice:xtra_drg cost_fraction=\"0.5\"/></invoice:service>"
        "</invoice:services>");
    // Has to come after Fixture, which resets the request, and before ReadServices, which takes
    // the date of the DRG service from it.
    m_request->treatment.dDateEnd = XmlBase::TextToDate("2024-01-12");
    ASSERT_EQ(0, m_reader->ReadServices(node)) << U(Abort());
    const CGeneralInvoiceRequest& r = *m_request;

    ASSERT_EQ(1, r.serviceExList.GetSize());
    const ServiceExRecord& ex = r.serviceExList[0];
    EXPECT_EQ(3, ex.lGroupSize);
    EXPECT_NEAR(10, ex.dAmountMT, 1e-6);     // computed from its factors
    EXPECT_NEAR(6, ex.dAmountTT, 1e-6);      // absorbs the difference to the total
    // MT gives 1 x 10 x 1 = 10, so 6 of the total 16 remain for TT, whose own factors give only 5.
    // The external factor of TT makes up the difference: 6 / 5 = 1.2.
    EXPECT_NEAR(1.2, ex.dExternalFactorTT, 1e-6);
    // An index into a list of providers instead of the id itself; the first provider met gets 0.
    EXPECT_EQ(0, ex.lProviderIndex);

    const auto& drugs = r.serviceLists[kServiceListDrug];
    ASSERT_EQ(2, drugs.GetSize());
    EXPECT_EQ(1, drugs[1].lID);
    EXPECT_NEAR(0.077, drugs[0].dVatRate, 1e-15);
    EXPECT_NEAR(1.02, drugs[1].dExternalFactor, 1e-9);  // refitted: 2.04 / 2
    ASSERT_EQ(1, r.xtraDrugList.GetSize());
    // The extra record carries the id of its drug service, here the second one with id 1. The
    // first drug has no extra element and gets no record, so the position in this list says
    // nothing about the service.
    EXPECT_EQ(1, r.xtraDrugList[0].lID);
    EXPECT_EQ(enDeliveryRepeated, r.xtraDrugList[0].eDelivery);

    const auto& other = r.serviceLists[kServiceListOther];
    ASSERT_EQ(1, other.GetSize());
    // The tariff type is cut to three characters and put in capitals: abcd becomes ABC.
    EXPECT_EQ(L"ABC", other[0].bstrTariffType.str());
    // The blanks around false are ignored.
    EXPECT_EQ(enObligationNo, other[0].eIsObligatory);
    // 1899-12-30 is day 0 of the OLE date count and so cannot be told from a missing date.
    EXPECT_EQ(0, other[0].dDateEnd);

    const auto& drg = r.serviceLists[kServiceListDrg];
    ASSERT_EQ(1, drg.GetSize());
    // The external factor 2 is multiplied by the cost fraction 0.5. With that the product 1 x 2 x
    // 1 x 1.0 meets the amount of 2; the two parts are kept in the split factors below.
    EXPECT_DOUBLE_EQ(1.0, drg[0].dExternalFactor);
    // The service's own dates are not used: the begin becomes the end of the treatment,
    // 2024-01-12, and the end is cleared.
    EXPECT_EQ(r.treatment.dDateEnd, drg[0].dDateBegin);
    EXPECT_EQ(0, drg[0].dDateEnd);
    ASSERT_EQ(1, r.xtraDrgList.GetSize());
    EXPECT_DOUBLE_EQ(2, r.xtraDrgList[0].dSplitFactor1);
    EXPECT_DOUBLE_EQ(0.5, r.xtraDrgList[0].dSplitFactor2);

    // Refused services: the error, its inserts, and nothing appended.
    struct Refusal {
        // The text is a fragment to look for in the message. A service without a record_id is
        // reported as number -1, as the second row shows. In the first row 1 x 1 is far from the
        // stated 7.5, which leads to error 221.
        LONG version;
        const char* xml;
        LONG status;
        const wchar_t* text;
    } refusals[] = {
        {450, "<invoice:service record_id=\"7\" tariff_type=\"999\" code=\"X\" quantity=\"1\" unit=\"1\" amount=\"7.5\"/>",
         221 + 513, L"Die 7. Leistung [999::X]"},
        {450, "<invoice:service tariff_type=\"999\" code=\"Y\" quantity=\"1\" unit=\"-1.5\" amount=\"2\"/>", 221 + 513,
         L"Die -1. Leistung [999::Y]"},
        {450, "<invoice:service_ex tariff_type=\"001\" code=\"M\" quantity=\"1\" unit_mt=\"1\" unit_factor_mt=\"1\" "
              "amount_mt=\"11.01\" unit_tt=\"0\" unit_factor_tt=\"0\" amount=\"11.01\"/>",
         221 + 513, L"[001::M::MT]"},
        {450, "<invoice:service tariff_type=\"001\" code=\"S\" quantity=\"1\" unit=\"1\" amount=\"1\"/>", 422 + 513,
         L"'001::S'"},
        {450, "<invoice:service_ex tariff_type=\"590\" code=\"E\" quantity=\"1\" unit_mt=\"1\" unit_factor_mt=\"1\" "
              "unit_tt=\"0\" unit_factor_tt=\"0\" amount=\"1\"/>",
         420 + 513, L"'590::E'"},
        {450, "<invoice:service tariff_type=\"999\" code=\"Z\" quantity=\"1\" unit=\"1\" amount=\"1\" "
              "date_begin=\"0050-01-01\"/>",
         113 + 513, L"'0050-01-01' des Attributs 'date_begin'"},
        {440, "<invoice:record_other tariff_type=\"001\" code=\"S\" quantity=\"1\" unit=\"1\" amount=\"1\"/>", 0, L""},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.xml);
        XmlElement* services = Fixture(c.version, std::string("<invoice:services>") + c.xml + "</invoice:services>");
        EXPECT_EQ(c.status, m_reader->ReadServices(services));
        if (c.status) {
            EXPECT_NE(std::wstring::npos, Abort().find(c.text)) << U(Abort());
            // Checks the extended list as well as the others, so a refused service must not have
            // been stored anywhere before the error was found.
            EXPECT_TRUE(AllServices(*m_request).empty());
        } else {
            EXPECT_EQ(1, m_request->serviceLists[kServiceListOther].GetSize());  // 4.40 takes 001 as another service
        }
    }
}

// A 4.40 DRG record with its own cost fraction, compared with the same data in 4.50.
TEST_F(XmlReadTest, DrgCostFractionOfBothVersions)
{
    // The rows use the same factors and differ in version and amount, so the external factor is
    // the value that shows how each reader uses the amount.
    struct Case {
        LONG version;
        const char* xml;
        LONG status;
        double factor;
    } cases[] = {
        {440, "<invoice:record_drg tariff_type=\"010\" code=\"G\" unit=\"2\" unit_factor=\"1\" quantity=\"1\" "
              "external_factor=\"2\" cost_fraction=\"0.5\" amount=\"4\"/>",
         0, 1.0},
        {440, "<invoice:record_drg tariff_type=\"010\" code=\"G\" unit=\"2\" unit_factor=\"1\" quantity=\"1\" "
              "external_factor=\"2\" cost_fraction=\"0.5\" amount=\"2\"/>",
         0, 0.5},
        {450, "<invoice:service tariff_type=\"010\" code=\"G\" unit=\"2\" unit_factor=\"1\" quantity=\"1\" "
              "external_factor=\"2\" amount=\"2\"><invoice:xtra_drg cost_fraction=\"0.5\"/></invoice:service>",
         0, 1.0},
    };
    // Without the fraction the factors multiply to 2 x 1 x 1 x 2 = 4. The 4.40 rows expect the
    // amount divided by that: 4 / 4 = 1.0 and 2 / 4 = 0.5. The 4.50 row expects 2 x 0.5 = 1.0 for
    // an amount of 2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        XmlElement* node = Fixture(c.version, std::string("<invoice:services>") + c.xml + "</invoice:services>");
        ASSERT_EQ(c.status, m_reader->ReadServices(node)) << U(Abort());
        ASSERT_EQ(1, m_request->serviceLists[kServiceListDrg].GetSize());
        EXPECT_NEAR(c.factor, m_request->serviceLists[kServiceListDrg][0].dExternalFactor, 1e-12);
        ASSERT_EQ(1, m_request->xtraDrgList.GetSize());
        // The fraction itself is kept in the extra record in both versions, whatever external
        // factor results. In 4.40 it comes from an attribute of the record, in 4.50 from the child
        // element xtra_drg.
        EXPECT_DOUBLE_EQ(0.5, m_request->xtraDrgList[0].dSplitFactor2);
    }
}

}  // namespace
