// The request readers: CGeneralInvoiceResponseXml450 reads generalInvoiceRequest
// 4.50 files, CGeneralInvoiceResponseXml440 reads 4.40 and 4.30 files. Each
// validates the file's text against the published schema of its version (in
// the module folder) and fills the manager's request from it, element by
// element, through the request's fields and list appends.
//
// One reader serves one load: the manager's LoadXML constructs it on its
// stack, calls LoadXML once and destroys it. The two classes are twins: all
// readers live in the common base CGeneralInvoiceResponseXml, and the few
// places where the versions differ ask Is450(). An operation documented as
// "4.50 only" or "4.40 only" is never called by the other class.
//
// Element readers. One member per element, named Read + the element name:
// - The argument is the element's node, null when the element is absent; a
//   few readers take a second argument, the record or string they fill.
// - The result is 0 to go on, otherwise the failure's status; some readers
//   use 1 for an absent element, which their callers count as 0.
// - Attributes are read in document order (GetAttributes, VisitAttributes,
//   or by the field tables of xml/xmlread_fields.h), names compared exactly;
//   unknown attributes and elements are ignored.
// - A parent calls its children in a fixed order and stops at the first
//   non-zero result, which it returns. Nothing already stored is undone.
// - Errors are raised through the common object under the manager's key
//   (RaiseError), so that the manager's GetAbortInfo reports them.
// - A DOM failure, or the use of a null node where an element is expected,
//   throws com_error; the guard of ReadRequest turns it into error 113.
//
// Value conversions shared by every reader: ToLong, ToDouble (atof, independent of the locale),
// ToBoolean, ToDate (XmlBase::ReadDate), ToDays (XmlBase::DurationToSeconds) and the choices by
// name (xmlread_fields.h), each on the value with its white space collapsed as the schema does
// (rechnova/xmlspace.h); a name no choice knows, or a value the engine cannot hold, refuses the
// load (113) naming the attribute and the value. Texts are kept as read.
//
// Sources: xmlread_frame.cpp (frame and DOM access), xmlread_header.cpp (root,
// processing, payload, body, prolog), xmlread_amounts.cpp, xmlread_treatment.cpp,
// xmlread_parties.cpp, xmlread_services.cpp.
#pragma once

#include "model/invoice.h"
#include "model/invoicecontext.h"
#include "model/invoicedata.h"
#include "xml/xmlbase.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/comutil.h>
#include <rechnova/errortable.h>
#include <rechnova/guard.h>

#include <libxml/tree.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

class CInvoiceBase;

namespace rechnova::xml {
struct WrittenDates;
struct TimeOfDayWritten;
}

class CGeneralInvoiceResponseXml {
public:
    using XmlDocument = rechnova::xml::XmlDocument;
    using XmlElement = rechnova::xml::XmlElement;

    // The namespace of generalInvoiceRequest 4.50, 4.40 and 4.30.
    static constexpr const char* kInvoiceNamespace = "http://www.forum-datenaustausch.ch/invoice";
    // The schema files that must lie in the module folder beside the version's own.
    static constexpr const char* kXencSchemaFile = "xenc-schema.xsd";
    static constexpr const char* kDsSchemaFile = "xmldsig-core-schema.xsd";
    // Insert 2 of error 113 when an exception ended the walk below the root.
    static constexpr const wchar_t* kFatalExitText = L"premature exit due to unknown fatal error";

    // One attribute as the reader sees it: the qualified name as written
    // ("role_title", "xmlns:invoice") and the value as text.
    struct XmlAttribute {
        std::string name;
        std::wstring value;
    };

    virtual ~CGeneralInvoiceResponseXml();
    CGeneralInvoiceResponseXml(const CGeneralInvoiceResponseXml&) = delete;
    CGeneralInvoiceResponseXml& operator=(const CGeneralInvoiceResponseXml&) = delete;

    // True for the 4.50 reader, false for the 4.40 reader (4.40 and 4.30 files).
    bool Is450() const noexcept { return m_b450; }
    // "GeneralInvoiceResponseXml450" or "GeneralInvoiceResponseXml440": the
    // source name under which exceptions are recorded.
    const char* SourceName() const noexcept { return m_pszSourceName; }

