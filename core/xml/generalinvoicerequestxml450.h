// CGeneralInvoiceRequestXml450: the request writer of generalInvoiceRequest
// 4.50. It turns an Invoice (model/invoice.h) into the text of a
// 4.50 document and proves it valid against the published schema before it
// hands the text back.
//
// One writer serves one generation call: the manager constructs it as a local
// object, calls GenerateXML once with the invoice and an InvoiceContext
// (model/invoicecontext.h) and destroys it. The writer reads the invoice
// and changes only what the element functions say (empty instruction texts
// become "unkown", the debitor's placeholder GLN, the label and method name
// stored with each address before it is written).
//
// Element functions. Every WriteXxx below takes the document and the parent
// element, writes one element with its attributes in a fixed order and its
// children, and returns 0 or a failure status:
// - attributes are set in the order the element defines; siblings stand in
//   the order of their AppendChild calls;
// - a parent calls its next child only while the previous one returned 0 and
//   returns the first failure unchanged (a few parents ignore a child's result,
//   each says so);
// - a mandatory block that the client never set raises error 505 under
//   the context's key (RaiseMissingBlock) and returns its status;
// - every body runs inside Guarded: a failing DOM call throws, the exception is
//   recorded in the exception message list and the status is the last recorded
//   error code when negative, else E_FAIL.
//
//     LONG CGeneralInvoiceRequestXml450::WriteCredit(XmlDocument& doc, XmlElement* payload) {
//         return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
//             if (!m_pInvoice->credit.bCreditPresent) return 0;
//             XmlElement* credit = doc.CreateElement("invoice:credit");
//             XmlDocument::SetAttribute(credit, "request_timestamp", ClampTimestamp(...));
//             ...
//             XmlDocument::AppendChild(payload, credit);
//             return 0;
//         });
//     }
//
// Value forms (dates, amounts, numbers, cleaned texts, phones, ...) are the
// functions of xml/xmlvalueformats.h; the writer owns no copies of them.
#pragma once

#include "model/invoice.h"
#include "model/invoicecontext.h"
#include "model/invoicedata.h"
#include "xml/xmlbase.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/version.h>
#include <rechnova/com.h>
#include <rechnova/guard.h>

#include <libxml/tree.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

class CInvoiceBase;

class CGeneralInvoiceRequestXml450 {
public:
    using XmlDocument = rechnova::xml::XmlDocument;
    using XmlElement = rechnova::xml::XmlElement;

    // The invoice namespace of the published 4.50 schema and the namespaces the
    // root element declares.
    static constexpr const char* kInvoiceNamespace = "http://www.forum-datenaustausch.ch/invoice";
    static constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
    static constexpr const char* kXencNamespace = "http://www.w3.org/2001/04/xmlenc#";
    static constexpr const char* kDsNamespace = "http://www.w3.org/2000/09/xmldsig#";
    // The schema files that must lie in the module folder.
    static constexpr const char* kXencSchemaFile = "xenc-schema.xsd";
    static constexpr const char* kDsSchemaFile = "xmldsig-core-schema.xsd";
    // The source name under which the element functions record exceptions.
    static constexpr const char* kSourceName = "GeneralInvoiceRequestXml450";
    // The validation error of a run that ended with an empty text.
    static constexpr LONG kEmptyTextValidationError = -4242;
    // The generator of the written files: this library.
    static constexpr const wchar_t* kGeneratorName = L"Rechnova " RECHNOVA_CORE_VERSION_TEXT;
    static constexpr const char* kGeneratorVersionText = RECHNOVA_CORE_VERSION_TEXT;

    CGeneralInvoiceRequestXml450();
    virtual ~CGeneralInvoiceRequestXml450();
    CGeneralInvoiceRequestXml450(const CGeneralInvoiceRequestXml450&) = delete;
    CGeneralInvoiceRequestXml450& operator=(const CGeneralInvoiceRequestXml450&) = delete;

