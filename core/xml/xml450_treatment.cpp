// Law, treatment and hospital stay elements of the 4.50 request: the law
// element that WriteBody picks by the law type, "invoice:treatment" with its
// diagnoses and "invoice:xtra_hospital" (ambulatory or stationary stay with the
// grouper records, the BfS records and the case details).
//
// The writers read the request and never change it. Apart from the grouper
// records of a stationary stay they check nothing: an unset value leaves its
// attribute out and the schema validation of the finished document judges
// what is written.
#include "xml/generalinvoicerequestxml450.h"

#include "model/invoice.h"
#include "model/invoicecontext.h"

#include <rechnova/invoicebase.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

using rechnova::xml::CleanText;
using rechnova::xml::DateToText;
using rechnova::xml::kDayAlone;
using rechnova::xml::HospitalizationClassText;
using rechnova::xml::HospitalizationModeText;
using rechnova::xml::HospitalizationTypeText;
using rechnova::xml::IsDateSet;
using rechnova::xml::TreatmentDays;
using XmlDocument = rechnova::xml::XmlDocument;
using XmlElement = rechnova::xml::XmlElement;

// Longest grouper or BfS name written as it stands; a longer one is cut to
// kRecordNameCut characters followed by "...".
constexpr unsigned kRecordNameMax = 64;
// A cut name ends at no more than 63 characters, the 60 kept plus three dots, so it still fits
// kRecordNameMax. A name of 64 characters stays whole, while one of 65 is cut.
constexpr LONG kRecordNameCut = 60;

// Which attributes a law element carries besides "case_id" and "case_date".
enum class LawKind {
    kInsuredId,         // kvg, vvg, org: "insured_id"
    kInsuredIdAndSsn,   // uvg, mvg: "insured_id", "ssn"
    kDisability,        // ivg: checked "case_id", "nif", "ssn"
};

// Gives the text for the "type" attribute of a diagnosis. The texts go into the document exactly
// as spelled here, mixed case included. Null means that the type has no text, and WriteDiagnoses
// relies on that to pass over the record.
const wchar_t* DiagnosisTypeText(LONG type) {
    switch (type) {
        case enDiagnosisICD: return L"ICD";
        case enDiagnosisCantonal: return L"cantonal";
        case enDiagnosisByContract: return L"by_contract";
        case enDiagnosisFreeText: return L"freetext";
        case enDiagnosisBirthdefect: return L"birthdefect";
        case enDiagnosisICPC: return L"ICPC";
        case enDiagnosisDRG: return L"DRG";
        default: return nullptr;
    }
}

// The name of a grouper or BfS record as written.
std::wstring RecordName(const CBstr& name) {
    // Only the long name goes through CleanText; a name within the limit is returned exactly as
    // the record holds it.
    if (name.length() > kRecordNameMax) return CleanText(name.str(), kRecordNameCut) + L"...";
    return name.str();
}

