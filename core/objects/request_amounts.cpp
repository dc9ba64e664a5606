// The request's amount steps that raise errors: the balance of Finalize with
// its credit-advice rule, and the check of a given line amount. The
// arithmetic itself is the Invoice's (model/amounts.cpp).
#include "model/amounts.h"
#include "objects/generalinvoicerequest.h"

#include <rechnova/invoicebase.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

using namespace rechnova::core;

namespace {

// Half a cent: totals further apart differ.
constexpr double kCentTolerance = 0.005;

// The target version whose rules forbid a credit advice.
constexpr LONG kVersion450 = 450;

using rechnova::ErrorId;

}  // namespace

LONG CGeneralInvoiceRequest::ComputeBalance(LONG lTargetVersion, const void* key) {
    // A service whose quantity, unit or factors are no finite numbers has no amount
    // that could be written or paid, whatever amount it keeps. The refusal names the
    // field as the XML service does, with the service's tariff type and code.
    const auto notFinite = [&](const char* field, double value, const CBstr& tariffType, const CBstr& code) {
        const std::wstring name = CBstr::FromUtf8(field).str() + L" [" + std::wstring(tariffType.str()) + L"::" +
                                  std::wstring(code.str()) + L"]";
        const std::wstring text = DoubleToText(value);
        return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::AmountNotFinite, key, name.c_str(), text.c_str());
    };
    for (const ServiceExRecord& s : serviceExList) {
        for (const auto& [field, value] : {std::pair{"quantity", s.dQuantity}, {"unit_mt", s.dUnitMT},
                                           {"unit_factor_mt", s.dUnitFactorMT},
                                           {"scale_factor_mt", s.dUnitInternalScalingFactorMT},
                                           {"external_factor_mt", s.dExternalFactorMT}, {"unit_tt", s.dUnitTT},
                                           {"unit_factor_tt", s.dUnitFactorTT},
                                           {"scale_factor_tt", s.dUnitInternalScalingFactorTT},
                                           {"external_factor_tt", s.dExternalFactorTT}})
            if (!std::isfinite(value)) return notFinite(field, value, s.bstrTariffType, s.bstrCode);
    }
    for (const RecordList<ServiceRecord>& list : serviceLists)
        for (const ServiceRecord& s : list)
            for (const auto& [field, value] : {std::pair{"quantity", s.dQuantity}, {"unit", s.dUnit},
                                               {"unit_factor", s.dUnitFactor}, {"external_factor", s.dExternalFactor}})
                if (!std::isfinite(value)) return notFinite(field, value, s.bstrTariffType, s.bstrCode);
    ComputeTotals();
    // Lines of finite amounts may still add up beyond the range of a double
    // (or a prepaid or reminder amount may be so): such totals can be neither
    // written nor paid. The refusal names the total as the XML balance does.
    const struct {
        const wchar_t* name;
        double value;
    } totals[] = {{L"amount", balance.dAmount},
                  {L"amount_obligations", balance.dAmountObligatory},
                  {L"amount_prepaid", balance.dAmountPrepaid},
                  {L"amount_reminder", balance.dAmountReminder},
                  {L"amount_due", balance.dAmountDue},
                  {L"vat", balance.dAmountVat}};
    for (const auto& total : totals) {
        if (std::isfinite(total.value)) continue;
        const std::wstring amount = DoubleToText(total.value);
        return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::AmountNotFinite, key, total.name, amount.c_str());
    }
    // Every amount, given or computed, within the invoice's maximum, where whole cents are exact:
    // a loaded file's units and lines, and sums of lines that each were within. Each is named as
    // the file names it; nothing beyond is written or printed.
    for (const ServiceExRecord& s : serviceExList)
        for (const auto& [field, value] : {std::pair{"unit_mt", s.dUnitMT}, {"unit_tt", s.dUnitTT},
                                           {"amount_mt", s.dAmountMT}, {"amount_tt", s.dAmountTT},
                                           {"amount", s.dAmount}})
            if (!IsAmountWithinMaximum(value)) return notFinite(field, value, s.bstrTariffType, s.bstrCode);
    for (const RecordList<ServiceRecord>& list : serviceLists)
        for (const ServiceRecord& s : list)
            for (const auto& [field, value] : {std::pair{"unit", s.dUnit}, {"amount", s.dAmount}})
                if (!IsAmountWithinMaximum(value)) return notFinite(field, value, s.bstrTariffType, s.bstrCode);
    std::vector<std::pair<std::wstring, double>> sums;
    for (const auto& total : totals) sums.emplace_back(total.name, total.value);
    for (const VatRateEntry& line : vatRateList) {
        const std::wstring rate = L" [vat_rate " + DoubleToText(VatRatePercent(line.dVatRate)) + L"]";
        sums.emplace_back(L"amount" + rate, line.dAmount);
        sums.emplace_back(L"vat" + rate, line.dVat);
    }
    for (int i = 0; i < kListAmountCount; ++i) {
        sums.emplace_back(L"amount", listAmount[i]);
        sums.emplace_back(L"amount_obligations", listAmountObligatory[i]);
    }
    for (const auto& [name, value] : sums) {
        if (IsAmountWithinMaximum(value)) continue;
        const std::wstring amount = DoubleToText(value);
        return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::AmountNotFinite, key, name.c_str(), amount.c_str());
    }
    if (lTargetVersion == kVersion450 && request.bCreditAdvice) {
        // The total as money (two decimals), not the sum's last binary digits.
        const std::wstring amount = AmountText(balance.dAmount);
        return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::CreditAdvice, key, amount.c_str());
    }
    return 0;
}