    // ================================================================ frame (xml450_frame.cpp)
    // Builds, validates and returns the document of the invoice.
    //   timestamp        0 at the start; the request timestamp once the tree was
    //                    built (also after a failed validation or a caught
    //                    exception), except for the empty-text failure
    //   xml              empty at the start; the validated text (UTF-8), beginning with
    //                    <?xml version="1.0" encoding="UTF-8" standalone="no"?>
    //   validationError  0 at the start; 1 when an element function failed; the
    //                    parse error code of the validation of the serialised
    //                    text (0 valid);
    //                    -4242 when everything worked but the text is empty
    // Result 0, or: 925 (MIME type refused), 1016 (schema file missing or
    // refused), 1014 (no document), 1017 (no declaration), 1222 (an element
    // function failed with E_FAIL), another element function's status, the
    // load result of a document that is not valid (1; its copy is saved as
    // "<tick>_error.xml" in the working folder), 626 (empty text), or the
    // status of a caught exception.
    // The invoice is read (and changed only where the element functions say);
    // errors go to the context's sink; the context's target version decides
    // the schema.
    [[nodiscard]] LONG GenerateXML(Invoice& invoice, const InvoiceContext& context, LONG& lTimestamp, std::string& xml,
                     LONG& lValidationError);

    // The root element "invoice:request" with its nine attributes, then the
    // processing and payload elements. The parent is the document itself.
    [[nodiscard]] LONG WriteRequest(XmlDocument& doc, const std::string& schemaFileName);

    // The MIME check of the attached documents (before anything is built).
    [[nodiscard]] LONG CheckMimeTypes();

    // Raises error 505 under the context's key: %1 the block, %2 the method that sets it.
    [[nodiscard]] LONG RaiseMissingBlock(const wchar_t* block, const wchar_t* method);

    // The guard of every element function: runs the body, records an escaping
    // exception under kSourceName and answers its status.
    template <class Body>
    [[nodiscard]] static LONG Guarded(rechnova::core::FrameSite site, Body&& body) noexcept {
        return GuardedAs(kSourceName, site, std::forward<Body>(body));
    }
    // The same guard recording under another source name (the older writers
    // record under their own).
    template <class Body>
    [[nodiscard]] static LONG GuardedAs(const char* source, rechnova::core::FrameSite site, Body&& body) noexcept {
        return rechnova::core::Guarded(source, site, std::forward<Body>(body));
    }