// Writes one law element and appends it to the body.
void WriteLawElement(XmlDocument& doc, XmlElement* body, const char* elementName, LawKind kind,
                     const Invoice& request, const CInvoiceBase& common) {
    const LawGroup& law = request.law;
    XmlElement* element = doc.CreateElement(elementName);

    // An empty case id leaves the attribute out for all three kinds, so the digit check below
    // never sees an empty text.
    if (!law.bstrCaseID.IsEmpty()) {
        std::wstring caseId = law.bstrCaseID.str();
        if (kind == LawKind::kDisability) {
            // 6, 9, 10 or 14 digits are written as the digits alone; any other
            // case id as given.
            std::wstring digits;
            // The digits replace the case id only when the check succeeds. On a refusal caseId
            // still holds the given text, which is then written unchanged.
            if (CInvoiceBase::CheckDigitCount(caseId, digits)) caseId = digits;
        }
        XmlDocument::SetAttribute(element, "case_id", caseId);
    }
    if (IsDateSet(law.dCaseDate)) XmlDocument::SetAttribute(element, "case_date", DateToText(law.dCaseDate, kDayAlone.withTime));
    // The disability kind is left out here, so "invoice:ivg" carries no "insured_id" even when the
    // request holds one.
    if (kind != LawKind::kDisability && !law.bstrInsuredID.IsEmpty())
        XmlDocument::SetAttribute(element, "insured_id", law.bstrInsuredID.str());
    // The "nif" comes from the provider, unlike the "ssn" below, which is the patient's. A number
    // that the check refuses, or that comes back empty, is left out silently; the element is still
    // written and its writer still returns 0.
    if (kind == LawKind::kDisability) {
        const std::wstring given = request.provider.bstrNIF.str();
        std::wstring nif = given;
        if (common.CheckShortDigits(given, nif) && !nif.empty()) XmlDocument::SetAttribute(element, "nif", nif);
    }
    // Covers both remaining kinds, so uvg, mvg and ivg can carry an "ssn" while kvg, vvg and org
    // cannot. As with the "nif", what is written is the text the check hands back, and a refused
    // number just drops the attribute.
    if (kind != LawKind::kInsuredId) {
        const std::wstring given = request.patient.bstrSSN.str();
        std::wstring ssn = given;
        if (common.CheckSSN(given, ssn, false) && !ssn.empty()) XmlDocument::SetAttribute(element, "ssn", ssn);
    }
    XmlDocument::AppendChild(body, element);
}

}  // namespace

// ------------------------------------------------------------------ law

CGeneralInvoiceRequestXml450::LawWriter CGeneralInvoiceRequestXml450::LawWriterOf(LawType eLawType) {
    // Maps a law type to the member function that writes its element. A law type without a case
    // here gives null, so a caller has to test the pointer before calling through it.
    switch (eLawType) {
        case enKVG: return &CGeneralInvoiceRequestXml450::WriteKVG;
        case enUVG: return &CGeneralInvoiceRequestXml450::WriteUVG;
        case enMVG: return &CGeneralInvoiceRequestXml450::WriteMVG;
        case enIVG: return &CGeneralInvoiceRequestXml450::WriteIVG;
        case enVVG: return &CGeneralInvoiceRequestXml450::WriteVVG;
        case enORG: return &CGeneralInvoiceRequestXml450::WriteORG;
        // A new law type needs its case above as well as its own writer; without the case it ends
        // here as null.
        default: return nullptr;
    }
}

// The six law writers differ only in the element name and the LawKind they pass. Each returns 0
// once the element is appended, even if no attribute could be filled.
LONG CGeneralInvoiceRequestXml450::WriteKVG(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        WriteLawElement(doc, body, "invoice:kvg", LawKind::kInsuredId, *m_pInvoice, *m_pCommon);
        return 0;
    });
}

// Accident and military law share one kind: the insured id as given, plus the patient's "ssn" if
// it passes its check.
LONG CGeneralInvoiceRequestXml450::WriteUVG(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        WriteLawElement(doc, body, "invoice:uvg", LawKind::kInsuredIdAndSsn, *m_pInvoice, *m_pCommon);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteMVG(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        WriteLawElement(doc, body, "invoice:mvg", LawKind::kInsuredIdAndSsn, *m_pInvoice, *m_pCommon);
        return 0;
    });
}

// The one law writer that uses the disability kind, and so the one whose case id may be reduced to
// its digits and whose element names the provider's "nif".
LONG CGeneralInvoiceRequestXml450::WriteIVG(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        WriteLawElement(doc, body, "invoice:ivg", LawKind::kDisability, *m_pInvoice, *m_pCommon);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteVVG(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        WriteLawElement(doc, body, "invoice:vvg", LawKind::kInsuredId, *m_pInvoice, *m_pCommon);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteORG(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        WriteLawElement(doc, body, "invoice:org", LawKind::kInsuredId, *m_pInvoice, *m_pCommon);
        return 0;
    });
}

// ------------------------------------------------------------------ treatment

