// CGeneralInvoiceRequest: the request object (coclass GeneralInvoiceRequest,
// interface IGeneralInvoiceRequest). It holds the only copy of one invoice:
// the Set and Add methods write into its data block, LoadXML resets it and
// lets a reader fill it, and the result object, the XML writers, the print
// forms and Finalize read it. Each manager creates exactly one request in its
// final construction and keeps it for its whole life; clients never create one.
//
// The data block is the public base Invoice (model/invoice.h): the methods of
// the request live in several source files (request_header.cpp,
// request_treatment.cpp, request_documents.cpp, request_parties.cpp,
// request_slips.cpp, ...), the result reads the block directly, and the XML
// writers and readers get it as an Invoice. The field names, types and
// cleared values are in model/invoice.h and model/invoicedata.h.
//
// Every COM method runs in the method frame (objects/methodframe.h):
//
//   return rechnova::core::RunFrame(Frame(), RECHNOVA_FRAME_SITE, pbStatus, work, replay);
//
// Life cycle: the constructor builds every field, takes instanceID and runs
// Reset (taskID is 0 afterwards); the manager sets m_pCommon and m_pManager,
// takes a reference and calls FinalConstruct; Initialize and LoadXML call
// Reset for each new invoice (taskID + 1 each time); FinalRelease runs Reset
// once more, which deletes the staged base64 files still listed.
#pragma once

#include "objects/address.h"
#include "model/invoice.h"
#include "model/invoicedata.h"
#include "objects/methodframe.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/Rechnova450_decl.h>
#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/Rechnova450_replay.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>

#include <memory>
#include <string>

class CRechnova;