    // ================================================================ frame (xmlread_frame.cpp)
    // Loads one file's text (attachments already moved out; the file's bytes in
    // the encoding that it declares) into the request:
    //   1. the three schema files must exist in the module folder (error 503
    //      with the full path of the first one missing), and the version's
    //      "GeneralInvoiceRequest_<version>.xsd" is compiled for the invoice
    //      namespace (error 503 when it fails);
    //   2. the text is parsed and validated (error 113: parse error code, the
    //      parse-error text);
    //   3. the invoice is reset (the context's resetInvoice), its standard
    //      version set to lVersion and the loaded-from-XML and amounts-done
    //      flags set;
    //   4. ReadRequest walks the document from its root.
    // Answers 0 when the file was read completely, else the first failure's
    // status (a failure before step 3 leaves the invoice as it was). An
    // exception outside ReadRequest is recorded and answers the last
    // exception code when negative, else E_FAIL, without an error text.
    // Errors are raised through the context's sink under its key.
    [[nodiscard]] LONG LoadXML(Invoice& invoice, const InvoiceContext& context, LONG lVersion, std::string_view text);
    // The parsed document of the last LoadXML (null when none was parsed),
    // handed to the caller to free; the reader frees it otherwise.
    std::unique_ptr<XmlDocument> TakeDocument() noexcept { return std::move(m_pDocument); }
    // Binds the invoice and the context without loading (LoadXML does it first).
    void Bind(Invoice& invoice, const InvoiceContext& context, LONG lVersion);

    // ---------------------------------------------------------------- what goes back up through the context
    // The tariff type classified by the context's callback, or by
    // Invoice::ClassifyTariff without one (see InvoiceContext). Each tariff
    // type is classified once per load: the callback may look for a
    // validator component, which costs a class look-up per call.
    [[nodiscard]] LONG ClassifyTariff(YesNoType eIgnoreValidate, CBstr& tariffType, LONG* plListCode,
                                      LONG* plCheckerCode);
    // The data language of the loaded file, through the context's callback
    // or straight into the invoice without one.
    void SetDataLanguage(LanguageType eLanguage);
    // The mode the loaded file names (nothing without the callback).
    void SetModus(ModusType eModus);

    // ---------------------------------------------------------------- DOM access
    // The first child element "invoice:<name>" of parent, or null. Throws
    // com_error(E_POINTER) for a null parent.
    XmlElement* SelectChild(XmlElement* parent, const char* name) const;
    // Every child element "invoice:<name>" of parent in document order.
    // Throws com_error(E_POINTER) for a null parent.
    std::vector<XmlElement*> SelectChildren(XmlElement* parent, const char* name) const;
    // The attributes of an element in document order; the element's namespace
    // declarations ("xmlns:invoice", "xmlns") come first, as attributes.
    // Throws com_error(E_POINTER) for a null node.
    static std::vector<XmlAttribute> GetAttributes(XmlElement* element);
    // The same attributes in the same order, handed one by one to
    // visit(std::string_view name, const std::wstring& value) without building
    // a list (both texts live for the call only): the road of the readers that
    // run once per service. Throws com_error(E_POINTER) for a null node.
    template <class Visit>
    static void VisitAttributes(XmlElement* element, Visit&& visit);
    // The name and value of an attribute (a namespace declaration among them)
    // as VisitAttributes hands them out, written into the buffers.
    static void AttributeOf(const rechnova::xml::XmlStoredAttribute* attribute, std::string& name,
                            std::wstring& value);
    // The text content of an element (every descendant text), or the text of
    // another node. Throws com_error(E_POINTER) for a null node.
    static std::wstring GetNodeText(XmlElement* node);
    // The qualified name as written ("invoice:service", "service", "inv:x").
    // Throws com_error(E_POINTER) for a null node.
    static std::string GetNodeName(XmlElement* node);

    // Appends a record to a list of the invoice (moved in when given as an
    // rvalue); a list that cannot grow ends the load with com_error(E_OUTOFMEMORY).
    template <class List, class Record>
    static void Append(List& list, Record&& record)
    {
        LONG index = -1;
        if constexpr (std::is_lvalue_reference_v<Record>)
            index = list.Add(record);
        else
            index = list.AddMoved(std::move(record));
        if (index < 0) throw com_error(E_OUTOFMEMORY);
    }

