// Parameters of a REST call.
#include "requestparams.h"

#include <rechnova/sysutil.h>

#include <cctype>
#include <climits>
#include <cmath>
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

std::wstring GetJsonBstr(const std::string& name, const web::json::value& params) {
    if (!params.is_object() || !params.has_field(name)) throw std::invalid_argument("408#" + name);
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

}  // namespace rechnova::rest
