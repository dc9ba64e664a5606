// The value forms of the request writers (see xmlvalueformats.h).

#include "xml/xmlvalueformats.h"

#include "model/invoice.h"

#include <rechnova/invoicebase.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

using rechnova::ErrorId;

namespace rechnova::xml {

namespace {

// "%04d-%02d-%02dT%02d:%02d:%02d" without the C library's locale.
FormChars DateTimeForm(int year, int month, int day, int hour, int minute, int second) {
    FormChars text;
    text.AppendPadded(year, 4);
    text.Append('-');
    text.AppendPadded(month, 2);
    text.Append('-');
    text.AppendPadded(day, 2);
    text.Append('T');
    text.AppendPadded(hour, 2);
    text.Append(':');
    text.AppendPadded(minute, 2);
    text.Append(':');
    text.AppendPadded(second, 2);
    return text;
}

// Each character outside ASCII becomes exactly one '?', so the result is as long as the input and
// the character count after the last dot in VersionToNumber stays the same. The test c >= 0
// matters where wchar_t is signed: a negative value would otherwise pass c < 0x80.
std::string Narrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out += (c >= 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

enum class DateKind { kNone, kBeyond, kDate };

bool IsDayOfZero(const SYSTEMTIME& st) { return st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30; }

// Whether a DATE is a date, with its fields when it is one. No date: 0, a value
// within 1e-7 of it, NaN, and whatever denotes 1899-12-30 00:00:00 to the
// second (that is DATE 0, which reads back as no date). Beyond: set, but outside
// the calendar's range.
DateKind ClassifyDate(DATE date, SYSTEMTIME* st) {
    // The negated comparison sends NaN to kNone, since an ordered comparison with NaN is false; a
    // plain fabs(date) <= 1e-7 would let NaN through to the conversion.
    if (!(std::fabs(date) > 1e-7)) return DateKind::kNone;
    if (!VariantTimeToSystemTime(date, st)) return DateKind::kBeyond;
    // 1e-7 of a day is about 9 ms, so a value such as 1e-6 (86 ms) passes the first test and is
    // caught here, where the fields hold whole seconds.
    if (IsDayOfZero(*st) && st->wHour == 0 && st->wMinute == 0 && st->wSecond == 0) return DateKind::kNone;
    return DateKind::kDate;
}

}  // namespace

bool IsDateSet(DATE date) {
    SYSTEMTIME st{};
    return ClassifyDate(date, &st) != DateKind::kNone;
}

double ServiceExAmount(double amountMT, double amountTT) {
    // Rounding the parts first can differ from rounding the sum: 1.004 and 1.004 give 1.00 + 1.00
    // = 2.00, while 2.008 would round to 2.01. The parameters are copies, so passing their
    // addresses cannot change the caller's values.
    return CInvoiceBase::RoundAmount(&amountMT, false) + CInvoiceBase::RoundAmount(&amountTT, false);
}

double RefitFactor(double factor, double amount, double divisor) { return divisor != 0 ? amount / divisor : factor; }

ServiceDateForms ServiceDatesWritten(DATE begin, DATE end) {
    if (!IsDateSet(end)) return {false, false};
    // Begin 45000.25 with end 45000.75 falls on one day and gives both times. An end of 45001.5
    // fails here and is written as a day alone by the next line; an end equal to the begin fails
    // both tests and is left out.
    if (end > begin && std::trunc(begin) == std::trunc(end)) return {true, true};
    return {false, std::fabs(end) > std::fabs(begin)};
}

TimeOfDayWritten ServiceTimesWritten(DATE begin, DATE end) {
    return {ServiceDatesWritten(begin, end).withTime, L"a service's time of day is written only with an end later the same day"};
}

TimeOfDayWritten TreatmentTimesWritten(const HospitalGroup& hospital) {
    return {hospital.bXtraHospitalPresent && hospital.eTreatmentType != enAmbulatory,
            L"a treatment's time of day is written only for a hospital stay other than an ambulatory one"};
}

bool IsInsuredWritten(const HospitalGroup& hospital) { return hospital.eTreatmentType == enStationary; }

bool IsFactorWritten(double factor) { return !(std::fabs(factor - 1.0) <= 1e-7); }

double FactorAsWritten(double factor) { return IsFactorWritten(factor) ? factor : 1.0; }

bool IsCardDateWritten(DATE date) { return date > 0.1; }

bool IsGestationDateWritten(DATE date) { return std::fabs(date) > 1.0; }

FormChars DateForm(DATE date, bool withTime) {
    SYSTEMTIME st{};
    if (ClassifyDate(date, &st) != DateKind::kDate) return {};
    // On the day of DATE 0 the time stays: the day alone would read back as no date.
    if (withTime || IsDayOfZero(st)) return DateTimeForm(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return DateTimeForm(st.wYear, st.wMonth, st.wDay, 0, 0, 0);
}

std::wstring DateToText(DATE date, bool withTime) { return DateForm(date, withTime).wide(); }

DATE DateAsWritten(DATE date, bool withTime) {
    SYSTEMTIME st{};
    if (ClassifyDate(date, &st) != DateKind::kDate) return 0.0;
    // This is the same exception for the day of DATE 0 as in DateForm. The two must change
    // together, or the result is no longer the date that the written text stands for. Without the
    // time, 45000.75 becomes 45000, while 0.5 stays 0.5.
    if (!withTime && !IsDayOfZero(st)) st.wHour = st.wMinute = st.wSecond = 0;
    DATE written = 0.0;
    return SystemTimeToVariantTime(&st, &written) ? written : 0.0;
}

// The second test catches dates that pass only because of their time of day. A gestation date of
// 1.5 exceeds 1.0, but its day alone is 1.0, which does not, so it is not kept. A card date of
// 0.15 keeps its time on the day of DATE 0 and passes both.
bool WrittenDates::Keeps(DATE date) const { return written(date) && written(DateAsWritten(date, kDayAlone.withTime)); }

std::wstring TimestampToDateText(LONG timestamp) {
    const time_t t = static_cast<time_t>(timestamp);
    struct tm utc {};
    if (!gmtime_r(&t, &utc)) return {};
    // tm_year counts from 1900 and tm_mon from 0: timestamp 1420070400 has 115 and 0, which gives
    // "2015-01-01T00:00:00".
    return DateTimeForm(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, 0, 0, 0).wide();
}

LONG ClampTimestamp(LONG timestamp) {
    if (timestamp > kTimestampMax) return kTimestampMax;
    if (timestamp < kTimestampMin) return kTimestampMin;
    return timestamp;
}

LONG VersionToNumber(std::string_view versionText) {
    if (versionText.empty()) return 100;
    std::string digits;
    int dots = 0;
    size_t lastDot = 0;
    for (size_t i = 0; i < versionText.size(); ++i) {
        const char c = versionText[i];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '.') {
            ++dots;
            lastDot = i;
        }
    }
    auto padRight = [](std::string s) {
        while (s.size() < 3) s += '0';
        return s;
    };
    // The padding adds zeros on the right: "4.50.1" has the digits "4501", split into "450" and
    // "1", and becomes 450100. With three or more characters after the last dot the digits are
    // taken as they stand, so "4.50.034" gives 450034.
    if (dots == 2) {
        const size_t after = versionText.size() - lastDot - 1;
        if (after < 3) {
            // The build part is the digits written after the last dot (up to
            // the number of characters there); the rest is what precedes them.
            const size_t take = std::min(after, digits.size());
            // The dots are gone from the digits, so the build part is counted back from the end.
            // The min above keeps the subtraction from wrapping when characters after the dot are
            // no digits, as in "..ab", where take is 0.
            const std::string build = digits.substr(digits.size() - take);
            const std::string rest = digits.substr(0, digits.size() - take);
            digits = padRight(rest) + padRight(build);
        }
    } else if (dots == 1) {
        // "4.5" and "4.50" both become 450.
        digits = padRight(digits);
    }
    // The digit string as a decimal number, limited to the 32-bit range.
    int64_t number = 0;
    for (char c : digits) {
        number = number * 10 + (c - '0');
        // Checking after each digit keeps the 64-bit number from overflowing, however long the
        // text is: before each step it is at most the LONG maximum.
        if (number > std::numeric_limits<LONG>::max()) {
            number = std::numeric_limits<LONG>::max();
            break;
        }
    }
    // This serves short texts without a dot: "4" becomes 400. A text without digits stays 0.
    if (number < 100) number *= 100;
    return static_cast<LONG>(number);
}

void SplitVersion(std::string_view versionText, LONG& version, LONG& id) {
    const LONG number = VersionToNumber(versionText);
    // 450034 splits into version 450 and id 34; 450 stays whole with id 0, and so does exactly
    // 100000.
    if (number > 100000) {
        version = number / 1000;
        id = number % 1000;
    } else {
        version = number;
        id = 0;
    }
}

void SplitVersion(std::wstring_view versionText, LONG& version, LONG& id) {
    SplitVersion(std::string_view(Narrow(versionText)), version, id);
}

std::wstring PhoneToText(const PhoneRecord& phone) {
    const std::wstring international = phone.bstrInternationalCode.str();
    std::wstring local = phone.bstrLocalCode.str();
    std::wstring text;
    if (!international.empty() && international.find(L"41") == std::wstring::npos) {
        if (international.starts_with(L"+") || international.starts_with(L"00")) {
            text = international;
        } else {
            text = L"+" + international;
        }
    }
    if (!local.empty()) {
        if (!text.empty()) {
            text += L' ';
            // Only one zero goes: codes "49" and "030" with number "123" give "+49 30 123". When
            // the international part was left out, text is still empty here and the local code
            // keeps its zero.
            if (local.front() == L'0') local.erase(0, 1);
        }
        text += local;
    }
    if (!text.empty()) text += L' ';
    text += phone.bstrNumber.str();
    return text;
}

std::wstring CleanText(std::wstring_view text, LONG maxLength) {
    // Every line break (CR LF, a lone CR or a lone LF) counts once; the length
    // of the text with every break written as CR LF bounds the limit.
    int64_t breaks = 0;
    int64_t expandedLength = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\r') {
            ++breaks;
            expandedLength += 2;
            // Steps over the LF of a CR LF pair, which would otherwise count as a second break.
            if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        } else if (c == L'\n') {
            ++breaks;
            expandedLength += 2;
        } else {
            ++expandedLength;
        }
    }
    // Breaks are counted over the whole text, also those behind the cut. With a maximum of 350 and
    // three breaks the limit is 350 - 3 - 1 = 346.
    int64_t limit = static_cast<int64_t>(maxLength) - breaks;
    if (maxLength > 64) --limit;
    // The expanded length is at least text.size(), so this bound alone shortens no text. An empty
    // text gets limit 0 and returns in the next branch.
    if (limit > expandedLength) limit = expandedLength;
    if (limit <= 0) {
        // As many line breaks as characters allowed: nothing sensible to cut
        // at; the text stays whole and the schema judges its length.
        return std::wstring(text);
    }
    if (static_cast<size_t>(limit) >= text.size()) return std::wstring(text);
    // Never inside a grapheme: a letter keeps its marks, a flag its two halves.
    return std::wstring(text.substr(0, rechnova::GraphemeCut(text, static_cast<size_t>(limit))));
}

