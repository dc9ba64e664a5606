// The arithmetic of the invoice that does not depend on one request: the
// tolerances of given amounts, the text of a double in error inserts, the
// charge group of a tariff, and the sorted VAT lines.
//
// The invoice's own amount operations (line amounts with the storno sign,
// balance, VAT lines, charge sums, sums per tariff and the GLN indexes of a
// service) are members of Invoice (model/invoice.h), defined in amounts.cpp;
// the checks of a given amount, which raise errors, stay with the request.
//
// Money is counted in whole cents: every amount is rounded once to the cent
// where it is made (CInvoiceBase::RoundAmount: R2 below is its cent mode, R5
// its five-cent mode, both the double nearest to a count of cents / 100), and
// every sum of amounts (charge sums, VAT lines, balance, amount due, sums per
// tariff, the page's totals) adds those counts as 64-bit integers (CentSum),
// so that a total is the sum of its lines however many there are.
#pragma once

#include "model/invoicedata.h"

#include <rechnova/com.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Invoice;

namespace rechnova::core {

// A VAT rate as the invoice keeps it is a fraction (0.081 for 8.1 %); the files carry it in
// percent, the value space of their vat_rate (0 to 100). VatRateFromPercent takes a file's
// value (a negative one as 0); VatRatePercent is the percent that a kept rate stands for, as
// the files show it (a negative rate as 0; a rate above 1 is a percent already, as
// VatIncluded's callers take it, so 1 is 100 %). VatIncluded is the VAT that a gross amount
// holds at a rate given as a fraction.
double VatRateFromPercent(double percent);
double VatRatePercent(double rate);
double VatIncluded(double amount, double rate);

// A given amount of an extended (ambulatory) line that differs from the
// computed one by less than this stays; so does one of an ordinary line
// within kServiceAmountTolerance. A difference that is not a number counts
// as within the tolerance.
inline constexpr double kServiceExAmountTolerance = 0.0100001;
inline constexpr double kServiceAmountTolerance = 0.0250001;

// Two VAT rates closer than this are one VAT line.
inline constexpr double kVatRateTolerance = 0.0001001;

// A total further than this from zero on the wrong side makes the invoice a
// credit advice.
inline constexpr double kCreditAdviceThreshold = 0.0000001;

// The cent amount R2.
double RoundCents(double amount);

// The largest amount of the invoice, given or computed, either sign: 999 999 999 999.95 francs.
// Within it a double holds every whole cent exactly (up to 2^53 cents, some 90 000 000 000 000
// francs, it does), so each line, each sum and the amount due keep the cents they show. It is a
// multiple of five cents, so an amount within it stays within once rounded to five cents (the
// amount due, the page's invoiced total): an amount a setter takes is never refused later for
// its own rounding. Every amount beyond it is refused where it comes in (a setter names its
// argument, a loaded file's at Finalize names the field) and is never written or printed.
inline constexpr double kAmountMaximum = 999'999'999'999.95;
inline constexpr const wchar_t* kAmountMaximumText = L"999 999 999 999.95";

// True when the amount is a finite number within ±kAmountMaximum (judged on its cents, so
// 999 999 999 999.954 is within).
bool IsAmountWithinMaximum(double amount);

// True when the amount rounds to zero cents: the only amount the files leave out where the due
// counts it (a prepaid or reminder amount of 0.01 is written).
bool IsZeroToTheCent(double amount);

// A sum of amounts counted in whole cents: each amount is taken as its count of cents (an
// amount made by RoundCents as the very count it stands for), added as a 64-bit integer, and
// the sum is that count / 100 (R2's figure). An amount or a sum beyond 64-bit cents (from 9e16
// francs) or no finite number goes on as a sum of doubles, which the writers and slips refuse
// all the same.
class CentSum {
public:
    CentSum() = default;
    explicit CentSum(double amount) noexcept { Add(amount); }
    void Add(double amount) noexcept;
    void Add(const CentSum& other) noexcept;
    double Value() const noexcept;

private:
    int64_t m_cents = 0;
    bool m_exact = true;
    double m_beyond = 0;  // the sum once it left the cents
};
// The five-cent amount R5.
double RoundFiveCents(double amount);

// The magnitude of `amount` with the sign of `quantity` (positive for a zero
// quantity).
double WithSignOf(double amount, double quantity);

// True when `given` differs from `computed` by less than `tolerance`, or the
// difference is not a number.
bool WithinTolerance(double given, double computed, double tolerance);

// The external factor as stored and handed to the validators on both service roads
// (AddService's dExternalFactor, the service input's ExternalFactor_MT and
// ExternalFactor_TT, taken by TakeExternalFactor of core/objects, which refuses one
// that is no finite number): the magnitude, the sign goes into the line's quantity;
// only an exact 0 (either sign) is no factor given and stands for 1.0, as the file reads an
// absent external_factor; any other magnitude, however small, is kept.
double ExternalFactorMagnitude(double factor);

// A double as the error inserts write it: '.' as decimal point whatever the
// locale, the shortest form with at most 15 significant digits ("-20.0000001",
// "0.02", "100", "1e+20").
std::wstring DoubleToText(double value);

// A short ASCII text in a buffer of its own: the forms of numbers, amounts
// and dates that the writers set per service without an allocation. Large
// enough for the fixed form of any double.
class FormChars {
public:
    std::string_view view() const noexcept { return std::string_view(m_text, m_size); }
    operator std::string_view() const noexcept { return view(); }
    std::wstring wide() const { return std::wstring(m_text, m_text + m_size); }

