// CGeneralInvoiceRequest: the request object (coclass GeneralInvoiceRequest,
// interface IGeneralInvoiceRequest). It holds the only copy of one invoice:
// the Set and Add methods write into its data block, LoadXML resets it and
// lets a reader fill it, and the result object, the XML writers, the print
// forms and Finalize read it. Each manager creates exactly one request in its
// final construction and keeps it for its whole life; clients never create one.
//
// The data block is public: the methods of the request live in several source
// files (request_header.cpp, request_treatment.cpp, request_documents.cpp,
// request_parties.cpp, request_slips.cpp, ...), and the result, the writers,
// the readers and Finalize read and write it directly. The field names,
// types and cleared values are in invoicedata.h and below.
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
#include "objects/invoicedata.h"
#include "objects/methodframe.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>

#include <memory>
#include <string>

class CRechnova;

class CGeneralInvoiceRequest : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                               public rechnova::IDispatchImpl<IGeneralInvoiceRequest>,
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
    // The request timestamp in seconds since 1970.
    LONG GetRequestTimestamp() const { return lRequestTimestamp; }
    // t >= 1 becomes the request timestamp. Otherwise the current time does,
    // or the current time + 1 when that equals the stored value, so that two
    // calls within one second give different timestamps. Answers the stored value.
    LONG SetRequestTimestamp(LONG t);
    // True when a file or folder of that name exists (null or empty: false).
    static bool FileExists(const wchar_t* path);

    // Validator sessions. Until the tariff validators are bound, no component
    // is ever opened, so both answer 0 and do nothing.
    // ResetCheckerSessions: resets the session of every component that has a
    // validation interface; 0 or the first failure.
    LONG ResetCheckerSessions();
    // ReopenCheckers: closes and reopens every opened component with
    // eDataLanguage; 0 or the first failure.
    LONG ReopenCheckers();

    // ------------------------------------------------------------ IGeneralInvoiceRequest
    // header and properties (request_header.cpp)
    HRESULT Initialize(LanguageType eDataLanguage, VARIANT_BOOL* pbStatus) override;
    HRESULT SetRequest(RoleType eRoleType, PlaceType ePlaceType, BSTR bstrRoleTitle, YesNoType eIsStorno,
                       YesNoType eIsCopy, BSTR bstrRemark, VARIANT_BOOL* pbStatus) override;
    HRESULT SetProcessing(YesNoType ePrintAtIntermediate, YesNoType ePrintGuarantorCopy, BSTR bstrTCToken,
                          VARIANT_BOOL* pbStatus) override;
    HRESULT SetTransport(BSTR bstrFromEAN, BSTR bstrFromPFXFile, BSTR bstrFromPFXPassword, BSTR bstrViaEAN,
                         BSTR bstrToEAN, BSTR bstrToBinDERFile, VARIANT_BOOL* pbStatus) override;
    HRESULT SetPackage(BSTR bstrSoftwarePackage, LONG lSoftwareVersion, LONG lSoftwareID,
                       BSTR bstrSoftwareCopyright, VARIANT_BOOL* pbStatus) override;
    HRESULT SetCredit(BSTR bstrRequestCreditID, DATE dRequestCreditDate, LONG lRequestCreditTimestamp,
                      VARIANT_BOOL* pbStatus) override;
    HRESULT SetInvoice(BSTR bstrRequestInvoiceID, DATE dRequestInvoiceDate, LONG lRequestInvoiceTimestamp,
                       VARIANT_BOOL* pbStatus) override;
    HRESULT SetReminder(BSTR bstrRequestReminderID, DATE dRequestReminderDate, LONG lRequestReminderTimestamp,
                        LONG lReminderLevel, BSTR bstrReminderText, double dAmountReminder,
                        VARIANT_BOOL* pbStatus) override;
    HRESULT SetTiers(TiersModeType eTiersMode, BSTR bstrVatNumber, double dAmountPrepaid,
                     VARIANT_BOOL* pbStatus) override;
    HRESULT get_CreateServiceExInput(BSTR bstrTariffType, IServiceExInput** ppIServiceExInput) override;
    HRESULT get_CreateAddress(IAddress** ppIAddress) override;
    // payment slips (request_slips.cpp)
    HRESULT SetEsr(EsrType eEsrType, BSTR bstrParticipantNumber, BSTR bstrReferenceNumber,
                   BSTR bstrBankAccount, IAddress* pIBankAddress, IAddress* pICreditorAddress,
                   LONG lPaymentPeriod, VARIANT_BOOL* pbStatus) override;
    HRESULT SetEsrRed(BSTR bstrPostAccount, BSTR bstrIBAN, BSTR bstrReferenceNumber, BSTR bstrRemarks,
                      IAddress* pIBankAddress, IAddress* pICreditorAddress, LONG lPaymentPeriod,
                      VARIANT_BOOL* pbStatus) override;
    HRESULT SetEsrQR(EsrType eEsrType, BSTR bstrIBAN, BSTR bstrReferenceNumber, BSTR bstrCustomerNote,
                     IAddress* pIBankAddress, IAddress* pICreditorAddress, LONG lPaymentPeriod,
                     VARIANT_BOOL* pbStatus) override;
    HRESULT SetEsrRedQR(BSTR bstrIBAN, BSTR bstrRemarks, BSTR bstrCustomerNote, IAddress* pIBankAddress,
                        IAddress* pICreditorAddress, LONG lPaymentPeriod, VARIANT_BOOL* pbStatus) override;
    // parties (request_parties.cpp)
    HRESULT SetBiller(BSTR bstrEAN, BSTR bstrZSR, BSTR bstrNIF, BSTR bstrSpecialty, IAddress* pIAddress,
                      VARIANT_BOOL* pbStatus) override;
    HRESULT SetProvider(BSTR bstrEAN, BSTR bstrZSR, BSTR bstrNIF, BSTR bstrSpecialty, IAddress* pIAddress,
                        VARIANT_BOOL* pbStatus) override;
    HRESULT SetInsurance(BSTR bstrEAN, IAddress* pIAddress, VARIANT_BOOL* pbStatus) override;
    HRESULT SetPatient(SexType eSexType, DATE dBirthdate, BSTR bstrSSN, IAddress* pIAddress,
                       VARIANT_BOOL* pbStatus) override;
    HRESULT SetInsured(SexType eSexType, DATE dBirthdate, BSTR bstrSSN, IAddress* pIAddress,
                       VARIANT_BOOL* pbStatus) override;
    HRESULT SetGuarantor(IAddress* pIAddress, VARIANT_BOOL* pbStatus) override;
    HRESULT SetDebitor(BSTR bstrEAN, IAddress* pIAddress, VARIANT_BOOL* pbStatus) override;
    HRESULT SetReferrer(BSTR bstrEAN, BSTR bstrZSR, BSTR bstrNIF, BSTR bstrSpecialty, IAddress* pIAddress,
                        VARIANT_BOOL* pbStatus) override;
    HRESULT SetEmployer(BSTR bstrEAN, BSTR bstrRegNumber, IAddress* pIAddress,
                        VARIANT_BOOL* pbStatus) override;
    // treatment and case data (request_treatment.cpp)
    HRESULT SetTreatment(BSTR bstrAPID, BSTR bstrACID, DATE dDateBegin, DATE dDateEnd,
                         CantonType eTreatmentCanton, TreatmentType eTreatmentType,
                         TreatmentReasonType eTreatmentReason, DATE dGestationWeek13,
                         VARIANT_BOOL* pbStatus) override;
    HRESULT SetXtraHospital(TreatmentType eTreatmentType, DATE dDateHospitalization, LONG lTreatmentDays,
                            HospitalizationType eHospitalizationType,
                            HospitalizationMode eHospitalizationMode,
                            HospitalizationClass eHospitalizationClass, BSTR bstrSectionMajor,
                            YesNoType eHasExpenseLoading, VARIANT_BOOL* pbStatus) override;
    HRESULT SetLaw(LawType eLawType, DATE dCaseDate, BSTR bstrCaseID, BSTR bstrInsuredID,
                   VARIANT_BOOL* pbStatus) override;
    HRESULT SetCard(BSTR bstrCardID, DATE dExpiryDate, DATE dValidationDate, BSTR bstrValidationID,
                    BSTR bstrValidationServer, VARIANT_BOOL* pbStatus) override;
    HRESULT AddGrouperRecord(GrouperRecordType eGrouperRecordType, LONG lNumber, BSTR bstrName,
                             VARIANT_BOOL* pbStatus) override;
    HRESULT AddBfSRecord(BfSRecordType eBfSRecordType, LONG lNumber, BSTR bstrName,
                         VARIANT_BOOL* pbStatus) override;
    HRESULT AddCaseDetail(BSTR bstrTariffType, BSTR bstrCode, DATE dDateBegin, DATE dDateEnd, BSTR bstrACID,
                          VARIANT_BOOL* pbStatus) override;
    HRESULT AddDiagnosis(DiagnosisType eDiagnosisType, BSTR bstrCode, BSTR bstrText,
                         VARIANT_BOOL* pbStatus) override;
    HRESULT AddInstruction(BSTR bstrToken, BSTR bstrValue, VARIANT_BOOL* pbStatus) override;
    // attached documents (request_documents.cpp)
    HRESULT AddDocument(YesNoType eIsURL, BSTR bstrSource, BSTR bstrTitle, BSTR bstrMimeType,
                        VARIANT_BOOL* pbStatus) override;
    // services, extra data and Finalize
    HRESULT AddServiceEx(IServiceExInput* pIServiceExInput, BSTR bstrTariffType, BSTR bstrCode,
                         BSTR bstrReferenceCode, double dQuantity, LONG lSessionNumber, DATE dDateBegin,
                         DATE dDateEnd, SideType eSide, BSTR bstrText, double dUnitMT, double dUnitFactorMT,
                         double dUnitInternalScalingFactorMT, double dAmountMT, double dUnitTT,
                         double dUnitFactorTT, double dUnitInternalScalingFactorTT, double dAmountTT,
                         double dAmount, double dVatRate, ObligationType eIsObligatory, BSTR bstrRemark,
                         LONG lGroupSize, BSTR bstrSectionCode, YesNoType eIgnoreValidate,
                         LONG lServiceAttributes, LONG* plID, VARIANT_BOOL* pbStatus) override;
    HRESULT AddService(BSTR bstrTariffType, BSTR bstrCode, BSTR bstrReferenceCode, double dQuantity,
                       LONG lSessionNumber, DATE dDateBegin, DATE dDateEnd, BSTR bstrProviderEAN,
                       BSTR bstrResponsibleEAN, BSTR bstrText, double dUnit, double dUnitFactor,
                       double dExternalFactor, double dAmount, double dVatRate, ObligationType eIsObligatory,
                       BSTR bstrRemark, BSTR bstrSectionCode, YesNoType eIgnoreValidate,
                       LONG lServiceAttributes, LONG* plID, VARIANT_BOOL* pbStatus) override;
    HRESULT SetXtraDrug(LONG lID, YesNoType eIsIndicated, BSTR bstrIOCM, DeliveryType eDelivery,
                        LONG lRegulationAttributes, YesNoType eHasLimitation,
                        VARIANT_BOOL* pbStatus) override;
    HRESULT SetXtraDRG(LONG lID, double dSplitFactor1, double dSplitFactor2, VARIANT_BOOL* pbStatus) override;
    HRESULT Finalize(double* pdRoundDifference, VARIANT_BOOL* pbStatus) override;
    // the frame (generalinvoicerequest.cpp)
    HRESULT GetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) override;
    // ------------------------------------------------------------ internal operations of the methods' files
    // (Each block belongs to the developer of the named file.)

    // parties and slips (request_parties.cpp): takes a client's address object
    // into a record; 0, the status of error 109, or a failed call's HRESULT.
    LONG CopyAddress(const char* pszTag, IAddress* pIAddress, AddressRecord& target, bool bOptional,
                     const wchar_t* pszLabel);
    // 0 after a person or company was copied, 1 for a null pointer or another
    // type, or a failed call's HRESULT.
    LONG ReadAddress(const char* pszTag, IAddress* pIAddress, AddressRecord& target);

    // attached documents (request_documents.cpp): the staged name of a
    // document and a name that does not yet exist in a folder.
    CBstr MakeStagedFileName(const CBstr& source, const CBstr& extension);
    CBstr MakeUniqueFileName(const CBstr& folder, const CBstr& base, const CBstr& extension);

    // ============================================================ the data block
    // Fields in their order; the "After Reset" value is each member's initializer.

    LONG taskID = 0;             // 0 after construction, + 1 at every later Reset
    LONG instanceID = 0;         // labs(GetTickCount()) at construction
    LONG lRequestTimestamp = 0;  // seconds since 1970-01-01 UTC; see SetRequestTimestamp
    // Language of the invoice data; kept by Reset. German until the first
    // Initialize or load, so that every reader of it sees a valid language.
    LanguageType eDataLanguage = enGerman;
    CInvoiceBase* m_pCommon = nullptr;  // the manager's common object; set by the manager, not owned
    CRechnova* m_pManager = nullptr;    // the owning manager; set by the manager, not owned

    bool bLoadedFromXML = false;  // filled by a reader: Finalize skips the validator checks
    bool bAmountsDone = false;    // Finalize's amount computation has run

    RequestGroup request;
    ProcessingGroup processing;
    TransportGroup transport;
    CreditGroup credit;
    InvoiceGroup invoice;
    ReminderGroup reminder;
    TiersGroup tiers;
    PackageGroup package;
    GeneratorGroup generator;
    RecordList<DependsOnRecord> dependsOnList;  // one entry per opened validator or read depends_on element

    // Payment slips: each slip method clears all three before it stores its own.
    EsrRecord esr;
    EsrRedRecord esrRed;
    EsrQRRecord esrQR;

    // Parties.
    PartyRecord biller;
    PartyRecord provider;
    PartyRecord insurance;
    PatientRecord patient;
    PatientRecord insured;
    PartyRecord guarantor;
    PartyRecord debitor;
    PartyRecord referrer;
    PartyRecord employer;

    TreatmentGroup treatment;
    HospitalGroup hospital;
    GrouperRecordSlot grouperSlots[kGrouperSlotCount];  // index = GrouperRecordType - 1
    GrouperRecordSlot bfsSlots[kBfSSlotCount];          // index = BfSRecordType - 1
    LawGroup law;
    CardRecord card;         // card given without the "insured:" prefix
    CardRecord insuredCard;  // card given with the "insured:" prefix

    // Totals (written by Finalize).
    BalanceRecord balance;
    RecordList<VatRateEntry> vatRateList;  // one entry per rate, ascending rate order
    double listAmount[kListAmountCount] = {};
    double listAmountObligatory[kListAmountCount] = {};

    // Lists and counters.
    RecordList<CBstr> glnList;  // distinct provider and responsible GLNs of the services
    RecordList<CaseDetailRecord> caseDetailList;
    RecordList<DiagnosisRecord> diagnosisList;
    RecordList<TokenValuePair> instructionList;
    RecordList<DocumentRecord> documentList;
    RecordList<TariffCounter> tariffCounterList;  // ascending numeric tariff code
    RecordList<ServiceExRecord> serviceExList;
    RecordList<ServiceRecord> serviceLists[kServiceListCount];  // by ServiceListOfListCode
    RecordList<XtraDrugRecord> xtraDrugList;
    RecordList<XtraDrgRecord> xtraDrgList;
    LONG lServiceExCount = 0;         // extended services handed to the ambulatory validator
    LONG lServiceExIgnoredCount = 0;  // those of them with eIgnoreValidate set

    // The validator session state follows here when the tariff validators are bound.

private:
    // Deletes the staged base64 file of every listed document (step of Reset).
    void DeleteStagedBase64Files();
    // The manager's working folder (ending with '/'), or the one kept by
    // DetachFromManager; empty when unknown.
    std::string StagingFolder();

    std::unique_ptr<CInvoiceBase> m_ownCommon;  // only after DetachFromManager
    std::string m_detachedWorkingDir;
};
