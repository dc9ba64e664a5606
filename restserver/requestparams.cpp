// Parameters of a REST call.
#include "requestparams.h"

#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <algorithm>
#include <vector>
#include <unordered_map>

namespace rechnova::rest {

namespace {

constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
constexpr int64_t kMaxHandle = (int64_t{1} << 53) - 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text of a number or a date with the decimal digits of any script read as 0-9, as the
// engine reads them (rechnova::AsciiDigits): `given` itself when it is ASCII, else its converted
// form in `converted`. Every other character stays, for the parsers to refuse.
const std::string& WithAsciiDigits(const std::string& given, std::string& converted) {
    for (const char c : given) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            converted = Utf8FromWide(AsciiDigits(WideFromUtf8(given)));
            return converted;
        }
    }
    return given;
}

// The number of a text written as JSON writes one (a leading "+" allowed; its
// digits of any script read as 0-9), and nothing else: no blanks around it. Throws std::invalid_argument for any
// other text (" 7", "NaN", "inf", "0x10", "2.5xyz"), std::out_of_range when it
// does not fit a double.
double NumberOfText(const std::string& given) {
    std::string converted;
    const std::string& text = WithAsciiDigits(given, converted);
    const size_t begin = 0;
    const size_t end = text.size();
    size_t i = begin;
    if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digitsFrom = i;
    while (i < end && IsDigit(text[i])) ++i;
    size_t digits = i - digitsFrom;
    if (i < end && text[i] == '.') {
        const size_t fractionFrom = ++i;
        while (i < end && IsDigit(text[i])) ++i;
        digits += i - fractionFrom;
    }
    if (digits > 0 && i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t exponentFrom = i;
        while (i < end && IsDigit(text[i])) ++i;
        if (i == exponentFrom) digits = 0;
    }
    if (digits == 0 || i != end) throw std::invalid_argument("no number in \"" + text + "\"");
    const char* first = text.data() + begin + (text[begin] == '+' ? 1 : 0);
    double number = 0;
    const auto [stop, error] = std::from_chars(first, text.data() + end, number, std::chars_format::general);
    if (error == std::errc::result_out_of_range || !std::isfinite(number))
        throw std::out_of_range("number out of range");
    if (error != std::errc() || stop != text.data() + end)
        throw std::invalid_argument("no number in \"" + text + "\"");
    return number;
}

// The range of a whole number: 32 bits, or a handle's 53 bits.
struct Range {
    int64_t min;
    int64_t max;
};
constexpr Range kLongRange{INT32_MIN, INT32_MAX};
constexpr Range kHandleRange{-kMaxHandle, kMaxHandle};

// The key under which a body's decimal number that is no whole number of 53 bits
// by its text is marked: a mark of the server's own (IsServerMark), holding "F"
// (a fraction) or "R" (out of range) and the number's text as sent.
std::string InexactKey(const std::string& name) { return std::string(1, '\0') + name; }

// A whole number read from its text exactly, digit by digit (no double in
// between): sign, digits, fraction and exponent as JSON writes them, the digits
// of any script read as 0-9. Any non-zero digit after the point (where the
// exponent leaves it) is a fraction: std::invalid_argument; beyond the range
// std::out_of_range; no such number std::invalid_argument.
long WholeNumberOfText(const std::string& given, Range range) {
    std::string converted;
    const std::string& text = WithAsciiDigits(given, converted);
    size_t i = 0;
    const size_t end = text.size();
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string digits;
    while (i < end && IsDigit(text[i])) digits += text[i++];
    int64_t point = static_cast<int64_t>(digits.size());
    if (i < end && text[i] == '.') {
        ++i;
        while (i < end && IsDigit(text[i])) digits += text[i++];
    }
    if (digits.empty()) throw std::invalid_argument("no number in \"" + text + "\"");
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool down = false;
        if (i < end && (text[i] == '+' || text[i] == '-')) down = text[i++] == '-';
        const size_t exponentFrom = i;
        int64_t exponent = 0;
        for (; i < end && IsDigit(text[i]); ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1 << 30);
        if (i == exponentFrom) throw std::invalid_argument("no number in \"" + text + "\"");
        point += down ? -exponent : exponent;
    }
    if (i != end) throw std::invalid_argument("no number in \"" + text + "\"");
    const int64_t count = static_cast<int64_t>(digits.size());
    for (int64_t at = std::max<int64_t>(point, 0); at < count; ++at)
        if (digits[static_cast<size_t>(at)] != '0') throw std::invalid_argument("no whole number: " + text);
    const int64_t limit = negative ? -range.min : range.max;
    int64_t whole = 0;
    for (int64_t at = 0; at < point; ++at) {
        if (at >= count && whole == 0) break;  // zeros appended to zero
        const int digit = at < count ? digits[static_cast<size_t>(at)] - '0' : 0;
        if (whole > (limit - digit) / 10) throw std::out_of_range("number out of range");
        whole = whole * 10 + digit;
    }
    return static_cast<long>(negative ? -whole : whole);
}

