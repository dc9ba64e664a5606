// VariantChangeType for the VARIANT subset of the COM substitute: the conversions
// that late-bound callers (IDispatch::Invoke, the REST dispatch) rely on.
#include <rechnova/com.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The text of a BSTR as ASCII without surrounding blanks; false when it holds anything else.
bool AsciiText(BSTR text, std::string* out) {
    // A null BSTR has length 0, so it ends up as an empty text with a true result; callers that
    // need content test for empty themselves.
    out->clear();
    for (UINT i = 0, n = SysStringLen(text); i < n; ++i) {
        wchar_t c = text[i];
        // Only 0x20 to 0x7E pass, so a tab or a no-break space rejects the whole text instead of
        // being trimmed.
        if (c > 0x7E || c < 0x20) return false;
        out->push_back(char(c));
    }
    // A text of blanks alone has no first non-blank; without the npos case below, substr would
    // throw.
    size_t b = out->find_first_not_of(' ');
    size_t e = out->find_last_not_of(' ');
    *out = b == std::string::npos ? std::string() : out->substr(b, e - b + 1);
    return true;
}

// Compares up to the end of the shorter text, then requires that both have ended, so "tru" does
// not equal "true".
bool EqualNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] - 'A' + 'a') : a[i];
        char y = (b[i] >= 'A' && b[i] <= 'Z') ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return i == a.size() && !b[i];
}

// A number read from text without locale: decimal with optional sign, fraction and exponent.
HRESULT NumberFromText(BSTR text, double* out) {
    std::string s;
    if (!AsciiText(text, &s) || s.empty()) return DISP_E_TYPEMISMATCH;
    // from_chars accepts a minus but no leading plus, so the plus is stepped over here.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), *out);
    if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    // from_chars stops quietly at the first character it cannot use, so the end check is what
    // refuses "12abc" or "1 2". It also reads "inf" and "nan", which the isfinite test turns away.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(*out)) return DISP_E_TYPEMISMATCH;
    return S_OK;
}

// "YYYY-MM-DD" with an optional " HH:MM:SS" (or 'T'), or a number of days.
HRESULT DateFromText(BSTR text, DATE* out) {
    std::string s;
    if (!AsciiText(text, &s)) return DISP_E_TYPEMISMATCH;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char sep = 0;
    int used = 0;
    // Zeroed so that a date without a time means midnight.
    SYSTEMTIME st{};
    // %n stores the number of characters read, which shows whether the date is the whole text. The
    // second scan counts from the separator: for "2024-01-05 08:30:00" the first gives 10, the
    // second 9, and 9 + 10 is the full length of 19.
    if (std::sscanf(s.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &used) == 3 &&
        (size_t(used) == s.size() ||
         (std::sscanf(s.c_str() + used, "%c%2u:%2u:%2u%n", &sep, &h, &mi, &sec, &used) == 4 &&
          (sep == ' ' || sep == 'T') && size_t(used) + 10 == s.size()))) {
        st.wYear = WORD(y);
        st.wMonth = WORD(mo);
        st.wDay = WORD(d);
        st.wHour = WORD(h);
        st.wMinute = WORD(mi);
        st.wSecond = WORD(sec);
        // Once the pattern has matched, the fields are judged here and the text is not retried as
        // a number: "2024-13-01" is a type mismatch.
        return SystemTimeToVariantTime(&st, out) ? S_OK : DISP_E_TYPEMISMATCH;
    }
    // Other texts count as days, so "45296.5" is noon on 2024-01-05.
    return NumberFromText(text, out);
}

