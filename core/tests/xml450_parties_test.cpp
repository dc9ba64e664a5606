// The 4.50 writer's tiers element with its parties and balance, and the
// payment slips (ESR, red slip, QR bill): which elements and attributes are
// written, in which order and form, the placeholders, and where the writing
// stops with error 505. Each case writes the elements into a small document,
// reads it back with XPath, and the complete invoices are checked against
// the published schema with xmllint.
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "xml/generalinvoicerequestxml450.h"
#include "xml/xmlbase.h"
#include "coretest.h"
#include "requesttest.h"
#include "writertest.h"

#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>

#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using rechnova::xml::XmlBase;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;
using Writer = CGeneralInvoiceRequestXml450;

// Serves both as the namespace of the document that SchemaErrors puts together and as the binding
// of the prefix "invoice" when the generated document is loaded again for XPath.
constexpr const char* kNs = rechnova::test::kInvoiceNs;

// What an element function wrote: its status and the document read back.
struct Written : rechnova::test::ElementOutput {
    // The first match of the XPath expression, or null when nothing matches or the output could
    // not be read into a document. The node belongs to the tree behind dom, so it must not be
    // freed here or kept longer than that tree.
    xmlNode* Node(const std::string& xpath) const { return dom ? dom->SelectSingleNode(xpath) : nullptr; }
    // Yields 0 for a missing document as well as for no match, so a count of 0 means something
    // only after the status has been checked.
    size_t Count(const std::string& xpath) const { return dom ? dom->SelectNodes(xpath).size() : 0; }
    // The text of an element or the value of an attribute; nullopt when absent.
    std::optional<std::string> Value(const std::string& xpath) const {
        // Keeps an absent attribute (nullopt) apart from one written with an empty value (""). The
        // QR bill needs this: an empty reference is written as "" for one slip type and left out
        // for another, and a plain string could not tell the two apart.
        xmlNode* node = Node(xpath);
        if (!node) return std::nullopt;
        // libxml2 hands out a newly allocated string here, for an element the joined text of
        // everything below it. It is copied into a std::string before xmlFree releases it.
        xmlChar* content = xmlNodeGetContent(node);
        std::string value = content ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
        return value;
    }
    // The attribute names of an element, in document order.
    std::string Attributes(const std::string& xpath) const {
        // Walks the attribute list, which holds local names without prefix and no namespace
        // declarations. An absent element gives "" just like an element without attributes, so a
        // test that expects "" proves only that no attribute was written.
        std::string names;
        if (xmlNode* node = Node(xpath))
            for (xmlAttr* a = node->properties; a; a = a->next)
                names += (names.empty() ? "" : ",") + std::string(reinterpret_cast<const char*>(a->name));
        return names;
    }
    // The child element names of an element, in document order.
    std::string Children(const std::string& xpath) const {
        // Looks at direct children only and skips text nodes, so blanks or indentation between
        // elements do not disturb the comparison. As with Attributes, "" stands for an absent
        // element and for an empty one alike.
        std::string names;
        if (xmlNode* node = Node(xpath))
            for (xmlNode* c = node->children; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE)
                    names += (names.empty() ? "" : ",") + std::string(reinterpret_cast<const char*>(c->name));
        return names;
    }
};

// ------------------------------------------------------------------ request data

AddressRecord Person(const wchar_t* family, const wchar_t* given = L"Anna") {
    return rechnova::test::PersonRecord(family, given);
}
// The department is empty unless a case passes one, which is what lets the tests see a company
// written with and without its department element.
AddressRecord Company(const wchar_t* name, const wchar_t* department = L"") {
    return rechnova::test::CompanyRecord(name, department, L"Postfachweg 9");
}

// The arguments run from the number outwards, the reverse of the written form: Phone(L"1234",
// L"030", L"49") is written as "+49 30 1234". A phone with an empty number counts as no phone.
PhoneRecord Phone(const wchar_t* number, const wchar_t* local = L"", const wchar_t* international = L"") {
    PhoneRecord p;
    p.bstrNumber = number;
    p.bstrLocalCode = local;
    p.bstrInternationalCode = international;
    return p;
}

