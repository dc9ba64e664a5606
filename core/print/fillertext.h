// Small text helpers that the form fillers' sections share.
#pragma once

#include <rechnova/cbstr.h>
#include <rechnova/invoicebase.h>
#include <rechnova/numericlocale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

namespace rechnova::print {

inline bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return CBstr(a).CompareNoCase(CBstr(b)) == 0;
}

// The text of a value with 0 to 9 decimals exactly as CInvoiceBase::FormatDouble writes it for
// "%.<decimals>f" (its rounding aid of 1e-7 away from zero, the sign, the digits of the
// magnitude), into buffer; the length. Written here without the general formatter's parsing
// and temporary strings, as every cell of the service table takes several of them.
inline size_t FixedChars(double value, int decimals, char (&buffer)[400]) {
    const double aided = value + (value < 0 ? -1e-7 : 1e-7);
    char* at = buffer;
    if (std::signbit(aided)) *at++ = '-';
    if (std::isnan(aided) || std::isinf(aided)) {
        std::memcpy(at, std::isnan(aided) ? "nan" : "inf", 3);
        return size_t(at + 3 - buffer);
    }
    // Below 2^52 units of the last decimal, the text is the whole number of units nearest to the
    // magnitude: the product's rounding moves it by half a unit in its last place at most, so
    // that a product not halfway between two whole numbers has the same nearest one as the exact
    // value. A product halfway (which printf rounds to even on the exact value) goes to to_chars.
    static constexpr double kTens[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double magnitude = std::fabs(aided);
    if (decimals >= 0 && decimals <= 9) {
        const double units = magnitude * kTens[decimals];
        const double whole = std::nearbyint(units);
        if (units < 0x1p52 && std::fabs(units - whole) != 0.5) {
            char digits[24];
            const size_t count = size_t(std::to_chars(digits, digits + sizeof digits, uint64_t(whole)).ptr - digits);
            const size_t width = size_t(decimals) + 1;  // at least one digit before the point
            const size_t zeros = count < width ? width - count : 0;
            const size_t length = count + zeros, integer = length - size_t(decimals);
            for (size_t i = 0; i < length; ++i) {
                if (i == integer) *at++ = '.';
                *at++ = i < zeros ? '0' : digits[i - zeros];
            }
            return size_t(at - buffer);
        }
    }
    // The longest finite text (1.8e308 with 9 decimals) takes 320 characters.
    at = std::to_chars(at, buffer + sizeof buffer - 1, magnitude, std::chars_format::fixed, decimals).ptr;
    return size_t(at - buffer);
}

inline std::wstring FixedText(double value, int decimals) {
    char buffer[400];
    const size_t length = FixedChars(value, decimals, buffer);
    return std::wstring(buffer, buffer + length);
}

// "%.2f" through the common formatter's rules (with its rounding aid).
inline std::wstring Money(double value) { return FixedText(value, 2); }

// Characters of ASCII digits and signs into a wide text, written in place: the string's own
// assign and append of a byte range make a temporary wide copy first (a heap block beyond three
// characters), and every cell of a service row takes several such texts.
inline void AssignWidened(std::wstring& text, const char* chars, size_t length) {
    text.resize(length);
    std::copy(chars, chars + length, text.begin());
}
inline void AppendWidened(std::wstring& text, const char* chars, size_t length) {
    const size_t start = text.size();
    text.resize(start + length);
    std::copy(chars, chars + length, text.begin() + std::ptrdiff_t(start));
}

// Money and a BSTR's text into a text kept from row to row: its buffer is used again.
inline void AssignMoney(std::wstring& text, double value) {
    char buffer[400];
    AssignWidened(text, buffer, FixedChars(value, 2, buffer));
}
inline void AssignText(std::wstring& text, const CBstr& value) {
    const wchar_t* data = value;
    if (data)
        text.assign(data, size_t(value.GetLength()));
    else
        text.clear();
}

// The number that a text of FixedChars reads back as (strtod's value). Up to 15 digits the
// digits are a whole number that a double holds exactly, and their quotient by the power of ten
// is rounded once, as strtod rounds the decimal text; longer texts, more than nine decimals, nan
// and inf go to strtod.
inline double ReadFixed(char (&buffer)[400], size_t length) {
    static constexpr double kTens[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const bool negative = length > 0 && buffer[0] == '-';
    int64_t digits = 0;
    int count = 0, decimals = -1;
    for (size_t i = negative ? 1 : 0; i < length; ++i) {
        const char c = buffer[i];
        if (c == '.' && decimals < 0) {
            decimals = 0;
        } else if (c >= '0' && c <= '9' && count < 15 && decimals < 9) {
            digits = digits * 10 + (c - '0');
            ++count;
            if (decimals >= 0) ++decimals;
        } else {
            buffer[length] = '\0';
            return strtod_l(buffer, nullptr, sys::CLocale());
        }
    }
    const double magnitude = double(digits) / kTens[decimals > 0 ? decimals : 0];
    return negative ? -magnitude : magnitude;
}

// The number that the "%.2f" text of a value reads back as. Where FixedChars writes the whole
// number of hundredths nearest to the magnitude and it has at most 15 digits, ReadFixed reads
// those digits back divided by 100: that quotient is taken without the text.
inline double R2(double value) {
    const double aided = value + (value < 0 ? -1e-7 : 1e-7);
    const double units = std::fabs(aided) * 100;
    const double whole = std::nearbyint(units);
    if (units < 1e15 && std::fabs(units - whole) != 0.5) {
        const double magnitude = whole / 100;
        return std::signbit(aided) ? -magnitude : magnitude;
    }
    char buffer[400];
    return ReadFixed(buffer, FixedChars(value, 2, buffer));
}

// A whole number as "%d" writes it; into a text kept from row to row.
inline std::wstring NumberText(long value) {
    char buffer[24];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::wstring(buffer, end);
}
inline void AssignNumber(std::wstring& text, long value) {
    char buffer[24];
    AssignWidened(text, buffer, size_t(std::to_chars(buffer, buffer + sizeof buffer, value).ptr - buffer));
}

// The date of a service row as CInvoiceBase::FormatDate writes it without time ("%02d.%02d.%04d",
// or "%02d.%02d.%02d" of the year less 2000), into a text kept from row to row; empty for no
// date. Written without snprintf and the code-page conversion, as every row takes one.
inline void AssignDayText(std::wstring& text, DATE date, bool twoDigitYear) {
    text.clear();
    SYSTEMTIME st{};
    if (std::fabs(date) < 1e-7 || !VariantTimeToSystemTime(date, &st)) return;
    auto append = [&](int value, size_t width) {  // printf's "%0<width>d"
        char digits[16];
        char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        const size_t sign = value < 0 ? 1 : 0;
        if (sign) text += L'-';
        for (size_t length = size_t(end - digits); length < width; ++length) text += L'0';
        AppendWidened(text, digits + sign, size_t(end - digits) - sign);
    };
    append(st.wDay, 2);
    text += L'.';
    append(st.wMonth, 2);
    text += L'.';
    append(twoDigitYear ? int(st.wYear) - 2000 : int(st.wYear), twoDigitYear ? 2 : 4);
}

// The text of the last date asked for, taken again for the same date in the same form: the rows of
// an invoice share a few dates, and the calendar conversion is most of a date text's cost.
class DayTexts {
public:
    void Assign(std::wstring& text, DATE date, bool twoDigitYear) {
        if (!m_valid || m_date != date || m_twoDigitYear != twoDigitYear) {
            AssignDayText(m_text, date, twoDigitYear);
            m_date = date;
            m_twoDigitYear = twoDigitYear;
            m_valid = true;
        }
        text = m_text;
    }

private:
    DATE m_date = 0;
    bool m_twoDigitYear = false, m_valid = false;
    std::wstring m_text;
};

// A character that ends a line where the page draws text: LF, CR, NEL, the line and paragraph
// separators, and the vertical tab and form feed.
constexpr bool IsLineBreak(wchar_t c) {
    return c == L'\n' || c == L'\r' || c == 0x85 || c == 0x2028 || c == 0x2029 || c == 0x0B || c == 0x0C;
}

// A character that a one-line box draws as one blank: every line break and the tab (which the
// page would set as a tab stop).
constexpr bool IsOneLineBlank(wchar_t c) { return c == L'\t' || IsLineBreak(c); }

inline bool HasLineBreak(std::wstring_view text) { return std::any_of(text.begin(), text.end(), IsLineBreak); }
inline bool HasOneLineBlank(std::wstring_view text) { return std::any_of(text.begin(), text.end(), IsOneLineBlank); }

// The text of a box drawn on one line: each line break (CR LF one break) and each tab one blank,
// the rest kept.
inline std::wstring OneLineText(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!IsOneLineBlank(text[i])) {
            out += text[i];
            continue;
        }
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        out += L' ';
    }
    return out;
}

