// Amount, number, date and payment-slip formats of the common object.
//
// The texts are worked on in their single-byte form (Windows-1252), where the
// slips define their check digits, and handed back as wide strings. Numbers are
// written with std::to_chars, so the decimal point is '.' whatever the locale.

#include <rechnova/invoicechecks.h>
#include <rechnova/sysutil.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace {

using rechnova::sys::FromCp1252;
using rechnova::sys::ToCp1252;

constexpr LONG kEsr9to16or27 = 0;
constexpr LONG kEsr9to16or27plus = 1;
constexpr LONG kEsr15 = 2;
constexpr LONG kEsr15plus = 3;

// ---------------------------------------------------------------- printf numbers

// One conversion of a printf format, as far as numbers need it.
struct Directive {
    bool left = false;   // '-'
    bool plus = false;   // '+'
    bool space = false;  // ' '
    bool zero = false;   // '0'
    int width = 0;
    int precision = -1;  // none given
    char conversion = 0;
};

// A directive with a larger field width or precision is copied as it stands.
constexpr int kMaxFieldNumber = 9999;

// Reads the directive that starts with the '%' at fmt[pos]. Answers the index
// just after it, or pos + 1 when the format ends inside it; `dir` is filled
// when the directive is one that a number can take.
size_t ParseDirective(const std::string& fmt, size_t pos, Directive& dir, bool& usable) {
    usable = false;
    size_t i = pos + 1;
    const size_t n = fmt.size();
    for (; i < n; ++i) {
        char c = fmt[i];
        if (c == '-') dir.left = true;
        else if (c == '+') dir.plus = true;
        else if (c == ' ') dir.space = true;
        else if (c == '0') dir.zero = true;
        else break;
    }
    bool tooLarge = false;
    auto readNumber = [&](int& value) {
        value = 0;
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
            value = value * 10 + (fmt[i] - '0');
            if (value > kMaxFieldNumber) {
                tooLarge = true;
                value = kMaxFieldNumber;
            }
            ++i;
        }
    };
    readNumber(dir.width);
    if (i < n && fmt[i] == '.') {
        ++i;
        readNumber(dir.precision);
    }
    while (i < n && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L' || fmt[i] == 'q' ||
                     fmt[i] == 'j' || fmt[i] == 'z' || fmt[i] == 't'))
        ++i;
    if (i >= n) return pos + 1;  // the format ends inside the directive
    dir.conversion = fmt[i];
    usable = !tooLarge;
    return i + 1;
}

std::string Pad(const Directive& dir, const std::string& sign, const std::string& body,
                bool zeroAllowed) {
    const size_t len = sign.size() + body.size();
    if (size_t(dir.width) <= len) return sign + body;
    const size_t fill = size_t(dir.width) - len;
    if (dir.left) return sign + body + std::string(fill, ' ');
    if (dir.zero && zeroAllowed) return sign + std::string(fill, '0') + body;
    return std::string(fill, ' ') + sign + body;
}

std::string SignOf(const Directive& dir, bool negative) {
    if (negative) return "-";
    if (dir.plus) return "+";
    if (dir.space) return " ";
    return "";
}

std::string RenderDouble(const Directive& dir, double value) {
    const bool upper = dir.conversion == 'F' || dir.conversion == 'E' || dir.conversion == 'G';
    const bool negative = std::signbit(value);
    std::string body;
    bool finite = std::isfinite(value);
    if (!finite) {
        body = std::isnan(value) ? "nan" : "inf";
    } else {
        const int precision = dir.precision < 0 ? 6 : dir.precision;
        std::chars_format kind = std::chars_format::fixed;
        if (dir.conversion == 'e' || dir.conversion == 'E') kind = std::chars_format::scientific;
        if (dir.conversion == 'g' || dir.conversion == 'G') kind = std::chars_format::general;
        std::vector<char> buf(size_t(precision) + 400);
        auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value), kind,
                                 precision);
        if (res.ec == std::errc()) body.assign(buf.data(), res.ptr);
    }
    if (upper)
        for (char& c : body)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return Pad(dir, SignOf(dir, negative), body, finite);
}