// A double as a whole number: no fraction, within range.
long WholeNumber(double number, Range range) {
    if (!std::isfinite(number)) throw std::out_of_range("number out of range");
    if (std::trunc(number) != number) throw std::invalid_argument("no whole number: " + std::to_string(number));
    if (number < static_cast<double>(range.min) || number > static_cast<double>(range.max))
        throw std::out_of_range("number out of range");
    return static_cast<long>(number);
}

// A JSON value as a whole number of the range: an integer, a decimal number
// without fraction or a string holding such a number; a boolean is no number
// (std::invalid_argument); null, objects and arrays throw `missing`. `inexact`:
// the body's text of this decimal number is no whole number of 53 bits (its
// double may have lost the fraction).
enum class Inexact { kNo, kFraction, kOutOfRange };
long WholeNumberOf(const web::json::value& value, const std::function<void()>& missing, Range range = kLongRange,
                   Inexact inexact = Inexact::kNo) {
    if (value.is_integer()) {
        const web::json::number& number = value.as_number();
        if (!number.is_int64()) throw std::out_of_range("number out of range");
        const int64_t whole = number.to_int64();
        if (whole < range.min || whole > range.max) throw std::out_of_range("number out of range");
        return static_cast<long>(whole);
    }
    if (value.is_double()) {
        if (inexact == Inexact::kFraction) throw std::invalid_argument("no whole number in the text sent");
        if (inexact == Inexact::kOutOfRange) throw std::out_of_range("number out of range");
        return WholeNumber(value.as_double(), range);
    }
    if (value.is_boolean()) throw std::invalid_argument("no number: a boolean");
    if (value.is_string()) return WholeNumberOfText(value.as_string(), range);
    missing();
    throw std::invalid_argument("no value");
}

// The member, or the missing-parameter failure; null, objects and arrays are no value.
const web::json::value& Member(const std::string& name, const web::json::value& params) {
    if (!params.is_object() || !params.has_field(name)) ThrowMissing(name);
    const web::json::value& value = params.at(name);
    if (value.is_null() || value.is_object() || value.is_array()) ThrowMissing(name);
    return value;
}

// A string member's bytes, refused when they are no well-formed UTF-8.
const std::string& TextOf(const std::string& name, const web::json::value& value) {
    const std::string& text = value.as_string();
    if (!IsWellFormedUtf8(text)) ThrowUndecodable(name);
    return text;
}

// A finite double in its shortest form of at most 15 significant digits.
std::string DoubleText(double number) {
    char text[40];
    const auto result = std::to_chars(text, text + sizeof text, number, std::chars_format::general, 15);
    return std::string(text, result.ptr);
}

// Digits of a fixed width at a position.
bool DigitsAt(const std::string& text, size_t from, size_t count, int* value) {
    if (from + count > text.size()) return false;
    int number = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (!IsDigit(text[i])) return false;
        number = number * 10 + (text[i] - '0');
    }
    *value = number;
    return true;
}

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