    // ---------------------------------------------------------------- conversions
    // The conversions refuse (rechnova::xml::RefusedValue, error 113 naming
    // `attribute`, or the attribute the field tables read, and the value as
    // written) a value that the engine cannot hold; none is ever cut to fit.
    // A whole number (a sign, then digits) within the 32-bit range.
    [[nodiscard]] static LONG ToLong(const std::wstring& text, std::string_view attribute = {});
    // The same within the 64-bit range of the schema's xs:long.
    [[nodiscard]] static int64_t ToLong64(const std::wstring& text, std::string_view attribute = {});
    // The leading digits of a text the reader made itself (a marker, a part of
    // a coding line), as atol reads them; 0 without digits.
    [[nodiscard]] static LONG LeadingLong(const std::wstring& text);
    // atof in the "C" locale: the longest leading part that forms a number; 0 without one.
    static double ToDouble(const std::wstring& text);
    // rechnova::ReadXmlBoolean: "1"/"TRUE" true, "0"/"FALSE" false (any case); else RefusedValue.
    static bool ToBoolean(const std::wstring& text);
    // XmlBase::ReadDate: an xs:date or xs:dateTime text; 0.0 for an empty text.
    // A date outside years 0100 to 9999, or 1899-12-30T00:00:00 (DATE 0.0,
    // which stands for no date), is refused. With `noneUpTo1900` a held date on
    // or before 1899-12-31 (DATE 1.0) is none: 0.0. With `written`, a date
    // that a writer leaves out although set (WrittenDates) is refused too.
    static DATE ToDate(const std::wstring& text, std::string_view attribute = {}, bool noneUpTo1900 = false,
                       const rechnova::xml::WrittenDates* written = nullptr);
    // A date attribute of an element and the date the load keeps for it.
    struct KeptDate {
        std::string_view name;
        DATE kept;
    };
    // Every date of the element whose stated time of day the written file
    // leaves out (`written`, the writers' own rule) goes to the session log,
    // one line per date: "<owner> <name> <as stated> stated, <as written>
    // written (<rule>)"; the load keeps the date as stated. `owner` names the
    // element ("patient of the loaded file:").
    static void LogTimesNotWritten(CInvoiceBase* common, XmlElement* element, const std::wstring& owner,
                                   const rechnova::xml::TimeOfDayWritten& written,
                                   std::initializer_list<KeptDate> dates);
    // A value of the loaded file that the written file leaves out, or carries
    // as another value (`written` not empty), goes to the session log:
    // "<owner> of the loaded file: <name> <as stated> stated, not written
    // (<why>)", or "... stated, <written> written (<why>)". `owner` names the
    // element ("demand", "bank of the slip").
    static void LogNotWritten(CInvoiceBase* common, const std::wstring& owner, const std::wstring& name,
                              const std::wstring& value, const wchar_t* why, const std::wstring& written = {});
    // The same for a text the writers cut to `maxLength` (CleanText): a line
    // quoting the text as stated and as written, none when it is written whole.
    static void LogCutText(CInvoiceBase* common, const std::wstring& owner, const std::wstring& name,
                           const std::wstring& value, LONG maxLength);
    // The same for every attribute of the element, one line each, its name
    // behind `before` ("001::1 (record_id 1) xtra_drg ").
    static void LogAttributesNotWritten(CInvoiceBase* common, XmlElement* element, const std::wstring& owner,
                                        const wchar_t* why, const std::wstring& before = {});
    // The same for every value of the element and of the elements inside it: each attribute,
    // and the text of each element that holds no element ("familyname Muster").
    static void LogValuesNotWritten(CInvoiceBase* common, XmlElement* element, const std::wstring& owner,
                                    const wchar_t* why);
    // XmlBase::DurationToSeconds: an xs:duration text as whole days of at least
    // `minimum`, up to the 32-bit range; a duration of no whole number of days
    // is refused.
    static LONG ToDays(const std::wstring& text, LONG minimum, std::string_view attribute = {});

    // ---------------------------------------------------------------- failures
    // Raises a named message under the manager's key; returns its status
    // (id + 513), or E_POINTER without a common object.
    [[nodiscard]] LONG RaiseError(rechnova::ErrorId id, const wchar_t* insert1 = nullptr, const wchar_t* insert2 = nullptr,
                    const wchar_t* insert3 = nullptr);
    // Error 505: %1 the block, %2 the method whose data the block carries.
    [[nodiscard]] LONG RaiseMissingBlock(const wchar_t* block, const wchar_t* method);
    // Where a value that is no finite number stands, as a row of the error
    // table (NotFiniteIn...) and its insert; none: no place is named.
    struct NotFiniteOwner {
        std::optional<rechnova::ErrorId> id;
        std::wstring insert;
        NotFiniteOwner() = default;
        NotFiniteOwner(rechnova::ErrorId row, std::wstring text) : id(row), insert(std::move(text)) {}
    };
    // Refuses the load (113) for a value that is no finite number: the text
    // of row NotFiniteValue in the module language names the value as
    // written, its attribute or element and the place.
    [[nodiscard]] LONG RefuseNonFinite(const std::wstring& value, const std::wstring& name,
                                       const NotFiniteOwner& owner);
    // The schema's double also takes NaN, INF and -INF, from which no amount
    // can be computed, written or paid: the first of the named attributes of
    // the element that holds no finite number refuses the load
    // (RefuseNonFinite); 0 when all are finite.
    [[nodiscard]] LONG RefuseNonFiniteNumber(XmlElement* element, const std::string_view* names, size_t count,
                                             const NotFiniteOwner& owner);

