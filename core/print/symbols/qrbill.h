// The payload of the Swiss QR-bill (data structure "0200", coding type "1")
// and the amount rule that the payload and the printed payment part share.
//
// The builders take plain data: QrBillData is filled from the invoice by the
// caller (an adapter), so this file depends on nothing but the standard
// library and the platform's code-page helpers.
#pragma once

#include <rechnova/qrbilltext.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rechnova::print {

// The slip types of the QR-bill (EsrType values).
inline constexpr int32_t kEsrQR = 5;            // QR-IBAN with QR reference
inline constexpr int32_t kEsrQRplus = 6;        // the same without amount
inline constexpr int32_t kRedPayinSlipQR = 7;   // ordinary IBAN, creditor reference or none

// One postal address as the payload reads it.
struct QrAddress {
    bool isCompany = false;  // address type 2
    std::wstring companyName;
    std::wstring department;
    std::wstring firstName;
    std::wstring lastName;
    std::wstring street;
    std::wstring poBox;
    std::wstring zip;
    std::wstring city;
    std::wstring countryCode;
    // The whole name a creditor's record keeps for the QR-bill (AddressRecord::bstrWholeName):
    // a company's name line, a person's family name; empty: the fields above.
    std::wstring wholeName;
};

// What the payload is built from.
struct QrBillData {
    int32_t esrType = kEsrQR;
    std::wstring iban;             // as stored (no blanks)
    std::wstring referenceNumber;  // QR reference or creditor reference
    std::wstring customerNote;
    std::wstring remarks;
    QrAddress creditor;
    QrAddress debtor;
    double amountDue = 0;
};

// Field limits of the payload, in characters.
inline constexpr size_t kQrNameMax = 70;
inline constexpr size_t kQrStreetMax = 70;
inline constexpr size_t kQrHouseNumberMax = 16;
inline constexpr size_t kQrZipMax = 16;
inline constexpr size_t kQrCityMax = 35;
inline constexpr size_t kQrScorMax = 25;
inline constexpr size_t kQrQrrMax = 27;
inline constexpr size_t kQrMessageMax = 140;

// The highest QR version the payload may need: 25 at level M, 22 at level L.
inline constexpr int kQrMaxVersionM = 25;
inline constexpr int kQrMaxVersionL = 22;

// An empty country code becomes "CH". The caller writes it back into the invoice, so that
// the printed slip and the invoice show what the payload carries. A zip, city or name is
// never completed: an address that lacks one is refused before (rechnova::IsMissingText).
void ApplyQrCountryDefault(QrAddress& address);

// True when the address has a name (a company's name, a person's family name), a zip and a
// city, each judged by rechnova::IsMissingText, as the setters and the payment judgement do.
bool IsQrAddressComplete(const QrAddress& address);

// The house number split off a street (rechnova::SplitHouseNumber): the symbol and the
// receipt's and payment part's street lines split alike.
using ::rechnova::SplitHouseNumber;

// The smallest QR version whose byte capacity at the level is at least `n`
// (the payload's length in bytes + 1): 8 to 22 at level L, 9 to 25 at level M.
// A payload above the highest capacity still gets the highest version.
int GetQRVersion(bool levelM, size_t n);

// The amount due in cents as every slip prints it: rounded to the cent (64-bit
// cents); none when that is not above zero or the value is not a finite amount
// (above 1e13 the cents no longer fit a double exactly).
inline std::optional<int64_t> DueCents(double amountDue) {
    if (!std::isfinite(amountDue) || std::fabs(amountDue) > 1e13) return std::nullopt;
    const int64_t cents = std::llround((amountDue + std::copysign(1e-7, amountDue)) * 100.0);
    if (cents <= 0) return std::nullopt;
    return cents;
}
// The amount in cents that the QR-bill carries and prints: DueCents, none for
// the slip type without amount (kEsrQRplus).
std::optional<int64_t> QrAmountCents(int32_t esrType, double amountDue);
// "1949.75": the payload's form of an amount in cents.
std::string QrPayloadAmountText(int64_t cents);
// "1 949.75": the printed form, digits grouped by three with a blank.
std::wstring QrPrintedAmountText(int64_t cents);

// The 31 payload lines joined by CR LF (no break after the last), in UTF-8.
// Completes the empty country code of creditor and debtor in `data` first
// (ApplyQrCountryDefault); a debtor IsQrAddressComplete refuses is left out. Every field is taken through
// QrBillText (line breaks and other control characters as blanks; a character
// outside the set, which the print refuses before it builds a payload, as ".")
// and is cut to its limit. Names and address fields are trimmed,
// references lose their white space, country codes are in their alpha-2 form.
std::string BuildQrBillPayload(QrBillData& data);

}  // namespace rechnova::print