// The numeric value of a source of any number type, a boolean or a date.
HRESULT NumberOf(const VARIANT& v, double* out) {
    switch (v.vt) {
    case VT_EMPTY: *out = 0; return S_OK;
    case VT_I2: *out = v.iVal; return S_OK;
    case VT_I4: *out = v.lVal; return S_OK;
    case VT_INT: *out = v.intVal; return S_OK;
    case VT_UI1: *out = v.bVal; return S_OK;
    case VT_UI4: *out = v.ulVal; return S_OK;
    case VT_UINT: *out = v.uintVal; return S_OK;
    // A double holds whole numbers exactly only up to 2^53, which is why LongOf and the text
    // conversion handle VT_I8 themselves.
    case VT_I8: *out = double(v.llVal); return S_OK;
    case VT_R4: *out = v.fltVal; return S_OK;
    case VT_R8: *out = v.dblVal; return S_OK;
    case VT_DATE: *out = v.date; return S_OK;
    // True is -1 as a number, matching VARIANT_TRUE, so it converts to -1 and not to 1.
    case VT_BOOL: *out = v.boolVal ? -1 : 0; return S_OK;
    case VT_BSTR: return NumberFromText(v.bstrVal, out);
    default: return DISP_E_TYPEMISMATCH;
    }
}

// Shared by the integer targets. Sources other than VT_I8 pass through a double, which represents
// every 32-bit integer exactly.
HRESULT LongOf(const VARIANT& v, LONG* out) {
    if (v.vt == VT_I8) {
        if (v.llVal < INT32_MIN || v.llVal > INT32_MAX) return DISP_E_OVERFLOW;
        *out = LONG(v.llVal);
        return S_OK;
    }
    double d = 0;
    HRESULT hr = NumberOf(v, &d);
    if (FAILED(hr)) return hr;
    // 2.5 becomes 2 and 3.5 becomes 4. Rounding precedes the range check, so 2147483647.4 still
    // fits while 2147483647.5 overflows.
    d = std::nearbyint(d);  // the default rounding mode: half to even, as Automation rounds
    // Written as a negated range so that NaN, which fails both comparisons, is also reported as
    // overflow instead of reaching the cast.
    if (!(d >= double(INT32_MIN) && d <= double(INT32_MAX))) return DISP_E_OVERFLOW;
    *out = LONG(d);
    return S_OK;
}

// Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 gives "0.3". From 1e15 upwards
// the general format switches to an exponent, "1e+15".
std::wstring TextOf(double d) {
    char buffer[32];  // "%.15g" with a point, as NumberFromText reads it
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 15);
    return std::wstring(buffer, written.ec == std::errc() ? written.ptr : buffer);
}

