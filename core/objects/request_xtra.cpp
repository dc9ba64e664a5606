// Extra data of drug and DRG services (SetXtraDrug, SetXtraDRG), attached by
// the id that AddService returned, the look-ups by which the writers, the
// result and the print forms find a service and its extra data, and the
// treatment days of the stay.
#include "objects/generalinvoicerequest.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

using rechnova::core::ReplayLine;
using rechnova::core::ReplayText;
using rechnova::core::RunFrame;

namespace {

// Group codes of the two lists that carry extra data.
constexpr LONG kGroupDrug = 1006;
constexpr LONG kGroupDrg = 1009;

constexpr LONG kErrorServiceNotFound = 120;
constexpr LONG kErrorXtraDefined = 121;
constexpr LONG kErrorSplitFactors = 122;

// The status of an append that could not grow its list: false without an error text.
constexpr LONG kListFull = 1;
// The product of the split factors may differ from the external factor by this much.
constexpr double kSplitTolerance = 1e-6;
// A treatment date counts as set above this value.
constexpr double kDateEpsilon = 1e-7;
// The case-group tariff whose stays are counted in nights.
constexpr LONG kTariffDrgCase = 10;

LONG Raise(CInvoiceBase* common, const void* key, LONG lErrorId, const wchar_t* insert1 = nullptr,
           const wchar_t* insert2 = nullptr) {
    if (common) return common->RaiseError(FALSE, lErrorId, key, insert1, insert2);
    const LONG status = lErrorId + 513;
    return (status >= 514 && status <= 65534) ? status : 65535;
}

// The IOCM category as stored: a single character is upper-cased and kept
// only when it is one of A to E; longer texts stay as given.
CBstr StoredIOCM(BSTR bstrIOCM) {
    if (!bstrIOCM) return CBstr(L"");
    CBstr category(rechnova::sys::AnsiRoundTrip(std::wstring(bstrIOCM, SysStringLen(bstrIOCM))));
    if (category.GetLength() != 1) return category;
    category.MakeUpper();
    const wchar_t letter = category.GetAt(0);
    return (letter >= L'A' && letter <= L'E') ? category : CBstr(L"");
}

}  // namespace

// ================================================================ SetXtraDrug, SetXtraDRG

HRESULT CGeneralInvoiceRequest::SetXtraDrug(LONG lID, YesNoType eIsIndicated, BSTR bstrIOCM, DeliveryType eDelivery,
                                            LONG lRegulationAttributes, YesNoType eHasLimitation,
                                            VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            const std::wstring id = std::to_wstring(lID);
            if (FindServiceById(lID, kGroupDrug) < 0)
                return Raise(m_pCommon, this, kErrorServiceNotFound, L"SetXtraDrug", id.c_str());
            if (FindXtraRecord(lID, kGroupDrug) >= 0)
                return Raise(m_pCommon, this, kErrorXtraDefined, L"SetXtraDrug", id.c_str());

            XtraDrugRecord record;
            record.lID = lID;
            record.bPresent = true;
            record.eIsIndicated = eIsIndicated;
            record.bstrIOCM = StoredIOCM(bstrIOCM);
            record.eDelivery = eDelivery;
            record.lRegulationAttributes = lRegulationAttributes;
            record.eHasLimitation = eHasLimitation;
            return xtraDrugList.Add(record) < 0 ? kListFull : 0;
        },
        [&](LONG status) {
            return ReplayLine(L"%d\tIGeneralInvoiceRequest\tSetXtraDrug\t%d\t%d\t%ls\t%d\t%d\t%d", status,
                              static_cast<int>(lID), static_cast<int>(eIsIndicated), ReplayText(bstrIOCM),
                              static_cast<int>(eDelivery), static_cast<int>(lRegulationAttributes),
                              static_cast<int>(eHasLimitation));
        });
}

HRESULT CGeneralInvoiceRequest::SetXtraDRG(LONG lID, double dSplitFactor1, double dSplitFactor2,
                                           VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            const std::wstring id = std::to_wstring(lID);
            const LONG index = FindServiceById(lID, kGroupDrg);
            if (index < 0) return Raise(m_pCommon, this, kErrorServiceNotFound, L"SetXtraDRG", id.c_str());
            if (FindXtraRecord(lID, kGroupDrg) >= 0)
                return Raise(m_pCommon, this, kErrorXtraDefined, L"SetXtraDRG", id.c_str());

            // The two factors split the service's external factor (stored unsigned).
            const double externalFactor = serviceLists[kServiceListDrg][index].dExternalFactor;
            if (!(std::fabs(dSplitFactor1 * dSplitFactor2 - externalFactor) <= kSplitTolerance)) {
                CBstr product;
                product.Format(L"%.6f * %.6f <> %6f", dSplitFactor1, dSplitFactor2, externalFactor);
                return Raise(m_pCommon, this, kErrorSplitFactors, L"SetXtraDRG", product);
            }

            XtraDrgRecord record;
            record.lID = lID;
            record.bPresent = true;
            record.dSplitFactor1 = std::fabs(dSplitFactor1);
            record.dSplitFactor2 = std::fabs(dSplitFactor2);
            return xtraDrgList.Add(record) < 0 ? kListFull : 0;
        },
        [&](LONG status) {
            return ReplayLine(L"%d\tIGeneralInvoiceRequest\tSetXtraDRG\t%d\t%f\t%f", status, static_cast<int>(lID),
                              dSplitFactor1, dSplitFactor2);
        });
}

// ================================================================ look-ups

LONG CGeneralInvoiceRequest::FindServiceById(LONG lID, LONG lGroupCode) const {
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

LONG CGeneralInvoiceRequest::FindXtraRecord(LONG lID, LONG lGroupCode) const {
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

// ================================================================ treatment days

LONG CGeneralInvoiceRequest::GetTreatmentDays() const {
    const RecordList<ServiceRecord>& drg = serviceLists[kServiceListDrg];
    const bool bDrgCaseRule = std::any_of(drg.begin(), drg.end(), [](const ServiceRecord& service) {
        return service.lTariffCode == kTariffDrgCase;
    });
    return ComputeTreatmentDays(bDrgCaseRule);
}

LONG CGeneralInvoiceRequest::ComputeTreatmentDays(bool bDrgCaseRule) const {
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
