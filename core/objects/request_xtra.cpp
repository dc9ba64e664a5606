// Extra data of drug and DRG services (SetXtraDrug, SetXtraDRG), attached by
// the id that AddService returned, the look-ups by which the writers, the
// result and the print forms find a service and its extra data, and the
// treatment days of the stay.
#include "objects/generalinvoicerequest.h"
#include "objects/textintake.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

using rechnova::core::ReplayText;
using rechnova::core::RunFrame;

namespace {

// Group codes of the two lists that carry extra data.
constexpr LONG kGroupDrug = 1006;
constexpr LONG kGroupDrg = 1009;

using rechnova::ErrorId;

// The status of an append that could not grow its list: false without an error text.
constexpr LONG kListFull = 1;
// The product of the split factors may differ from the external factor by this much.
constexpr double kSplitTolerance = 1e-6;

LONG Raise(CInvoiceBase* common, const void* key, ErrorId id, const wchar_t* insert1 = nullptr,
           const wchar_t* insert2 = nullptr) {
    return CInvoiceBase::RaiseOrStatus(common, id, key, insert1, insert2);
}

// The IOCM category as stored: empty, or one letter of A to E, upper-cased; 0, or the
// refusal (132) naming the argument and what was given. Blanks around the letter go, as the
// file's attribute (a token) drops them.
LONG TakeIOCM(const CBstr& given, CBstr* stored, CInvoiceBase* common, const void* key) {
    std::wstring token = given.str();
    token.erase(0, token.find_first_not_of(L" \t\r\n"));
    token.erase(token.find_last_not_of(L" \t\r\n") + 1);
    CBstr category(token);
    category.MakeUpper();
    const bool empty = category.GetLength() == 0;
    if (!empty && (category.GetLength() != 1 || category.GetAt(0) < L'A' || category.GetAt(0) > L'E'))
        return Raise(common, key, ErrorId::IocmCategoryInvalid, L"SetXtraDrug(bstrIOCM)", given.str().c_str());
    *stored = empty ? CBstr(L"") : category;
    return 0;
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
                return Raise(m_pCommon, this, ErrorId::ServiceNotFound, L"SetXtraDrug", id.c_str());
            if (FindXtraRecord(lID, kGroupDrug) >= 0)
                return Raise(m_pCommon, this, ErrorId::XtraAlreadyDefined, L"SetXtraDrug", id.c_str());

            CBstr category;
            if (const LONG refused = rechnova::core::TakeArg(bstrIOCM, rechnova::core::TextKind::Code, 0, &category,
                                                             m_pCommon, this, L"SetXtraDrug(bstrIOCM)"))
                return refused;
            CBstr iocm;
            if (const LONG refused = TakeIOCM(category, &iocm, m_pCommon, this)) return refused;
            XtraDrugRecord record;
            record.lID = lID;
            record.bPresent = true;
            record.eIsIndicated = eIsIndicated;
            record.bstrIOCM = iocm;
            record.eDelivery = eDelivery;
            record.lRegulationAttributes = lRegulationAttributes;
            record.eHasLimitation = eHasLimitation;
            return xtraDrugList.Add(record) < 0 ? kListFull : 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetXtraDrug(
                status, static_cast<int>(lID), static_cast<int>(eIsIndicated), ReplayText(bstrIOCM),
                static_cast<int>(eDelivery), static_cast<int>(lRegulationAttributes), static_cast<int>(eHasLimitation));
        });
}

HRESULT CGeneralInvoiceRequest::SetXtraDRG(LONG lID, double dSplitFactor1, double dSplitFactor2,
                                           VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            const std::wstring id = std::to_wstring(lID);
            const LONG index = FindServiceById(lID, kGroupDrg);
            if (index < 0) return Raise(m_pCommon, this, ErrorId::ServiceNotFound, L"SetXtraDRG", id.c_str());
            if (FindXtraRecord(lID, kGroupDrg) >= 0)
                return Raise(m_pCommon, this, ErrorId::XtraAlreadyDefined, L"SetXtraDRG", id.c_str());

            // The two factors split the service's external factor (stored unsigned).
            const double externalFactor = serviceLists[kServiceListDrg][index].dExternalFactor;
            if (!(std::fabs(dSplitFactor1 * dSplitFactor2 - externalFactor) <= kSplitTolerance)) {
                // "%.6f * %.6f <> %6f", with a point whatever the locale.
                auto fixed6 = [](double value) {
                    char text[400];
                    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
                    return std::wstring(text, written.ec == std::errc() ? written.ptr : text);
                };
                const std::wstring product =
                    fixed6(dSplitFactor1) + L" * " + fixed6(dSplitFactor2) + L" <> " + fixed6(externalFactor);
                return Raise(m_pCommon, this, ErrorId::SplitFactorsMismatch, L"SetXtraDRG", CBstr(product));
            }

            XtraDrgRecord record;
            record.lID = lID;
            record.bPresent = true;
            record.dSplitFactor1 = std::fabs(dSplitFactor1);
            record.dSplitFactor2 = std::fabs(dSplitFactor2);
            return xtraDrgList.Add(record) < 0 ? kListFull : 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetXtraDRG(
                status, static_cast<int>(lID), dSplitFactor1, dSplitFactor2);
        });
}

// ================================================================ look-ups

// ================================================================ treatment days

