// DATE <-> calendar fields with the OLE Automation rules.
//
// A DATE counts days since 1899-12-30 00:00 in the proleptic Gregorian
// calendar. The integer part (truncated toward zero) is the day; the fraction's
// magnitude is the time of day, also for negative dates: -1.25 is 1899-12-29
// 06:00. Times round to the nearest second. Years 100 to 9999 are valid.
#include <rechnova/com.h>

#include <cmath>
#include <cstdint>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 to the DATE epoch 1899-12-30.
constexpr int64_t kEpochOffset = -25569;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

extern "C" {

INT VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* lpSystemTime) {
    if (!lpSystemTime || !std::isfinite(vtime)) return FALSE;
    // Well outside years 100..9999 (-657434 .. 2958465); keeps the integer conversion defined.
    if (vtime < -700000.0 || vtime > 3000000.0) return FALSE;
    double whole = std::trunc(vtime);
    int64_t day = int64_t(whole);
    int64_t seconds = std::llround(std::fabs(vtime - whole) * double(kSecondsPerDay));
    if (seconds >= kSecondsPerDay) {  // rounded up to midnight: the next calendar day
        seconds -= kSecondsPerDay;
        day += 1;
    }
    int64_t year;
    unsigned month, mday;
    CivilFromDays(day + kEpochOffset, &year, &month, &mday);
    if (year < 100 || year > 9999) return FALSE;
    lpSystemTime->wYear = WORD(year);
    lpSystemTime->wMonth = WORD(month);
    lpSystemTime->wDay = WORD(mday);
    // 1970-01-01 was a Thursday (4); Sunday is 0.
    int64_t weekday = (day + kEpochOffset + 4) % 7;
    lpSystemTime->wDayOfWeek = WORD(weekday < 0 ? weekday + 7 : weekday);
    lpSystemTime->wHour = WORD(seconds / 3600);
    lpSystemTime->wMinute = WORD(seconds / 60 % 60);
    lpSystemTime->wSecond = WORD(seconds % 60);
    lpSystemTime->wMilliseconds = 0;
    return TRUE;
}

// wDayOfWeek and wMilliseconds are ignored, as on Windows. Fields out of their
// ranges (month 13, day 32, 30 February, hour 24, ...) are refused.
INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DATE* pvtime) {
    if (!lpSystemTime || !pvtime) return FALSE;
    const SYSTEMTIME& st = *lpSystemTime;
    if (st.wYear < 100 || st.wYear > 9999) return FALSE;
    if (st.wMonth < 1 || st.wMonth > 12) return FALSE;
    if (st.wDay < 1 || st.wDay > DaysInMonth(st.wYear, st.wMonth)) return FALSE;
    if (st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59) return FALSE;
    int64_t day = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kEpochOffset;
    double time = double(st.wHour * 3600 + st.wMinute * 60 + st.wSecond) / double(kSecondsPerDay);
    // Before the epoch the time of day is still counted away from day 0.
    *pvtime = day < 0 ? double(day) - time : double(day) + time;
    return TRUE;
}

}  // extern "C"