    // The same over the whole document, for every attribute and element that
    // the version's schema types as a double (FloatingPointNamesOf), read by
    // the readers or not: the first that holds no finite number refuses the
    // load, naming the element by its path of local names
    // (request/payload/body/services/service/xtra_drg); 0 when all are finite.
    [[nodiscard]] LONG RefuseNonFiniteAnywhere(const std::string& schemaPath);

    // ---------------------------------------------------------------- shared text reader
    // Sets target to the empty text; for a null node answers 1. Otherwise the
    // element's text with every "\n\n" replaced by "\r\n" goes to target; 0.
    [[nodiscard]] LONG ReadElementText(XmlElement* node, CBstr& target);

    // ================================================================ root, payload, body (xmlread_header.cpp)
    // The root element: modus, language, validation_status and the namespace
    // check (error 113), then processing and payload. Holds the guard that
    // turns every exception below the root into error 113.
    [[nodiscard]] LONG ReadRequest(XmlElement* root);
    // Print flags, then transport, instructions (4.50) and demand; 505 when absent.
    [[nodiscard]] LONG ReadProcessing(XmlElement* node);
    // from, to and the via list; 505 when absent or without attributes.
    [[nodiscard]] LONG ReadTransport(XmlElement* node);
    // tc_token; always 0.
    [[nodiscard]] LONG ReadDemand(XmlElement* node);
    // The demand's values that the written demand leaves out or carries as
    // others, to the session log (LogNotWritten): insurance_demand_id, a date
    // that is not the request's, a tc_demand_id other than 0.
    void LogDemandNotWritten(XmlElement* node);
    // The list of intermediates under construction: lSequence >= 1 adds an
    // entry "GLN(n)#", lSequence < 1 removes the markers and trailing "#".
    CBstr BuildViaList(const CBstr& list, const CBstr& gln, LONG lSequence);

    // type, storno, copy, credit_advice (4.40), then credit, invoice, reminder, body.
    [[nodiscard]] LONG ReadPayload(XmlElement* node);
    // 0 when present with attributes or absent; E_FAIL without text for a credit without attributes.
    [[nodiscard]] LONG ReadCredit(XmlElement* node);
    // 505 when absent or without attributes.
    [[nodiscard]] LONG ReadInvoice(XmlElement* node);
    // Always 0.
    [[nodiscard]] LONG ReadReminder(XmlElement* node);

    // role_title, role, place and the place marker, then the children in the
    // version's order; 505 when absent or without attributes.
    [[nodiscard]] LONG ReadBody(XmlElement* node);
    // package, then generator.
    [[nodiscard]] LONG ReadProlog(XmlElement* node);
    // Always 0.
    [[nodiscard]] LONG ReadPackage(XmlElement* node);
    // The generator block and its depends_on list; 0.
    [[nodiscard]] LONG ReadGenerator(XmlElement* node);
    // Clears record, then fills it; 1 for a null node, else 0.
    [[nodiscard]] LONG ReadDependsOn(XmlElement* node, DependsOnRecord& record);

    // ================================================================ balance, VAT, slips (xmlread_amounts.cpp)
    // 0; otherwise the result of ReadVat.
    [[nodiscard]] LONG ReadBalance(XmlElement* node);
    // 0.
    [[nodiscard]] LONG ReadVat(XmlElement* node);
    // 0 when read, 1 for a null node.
    [[nodiscard]] LONG ReadVatRate(XmlElement* node, double& dVatRate, double& dVat, double& dAmount);
    // invoice:esr9 (4.40 also invoice:esr5): 0, or an address reader's result.
    [[nodiscard]] LONG ReadEsr9(XmlElement* node);
    [[nodiscard]] LONG ReadEsrRed(XmlElement* node);
    // 4.50 only.
    [[nodiscard]] LONG ReadEsrQR(XmlElement* node);