std::wstring LowerFirst(std::wstring_view text) {
    std::wstring out(text);
    // Only A to Z change, whatever the locale; a first letter such as 'Ä' stays as it is.
    if (!out.empty() && out[0] >= L'A' && out[0] <= L'Z') out[0] = static_cast<wchar_t>(out[0] - L'A' + L'a');
    return out;
}

std::string LowerFirst(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}

std::wstring TreatmentReasonText(LONG reason) {
    switch (reason) {
        case enDisease: return L"disease";
        case enAccident: return L"accident";
        case enMaternity: return L"maternity";
        case enPrevention: return L"prevention";
        case enBirthdefect: return L"birthdefect";
        default: return L"unknown";
    }
}

std::wstring AdmissionTypeText(LONG type) {
    switch (type) {
        case 0: return L"normal";
        case 1: return L"relocated";
        default: return L"unknown";
    }
}

std::wstring DischargeTypeText(LONG type) {
    switch (type) {
        case 0: return L"normal";
        case 1: return L"relocated";
        case 2: return L"deceased";
        case 3: return L"aborted";
        default: return L"unknown";
    }
}

FormChars NumberForm(double value) {
    FormChars text;
    if (!std::isfinite(value)) {
        text.Append('0');
        return text;
    }
    // 15 significant digits in scientific form: [-]d.dddddddddddddde[+-]x
    char sci[32];
    // Precision 14 gives one digit before the point and 14 after it. This rounds away binary
    // noise: 0.037 * 100 is held as 3.6999999999999997 and comes out as 3.70000000000000e+00. The
    // longest form takes 22 characters, so the buffer suffices.
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, 14);
    if (res.ec != std::errc()) {
        text.Append('0');
        return text;
    }
    const std::string_view form(sci, static_cast<size_t>(res.ptr - sci));
    const size_t e = form.find('e');
    bool negative = false;
    char digits[20];
    size_t count = 0;
    for (size_t i = 0; i < e; ++i) {
        if (form[i] == '-') negative = true;
        else if (form[i] >= '0' && form[i] <= '9' && count < sizeof digits) digits[count++] = form[i];
    }
    int exponent = 0;
    // std::from_chars accepts a leading '-' but no '+', so a plus sign is skipped together with
    // the 'e'.
    std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), form.data() + form.size(), exponent);
    while (count > 1 && digits[count - 1] == '0') --count;
    if (count == 1 && digits[0] == '0') {  // also "-0"
        text.Append('0');
        return text;
    }
    // The value is 0.digits * 10^(exponent + 1).
    const std::string_view all(digits, count);
    // The three branches by example: 0.00125 has digits "125" and pointAt -2, giving "0." + "00" +
    // "125"; 1200 has "12" and pointAt 4, giving "12" + "00"; 12.5 has "125" and pointAt 2, giving
    // "12" + "." + "5".
    const int pointAt = exponent + 1;  // digits before the decimal point
    if (negative) text.Append('-');
    if (pointAt <= 0) {
        text.Append("0.");
        for (int i = 0; i < -pointAt; ++i) text.Append('0');
        text.Append(all);
    } else if (static_cast<size_t>(pointAt) >= count) {
        text.Append(all);
        for (size_t i = count; i < static_cast<size_t>(pointAt); ++i) text.Append('0');
    } else {
        text.Append(all.substr(0, static_cast<size_t>(pointAt)));
        text.Append('.');
        text.Append(all.substr(static_cast<size_t>(pointAt)));
    }
    return text;
}

