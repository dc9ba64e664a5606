// Identifier checks and check digits of the common object.

#include <rechnova/asciicase.h>
#include <rechnova/invoicechecks.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cstdint>

namespace {

// Slip types as the interface numbers them (EsrType); 2 and 3 are the old
// 15-digit slips, which have no enumeration value.
constexpr LONG kEsr9to16or27 = 0;
constexpr LONG kEsr15 = 2;
constexpr LONG kEsr15plus = 3;
constexpr LONG kEsrRedPayinSlip = 4;
constexpr LONG kEsrQR = 5;
constexpr LONG kEsrQRplus = 6;
constexpr LONG kEsrRedPayinSlipQR = 7;

// New carry of the modulo-10-recursive method, by (digit + carry) mod 10.
constexpr int kCarry[10] = {0, 9, 4, 6, 8, 2, 7, 1, 3, 5};

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Blanks removed, ASCII letters in upper case.
std::wstring CompactUpper(const std::wstring& text) {
    std::wstring s;
    s.reserve(text.size());
    for (wchar_t c : text)
        if (c != L' ') s.push_back(rechnova::AsciiUpperChar(c));
    return s;
}

// The digits of the input, at most `limit` of them; later digits are not kept.
std::wstring KeepDigits(const std::wstring& input, size_t limit) {
    std::wstring digits;
    for (wchar_t c : input) {
        if (digits.size() >= limit) break;
        if (IsDigit(c)) digits.push_back(c);
    }
    return digits;
}

// ISO 7064 modulo 97-10 of a text of letters (10 to 35) and digits, as IBANs
// and creditor references use it; -1 when another character occurs.
int Mod97(const std::wstring& text) {
    unsigned rest = 0;
    for (wchar_t c : text) {
        c = rechnova::AsciiUpperChar(c);
        if (IsDigit(c))
            rest = (rest * 10 + unsigned(c - L'0')) % 97;
        else if (c >= L'A' && c <= L'Z')
            rest = (rest * 100 + unsigned(c - L'A' + 10)) % 97;
        else
            return -1;
    }
    return int(rest);
}

// An ISO 11649 creditor reference: "RF", two check digits and up to 21 letters
// or digits (blanks between them are allowed), whose check digits make the
// rearranged number 1 modulo 97. Banks refuse a QR bill whose reference fails it.
bool IsCreditorReferenceValid(const std::wstring& reference) {
    std::wstring compact;
    for (wchar_t c : reference)
        if (c != L' ') compact.push_back(c);
    if (compact.size() < 5 || compact.size() > 25) return false;
    return Mod97(compact.substr(4) + compact.substr(0, 4)) == 1;
}

// The index range [first, last] cut to a text of `size` characters; empty
// when nothing of it lies inside the text.
bool ClampRange(LONG lFirst, LONG lLast, size_t size, size_t& first, size_t& last) {
    if (size == 0 || lLast < 0 || lFirst > lLast) return false;
    first = lFirst < 0 ? 0 : size_t(lFirst);
    last = std::min(size_t(lLast), size - 1);
    return first <= last;
}

}  // namespace

CInvoiceChecks::CInvoiceChecks() : bCheckZSR(true), bCheckSSN(true), bCheckShortDigits(true) {}

CInvoiceChecks::~CInvoiceChecks() = default;

void CInvoiceChecks::RecordException(const char*, int) {}

// ---------------------------------------------------------------- check digits

LONG CInvoiceChecks::Modulo10Recursive(LONG lFirst, LONG lLast, const std::string& ansiText) {
    int carry = 0;
    size_t first, last;
    if (ClampRange(lFirst, lLast, ansiText.size(), first, last)) {
        for (size_t i = first; i <= last; ++i) {
            int value = int(static_cast<signed char>(ansiText[i])) - 48;
            int r = (value + carry) % 10;  // keeps the sign of the dividend
            if (r >= 0) carry = kCarry[r];
        }
    }
    return (10 - carry) % 10;
}

LONG CInvoiceChecks::Modulo10Recursive(LONG lFirst, LONG lLast, const std::wstring& text) {
    return Modulo10Recursive(lFirst, lLast, rechnova::sys::ToCp1252(text));
}