// Sets the target type before the value is known, so after a failure dst carries a type without a
// valid value and must be discarded, not cleared or handed on.
HRESULT Convert(const VARIANT& src, VARTYPE vt, VARIANT* dst) {
    VariantInit(dst);
    dst->vt = vt;
    double d = 0;
    HRESULT hr = S_OK;
    switch (vt) {
    case VT_EMPTY:
        return S_OK;
    case VT_I4:
        return LongOf(src, &dst->lVal);
    case VT_INT:
        return LongOf(src, &dst->intVal);
    case VT_I2: {
        LONG l = 0;
        if (FAILED(hr = LongOf(src, &l))) return hr;
        // LongOf has already rounded: 32767.5 arrives as 32768 and overflows here.
        if (l < SHRT_MIN || l > SHRT_MAX) return DISP_E_OVERFLOW;
        dst->iVal = SHORT(l);
        return S_OK;
    }
    case VT_R8:
    case VT_R4:
        if (FAILED(hr = NumberOf(src, &d))) return hr;
        if (vt == VT_R8) dst->dblVal = d;
        else dst->fltVal = float(d);
        return S_OK;
    case VT_DATE:
        if (src.vt == VT_BSTR) return DateFromText(src.bstrVal, &dst->date);
        return NumberOf(src, &dst->date);
    case VT_BOOL:
        if (src.vt == VT_BSTR) {
            std::string s;
            // Any other text falls through to the numeric reading below: "0" is false, "2" is true
            // and "yes" is a type mismatch.
            if (AsciiText(src.bstrVal, &s) && (EqualNoCase(s, "true") || EqualNoCase(s, "false"))) {
                dst->boolVal = EqualNoCase(s, "true") ? VARIANT_TRUE : VARIANT_FALSE;
                return S_OK;
            }
        }
        if (FAILED(hr = NumberOf(src, &d))) return hr;
        // The number is not rounded first, so 0.4 is true.
        dst->boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    case VT_BSTR: {
        std::wstring text;
        switch (src.vt) {
        case VT_EMPTY: break;
        case VT_BSTR: text.assign(src.bstrVal ? src.bstrVal : L"", SysStringLen(src.bstrVal)); break;
        case VT_BOOL: text = src.boolVal ? L"True" : L"False"; break;
        // Written from the integer itself, since TextOf would keep only 15 of up to 19 digits.
        case VT_I8: text = std::to_wstring(src.llVal); break;
        case VT_DATE: {
            SYSTEMTIME st{};
            if (!VariantTimeToSystemTime(src.date, &st)) return DISP_E_OVERFLOW;
            wchar_t buffer[32];
            // The time is written even at midnight, in the form DateFromText reads back.
            std::swprintf(buffer, 32, L"%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                          st.wMinute, st.wSecond);
            text = buffer;
            break;
        }
        default:
            if (FAILED(hr = NumberOf(src, &d))) return hr;
            text = TextOf(d);
        }
        dst->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
        // An empty text still yields a non-null BSTR, so null can only mean that the allocation
        // failed.
        return dst->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
        if (src.vt == VT_EMPTY) return S_OK;
        if (src.vt != VT_DISPATCH && src.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
        if (!src.punkVal) return S_OK;
        // A successful QueryInterface adds the reference that dst then owns; whatever the object's
        // own failure code, the caller sees a type mismatch.
        hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                         reinterpret_cast<void**>(&dst->punkVal));
        return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
    default:
        return DISP_E_BADVARTYPE;
    }
}

// The value behind a VT_BYREF source, as a VARIANT that borrows its contents.
bool ReadThrough(const VARIANT& src, VARIANT* value) {
    // Resets value before src is read, so the two must be different VARIANTs.
    VariantInit(value);
    VARTYPE vt = VARTYPE(src.vt & ~VT_BYREF);
    if (!src.byref) return false;
    switch (vt) {
    // A plain structure copy: strings and objects still belong to the caller, so the result must
    // not be cleared. Only one level is followed; a VARIANT that is itself by reference is
    // refused.
    case VT_VARIANT: *value = *src.pvarVal; return !(value->vt & VT_BYREF);
    case VT_I2: value->iVal = *src.piVal; break;
    case VT_I4: value->lVal = *src.plVal; break;
    case VT_R8: value->dblVal = *src.pdblVal; break;
    case VT_DATE: value->date = *src.pdate; break;
    case VT_BOOL: value->boolVal = *src.pboolVal; break;
    case VT_BSTR: value->bstrVal = *src.pbstrVal; break;
    case VT_UNKNOWN: value->punkVal = *src.ppunkVal; break;
    case VT_DISPATCH: value->pdispVal = *src.ppdispVal; break;
    default: return false;
    }
    value->vt = vt;
    return true;
}

}  // namespace

// Works on a local view of the source, builds the result in a separate VARIANT and replaces the
// destination last. The destination must already be initialised, because its old value is cleared.
// A source that already has the target type is copied, so it succeeds even for types that Convert
// does not produce, such as VT_I8.
extern "C" HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT /*wFlags*/,
                                     VARTYPE vt) {
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    VARIANT src = *pvarSrc;
    if ((src.vt & VT_BYREF) && !ReadThrough(*pvarSrc, &src)) return DISP_E_BADVARTYPE;
    if (src.vt == VT_NULL && vt != VT_NULL) return DISP_E_TYPEMISMATCH;
    // An error code converts to nothing, not even to VT_ERROR, and a reference cannot be a target.
    if (src.vt == VT_ERROR || (vt & VT_BYREF)) return DISP_E_TYPEMISMATCH;
    VARIANT converted;
    VariantInit(&converted);
    // Nothing is allocated before a failure, so a failed conversion leaves nothing to free.
    HRESULT hr = src.vt == vt ? VariantCopy(&converted, &src) : Convert(src, vt, &converted);
    // The destination has not been touched yet, so it keeps its old value on failure.
    if (FAILED(hr)) return hr;
    // The destination may be the source: clear it only once the result is made.
    VariantClear(pvargDest);
    *pvargDest = converted;
    // The structure assignment handed any string or reference in converted to the destination;
    // clearing converted as well would release it twice.
    return S_OK;
}