// Gives each test a complete invoice in r, so that a case changes only the fields it is about and
// any other failure points at the writer. The Write helpers run the element functions of the
// writer one at a time, without Finalize and without the rest of the document.
class Xml450PartiesTest : public rechnova::test::RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, not this one. Without the
        // check FillInvoice could go on with r still null.
        if (HasFatalFailure()) return;
        FillInvoice();
    }
    // Keeps r equal to the base's req_ whenever a new request is announced. FillInvoice and the
    // tests work through r alone, so a request that did not pass through here would be missed by
    // them.
    void OnNewRequest() override { r = req_; }

    // A complete invoice as Finalize leaves it: tiers garant, every required
    // party, one VAT line, an ESR slip.
    void FillInvoice() {
        // Sets fields without emptying the request first. A test that fills the invoice again for
        // its next case therefore calls Reset before it; otherwise optional parties of the
        // previous case would remain and the VAT list would grow by a second entry.
        r->tiers.bTiersPresent = true;
        r->tiers.eTiersMode = enTiersGarant;
        r->biller.address = Person(L"Muster", L"Hans");
        r->biller.bstrEAN = L"7601000000001";
        r->biller.bstrZSR = L"A123456";
        r->provider.address = Company(L"Praxis am See");
        r->provider.bstrEAN = L"7601000000001";
        r->provider.bstrZSR = L"A123456";
        r->patient.address = Person(L"Beispiel", L"Eva");
        r->patient.eSexType = enFemale;
        // A DATE counts days from 1899-12-30, with the time of day as the fraction. 1970-01-01 is
        // 25569, and ten years with two leap days add 3652, which makes 29221.
        r->patient.dBirthdate = 29221;  // 1980-01-01
        r->guarantor.address = r->patient.address;
        r->debitor.address = r->patient.address;
        // Thirteen characters long, so the writer keeps it. The placeholder GLN comes into play
        // only where a test shortens, lengthens or clears this value.
        r->debitor.bstrEAN = L"7601000000018";
        r->balance.dAmount = 100;
        r->balance.dAmountObligatory = 100;
        r->balance.dAmountDue = 100;
        // The fields are rate, VAT and the amount it applies to, in that order: here 100 at a rate
        // of 0.
        r->vatRateList.Add(VatRateEntry{0, 0, 100});
        r->esr.bPresent = true;
        r->esr.eEsrType = en9to16or27;
        // The nine-digit form of the account below it: 01-162-8 becomes 01, then 162 padded to
        // 000162, then 8. The same digits close the coding line after the "+ ", so these values
        // have to be changed together, as does the reference number inside the coding line.
        r->esr.bstrParticipantNumber = L"010001628";
        r->esr.bstrBankAccount = L"01-162-8";
        r->esr.bstrReferenceNumber = L"210000000003139471430009017";
        r->esr.bstrCodingLine = L"0100000100005>210000000003139471430009017+ 010001628>";
        r->esr.creditorAddress = r->biller.address;
    }

    // Runs `write` on a body element of a small document and reads the
    // result back for XPath (prefix "invoice").
    Written Write(const rechnova::test::ElementWriter& write) {
        // Written adds only functions to ElementOutput, so it stays an aggregate and the braces
        // initialise its base from the returned value. A constructor of its own would take this
        // form away.
        return {rechnova::test::WriteElement(manager_, write, true, true)};
    }
    Written WriteTiers() {
        // The mode is an argument of the writer's function and not read by this helper from
        // anywhere but the request, so a case switches between garant and payant by setting
        // r->tiers.eTiersMode before the call.
        return Write([&](Writer& w, XmlDocument& d, XmlElement* b) { return w.WriteTiers(d, b, r->tiers.eTiersMode); });
    }
    Written WriteSlip() {
        return Write([&](Writer& w, XmlDocument& d, XmlElement* b) {
            // The red slip goes before the QR bill, and the ESR is what remains, even when its own
            // bPresent is false. A test for the QR bill must therefore have no red slip on record.
            // SchemaErrors makes the same choice and has to be kept in step.
            if (r->esrRed.bPresent) return w.WriteEsrRed(d, b);
            if (r->esrQR.bPresent) return w.WriteEsrQR(d, b);
            return w.WriteEsr(d, b);
        });
    }

    // The tiers element and the slip set into an otherwise complete 4.50
    // document, judged by xmllint against the published schema. Empty when
    // valid, else xmllint's report.
    std::string SchemaErrors() {
        // Tiers first, then the slip, because both land in the body in the order of the calls and
        // the schema fixes that order. A status other than 0 from the tiers ends the writing
        // before the slip is tried.
        Written w = Write([&](Writer& writer, XmlDocument& d, XmlElement* b) {
            LONG status = writer.WriteTiers(d, b, r->tiers.eTiersMode);
            if (status != 0) return status;
            if (r->esrRed.bPresent) return writer.WriteEsrRed(d, b);
            if (r->esrQR.bPresent) return writer.WriteEsrQR(d, b);
            return writer.WriteEsr(d, b);
        });
        // A writer that stopped early leaves an incomplete element. Returning its status as text
        // makes the caller's comparison with "" fail with the real cause, instead of a schema
        // complaint about the remains.
        if (w.status != 0) return "writer status " + std::to_string(w.status);
        const std::string open = "<invoice:body>", close = "</invoice:body>";
        // The opening tag is searched without attributes, which is how the small document has to
        // write it. The closing tag is searched from the end, so the two positions enclose
        // everything the writer put into the body.
        const size_t from = w.text.find(open), to = w.text.rfind(close);
        if (from == std::string::npos || to == std::string::npos) return "no body in " + w.text;
        // The start skips the 14 characters of the opening tag, and the length takes them off
        // again. With the opening tag at 10 and the closing tag at 30, the content starts at 24
        // and is 6 characters long.
        const std::string content = w.text.substr(from + open.size(), to - from - open.size());
        // A fixed frame with just enough content for the schema: transport, prolog, law, treatment
        // and one service. Only the part in the middle changes between cases, so a reported error
        // normally concerns the tiers or the slip. The root must declare the prefix "invoice",
        // because the text cut out of the small document uses it without declaring it.
        const std::string document =
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n") +
            "<invoice:request xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:invoice=\"" + kNs +
            "\" xsi:schemaLocation=\"" + kNs + " generalInvoiceRequest_450.xsd\" xmlns=\"" + kNs +
            "\" language=\"de\" modus=\"test\" validation_status=\"0\">"
            "<invoice:processing><invoice:transport from=\"7601000000001\" to=\"7601003000078\">"
            "<invoice:via via=\"7601003000078\" sequence_id=\"1\"/></invoice:transport></invoice:processing>"
            "<invoice:payload><invoice:invoice request_timestamp=\"1700000000\" request_date=\"2023-11-14T00:00:00\""
            " request_id=\"R1\"/><invoice:body role=\"physician\" place=\"practice\"><invoice:prolog>"
            "<invoice:generator name=\"Test\" version=\"100\"/></invoice:prolog>" +
            content +
            "<invoice:kvg/><invoice:treatment date_begin=\"2023-11-01T00:00:00\" date_end=\"2023-11-01T00:00:00\""
            " canton=\"ZH\" reason=\"disease\"/><invoice:services><invoice:service record_id=\"1\""
            " tariff_type=\"999\" code=\"A\" name=\"Test\" session=\"1\" quantity=\"1\""
            " date_begin=\"2023-11-01T00:00:00\" provider_id=\"7601000000001\" responsible_id=\"7601000000001\""
            " unit=\"10\" amount=\"10\"/></invoice:services></invoice:body></invoice:payload></invoice:request>\n";
        const std::string file = TmpDir() + "/invoice.xml";
        rechnova::test::WriteFileText(file, document);
        // With --noout the output holds messages only and not the document again. With --nonet
        // nothing is fetched over the network, so whatever the schema refers to has to be found
        // locally.
        const rechnova::test::ShellOutcome outcome =
            rechnova::test::Shell("xmllint --noout --nonet --schema " +
                                  rechnova::test::ShellQuote(RECHNOVA_LIB_DIR "/generalInvoiceRequest_450.xsd") +
                                  " " + rechnova::test::ShellQuote(file));
        // Only exit status 0 counts as valid. The document is appended to the report because
        // xmllint names positions in a text that the test output would otherwise not show.
        return outcome.status == 0 ? std::string() : outcome.output + document;
    }

    std::wstring ManagerAbortText() const {
        // The writer returns just a number; the message with the party's label and the method to
        // call is held by the manager's invoice base. It belongs to the write that failed, so the
        // tests read it before they write again.
        return manager_->GetInvoiceBase()->GetAbortInfo(static_cast<CRechnova*>(manager_)).str();
    }

    // Points to the request of the running test and is null until OnNewRequest has been called.
    CGeneralInvoiceRequest* r = nullptr;
};

// ================================================================== whole documents