class CGeneralInvoiceRequest : public Invoice,
                               public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                               public rechnova::dispatch::IDispatchInvokeImpl<IGeneralInvoiceRequest>,
                               public rechnova::ISupportErrorInfoImpl<&IID_IGeneralInvoiceRequest> {
public:
    BEGIN_COM_MAP(CGeneralInvoiceRequest)
        COM_INTERFACE_ENTRY(IGeneralInvoiceRequest)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // The identity of the class in the method frame: source name
    // "GeneralInvoiceRequest", interface IGeneralInvoiceRequest, no ProgID.
    static const rechnova::core::FrameClass kFrameClass;
    // This object as the method frame sees it (key: this).
    rechnova::core::FrameObject Frame() { return {&kFrameClass, &m_pCommon, this, &taskID}; }

    // Builds every field and list, takes instanceID, clears both links, runs
    // Reset, then sets taskID to 0.
    CGeneralInvoiceRequest();
    // Drops this object's abort information.
    ~CGeneralInvoiceRequest();
    CGeneralInvoiceRequest(const CGeneralInvoiceRequest&) = delete;
    CGeneralInvoiceRequest& operator=(const CGeneralInvoiceRequest&) = delete;

    // Called by the framework at creation (no common object yet: no trace) and
    // by the manager once it has set m_pCommon and m_pManager: clears the
    // validator session state and both extended-service counters and writes
    // the "generalInvoiceRequest::finalConstruct ..." trace. Always S_OK.
    HRESULT FinalConstruct();
    // Releases the validator components, runs Reset and writes the
    // "generalInvoiceRequest::finalRelease ..." trace.
    void FinalRelease();

    // For the manager's final release when a client still holds this object
    // (a reference count above the manager's own): the request keeps the path
    // of the working folder for the deletion of its staged files, takes a
    // common object of its own (with the manager's language and logging
    // switch) and forgets the manager, so that later calls never reach the
    // freed manager. Methods that need the manager find m_pManager null then.
    void DetachFromManager();
    // Links the request to its manager and the manager's common object.
    void AttachToManager(CRechnova* manager, CInvoiceBase* common);

    // ------------------------------------------------------------ operations
    // Clears the invoice to its defaults (new request timestamp, taskID + 1,
    // every group and list cleared, the staged base64 files of the listed
    // documents deleted, the validator sessions reset). Keeps eDataLanguage,
    // instanceID, both links and the opened validator components. Answers 0, or
    // the status of a validator session that failed to reset (all fields are
    // cleared all the same).
    LONG Reset();
    // Stores a changed data language and reopens the opened validators with it
    // (their status is the answer); the same language answers 0 and does
    // nothing. The value is not range-checked here.
    LONG SetDataLanguage(LanguageType eLanguage);
    // True when a file or folder of that name exists (null or empty: false).
    static bool FileExists(const wchar_t* path);

    // Validator sessions (validators.cpp).
    // ResetCheckerSessions: resets the session of every component that has a
    // validation interface; 0 or the first failure.
    LONG ResetCheckerSessions();
    // ReopenCheckers: closes and reopens every opened component with
    // eDataLanguage; 0 or the first failure.
    LONG ReopenCheckers();

    // ------------------------------------------------------------ IGeneralInvoiceRequest
    // Every member of the interface, declared from the IDL; the definitions live in:
    //   header and properties (request_header.cpp)
    //   payment slips (request_slips.cpp)
    //   parties (request_parties.cpp)
    //   treatment and case data (request_treatment.cpp)
    //   attached documents (request_documents.cpp)
    //   services, extra data and Finalize
    //   the frame (generalinvoicerequest.cpp)
    RECHNOVA_DECLARE_IGeneralInvoiceRequest
    // ------------------------------------------------------------ internal operations of the methods' files
    // (Each block belongs to the developer of the named file.)

    // parties and slips (request_parties.cpp): takes a client's address object
    // into a record; 0, the status of error 109, or a failed call's HRESULT.
    // `bOneLine`: every box of the address is one line (MakeAddressOneLine), for a party the
    // payment slip carries.
    LONG CopyAddress(const char* pszTag, IAddress* pIAddress, AddressRecord& target, bool bOptional,
                     const wchar_t* pszLabel, bool bOneLine = false);
    // 0 after a person or company was copied, 1 for a null pointer or another
    // type, or a failed call's HRESULT.
    LONG ReadAddress(const char* pszTag, IAddress* pIAddress, AddressRecord& target);

    // attached documents (request_documents.cpp): the staged name of a
    // document and a name that does not yet exist in a folder.
    CBstr MakeStagedFileName(const CBstr& source, const CBstr& extension);
    static CBstr MakeUniqueFileName(const CBstr& folder, const CBstr& base, const CBstr& extension);
    // A new empty file in `folder` (ending in '/') named by the one name-maker from base and
    // extension, created exclusively (0600), a taken name followed by a tick and a counter;
    // its name in *name. 0 or the errno of the failure.
    static int CreateNamedFile(const CBstr& folder, const std::wstring& base, const std::wstring& extension,
                               CBstr* name);

    // ------------------------------------------------------------ finalize and amounts
    // (request_finalize.cpp, amounts.cpp)

    // The Finalize pipeline, run by Finalize (lTargetVersion 0) and by the
    // manager's GetXML and Print (450, 440 or 430). Completes the parties,
    // lets the validators check the whole invoice (not for a loaded one),
    // computes the line amounts while bAmountsDone is clear, rebuilds the
    // balance, VAT lines and sums per tariff, and applies the final rules.
    // Failures are recorded under `key` (the request for Finalize, the manager
    // for GetXML and Print). Answers 0 or the first failure; what the steps
    // before it changed stays. An exception is recorded and answers the last
    // exception code when negative, else E_FAIL.
    LONG DoFinalize(LONG lTargetVersion, const void* key);
    // Fills the parties the client left out from those it gave (guarantor,
    // debitor, insurance, slip creditors), the law's case and insured ids,
    // the hospital group of a hospital, the treatment days of a stay, the
    // begin date of the case-group services and the biller's UID. Always 0.
    LONG CompleteParties();
    // The tariff validators' checks of the whole invoice: 0 or a validator's
    // code, its text recorded under `key`.
    LONG CheckInvoiceWithValidators(const void* key);
    // What the validators are asked to check of the whole invoice.
    struct ValidatorInvoiceChecks {
        bool bAmbulant = false;            // the extended services, by ambulantChecker
        bool bAssay = false;               // the laboratory services (tariff 317), by assayChecker
        std::vector<CBstr> otherTariffs;   // tariff texts of the otherChecker tariffs, in counter order
    };
    // The one place where the whole-invoice checks reach the validator
    // components: each asked component that is open and has its validation
    // interface checks; a missing interface means no check. On a refusal the
    // component's code is answered and its text recorded under `key`.
    LONG RunValidatorInvoiceChecks(const ValidatorInvoiceChecks& checks, const void* key);
    // The rules of the target version and the slip's coding data; 0 or a failure.
    LONG ApplyFinalRules(LONG lTargetVersion, const void* key);
    // A stored reminder level outside the schema's set 1 to 3: error 126 naming it (SetReminder,
    // the file and the print alike).
    LONG RefuseReminderLevel(const void* key);
    // The end of a setter whose refusal stays (SetterRefusalRecord): a refused call (`status`
    // not 0) is kept with its abort text, replacing the setter's earlier one; a call that
    // succeeds drops it. Answers `status`.
    LONG KeepSetterRefusal(const wchar_t* setter, LONG status);
    // What is known of a failure that recorded no text of its own (an exception, a client's
    // address object that failed): the exception's messages, else the thread's last error.
    static std::wstring UnrecordedFailureText();
    // The same around a setter's whole work: an exception escaping it is recorded as the frame
    // records one (its status and messages become the call's answer) and kept as the call's
    // refusal too, so that no part it left unset or half set is written or printed.
    template <class Work>
    LONG KeepSetterRefusal(const wchar_t* setter, rechnova::core::FrameSite site, Work&& work) {
        return KeepSetterRefusal(setter, rechnova::core::Guarded(kFrameClass.sourceName, site, std::forward<Work>(work)));
    }
    // The same for the setter of one party: a refused call (by any check, its address's too)
    // leaves the party's record as it was before the call, so that its getter answers what it
    // answered before; the refusal stays kept for GetXML and Print.
    template <class Record, class Work>
    LONG KeepSetterRefusal(const wchar_t* setter, rechnova::core::FrameSite site, Record& record, Work&& work) {
        Record before = record;
        const LONG status = KeepSetterRefusal(setter, site, std::forward<Work>(work));
        if (status != 0) record = std::move(before);
        return status;
    }
    // The QR bill's creditor, reference, remarks and note: checked (errors 423,
    // 104 under `key`) and cut to the lengths of the QR code in place.
    LONG CheckQRCreditor(EsrQRRecord& qr, const void* key);

    // Balance, VAT lines, charge sums and credit-advice flag from the lines;
    // 0, or error 414 (under `key`) for a credit advice with target 450.
    LONG ComputeBalance(LONG lTargetVersion, const void* key);
    // 0 when the given amount is within the tolerance of the computed one
    // (one cent for tariff type "001", else two and a half), else error 241
    // under the request's key.
    LONG CheckServiceAmount(const ServiceRecord& service, double dGivenAmount);
    LONG CheckServiceExAmount(const ServiceExRecord& service, double dGivenAmount, LONG lPart);
    // Error 241 under the request's key: the code, the computed amount as money
    // (two decimals) and the given amount as given.
    LONG RaiseAmountMismatch(const CBstr& code, double computed, double given);
    // 0 when the amount is within the invoice's maximum (rechnova::core::kAmountMaximum), else
    // error 136 under `key` naming `argument` ("SetTiers(dAmountPrepaid)") and the value.
    LONG RefuseAmountBeyondMaximum(const void* key, double amount, const std::wstring& argument);
    // ---- end of finalize and amounts

    // ---- routing-directory query (routing.cpp; settings in objects/routing.h)
    // SetTransport's routing texts (in and out) and the standard version:
    // when `to` holds "queryrhs(provider,recipient)" the directory is asked and
    // its answer replaces the four texts. 0, or the status of error 685 when
    // the directory knows no route (the recipient then is the one named).
    LONG QueryRoutingDirectory(LONG& lVersion, CBstr& from, CBstr& via, CBstr& via2, CBstr& to);
    // 13 decimal digits starting with 76; loose: or with 20 to 29.
    static bool IsRoutingGLN(const std::string& text, bool bLoose);
    // ---- end of the routing-directory query

    // ---- services and their extra data (request_services.cpp, request_xtra.cpp)

    // The tariff type upper-cased and cut to three characters (in place); its
    // numeric code (ParseTariffCode) is answered, its list code and checker code
    // written out (the tariff group table; 999 and 999 when not listed). With
    // eIgnoreValidate clear, a code that otherChecker lists gets checker code 1009.
    LONG ClassifyTariffType(YesNoType eIgnoreValidate, CBstr& tariffType, LONG* plListCode, LONG* plCheckerCode);
    // The GLN a setter stores for the text given: the text when it passes the
    // GLN check, else the placeholder kPlaceholderGLN. A text given (not empty,
    // not the placeholder itself) that is replaced is named with its party in
    // the session log and kept in `replaced` (else `replaced` is emptied), so
    // that the pipeline can refuse to route an invoice to the placeholder.
    CBstr StoreGln(const CBstr& given, const wchar_t* party, CBstr& replaced);
    // The service's provider and responsible GLNs from the given ones: an
    // invalid one takes the valid other, both invalid take "2099999999998".
    static void CompleteServiceGLNs(const CBstr& providerEAN, const CBstr& responsibleEAN, CBstr& provider,
                                    CBstr& responsible);
    // Takes a date_end="..." argument out of the service's remark; a date not
    // before the begin day becomes the end date.
    void ApplyDateEndArgument(ServiceRecord& service);
    // The remark without its attribute keys ("code207" and the like); the bits
    // of the keys found are set in *plServiceAttributes.
    static CBstr ExtractServiceAttributes(const CBstr& remark, LONG* plServiceAttributes);
    // ---- end of the services and their extra data

    // ---- validator binding and per-tariff input (validators.cpp, request_serviceinput.cpp;
    // the session state CheckerSessions is defined in objects/validators.h)

    // Opens a tariff validator on first need: created by its class id, its
    // validation interface obtained, opened with eDataLanguage, traced and
    // recorded in dependsOnList (again after Reset emptied the list). 0 when
    // open; 710 when it cannot be created (nothing recorded); else the failing
    // call's status with the component's error text recorded under this object.
    LONG OpenAmbulantChecker();
    LONG OpenAssayChecker();
    LONG OpenPharmaChecker();
    LONG OpenDeviceChecker();
    LONG OpenTherapyChecker();
    LONG OpenCaseGroupChecker();
    LONG OpenOtherChecker();
    // Hands an opened component its session data (module language, role,
    // place, option, canton and law; otherChecker also sex and birth date).
    // 0 or the failing call's status; no text is recorded here.
    LONG PrepareAmbulantSession();
    LONG PrepareAssaySession();
    LONG PreparePharmaSession();
    LONG PrepareDeviceSession();
    LONG PrepareTherapySession();
    LONG PrepareCaseGroupSession();
    LONG PrepareOtherSession();
    // True when the component opens, has its validation interface and lists
    // the numeric tariff code.
    bool IsCaseGroupCode(LONG lTariffCode);
    bool IsOtherTariffCode(LONG lTariffCode);
    // True when the lower-cased name of a dependsOnList record contains `key`.
    bool HasDependsOn(const wchar_t* key) const;
    // Records a component (name "X Copyright (c) by Y": name X, copyright Y);
    // false when the name is empty or the list cannot grow.
    bool AddDependsOn(const CBstr& name, const CBstr& version, const CBstr& further, DATE buildDate);
    // A component's version text as a number: "4.50.034" -> 450034, "4.5.1" ->
    // 450100, "2.1" -> 210, "7" -> 700, "" -> 100 (at most INT32_MAX).
    static LONG ParseVersionText(const std::string& text);
    // Version and minor number of a version text (450034 -> 450 and 34).
    static void SplitVersion(const CBstr& text, LONG* plVersion, LONG* plMinor);
    // The depends_on id "1<minor:3><yy><mm><dd>" of a build date.
    static LONG BuildDependsOnId(DATE dDate, LONG lMinor);
    // Role, place and law as the validators know them.
    static LONG MapRoleForChecker(LONG eRole);
    static LONG MapPlaceForChecker(LONG ePlace);
    static LONG MapLawForChecker(LONG eLaw);
    // Releases every validator interface (final release), in the order
    // ambulatory input, ambulant, caseGroup, assay, pharma, device, therapy, other.
    void ReleaseCheckers() noexcept;

    // The input paths of the tariff families, called by AddService with the
    // record, its list code and checker code (AddAmbulantService by
    // AddServiceEx). Each checks the service with its validator, takes the
    // values the client left out, checks a given amount, stores the record in
    // its list (lID = its index there) and counts it. 0, or a failing status
    // (a component's, or an error id's as RaiseError gives it); nothing is
    // stored then. A code holding "setParameter(" answers 0 and stores nothing
    // (lID stays -1).
    LONG AddTherapyService(ServiceRecord& service, LONG lListCode, LONG lCheckerCode);
    LONG AddPharmaService(ServiceRecord& service, LONG lListCode, LONG lCheckerCode);
    LONG AddAssayService(ServiceRecord& service, LONG lListCode, LONG lCheckerCode);
    LONG AddDeviceService(ServiceRecord& service, LONG lListCode, LONG lCheckerCode);
    LONG AddCaseGroupService(ServiceRecord& service, LONG lListCode, LONG lCheckerCode);
    LONG AddOtherService(ServiceRecord& service, LONG lListCode, LONG lCheckerCode);
    // A tariff without a validator family: stored unchecked (refused without a
    // text, as every path).
    LONG AddUnknownService(ServiceRecord& service, LONG lListCode, LONG lCheckerCode);
    LONG AddAmbulantService(IServiceExInput* pIServiceExInput, ServiceExRecord& service);
    // Copies a changed service input into ambulantChecker's IAmbulantInput;
    // 0, error 421, or the status of a failed SetPhysician/SetPatient/SetTreatment.
    LONG SyncAmbulantInput(IServiceExInput* pIServiceExInput, ServiceExRecord& service);
    // Reads physician, patient, treatment and external factors back from
    // IAmbulantInput into the record; 0 or the failing call's status.
    LONG ReadAmbulantInput(IServiceExInput* pIServiceExInput, ServiceExRecord& service);

    // The validator session state: made on first need, its interfaces
    // released by ReleaseCheckers and by the destructor.
    struct CheckerSessions;
    struct CheckerSessionsDeleter {
        void operator()(CheckerSessions* sessions) const noexcept;
    };
    CheckerSessions& Checkers();
    std::unique_ptr<CheckerSessions, CheckerSessionsDeleter> m_pCheckers;
    // ---- end of the validator binding and per-tariff input

    // ============================================================ the object's own fields
    // The invoice data block is the Invoice base (model/invoice.h); the
    // "After Reset" value is each member's initializer.

    LONG taskID = 0;             // 0 after construction, + 1 at every later Reset
    LONG instanceID = 0;         // labs(GetTickCount()) at construction
    CInvoiceBase* m_pCommon = nullptr;  // the manager's common object; set by the manager, not owned
    CRechnova* m_pManager = nullptr;    // the owning manager; set by the manager, not owned

private:
    // Deletes the staged base64 file of every listed document (step of Reset).
    void DeleteStagedBase64Files();
    // The manager's working folder (ending with '/'), or the one kept by
    // DetachFromManager; empty when unknown.
    std::string StagingFolder();

    std::unique_ptr<CInvoiceBase> m_ownCommon;  // only after DetachFromManager
    std::string m_detachedWorkingDir;
};
