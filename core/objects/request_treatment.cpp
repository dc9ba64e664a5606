// The medical case of an invoice: treatment, hospital stay, law, insurance
// cards, grouper and BfS records, case details, diagnoses and instructions.
//
// Apart from the range of the grouper and BfS types nothing is checked here:
// values are stored as given (the written file is validated against the
// schema). A null BSTR argument is stored as the empty text.
#include "objects/generalinvoicerequest.h"
#include "objects/textintake.h"

#include <rechnova/invoicebase.h>

#include <cstdint>
#include <string>

using rechnova::ErrorId;

using rechnova::core::ReplayText;
using rechnova::core::RunFrame;
using rechnova::core::TextArg;

namespace {

// The status of an append that could not grow its list: false without an error text.
constexpr LONG kListFull = 1;
// The case-detail tariff type when none is given.
constexpr const wchar_t* kDefaultCaseDetailTariff = L"010";
// Added to case-detail dates: one millionth of a day.
constexpr double kCaseDetailDateOffset = 0.000001;
// The insured person's card is marked by this text in the card id.
constexpr const wchar_t* kInsuredCardMark = L"insured:";

// Stores a grouper or BfS record in the slot of its type (1-based); an
// unknown type records errorId with the slot index (type - 1) as insert.
LONG StoreSlot(GrouperRecordSlot* slots, int64_t slotCount, int64_t type, LONG lNumber, BSTR bstrName,
               CInvoiceBase* common, const void* key, ErrorId errorId) {
    const int64_t index = type - 1;  // 64-bit: type -2147483648 has no 32-bit predecessor
    if (index < 0 || index >= slotCount) return CInvoiceBase::RaiseOrStatus(common, errorId, key, std::to_wstring(index).c_str());
    GrouperRecordSlot& slot = slots[index];
    slot.bPresent = true;
    slot.lNumber = lNumber;
    slot.bstrName = TextArg(bstrName);
    return 0;
}

}  // namespace

// ================================================================ SetTreatment

HRESULT CGeneralInvoiceRequest::SetTreatment(BSTR bstrAPID, BSTR bstrACID, DATE dDateBegin, DATE dDateEnd,
                                             CantonType eTreatmentCanton, TreatmentType eTreatmentType,
                                             TreatmentReasonType eTreatmentReason, DATE dGestationWeek13,
                                             VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            treatment.Clear();
            treatment.bTreatmentPresent = true;
            treatment.bstrAPID = TextArg(bstrAPID);
            treatment.bstrACID = TextArg(bstrACID);
            treatment.dDateBegin = dDateBegin;
            treatment.dDateEnd = dDateEnd;
            treatment.eTreatmentCanton = eTreatmentCanton;
            treatment.eTreatmentType = eTreatmentType;
            treatment.eTreatmentReason = eTreatmentReason;
            // The 13th week of gestation belongs to a maternity only.
            if (eTreatmentReason == enMaternity && dGestationWeek13 > 1.0) treatment.dGestationWeek13 = dGestationWeek13;
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetTreatment(
                status, ReplayText(bstrAPID), ReplayText(bstrACID), dDateBegin, dDateEnd,
                static_cast<int>(eTreatmentCanton), static_cast<int>(eTreatmentType), static_cast<int>(eTreatmentReason),
                dGestationWeek13);
        });
}

// ================================================================ SetXtraHospital

HRESULT CGeneralInvoiceRequest::SetXtraHospital(TreatmentType eTreatmentType, DATE dDateHospitalization,
                                                LONG lTreatmentDays, HospitalizationType eHospitalizationType,
                                                HospitalizationMode eHospitalizationMode,
                                                HospitalizationClass eHospitalizationClass,
                                                BSTR bstrSectionMajor, YesNoType eHasExpenseLoading,
                                                VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            hospital.Clear();
            hospital.bXtraHospitalPresent = true;
            hospital.eTreatmentType = eTreatmentType;
            if (dDateHospitalization > 1.0) hospital.dDateHospitalization = dDateHospitalization;
            hospital.lTreatmentDays = lTreatmentDays;
            hospital.eHospitalizationType = eHospitalizationType;
            // An ambulatory treatment has no hospitalization mode or class.
            if (eTreatmentType != enAmbulatory) {
                hospital.eHospitalizationMode = eHospitalizationMode;
                hospital.eHospitalizationClass = eHospitalizationClass;
            }
            hospital.bstrSectionMajor = TextArg(bstrSectionMajor);
            hospital.eHasExpenseLoading = eHasExpenseLoading;
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetXtraHospital(
                status, static_cast<int>(eTreatmentType), dDateHospitalization, static_cast<int>(lTreatmentDays),
                static_cast<int>(eHospitalizationType), static_cast<int>(eHospitalizationMode),
                static_cast<int>(eHospitalizationClass), ReplayText(bstrSectionMajor),
                static_cast<int>(eHasExpenseLoading));
        });
}

// ================================================================ SetLaw, SetCard

HRESULT CGeneralInvoiceRequest::SetLaw(LawType eLawType, DATE dCaseDate, BSTR bstrCaseID, BSTR bstrInsuredID,
                                       VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            law.Clear();
            law.bLawPresent = true;
            law.eLawType = eLawType;
            law.dCaseDate = dCaseDate;
            law.bstrCaseID = TextArg(bstrCaseID);
            law.bstrInsuredID = TextArg(bstrInsuredID);
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetLaw(
                status, static_cast<int>(eLawType), dCaseDate, ReplayText(bstrCaseID), ReplayText(bstrInsuredID));
        });
}

