// Reading call parameters from the JSON object of a request.
#pragma once

#include <cpprest/json.h>

#include <string>

namespace rechnova::rest {

// The handle of the target object: the first of "p" + interface name (as the path
// spells it), "lAddress" and "addr" whose value is not 0. A whole number gives its
// low 32 bits, a decimal number is truncated (out of range: INT32_MIN), a boolean
// 1 or 0, a string is read as a decimal number; objects, arrays and null are passed
// over. A string that is no number ends the search with 0. Never throws.
long GetAddressFromJson(const std::string& interfaceName, const web::json::value& params);

// A whole number read from text: blanks, one sign, digits, anything after them
// ignored. Throws std::invalid_argument without digits, std::out_of_range beyond 32 bits.
long ParseLongText(const std::string& text);

// The member's value as text: a string unchanged (up to a NUL), numbers and
// booleans as text; objects, arrays and null empty. A missing member throws
// std::invalid_argument with the text "408#<name>".
std::wstring GetJsonBstr(const std::string& name, const web::json::value& params);

}  // namespace rechnova::rest