namespace {
template <class Text>
LONG Modulo11Of(LONG lFirst, LONG lLast, const Text& text, LONG lStartWeight) {
    long long sum = 0;
    LONG weight = lStartWeight;
    size_t first, last;
    if (ClampRange(lFirst, lLast, text.size(), first, last)) {
        for (size_t i = last + 1; i-- > first;) {
            auto c = text[i];
            if (c < '0' || c > '9') continue;
            sum += static_cast<long long>(c - '0') * weight;
            weight = weight >= 7 ? 2 : weight + 1;
        }
    }
    LONG rest = LONG(sum % 11);
    return rest == 0 ? 0 : 11 - rest;
}
}  // namespace

LONG CInvoiceChecks::Modulo11(LONG lFirst, LONG lLast, const std::wstring& text,
                              LONG lStartWeight) {
    return Modulo11Of(lFirst, lLast, text, lStartWeight);
}

LONG CInvoiceChecks::Modulo11(LONG lFirst, LONG lLast, const std::string& ansiText,
                              LONG lStartWeight) {
    return Modulo11Of(lFirst, lLast, ansiText, lStartWeight);
}

bool CInvoiceChecks::IsCheckDigitValid(const std::wstring& text) {
    if (text.empty()) return false;
    LONG last = LONG(text.size()) - 1;
    return Modulo10Recursive(0, last - 1, text) == LONG(text.back()) - LONG(L'0');
}

// ---------------------------------------------------------------- identifiers

bool CInvoiceChecks::CheckEAN(const std::wstring& text) {
    if (text.size() != 13) return false;
    const std::wstring prefix = text.substr(0, 2);
    if (prefix != L"20" && prefix != L"21" && prefix != L"22" && prefix != L"23" &&
        prefix != L"76")
        return false;
    return std::all_of(text.begin() + 2, text.end(), IsDigit);
}

bool CInvoiceChecks::CheckZSR(const std::wstring& input, std::wstring& output) const {
    if (!bCheckZSR) return true;
    std::wstring zsr;
    bool valid = true;
    for (wchar_t c : input) {
        c = rechnova::AsciiUpperChar(c);
        if (c >= L'A' && c <= L'Z') {
            if (!zsr.empty()) {  // a second letter, or a letter after the digits
                valid = false;
                break;
            }
            zsr.push_back(c);
        } else if (IsDigit(c)) {
            if (zsr.empty() || zsr.size() >= 7) {  // no letter yet, or a seventh digit
                valid = false;
                break;
            }
            zsr.push_back(c);
        }
    }
    if (valid && zsr.size() == 7) {
        output = zsr;
        return true;
    }
    output = input;
    return false;
}

bool CInvoiceChecks::CheckShortDigits(const std::wstring& input, std::wstring& output) const {
    if (!bCheckShortDigits) return true;
    std::wstring digits = KeepDigits(input, 7);
    if (!digits.empty()) {
        output = digits;
        return true;
    }
    output = input;
    return false;
}

bool CInvoiceChecks::CheckSSN(const std::wstring& input, std::wstring& output,
                              bool bStrict) const {
    if (!bCheckSSN) return true;
    std::wstring digits = KeepDigits(input, 13);
    const size_t n = digits.size();
    bool valid = false;
    if (n == 13)
        valid = digits.compare(0, 3, L"756") == 0 || digits.compare(0, 3, L"438") == 0;
    else if (!bStrict)
        valid = (n >= 4 && n <= 10) || (n == 11 && digits[0] != L'0');
    output = valid ? digits : input;
    return valid;
}

bool CInvoiceChecks::CheckDigitCount(const std::wstring& input, std::wstring& output) {
    std::wstring digits = KeepDigits(input, 14);
    const size_t n = digits.size();
    bool valid = n == 14 || n == 10 || n == 9 || n == 6;
    output = valid ? digits : input;
    return valid;
}

bool CInvoiceChecks::CheckIBAN(const std::wstring& text) {
    const std::wstring iban = CompactUpper(text);
    if (iban.size() != 21) return false;
    if (iban.compare(0, 2, L"CH") != 0 && iban.compare(0, 2, L"LI") != 0) return false;
    // ISO 13616: the first four characters moved to the end, letters as 10 to 35,
    // the number modulo 97 must be 1; an IBAN holds only letters and digits.
    return Mod97(iban.substr(4) + iban.substr(0, 4)) == 1;
}

bool CInvoiceChecks::IsQRIBAN(const std::wstring& text) {
    const std::wstring iban = CompactUpper(text);
    return iban.size() == 21 && iban[4] == L'3';
}