void WriteJson(const web::json::value& value, std::string& out) {
    switch (value.type()) {
        case web::json::value::Number:
            if (value.is_integer()) {
                out += value.serialize();
            } else {
                const double number = value.as_double();
                out += std::isfinite(number) ? DoubleText(number) : "null";
            }
            break;
        case web::json::value::Object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.as_object()) {
                if (IsServerMark(member.first)) continue;
                if (!first) out += ',';
                first = false;
                out += web::json::value::string(member.first).serialize();
                out += ':';
                WriteJson(member.second, out);
            }
            out += '}';
            break;
        }
        case web::json::value::Array: {
            out += '[';
            for (size_t i = 0; i < value.size(); ++i) {
                if (i > 0) out += ',';
                WriteJson(value.at(i), out);
            }
            out += ']';
            break;
        }
        default: out += value.serialize(); break;
    }
}

}  // namespace

long ParseLongText(const std::string& text) { return WholeNumberOfText(text, kLongRange); }

bool IsServerMark(const std::string& key) { return !key.empty() && key[0] == '\0'; }

// How a member that is a decimal number is marked: no whole number by its text, or beyond 53 bits.
static Inexact MarkedInexact(const std::string& name, const web::json::value& params, const web::json::value& value) {
    if (!value.is_double() || !params.has_field(InexactKey(name))) return Inexact::kNo;
    return params.at(InexactKey(name)).as_string().front() == 'F' ? Inexact::kFraction : Inexact::kOutOfRange;
}

void MarkInexactWholeNumbers(const std::string& json, web::json::value& params) {
    if (!params.is_object()) return;
    bool any = false;
    for (const auto& member : params.as_object()) any = any || member.second.is_double();
    if (!any) return;
    // The top level of the object, already parsed once: keys and the text of
    // each value that is a number with a point or an exponent.
    std::vector<std::pair<std::string, std::string>> found;
    size_t i = json.find('{');
    auto skipBlanks = [&] {
        while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n')) ++i;
    };
    auto endOfString = [&](size_t from) {  // `from` at the opening quote: the index after the closing one
        for (size_t at = from + 1; at < json.size(); ++at) {
            if (json[at] == '\\') ++at;
            else if (json[at] == '"') return at + 1;
        }
        return json.size();
    };
    if (i == std::string::npos) return;
    ++i;
    while (i < json.size()) {
        skipBlanks();
        if (i >= json.size() || json[i] != '"') break;
        const size_t keyEnd = endOfString(i);
        const std::string token = json.substr(i, keyEnd - i);
        std::string key = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
        if (token.find('\\') != std::string::npos) {
            try {
                key = web::json::value::parse(token).as_string();
            } catch (...) {
                return;
            }
        }
        i = keyEnd;
        skipBlanks();
        if (i >= json.size() || json[i] != ':') break;
        ++i;
        skipBlanks();
        const size_t from = i;
        int depth = 0;
        while (i < json.size()) {
            const char c = json[i];
            if (c == '"') {
                i = endOfString(i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            }
            if (c == ',' && depth == 0) break;
            ++i;
        }
        std::string text = json.substr(from, i - from);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        if (!text.empty() && (text[0] == '-' || IsDigit(text[0])) && text.find_first_of(".eE") != std::string::npos)
            found.emplace_back(key, text);
        else
            found.emplace_back(key, std::string());
        if (i < json.size() && json[i] == ',') ++i;
        else break;
    }
    // Of one name twice the later counts, as for the values.
    std::unordered_map<std::string, std::string> last;
    for (auto& item : found) last[item.first] = std::move(item.second);
    for (const auto& [key, text] : last) {
        if (text.empty() || !params.has_field(key) || !params.at(key).is_double()) continue;
        try {
            WholeNumberOfText(text, kHandleRange);
        } catch (const std::out_of_range&) {
            params[InexactKey(key)] = web::json::value::string("R" + text);
        } catch (const std::exception&) {
            params[InexactKey(key)] = web::json::value::string("F" + text);
        }
    }
}

long GetAddressFromJson(const std::string& interfaceName, const web::json::value& params, std::string* badKey) {
    if (badKey) badKey->clear();
    if (!params.is_object()) return 0;
    for (const std::string& key : {"p" + interfaceName, std::string("lAddress"), std::string("addr")}) {
        if (!params.has_field(key)) continue;
        const web::json::value& value = params.at(key);
        if (value.is_null() || value.is_object() || value.is_array()) continue;
        long handle = 0;
        try {
            handle = WholeNumberOf(value, [] {}, kHandleRange, MarkedInexact(key, params, value));
        } catch (const std::exception&) {
            handle = -1;
        }
        if (handle < 0) {
            if (badKey) *badKey = key;
            return 0;
        }
        if (handle != 0) return handle;
    }
    return 0;
}

long GetJsonHandle(const std::string& name, const web::json::value& params) {
    const web::json::value& value = Member(name, params);
    if (value.is_string()) TextOf(name, value);
    return WholeNumberOf(value, [&] { ThrowMissing(name); }, kHandleRange, MarkedInexact(name, params, value));
}

std::string RefusedValueText(const std::string& name, const char* form, const web::json::value& given) {
    std::string got = given.is_string() ? given.as_string() : SerializeReply(given);
    if (given.is_double() && std::isfinite(given.as_double())) {
        // A decimal number as near as its value comes to what was sent (every digit it holds).
        char shortest[40];
        got.assign(shortest, std::to_chars(shortest, shortest + sizeof shortest, given.as_double()).ptr);
    }
    constexpr size_t kShown = 64;
    if (got.size() > kShown) {
        size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(got[cut]) & 0xC0) == 0x80) --cut;
        got = got.substr(0, cut) + "...";
    }
    return name + ": " + form + " expected, got '" + got + "'";
}

