// Reading call parameters from the JSON object of a request.
#pragma once

#include <cpprest/json.h>

#include <rechnova/com.h>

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

// The member's value as a 32-bit number: a whole number (beyond 32 bits throws
// std::out_of_range), a decimal number truncated (out of range: INT32_MIN), a
// boolean 1 or 0, a string by ParseLongText; objects, arrays and null 0. A
// missing member throws std::invalid_argument "408#<name>".
long GetJsonLong(const std::string& name, const web::json::value& params);

// A decimal number read from text: blanks, a sign, digits with '.', an exponent;
// anything after it ignored. Throws std::invalid_argument without a number,
// std::out_of_range when it does not fit a double.
double ParseDoubleText(const std::string& text);

// The member's value as a double: numbers with their full value, a boolean 1.0 or
// 0.0, a string by ParseDoubleText; objects, arrays and null 0.0. A missing
// member throws std::invalid_argument "408#<name>".
double GetJsonDouble(const std::string& name, const web::json::value& params);

// The member's value as an automation date: a string by JsonToDate, a number
// taken as the date itself, a boolean 1.0 or 0.0; other kinds 0.0. A missing
// member throws std::invalid_argument "408#<name>".
DATE GetJsonDate(const std::string& name, const web::json::value& params);

// "YYYY-MM-DD", optionally "Thh:mm:ss", a fraction of seconds (dropped), "Z" and
// an offset "+hh:mm" / "-hh:mm". The date and time stay as written: the offset is
// checked for its form and otherwise ignored. 0 when the text is no date.
DATE JsonToDate(const std::string& text);

// "YYYY-MM-DDT00:00:00" of a date (the time of day is never written); the empty
// text for no date (|date| < 0.1) or one that has no calendar form.
std::wstring DateToJson(DATE date);

// The text of a BSTR up to its first NUL; frees it and leaves the location null.
std::wstring BstrToJson(BSTR& text);

// Throws the missing-parameter failure ("408#<name>") of a parameter.
[[noreturn]] void ThrowMissing(const std::string& name);

}  // namespace rechnova::rest