std::string RenderInteger(const Directive& dir, long long value) {
    const bool negative = value < 0;
    const unsigned long long magnitude =
        negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
    std::string body(buf, res.ptr);
    if (dir.precision >= 0) {
        if (dir.precision == 0 && magnitude == 0) body.clear();
        if (body.size() < size_t(dir.precision))
            body.insert(0, size_t(dir.precision) - body.size(), '0');
    }
    return Pad(dir, SignOf(dir, negative), body, dir.precision < 0);
}

// Formats one number with a printf format. The first directive that fits the
// number takes it; every other directive is copied as it stands.
std::string FormatNumber(const std::string& fmt, bool isDouble, double dValue, long long lValue) {
    std::string out;
    bool used = false;
    size_t i = 0;
    while (i < fmt.size()) {
        if (fmt[i] != '%') {
            out.push_back(fmt[i++]);
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        Directive dir;
        bool usable = false;
        size_t end = ParseDirective(fmt, i, dir, usable);
        const char c = dir.conversion;
        const bool fits = isDouble ? (c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' ||
                                      c == 'G')
                                   : (c == 'd' || c == 'i');
        if (usable && fits && !used) {
            out += isDouble ? RenderDouble(dir, dValue) : RenderInteger(dir, lValue);
            used = true;
        } else {
            out.append(fmt, i, end - i);
        }
        i = end;
    }
    return out;
}

std::string FormatAnsiDouble(const char* fmt, double value) {
    return FormatNumber(fmt, true, value, 0);
}

// Blanks removed, ASCII letters in upper case.
std::string CompactUpper(const std::string& text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text) {
        if (c == ' ') continue;
        s.push_back((c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c);
    }
    return s;
}

// The first four characters, then one group per four characters, each behind
// a blank; a length that is a multiple of four gives a last, empty group.
std::string GroupInFours(const std::string& s) {
    std::string out = s.substr(0, 4);
    const size_t groups = s.size() / 4;
    for (size_t k = 1; k <= groups; ++k) {
        out.push_back(' ');
        out += s.substr(4 * k, 4);  // 4 * k <= size
    }
    return out;
}

std::string Substring(const std::string& s, size_t pos, size_t count) {
    return pos < s.size() ? s.substr(pos, count) : std::string();
}

// The modulo-10-recursive digit of the characters from first to last (all
// of them by default) as a character.
char CheckDigitChar(const std::string& text, LONG first = 0, LONG last = -1) {
    if (last < 0) last = LONG(text.size()) - 1;
    return char('0' + CInvoiceChecks::Modulo10Recursive(first, last, text));
}

// The whole francs (all but the last three characters) and the cents (the last
// two) of an amount formatted with two decimals.
std::string FrancsAndCents(const std::string& amount) {
    if (amount.size() < 3) return amount;
    return amount.substr(0, amount.size() - 3) + amount.substr(amount.size() - 2);
}

}  // namespace

// ---------------------------------------------------------------- amounts and numbers

double CInvoiceChecks::RoundAmount(const double* pdAmount, bool bFiveCents) {
    const double amount = *pdAmount;
    // From 9e16 on a double is a whole number and so already a whole number of
    // cents; this also keeps the cents below the 64-bit range. NaN stays NaN.
    if (!(std::fabs(amount) < 9.0e16)) return amount;
    // The 1e-7 beyond the half cent takes a half cent whose double lies just
    // below it (2.675 is 2.67499999...) away from zero, as written.
    int64_t cents = static_cast<int64_t>(amount * 100.0 + (amount > 0 ? 0.5000001 : -0.5000001));
    if (bFiveCents) {
        const int64_t last = cents % 10;  // with the sign of cents
        const int64_t magnitude = last < 0 ? -last : last;
        int64_t adjust = magnitude <= 2 ? 0 : magnitude <= 7 ? 5 : 10;
        if (last < 0) adjust = -adjust;
        cents = cents - last + adjust;
    }
    // The one figure of the count of cents, the double nearest to it / 100: no
    // offset that a sum of many would add up.
    return cents == 0 ? 0.0 : static_cast<double>(cents) / 100.0;
}

std::wstring CInvoiceChecks::FormatDouble(const double* pdValue, const std::wstring& format) {
    const double value = *pdValue + (*pdValue < 0 ? -1e-7 : 1e-7);
    return FromCp1252(FormatNumber(ToCp1252(format), true, value, 0));
}