std::string RefusedValueText(const std::string& name, const char* form, const web::json::value& params, bool) {
    // A decimal number of a body is quoted as it was sent, not as the double it was read into.
    if (params.at(name).is_double() && params.has_field(InexactKey(name)))
        return RefusedValueText(name, form, web::json::value::string(params.at(InexactKey(name)).as_string().substr(1)));
    return RefusedValueText(name, form, params.at(name));
}

void ThrowMissing(const std::string& name) {
    throw std::invalid_argument("408#" + name);
}

void ThrowUndecodable(const std::string& name) {
    throw std::invalid_argument("409#" + name);
}

bool IsWellFormedJson(const web::json::value& value) {
    if (value.is_string()) return IsWellFormedUtf8(value.as_string());
    if (value.is_array()) {
        for (size_t i = 0; i < value.size(); ++i)
            if (!IsWellFormedJson(value.at(i))) return false;
        return true;
    }
    if (value.is_object()) {
        for (const auto& member : value.as_object())
            if (!IsWellFormedUtf8(member.first) || !IsWellFormedJson(member.second)) return false;
    }
    return true;
}

std::wstring GetJsonBstr(const std::string& name, const web::json::value& params) {
    const web::json::value& value = Member(name, params);
    if (value.is_string()) {
        const std::string& text = TextOf(name, value);
        return WideFromUtf8(std::string_view(text).substr(0, text.find('\0')));
    }
    if (value.is_boolean()) return value.as_bool() ? L"1" : L"0";
    const web::json::number& number = value.as_number();
    if (value.is_integer())
        return sys::FromUtf8(number.is_int64() ? std::to_string(number.to_int64()) : std::to_string(number.to_uint64()));
    const double decimal = value.as_double();
    // A whole number that a double no longer holds exactly has lost its digits.
    if (!std::isfinite(decimal) || (std::fabs(decimal) >= kExactIntegerLimit && std::trunc(decimal) == decimal))
        throw std::out_of_range("number without its exact text");
    // A decimal number is kept as written only up to 15 significant digits: one
    // whose shortest exact form needs more was rounded when it was read.
    char shortest[40];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, decimal, std::chars_format::scientific);
    int significant = 0;
    for (const char* c = shortest; c != written.ptr && *c != 'e'; ++c) significant += IsDigit(*c) ? 1 : 0;
    if (significant > 15) throw std::out_of_range("number without its exact text");
    return sys::FromUtf8(DoubleText(decimal));
}

long GetJsonLong(const std::string& name, const web::json::value& params) {
    const web::json::value& value = Member(name, params);
    if (value.is_string()) TextOf(name, value);
    return WholeNumberOf(value, [&] { ThrowMissing(name); }, kLongRange, MarkedInexact(name, params, value));
}