// Invoices that exercise every kind of party address and every slip, each
// accepted by the published schema.
TEST_F(Xml450PartiesTest, CompleteInvoicesWithEachSlipAndTiersModeAreSchemaValid) {
    // The setup function changes a freshly filled invoice, so each case states only how it differs
    // from the tiers garant invoice with an ESR slip.
    struct Case {
        const char* name;
        std::function<void(CGeneralInvoiceRequest&)> setup;
    };
    const Case cases[] = {
        {"tiers garant, ESR, rich addresses",
         [](CGeneralInvoiceRequest& q) {
             // Fills the optional address fields together, so that the schema judges their order
             // and form in combination and not only one by one.
             AddressRecord& p = q.patient.address;
             p.bstrSalutation = L"Frau";
             p.bstrTitle = L"Dr. med.";
             p.bstrSubaddressing = L"c/o Familie Meier";
             p.bstrPoBox = L"Postfach 12";
             p.bstrStateCode = L"ZH";
             p.bstrCountryCode = L"DE";
             p.phones = {Phone(L"123 45 67", L"044", L"41"), Phone(L"1234", L"030", L"49")};
             p.fax = Phone(L"765 43 21", L"044");
             p.bstrEMail = L"eva@example.ch";
             p.bstrUrl = L"https://example.ch";
             q.patient.bstrSSN = L"756.1234.5678.97";
             q.card.bPresent = true;
             q.card.bstrCardID = L"80756012340000000001";
             q.card.dExpiryDate = 47483;  // 2029-12-31
             q.card.dValidationDate = 45292;
             q.card.bstrValidationID = L"V-1";
             q.card.bstrValidationServer = L"cards.example.ch";
             q.referrer.address = Company(L"Spital Nord", L"Radiologie");
             q.referrer.bstrEAN = L"7601000000025";
             q.referrer.bstrZSR = L"B654321";
             q.employer.address = Company(L"Arbeit AG");
             q.employer.bstrRegNumber = L"CHE-109.322.551";
             q.insurance.address = Company(L"Versicherung AG");
             q.insurance.bstrEAN = L"7601003000078";
             // Without a usable VAT number the writer puts 0 for the VAT total and leaves the
             // number out. Setting one here brings the other form of the element before the
             // schema.
             q.tiers.bstrVatNumber = L"CHE-123.456.789 MWST";
             q.balance.dAmountPrepaid = 20;
             // The amount of 100 less the 20 already paid. The element functions take the figures
             // as given; the sums are worked out before them.
             q.balance.dAmountDue = 80;
             q.balance.dAmountVat = 7.7;
             q.vatRateList.RemoveAll();
             // The VAT is contained in the amount and not added to it: 100 × 0.025 / 1.025 = 2.44,
             // and for the next entry 100 × 0.077 / 1.077 = 7.15.
             q.vatRateList.Add(VatRateEntry{0.025, 2.44, 100});
             q.vatRateList.Add(VatRateEntry{0.077, 7.15, 100});
             q.esr.bankAddress = Company(L"Bank AG");
             q.esr.lPaymentPeriod = 30;
         }},
        {"tiers payant, red slip to a bank, stationary insured",
         [](CGeneralInvoiceRequest& q) {
             // Under tiers payant the insurance becomes a required party, so the address set next
             // is needed for the writer to get past it.
             q.tiers.eTiersMode = enTiersPayant;
             q.insurance.address = Company(L"Krankenkasse");
             q.insurance.bstrEAN = L"7601003000078";
             q.debitor.address = q.insurance.address;
             // The insured is written only for a stationary treatment. This line is what brings
             // the insured and the insured's card, both set below, into the document.
             q.hospital.eTreatmentType = enStationary;
             // The empty given name is written as a single blank, and this case shows that the
             // schema accepts it.
             q.insured.address = Person(L"Beispiel", L"");
             q.insured.eSexType = enMale;
             q.insured.dBirthdate = 20000;
             q.insuredCard.bPresent = true;
             q.insuredCard.bstrCardID = L"12345";
             q.esr.Clear();
             q.esrRed.bPresent = true;
             q.esrRed.bPaymentToBank = true;
             q.esrRed.bstrPostAccount = L"01-12345-6";
             q.esrRed.bstrIBAN = L"CH9300762011623852957";
             q.esrRed.bstrReferenceNumber = L"0000012345";
             q.esrRed.bstrCodingLine1 = L"000001234500000000000000000+ 070076201>";
             q.esrRed.bstrCodingLine2 = L"010123456>";
             // Eighty characters become payment reasons of 35, 35 and 10, which is as many lines
             // as the red slip may have.
             q.esrRed.bstrRemarks = std::wstring(80, L'r');
             q.esrRed.bankAddress = Company(L"Bank AG");
             q.esrRed.creditorAddress = Company(L"Praxis am See", L"Buchhaltung");
         }},
        {"QR bill with QR-IBAN, default bank",
         [](CGeneralInvoiceRequest& q) {
             q.esr.Clear();
             q.esrQR.bPresent = true;
             q.esrQR.eEsrType = enEsrQR;
             // The five digits after the check digits, 31999, lie in the range 30000 to 31999 that
             // is set aside for QR-IBANs. The IBAN of the next case has 00762 there and is an
             // ordinary one, which goes with a creditor reference instead of the 27-digit
             // reference.
             q.esrQR.bstrIBAN = L"CH4431999123000889012";
             q.esrQR.bstrReferenceNumber = L"210000000003139471430009017";
             // Longer than the 69 characters that are kept, so the schema sees the shortened note.
             q.esrQR.bstrCustomerNote = std::wstring(100, L'n');
             q.esrQR.lPaymentPeriod = 45;
             AddressRecord& bank = q.esrQR.bankAddress;
             bank = Company(L"Bankname");
             bank.bstrStreet = L"Strasse";
             bank.bstrZip = L"9999";
             bank.bstrCity = L"Unknown";
             bank.bstrCountryCode = L"CH";
             q.esrQR.creditorAddress = q.biller.address;
         }},
        {"red QR bill with IBAN and creditor reference",
         [](CGeneralInvoiceRequest& q) {
             q.esr.Clear();
             q.esrQR.bPresent = true;
             q.esrQR.eEsrType = enRedPayinSlipQR;
             q.esrQR.bstrIBAN = L"CH9300762011623852957";
             q.esrQR.bstrReferenceNumber = L"RF18539007547034";
             // Four lines of 35 take 140 characters; the last 10 are dropped.
             q.esrQR.bstrRemarks = std::wstring(150, L'x');
             q.esrQR.bankAddress = Company(L"Bank AG");
             q.esrQR.creditorAddress = Person(L"Muster", L"");
             // The slip writes a post box only for a creditor without a street, hence the street
             // emptied on the next line.
             q.esrQR.creditorAddress.bstrPoBox = L"Postfach 1";
             q.esrQR.creditorAddress.bstrStreet = L"";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset has to come before FillInvoice, since filling overwrites only its own fields. The
        // red slip of one case would otherwise still be on record and be chosen ahead of the next
        // case's QR bill.
        r->Reset();
        FillInvoice();
        c.setup(*r);
        // A failed EXPECT lets the loop go on, so one run reports every slip that the schema
        // rejects.
        EXPECT_EQ("", SchemaErrors());
    }
}

// The whole generation: Finalize completes the parties (debitor from the
// guarantor, creditor from the biller), the writer writes the debitor's
// placeholder GLN back into the request, and the document passes our own
// validating reload and xmllint.
TEST_F(Xml450PartiesTest, GeneratedInvoiceWithCompletedPartiesIsValidAndKeepsTheDebitorPlaceholder) {
    // What Finalize has to complete is emptied first, because values left over from FillInvoice
    // would hide a completion that did not take place. With the guarantor empty too, the addresses
    // must come from what remains in the request.
    r->debitor.Clear();
    r->guarantor.Clear();
    r->esr.creditorAddress.Clear();
    r->esr.bstrCodingLine = L"";
    r->transport.bTransportPresent = true;
    r->transport.bstrFromEAN = L"7601000000001";
    r->transport.bstrViaEAN = L"7601003000078";
    r->transport.bstrToEAN = L"7601003000078";
    r->invoice.bInvoicePresent = true;
    r->invoice.bstrRequestInvoiceID = L"R-1";
    // 45292 is 2024-01-01; the treatment and the service below use the same day.
    r->invoice.dRequestInvoiceDate = 45292;
    r->request.bRequestPresent = true;
    r->request.eRoleType = static_cast<RoleType>(1);
    r->request.ePlaceType = static_cast<PlaceType>(1);
    r->request.lPlaceTypeGiven = 1;
    r->law.bLawPresent = true;
    r->law.eLawType = enKVG;
    r->treatment.bTreatmentPresent = true;
    r->treatment.dDateBegin = 45292;
    r->treatment.dDateEnd = 45292;
    r->treatment.eTreatmentCanton = static_cast<CantonType>(26);
    r->treatment.eTreatmentReason = static_cast<TreatmentReasonType>(0);
    ServiceRecord service;
    service.lID = 0;
    service.lSessionNumber = 1;
    service.lTariffCode = 999;
    service.bstrTariffType = L"999";
    service.bstrCode = L"A1";
    service.bstrText = L"Beratung";
    service.dQuantityEntered = service.dQuantity = 1;
    service.dDateBegin = 45292;
    service.bstrProviderEAN = service.bstrResponsibleEAN = L"7601000000001";
    service.dUnit = 100;
    // One unit at 100 makes 100, the amount that FillInvoice put into the balance.
    service.dAmount = 100;
    service.eIsObligatory = enObligationYes;
    // Add answers with a negative number when it does not take the service. The test stops there,
    // because the failures that follow would then have nothing to do with the parties.
    ASSERT_GE(r->serviceLists[kServiceListOther].Add(service), 0);

    // Must run before GenerateXML, which works on the parties that this call has completed. The
    // abort text is put together only if the check fails.
    ASSERT_EQ(0, r->DoFinalize(450, static_cast<CRechnova*>(manager_))) << ManagerAbortText();
    Writer writer;
    // Starts at -1 so that the later check for 0 shows that GenerateXML really set it.
    LONG timestamp = 0, validationError = -1;
    std::string xml;
    ASSERT_EQ(0, writer.GenerateXML(*manager_->GetRequest(), manager_->MakeInvoiceContext(450), timestamp, xml,
                                    validationError))
        << ManagerAbortText();
    EXPECT_EQ(0, validationError);
    // Clearing the debitor also removed its GLN, so the value found here was put in during
    // generation. That it can be read through r shows that the writer changed the request itself
    // and not just the document.
    EXPECT_EQ(L"2099999999998", r->debitor.bstrEAN.str());

    const std::string file = TmpDir() + "/generated.xml";
    rechnova::test::WriteFileText(file, xml);
    // A second opinion next to the validation inside GenerateXML: an outside tool reads the
    // finished text from a file.
    const rechnova::test::ShellOutcome lint = rechnova::test::Shell(
        "xmllint --noout --nonet --schema " +
        rechnova::test::ShellQuote(RECHNOVA_LIB_DIR "/generalInvoiceRequest_450.xsd") + " " +
        rechnova::test::ShellQuote(file));
    EXPECT_EQ(0, lint.status) << lint.output;
    XmlBase reader;
    // The binding string gives XPath the prefix "invoice". XPath 1.0 finds elements of a namespace
    // only through a prefix, even where the document makes that namespace its default.
    const std::unique_ptr<XmlDocument> doc =
        reader.LoadXMLUtf8(xml, std::string("xmlns:invoice='") + kNs + "'", false);
    ASSERT_TRUE(doc);
    xmlNode* debitorGln = doc->SelectSingleNode("//invoice:tiers_garant/invoice:debitor/@ean_party");
    ASSERT_NE(nullptr, debitorGln);
    xmlChar* gln = xmlNodeGetContent(debitorGln);
    EXPECT_STREQ("2099999999998", reinterpret_cast<const char*>(gln));
    xmlFree(gln);
    // Of the addresses used here only the biller is called Muster, while the patient is Beispiel.
    // The name therefore proves where the creditor came from.
    EXPECT_NE(nullptr, doc->SelectSingleNode("//invoice:esr9/invoice:creditor/invoice:person[invoice:familyname='Muster']"));
}

// ================================================================== balance and VAT

TEST_F(Xml450PartiesTest, BalanceWritesPrepaidOnlyUnderTiersGarantAndReminderOnlyWhenSet) {
    struct Case {
        // Only the comparison with enTiersGarant is passed on: WriteBalance gets a flag and not
        // the mode itself.
        TiersModeType mode;
        double prepaid, reminder, due, obligatory;
        const char* attributes;
        const char* prepaidText;   // nullptr: absent
        const char* reminderText;  // nullptr: absent
        const char* dueText;
    };
    // The reminder of -20 is written, so the rule is "not zero" and not "positive". A prepaid 0.01
    // is one cent and appears, while 0.004 rounds to 0.00 and is left out. Under tiers payant the
    // prepaid 50 does not appear at all, and -5.005 becomes -5.01, since half a cent is rounded
    // away from zero on the negative side too.
    const Case cases[] = {
        {enTiersGarant, 50, -20, 30, 0, "currency,amount,amount_prepaid,amount_reminder,amount_obligations,amount_due",
         "50.00", "-20.00", "30.00"},
        // A cent is counted by the due and written; only zero to the cent is left out.
        {enTiersGarant, 0.01, 0, 0, 0, "currency,amount,amount_prepaid,amount_obligations,amount_due", "0.01", nullptr,
         "0.00"},
        {enTiersGarant, 0.004, 0, 0, 0, "currency,amount,amount_obligations,amount_due", nullptr, nullptr, "0.00"},
        {enTiersPayant, 50, 10, -5.005, 0, "currency,amount,amount_reminder,amount_obligations,amount_due", nullptr,
         "10.00", "-5.01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        r->balance.dAmount = 12.345;
        r->balance.dAmountPrepaid = c.prepaid;
        r->balance.dAmountReminder = c.reminder;
        r->balance.dAmountDue = c.due;
        r->balance.dAmountObligatory = c.obligatory;
        const Written w = Write([&](Writer& wr, XmlDocument& d, XmlElement* b) {
            return wr.WriteBalance(d, b, c.mode == enTiersGarant);
        });
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.attributes, w.Attributes("//invoice:balance"));
        EXPECT_EQ("CHF", w.Value("//invoice:balance/@currency"));
        EXPECT_EQ("12.35", w.Value("//invoice:balance/@amount"));  // half cent away from zero
        // The null pointer is sorted out first, because a std::string must not be built from it.
        // Comparing two optionals then checks presence and text in one step.
        EXPECT_EQ(c.prepaidText ? std::optional<std::string>(c.prepaidText) : std::nullopt,
                  w.Value("//invoice:balance/@amount_prepaid"));
        EXPECT_EQ(c.reminderText ? std::optional<std::string>(c.reminderText) : std::nullopt,
                  w.Value("//invoice:balance/@amount_reminder"));
        EXPECT_EQ("0.00", w.Value("//invoice:balance/@amount_obligations"));
        // An absent attribute is nullopt and differs from any text, so this also checks that the
        // amount due was written.
        EXPECT_EQ(c.dueText, w.Value("//invoice:balance/@amount_due"));
        EXPECT_EQ(1u, w.Count("//invoice:balance/invoice:vat"));
    }
}

TEST_F(Xml450PartiesTest, VatTotalAndNumberOnlyWithAUsableVatNumberAndRatesInPercent) {
    // Removes the entry from FillInvoice, so that the positions 1 to 4 in the XPath expressions
    // below match the order in which the entries are added.
    r->vatRateList.RemoveAll();
    r->vatRateList.Add(VatRateEntry{0.025, 2.439, 100});
    r->vatRateList.Add(VatRateEntry{0.037, 3.5677, 100});  // 3.7 % carries a rounding error when multiplied
    r->vatRateList.Add(VatRateEntry{8, 1, 13.5});           // already in percent
    r->vatRateList.Add(VatRateEntry{-0.5, 0, 0});           // never below 0
    // Given in every case, but written as "7.70" only together with a usable VAT number; without
    // one the total is a plain "0" with no decimals.
    r->balance.dAmountVat = 7.7;

    struct Case {
        const wchar_t* vatNumber;
        const char* vat;
        std::optional<std::string> number;
    };
    // For 12345678 the digits are weighted 5, 4, 3, 2, 7, 6, 5, 4 and add up to 168. Divided by 11
    // that leaves 3, and 11 - 3 gives the check digit 8, hence CHE123456788. A number that already
    // has nine digits is written with the digits given, without its separators and the suffix.
    const Case cases[] = {
        {L"", "0", std::nullopt},
        {L"1234567", "0", std::nullopt},  // seven digits: no VAT number
        {L"CHE-123.456.789 MWST", "7.70", "CHE123456789"},
        {L"12345678", "7.70", "CHE123456788"},  // the check digit is appended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.vatNumber)));
        r->tiers.bstrVatNumber = c.vatNumber;
        // WriteVat is called directly on the body, so the element is found without a balance
        // around it.
        const Written w = Write([](Writer& wr, XmlDocument& d, XmlElement* b) { return wr.WriteVat(d, b); });
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.vat, w.Value("//invoice:vat/@vat"));
        EXPECT_EQ(c.number, w.Value("//invoice:vat/@vat_number"));
        // The rates are written whether VAT is charged or not.
        ASSERT_EQ(4u, w.Count("//invoice:vat/invoice:vat_rate"));
        EXPECT_EQ("vat,vat_rate,amount", w.Attributes("//invoice:vat_rate[1]"));
        EXPECT_EQ("2.5", w.Value("//invoice:vat_rate[1]/@vat_rate"));
        EXPECT_EQ("2.44", w.Value("//invoice:vat_rate[1]/@vat"));
        EXPECT_EQ("100.00", w.Value("//invoice:vat_rate[1]/@amount"));
        EXPECT_EQ("3.7", w.Value("//invoice:vat_rate[2]/@vat_rate"));
        EXPECT_EQ("8", w.Value("//invoice:vat_rate[3]/@vat_rate"));
        EXPECT_EQ("0", w.Value("//invoice:vat_rate[4]/@vat_rate"));
    }
}

// ================================================================== ESR slip

TEST_F(Xml450PartiesTest, EsrElementAndTypeFollowTheEsrType) {
    struct Case {
        // A LONG and not the enum, so that the table can also hold -1 and types given by number;
        // the cast comes when the value is set.
        LONG type;
        const char* element;  // nullptr: nothing written
        const char* typeText;
    };
    const Case cases[] = {
        {en9to16or27, "esr9", "16or27"},
        {en9to16or27plus, "esr9", "16or27plus"},
        {2, "esr5", "15"},
        {3, "esr5", "15plus"},
        {-1, nullptr, nullptr},  // no slip set at all
        {enEsrQR, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        r->esr.eEsrType = static_cast<EsrType>(c.type);
        // No red slip and no QR bill are on record, so WriteSlip goes to WriteEsr for every row,
        // also for the QR type. It is WriteEsr that has to refuse a type it does not know.
        const Written w = WriteSlip();
        if (!c.element) {
            EXPECT_EQ(E_FAIL, w.status);
            // The empty body shows that the type is judged before an element is added: a refused
            // slip leaves nothing behind.
            EXPECT_EQ("", w.Children("//invoice:body"));
            continue;
        }
        ASSERT_EQ(0, w.status);
        const std::string slip = std::string("//invoice:") + c.element;
        EXPECT_EQ(c.typeText, w.Value(slip + "/@type"));
        EXPECT_EQ("type,participant_number,reference_number,coding_line", w.Attributes(slip));
        // The bank account as given; the reference in blocks of five from the right.
        EXPECT_EQ("01-162-8", w.Value(slip + "/@participant_number"));
        // Of the 27 digits the five blocks from the right take 25, so the first block has only
        // two.
        EXPECT_EQ("21 00000 00003 13947 14300 09017", w.Value(slip + "/@reference_number"));
        EXPECT_EQ("0100000100005>210000000003139471430009017+ 010001628>", w.Value(slip + "/@coding_line"));
        // Without a bank address only the creditor.
        EXPECT_EQ("creditor", w.Children(slip));
    }
}

TEST_F(Xml450PartiesTest, EsrWithBankWritesBankBeforeCreditorAndAMissingCreditorStopsWith505) {
    // FillInvoice gives the ESR slip a creditor but no bank, which is why the bank has to be added
    // for this test.
    r->esr.bankAddress = Company(L"Bank AG");
    Written w = WriteSlip();
    ASSERT_EQ(0, w.status);
    EXPECT_EQ("bank,creditor", w.Children("//invoice:esr9"));

    r->esr.creditorAddress.Clear();
    w = WriteSlip();
    // The status is 1018: the error number 505 with 513 added to it.
    EXPECT_EQ(505 + 513, w.status);
    // The bank was written before the missing creditor was noticed and stays in the document. Only
    // the status tells that the slip is incomplete, so output must not be used without checking
    // it.
    EXPECT_EQ("bank", w.Children("//invoice:esr9"));
    const std::wstring abort = ManagerAbortText();
    // Label and method name stand in quotation marks in the message. The label is the German one,
    // so this check depends on the language the test starts with.
    EXPECT_NE(std::wstring::npos, abort.find(L"'Kreditor'")) << abort;
    EXPECT_NE(std::wstring::npos, abort.find(L"'SetEsr'")) << abort;

    // The label follows the language of the error texts.
    manager_->GetInvoiceBase()->language = 2;
    w = WriteSlip();
    EXPECT_EQ(505 + 513, w.status);
    // The write leaves the label it used in the address itself, in bstrBlockName. It has to be
    // looked up afresh for each write; a label set only once would still be the German one here.
    EXPECT_EQ(manager_->GetInvoiceBase()->GetErrorText(4067).str(), r->esr.creditorAddress.bstrBlockName.str());
    // Guards the check above: had the change of language no effect, both sides there would hold
    // the same German text and agree.
    EXPECT_NE(r->esr.creditorAddress.bstrBlockName.str(), L"Kreditor");
}

// ================================================================== red slip

TEST_F(Xml450PartiesTest, RedSlipAttributesBankAndPaymentReasons) {
    r->esr.Clear();
    EsrRedRecord& red = r->esrRed;
    red.bPresent = true;
    // The values stay the same in all the cases below, so a difference in the attributes comes
    // from the payment target or the bank account.
    red.bstrPostAccount = L"01-12345-6";
    red.bstrIBAN = L"CH9300762011623852957";
    red.bstrReferenceNumber = L"0000012345";
    red.bstrCodingLine1 = L"000001234500000000000000000+ 070076201>";
    red.bstrCodingLine2 = L"010123456>";
    red.creditorAddress = r->biller.address;

    struct Case {
        bool toBank;
        const wchar_t* bankAccount;  // the part after "#" of the given IBAN
        const char* paymentTo;
        const char* attributes;
        const char* children;
    };
    // The IBAN is set in all three rows. In the second one the filled bstrBankAccount is what
    // keeps the iban attribute out, and the other attributes stay as they were.
    const Case cases[] = {
        {true, L"", "bank_account", "payment_to,post_account,iban,reference_number,coding_line1,coding_line2",
         "bank,creditor"},
        {true, L"1234567", "bank_account", "payment_to,post_account,reference_number,coding_line1,coding_line2",
         "bank,creditor"},
        {false, L"", "postal_account", "payment_to,post_account,iban,reference_number,coding_line1,coding_line2",
         "creditor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        red.bPaymentToBank = c.toBank;
        // The postal case gets an empty bank address, so that nothing remains from the bank cases
        // before it.
        red.bankAddress = c.toBank ? Company(L"Bank AG") : AddressRecord();
        red.bstrBankAccount = c.bankAccount;
        const Written w = WriteSlip();
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.paymentTo, w.Value("//invoice:esrRed/@payment_to"));
        EXPECT_EQ(c.attributes, w.Attributes("//invoice:esrRed"));
        EXPECT_EQ(c.children, w.Children("//invoice:esrRed"));
    }

    // Empty values are left out.
    red.bstrReferenceNumber = L"";
    red.bstrCodingLine1 = L"";
    red.bstrIBAN = L"";
    // The slip is still the postal one from the last case. The post account and the second coding
    // line keep their values and so remain next to payment_to.
    EXPECT_EQ("payment_to,post_account,coding_line2", WriteSlip().Attributes("//invoice:esrRed"));
}

// The remarks become at most three (red slip) or four (red QR bill) lines of
// 35 characters; every line starts right after the previous one.
TEST_F(Xml450PartiesTest, PaymentReasonsCutTheRemarksWithoutLosingCharacters) {
    std::wstring alphabet;
    // Neighbouring letters differ, so a character lost or doubled at a cut shows up in the
    // comparison. A row of equal letters, as used elsewhere, would only reveal a wrong length.
    for (int i = 0; i < 200; ++i) alphabet += static_cast<wchar_t>(L'a' + i % 26);
    // 61 characters in all: 12 up to and including the first break, 11 for the second line with
    // its break and 38 for the third. A first line of 33 thus ends after "Zeile drei", and the
    // other 28 follow.
    const std::wstring withBreaks = L"Zeile eins\r\nZeile zwei\nZeile drei ist die laengste Zeile hier";

    struct Case {
        bool qr;
        std::wstring remarks;
        // The expected length of each payment reason in order; the size of the list is the
        // expected number of elements.
        std::vector<size_t> lengths;
    };
    // Of 150 characters the red slip keeps 3 × 35 = 105 and the red QR bill 4 × 35 = 140; the rest
    // is dropped. Empty remarks give no element at all, not an empty one.
    const Case cases[] = {
        {false, alphabet.substr(0, 80), {35, 35, 10}},
        {false, alphabet.substr(0, 150), {35, 35, 35}},
        {true, alphabet.substr(0, 150), {35, 35, 35, 35}},
        {false, L"", {}},
        // Two line breaks in the first 35 characters: the first line keeps 33.
        {false, withBreaks, {33, 28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remarks.size());
        // All three slips are emptied, because WriteSlip prefers the red one. One left over from
        // the case before would be written in place of the QR bill.
        r->esr.Clear();
        r->esrRed.Clear();
        r->esrQR.Clear();
        if (c.qr) {
            r->esrQR.bPresent = true;
            r->esrQR.eEsrType = enRedPayinSlipQR;
            r->esrQR.bstrIBAN = L"CH9300762011623852957";
            r->esrQR.bstrRemarks = c.remarks;
            r->esrQR.bankAddress = Company(L"Bank AG");
            r->esrQR.creditorAddress = r->biller.address;
        } else {
            r->esrRed.bPresent = true;
            r->esrRed.bstrPostAccount = L"01-12345-6";
            r->esrRed.bstrRemarks = c.remarks;
            r->esrRed.creditorAddress = r->biller.address;
        }
        const Written w = WriteSlip();
        ASSERT_EQ(0, w.status);
        const std::string slip = c.qr ? "//invoice:esrQR" : "//invoice:esrRed";
        // Has to be an ASSERT: the loop below dereferences the value of each line, which must not
        // happen for an element that is not there.
        ASSERT_EQ(c.lengths.size(), w.Count(slip + "/invoice:payment_reason"));
        std::wstring joined;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // XPath counts from 1 and the list from 0, hence the + 1. The text is turned from
            // UTF-8 into a wide string so that the length counts characters and can be compared
            // with the remarks.
            const std::wstring line =
                CBstr::FromUtf8(*w.Value(slip + "/invoice:payment_reason[" + std::to_string(i + 1) + "]")).str();
            EXPECT_EQ(c.lengths[i], line.size()) << i;
            joined += line;
        }
        // The joined lines must be the beginning of the remarks, breaks included; only the end may
        // be missing. An XML parser turns a bare CR LF into LF, so this holds only if the CR was
        // written as a character reference.
        EXPECT_EQ(c.remarks.substr(0, joined.size()), joined);
    }
}

// ================================================================== QR bill

TEST_F(Xml450PartiesTest, QRBillAttributesByTypeAndReference) {
    r->esr.Clear();
    EsrQRRecord& qr = r->esrQR;
    qr.bPresent = true;
    // The same IBAN serves all the types below and is expected back unchanged each time: the
    // element function does not match it against the type.
    qr.bstrIBAN = L"CH4431999123000889012";
    qr.bankAddress = Company(L"Bank AG");
    qr.creditorAddress = r->biller.address;

    struct Case {
        LONG type;
        const wchar_t* reference;
        const char* typeText;
        std::optional<std::string> written;
    };
    // The two ESR types pass the reference on as it is, even an empty one. The red type writes the
    // reference that starts with a capital RF, and leaves out both the lower-case form and the
    // empty one.
    const Case cases[] = {
        {enEsrQR, L"210000000003139471430009017", "esrQR", "210000000003139471430009017"},
        {enEsrQR, L"", "esrQR", ""},  // written also when empty
        {enEsrQRplus, L"210000000003139471430009017", "esrQRplus", "210000000003139471430009017"},
        {enRedPayinSlipQR, L"RF18539007547034", "redPayinSlipQR", "RF18539007547034"},
        {enRedPayinSlipQR, L"rf18539007547034", "redPayinSlipQR", std::nullopt},
        {enRedPayinSlipQR, L"", "redPayinSlipQR", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        qr.eEsrType = static_cast<EsrType>(c.type);
        qr.bstrReferenceNumber = c.reference;
        const Written w = WriteSlip();
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.typeText, w.Value("//invoice:esrQR/@type"));
        // Compares optionals, so the "" of the second row and the nullopt of the last one are
        // different results.
        EXPECT_EQ(c.written, w.Value("//invoice:esrQR/@reference_number"));
        EXPECT_EQ("CH4431999123000889012", w.Value("//invoice:esrQR/@iban"));
        EXPECT_EQ("bank,creditor", w.Children("//invoice:esrQR"));
    }

    // A customer note of 100 characters keeps 69; the attributes in order.
    qr.eEsrType = enEsrQR;
    qr.bstrReferenceNumber = L"210000000003139471430009017";
    qr.bstrCustomerNote = std::wstring(100, L'n');
    const Written w = WriteSlip();
    EXPECT_EQ("iban,type,reference_number,customer_note", w.Attributes("//invoice:esrQR"));
    EXPECT_EQ(std::string(69, 'n'), w.Value("//invoice:esrQR/@customer_note"));
}

// ================================================================== slip addresses

TEST_F(Xml450PartiesTest, SlipPostalWritesStreetOrPoBoxForTheCreditorOnlyAndAlwaysACountryCode) {
    r->esr.Clear();
    r->esrQR.bPresent = true;
    r->esrQR.eEsrType = enEsrQR;
    r->esrQR.bstrIBAN = L"CH4431999123000889012";

    struct Case {
        // Bank and creditor both get these values, so any difference between the two expected
        // postal addresses comes from their role on the slip.
        const wchar_t *street, *poBox, *zip, *country;
        const char* bankPostal;
        const char* creditorPostal;
        const char* country_written;
        const char* zipText;
    };
    // With a street and a post box given, the creditor shows the street; the post box appears only
    // when the street is empty. The bank shows neither. An empty country becomes CH, lower case is
    // raised, the three-letter aut becomes AT, and an empty zip is written as a dot.
    const Case cases[] = {
        {L"Weg 1", L"Postfach 3", L"8000", L"", "zip,city", "street,zip,city", "CH", "8000"},
        {L"", L"Postfach 3", L"8000", L"DE", "zip,city", "pobox,zip,city", "DE", "8000"},
        {L"", L"", L"", L"ch", "zip,city", "zip,city", "CH", "."},  // every code in its one form
        {L"", L"", L"8000", L"aut", "zip,city", "zip,city", "AT", "8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.creditorPostal);
        // The loop runs over pointers, so it changes the two addresses in the request and not
        // copies of them.
        for (AddressRecord* a : {&r->esrQR.bankAddress, &r->esrQR.creditorAddress}) {
            *a = Person(L"Muster", L"");
            a->bstrStreet = c.street;
            a->bstrPoBox = c.poBox;
            a->bstrZip = c.zip;
            a->bstrStateCode = L"ZH";  // never written on a slip
            a->bstrCountryCode = c.country;
        }
        const Written w = WriteSlip();
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.bankPostal, w.Children("//invoice:bank/invoice:person/invoice:postal"));
        EXPECT_EQ(c.creditorPostal, w.Children("//invoice:creditor/invoice:person/invoice:postal"));
        // The state code was set on both addresses, so its absence here is the writer's choice and
        // not a gap in the data.
        EXPECT_EQ("countrycode", w.Attributes("//invoice:creditor//invoice:zip"));
        EXPECT_EQ(c.country_written, w.Value("//invoice:creditor//invoice:zip/@countrycode"));
        EXPECT_EQ(c.zipText, w.Value("//invoice:creditor//invoice:zip"));
        // The person without given name carries one blank.
        EXPECT_EQ(" ", w.Value("//invoice:creditor/invoice:person/invoice:givenname"));
    }
}

TEST_F(Xml450PartiesTest, SlipCompanyAndPersonNamesAndNothingBeyondThePostalAddress) {
    r->esr.creditorAddress = Company(L"Praxis am See mit einem sehr langen Namen", L"Buchhaltung");
    // Subaddressing, phone and e-mail are filled only to show that a slip leaves them out,
    // although a party in the tiers element would write them.
    r->esr.creditorAddress.bstrSubaddressing = L"3. Stock";
    r->esr.creditorAddress.phones = {Phone(L"123 45 67")};
    r->esr.creditorAddress.bstrEMail = L"praxis@example.ch";
    r->esr.bankAddress = Person(L"Banker", L"Bob");
    r->esr.bankAddress.bstrSalutation = L"Herr";
    r->esr.bankAddress.bstrTitle = L"Dr.";
    const Written w = WriteSlip();
    ASSERT_EQ(0, w.status);
    EXPECT_EQ("companyname,department,postal", w.Children("//invoice:creditor/invoice:company"));
    // The cut comes after 35 characters, which here happens to be the end of a word; the 40-letter
    // company name in the party test shows that no word boundary is looked for.
    EXPECT_EQ("Praxis am See mit einem sehr langen", w.Value("//invoice:creditor//invoice:companyname"));
    EXPECT_EQ("Buchhaltung", w.Value("//invoice:creditor//invoice:department"));
    // Salutation and title are attributes of the person and not part of the postal address, and
    // the slip does write them.
    EXPECT_EQ("salutation,title", w.Attributes("//invoice:bank/invoice:person"));
    EXPECT_EQ("familyname,givenname,postal", w.Children("//invoice:bank/invoice:person"));
}

// ================================================================== tiers

TEST_F(Xml450PartiesTest, TiersElementHoldsThePartiesInSchemaOrderAndTheBalanceLast) {
    struct Case {
        TiersModeType mode;
        std::function<void(CGeneralInvoiceRequest&)> setup;
        const char* element;
        const char* children;
    };
    // An optional party appears at its own place in the order as soon as it has an address. The
    // last row has a stay but no data for the insured and simply leaves the insured out; if only
    // the sex were given, the writer would stop with error 505 instead.
    const Case cases[] = {
        {enTiersGarant, [](CGeneralInvoiceRequest&) {}, "tiers_garant", "biller,debitor,provider,patient,guarantor,balance"},
        {enTiersGarant,
         [](CGeneralInvoiceRequest& q) {
             q.insurance.address = Company(L"Kasse");
             q.referrer.address = Person(L"Zuweiser");
             q.employer.address = Company(L"Arbeit AG");
             q.hospital.eTreatmentType = enStationary;
             q.insured.address = Person(L"Versichert");
             q.insured.eSexType = enMale;
         },
         "tiers_garant", "biller,debitor,provider,insurance,patient,insured,guarantor,referrer,employer,balance"},
        {enTiersPayant, [](CGeneralInvoiceRequest& q) { q.insurance.address = Company(L"Kasse"); },
         "tiers_payant", "biller,debitor,provider,insurance,patient,guarantor,balance"},
        // The insured only for a stay, and only when given.
        {enTiersGarant,
         [](CGeneralInvoiceRequest& q) {
             q.hospital.eTreatmentType = enAmbulatory;
             q.insured.address = Person(L"Versichert");
             q.insured.eSexType = enMale;
         },
         "tiers_garant", "biller,debitor,provider,patient,guarantor,balance"},
        {enTiersGarant, [](CGeneralInvoiceRequest& q) { q.hospital.eTreatmentType = enStationary; }, "tiers_garant",
         "biller,debitor,provider,patient,guarantor,balance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        // The cases set the treatment type and optional parties that FillInvoice does not touch,
        // so without the Reset a later case would inherit them.
        r->Reset();
        FillInvoice();
        r->tiers.eTiersMode = c.mode;
        c.setup(*r);
        const Written w = WriteTiers();
        ASSERT_EQ(0, w.status);
        // Expects exactly one element in the body, which also rules out that both kinds of tiers
        // are written.
        EXPECT_EQ(c.element, w.Children("//invoice:body"));
        EXPECT_EQ(c.children, w.Children(std::string("//invoice:") + c.element));
    }
}

TEST_F(Xml450PartiesTest, PaymentPeriodComesFromTheSlipOnRecord) {
    using Period = std::optional<LONG>;  // nullopt: that slip is not on record
    struct Case {
        Period esr, red, qr;
        std::optional<std::string> written;
    };
    // Zero and negative periods leave the attribute out. In the last row both 20 and 45 days are
    // on record, and the QR bill decides. The text is an ISO 8601 duration, so 30 days read P30D.
    const Case cases[] = {
        {0, {}, {}, std::nullopt},
        {-5, {}, {}, std::nullopt},
        {30, {}, {}, "P30D"},
        {{}, 10, {}, "P10D"},
        {20, {}, 45, "P45D"},  // the QR bill is looked at last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written.value_or("none"));
        r->esr.bPresent = c.esr.has_value();
        // A slip that is not on record gets a period of 0, so nothing from the previous case
        // remains in it.
        r->esr.lPaymentPeriod = c.esr.value_or(0);
        r->esrRed.bPresent = c.red.has_value();
        r->esrRed.lPaymentPeriod = c.red.value_or(0);
        r->esrQR.bPresent = c.qr.has_value();
        r->esrQR.lPaymentPeriod = c.qr.value_or(0);
        const Written w = WriteTiers();
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.written, w.Value("//invoice:tiers_garant/@payment_period"));
    }
}

// ================================================================== identifiers and placeholders

TEST_F(Xml450PartiesTest, DebitorWithoutAThirteenCharacterGlnGetsThePlaceholderAlsoInTheRequest) {
    struct Case {
        const wchar_t* given;
        const char* written;
    };
    // Values of 0, 12, 14 and 13 characters: one too few or too many is replaced, and the one with
    // exactly 13 is kept.
    const Case cases[] = {
        {L"", "2099999999998"},
        {L"760100000001", "2099999999998"},
        {L"76010000000189", "2099999999998"},
        {L"7601000000018", "7601000000018"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        // Has to be set anew for each case, because the write before it may have left the
        // placeholder in the request.
        r->debitor.bstrEAN = c.given;
        const Written w = WriteTiers();
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.written, w.Value("//invoice:debitor/@ean_party"));
        // The request must hold the same GLN as the document, so that whoever reads the debitor
        // from the request afterwards sees the number that was sent.
        EXPECT_EQ(CBstr::FromUtf8(c.written).str(), r->debitor.bstrEAN.str());
    }
}

TEST_F(Xml450PartiesTest, PartyIdentifierAttributesInOrderWithTheProviderZsrPlaceholder) {
    r->biller.bstrSpecialty = L"Allgemeine Innere Medizin";
    r->biller.bstrUID = L"CHE123456789";
    r->referrer.address = Person(L"Zuweiser");
    r->referrer.bstrEAN = L"7601000000025";
    r->referrer.bstrSpecialty = L"Radiologie";
    r->employer.address = Company(L"Arbeit AG");
    r->employer.bstrEAN = L"7601000000032";
    // Longer than allowed on purpose: of the 40 digits 35 are written.
    r->employer.bstrRegNumber = std::wstring(40, L'9');
    r->insurance.address = Company(L"Kasse");
    r->insurance.bstrEAN = L"7601003000078";
    // Cleared together to show two different outcomes: the empty ZSR number of the provider is
    // replaced by G999999, while the empty specialty is left out.
    r->provider.bstrZSR = L"";
    r->provider.bstrSpecialty = L"";

    const Written w = WriteTiers();
    ASSERT_EQ(0, w.status);
    EXPECT_EQ("ean_party,zsr,specialty,uid_number", w.Attributes("//invoice:biller"));
    EXPECT_EQ("ean_party,zsr", w.Attributes("//invoice:provider"));
    EXPECT_EQ("G999999", w.Value("//invoice:provider/@zsr"));
    EXPECT_EQ("ean_party", w.Attributes("//invoice:insurance"));
    // No placeholder for the referrer's ZSR number.
    EXPECT_EQ("ean_party,specialty", w.Attributes("//invoice:referrer"));
    EXPECT_EQ("ean_party,reg_number", w.Attributes("//invoice:employer"));
    EXPECT_EQ(std::string(35, '9'), w.Value("//invoice:employer/@reg_number"));
    EXPECT_EQ("", w.Attributes("//invoice:guarantor"));

    // The biller gets no placeholder for an empty ZSR number either; just the GLN remains.
    r->biller.bstrZSR = L"";
    r->biller.bstrSpecialty = L"";
    r->biller.bstrUID = L"";
    EXPECT_EQ("ean_party", WriteTiers().Attributes("//invoice:biller"));
}

TEST_F(Xml450PartiesTest, PatientGenderBirthdateAndSocialSecurityNumber) {
    struct Case {
        LONG sex;
        DATE birthdate;
        const wchar_t* ssn;
        const char* attributes;
        std::optional<std::string> ssnWritten;
    };
    // The dots of the number are removed, leaving 13 digits. A birthdate of 0 and a sex of -1 mean
    // "not given" and produce no attribute. The .75 in the last row is 18:00 on that day; it is
    // dropped, and the date is written with midnight.
    const Case cases[] = {
        {enFemale, 29221, L"756.1234.5678.97", "gender,birthdate,ssn", "7561234567897"},
        {enMale, 0, L"123", "gender", std::nullopt},  // a refused number is left out
        {-1, 29221.75, L"", "birthdate", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        r->patient.eSexType = static_cast<SexType>(c.sex);
        r->patient.dBirthdate = c.birthdate;
        r->patient.bstrSSN = c.ssn;
        const Written w = WriteTiers();
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.attributes, w.Attributes("//invoice:patient"));
        EXPECT_EQ(c.ssnWritten, w.Value("//invoice:patient/@ssn"));
        // A birthdate of 0 has no attribute to compare; its absence is covered by the list of
        // attribute names above.
        if (c.birthdate != 0) {
            EXPECT_EQ("1980-01-01T00:00:00", w.Value("//invoice:patient/@birthdate"));
        }
        if (c.sex == enFemale) {
            EXPECT_EQ("female", w.Value("//invoice:patient/@gender"));
        } else if (c.sex == enMale) {
            EXPECT_EQ("male", w.Value("//invoice:patient/@gender"));
        }
    }
}

// A required party without address stops the tiers element there with error
// 505; nothing after it is written.
TEST_F(Xml450PartiesTest, MissingRequiredPartyStopsWith505NamingItsLabelAndMethod) {
    struct Case {
        std::function<void(CGeneralInvoiceRequest&)> clear;
        const wchar_t* label;
        const wchar_t* method;
        // The children already written when the writer stops, which shows that each party is
        // checked only when its turn comes.
        const char* written;
    };
    // The payant row clears nothing: FillInvoice gives no insurance, and only the mode makes it
    // required. In the last row the sex alone counts as data for the insured, so the missing
    // address is an error there and not a reason to skip the party.
    const Case cases[] = {
        {[](CGeneralInvoiceRequest& q) { q.biller.address.Clear(); }, L"'Rechnungssteller'", L"'SetBiller'", ""},
        {[](CGeneralInvoiceRequest& q) { q.debitor.address.Clear(); }, L"'Debitor'", L"'SetDebitor'", "biller"},
        {[](CGeneralInvoiceRequest& q) { q.provider.address.Clear(); }, L"'Leistungserbringer'", L"'SetProvider'",
         "biller,debitor"},
        {[](CGeneralInvoiceRequest& q) { q.tiers.eTiersMode = enTiersPayant; }, L"'Versicherung'",
         L"'SetInsurance'", "biller,debitor,provider"},
        {[](CGeneralInvoiceRequest& q) { q.patient.address.Clear(); }, L"'Patient'", L"'SetPatient'",
         "biller,debitor,provider"},
        {[](CGeneralInvoiceRequest& q) {
             q.hospital.eTreatmentType = enStationary;
             q.insured.eSexType = enFemale;
         },
         L"'Versicherter'", L"'SetInsured'", "biller,debitor,provider,patient"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.label)));
        r->Reset();
        FillInvoice();
        c.clear(*r);
        const Written w = WriteTiers();
        EXPECT_EQ(505 + 513, w.status);
        // Read from the request after the case has changed it, since one of the cases switches the
        // mode and with it the element name.
        const char* element = r->tiers.eTiersMode == enTiersPayant ? "//invoice:tiers_payant" : "//invoice:tiers_garant";
        EXPECT_EQ(c.written, w.Children(element));
        const std::wstring abort = ManagerAbortText();
        EXPECT_NE(std::wstring::npos, abort.find(c.label)) << abort;
        EXPECT_NE(std::wstring::npos, abort.find(c.method)) << abort;
    }
}