XmlElement* CGeneralInvoiceRequestXml450::AppendTreatmentElement(XmlDocument& doc, XmlElement* body,
                                                              bool bGestationAndType, bool bCaseIds) {
    // The two flags select optional attributes: bGestationAndType allows "gestation_week13" and
    // "treatment", bCaseIds allows "apid" and "acid". The element is returned already attached to
    // the body, so that the caller can hang children below it.
    const TreatmentGroup& treatment = m_pInvoice->treatment;
    const HospitalGroup& hospital = m_pInvoice->hospital;
    // A stay other than an ambulatory one dates the treatment with its time of day.
    const bool withTime = rechnova::xml::TreatmentTimesWritten(hospital).withTime;

    XmlElement* element = doc.CreateElement("invoice:treatment");
    // Begin and end are tested separately, so a treatment with only one of them set carries just
    // that date.
    if (IsDateSet(treatment.dDateBegin))
        XmlDocument::SetAttribute(element, "date_begin", DateToText(treatment.dDateBegin, withTime));
    if (IsDateSet(treatment.dDateEnd))
        XmlDocument::SetAttribute(element, "date_end", DateToText(treatment.dDateEnd, withTime));
    // Two conditions must hold, the caller's flag and the date's own test. The time flag comes
    // from kDayAlone rather than from withTime, so the kind of stay does not change how this date
    // is written.
    if (bGestationAndType && rechnova::xml::IsGestationDateWritten(treatment.dGestationWeek13))
        XmlDocument::SetAttribute(element, "gestation_week13", DateToText(treatment.dGestationWeek13, kDayAlone.withTime));
    const std::wstring canton = CInvoiceBase::GetCantonName(&treatment.eTreatmentCanton);
    if (!canton.empty()) XmlDocument::SetAttribute(element, "canton", canton);
    // The reason is set without a test, unlike the attributes around it.
    XmlDocument::SetAttribute(element, "reason", rechnova::xml::TreatmentReasonText(treatment.eTreatmentReason));
    // Only a stationary treatment is marked; for other types the attribute is absent. This reads
    // the type in the treatment group, whereas WriteXtraHospital chooses the stay by the separate
    // type in the hospital group.
    if (bGestationAndType && treatment.eTreatmentType == enStationary)
        XmlDocument::SetAttribute(element, "treatment", L"stationary");
    // Both case ids are passed through CleanText with a limit of 35, and an empty one leaves its
    // attribute out.
    if (bCaseIds && !treatment.bstrAPID.IsEmpty())
        XmlDocument::SetAttribute(element, "apid", CleanText(treatment.bstrAPID.str(), 35));
    if (bCaseIds && !treatment.bstrACID.IsEmpty())
        XmlDocument::SetAttribute(element, "acid", CleanText(treatment.bstrACID.str(), 35));
    XmlDocument::AppendChild(body, element);
    return element;
}

// Children are appended in call order, so the diagnoses stand before "invoice:xtra_hospital". The
// first nonzero result ends the work, but the treatment element is already in the body by then; a
// caller must go by the result, not by the element being there.
LONG CGeneralInvoiceRequestXml450::WriteTreatment(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        XmlElement* element = AppendTreatmentElement(doc, body, true, true);
        LONG result = WriteDiagnoses(doc, element);
        if (result == 0) result = WriteXtraHospital(doc, element);
        return result;
    });
}