std::optional<rechnova::ErrorId> CInvoiceChecks::QRBillAccountFault(LONG eEsrType, const std::wstring& iban,
                                                                    const std::wstring& reference,
                                                                    std::wstring* insert) {
    using rechnova::ErrorId;
    *insert = iban;
    if (!CheckIBAN(iban)) return ErrorId::IbanFormat;
    if (eEsrType == kEsrRedPayinSlipQR) {
        // A QR-IBAN takes only QR references, which this bill cannot carry.
        if (IsQRIBAN(iban)) return ErrorId::QrIbanNotAllowed;
        *insert = reference;
        if (!reference.empty() && !(reference.compare(0, 2, L"RF") == 0 && IsCreditorReferenceValid(reference)))
            return ErrorId::EsrReferenceFormat;
        return std::nullopt;
    }
    // A QR reference is paid only to a QR-IBAN.
    if (!IsQRIBAN(iban)) return ErrorId::QrIbanRequired;
    *insert = reference;
    // Zeros only carry a valid check digit, and name no invoice: the banks refuse that reference.
    if (reference.size() != 27 || !std::all_of(reference.begin(), reference.end(), IsDigit) ||
        !IsCheckDigitValid(reference) || reference.find_first_not_of(L'0') == std::wstring::npos)
        return ErrorId::EsrReferenceFormat;
    return std::nullopt;
}

std::optional<rechnova::ErrorId> CInvoiceChecks::EsrSlipFault(LONG eEsrType, const std::wstring& participant,
                                                              const std::wstring& reference, std::wstring* insert) {
    *insert = participant;
    if (!IsCheckDigitValid(participant)) return rechnova::ErrorId::EsrParticipantFormat;
    std::wstring checked = reference;
    *insert = reference;
    if (!CheckESRReference(eEsrType, checked)) return rechnova::ErrorId::EsrReferenceFormat;
    return std::nullopt;
}

std::optional<rechnova::ErrorId> CInvoiceChecks::RedSlipBankFault(const std::wstring& iban,
                                                                  const std::wstring& bankAccount,
                                                                  std::wstring* insert) {
    *insert = iban;
    // An IBAN with letters does not hold the bank account the coding line needs.
    const bool letters = iban.size() > 2 && !std::all_of(iban.begin() + 2, iban.end(), IsDigit);
    if (bankAccount.empty() && letters) return rechnova::ErrorId::IbanHasLetters;
    if (!CheckIBAN(iban)) return rechnova::ErrorId::IbanFormat;
    return std::nullopt;
}

bool CInvoiceChecks::IsPostAccountForm(const std::wstring& account) {
    return account.size() >= 6 && account[2] == L'-' && account[account.size() - 2] == L'-';
}

std::optional<rechnova::ErrorId> CInvoiceChecks::RedSlipFault(bool paymentToBank, const std::wstring& postAccount,
                                                              const std::wstring& iban,
                                                              const std::wstring& bankAccount, std::wstring* insert) {
    if (paymentToBank)
        if (auto fault = RedSlipBankFault(iban, bankAccount, insert)) return fault;
    *insert = postAccount;
    if (!IsPostAccountForm(postAccount)) return rechnova::ErrorId::PostAccountFormat;
    return std::nullopt;
}

bool CInvoiceChecks::CheckESRReference(LONG eEsrType, std::wstring& reference) {
    const size_t n = reference.size();
    auto appendCheckDigit = [&reference, n] {
        reference.push_back(wchar_t(L'0' + Modulo10Recursive(0, LONG(n) - 1, reference)));
        return true;
    };
    switch (eEsrType) {
    case kEsr15:
    case kEsr15plus:
        return true;
    case kEsrRedPayinSlip:
    case kEsrQR:
    case kEsrQRplus:
        if (n == 27) return IsCheckDigitValid(reference);
        if (n == 26) return appendCheckDigit();
        return false;
    case kEsrRedPayinSlipQR:
        // A creditor reference must also carry valid check digits; any other
        // text is no structured reference and is accepted as it is.
        if (reference.compare(0, 2, L"RF") == 0)
            return n >= 5 && n <= 25 && IsCreditorReferenceValid(reference);
        return true;
    case kEsr9to16or27:
    default:  // en9to16or27plus and every other value: 16- or 27-digit system
        if (n == 16 || n == 27) return IsCheckDigitValid(reference);
        if (n == 15 || n == 26) return appendCheckDigit();
        return false;
    }
}
