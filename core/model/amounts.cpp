// Amounts, VAT lines and totals: the line amounts with the storno sign, the
// balance with its VAT lines and charge sums, the five-cent amount due, the
// sums per tariff and the GLN indexes of a service (members of Invoice).
//
// The line amounts are fixed while bAmountsDone is clear; a stored service
// clears the flag, so a service added after a Finalize gets the storno sign
// of the invoice at the next run. The computation starts each time from the
// entered quantity and from the magnitude of the stored amount, so running
// it again on computed lines changes nothing.
#include "model/amounts.h"

#include "model/invoice.h"

#include <rechnova/invoicebase.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

namespace rechnova::core {

double RoundCents(double amount) { return CInvoiceBase::RoundAmount(&amount, false); }

double RoundFiveCents(double amount) { return CInvoiceBase::RoundAmount(&amount, true); }

bool IsAmountWithinMaximum(double amount) {
    return std::isfinite(amount) && std::fabs(RoundCents(amount)) <= kAmountMaximum;
}

bool IsZeroToTheCent(double amount) { return RoundCents(amount) == 0; }

void CentSum::Add(double amount) noexcept {
    if (m_exact) {
        int64_t sum = 0;
        // The cents R2 rounds to: its figure is the double nearest to them / 100, which
        // times 100 rounds back to them.
        if (std::fabs(amount) < 9.0e16 &&
            !__builtin_add_overflow(m_cents, std::llround(RoundCents(amount) * 100.0), &sum)) {
            m_cents = sum;
            return;
        }
        m_exact = false;
        m_beyond = Value();
    }
    m_beyond += amount;
}

void CentSum::Add(const CentSum& other) noexcept {
    int64_t sum = 0;
    if (m_exact && other.m_exact && !__builtin_add_overflow(m_cents, other.m_cents, &sum)) {
        m_cents = sum;
        return;
    }
    if (m_exact) m_beyond = Value();
    m_exact = false;
    m_beyond += other.Value();
}

double CentSum::Value() const noexcept {
    if (!m_exact) return m_beyond;
    return m_cents == 0 ? 0.0 : static_cast<double>(m_cents) / 100.0;
}

double ExternalFactorMagnitude(double factor) {
    // Only an exact 0 (either sign) is none given: a small factor is kept as given.
    const double magnitude = std::fabs(factor);
    return magnitude == 0 ? 1.0 : magnitude;
}

double VatRateFromPercent(double percent) { return percent < 0 ? 0 : percent * 0.01; }

double VatRatePercent(double rate) {
    if (rate < 0) return 0;
    return rate > 1.0 ? rate : rate * 100;
}

double VatIncluded(double amount, double rate) { return (1.0 - 1.0 / (rate + 1.0)) * amount; }

double WithSignOf(double amount, double quantity) {
    const double magnitude = std::fabs(amount);
    return quantity < 0 ? -magnitude : magnitude;
}

bool WithinTolerance(double given, double computed, double tolerance) {
    // Written so that a difference that is not a number counts as within.
    return !(std::fabs(given - computed) >= tolerance);
}

namespace {

std::wstring Widen(const char* first, const char* last) { return std::wstring(first, last); }

}  // namespace

std::wstring DoubleToText(double value) {
    if (value == 0) value = 0;  // no "-0"
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    if (result.ec != std::errc()) return std::wstring();
    return Widen(buffer, result.ptr);
}

void FormChars::AppendPadded(int value, int width) noexcept {
    if (value < 0) {
        Append('-');
        --width;
    }
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, value < 0 ? -int64_t(value) : int64_t(value));
    const int count = static_cast<int>(written.ptr - digits);
    for (int i = count; i < width; ++i) Append('0');
    Append(std::string_view(digits, static_cast<size_t>(count)));
}

FormChars AmountForm(double amount) {
    const double moved = amount + (amount < 0 ? -1e-7 : 1e-7);
    FormChars text;
    const auto result = std::to_chars(text.end(), text.limit(), moved, std::chars_format::fixed, 2);
    if (result.ec == std::errc()) text.Grow(result.ptr);
    return text;
}

std::wstring AmountText(double amount) { return AmountForm(amount).wide(); }

