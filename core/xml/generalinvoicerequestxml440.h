// CGeneralInvoiceRequestXml440: the request writer of generalInvoiceRequest
// 4.40 and, with the target version 430, of 4.30. It turns an Invoice into
// the text of a document of that version and proves
// it valid against the published schema of the version before it hands the text
// back.
//
// One writer serves one generation call: the manager constructs it as a local
// object, calls GenerateXML once with a context of the target version (440 or
// 430) and destroys it. The writer changes nothing in the invoice that a client can
// read back (no debitor placeholder, no "unkown" instructions); only the label
// and method name stored with each address before it is written.
//
// The older documents differ from the 4.50 document in a limited number of
// places, so this writer is built on the 4.50 writer: it keeps that writer's
// fields and element-function convention (see generalinvoicerequestxml450.h)
// and calls its element functions wherever the element and everything below it
// is the same in 4.40 and 4.30 (prolog, balance and VAT, slip postal address,
// party postal address, telecom and online, diagnoses, the 4.40 grouper, BfS
// and case-detail records, the service attributes, the drug extension). The
// functions declared here replace those that differ; the 4.50 writer's own
// functions never call them, so a replaced function is only reached through
// this writer's own parents. Two exceptions: the body (WriteBody) and the
// envelope form (Envelope, SourceName) are virtual, so that the shared
// processing, payload, credit, invoice and reminder write this version's form
// and the payload holds this writer's body.
//
// Where the target version matters:
//   430 only  "request_patient_id" of "invoice:invoice"; the red slip's post
//             account cut to the 4.30 form; "admission_type" and
//             "discharge_type" of "invoice:stationary" as attributes; a DRG
//             service of tariff code 12 written as "invoice:record_other"
//   440 only  "uid_number" of the biller; "invoice:insured"; "apid" and "acid"
//             of the treatment; "do_cost_assessment", the grouper, BfS and
//             case-detail records of "invoice:stationary"; the DRG split into
//             "external_factor" and "cost_fraction" and the DRG dates
#pragma once

#include "xml/generalinvoicerequestxml450.h"

#include <string>

class CGeneralInvoiceRequestXml440 : private CGeneralInvoiceRequestXml450 {
public:
    using XmlDocument = rechnova::xml::XmlDocument;

    // The two target versions.
    static constexpr LONG kVersion440 = 440;
    static constexpr LONG kVersion430 = 430;
    // The source name under which the element functions record exceptions.
    static constexpr const char* kSourceName = "GeneralInvoiceRequestXml440";
    // The position that error 501 names, for both target versions.
    static constexpr const wchar_t* kDocumentPosition = L"-440";

    using CGeneralInvoiceRequestXml450::kEmptyTextValidationError;
    using CGeneralInvoiceRequestXml450::kInvoiceNamespace;

    CGeneralInvoiceRequestXml440();
    ~CGeneralInvoiceRequestXml440() override;
    CGeneralInvoiceRequestXml440(const CGeneralInvoiceRequestXml440&) = delete;
    CGeneralInvoiceRequestXml440& operator=(const CGeneralInvoiceRequestXml440&) = delete;

    // ================================================================ frame (xml440_frame.cpp)
    // Builds, validates and returns the document of the invoice in
    // the target version 440 or 430. Outputs as the 4.50 writer's GenerateXML:
    //   timestamp        0 at the start; the request timestamp once the tree was
    //                    built (also after a failed validation or a caught
    //                    exception), except for the empty-text failure
    //   xml              empty at the start; the validated text, beginning with
    //                    <?xml version="1.0" encoding="UTF-8" standalone="no"?>
    //   validationError  0 at the start; 1 when an element function failed; the
    //                    parse error code of the validating reload (0 valid);
    //                    -4242 when everything worked but the text is empty
    // No MIME check of the attached documents. Result 0, or: E_INVALIDARG (a
    // target version other than 440 and 430; nothing is done), 1016 (schema
    // file missing or refused), 1014 (no document, POS -440), 1222 (an element
    // function failed with E_FAIL, e.g. no payment slip or a QR-bill on
    // record), another element function's status (1018 for a missing
    // mandatory block), the load result of a document that is not valid (1;
    // the abort text is the parse-error text, its copy is saved as
    // "<tick>_error.xml" in the working folder), 626 (empty text), or the
    // status of a caught exception.
    [[nodiscard]] LONG GenerateXML(Invoice& invoice, const InvoiceContext& context, LONG& lTimestamp, std::string& xml,
                     LONG& lValidationError);

    // The root element "invoice:request" with the nine attributes of the 4.50
    // root ("xsi:schemaLocation" names this version's schema file), then the
    // shared processing and payload.
    using CGeneralInvoiceRequestXml450::WriteRequest;

    // The guard of every element function of this writer (see the 4.50 writer),
    // recording under kSourceName.
    template <class Body>
    [[nodiscard]] static LONG Guarded(rechnova::core::FrameSite site, Body&& body) noexcept {
        return GuardedAs(kSourceName, site, std::forward<Body>(body));
    }

