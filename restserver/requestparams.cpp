// Parameters of a REST call.
#include "requestparams.h"

#include <rechnova/sysutil.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace rechnova::rest {

long ParseLongText(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        throw std::invalid_argument("no number in \"" + text + "\"");
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) throw std::out_of_range("number out of range");
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) throw std::out_of_range("number out of range");
    return static_cast<long>(value);
}

long GetAddressFromJson(const std::string& interfaceName, const web::json::value& params) {
    if (!params.is_object()) return 0;
    for (const std::string& key : {"p" + interfaceName, std::string("lAddress"), std::string("addr")}) {
        if (!params.has_field(key)) continue;
        const web::json::value& value = params.at(key);
        long handle = 0;
        if (value.is_integer()) {
            handle = static_cast<int32_t>(static_cast<uint32_t>(value.as_number().to_int64()));
        } else if (value.is_double()) {
            double number = std::trunc(value.as_double());
            handle = number >= INT32_MIN && number <= INT32_MAX ? static_cast<long>(number) : INT32_MIN;
        } else if (value.is_boolean()) {
            handle = value.as_bool() ? 1 : 0;
        } else if (value.is_string()) {
            try {
                handle = ParseLongText(value.as_string());
            } catch (const std::exception&) {
                return 0;
            }
        } else {
            continue;
        }
        if (handle != 0) return handle;
    }
    return 0;
}

void ThrowMissing(const std::string& name) {
    throw std::invalid_argument("408#" + name);
}

namespace {

// The member, or the missing-parameter failure.
const web::json::value& Member(const std::string& name, const web::json::value& params) {
    if (!params.is_object() || !params.has_field(name)) ThrowMissing(name);
    return params.at(name);
}

// A field at fixed positions: blanks and a sign, then digits up to the first other character.
int FieldAt(const std::string& text, size_t from, size_t length) {
    if (from >= text.size()) return 0;
    const std::string part = text.substr(from, length);
    return static_cast<int>(std::strtol(part.c_str(), nullptr, 10));
}

}  // namespace

std::wstring GetJsonBstr(const std::string& name, const web::json::value& params) {
    Member(name, params);
    const web::json::value& value = params.at(name);
    if (value.is_string()) {
        std::string text = value.as_string();
        text = text.substr(0, text.find('\0'));
        return sys::FromUtf8(text);
    }
    if (value.is_integer()) return std::to_wstring(static_cast<int32_t>(value.as_number().to_int64()));
    if (value.is_number() || value.is_boolean()) {
        if (value.is_boolean()) return value.as_bool() ? L"1" : L"0";
        return sys::FromUtf8(value.serialize());
    }
    return {};
}

long GetJsonLong(const std::string& name, const web::json::value& params) {
    const web::json::value& value = Member(name, params);
    if (value.is_integer()) {
        const web::json::number& number = value.as_number();
        if (!number.is_int32()) throw std::out_of_range("number out of range");
        return number.to_int32();
    }
    if (value.is_double()) {
        const double number = std::trunc(value.as_double());
        return number >= INT32_MIN && number <= INT32_MAX ? static_cast<long>(number) : INT32_MIN;
    }
    if (value.is_boolean()) return value.as_bool() ? 1 : 0;
    if (value.is_string()) return ParseLongText(value.as_string());
    return 0;
}

double ParseDoubleText(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    double number = 0;
    const char* first = text.data() + i;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), number, std::chars_format::general);
    if (error == std::errc::result_out_of_range) throw std::out_of_range("number out of range");
    if (error != std::errc() || end == first || *first == '-' || *first == '+')
        throw std::invalid_argument("no number in \"" + text + "\"");
    return negative ? -number : number;
}

double GetJsonDouble(const std::string& name, const web::json::value& params) {
    const web::json::value& value = Member(name, params);
    if (value.is_integer()) {
        const web::json::number& number = value.as_number();
        if (number.is_uint64()) return static_cast<double>(number.to_uint64());
        return static_cast<double>(number.to_int64());
    }
    if (value.is_double()) return value.as_double();
    if (value.is_boolean()) return value.as_bool() ? 1.0 : 0.0;
    if (value.is_string()) return ParseDoubleText(value.as_string());
    return 0.0;
}

DATE GetJsonDate(const std::string& name, const web::json::value& params) {
    const web::json::value& value = Member(name, params);
    if (value.is_string()) return JsonToDate(value.as_string());
    if (value.is_number()) return value.as_double();
    if (value.is_boolean()) return value.as_bool() ? 1.0 : 0.0;
    return 0.0;
}

DATE JsonToDate(const std::string& text) {
    SYSTEMTIME time{};
    if (text.size() <= 4 || text[4] != '-') return 0;
    time.wYear = static_cast<WORD>(FieldAt(text, 0, 4));
    if (text.size() <= 7 || text[7] != '-') return 0;
    time.wMonth = static_cast<WORD>(FieldAt(text, 5, 2));
    time.wDay = static_cast<WORD>(FieldAt(text, 8, 2));
    if (text.size() > 10) {
        size_t at = 10;
        if (text[10] == 'T') {
            time.wHour = static_cast<WORD>(FieldAt(text, 11, 2));
            if (text.size() <= 13 || text[13] != ':') return 0;
            time.wMinute = static_cast<WORD>(FieldAt(text, 14, 2));
            if (text.size() <= 16 || text[16] != ':') return 0;
            time.wSecond = static_cast<WORD>(FieldAt(text, 17, 2));
            at = 19;
            if (at < text.size() && text[at] == '.') {
                ++at;
                while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
            }
        }
        if (at < text.size() && text[at] == 'Z') ++at;
        // An offset must have its form; the time stays as written.
        if (at < text.size() && (text[at] == '+' || text[at] == '-') && (at + 3 >= text.size() || text[at + 3] != ':'))
            return 0;
    }
    DATE date = 0;
    if (!SystemTimeToVariantTime(&time, &date)) return 0;
    return date;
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