// Writes the diagnoses in list order. An empty list, or one whose types are all unknown, adds
// nothing and still counts as success.
LONG CGeneralInvoiceRequestXml450::WriteDiagnoses(XmlDocument& doc, XmlElement* treatment) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        for (const DiagnosisRecord& diagnosis : m_pInvoice->diagnosisList) {
            const wchar_t* type = DiagnosisTypeText(diagnosis.eDiagnosisType);
            if (!type) continue;  // a diagnosis of an unknown type is skipped
            XmlElement* element = doc.CreateElement("invoice:diagnosis");
            XmlDocument::SetAttribute(element, "type", type);
            // The code becomes an attribute and the text becomes the element's content. They are
            // independent, so a diagnosis may carry either, both or neither.
            if (!diagnosis.bstrCode.IsEmpty()) XmlDocument::SetAttribute(element, "code", diagnosis.bstrCode.str());
            if (!diagnosis.bstrText.IsEmpty()) XmlDocument::SetText(element, diagnosis.bstrText.str());
            XmlDocument::AppendChild(treatment, element);
        }
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteXtraHospital(XmlDocument& doc, XmlElement* treatment) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const HospitalGroup& hospital = m_pInvoice->hospital;
        // A request without hospital data is a normal case: nothing is written and the result is
        // 0.
        if (!hospital.bXtraHospitalPresent) return 0;

        XmlElement* xtra = doc.CreateElement("invoice:xtra_hospital");
        // Attached before it is filled, because the early returns below leave it in the document
        // as it stands at that point.
        XmlDocument::AppendChild(treatment, xtra);
        const bool stationary = hospital.eTreatmentType == enStationary;
        // A stay that is neither ambulatory nor stationary leaves the element empty.
        if (!stationary && hospital.eTreatmentType != enAmbulatory) return 0;

        XmlElement* stay = CreateStayElement(doc, stationary);
        XmlDocument::AppendChild(xtra, stay);
        // An ambulatory stay is complete with its attributes. The record check, the grouper and
        // BfS records and the case details apply to a stationary stay alone.
        if (!stationary) return 0;

        // The stay needs all seven records: a missing one is named with the method that adds
        // it, as the forms that show them name it, rather than left to the schema.
        if (const Invoice::MissingRecord* missing = m_pInvoice->MissingStayRecord())
            return RaiseMissingBlock(missing->block, missing->method);
        // Each record is appended as it is written, so slot order is document order: grouper
        // records, then BfS records, then case details. Since missing records were caught above,
        // the slot writers do not meet an absent one on this path.
        for (int slot = 0; slot < kGrouperSlotCount; ++slot) {
            if (LONG result = WriteGrouperRecord(doc, stay, slot)) return result;
        }
        for (int slot = 0; slot < kBfSSlotCount; ++slot) {
            if (LONG result = WriteBfSRecord(doc, stay, slot)) return result;
        }
        return WriteCaseDetails(doc, stay);
    });
}

// Builds the stay element for both kinds, first the attributes they share, then those of a
// stationary stay. It does not attach the element; WriteXtraHospital does that.
XmlElement* CGeneralInvoiceRequestXml450::CreateStayElement(XmlDocument& doc, bool bStationary) {
    const HospitalGroup& hospital = m_pInvoice->hospital;
    XmlElement* stay = doc.CreateElement(bStationary ? "invoice:stationary" : "invoice:ambulatory");
    if (!hospital.bstrSectionMajor.IsEmpty())
        XmlDocument::SetAttribute(stay, "section_major", CleanText(hospital.bstrSectionMajor.str(), 6));
    // The three text helpers give null for a value without a text, and the attribute is then left
    // out.
    if (const wchar_t* type = HospitalizationTypeText(hospital.eHospitalizationType))
        XmlDocument::SetAttribute(stay, "hospitalization_type", type);
    if (const wchar_t* mode = HospitalizationModeText(hospital.eHospitalizationMode))
        XmlDocument::SetAttribute(stay, "hospitalization_mode", mode);
    if (const wchar_t* cls = HospitalizationClassText(hospital.eHospitalizationClass))
        XmlDocument::SetAttribute(stay, "class", cls);
    if (!bStationary) return stay;

    // The day count is written as an XML Schema duration: 5 days become "P5D". It is set for every
    // stationary stay.
    XmlDocument::SetAttribute(stay, "treatment_days", L"P" + std::to_wstring(TreatmentDays(*m_pInvoice)) + L"D");
    if (IsDateSet(hospital.dDateHospitalization))
        XmlDocument::SetAttribute(stay, "hospitalization_date", DateToText(hospital.dDateHospitalization, true));
    // Two values only: enYes gives "1", and everything else gives "0", so the attribute is present
    // on every stationary stay.
    XmlDocument::SetAttribute(stay, "has_expense_loading", hospital.eHasExpenseLoading == enYes ? L"1" : L"0");
    return stay;
}