// The fields whose boxes draw lines of their own, as the forms place them: the remarks and
// diagnosis texts a caller writes in lines, and the blocks the fillers build line by line
// (amounts and rates, the payment part's information, the case details, the sender's line).
// Every other field is one line of its box, also where that box holds several fields each on a
// line of its own (the slip's bank address and "in favour of", the reference's two lines).
inline bool IsMultiLineField(std::wstring_view name) {
    static constexpr std::wstring_view kNames[] = {
        L"DOCUMENT_REMARK",          L"INVOICE_REMARK",          L"SERVICE_REMARK",
        L"ESR_REMARKS",              L"TREATMENT_DIAGNOSIS_TEXT", L"SERVICE_CASEDETAIL",
        L"SENDER_ID",                L"TARIFF_BLOCK_USED",       L"AMOUNT_BLOCK_USED",
        L"INVOICE_VAT_INDEX_BLOCK",  L"INVOICE_VAT_RATE_BLOCK",  L"INVOICE_VAT_AMOUNT_BLOCK",
        L"INVOICE_VAT_BLOCK",        L"INVOICE_VAT_SUM_BLOCK",   L"INVOICE_VAT_SUM_AMOUNT_BLOCK",
        L"QR_INFORMATION",           L"QR_INFORMATION_TITLE",    L"QR_RECEIPTINFORMATION",
        L"QR_RECEIPTINFORMATION_TITLE"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The text a field stores: a one-line field's line breaks and tabs as blanks, any other text as
// given.
inline bool NeedsOneLine(std::wstring_view name, std::wstring_view value) {
    return HasOneLineBlank(value) && !IsMultiLineField(name);
}
inline std::wstring FieldText(std::wstring_view name, const std::wstring& value) {
    return NeedsOneLine(name, value) ? OneLineText(value) : value;
}

// Date text without time, four-digit year; empty for no date.
inline std::wstring DateText(DATE date) { return CInvoiceBase::FormatDate(&date, false, false); }

}  // namespace rechnova::print
