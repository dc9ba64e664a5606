// The shared helpers of the older sample invoices (oldercommon.h).
#include "oldercommon.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/registry.h>
#include <rechnova/sysutil.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <cwctype>
#include <limits>

namespace rechnova::testprogram {

// The length is passed along, so embedded null characters survive. An empty text still gives an
// allocated BSTR, which makes null a sign of failed allocation only.
OwnedBstr::OwnedBstr(std::wstring_view text) : m_bstr(SysAllocStringLen(text.data(), UINT(text.size()))) {
    if (!m_bstr) throw com_error(E_OUTOFMEMORY);
}

namespace {

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        if (c < 0x80) c = wchar_t(std::towlower(c));
    return text;
}

}  // namespace

LONG GetLanguageId(OlderScenarioHost& host) {
    std::wstring name = Lower(host.GetLanguageName());
    if (name == L"french") return 2;
    if (name == L"italian") return 3;
    return 1;
}

// The limit counts UTF-8 bytes plus the closing zero, so 259 bytes still pass, while 130
// characters of two bytes each do not.
bool IsValidatorRegisteredInRegistry(const std::wstring& name) {
    auto value = registry::GetValue(L"SOFTWARE\\Drevlan\\Kavrin\\" + name, L"root");
    // The value was read into a buffer of 260 bytes: a longer one is not read.
    return value && sys::ToUtf8(*value).size() + 1 <= 260;
}

LONG CaughtRunStatus(const char* sourceName, core::FrameSite site) {
    // Recording comes first, because the status is taken from the last recorded exception.
    core::RecordCurrentException(sourceName, site, false);
    return core::CaughtStatus();
}

void CaughtInGate(const char* sourceName, core::FrameSite site) {
    core::RecordCurrentException(sourceName, site, false);
}

double GetVatRate(DATE date, LONG kind) {
    if (kind == 0) return 0.0;
    // The added 0.01 day, about 14 minutes, absorbs rounding just below midnight: 45291.995
    // becomes day 45292 and gets the rate of 2024-01-01.
    double day = std::trunc(date + 0.01);
    if (kind == 1) {
        if (day < 40544) return 0.024;
        if (day <= 45291) return 0.025;
        return 0.026;
    }
    // Day 40544 is 2011-01-01, 43100 is 2017-12-31 and 45291 is 2023-12-31; the last two still
    // belong to the older rate.
    if (day < 40544) return 0.076;
    if (day <= 43100) return 0.08;
    if (day <= 45291) return 0.077;
    return 0.081;
}

LONG DateToTimestamp(DATE date) {
    SYSTEMTIME st{};
    if (!std::isfinite(date) || !VariantTimeToSystemTime(date, &st)) return 0;
    std::tm fields{};
    fields.tm_year = st.wYear - 1900;
    fields.tm_mon = st.wMonth - 1;
    fields.tm_mday = st.wDay;
    fields.tm_hour = st.wHour;
    fields.tm_min = st.wMinute;
    fields.tm_sec = st.wSecond;
    // A negative value lets mktime decide whether daylight saving applies on that date.
    fields.tm_isdst = -1;
    std::time_t t = std::mktime(&fields);
    // mktime answers -1 for a failure but also for the last second before 1970 UTC. The year tells
    // them apart: from 1970 on it is taken as a failure, before that as a real time stamp.
    if (t == std::time_t(-1) && fields.tm_year >= 70) return 0;
    if (t > std::numeric_limits<int32_t>::max()) return -1;
    if (t < std::numeric_limits<int32_t>::min()) return -1;
    return LONG(t);
}

std::wstring GetMimeType(const std::wstring& fileName) {
    std::wstring name = Lower(fileName);
    // A name ending in a dot has an empty extension and falls through to text/plain.
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos) return L"text/plain";
    std::wstring ext = name.substr(dot + 1);
    if (ext == L"pdf") return L"application/pdf";
    if (ext == L"jpg" || ext == L"jpeg") return L"image/jpeg";
    if (ext == L"png") return L"image/png";
    return L"text/plain";
}

std::wstring FileUrl(const std::wstring& absolutePath) {
    static const char kHex[] = "0123456789ABCDEF";
    std::wstring url = L"file://";
    // The bytes are read as unsigned so that the shift below gives an index from 0 to 15. A space
    // becomes %20, and "ä" with its two bytes becomes %C3%A4.
    for (unsigned char c : sys::ToUtf8(absolutePath)) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += wchar_t(c);
        } else {
            url += L'%';
            url += wchar_t(kHex[c >> 4]);
            url += wchar_t(kHex[c & 15]);
        }
    }
    return url;
}

std::wstring BaseName(const std::wstring& path) {
    // A path that ends in a slash gives an empty name.
    size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

DATE OleDate(int year, int month, int day, int hour, int minute) {
    SYSTEMTIME st{};
    st.wYear = WORD(year);
    st.wMonth = WORD(month);
    st.wDay = WORD(day);
    st.wHour = WORD(hour);
    st.wMinute = WORD(minute);
    DATE date = 0;
    SystemTimeToVariantTime(&st, &date);
    return date;
}

}  // namespace rechnova::testprogram
