// The computations of the invoice that need no COM object: the request
// timestamp, the tariff counters, the look-ups of services and their extra
// data, the treatment days, and the Finalize rules that complete the parties
// and cut texts. The amounts are in model/amounts.cpp.
#include "model/invoice.h"

#include <rechnova/invoicebase.h>
#include <rechnova/invoicechecks.h>
#include <rechnova/qrbilltext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

namespace {

// Group codes of the two lists that carry extra data.
constexpr LONG kGroupDrug = 1006;
constexpr LONG kGroupDrg = 1009;
// A treatment date counts as set above this value.
constexpr double kDateEpsilon = 1e-7;
// The case-group tariff whose stays are counted in nights.
constexpr LONG kTariffDrgCase = 10;

bool IsCaseGroupTariff(LONG lTariffCode) { return lTariffCode == 10 || lTariffCode == 20 || lTariffCode == 30; }

}  // namespace

LONG Invoice::ClassifyTariff(CBstr& tariffType, LONG* plListCode, LONG* plCheckerCode) {
    CBstr normalised = tariffType.IsNull() ? CBstr(L"") : tariffType;
    normalised.MakeUpper();
    if (normalised.GetLength() > 3) normalised = normalised.Left(3);
    tariffType = normalised;

    const LONG lTariffCode = CInvoiceBase::ParseTariffCode(normalised.str());
    LONG lListCode = 999;
    const LONG lCheckerCode = CInvoiceBase::GetTariffGroup(lTariffCode, &lListCode);
    if (plListCode) *plListCode = lListCode;
    if (plCheckerCode) *plCheckerCode = lCheckerCode;
    return lTariffCode;
}

LONG Invoice::SetRequestTimestamp(LONG t) {
    if (t >= 1) {
        lRequestTimestamp = t;
    } else {
        LONG now = static_cast<LONG>(::time(nullptr));
        lRequestTimestamp = (now == lRequestTimestamp) ? now + 1 : now;
    }
    return lRequestTimestamp;
}

bool Invoice::CountTariffService(LONG lTariffCode, const CBstr& tariffType, YesNoType eIgnoreValidate,
                                                LONG lListCode, LONG lCheckerCode) {
    const bool bChecked = eIgnoreValidate == enNo;
    LONG index = 0;
    for (; index < tariffCounterList.GetSize(); ++index) {
        TariffCounter& counter = tariffCounterList[index];
        if (counter.lTariffCode == lTariffCode) {
            ++counter.lServiceCount;
            if (bChecked) ++counter.lValidatedCount;
            return true;
        }
        if (counter.lTariffCode > lTariffCode) break;
    }
    TariffCounter counter;
    counter.lTariffCode = lTariffCode;
    counter.bstrTariffType = tariffType.IsNull() ? CBstr(L"") : tariffType;
    counter.lServiceCount = 1;
    counter.lValidatedCount = bChecked ? 1 : 0;
    counter.dAmountSum = 0;
    counter.lListCode = lListCode;
    counter.lCheckerCode = lCheckerCode;
    return tariffCounterList.InsertAt(index, counter);
}

LONG Invoice::FindTariffCounter(LONG lTariffCode) const {
    for (LONG index = 0; index < tariffCounterList.GetSize(); ++index)
        if (tariffCounterList[index].lTariffCode == lTariffCode) return index;
    return -1;
}

LONG Invoice::FindServiceById(LONG lID, LONG lGroupCode) const {
    if (lID < 0) return -1;
    const RecordList<ServiceRecord>* list = nullptr;
    if (lGroupCode == kGroupDrug)
        list = &serviceLists[kServiceListDrug];
    else if (lGroupCode == kGroupDrg)
        list = &serviceLists[kServiceListDrg];
    else
        return -1;
    for (LONG index = 0; index < list->GetSize(); ++index)
        if ((*list)[index].lListIndex == lID) return index;
    return -1;
}

LONG Invoice::FindXtraRecord(LONG lID, LONG lGroupCode) const {
    if (lID < 0) return -1;
    if (lGroupCode == kGroupDrug) {
        for (LONG index = 0; index < xtraDrugList.GetSize(); ++index)
            if (xtraDrugList[index].lID == lID) return index;
    } else if (lGroupCode == kGroupDrg) {
        for (LONG index = 0; index < xtraDrgList.GetSize(); ++index)
            if (xtraDrgList[index].lID == lID) return index;
    }
    return -1;
}

LONG Invoice::GetTreatmentDays() const {
    const RecordList<ServiceRecord>& drg = serviceLists[kServiceListDrg];
    const bool bDrgCaseRule = std::any_of(drg.begin(), drg.end(), [](const ServiceRecord& service) {
        return service.lTariffCode == kTariffDrgCase;
    });
    return ComputeTreatmentDays(bDrgCaseRule);
}