    // ================================================================ law, treatment, documents (xmlread_treatment.cpp)
    // The LawType of the body's first law element present; -1 when none.
    [[nodiscard]] LONG GetLawKind(XmlElement* body);
    // 0, or the result of the hospital stay reader.
    [[nodiscard]] LONG ReadTreatment(XmlElement* node);
    // 0 when read, 1 for a null node.
    [[nodiscard]] LONG ReadDiagnosis(XmlElement* node, DiagnosisRecord& record);
    // 4.50 only; 0.
    [[nodiscard]] LONG ReadInstructions(XmlElement* node);
    // 4.50 only; 0.
    [[nodiscard]] LONG ReadInstruction(XmlElement* node, TokenValuePair& record);
    // 0, or the first failing document's status (error 247).
    [[nodiscard]] LONG ReadDocuments(XmlElement* node);
    // 0, or the status of error 247.
    [[nodiscard]] LONG ReadDocument(XmlElement* node, DocumentRecord& record);

    // ================================================================ parties (xmlread_parties.cpp)
    // The tiers element (4.50: with its balance).
    [[nodiscard]] LONG ReadTiers(XmlElement* node);
    [[nodiscard]] LONG ReadParty(XmlElement* node, PartyRecord& record);
    // 2 for a child invoice:company, else 1 for invoice:person, else 0.
    // Throws com_error(E_POINTER) for a null node.
    [[nodiscard]] LONG GetAddressKind(XmlElement* node);
    [[nodiscard]] LONG ReadCompany(XmlElement* node, AddressRecord& record);
    [[nodiscard]] LONG ReadPerson(XmlElement* node, AddressRecord& record);
    // Each 0.
    [[nodiscard]] LONG ReadPostal(XmlElement* node, AddressRecord& record);
    [[nodiscard]] LONG ReadTelecom(XmlElement* node, AddressRecord& record);
    [[nodiscard]] LONG ReadOnline(XmlElement* node, AddressRecord& record);
    // 0, or E_FAIL without text when absent.
    [[nodiscard]] LONG ReadPatient(XmlElement* node, PatientRecord& record);
    // Always 0.
    [[nodiscard]] LONG ReadInsured(XmlElement* node, PatientRecord& record);
    [[nodiscard]] LONG ReadCard(XmlElement* node, CardRecord& record);
    // The law element (kvg, uvg, mvg, ivg, vvg, org); always 0.
    [[nodiscard]] LONG ReadLawData(XmlElement* node);

    // ================================================================ hospital stay, services (xmlread_services.cpp)
    // 0; E_FAIL without stationary or ambulatory child; else ReadHospitalStay's result.
    [[nodiscard]] LONG ReadXtraHospital(XmlElement* node);
    // 1 for a child invoice:stationary, else 0 for invoice:ambulatory, else -1.
    [[nodiscard]] LONG GetHospitalizationKind(XmlElement* node);
    // The stationary or ambulatory element; bAmbulatory is used by the 4.50 reader only. 0.
    LONG ReadHospitalStay(XmlElement* node, bool bAmbulatory = false);
    LONG ReadGrouperRecord(XmlElement* node, GrouperRecordSlot& record);
    LONG ReadBfSRecord(XmlElement* node, GrouperRecordSlot& record);
    // 0 when read, 1 for a null node.
    [[nodiscard]] LONG ReadCaseDetail(XmlElement* node, CaseDetailRecord& record);
    // 4.40 only; each 0.
    LONG SetAdmissionTypeRecord(GrouperRecordSlot& record, LONG lCode);
    LONG SetDischargeTypeRecord(GrouperRecordSlot& record, LONG lCode);
    LONG SetDefaultProviderType(GrouperRecordSlot& record);
    LONG SetDefaultBfSRecord(GrouperRecordSlot& record);