std::wstring CInvoiceChecks::FormatLongValue(LONG lValue, const std::wstring& format) {
    return FromCp1252(FormatNumber(ToCp1252(format), false, 0.0, lValue));
}

std::wstring CInvoiceChecks::FormatDate(const DATE* pdDate, bool bWithTime, bool bTwoDigitYear) {
    if (std::fabs(*pdDate) < 1e-7) return std::wstring();  // no date set
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(*pdDate, &st)) return std::wstring();
    const int year = bTwoDigitYear ? int(st.wYear) - 2000 : int(st.wYear);
    char buf[64];
    if (bWithTime)
        std::snprintf(buf, sizeof buf, bTwoDigitYear ? "%02d.%02d.%02d %02d:%02d:%02d"
                                                     : "%02d.%02d.%04d %02d:%02d:%02d",
                      int(st.wDay), int(st.wMonth), year, int(st.wHour), int(st.wMinute),
                      int(st.wSecond));
    else
        std::snprintf(buf, sizeof buf, bTwoDigitYear ? "%02d.%02d.%02d" : "%02d.%02d.%04d",
                      int(st.wDay), int(st.wMonth), year);
    return FromCp1252(buf);
}

// ---------------------------------------------------------------- identifiers for display

std::wstring CInvoiceChecks::FormatSSN(const std::wstring& number) const {
    std::wstring d;
    if (!CheckSSN(number, d, false)) return number;
    const size_t n = d.size();
    if (n == 13)
        return d.substr(0, 3) + L"." + d.substr(3, 4) + L"." + d.substr(7, 4) + L"." + d.substr(11, 2);
    if (n == 11)
        return d.substr(0, 3) + L"." + d.substr(3, 2) + L"." + d.substr(5, 3) + L"." + d.substr(8, 3);
    if (n >= 4 && n <= 10) return d.substr(0, 3) + L"." + d.substr(3);
    return number;
}

std::wstring CInvoiceChecks::FormatVATNumberValue(LONG lMode, const std::wstring& number) {
    if (number.empty()) return std::wstring();
    std::wstring v;
    for (wchar_t c : number)
        if (c >= L'0' && c <= L'9') v.push_back(c);
    if (v.size() == 8)
        v += std::to_wstring(Modulo11(0, 7, v, 4));  // a check value of 10 gives two characters
    else if (v.size() != 6 && v.size() != 9)
        return std::wstring();

    if (lMode < 0) {
        if (v.size() == 9) return lMode == -10 ? v : L"CHE" + v;
        return v;
    }
    if (v.size() == 9) {
        const wchar_t* suffix = lMode == 2 ? L"TVA" : lMode == 3 ? L"IVA" : L"MWST";
        return L"CHE-" + v.substr(0, 3) + L"." + v.substr(3, 3) + L"." + v.substr(6, 3) + L" " +
               suffix;
    }
    return v.substr(0, 3) + L"." + v.substr(v.size() - 3);
}

// ---------------------------------------------------------------- payment slips

bool CInvoiceChecks::BuildESRCodingLineValue(LONG eEsrType, const double* pdAmount,
                                             const std::wstring& reference,
                                             const std::wstring& participantNumber,
                                             const std::wstring& typeCode,
                                             std::wstring& codingLine,
                                             std::wstring& referenceCopy) {
    try {
        const double amount = *pdAmount;
        const std::string ref = ToCp1252(reference);
        const std::string participant = ToCp1252(participantNumber);
        const std::string code = ToCp1252(typeCode);
        referenceCopy = reference;
        codingLine.clear();

        std::string line;
        switch (eEsrType) {
        case kEsr9to16or27:
            line = code.empty() ? "01" : code;
            line += "0";
            line += FrancsAndCents(FormatAnsiDouble("%010.2f", amount));
            line.push_back(CheckDigitChar(line));
            line += ">" + ref + "+ " + participant + ">";
            break;
        case kEsr15: {
            line = code.empty() ? "00" : code;
            line += "01";
            line += "0";
            line += FrancsAndCents(FormatAnsiDouble("%09.2f", amount));
            line += "> " + ref + "+ " + participant;
            char check[16];
            std::snprintf(check, sizeof check, "%02d", int(Modulo11(0, LONG(line.size()) - 1, line, 2)));
            line = "<" + std::string(check) + line + ">";
            break;
        }
        case kEsr15plus:
            line = ref + "+ " + participant + ">";
            break;
        default:
            if (eEsrType == kEsr9to16or27plus || eEsrType >= 4) {
                line = code.empty() ? "04" : code;
                line.push_back(CheckDigitChar(line));
                line += ">" + ref + "+ " + participant + ">";
            }
            break;
        }
        if (amount < 0) line.clear();
        codingLine = FromCp1252(line);
        return true;
    } catch (...) {
        RecordException(__FILE__, __LINE__);
        return false;
    }
}