LONG ChargeGroupOf(LONG lDefaultGroup, LONG lTariffCode) {
    if ((lTariffCode >= 11 && lTariffCode <= 302) || lTariffCode == 322 || lTariffCode == 324 || lTariffCode == 424)
        return 1;
    if (lTariffCode == 326 || lTariffCode == 337) return 10;
    return lDefaultGroup;
}

int ChargeSumIndexOf(LONG lGroup) {
    switch (lGroup) {
        case 1: return 5;
        case 2: return 4;
        default: return 6;
    }
}

int CompareVatRates(const VatRateEntry& a, const VatRateEntry& b) {
    if (a.dVatRate == b.dVatRate) return 0;
    return a.dVatRate < b.dVatRate ? -1 : 1;
}

LONG InsertSorted(RecordList<VatRateEntry>& lines, const VatRateEntry& entry) {
    LONG lo = 0;
    LONG hi = lines.GetSize() - 1;
    LONG m = hi / 2;  // toward zero: 0 for an empty list
    while (lo <= hi) {
        const int c = CompareVatRates(entry, lines[m]);
        if (c == 0) break;
        if (c < 0)
            hi = m - 1;
        else
            lo = m + 1;
        m = lo + (hi - lo) / 2;
    }
    if (!lines.InsertAt(m, entry)) throw std::bad_alloc();
    return m;
}

std::optional<NonFiniteValue> FirstNonFiniteValue(const Invoice& invoice) {
    struct Named {
        const wchar_t* name;
        double value;
    };
    std::optional<NonFiniteValue> found;
    auto check = [&found](LONG line, std::initializer_list<Named> values) {
        for (const Named& v : values)
            if (!found && !std::isfinite(v.value)) found = NonFiniteValue{v.name, line, v.value};
        return found.has_value();
    };
    if (check(0, {{L"amount_prepaid", invoice.tiers.dAmountPrepaidEntered},
                  {L"amount_reminder", invoice.reminder.dAmountReminderEntered},
                  {L"amount", invoice.balance.dAmount},
                  {L"amount_obligations", invoice.balance.dAmountObligatory},
                  {L"amount_due", invoice.balance.dAmountDue},
                  {L"vat", invoice.balance.dAmountVat}}))
        return found;
    for (const VatRateEntry& v : invoice.vatRateList)
        if (check(0, {{L"vat_rate", v.dVatRate}, {L"vat", v.dVat}, {L"amount", v.dAmount}})) return found;
    LONG line = 0;
    for (const ServiceExRecord& s : invoice.serviceExList)
        if (check(++line, {{L"quantity", s.dQuantityEntered},
                           {L"unit_mt", s.dUnitMT},
                           {L"unit_factor_mt", s.dUnitFactorMT},
                           {L"scale_factor_mt", s.dUnitInternalScalingFactorMT},
                           {L"external_factor_mt", s.dExternalFactorMT},
                           {L"amount_mt", s.dAmountMT},
                           {L"unit_tt", s.dUnitTT},
                           {L"unit_factor_tt", s.dUnitFactorTT},
                           {L"scale_factor_tt", s.dUnitInternalScalingFactorTT},
                           {L"external_factor_tt", s.dExternalFactorTT},
                           {L"amount_tt", s.dAmountTT},
                           {L"amount", s.dAmount},
                           {L"vat_rate", s.dVatRate}}))
            return found;
    for (const RecordList<ServiceRecord>& list : invoice.serviceLists)
        for (const ServiceRecord& s : list)
            if (check(++line, {{L"quantity", s.dQuantityEntered},
                               {L"unit", s.dUnit},
                               {L"unit_factor", s.dUnitFactor},
                               {L"external_factor", s.dExternalFactor},
                               {L"amount", s.dAmount},
                               {L"vat_rate", s.dVatRate}}))
                return found;
    return found;
}

}  // namespace rechnova::core

using namespace rechnova::core;

