// The medical case of an invoice: treatment, hospital stay, law, insurance
// cards, grouper and BfS records, case details, diagnoses and instructions.
//
// Apart from the range of the grouper and BfS types and the intake of the
// texts (textintake.h: each by its kind, an identifier the file carries whole
// within the schema's length) nothing is checked here; the written file is
// validated against the schema. A null BSTR argument is the empty text.
#include "objects/generalinvoicerequest.h"
#include "objects/textintake.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/invoicebase.h>

#include <cstdint>
#include <string>

using rechnova::ErrorId;

using rechnova::core::ReplayText;
using rechnova::core::RunFrame;
using rechnova::core::TakeArg;
using rechnova::core::TakeArgs;
using rechnova::core::TextKind;

namespace {

// The status of an append that could not grow its list: false without an error text.
constexpr LONG kListFull = 1;
// The case-detail tariff type when none is given.
constexpr const wchar_t* kDefaultCaseDetailTariff = L"010";
// Added to case-detail dates: one millionth of a day.
constexpr double kCaseDetailDateOffset = 0.000001;
// The insured person's card is marked by this text in the card id.
constexpr const wchar_t* kInsuredCardMark = L"insured:";
// The schema's length of the identifiers of the law and the card, which the file carries whole.
constexpr size_t kIdLength = 35;
// The schema's length of a diagnosis code, which the file carries whole.
constexpr size_t kDiagnosisCodeLength = 12;

// Stores a grouper or BfS record in the slot of its type (1-based); an
// unknown type records errorId with the slot index (type - 1) as insert.
// The name is a free text (the file cuts it).
LONG StoreSlot(GrouperRecordSlot* slots, int64_t slotCount, int64_t type, LONG lNumber, BSTR bstrName,
               CInvoiceBase* common, const void* key, ErrorId errorId, const wchar_t* field) {
    const int64_t index = type - 1;  // 64-bit: type -2147483648 has no 32-bit predecessor
    if (index < 0 || index >= slotCount) return CInvoiceBase::RaiseOrStatus(common, errorId, key, std::to_wstring(index).c_str());
    CBstr name;
    if (const LONG refused = TakeArg(bstrName, TextKind::Free, 0, &name, common, key, field)) return refused;
    GrouperRecordSlot& slot = slots[index];
    slot.bPresent = true;
    slot.lNumber = lNumber;
    slot.bstrName = name;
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
        [&]() -> LONG { return KeepSetterRefusal(L"SetTreatment", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            // Codes, which the file cuts to its 35 characters.
            CBstr apid, acid;
            if (const LONG refused = TakeArgs({{bstrAPID, TextKind::Code, 0, &apid, L"SetTreatment(bstrAPID)"},
                                               {bstrACID, TextKind::Code, 0, &acid, L"SetTreatment(bstrACID)"}},
                                              m_pCommon, this))
                return refused;
            treatment.Clear();
            treatment.bTreatmentPresent = true;
            treatment.bstrAPID = apid;
            treatment.bstrACID = acid;
            treatment.dDateBegin = dDateBegin;
            treatment.dDateEnd = dDateEnd;
            treatment.eTreatmentCanton = eTreatmentCanton;
            treatment.eTreatmentType = eTreatmentType;
            treatment.eTreatmentReason = eTreatmentReason;
            // The 13th week of gestation belongs to a maternity only.
            if (eTreatmentReason == enMaternity && dGestationWeek13 > 1.0) treatment.dGestationWeek13 = dGestationWeek13;
            return 0;
        }); },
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
        [&]() -> LONG { return KeepSetterRefusal(L"SetXtraHospital", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            CBstr sectionMajor;
            if (const LONG refused = TakeArg(bstrSectionMajor, TextKind::Code, 0, &sectionMajor, m_pCommon, this,
                                             L"SetXtraHospital(bstrSectionMajor)"))
                return refused;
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
            hospital.bstrSectionMajor = sectionMajor;
            hospital.eHasExpenseLoading = eHasExpenseLoading;
            return 0;
        }); },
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
        [&]() -> LONG { return KeepSetterRefusal(L"SetLaw", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            CBstr caseId, insuredId;
            if (const LONG refused =
                    TakeArgs({{bstrCaseID, TextKind::Number, kIdLength, &caseId, L"SetLaw(bstrCaseID)"},
                              {bstrInsuredID, TextKind::Number, kIdLength, &insuredId, L"SetLaw(bstrInsuredID)"}},
                             m_pCommon, this))
                return refused;
            law.Clear();
            law.bLawPresent = true;
            law.eLawType = eLawType;
            law.dCaseDate = dCaseDate;
            law.bstrCaseID = caseId;
            law.bstrInsuredID = insuredId;
            return 0;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetLaw(
                status, static_cast<int>(eLawType), dCaseDate, ReplayText(bstrCaseID), ReplayText(bstrInsuredID));
        });
}

