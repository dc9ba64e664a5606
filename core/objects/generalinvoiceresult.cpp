// The result object's life cycle, its links, GetAbortInfo, and the getters
// whose work is still to come.
#include "objects/generalinvoiceresult.h"

#include <rechnova/sysutil.h>

#include <climits>
#include <cstdlib>

const rechnova::core::FrameClass CGeneralInvoiceResult::kFrameClass = {"GeneralInvoiceResult",
                                                                        &IID_IGeneralInvoiceResult, nullptr};

namespace {

// The absolute value of the tick count read as a signed 32-bit number.
LONG TickInstanceId() {
    LONG tick = static_cast<LONG>(rechnova::sys::GetTickCount());
    return tick == INT32_MIN ? INT32_MAX : std::abs(tick);
}

// Sets the given string and object out-parameters to null.
template <class... P>
void ClearOut(P*... outs) {
    ((outs ? (void)(*outs = nullptr) : (void)0), ...);
}

}  // namespace

// ------------------------------------------------------------------ life cycle

CGeneralInvoiceResult::CGeneralInvoiceResult() {
    rechnova::core::GuardedWork(kFrameClass.sourceName, RECHNOVA_FRAME_SITE, false,
                                [&]() { instanceID = TickInstanceId(); });
}

CGeneralInvoiceResult::~CGeneralInvoiceResult() {
    CInvoiceBase::DropAbortInfo(this);
}

HRESULT CGeneralInvoiceResult::FinalConstruct() {
    rechnova::core::TraceLifecycle(m_pCommon, "generalInvoiceResult::finalConstruct", this, RefCount(), taskID,
                                   instanceID);
    return S_OK;
}

void CGeneralInvoiceResult::FinalRelease() {
    rechnova::core::TraceLifecycle(m_pCommon, "generalInvoiceResult::finalRelease", this, RefCount(), taskID,
                                   instanceID);
}

// ------------------------------------------------------------------ COM methods

HRESULT CGeneralInvoiceResult::GetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) {
    return rechnova::core::FrameGetAbortInfo(Frame(), RECHNOVA_FRAME_SITE, pbstrAbort, pbStatus);
}

HRESULT CGeneralInvoiceResult::NotYet(VARIANT_BOOL* pbStatus) {
    return rechnova::core::RunFrame(Frame(), RECHNOVA_FRAME_SITE, pbStatus, []() -> LONG { return E_NOTIMPL; },
                                    nullptr);
}

// The getters come with the result's own work; until then each answers
// E_NOTIMPL with status false and hands out no strings or objects.