namespace {

// The indexes into listAmount and listAmountObligatory (positions 1 to 7).
constexpr int kSumServiceEx = 0;  // extended services
constexpr int kSumLab = 1;        // list code 1007
constexpr int kSumDrug = 2;       // list code 1006
constexpr int kSumMigel = 3;      // list code 1008
constexpr int kSumParamed = 4;    // obligatory sum of list codes 1000 and 1001
constexpr int kSumCaseGroup = 5;  // list code 1009
constexpr int kSumOther = 6;      // obligatory sum of the other list

// The order in which the charge sums are added to the totals: 1, 6, 2, 3, 4, 5, 7.
constexpr int kTotalOrder[kListAmountCount] = {kSumServiceEx, kSumCaseGroup, kSumLab, kSumDrug,
                                               kSumMigel,     kSumParamed,   kSumOther};

// Default charge groups of the paramedical and the other list.
constexpr LONG kGroupParamed = 2;
constexpr LONG kGroupOther = 10;

bool IsObligatory(ObligationType e) { return e != enObligationNo; }

// The value with the storno sign; a zero stays a plain 0, never -0.
double Signed(double sign, double value) {
    const double signedValue = sign * value;
    return signedValue == 0 ? 0.0 : signedValue;
}

}  // namespace

// ------------------------------------------------------------------ line amounts

double Invoice::ServiceAmount(const ServiceRecord& service) {
    return RoundCents(service.dExternalFactor * service.dUnitFactor * service.dUnit * service.dQuantity);
}

double Invoice::ServiceExAmount(const ServiceExRecord& service, LONG lPart) {
    switch (lPart) {
        case 1:
            return RoundCents(service.dExternalFactorMT * service.dUnitInternalScalingFactorMT * service.dUnitFactorMT *
                              service.dUnitMT * service.dQuantity);
        case 2:
            return RoundCents(service.dExternalFactorTT * service.dUnitInternalScalingFactorTT * service.dUnitFactorTT *
                              service.dUnitTT * service.dQuantity);
        default:
            return RoundCents(service.dAmountTT + service.dAmountMT);
    }
}

void Invoice::SignPrepaidAndReminder() {
    const double sign = request.bIsStorno ? -1.0 : 1.0;
    tiers.dAmountPrepaid = Signed(sign, tiers.dAmountPrepaidEntered);
    reminder.dAmountReminder = Signed(sign, reminder.dAmountReminderEntered);
}

void Invoice::TakeSignedAmountsAsEntered() {
    const double sign = request.bIsStorno ? -1.0 : 1.0;
    tiers.dAmountPrepaidEntered = Signed(sign, tiers.dAmountPrepaid);
    reminder.dAmountReminderEntered = Signed(sign, reminder.dAmountReminder);
    for (ServiceExRecord& service : serviceExList) service.dQuantityEntered = Signed(sign, service.dQuantity);
    for (RecordList<ServiceRecord>& list : serviceLists)
        for (ServiceRecord& service : list) service.dQuantityEntered = Signed(sign, service.dQuantity);
}

LONG Invoice::ComputeAmounts() {
    bAmountsDone = true;
    const double sign = request.bIsStorno ? -1.0 : 1.0;

    SignPrepaidAndReminder();

    for (ServiceExRecord& service : serviceExList) {
        service.dQuantity = Signed(sign, service.dQuantityEntered);
        service.dAmountMT = ServiceExAmount(service, 1);
        service.dAmountTT = ServiceExAmount(service, 2);
        const double given = RoundCents(WithSignOf(service.dAmount, service.dQuantity));
        service.dAmount = RoundCents(service.dAmountTT + service.dAmountMT);
        if (WithinTolerance(given, service.dAmount, kServiceExAmountTolerance)) service.dAmount = given;
    }

    // The lists in the order 1000/1001, 1007, 1008, 1006, 1009, other.
    for (RecordList<ServiceRecord>& list : serviceLists) {
        for (ServiceRecord& service : list) {
            service.dQuantity = Signed(sign, service.dQuantityEntered);
            const double given = RoundCents(WithSignOf(service.dAmount, service.dQuantity));
            service.dAmount = ServiceAmount(service);
            if (WithinTolerance(given, service.dAmount, kServiceAmountTolerance)) service.dAmount = given;
        }
    }
    return 0;
}

// ------------------------------------------------------------------ balance and VAT