    // 0, or the status that ended the walk (220/221/420/422 ...).
    [[nodiscard]] LONG ReadServices(XmlElement* node);
    // 1 for a null node, else 0 (4.50: ReadXtraServiceEx's result).
    [[nodiscard]] LONG ReadServiceEx(XmlElement* node, ServiceExRecord& record);
    // 1 for a null node, else 0. dCostFraction starts at -1.0 and takes the
    // element's cost_fraction (4.40 only).
    [[nodiscard]] LONG ReadService(XmlElement* node, ServiceRecord& record, double& dCostFraction);
    // 4.50 only; 0. A group size below 1, which the written file leaves out (its absence
    // stands for 1), goes to the session log.
    [[nodiscard]] LONG ReadXtraServiceEx(XmlElement* node, ServiceExRecord& record);
    // 4.50 only; 0.
    LONG ReadXtraDrg(XmlElement* node, XtraDrgRecord& record);
    // The values of a service that its list leaves unwritten, to the session
    // log (LogNotWritten): an xtra_drg beside a tariff other than the DRG ones
    // (4.50), a cost_fraction of such a record (4.40, 4.30), an xtra_drug
    // beside a tariff other than the drug ones.
    void LogXtraNotWritten(XmlElement* node, const ServiceRecord& service, bool drgCase, LONG lListCode);
    // 0.
    [[nodiscard]] LONG ReadXtraDrug(XmlElement* node, XtraDrugRecord& record);
    // 0, or the status of error 221.
    [[nodiscard]] LONG CheckServiceExAmounts(ServiceExRecord& record);
    [[nodiscard]] LONG CheckServiceAmount(ServiceRecord& record);
    // 0.
    [[nodiscard]] LONG CompleteServiceEx(ServiceExRecord& record);
    [[nodiscard]] LONG CompleteService(ServiceRecord& record);

protected:
    CGeneralInvoiceResponseXml(bool b450, const char* pszSourceName);

    // The frame's work without its guard.
    [[nodiscard]] LONG DoLoadXML(std::string_view text);

public:
    // The state of the load; set by LoadXML, read by every reader.
    rechnova::xml::XmlBase m_xmlBase;                   // schema cache and parse-error record
    CInvoiceBase* m_pCommon = nullptr;                  // the context's error sink
    Invoice* m_pInvoice = nullptr;                      // the invoice being filled
    const InvoiceContext* m_pContext = nullptr;         // not owned; for this load
    const void* m_pKey = nullptr;                       // the context's key of the errors
    LONG m_lVersion = 0;                                // 450, 440 or 430
    std::unique_ptr<XmlDocument> m_pDocument;           // the validated document, from LoadXML on
    // The slip's party ("bank", "creditor") whose address is being read, null for any other: a
    // slip's party is written without telecom and online data, each value logged once, under its name.
    const wchar_t* m_pSlipParty = nullptr;
    // True while the insured is read: its telecom and online lines are named under "insured".
    bool m_bInsuredRead = false;
    static constexpr const wchar_t* kSlipPartyOnline = L"a slip's party is written without its telecom and online data";

private:
    // One classified tariff type: what ClassifyTariff answered for it.
    struct TariffClass {
        std::wstring classified;
        LONG tariffCode = 0;
        LONG listCode = 0;
        LONG checkerCode = 0;
    };
    // By the ignore flag and the given tariff type; emptied by Bind.
    std::unordered_map<std::wstring, TariffClass> m_tariffClasses;

    const bool m_b450;
    const char* const m_pszSourceName;
};

template <class Visit>
void CGeneralInvoiceResponseXml::VisitAttributes(XmlElement* element, Visit&& visit)
{
    if (element == nullptr) throw com_error(E_POINTER);
    std::string name;
    std::wstring value;
    for (auto* attribute = XmlDocument::FirstAttribute(element); attribute != nullptr;
         attribute = XmlDocument::NextAttribute(attribute)) {
        AttributeOf(attribute, name, value);
        visit(std::string_view(name), std::as_const(value));
    }
}

// Reads generalInvoiceRequest 4.50 files.
class CGeneralInvoiceResponseXml450 : public CGeneralInvoiceResponseXml {
public:
    static constexpr const char* kSourceName = "GeneralInvoiceResponseXml450";
    CGeneralInvoiceResponseXml450() : CGeneralInvoiceResponseXml(true, kSourceName) {}
    ~CGeneralInvoiceResponseXml450() override = default;
};

// Reads generalInvoiceRequest 4.40 and 4.30 files.
class CGeneralInvoiceResponseXml440 : public CGeneralInvoiceResponseXml {
public:
    static constexpr const char* kSourceName = "GeneralInvoiceResponseXml440";
    CGeneralInvoiceResponseXml440() : CGeneralInvoiceResponseXml(false, kSourceName) {}
    ~CGeneralInvoiceResponseXml440() override = default;
};