LONG CGeneralInvoiceRequestXml450::WriteGrouperRecord(XmlDocument& doc, XmlElement* stationary, int slot) {
    // Indexed by the same slot number as grouperSlots, so the order of these names must match the
    // order in which the request fills its slots.
    static constexpr const char* kGrouper[kGrouperSlotCount] = {
        "invoice:admission_type",
        "invoice:discharge_type",
        "invoice:provider_type",
    };
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // The range test has to come first, as slot indexes both the request's slots and the name
        // table.
        if (slot < 0 || slot >= kGrouperSlotCount) return E_INVALIDARG;
        const GrouperRecordSlot& record = m_pInvoice->grouperSlots[slot];
        if (!record.bPresent) return E_INVALIDARG;  // judged before (MissingStayRecord)

        XmlElement* element = doc.CreateElement(kGrouper[slot]);
        // The bounds are inclusive: 0 and 999 are written as they are, while -1 or 1000 is
        // replaced by "99". An out-of-range number is thus no error, and the record keeps its own
        // name.
        const bool inRange = record.lNumber >= 0 && record.lNumber <= 999;
        XmlDocument::SetAttribute(element, "number", inRange ? std::to_wstring(record.lNumber) : std::wstring(L"99"));
        XmlDocument::SetAttribute(element, "name", RecordName(record.bstrName));
        XmlDocument::AppendChild(stationary, element);
        return 0;
    });
}

// Works like WriteGrouperRecord, but on the request's BfS slots, with the number in "code" instead
// of "number" and a different replacement value.
LONG CGeneralInvoiceRequestXml450::WriteBfSRecord(XmlDocument& doc, XmlElement* stationary, int slot) {
    static constexpr const char* kBfS[kBfSSlotCount] = {
        "invoice:bfs_residence_before_admission",
        "invoice:bfs_admission_type",
        "invoice:bfs_decision_for_discharge",
        "invoice:bfs_residence_after_discharge",
    };
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (slot < 0 || slot >= kBfSSlotCount) return E_INVALIDARG;
        const GrouperRecordSlot& record = m_pInvoice->bfsSlots[slot];
        if (!record.bPresent) return E_INVALIDARG;  // judged before (MissingStayRecord)
        XmlElement* element = doc.CreateElement(kBfS[slot]);
        const bool inRange = record.lNumber >= 0 && record.lNumber <= 999;
        // With the same bounds as the grouper records, 999 stays "999" and 1000 becomes "9".
        XmlDocument::SetAttribute(element, "code", inRange ? std::to_wstring(record.lNumber) : std::wstring(L"9"));
        XmlDocument::SetAttribute(element, "name", RecordName(record.bstrName));
        XmlDocument::AppendChild(stationary, element);
        return 0;
    });
}

// Writes one element for each case detail, in list order. An empty list adds nothing and returns
// 0.
LONG CGeneralInvoiceRequestXml450::WriteCaseDetails(XmlDocument& doc, XmlElement* stationary) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        LONG recordId = 0;  // counts the case details only
        for (const CaseDetailRecord& detail : m_pInvoice->caseDetailList) {
            XmlElement* element = doc.CreateElement("invoice:case_detail");
            // Incremented before use, so numbering starts at 1: three details get 1, 2 and 3. The
            // ids follow the list position, and reordering the list renumbers them.
            XmlDocument::SetAttribute(element, "record_id", ++recordId);
            // Tariff type and code have their own length limits, 3 and 30, and each is left out
            // when empty.
            if (!detail.bstrTariffType.IsEmpty())
                XmlDocument::SetAttribute(element, "tariff_type", CleanText(detail.bstrTariffType.str(), 3));
            if (!detail.bstrCode.IsEmpty())
                XmlDocument::SetAttribute(element, "code", CleanText(detail.bstrCode.str(), 30));
            XmlDocument::SetAttribute(element, "date_begin", DateToText(detail.dDateBegin, true));
            XmlDocument::SetAttribute(element, "date_end", DateToText(detail.dDateEnd, true));
            // Unlike the "acid" of the treatment, this one is written even when empty in the
            // request, as the literal "unknown".
            XmlDocument::SetAttribute(element, "acid",
                                      detail.bstrACID.IsEmpty() ? std::wstring(L"unknown")
                                                                : CleanText(detail.bstrACID.str(), 35));
            XmlDocument::AppendChild(stationary, element);
        }
        return 0;
    });
}