LONG Invoice::ComputeTreatmentDays(bool bDrgCaseRule) const {
    const DATE begin = treatment.dDateBegin;
    const DATE end = treatment.dDateEnd;
    double days = 0;
    if (begin > kDateEpsilon && std::isfinite(begin) && std::isfinite(end) && !(end < begin)) {
        const double span = std::trunc(end) - std::trunc(begin);
        days = bDrgCaseRule ? std::max(span, 1.0) : span + 1;
        // Dates far beyond the calendar: the count stays within 32 bits.
        days = std::min(days, static_cast<double>(INT32_MAX));
    }
    LONG result = static_cast<LONG>(days);
    const LONG stayDays = hospital.lTreatmentDays;
    if (stayDays > 0) result = result == 0 ? stayDays : std::min(result, stayDays);
    return result;
}

LONG Invoice::CompleteParties(const CInvoiceChecks& checks) {
    // A party an earlier run completed as a copy is copied again from its source, which the
    // client may have changed since (a patient who moved): it never keeps a stale copy.
    if (guarantor.bCompletedAsCopy) guarantor.address.Clear();
    // A refused payer keeps its refusal (and what it stood for) until a SetDebitor succeeds.
    if (debitor.bCompletedAsCopy && !debitor.bRefused) debitor.Clear();
    if (insurance.bCompletedAsCopy) insurance.Clear();

    // Guarantor from the patient: the address only, its party texts stay.
    if (guarantor.address.eAddressType == enAddressUndefined) {
        guarantor.address = patient.address;
        guarantor.bCompletedAsCopy = true;
    }

    // Debitor: the guarantor in tiers garant, else (tiers payant, or no
    // tiers mode given) the insurance, GLN included.
    if (debitor.address.eAddressType == enAddressUndefined && !debitor.bRefused) {
        if (tiers.eTiersMode != enTiersGarant)
            debitor = insurance;
        else
            debitor = guarantor;
        debitor.bCompletedAsCopy = true;
    }
    // Insurance from the debitor, in tiers payant only.
    if (insurance.address.eAddressType == enAddressUndefined && tiers.eTiersMode == enTiersPayant) {
        insurance = debitor;
        insurance.bCompletedAsCopy = true;
    }

    // A slip without creditor pays the biller.
    if (esr.bPresent && esr.creditorAddress.eAddressType == enAddressUndefined) esr.creditorAddress = biller.address;
    if (esrRed.bPresent && esrRed.creditorAddress.eAddressType == enAddressUndefined)
        esrRed.creditorAddress = biller.address;
    if (esrQR.bPresent && esrQR.creditorAddress.eAddressType == enAddressUndefined)
        esrQR.creditorAddress = biller.address;

    // Law data: the disability insurance's office as case id; the insured id
    // of military and disability insurance in its dotted form, from the
    // patient's number or giving the patient's number.
    if (law.eLawType == enIVG && law.bstrCaseID.IsEmpty())
        law.bstrCaseID = CBstr(CInvoiceBase::GetCantonNumber(&treatment.eTreatmentCanton));
    if (law.eLawType == enMVG || law.eLawType == enIVG) {
        if (law.bstrInsuredID.IsEmpty()) {
            law.bstrInsuredID = CBstr(checks.FormatSSN(patient.bstrSSN.str()));
        } else {
            if (patient.bstrSSN.IsEmpty()) patient.bstrSSN = law.bstrInsuredID;
            law.bstrInsuredID = CBstr(checks.FormatSSN(law.bstrInsuredID.str()));
        }
    }

    // A hospital without hospital data treats ambulatory.
    if (!hospital.bXtraHospitalPresent &&
        (request.eRoleType == enRoleHospital || request.ePlaceType == enPlaceHospital)) {
        hospital.bXtraHospitalPresent = true;
        hospital.eTreatmentType = enAmbulatory;
    }
    if (hospital.eTreatmentType == enStationary) hospital.lTreatmentDays = TreatmentDaysOfStay();

    // Case-group services are dated at the end of the stay.
    for (ServiceRecord& service : serviceLists[kServiceListDrg])
        if (IsCaseGroupTariff(service.lTariffCode)) service.dDateBegin = treatment.dDateEnd;

    // The biller's UID from the VAT number, in its compact form.
    if (biller.bstrUID.IsEmpty() && !tiers.bstrVatNumber.IsEmpty()) {
        const LONG compact = -1;
        biller.bstrUID = CBstr(CInvoiceBase::FormatVATNumber(&compact, tiers.bstrVatNumber.str()));
    }
    return 0;
}