    // ================================================================ envelope (xml440_envelope.cpp)
    // The 4.50 processing ("print_patient_copy", no instructions), payload
    // ("credit_advice" for a credit advice), credit, invoice and reminder (their
    // timestamps unclamped), in the form that Envelope gives.
    using CGeneralInvoiceRequestXml450::WriteCredit;
    using CGeneralInvoiceRequestXml450::WriteInvoice;
    using CGeneralInvoiceRequestXml450::WritePayload;
    using CGeneralInvoiceRequestXml450::WriteProcessing;
    using CGeneralInvoiceRequestXml450::WriteReminder;
    // The body: prolog, remark, balance, payment slip, tiers, law, treatment,
    // services, documents.
    [[nodiscard]] LONG WriteBody(XmlDocument& doc, XmlElement* payload) override;
    // "invoice:documents" as in 4.50, each "invoice:document" without "title".
    [[nodiscard]] LONG WriteDocuments(XmlDocument& doc, XmlElement* body);
    using CGeneralInvoiceRequestXml450::WriteDependsOn;
    using CGeneralInvoiceRequestXml450::WriteDependsOnList;
    using CGeneralInvoiceRequestXml450::WriteGenerator;
    using CGeneralInvoiceRequestXml450::WritePackage;
    using CGeneralInvoiceRequestXml450::WriteProlog;

    // ================================================================ balance, VAT and payment slips (xml440_balance.cpp)
    // "invoice:balance" in the body; "amount_prepaid" under either tiers mode.
    [[nodiscard]] LONG WriteBalance(XmlDocument& doc, XmlElement* body);
    using CGeneralInvoiceRequestXml450::WriteVat;
    using CGeneralInvoiceRequestXml450::WriteVatRate;
    // "invoice:esr9" or "invoice:esr5" with the bank; no creditor.
    [[nodiscard]] LONG WriteEsr(XmlDocument& doc, XmlElement* body);
    // "invoice:esrRed" with the bank and the payment reasons; no creditor; the
    // 4.30 form of the post account.
    [[nodiscard]] LONG WriteEsrRed(XmlDocument& doc, XmlElement* body);
    // "invoice:bank": company name only, or person; an address type outside
    // the three known ones fails with E_FAIL (no error text).
    [[nodiscard]] LONG WriteSlipAddress(XmlDocument& doc, XmlElement* slip, const char* elementName, AddressRecord& address,
                          XmlElement* prepared);
    using CGeneralInvoiceRequestXml450::WriteSlipPostal;

    // ================================================================ tiers and parties (xml440_parties.cpp)
    // The tiers element with its payment period (ESR and red slip only) and
    // the parties; no balance.
    [[nodiscard]] LONG WriteTiers(XmlDocument& doc, XmlElement* body, TiersModeType eTiersMode);
    // Biller, provider, insurance, patient, insured (4.40), guarantor,
    // referrer, employer; no debitor.
    [[nodiscard]] LONG WriteParties(XmlDocument& doc, XmlElement* tiers);
    [[nodiscard]] LONG WritePartyAddress(XmlDocument& doc, XmlElement* tiers, const char* elementName, AddressRecord& address,
                           XmlElement* prepared);
    // "invoice:card" with "expiry_date" always (empty for an unset date).
    [[nodiscard]] LONG WriteCard(XmlDocument& doc, XmlElement* party, const CardRecord& card);
    using CGeneralInvoiceRequestXml450::WriteOnline;
    using CGeneralInvoiceRequestXml450::WritePhone;
    using CGeneralInvoiceRequestXml450::WritePostal;
    using CGeneralInvoiceRequestXml450::WriteTelecom;

    // ================================================================ law, treatment and hospital data (xml440_treatment.cpp)
    // A 4.50 law element (WriteKVG, ...) with "contract_number" last.
    using CGeneralInvoiceRequestXml450::LawWriter;
    [[nodiscard]] LONG WriteLaw(XmlDocument& doc, XmlElement* body, LawWriter writer);
    // "invoice:treatment" (no "gestation_week13", no "treatment"; "apid" and
    // "acid" in 4.40 only), then the diagnoses and the hospital stay.
    [[nodiscard]] LONG WriteTreatment(XmlDocument& doc, XmlElement* body);
    // "invoice:xtra_hospital": 4.40 as 4.50 plus "do_cost_assessment"; 4.30
    // with "admission_type" and "discharge_type" texts and no children.
    [[nodiscard]] LONG WriteXtraHospital(XmlDocument& doc, XmlElement* treatment);
    using CGeneralInvoiceRequestXml450::WriteBfSRecord;
    using CGeneralInvoiceRequestXml450::WriteCaseDetails;
    using CGeneralInvoiceRequestXml450::WriteDiagnoses;
    using CGeneralInvoiceRequestXml450::WriteGrouperRecord;

    // ================================================================ services (xml440_services.cpp)
    // "invoice:services": resets the record counter, then the extended
    // services and the six service lists (DRG, laboratory, device, drug,
    // therapy, other), each service as its list's record element.
    [[nodiscard]] LONG WriteServices(XmlDocument& doc, XmlElement* body);
    // One "invoice:record_tarmed" per extended service; no extension child.
    [[nodiscard]] LONG WriteServicesEx(XmlDocument& doc, XmlElement* services);
    // One record element per service of the list ("invoice:record_drg",
    // "invoice:record_lab", ...).
    [[nodiscard]] LONG WriteServiceList(XmlDocument& doc, XmlElement* services, ServiceListIndex list);
    // The DRG list: "cost_fraction" as the first attribute (4.40), tariff
    // code 12 as "invoice:record_other" (4.30).
    [[nodiscard]] LONG WriteDrgServiceList(XmlDocument& doc, XmlElement* services);
    using CGeneralInvoiceRequestXml450::WriteServiceAttributes;
    using CGeneralInvoiceRequestXml450::WriteXtraDrug;

private:
    bool Is430() const noexcept { return m_lTargetVersion == kVersion430; }

    EnvelopeForm Envelope() const override;
    const char* SourceName() const noexcept override { return kSourceName; }
};
