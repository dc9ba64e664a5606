// The clock and the date conversions of the scenarios.
#include "scenarios/scenario.h"

#include <atomic>
#include <ctime>

namespace rechnova::testprog {

namespace {
std::atomic<DATE> g_frozenNow{0};
}  // namespace

DATE ScenarioNow() {
    if (DATE frozen = g_frozenNow.load(); frozen != 0) return frozen;
    time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    return ScenarioDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec);
}

void SetScenarioNow(DATE now) { g_frozenNow.store(now); }

DATE ScenarioDate(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    DATE date = 0;
    return SystemTimeToVariantTime(&st, &date) ? date : 0;
}

LONG DateToTimestamp(DATE date) {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return 0;
    struct tm local{};
    local.tm_year = st.wYear - 1900;
    local.tm_mon = st.wMonth - 1;
    local.tm_mday = st.wDay;
    local.tm_hour = st.wHour;
    local.tm_min = st.wMinute;
    local.tm_sec = st.wSecond;
    local.tm_isdst = -1;
    time_t seconds = mktime(&local);
    // A time before 1970 or after 2038-01-19 has no 32-bit time stamp: -1,
    // which every caller takes as "none" (they use a result above 0 only).
    if (seconds < 0 || seconds > INT32_MAX) return -1;
    return static_cast<LONG>(seconds);
}

}  // namespace rechnova::testprog