    void Append(char c) noexcept {
        if (m_size < sizeof m_text) m_text[m_size++] = c;
    }
    void Append(std::string_view text) noexcept {
        for (char c : text) Append(c);
    }
    // The value in decimal with at least `width` digits, zeros in front
    // ("%0*d"; a sign counts towards the width).
    void AppendPadded(int value, int width) noexcept;
    // The rest of the buffer for a writer that fills it directly (std::to_chars);
    // Grow() then takes what it wrote.
    char* end() noexcept { return m_text + m_size; }
    char* limit() noexcept { return m_text + sizeof m_text; }
    void Grow(char* newEnd) noexcept { m_size = static_cast<size_t>(newEnd - m_text); }

private:
    char m_text[400];  // a fixed form of the largest double has 309 digits
    size_t m_size = 0;
};

// The one money form of writers, readers and error texts: two decimals, '.'
// whatever the locale, a half cent rounded away from zero (the value is moved
// 1e-7 away from zero first, as the invoice files have always been written):
// 2.675 -> "2.68", -0.125 -> "-0.13", 0 -> "0.00". AmountForm gives the same
// text without an allocation.
std::wstring AmountText(double amount);
FormChars AmountForm(double amount);

// The charge group of a line of the numeric tariff code `lTariffCode`:
// 1 (medical) for 11..302, 322, 324 and 424; 10 (other) for 326 and 337;
// `lDefaultGroup` for every other code.
LONG ChargeGroupOf(LONG lDefaultGroup, LONG lTariffCode);

// The index into listAmount of a charge group: 5 (position 6) for group 1,
// 4 (position 5) for group 2, 6 (position 7) for any other group.
int ChargeSumIndexOf(LONG lGroup);

// A value of the invoice's arithmetic that is not a finite number: the XML
// attribute it comes from (its name in the files), the position of its line
// (from 1; 0 for the invoice's own amounts) and the value.
struct NonFiniteValue {
    const wchar_t* name;
    LONG line;
    double value;
};

// The first value that the amounts, totals, files and slips of the invoice are
// made from and that is not finite: the quantities, units, factors, amounts
// and VAT rates of the lines, the prepaid and reminder amounts, the VAT lines
// and the balance. None when every one is finite.
std::optional<NonFiniteValue> FirstNonFiniteValue(const Invoice& invoice);

// True when the invoice charges VAT: its VAT number (SetTiers, or the loaded
// file's) has a form that the file can carry. A number that has none is no
// VAT number: the balance's VAT, the VAT lines, the service rates and the
// written file then show no VAT alike.
bool ChargesVat(const Invoice& invoice);
// The same judgement of a VAT number alone, as stored or read.
bool ChargesVat(const std::wstring& vatNumber);

// The sums a page prints that no figure of the invoice holds, each under its form field: the
// charge groups the 4.50 form combines (medical: ambulatory, paramedical and further medical) and
// those of the 4.40 form (medical: ambulatory and further medical; laboratory with MiGeL), the
// invoiced total rounded to five cents, and the sums of the VAT lines as shown. The fillers
// print these values and Print refuses any beyond the invoice's maximum.
struct PageSums {
    double medical450 = 0, medical440 = 0, labMigel440 = 0, invoiced = 0, vat = 0, vatAmount = 0;
    struct Named {
        const wchar_t* field;
        double value;
    };
    std::vector<Named> All() const;
};
PageSums PageSumsOf(const Invoice& invoice);

// 0 when both rates are equal, -1 when a's rate is smaller, else 1.
int CompareVatRates(const VatRateEntry& a, const VatRateEntry& b);

// Inserts the line at its place by rate (binary search) so that the lines
// stay in ascending order; answers its index. Throws std::bad_alloc when the
// list cannot grow (the list is then unchanged).
LONG InsertSorted(RecordList<VatRateEntry>& lines, const VatRateEntry& entry);

}  // namespace rechnova::core