HRESULT CGeneralInvoiceRequest::SetCard(BSTR bstrCardID, DATE dExpiryDate, DATE dValidationDate,
                                        BSTR bstrValidationID, BSTR bstrValidationServer, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            const CBstr cardId = TextArg(bstrCardID);
            CBstr lowered = cardId;
            lowered.MakeLower();

            // A card id marked "insured:" (in any case) is the insured person's
            // card: stored in lower case, without the mark and the blanks after
            // it. Any other id is the patient's card, stored as given. Each
            // call replaces only the card it chooses.
            CardRecord* target;
            if (lowered.Find(CBstr(kInsuredCardMark)) >= 0) {
                lowered.Replace(CBstr(kInsuredCardMark), CBstr(L""));
                lowered.TrimLeft();
                insuredCard.Clear();
                target = &insuredCard;
                target->bstrCardID = lowered;
            } else {
                card.Clear();
                target = &card;
                target->bstrCardID = cardId;
            }
            target->bPresent = true;
            target->dExpiryDate = dExpiryDate;
            target->dValidationDate = dValidationDate;
            target->bstrValidationID = TextArg(bstrValidationID);
            target->bstrValidationServer = TextArg(bstrValidationServer);
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetCard(
                status, ReplayText(bstrCardID), dExpiryDate, dValidationDate, ReplayText(bstrValidationID),
                ReplayText(bstrValidationServer));
        });
}

// ================================================================ grouper and BfS records

HRESULT CGeneralInvoiceRequest::AddGrouperRecord(GrouperRecordType eGrouperRecordType, LONG lNumber, BSTR bstrName,
                                                 VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            return StoreSlot(grouperSlots, kGrouperSlotCount, static_cast<LONG>(eGrouperRecordType), lNumber, bstrName,
                             m_pCommon, this, ErrorId::GrouperIndex);
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::AddGrouperRecord(
                status, static_cast<int>(eGrouperRecordType), static_cast<int>(lNumber), ReplayText(bstrName));
        });
}

HRESULT CGeneralInvoiceRequest::AddBfSRecord(BfSRecordType eBfSRecordType, LONG lNumber, BSTR bstrName,
                                             VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            return StoreSlot(bfsSlots, kBfSSlotCount, static_cast<LONG>(eBfSRecordType), lNumber, bstrName, m_pCommon,
                             this, ErrorId::BfsIndex);
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::AddBfSRecord(
                status, static_cast<int>(eBfSRecordType), static_cast<int>(lNumber), ReplayText(bstrName));
        });
}

// ================================================================ case details, diagnoses, instructions

HRESULT CGeneralInvoiceRequest::AddCaseDetail(BSTR bstrTariffType, BSTR bstrCode, DATE dDateBegin, DATE dDateEnd,
                                              BSTR bstrACID, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            CaseDetailRecord record;
            record.bPresent = true;
            record.bstrTariffType = TextArg(bstrTariffType);
            if (record.bstrTariffType.IsEmpty()) record.bstrTariffType = kDefaultCaseDetailTariff;
            record.bstrCode = TextArg(bstrCode);
            // Both dates lie a millionth of a day after the given ones; the
            // begin is not negative and the end not before the begin.
            record.dDateBegin = dDateBegin + kCaseDetailDateOffset;
            if (record.dDateBegin < 0) record.dDateBegin = 0;
            record.dDateEnd = dDateEnd + kCaseDetailDateOffset;
            if (record.dDateEnd < record.dDateBegin) record.dDateEnd = record.dDateBegin;
            record.bstrACID = TextArg(bstrACID);
            return caseDetailList.Add(record) < 0 ? kListFull : 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::AddCaseDetail(
                status, ReplayText(bstrTariffType), ReplayText(bstrCode), dDateBegin, dDateEnd, ReplayText(bstrACID));
        });
}

HRESULT CGeneralInvoiceRequest::AddDiagnosis(DiagnosisType eDiagnosisType, BSTR bstrCode, BSTR bstrText,
                                             VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            DiagnosisRecord record;
            record.eDiagnosisType = eDiagnosisType;
            record.bstrCode = TextArg(bstrCode);
            if (const LONG refused = rechnova::core::TakeFreeArg(bstrText, rechnova::core::kDiagnosisTextLength, &record.bstrText,
                                                                 m_pCommon, this, L"AddDiagnosis(bstrText)"))
                return refused;
            return diagnosisList.Add(record) < 0 ? kListFull : 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::AddDiagnosis(
                status, static_cast<int>(eDiagnosisType), ReplayText(bstrCode), ReplayText(bstrText));
        });
}

HRESULT CGeneralInvoiceRequest::AddInstruction(BSTR bstrToken, BSTR bstrValue, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            TokenValuePair record;
            record.bstrToken = TextArg(bstrToken);
            record.bstrValue = TextArg(bstrValue);
            return instructionList.Add(record) < 0 ? kListFull : 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::AddInstruction(
                status, ReplayText(bstrToken), ReplayText(bstrValue));
        });
}