// ------------------------------------------------------------------ checks of given amounts

namespace {

double ToleranceOfTariffType(const CBstr& tariffType) {
    return tariffType == L"001" ? kServiceExAmountTolerance : kServiceAmountTolerance;
}

// True when the given amount is further from the computed one than the tolerance,
// or either is not a finite number (a line that could be neither added up nor paid).
bool Exceeds(double given, double computed, double tolerance) {
    return !std::isfinite(given) || !std::isfinite(computed) || std::fabs(given - computed) > tolerance;
}

}  // namespace

LONG CGeneralInvoiceRequest::RefuseAmountBeyondMaximum(const void* key, double amount, const std::wstring& argument) {
    if (IsAmountWithinMaximum(amount)) return 0;
    const std::wstring value = DoubleToText(amount);
    return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::AmountBeyondMaximum, key, argument.c_str(), value.c_str());
}

LONG CGeneralInvoiceRequest::RaiseAmountMismatch(const CBstr& code, double computed, double given) {
    // A computed amount beyond the maximum is no amount to ask for instead of the given one.
    if (!IsAmountWithinMaximum(computed))
        return RefuseAmountBeyondMaximum(this, computed, L"[" + code.str() + L"]");
    if (!m_pCommon) return CInvoiceBase::ErrorStatus(ErrorId::AmountMismatch);
    const std::wstring computedText = AmountText(RoundCents(computed));
    const std::wstring givenText = DoubleToText(given);
    return m_pCommon->RaiseError(ErrorId::AmountMismatch, this, code.IsNull() ? L"" : code.GetBSTR(),
                                 computedText.c_str(), givenText.c_str());
}

LONG CGeneralInvoiceRequest::CheckServiceAmount(const ServiceRecord& service, double dGivenAmount) {
    const double computed = ServiceAmount(service);
    if (!Exceeds(dGivenAmount, computed, ToleranceOfTariffType(service.bstrTariffType))) return 0;
    return RaiseAmountMismatch(service.bstrCode, computed, dGivenAmount);
}

LONG CGeneralInvoiceRequest::CheckServiceExAmount(const ServiceExRecord& service, double dGivenAmount, LONG lPart) {
    const double computed = ServiceExAmount(service, lPart);
    if (!Exceeds(dGivenAmount, computed, ToleranceOfTariffType(service.bstrTariffType))) return 0;
    return RaiseAmountMismatch(service.bstrCode, computed, dGivenAmount);
}