// ================================================================== party addresses

TEST_F(Xml450PartiesTest, PersonAndCompanyNamesWithSubaddressing) {
    // The required parties take one form each: a person without given name, a company without
    // department and a company with department and subaddressing.
    r->biller.address = Person(L"Muster", L"");
    r->biller.address.bstrSalutation = L"Herr";
    r->biller.address.bstrSubaddressing = L"c/o Praxis";
    r->provider.address = Company(L"Praxis am See");
    r->debitor.address = Company(std::wstring(40, L'c').c_str(), L"Abteilung");
    r->debitor.address.bstrSubaddressing = L"Postfach";

    const Written w = WriteTiers();
    ASSERT_EQ(0, w.status);
    EXPECT_EQ("person", w.Children("//invoice:biller"));
    EXPECT_EQ("salutation", w.Attributes("//invoice:biller/invoice:person"));
    EXPECT_EQ("familyname,givenname,subaddressing,postal", w.Children("//invoice:biller/invoice:person"));
    // An empty given name still yields the element, filled with one blank.
    EXPECT_EQ(" ", w.Value("//invoice:biller//invoice:givenname"));
    EXPECT_EQ("companyname,postal", w.Children("//invoice:provider/invoice:company"));
    EXPECT_EQ("companyname,department,subaddressing,postal", w.Children("//invoice:debitor/invoice:company"));
    // Forty characters go in, and the name is cut after 35, as on a slip.
    EXPECT_EQ(std::string(35, 'c'), w.Value("//invoice:debitor//invoice:companyname"));
}