std::wstring NumberText(double value) { return NumberForm(value).wide(); }

void NumberFields::Note(const char* field, double value) {
    // The first failure stays until Clear, so later ones do not replace it. The name is kept as a
    // pointer, not copied, and must outlive this object's use of it, as a string literal does.
    if (m_field || std::isfinite(value)) return;
    m_field = field;
    m_value = value;
}

LONG CheckMimeTypes(CInvoiceBase& common, const void* key, const RecordList<DocumentRecord>& documents) {
    LONG status = 0;
    LONG position = 0;
    for (const DocumentRecord& document : documents) {
        std::wstring mimeType = document.bstrMimeType.str();
        for (wchar_t& c : mimeType) {
            if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (mimeType != L"application/pdf" && mimeType != L"image/jpeg" && mimeType != L"image/png") {
            const std::wstring positionText = std::to_wstring(position);
            // The loop goes on after a refusal, so each refused document raises its own error; a
            // later document that passes does not reset the status.
            status = common.RaiseError(ErrorId::MimeTypeRefused, key, mimeType.c_str(), positionText.c_str());
        }
        ++position;
    }
    return status;
}

// ------------------------------------------------------------------ shared by the 4.50 and 4.40 element writers

std::wstring_view View(const CBstr& text) {
    const wchar_t* buffer = text;
    // The view owns nothing: it must not be used after the CBstr is changed or destroyed.
    return buffer ? std::wstring_view(buffer, text.length()) : std::wstring_view();
}

const wchar_t* HospitalizationTypeText(LONG type) {
    switch (type) {
        case enRegular: return L"regular";
        case enEmergency: return L"emergency";
        default: return nullptr;
    }
}

const wchar_t* HospitalizationModeText(LONG mode) {
    switch (mode) {
        case enCantonal: return L"cantonal";
        case enIndicated: return L"noncantonal_indicated";
        case enNonIndicated: return L"noncantonal_nonindicated";
        default: return nullptr;
    }
}

const wchar_t* HospitalizationClassText(LONG cls) {
    switch (cls) {
        case enGeneral: return L"general";
        case enSemiPrivate: return L"semi_private";
        case enPrivate: return L"private";
        case enComfort: return L"hospital_comfort";
        case enFreeMDChoice: return L"md_free_choice";
        default: return nullptr;
    }
}

LONG TreatmentDays(const Invoice& request) {
    return request.GetTreatmentDays();
}

void MoveSign(double& unit, double& partner) {
    // The product stays the same: -5 and 2 become 5 and -2, while -5 and -2 become 5 and 2.
    if (unit < 0) {
        unit = -unit;
        partner = -partner;
    }
}

void ApplyDrgAdjustments(const Invoice& request, const ServiceRecord& record, ServiceRecord& written,
                         bool& bCostFraction, double& dCostFraction) {
    constexpr double kEpsilon = 1e-7;
    // Here NaN counts as 1, the opposite of IsFactorWritten, so a NaN split factor triggers no
    // split.
    auto isOne = [](double value) { return !(std::fabs(value - 1.0) > kEpsilon); };
    bCostFraction = false;
    dCostFraction = 1.0;
    const XtraDrgRecord* xtra = nullptr;
    // A negative lID is not looked up, so such a record gets no split even if an entry carries the
    // same number.
    if (record.lID >= 0) {
        for (const XtraDrgRecord& candidate : request.xtraDrgList) {
            if (candidate.lID == record.lID) {
                xtra = &candidate;
                break;
            }
        }
    }
    if (xtra && !isOne(xtra->dSplitFactor2)) {
        bCostFraction = true;
        // With a first factor of 1, the second serves only as the trigger: the record's own
        // external factor, say 0.8, moves whole into the cost fraction. Otherwise both split
        // factors are taken over and the record's external factor is not used.
        if (isOne(xtra->dSplitFactor1)) {
            written.dExternalFactor = 1.0;
            dCostFraction = record.dExternalFactor;
        } else {
            written.dExternalFactor = xtra->dSplitFactor1;
            dCostFraction = xtra->dSplitFactor2;
        }
    }
    if (record.lTariffCode == 10 || record.lTariffCode == 20 || record.lTariffCode == 30) {
        // The end comes from the service's own begin, without its time: 45010.6 gives 45010. It is
        // set before the begin is overwritten, so the result holds even if record and written are
        // the same object.
        written.dDateEnd = std::trunc(record.dDateBegin);
        written.dDateBegin = request.treatment.dDateBegin;
    }
}

}  // namespace rechnova::xml