double ParseDoubleText(const std::string& text) { return NumberOfText(text); }

double GetJsonDouble(const std::string& name, const web::json::value& params) {
    const web::json::value& value = Member(name, params);
    if (value.is_integer()) {
        const web::json::number& number = value.as_number();
        if (number.is_uint64()) return static_cast<double>(number.to_uint64());
        return static_cast<double>(number.to_int64());
    }
    if (value.is_double()) {
        const double number = value.as_double();
        if (!std::isfinite(number)) throw std::out_of_range("number out of range");
        return number;
    }
    if (value.is_boolean()) throw std::invalid_argument("no number: a boolean");
    return ParseDoubleText(TextOf(name, value));
}

DATE GetJsonDate(const std::string& name, const web::json::value& params) {
    const web::json::value& value = Member(name, params);
    if (value.is_string()) {
        const std::string& text = TextOf(name, value);
        DATE date = 0;
        if (text.empty()) return 0;
        if (!ReadDateText(text, &date)) throw std::out_of_range("no date: " + text);
        return date;
    }
    if (value.is_boolean()) throw std::invalid_argument("no date: a boolean");
    // A date number names a day of the years 100 to 9999, as the calendar conversion has them.
    const double number = value.as_double();
    SYSTEMTIME fields{};
    if (!std::isfinite(number) || !VariantTimeToSystemTime(number, &fields)) throw std::out_of_range("no date");
    return number;
}

bool ReadDateText(const std::string& given, DATE* date) {
    std::string converted;
    const std::string& text = WithAsciiDigits(given, converted);
    SYSTEMTIME time{};
    int year = 0, month = 0, day = 0;
    if (!DigitsAt(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || !DigitsAt(text, 5, 2, &month) ||
        text[7] != '-' || !DigitsAt(text, 8, 2, &day))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    size_t at = 10;
    if (at < text.size()) {
        // The time after "T" is kept; after a blank it is read for its form only.
        if (text[at] != 'T' && text[at] != ' ') return false;
        int hour = 0, minute = 0, second = 0;
        if (!DigitsAt(text, 11, 2, &hour) || text.size() < 19 || text[13] != ':' || !DigitsAt(text, 14, 2, &minute) ||
            text[16] != ':' || !DigitsAt(text, 17, 2, &second))
            return false;
        if (hour > 23 || minute > 59 || second > 59) return false;
        if (text[at] == 'T') {
            time.wHour = static_cast<WORD>(hour);
            time.wMinute = static_cast<WORD>(minute);
            time.wSecond = static_cast<WORD>(second);
        }
        at = 19;
        if (at < text.size() && text[at] == '.') {
            const size_t from = ++at;
            while (at < text.size() && IsDigit(text[at])) ++at;
            if (at == from) return false;
        }
        if (at < text.size() && text[at] == 'Z') ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            // An offset must have its form; the time stays as written.
            int offsetHours = 0, offsetMinutes = 0;
            if (!DigitsAt(text, at + 1, 2, &offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
                !DigitsAt(text, at + 4, 2, &offsetMinutes) || offsetHours > 23 || offsetMinutes > 59)
                return false;
            at += 6;
        }
        if (at != text.size()) return false;
    }
    DATE value = 0;
    if (!SystemTimeToVariantTime(&time, &value)) return false;
    *date = value;
    return true;
}

DATE JsonToDate(const std::string& text) {
    DATE date = 0;
    return ReadDateText(text, &date) ? date : 0;
}

std::string SerializeReply(const web::json::value& body) {
    std::string out;
    WriteJson(body, out);
    return out;
}

std::wstring DateToJson(DATE date) {
    if (std::fabs(date) < 0.1) return {};
    SYSTEMTIME time{};
    if (!VariantTimeToSystemTime(date, &time)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00", time.wYear, time.wMonth, time.wDay);
    return sys::FromUtf8(text);
}

std::wstring BstrToJson(BSTR& text) {
    if (!text) return {};
    std::wstring copy(text, wcsnlen(text, SysStringLen(text)));
    SysFreeString(text);
    text = nullptr;
    return sys::FromUtf8(sys::ToUtf8(copy));
}

}  // namespace rechnova::rest