TEST_F(Xml450PartiesTest, PartyPostalAddressCodesAndZip) {
    struct Case {
        const wchar_t *street, *poBox, *zip, *state, *country;
        const char* children;
        const char* zipAttributes;
        const char* zipText;
    };
    // Unlike on a slip, post box and street are both written here, the state code appears, and
    // Switzerland is left out instead of being written as CH. An empty zip becomes a dot in this
    // place too.
    const Case cases[] = {
        {L"Weg 1", L"Postfach 3", L"8000", L"ZH", L"DE", "pobox,street,zip,city", "statecode,countrycode", "8000"},
        {L"", L"", L"", L"", L"CH", "zip,city", "", "."},  // only a city
        // Every code in its one form: "ch" is Switzerland, left out; "aut" is AT.
        {L"Weg 1", L"", L"8000", L"", L"ch", "street,zip,city", "", "8000"},
        {L"Weg 1", L"", L"8000", L"", L"aut", "street,zip,city", "countrycode", "8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children);
        // A reference into the request, so the changes reach the writer. The city is not touched
        // and therefore appears in every row.
        AddressRecord& a = r->patient.address;
        a.bstrStreet = c.street;
        a.bstrPoBox = c.poBox;
        a.bstrZip = c.zip;
        a.bstrStateCode = c.state;
        a.bstrCountryCode = c.country;
        const Written w = WriteTiers();
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.children, w.Children("//invoice:patient/invoice:person/invoice:postal"));
        EXPECT_EQ(c.zipAttributes, w.Attributes("//invoice:patient//invoice:zip"));
        EXPECT_EQ(c.zipText, w.Value("//invoice:patient//invoice:zip"));
    }
}

