// The QR-bill payload: names, street and house number, defaults, amount,
// reference and message, in the element order of the standard.
#include "print/symbols/qrbill.h"

#include <rechnova/qrbilltext.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <cmath>
#include <cstdio>
#include <iterator>

namespace rechnova::print {

namespace {

bool IsSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

std::wstring TrimRight(std::wstring text) {
    while (!text.empty() && IsSpace(text.back())) text.pop_back();
    return text;
}

std::wstring Trim(const std::wstring& text) {
    size_t first = 0;
    while (first < text.size() && IsSpace(text[first])) ++first;
    return TrimRight(text.substr(first));
}

std::wstring WithoutSpace(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text)
        if (!IsSpace(c)) out += c;
    return out;
}

std::wstring Cut(const std::wstring& text, size_t max) { return text.substr(0, std::min(text.size(), max)); }

// The value as the payload may carry it: in the QR-bill's character set, without line breaks
// or other control characters, which would shift every following element to another line.
std::wstring Clean(const std::wstring& text) { return QrBillText(text); }

// A name or address field: cleaned, trimmed and cut to `max` between words (or at the limit
// when that keeps less than half; unmarked, the payment part marks what the symbol lost).
std::wstring AddressField(const std::wstring& text, size_t max) {
    return TrimRight(CutAtWord(Trim(Clean(text)), max, nullptr, L""));
}

// The name line: a creditor's whole name where its record keeps one; a person's given names
// shorten before the family name.
std::wstring PartyName(bool creditor, const QrAddress& a) {
    if (a.isCompany)
        return a.wholeName.empty() ? QrBillName(creditor, true, a.companyName, a.department, a.firstName, a.lastName)
                                   : a.wholeName;
    return PersonNameLine(Trim(Clean(a.firstName)), Trim(Clean(a.wholeName.empty() ? a.lastName : a.wholeName)),
                          kQrNameMax, L"");
}

// The seven address elements after the address type: name, street, house
// number, zip, city, country.
void AppendAddress(std::wstring& payload, const std::wstring& name, const QrAddress& a) {
    std::wstring street;
    std::wstring houseNumber;
    if (!Trim(a.street).empty()) {
        street = SplitHouseNumber(a.street, houseNumber);
    } else if (!Trim(a.poBox).empty()) {
        street = a.poBox;
    }
    payload += L"S\r\n";
    payload += AddressField(name, kQrNameMax) + L"\r\n";
    payload += AddressField(street, kQrStreetMax) + L"\r\n";
    payload += AddressField(houseNumber, kQrHouseNumberMax) + L"\r\n";
    payload += AddressField(a.zip, kQrZipMax) + L"\r\n";
    payload += AddressField(a.city, kQrCityMax) + L"\r\n";
    payload += QrBillCountryCode(Clean(a.countryCode)) + L"\r\n";
}

}  // namespace

void ApplyQrCountryDefault(QrAddress& address) {
    if (Trim(address.countryCode).empty()) address.countryCode = L"CH";
}

bool IsQrAddressComplete(const QrAddress& address) {
    return !IsMissingText(address.isCompany ? address.companyName : address.lastName) && !IsMissingText(address.zip) &&
           !IsMissingText(address.city);
}

int GetQRVersion(bool levelM, size_t n) {
    // Byte-mode capacities of versions 8 to 22 (L) and 9 to 25 (M).
    static constexpr size_t kCapacityL[] = {192, 230, 271, 321, 367, 425, 458, 520,
                                            586, 644, 718, 792, 858, 929};
    static constexpr size_t kCapacityM[] = {180, 213, 251, 287, 331, 362, 412, 450,
                                            504, 560, 624, 666, 711, 779, 857, 911};
    const size_t* capacity = levelM ? kCapacityM : kCapacityL;
    const size_t count = levelM ? std::size(kCapacityM) : std::size(kCapacityL);
    const int first = levelM ? 9 : 8;
    for (size_t i = 0; i < count; ++i)
        if (n <= capacity[i]) return first + static_cast<int>(i);
    return first + static_cast<int>(count);
}

std::optional<int64_t> QrAmountCents(int32_t esrType, double amountDue) {
    if (esrType == kEsrQRplus) return std::nullopt;
    return DueCents(amountDue);
}

std::string QrPayloadAmountText(int64_t cents) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(cents / 100),
                  static_cast<long long>(cents % 100));
    return text;
}

std::wstring QrPrintedAmountText(int64_t cents) {
    const std::string plain = QrPayloadAmountText(cents);
    const size_t point = plain.find('.');
    std::wstring out;
    for (size_t i = 0; i < point; ++i) {
        if (i > 0 && (point - i) % 3 == 0) out += L' ';
        out += static_cast<wchar_t>(plain[i]);
    }
    for (size_t i = point; i < plain.size(); ++i) out += static_cast<wchar_t>(plain[i]);
    return out;
}

std::string BuildQrBillPayload(QrBillData& data) {
    // No zip, city or name is ever made up: an address that lacks one is refused before any
    // payload is built (WhyNotPayable); only an empty country code is Switzerland.
    ApplyQrCountryDefault(data.creditor);
    // The debtor is optional: one that lacks a name, zip or city is left out (seven empty lines,
    // no address type), never filled with stand-ins.
    const std::wstring debtorName = PartyName(false, data.debtor);
    const bool debtor = IsQrAddressComplete(data.debtor);
    if (debtor) ApplyQrCountryDefault(data.debtor);

    std::wstring payload = L"SPC\r\n0200\r\n1\r\n";
    payload += Clean(data.iban) + L"\r\n";
    AppendAddress(payload, PartyName(true, data.creditor), data.creditor);
    payload += L"\r\n\r\n\r\n\r\n\r\n\r\n\r\n";  // ultimate creditor: reserved, empty
    if (const auto cents = QrAmountCents(data.esrType, data.amountDue))
        payload += sys::FromUtf8(QrPayloadAmountText(*cents));
    payload += L"\r\nCHF\r\n";
    if (debtor)
        AppendAddress(payload, debtorName, data.debtor);
    else
        payload += L"\r\n\r\n\r\n\r\n\r\n\r\n\r\n";

    const std::wstring reference = WithoutSpace(Clean(data.referenceNumber));
    if (data.esrType == kRedPayinSlipQR) {
        if (reference.empty())
            payload += L"NON\r\n\r\n";
        else
            payload += L"SCOR\r\n" + Cut(reference, kQrScorMax) + L"\r\n";
    } else {
        payload += L"QRR\r\n" + Cut(reference, kQrQrrMax) + L"\r\n";
    }

    std::wstring message = data.customerNote;
    if (data.esrType == kRedPayinSlipQR) message += L" " + data.remarks;
    payload += TrimRight(CutAtWord(Trim(Clean(message)), kQrMessageMax, nullptr, L"")) + L"\r\n";
    payload += L"EPD";
    return sys::ToUtf8(payload);
}

}  // namespace rechnova::print
