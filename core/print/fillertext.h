// Small text helpers that the form fillers' sections share.
#pragma once

#include <rechnova/cbstr.h>
#include <rechnova/invoicebase.h>

#include <cwchar>
#include <string>

namespace rechnova::print {

inline bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return CBstr(a).CompareNoCase(CBstr(b)) == 0;
}

// "%.2f" through the common formatter (with its rounding aid).
inline std::wstring Money(double value) { return CInvoiceBase::FormatDouble(&value, L"%.2f"); }

// The number that the "%.2f" text of a value reads back as.
inline double R2(double value) { return std::wcstod(Money(value).c_str(), nullptr); }

// Date text without time, four-digit year; empty for no date.
inline std::wstring DateText(DATE date) { return CInvoiceBase::FormatDate(&date, false, false); }

}  // namespace rechnova::print