TEST_F(Xml450PartiesTest, TelecomNeedsAPhoneAndOnlineNeedsAnEMail) {
    struct Case {
        std::vector<PhoneRecord> phones;
        PhoneRecord fax;
        const wchar_t *email, *url;
        const char* personChildren;
        const char* telecom;
        const char* online;
    };
    const Case cases[] = {
        {{}, Phone(L"765 43 21"), L"a@b.c", L"https://x.ch", "familyname,givenname,postal", "", ""},
        {{Phone(L""), Phone(L"1234", L"030", L"49")}, Phone(L""), L"", L"",
         "familyname,givenname,postal,telecom", "phone", ""},
        {{Phone(L"123 45 67", L"044", L"+41")}, Phone(L"765 43 21", L"044"), L"eva@example.ch", L"",
         "familyname,givenname,postal,telecom,online", "phone,fax", "email"},
        {{}, PhoneRecord(), L"eva@example.ch", L"https://example.ch", "familyname,givenname,postal,online", "",
         "email,url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.personChildren);
        AddressRecord& a = r->patient.address;
        a.phones = c.phones;
        a.fax = c.fax;
        a.bstrEMail = c.email;
        a.bstrUrl = c.url;
        const Written w = WriteTiers();
        ASSERT_EQ(0, w.status);
        EXPECT_EQ(c.personChildren, w.Children("//invoice:patient/invoice:person"));
        EXPECT_EQ(c.telecom, w.Children("//invoice:patient//invoice:telecom"));
        EXPECT_EQ(c.online, w.Children("//invoice:patient//invoice:online"));
    }
    // The phone text form: international part, local code without its 0, number.
    r->patient.address.phones = {Phone(L"1234", L"030", L"49"), Phone(L"123 45 67", L"044", L"0041")};
    // The local 030 loses its zero after +49. The code 0041 is Switzerland, so that number is
    // written in its national form, without a country code and with the zero of 044 kept.
    const Written w = WriteTiers();
    EXPECT_EQ("+49 30 1234", w.Value("//invoice:patient//invoice:phone[1]"));
    EXPECT_EQ("044 123 45 67", w.Value("//invoice:patient//invoice:phone[2]"));
}

TEST_F(Xml450PartiesTest, CardsFollowThePersonOfPatientAndInsured) {
    r->card.bPresent = true;
    r->card.bstrCardID = L"80756012340000000001";
    r->card.dExpiryDate = 0;  // left out
    // The fraction is a time of day and must not reach the document: 45292.4 is written as
    // 2024-01-01 at midnight.
    r->card.dValidationDate = 45292.4;
    r->card.bstrValidationID = L"V-1";
    r->insuredCard.bPresent = true;
    r->insuredCard.bstrCardID = L"INS-1";
    r->insuredCard.dExpiryDate = 47483;
    // The insured is complete from the start, so that the treatment type alone decides below
    // whether insured and card are written.
    r->insured.address = Person(L"Versichert");
    r->insured.eSexType = enMale;
    r->insured.dBirthdate = 20000;

    r->hospital.eTreatmentType = enAmbulatory;
    Written w = WriteTiers();
    ASSERT_EQ(0, w.status);
    EXPECT_EQ("person,card", w.Children("//invoice:patient"));
    // The expiry date of 0 and the validation server, which was not set, are both missing from the
    // list, and the remaining attributes keep their order.
    EXPECT_EQ("card_id,validation_date,validation_id", w.Attributes("//invoice:patient/invoice:card"));
    EXPECT_EQ("2024-01-01T00:00:00", w.Value("//invoice:patient/invoice:card/@validation_date"));
    // The insured's card only with the insured.
    EXPECT_EQ(0u, w.Count("//invoice:insured"));

    r->hospital.eTreatmentType = enStationary;
    w = WriteTiers();
    ASSERT_EQ(0, w.status);
    EXPECT_EQ("person,card", w.Children("//invoice:insured"));
    EXPECT_EQ("INS-1", w.Value("//invoice:insured/invoice:card/@card_id"));
    EXPECT_EQ("2029-12-31T00:00:00", w.Value("//invoice:insured/invoice:card/@expiry_date"));
    // The guarantor has the patient's address but does not take over the card.
    EXPECT_EQ(0u, w.Count("//invoice:guarantor/invoice:card"));

    // Without a card: none.
    r->card.Clear();
    // Only the patient's card was removed, so the person element has to remain on its own.
    EXPECT_EQ("person", WriteTiers().Children("//invoice:patient"));
}

}  // namespace