HRESULT CGeneralInvoiceResult::GetRequest(LanguageType*, RoleType*, PlaceType*, BSTR* pbstrRoleTitle, YesNoType*,
                                          YesNoType*, BSTR* pbstrRemark, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrRoleTitle, pbstrRemark);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetProcessing(YesNoType*, YesNoType*, BSTR* pbstrTCToken, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrTCToken);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetTransport(BSTR* pbstrFromEAN, BSTR* pbstrFromPFXFile, BSTR* pbstrFromPFXPassword,
                                            BSTR* pbstrViaEAN, BSTR* pbstrToEAN, BSTR* pbstrToBinDERFile,
                                            VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrFromEAN, pbstrFromPFXFile, pbstrFromPFXPassword, pbstrViaEAN, pbstrToEAN, pbstrToBinDERFile);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetPackage(BSTR* pbstrSoftwarePackage, LONG*, LONG*, BSTR* pbstrSoftwareCopyright,
                                          VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSoftwarePackage, pbstrSoftwareCopyright);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetCredit(BSTR* pbstrRequestCreditID, DATE*, LONG*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrRequestCreditID);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetInvoice(BSTR* pbstrRequestInvoiceID, DATE*, LONG*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrRequestInvoiceID);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetReminder(BSTR* pbstrRequestReminderID, DATE*, LONG*, LONG*, BSTR* pbstrReminderText,
                                           double*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrRequestReminderID, pbstrReminderText);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetTiers(TiersModeType*, BSTR* pbstrVatNumber, double*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrVatNumber);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetBalance(double*, double*, double*, double*, double*, double*,
                                          VARIANT_BOOL* pbStatus) {
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstVat(double*, double*, VARIANT_BOOL* pbStatus) { return NotYet(pbStatus); }

HRESULT CGeneralInvoiceResult::GetNextVat(double*, double*, VARIANT_BOOL* pbStatus) { return NotYet(pbStatus); }

HRESULT CGeneralInvoiceResult::GetEsrType(EsrType*, VARIANT_BOOL* pbStatus) { return NotYet(pbStatus); }

HRESULT CGeneralInvoiceResult::GetEsr(EsrType*, BSTR* pbstrParticipantNumber, BSTR* pbstrReferenceNumber,
                                      BSTR* pbstrBankAccount, IAddress** ppIBankAddress, IAddress** ppICreditorAddress,
                                      LONG*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrParticipantNumber, pbstrReferenceNumber, pbstrBankAccount, ppIBankAddress, ppICreditorAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetEsrRed(BSTR* pbstrPostAccount, BSTR* pbstrIBAN, BSTR* pbstrReferenceNumber,
                                         BSTR* pbstrRemarks, IAddress** ppIBankAddress, IAddress** ppICreditorAddress,
                                         LONG*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrPostAccount, pbstrIBAN, pbstrReferenceNumber, pbstrRemarks, ppIBankAddress, ppICreditorAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetEsrQR(EsrType*, BSTR* pbstrIBAN, BSTR* pbstrReferenceNumber, BSTR* bstrCustomerNote,
                                        IAddress** ppIBankAddress, IAddress** ppICreditorAddress, LONG*,
                                        VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrIBAN, pbstrReferenceNumber, bstrCustomerNote, ppIBankAddress, ppICreditorAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetEsrRedQR(BSTR* pbstrIBAN, BSTR* pbstrRemarks, BSTR* bstrCustomerNote,
                                           IAddress** ppIBankAddress, IAddress** ppICreditorAddress, LONG*,
                                           VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrIBAN, pbstrRemarks, bstrCustomerNote, ppIBankAddress, ppICreditorAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetBiller(BSTR* pbstrEAN, BSTR* pbstrZSR, BSTR* pbstrNIF, BSTR* pbstrSpecialty,
                                         IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrEAN, pbstrZSR, pbstrNIF, pbstrSpecialty, ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetProvider(BSTR* pbstrEAN, BSTR* pbstrZSR, BSTR* pbstrNIF, BSTR* pbstrSpecialty,
                                           IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrEAN, pbstrZSR, pbstrNIF, pbstrSpecialty, ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetInsurance(BSTR* pbstrEAN, IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrEAN, ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetPatient(SexType*, DATE*, BSTR* pbstrSSN, IAddress** ppIAddress,
                                          VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSSN, ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetInsured(SexType*, DATE*, BSTR* pbstrSSN, IAddress** ppIAddress,
                                          VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSSN, ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetGuarantor(IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    ClearOut(ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetDebitor(BSTR* pbstrEAN, IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrEAN, ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetReferrer(BSTR* pbstrEAN, BSTR* pbstrZSR, BSTR* pbstrNIF, BSTR* pbstrSpecialty,
                                           IAddress** ppIAddress, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrEAN, pbstrZSR, pbstrNIF, pbstrSpecialty, ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetEmployer(BSTR* pbstrEAN, BSTR* pbstrRegNumber, IAddress** ppIAddress,
                                           VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrEAN, pbstrRegNumber, ppIAddress);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetTreatment(BSTR* pbstrAPID, BSTR* pbstrACID, DATE*, DATE*, CantonType*, TreatmentType*,
                                            TreatmentReasonType*, DATE*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrAPID, pbstrACID);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetXtraHospital(TreatmentType*, DATE*, LONG*, HospitalizationType*, HospitalizationMode*,
                                               HospitalizationClass*, BSTR* pbstrSectionMajor, YesNoType*,
                                               VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSectionMajor);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetLaw(LawType*, DATE*, BSTR* pbstrCaseID, BSTR* pbstrInsuredID,
                                      VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrCaseID, pbstrInsuredID);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetCard(BSTR* pbstrCardID, DATE*, DATE*, BSTR* pbstrValidationID,
                                       BSTR* pbstrValidationServer, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrCardID, pbstrValidationID, pbstrValidationServer);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstGrouperRecord(GrouperRecordType*, LONG*, BSTR* pbstrName,
                                                     VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrName);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetNextGrouperRecord(GrouperRecordType*, LONG*, BSTR* pbstrName,
                                                    VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrName);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstBfSRecord(BfSRecordType*, LONG*, BSTR* pbstrName, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrName);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetNextBfSRecord(BfSRecordType*, LONG*, BSTR* pbstrName, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrName);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstCaseDetail(BSTR* pbstrTariffType, BSTR* pbstrCode, DATE*, DATE*, BSTR* pbstrACID,
                                                  VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrTariffType, pbstrCode, pbstrACID);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetNextCaseDetail(BSTR* pbstrTariffType, BSTR* pbstrCode, DATE*, DATE*, BSTR* pbstrACID,
                                                 VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrTariffType, pbstrCode, pbstrACID);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstDiagnosis(DiagnosisType*, BSTR* pbstrCode, BSTR* pbstrText,
                                                 VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrCode, pbstrText);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetNextDiagnosis(DiagnosisType*, BSTR* pbstrCode, BSTR* pbstrText,
                                                VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrCode, pbstrText);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstInstruction(BSTR* pbstrToken, BSTR* pbstrValue, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrToken, pbstrValue);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetNextInstruction(BSTR* pbstrToken, BSTR* pbstrValue, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrToken, pbstrValue);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstDocument(YesNoType*, BSTR* pbstrSource, BSTR* pbstrTitle, BSTR* pbstrMimeType,
                                                VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSource, pbstrTitle, pbstrMimeType);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetNextDocument(YesNoType*, BSTR* pbstrSource, BSTR* pbstrTitle, BSTR* pbstrMimeType,
                                               VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrSource, pbstrTitle, pbstrMimeType);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstServiceEx(BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode,
                                                 double*, LONG*, DATE*, DATE*, SideType*, BSTR* pbstrText, double*,
                                                 double*, double*, double*, double*, double*, double*, double*, double*,
                                                 double*, YesNoType*, BSTR* pbstrRemark, LONG*, BSTR* pbstrSectionCode,
                                                 YesNoType*, LONG*, TreatmentType*, double*, double*,
                                                 BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN, BillingRoleType*,
                                                 MedicalRoleType*, LONG*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrTariffType, pbstrCode, pbstrReferenceCode, pbstrText, pbstrRemark, pbstrSectionCode, pbstrProviderEAN,
             pbstrResponsibleEAN);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetNextServiceEx(BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode,
                                                double*, LONG*, DATE*, DATE*, SideType*, BSTR* pbstrText, double*,
                                                double*, double*, double*, double*, double*, double*, double*, double*,
                                                double*, YesNoType*, BSTR* pbstrRemark, LONG*, BSTR* pbstrSectionCode,
                                                YesNoType*, LONG*, TreatmentType*, double*, double*,
                                                BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN, BillingRoleType*,
                                                MedicalRoleType*, LONG*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrTariffType, pbstrCode, pbstrReferenceCode, pbstrText, pbstrRemark, pbstrSectionCode, pbstrProviderEAN,
             pbstrResponsibleEAN);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetFirstService(BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode,
                                               double*, LONG*, DATE*, DATE*, BSTR* pbstrProviderEAN,
                                               BSTR* pbstrResponsibleEAN, BSTR* pbstrText, double*, double*, double*,
                                               double*, double*, YesNoType*, BSTR* pbstrRemark, BSTR* pbstrSectionCode,
                                               YesNoType*, LONG*, LONG*, VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrTariffType, pbstrCode, pbstrReferenceCode, pbstrProviderEAN, pbstrResponsibleEAN, pbstrText,
             pbstrRemark, pbstrSectionCode);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetNextService(BSTR* pbstrTariffType, BSTR* pbstrCode, BSTR* pbstrReferenceCode, double*,
                                              LONG*, DATE*, DATE*, BSTR* pbstrProviderEAN, BSTR* pbstrResponsibleEAN,
                                              BSTR* pbstrText, double*, double*, double*, double*, double*, YesNoType*,
                                              BSTR* pbstrRemark, BSTR* pbstrSectionCode, YesNoType*, LONG*, LONG*,
                                              VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrTariffType, pbstrCode, pbstrReferenceCode, pbstrProviderEAN, pbstrResponsibleEAN, pbstrText,
             pbstrRemark, pbstrSectionCode);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetXtraDrug(LONG, YesNoType*, BSTR* pbstrIOCM, DeliveryType*, LONG*, YesNoType*,
                                           VARIANT_BOOL* pbStatus) {
    ClearOut(pbstrIOCM);
    return NotYet(pbStatus);
}

HRESULT CGeneralInvoiceResult::GetXtraDRG(LONG, double*, double*, VARIANT_BOOL* pbStatus) { return NotYet(pbStatus); }