    // ================================================================ envelope (xml450_envelope.cpp)
    // The processing, payload, credit, invoice and reminder (and WriteRequest)
    // serve the older versions too, in the form that Envelope() gives; they
    // record exceptions under SourceName().
    [[nodiscard]] LONG WriteProcessing(XmlDocument& doc, XmlElement* root);
    // Its result is not looked at by WriteProcessing.
    [[nodiscard]] LONG WriteInstructions(XmlDocument& doc, XmlElement* instructions);
    // The payload with credit, invoice, reminder and the writer's own body.
    [[nodiscard]] LONG WritePayload(XmlDocument& doc, XmlElement* root);
    [[nodiscard]] LONG WriteCredit(XmlDocument& doc, XmlElement* payload);
    [[nodiscard]] LONG WriteInvoice(XmlDocument& doc, XmlElement* payload);
    [[nodiscard]] LONG WriteReminder(XmlDocument& doc, XmlElement* payload);
    // The body: prolog, remark, tiers, payment slip, law, treatment, services,
    // documents. The older writer has its own (another order).
    [[nodiscard]] virtual LONG WriteBody(XmlDocument& doc, XmlElement* payload);
    [[nodiscard]] LONG WriteProlog(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WritePackage(XmlDocument& doc, XmlElement* prolog);
    [[nodiscard]] LONG WriteGenerator(XmlDocument& doc, XmlElement* prolog);
    [[nodiscard]] LONG WriteDependsOnList(XmlDocument& doc, XmlElement* generator);
    [[nodiscard]] LONG WriteDependsOn(XmlDocument& doc, XmlElement* generator, const CBstr& name, const CBstr& copyright,
                        const CBstr& description, LONG lVersion, LONG lID);
    // "invoice:documents", the body's last child: one "invoice:document" per
    // attached document ("filename", "mimeType", "title") with the URL of a
    // URL document or, for a file document, the placeholder of its position,
    // which the merge replaces by the document's base64 text. Nothing for an
    // empty list. Error 250 for a file document past the positions that a
    // placeholder can name.
    [[nodiscard]] LONG WriteDocuments(XmlDocument& doc, XmlElement* body);

    // ================================================================ balance, VAT and payment slips (xml450_balance.cpp)
    [[nodiscard]] LONG WriteBalance(XmlDocument& doc, XmlElement* tiers, bool bPrepaidAllowed);
    [[nodiscard]] LONG WriteVat(XmlDocument& doc, XmlElement* balance);
    [[nodiscard]] LONG WriteVatRate(XmlDocument& doc, XmlElement* vat, const VatRateEntry& entry);
    // "invoice:esr9" or "invoice:esr5", chosen by the EsrType.
    [[nodiscard]] LONG WriteEsr(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WriteEsrRed(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WriteEsrQR(XmlDocument& doc, XmlElement* body);
    // "invoice:bank" or "invoice:creditor"; error 505 when the address has no
    // type, with the label and method name that the slip function stored in
    // the address just before. `prepared` may be null.
    [[nodiscard]] LONG WriteSlipAddress(XmlDocument& doc, XmlElement* slip, const char* elementName, AddressRecord& address,
                          XmlElement* prepared);
    [[nodiscard]] LONG WriteSlipPostal(XmlDocument& doc, XmlElement* personOrCompany, bool bCreditor, const AddressRecord& address);

    // ================================================================ tiers and parties (xml450_parties.cpp)
    // "invoice:tiers_garant" or "invoice:tiers_payant" with payment period,
    // parties and balance.
    [[nodiscard]] LONG WriteTiers(XmlDocument& doc, XmlElement* body, TiersModeType eTiersMode);
    [[nodiscard]] LONG WriteParties(XmlDocument& doc, XmlElement* tiers);
    // Appends the party element (`prepared`, or a new one named `elementName`
    // when null) to the tiers element and fills it; error 505 when the address
    // has no type (label and method name taken from the address record).
    [[nodiscard]] LONG WritePartyAddress(XmlDocument& doc, XmlElement* tiers, const char* elementName, AddressRecord& address,
                           XmlElement* prepared);
    [[nodiscard]] LONG WritePostal(XmlDocument& doc, XmlElement* personOrCompany, const AddressRecord& address);
    [[nodiscard]] LONG WriteTelecom(XmlDocument& doc, XmlElement* personOrCompany, const AddressRecord& address);
    // "invoice:phone" or "invoice:fax".
    [[nodiscard]] LONG WritePhone(XmlDocument& doc, XmlElement* telecom, const char* elementName, const PhoneRecord& phone);
    [[nodiscard]] LONG WriteOnline(XmlDocument& doc, XmlElement* personOrCompany, const AddressRecord& address);
    [[nodiscard]] LONG WriteCard(XmlDocument& doc, XmlElement* party, const CardRecord& card);

    // ================================================================ law, treatment and hospital data (xml450_treatment.cpp)
    // The six law elements; WriteBody picks one by the law type.
    [[nodiscard]] LONG WriteKVG(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WriteUVG(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WriteMVG(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WriteIVG(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WriteVVG(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WriteORG(XmlDocument& doc, XmlElement* body);
    // One of the six law functions, and the one of a law type (null for none).
    using LawWriter = LONG (CGeneralInvoiceRequestXml450::*)(XmlDocument&, XmlElement*);
    static LawWriter LawWriterOf(LawType eLawType);
    // The law element through the law function; the older writer adds the
    // contract number.
    [[nodiscard]] LONG WriteLaw(XmlDocument& doc, XmlElement* body, LawWriter writer) { return (this->*writer)(doc, body); }
    // "invoice:treatment", then the diagnoses and the hospital stay.
    [[nodiscard]] LONG WriteTreatment(XmlDocument& doc, XmlElement* body);
    [[nodiscard]] LONG WriteDiagnoses(XmlDocument& doc, XmlElement* treatment);
    [[nodiscard]] LONG WriteXtraHospital(XmlDocument& doc, XmlElement* treatment);
    // Slot 0 admission type, 1 discharge type, 2 provider type.
    [[nodiscard]] LONG WriteGrouperRecord(XmlDocument& doc, XmlElement* stationary, int slot);
    // Slot 0 residence before admission, 1 admission type, 2 decision for
    // discharge, 3 residence after discharge.
    [[nodiscard]] LONG WriteBfSRecord(XmlDocument& doc, XmlElement* stationary, int slot);
    [[nodiscard]] LONG WriteCaseDetails(XmlDocument& doc, XmlElement* stationary);

    // ================================================================ services (xml450_services.cpp)
    // "invoice:services": resets the record counter, then the extended services
    // and the six service lists (DRG, laboratory, device, drug, therapy, other).
    [[nodiscard]] LONG WriteServices(XmlDocument& doc, XmlElement* body);
    // 0 when every extended service's tariff is of list code 1003 and no
    // other service's is; else error 420 or 422 for the first that is not,
    // the texts the reader raises for such a file.
    [[nodiscard]] LONG CheckServiceKinds();
    // 0 when every service's "provider_id" and "responsible_id" is of the form
    // 4.50 holds (13 digits); else error 425 for the first that holds a ZSR
    // number, which only 4.40 and 4.30 take there (a file of those versions).
    [[nodiscard]] LONG CheckServiceIds();
    [[nodiscard]] LONG WriteServicesEx(XmlDocument& doc, XmlElement* services);
    [[nodiscard]] LONG WriteXtraServiceEx(XmlDocument& doc, XmlElement* serviceEx, const ServiceExRecord& service);
    // One "invoice:service" per entry of the list.
    [[nodiscard]] LONG WriteServiceList(XmlDocument& doc, XmlElement* services, ServiceListIndex list);
    // The attributes of one "invoice:service" from the values to write (sign
    // moved, DRG factor and dates applied).
    [[nodiscard]] LONG WriteServiceAttributes(XmlElement* service, const ServiceRecord& written);
    [[nodiscard]] LONG WriteXtraDrg(XmlDocument& doc, XmlElement* service, double dCostFraction);
    [[nodiscard]] LONG WriteXtraDrug(XmlDocument& doc, XmlElement* service, const ServiceRecord& record);

protected:
    // ---------------------------------------------------------------- shared with the older writers
    // The parts that the 4.40/4.30 writer writes as this one does. None of them
    // guards itself: each runs inside the guard of the element function that
    // calls it, so a failing DOM call throws to that function.

    // Where the envelope of the older versions differs.
    struct EnvelopeForm {
        // The copy to the guarantor (the patient's copy in the older versions).
        const char* guarantorCopyAttribute = "print_copy_to_guarantor";
        bool bInstructions = true;              // "invoice:instructions"
        bool bCreditAdvice = false;             // "credit_advice" of the payload
        bool bClampTimestamps = true;           // request timestamps clamped to the schema's range
        // "reminder_text" left out when its cleaned text is empty (else only
        // when the given text is).
        bool bReminderTextCleaned = false;
        bool bRequestPatientId = false;         // "request_patient_id" of the invoice
    };
    // The envelope form and the source name of the writer.
    virtual EnvelopeForm Envelope() const { return EnvelopeForm{}; }
    virtual const char* SourceName() const noexcept { return kSourceName; }

    // The law element that the law type names, written through the writer's
    // own WriteLaw (error 505 without a law), then the treatment, the services and,
    // unless they are left out, the documents: the end of every version's body.
    template <class Writer>
    [[nodiscard]] LONG WriteBodyEnd(Writer& writer, XmlDocument& doc, XmlElement* body);

    // The documents element of either writer; the older versions carry no
    // "title" (bWithTitle false).
    [[nodiscard]] LONG WriteDocumentsElement(XmlDocument& doc, XmlElement* body, bool bWithTitle);

    // The transport element of the processing: from, to, and the intermediates
    // as "invoice:via" entries.
    void WriteTransport(XmlDocument& doc, XmlElement* processing);
    // The body element with its role title, role and place, appended to the
    // payload, followed by the prolog and the remark; `body` receives the element.
    [[nodiscard]] LONG WriteBodyStart(XmlDocument& doc, XmlElement* payload, XmlElement*& body);
    // A credit, invoice or reminder element with its timestamp, date and id;
    // the caller adds the rest and appends it.
    static XmlElement* CreateRequestReference(XmlDocument& doc, const char* elementName, LONG lTimestamp, DATE dDate,
                                           const CBstr& id);

    // Frame (xml450_frame.cpp).
    // The start of GenerateXML: clears the outputs and binds the invoice and
    // the context; false without an error sink.
    bool BeginGeneration(Invoice& invoice, const InvoiceContext& context, LONG& lTimestamp, std::string& xml,
                         LONG& lValidationError);
    // Binds the invoice, the context (its sink, key and target version) and
    // resets the record counter.
    void Bind(Invoice& invoice, const InvoiceContext& context);
    // Checks the schema files of the target version in the module folder and
    // adds the request schema (error 503 for the first one missing or
    // refused); `schemaFileName` receives the name of the request schema.
    [[nodiscard]] LONG AddRequestSchema(std::string& schemaFileName);
    // GenerateXML after BeginGeneration: schemas, document, WriteRequest,
    // serialisation, validation, the handed-back text. `documentPosition` is
    // the insert of error 1014. The older form (bOlderForm) checks no MIME
    // types, records no failed serialisation, records the parse-error text of
    // an invalid document as it stands (also empty) and leaves an empty error
    // file in place.
    [[nodiscard]] LONG GenerateDocument(LONG& lTimestamp, std::string& xml, LONG& lValidationError,
                                        const wchar_t* documentPosition, bool bOlderForm);
    // The frame's answer to WriteRequest's result: 709 for E_FAIL, another
    // failure unchanged, each with the validation error 1; 0 for 0.
    [[nodiscard]] LONG WrittenStatus(LONG written, LONG& lValidationError);
    // Hands the validated text back with its declaration completed; error 113
    // (validation error -4242, `built` cleared) when it came out empty.
    [[nodiscard]] LONG HandBackText(std::string& text, std::string& xml, LONG& lValidationError, bool& built);
    // The root element "invoice:request" with its nine attributes, appended
    // to the document.
    XmlElement* AppendRootElement(XmlDocument& doc, const std::string& schemaFileName);
    // Error 505 for an address that is missing, with the label and method
    // name stored in it.
    [[nodiscard]] LONG RaiseMissingAddress(const AddressRecord& address);

    // Longest text of a name, postal line and payment reason line.
    static constexpr LONG kLineLength = 35;
    // Payment reason lines of a red slip.
    static constexpr int kRedSlipReasons = 3;

    // Balance and payment slips (xml450_balance.cpp).
    // The ESR slip element of the EsrType with its attributes, appended to
    // the body; null (nothing appended) for a type that has no ESR slip.
    XmlElement* AppendEsrSlip(XmlDocument& doc, XmlElement* body);
    // The red slip element with its attributes, appended to the body;
    // `postAccount` is written when the request has one.
    XmlElement* AppendEsrRedSlip(XmlDocument& doc, XmlElement* body, std::wstring_view postAccount);
    // The payment reasons: the remarks cut into consecutive lines of at most
    // 35 characters (line breaks counted), at most `limit` lines.
    static void AppendPaymentReasons(XmlDocument& doc, XmlElement* slip, std::wstring_view remarks, int limit);
    // The slip address element (`prepared`, or a new one named `elementName`)
    // appended to the slip and filled; error 505 when the address has no type.
    // The older form (bOlderForm): an address type outside the known ones fails
    // with E_FAIL (no error text), no department, and as only banks come there,
    // no street and no PO box.
    [[nodiscard]] LONG WriteSlipAddressElement(XmlDocument& doc, XmlElement* slip, const char* elementName,
                                               AddressRecord& address, XmlElement* prepared, bool bOlderForm);
    // The bank of a payment slip when it has one, labelled for error 505 with
    // the method name and written by the writer's own slip address function.
    template <class Writer>
    [[nodiscard]] LONG WriteSlipBank(Writer& writer, XmlDocument& doc, XmlElement* slip, AddressRecord& bank,
                                     const wchar_t* method) {
        if (bank.eAddressType == enAddressUndefined) return 0;
        LabelAddress(*m_pCommon, bank, kLabelBank, method);
        return writer.WriteSlipAddress(doc, slip, "invoice:bank", bank, nullptr);
    }

    // Tiers and parties (xml450_parties.cpp).
    // Where the parties of the older versions differ.
    struct PartyForm {
        bool bUidNumber = true;          // the biller's "uid_number"
        bool bDebitor = true;            // "invoice:debitor"
        bool bInsured = true;            // "invoice:insured"
        bool bCardExpiryAlways = false;  // "expiry_date" of a card also when unset
    };
    // The tiers element with its payment period (of the QR-bill too when
    // bQRPeriod), appended to the body; null for another tiers mode.
    XmlElement* AppendTiersElement(XmlDocument& doc, XmlElement* body, TiersModeType eTiersMode, bool bQRPeriod);
    [[nodiscard]] LONG WritePartiesElement(XmlDocument& doc, XmlElement* tiers, const PartyForm& form);
    [[nodiscard]] LONG WritePartyAddressElement(XmlDocument& doc, XmlElement* tiers, const char* elementName, AddressRecord& address,
                                  XmlElement* prepared, bool bCardExpiryAlways);
    static void WriteCardElement(XmlDocument& doc, XmlElement* party, const CardRecord& card, bool bExpiryAlways);
    // "invoice:company" (company name, and the department when bDepartment)
    // or "invoice:person" by the address type, appended to `parent`.
    static XmlElement* AppendNameElement(XmlDocument& doc, XmlElement* parent, const AddressRecord& address,
                                      bool bDepartment);
    // A child element with a text, appended to `parent`.
    static void AppendTextElement(XmlDocument& doc, XmlElement* parent, const char* name, std::wstring_view text);
    // The label (in the common object's language) and the method name that
    // error 505 quotes when the address turns out to be missing.
    static void LabelAddress(CInvoiceBase& common, AddressRecord& address, LONG lLabelId, const wchar_t* method);

    // Treatment (xml450_treatment.cpp).
    // "invoice:treatment" with its attributes, appended to the body;
    // "gestation_week13" and "treatment" with bGestationAndType, "apid" and
    // "acid" with bCaseIds.
    XmlElement* AppendTreatmentElement(XmlDocument& doc, XmlElement* body, bool bGestationAndType, bool bCaseIds);
    // "invoice:stationary" or "invoice:ambulatory" with the attributes of the
    // stay, not yet appended.
    XmlElement* CreateStayElement(XmlDocument& doc, bool bStationary);

    // Services (xml450_services.cpp).
    // "invoice:services" appended to the body: resets the record counter, then
    // the extended services (when there are any) and the per-tariff lists with
    // entries in their order, each through the given writer, up to the first
    // failure.
    [[nodiscard]] LONG WriteServicesElement(XmlDocument& doc, XmlElement* body,
                              const std::function<LONG(XmlElement* services)>& writeServicesEx,
                              const std::function<LONG(XmlElement* services, ServiceListIndex list)>& writeServiceList);

    rechnova::xml::XmlBase m_xmlBase;               // schema cache and parse-error record
    const InvoiceContext* m_pContext = nullptr;     // not owned; for this generation call
    const void* m_pKey = nullptr;                   // the context's key of the abort information
    Invoice* m_pInvoice = nullptr;                  // not owned; the only source of invoice data
    CInvoiceBase* m_pCommon = nullptr;              // not owned; the context's error sink
    LONG m_lRecordCounter = 0;                      // "record_id" of the services
    rechnova::xml::NumberFields m_numbers;          // the numbers written, the first unwritable one
    LONG m_lTargetVersion = 0;                      // 450
};

template <class Writer>
LONG CGeneralInvoiceRequestXml450::WriteBodyEnd(Writer& writer, XmlDocument& doc, XmlElement* body) {
    const LawWriter law = LawWriterOf(m_pInvoice->law.eLawType);
    if (!law) return RaiseMissingBlock(L"LawData", L"IGeneralRequest::SetKVG|SetUVG|SetIVG|SetMVG|SetVVG|SetORG");
    LONG status = writer.WriteLaw(doc, body, law);
    if (status != 0) return status;

    status = writer.WriteTreatment(doc, body);
    if (status != 0) return status;

    status = writer.WriteServices(doc, body);
    if (status != 0) return status;

    if (m_pContext->lGenerationAttributes & enGenerateXMLWithoutDocuments) return 0;
    return writer.WriteDocuments(doc, body);
}