HRESULT CGeneralInvoiceRequest::SetCard(BSTR bstrCardID, DATE dExpiryDate, DATE dValidationDate,
                                        BSTR bstrValidationID, BSTR bstrValidationServer, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetCard", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            CBstr cardId, validationId, validationServer;
            if (const LONG refused = TakeArgs(
                    {{bstrCardID, TextKind::Number, 0, &cardId, L"SetCard(bstrCardID)"},
                     {bstrValidationID, TextKind::Number, kIdLength, &validationId, L"SetCard(bstrValidationID)"},
                     {bstrValidationServer, TextKind::Code, kIdLength, &validationServer, L"SetCard(bstrValidationServer)"}},
                    m_pCommon, this))
                return refused;
            CBstr lowered = cardId;
            lowered.MakeLower();
            const bool insuredCardGiven = lowered.Find(CBstr(kInsuredCardMark)) >= 0;
            if (insuredCardGiven) {
                lowered.Replace(CBstr(kInsuredCardMark), CBstr(L""));
                lowered.TrimLeft();
            }
            // The id as stored is what the file carries whole.
            if (const CBstr& stored = insuredCardGiven ? lowered : cardId; stored.GetLength() > static_cast<int>(kIdLength))
                return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::TextTooLong, this, L"SetCard(bstrCardID)",
                                                   std::to_wstring(kIdLength).c_str());

            // A card id marked "insured:" (in any case) is the insured person's
            // card: stored in lower case, without the mark and the blanks after
            // it. Any other id is the patient's card, stored as taken. Each
            // call replaces only the card it chooses.
            CardRecord* target;
            if (insuredCardGiven) {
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
            target->bstrValidationID = validationId;
            target->bstrValidationServer = validationServer;
            return 0;
        }); },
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
                             m_pCommon, this, ErrorId::GrouperIndex, L"AddGrouperRecord(bstrName)");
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
                             this, ErrorId::BfsIndex, L"AddBfSRecord(bstrName)");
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
            // Codes, which the file cuts to the schema's lengths.
            CaseDetailRecord record;
            if (const LONG refused = TakeArgs(
                    {{bstrTariffType, TextKind::Number, 0, &record.bstrTariffType, L"AddCaseDetail(bstrTariffType)"},
                     {bstrCode, TextKind::Code, 0, &record.bstrCode, L"AddCaseDetail(bstrCode)"},
                     {bstrACID, TextKind::Code, 0, &record.bstrACID, L"AddCaseDetail(bstrACID)"}},
                    m_pCommon, this))
                return refused;
            record.bPresent = true;
            if (record.bstrTariffType.IsEmpty()) record.bstrTariffType = kDefaultCaseDetailTariff;
            // The file cuts the tariff type to its three characters, which must then be the
            // schema's digits or capitals.
            if (const LONG refused = rechnova::core::RefuseOutsideSchema(
                    rechnova::xml::CleanText(record.bstrTariffType.str(), 3), {"caseDetailType", "tariff_type"},
                    m_pCommon, this, L"AddCaseDetail(bstrTariffType)"))
                return refused;
            // Both dates lie a millionth of a day after the given ones; the
            // begin is not negative and the end not before the begin.
            record.dDateBegin = dDateBegin + kCaseDetailDateOffset;
            if (record.dDateBegin < 0) record.dDateBegin = 0;
            record.dDateEnd = dDateEnd + kCaseDetailDateOffset;
            if (record.dDateEnd < record.dDateBegin) record.dDateEnd = record.dDateBegin;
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
            if (const LONG refused = TakeArg(bstrCode, TextKind::Code, kDiagnosisCodeLength, &record.bstrCode, m_pCommon,
                                             this, L"AddDiagnosis(bstrCode)"))
                return refused;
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
            // A code and a free text, which the file cuts to its 254 characters.
            TokenValuePair record;
            if (const LONG refused = TakeArgs({{bstrToken, TextKind::Code, 0, &record.bstrToken, L"AddInstruction(bstrToken)"},
                                               {bstrValue, TextKind::Free, 0, &record.bstrValue, L"AddInstruction(bstrValue)"}},
                                              m_pCommon, this))
                return refused;
            return instructionList.Add(record) < 0 ? kListFull : 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::AddInstruction(
                status, ReplayText(bstrToken), ReplayText(bstrValue));
        });
}