void Invoice::ComputeTotals() {
    balance.Clear();
    vatRateList.RemoveAll();

    balance.dAmountPrepaid = tiers.dAmountPrepaid;
    if (reminder.bReminderPresent) balance.dAmountReminder = reminder.dAmountReminder;

    // Every sum in cents: the charge sums, their obligatory parts and the VAT lines' amounts
    // (beside vatRateList, index for index). A line's VAT is summed as computed and rounded
    // once, when its line is complete.
    CentSum sums[kListAmountCount];
    CentSum obligatorySums[kListAmountCount];
    std::vector<CentSum> vatAmounts;
    auto addVat = [this, &vatAmounts](double amount, double dVatRate) {
        double rate = dVatRate;
        if (rate > 1.0) rate *= 0.01;  // a percentage; exactly 1.0 stays 100 %
        const double vat = rechnova::core::VatIncluded(amount, rate);
        for (LONG i = 0; i < vatRateList.GetSize(); ++i) {
            if (std::fabs(vatRateList[i].dVatRate - rate) <= kVatRateTolerance) {
                vatRateList[i].dVat += vat;
                vatAmounts[static_cast<size_t>(i)].Add(amount);
                return;
            }
        }
        VatRateEntry line;
        line.dVatRate = rate;
        line.dVat = vat;
        const LONG at = InsertSorted(vatRateList, line);
        vatAmounts.insert(vatAmounts.begin() + at, CentSum(amount));
    };
    auto add = [&](double amount, double rate, int sumIndex, bool obligatory, int obligatoryIndex) {
        addVat(amount, rate);
        sums[sumIndex].Add(amount);
        if (obligatory) obligatorySums[obligatoryIndex].Add(amount);
    };

    // Extended services: their two rounded parts, not their own (possibly kept) amount.
    for (const ServiceExRecord& service : serviceExList) {
        CentSum amount(RoundCents(service.dAmountTT));
        amount.Add(RoundCents(service.dAmountMT));
        add(amount.Value(), service.dVatRate, kSumServiceEx, IsObligatory(service.eIsObligatory), kSumServiceEx);
    }
    // One list into its fixed charge sums.
    auto addList = [&](const RecordList<ServiceRecord>& list, int sumIndex) {
        for (const ServiceRecord& service : list)
            add(RoundCents(service.dAmount), service.dVatRate, sumIndex, IsObligatory(service.eIsObligatory), sumIndex);
    };
    // One list into the charge group of each line's tariff.
    auto addGrouped = [&](const RecordList<ServiceRecord>& list, LONG defaultGroup, int obligatoryIndex) {
        for (const ServiceRecord& service : list)
            add(RoundCents(service.dAmount), service.dVatRate,
                ChargeSumIndexOf(ChargeGroupOf(defaultGroup, service.lTariffCode)),
                IsObligatory(service.eIsObligatory), obligatoryIndex);
    };
    addList(serviceLists[kServiceListDrg], kSumCaseGroup);
    addList(serviceLists[kServiceListLab], kSumLab);
    addList(serviceLists[kServiceListDrug], kSumDrug);
    addList(serviceLists[kServiceListMigel], kSumMigel);
    addGrouped(serviceLists[kServiceListParamed], kGroupParamed, kSumParamed);
    addGrouped(serviceLists[kServiceListOther], kGroupOther, kSumOther);

    CentSum amount, obligatory;
    for (int index : kTotalOrder) {
        listAmount[index] = sums[index].Value();
        listAmountObligatory[index] = obligatorySums[index].Value();
        amount.Add(sums[index]);
        obligatory.Add(obligatorySums[index]);
    }
    balance.dAmount = amount.Value();
    balance.dAmountObligatory = obligatory.Value();
    CentSum due(balance.dAmountReminder);
    due.Add(balance.dAmount);
    due.Add(-balance.dAmountPrepaid);
    balance.dAmountDue = RoundFiveCents(due.Value());

    // Each VAT line holds its amount and its VAT as whole cents: the figure the file, the page
    // and the getters show, and whose sum the balance's VAT is.
    for (LONG i = 0; i < vatRateList.GetSize(); ++i) {
        vatRateList[i].dAmount = vatAmounts[static_cast<size_t>(i)].Value();
        vatRateList[i].dVat = RoundCents(vatRateList[i].dVat);
    }
    // Without a VAT number the lines are one line without VAT, on every road that takes the
    // balance (a refused call included), before the VAT is summed.
    CollapseVatRates();
    CentSum vat;
    for (const VatRateEntry& line : vatRateList) vat.Add(line.dVat);
    balance.dAmountVat = vat.Value();

    request.bCreditAdvice = request.bIsStorno ? balance.dAmount > kCreditAdviceThreshold
                                              : balance.dAmount < -kCreditAdviceThreshold;
}