const Invoice::MissingRecord* Invoice::MissingStayRecord() const {
    static constexpr MissingRecord kGrouper[kGrouperSlotCount] = {
        {L"GrouperRecord(admissionType)", L"IGeneralInvoiceRequest::AddGrouperRecord"},
        {L"GrouperRecord(dischargeType)", L"IGeneralInvoiceRequest::AddGrouperRecord"},
        {L"GrouperRecord(providerType)", L"IGeneralInvoiceRequest::AddGrouperRecord"},
    };
    static constexpr MissingRecord kBfS[kBfSSlotCount] = {
        {L"BfSRecord(residenceBeforeAdmission)", L"IGeneralInvoiceRequest::AddBfSRecord"},
        {L"BfSRecord(admissionType)", L"IGeneralInvoiceRequest::AddBfSRecord"},
        {L"BfSRecord(decisionForDischarge)", L"IGeneralInvoiceRequest::AddBfSRecord"},
        {L"BfSRecord(residenceAfterDischarge)", L"IGeneralInvoiceRequest::AddBfSRecord"},
    };
    if (!hospital.bXtraHospitalPresent || hospital.eTreatmentType != enStationary) return nullptr;
    for (int slot = 0; slot < kGrouperSlotCount; ++slot)
        if (!grouperSlots[slot].bPresent) return &kGrouper[slot];
    for (int slot = 0; slot < kBfSSlotCount; ++slot)
        if (!bfsSlots[slot].bPresent) return &kBfS[slot];
    return nullptr;
}

Invoice::PartySetter Invoice::SetterOfParty(LONG lLabel) const {
    auto given = [](const PartyRecord& party) {
        return party.address.eAddressType != enAddressUndefined && !party.bCompletedAsCopy;
    };
    const bool noPatient = patient.address.eAddressType == enAddressUndefined;
    // A party is named by its source when it is a copy, or when there is nothing to copy it from.
    switch (lLabel) {
    case kLabelGuarantor:
        if (!given(guarantor) && (guarantor.bCompletedAsCopy || noPatient)) return {kLabelPatient, L"SetPatient"};
        return {kLabelGuarantor, L"SetGuarantor"};
    case kLabelDebitor:
        if (given(debitor)) break;
        if (tiers.eTiersMode == enTiersGarant) {
            const bool noSource = guarantor.address.eAddressType == enAddressUndefined && noPatient;
            if (debitor.bCompletedAsCopy || noSource) return SetterOfParty(kLabelGuarantor);
            break;
        }
        if (given(insurance) && debitor.bCompletedAsCopy) return {kLabelInsurance, L"SetInsurance"};
        break;
    case kLabelInsurance:
        if (insurance.bCompletedAsCopy && tiers.eTiersMode == enTiersPayant && given(debitor))
            return {kLabelDebitor, L"SetDebitor"};
        return {kLabelInsurance, L"SetInsurance"};
    default: break;
    }
    return {kLabelDebitor, L"SetDebitor"};
}

CBstr Invoice::CutToLength(const CBstr& text, LONG lMaxLength) {
    const std::wstring s = text.str();
    // Every line break (CR LF, a lone CR, a lone LF) counts as CR LF: the
    // breaks and the length the text has with them.
    long long breaks = 0;
    long long widened = static_cast<long long>(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == L'\r') {
            ++breaks;
            if (i + 1 < s.size() && s[i + 1] == L'\n')
                ++i;
            else
                ++widened;
        } else if (s[i] == L'\n') {
            ++breaks;
            ++widened;
        }
    }
    if (lMaxLength > 64) ++breaks;
    // Never more than the limit: when the breaks use it all up, nothing is left.
    const long long keep = std::min<long long>(static_cast<long long>(lMaxLength) - breaks, widened);
    if (keep <= 0) return CBstr(L"");
    if (static_cast<size_t>(keep) >= s.size()) return text.IsNull() ? CBstr(L"") : text;
    return CBstr(s.substr(0, static_cast<size_t>(keep)));
}

CBstr Invoice::FitQrField(const CBstr& field, LONG lLimit, bool* pbCut) {
    if (field.GetLength() <= lLimit) return field;
    const size_t room = static_cast<size_t>(CutToLength(field, lLimit).GetLength());
    if (pbCut) *pbCut = true;
    return CBstr(rechnova::CutAtWord(field.str(), room, nullptr, L""));
}

CBstr GlnOrPlaceholder(const CBstr& gln) {
    if (gln.IsEmpty() || !CInvoiceChecks::CheckEAN(gln.str())) return CBstr(kPlaceholderGLN);
    return gln;
}