bool CInvoiceChecks::BuildESRRedCodingLine(bool bPaymentToBank, const std::wstring& postAccount,
                                           const std::wstring& iban,
                                           const std::wstring& bankClearingNumber,
                                           const std::wstring& bankAccountNumber,
                                           const std::wstring& reference,
                                           std::wstring& codingLine1, std::wstring& codingLine2) {
    try {
        const std::string account = ToCp1252(postAccount);
        const std::string ibanText = ToCp1252(iban);
        const std::string clearing = ToCp1252(bankClearingNumber);
        const std::string bankAccount = ToCp1252(bankAccountNumber);
        const std::string ref = ToCp1252(reference);

        // Participant part: "VV" as written, the digits of the rest right-aligned
        // in seven places, ">" ("01-12345-6" -> "010123456>").
        std::string participant = "000000000>";
        int pos = 8;
        for (size_t i = account.size(); i-- > 2 && pos >= 2;)
            if (account[i] >= '0' && account[i] <= '9') participant[size_t(pos--)] = account[i];
        for (size_t i = 0; i < 2 && i < account.size(); ++i) participant[i] = account[i];

        std::string line1 = participant;
        if (bPaymentToBank) {
            // Reference: ten characters, zero-padded on the left or its last ten.
            std::string line = ref.size() >= 10 ? ref.substr(ref.size() - 10)
                                                : std::string(10 - ref.size(), '0') + ref;
            // Bank account: at least sixteen characters, zero-padded on the left;
            // without one, "0000" and the account part of the IBAN.
            if (bankAccount.empty())
                line += "0000" + Substring(ibanText, 9, 12);
            else if (bankAccount.size() < 16)
                line += std::string(16 - bankAccount.size(), '0') + bankAccount;
            else
                line += bankAccount;
            line.push_back(CheckDigitChar(line));
            line += "+ 07";
            // Clearing number and its check digit; without one, the bank part of the IBAN.
            const std::string bank = clearing.empty() ? Substring(ibanText, 4, 5) : clearing;
            line += bank;
            line.push_back(CheckDigitChar(bank, 0, 4));
            line.push_back(CheckDigitChar(line));
            line += ">";
            line1 = line;
        }
        codingLine1 = FromCp1252(line1);
        codingLine2 = FromCp1252(participant);
        return true;
    } catch (...) {
        RecordException(__FILE__, __LINE__);
        return false;
    }
}

std::wstring CInvoiceChecks::FormatIBAN(const std::wstring& iban) {
    return FromCp1252(GroupInFours(CompactUpper(ToCp1252(iban))));
}

std::wstring CInvoiceChecks::FormatReference(const std::wstring& reference) {
    const std::string s = CompactUpper(ToCp1252(reference));
    if (s.compare(0, 2, "RF") == 0) return FromCp1252(GroupInFours(s));
    const size_t head = s.size() % 5;
    std::string out = s.substr(0, head);
    for (size_t k = head; k < s.size(); k += 5) {
        if (!out.empty()) out.push_back(' ');
        out += s.substr(k, 5);
    }
    return FromCp1252(out);
}

void CInvoiceChecks::SplitReferenceBlocks(const std::wstring& formatted, std::wstring& first,
                                          std::wstring& second) {
    std::wstring one, two;
    if (formatted.size() < 21) {
        one = formatted;
    } else {
        one = formatted.substr(0, 14);
        two = formatted.substr(15);  // character 14, the blank between two groups, is dropped
    }
    first = std::move(one);
    second = std::move(two);
}