namespace rechnova::core {

bool ChargesVat(const Invoice& invoice) { return ChargesVat(invoice.tiers.bstrVatNumber.str()); }

bool ChargesVat(const std::wstring& vatNumber) {
    const LONG lXmlForm = -1;
    return !CInvoiceBase::FormatVATNumber(&lXmlForm, vatNumber).empty();
}

PageSums PageSumsOf(const Invoice& invoice) {
    const double* sum = invoice.listAmount;
    PageSums page;
    CentSum medical(sum[0]);
    medical.Add(sum[5]);
    page.medical440 = medical.Value();
    medical.Add(sum[4]);
    page.medical450 = medical.Value();
    CentSum labMigel(sum[1]);
    labMigel.Add(sum[3]);
    page.labMigel440 = labMigel.Value();
    page.invoiced = RoundFiveCents(invoice.balance.dAmount);
    CentSum vat, vatAmount;
    for (const VatRateEntry& line : invoice.vatRateList) {
        vat.Add(RoundCents(line.dVat));
        vatAmount.Add(RoundCents(line.dAmount));
    }
    page.vat = vat.Value();
    page.vatAmount = vatAmount.Value();
    return page;
}

std::vector<PageSums::Named> PageSums::All() const {
    return {{L"INVOICE_CHARGE_MEDICAL", medical450}, {L"INVOICE_CHARGE_MEDICAL", medical440},
            {L"INVOICE_CHARGE_LABMIGEL", labMigel440}, {L"INVOICE_AMOUNT", invoiced},
            {L"INVOICE_VAT_SUM", vat}, {L"INVOICE_VAT_SUM_AMOUNT", vatAmount}};
}

}  // namespace rechnova::core

LONG Invoice::CollapseVatRates() {
    if (rechnova::core::ChargesVat(*this) || vatRateList.IsEmpty()) return 0;
    VatRateEntry& first = vatRateList[0];
    CentSum amount;
    for (const VatRateEntry& line : vatRateList) amount.Add(line.dAmount);
    first.dAmount = amount.Value();
    first.dVatRate = 0;
    first.dVat = 0;
    while (vatRateList.GetSize() > 1) vatRateList.RemoveAt(vatRateList.GetSize() - 1);
    return 0;
}

LONG Invoice::SumPerTariff() {
    for (TariffCounter& counter : tariffCounterList) {
        CentSum sum;
        for (const ServiceExRecord& service : serviceExList)
            if (service.lTariffCode == counter.lTariffCode) sum.Add(service.dAmount);
        for (const RecordList<ServiceRecord>& list : serviceLists)
            for (const ServiceRecord& service : list)
                if (service.lTariffCode == counter.lTariffCode) sum.Add(service.dAmount);
        counter.dAmountSum = sum.Value();
    }
    return 0;
}

// ------------------------------------------------------------------ GLN indexes

void Invoice::GetPartyIndexes(const CBstr& providerEAN, const CBstr& responsibleEAN,
                                             LONG* plProviderIndex, LONG* plResponsibleIndex) {
    LONG provider = -1;
    LONG responsible = -1;
    LONG n = glnList.GetSize();
    for (LONG i = 0; i < n; ++i) {
        if (glnList[i] == providerEAN) provider = i;
        if (glnList[i] == responsibleEAN) responsible = i;
    }
    if (provider == -1) {
        if (glnList.Add(providerEAN) < 0) throw std::bad_alloc();
        provider = n++;
        if (responsibleEAN == providerEAN) responsible = provider;
    }
    if (responsible == -1) {
        if (glnList.Add(responsibleEAN) < 0) throw std::bad_alloc();
        responsible = n;
    }
    if (plProviderIndex) *plProviderIndex = provider;
    if (plResponsibleIndex) *plResponsibleIndex = responsible;
}
