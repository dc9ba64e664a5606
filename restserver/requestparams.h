// Reading call parameters from the JSON object of a request.
#pragma once

#include <cpprest/json.h>

#include <rechnova/com.h>

#include <string>

namespace rechnova::rest {

// Every value is read by one rule whatever its JSON spelling, or refused:
// - a whole number (long, enumeration, handle) from an integer, a decimal number
//   without fraction or a string holding such a number and nothing else (no
//   blanks); a fraction or a boolean is no whole number (std::invalid_argument
//   without "#": reply 407), a value beyond 32 bits (a handle: beyond 53 bits)
//   is out of range (std::out_of_range: reply 407);
// - a number (double) must be finite; a string must hold nothing but the number;
//   a boolean is a value of a text parameter only;
// - a text must be well-formed UTF-8 (std::invalid_argument "409#<name>");
// - null, an object or an array is no value: the missing-parameter failure
//   "408#<name>", as for a member that is not there.

// The handle of the target object: the first of "p" + interface name (as the path
// spells it), "lAddress" and "addr" whose value is not 0, read as a whole number
// of 53 bits; objects, arrays and null are passed over. A value that is no such
// number, or a negative one, ends the search with 0 and names its key in
// `badKey`. Never throws.
long GetAddressFromJson(const std::string& interfaceName, const web::json::value& params,
                        std::string* badKey = nullptr);

// Marks the members of a JSON body's parameter object that are decimal numbers
// (with a point or an exponent) whose text is no whole number of 53 bits: a
// double has lost such a fraction ("<m>.5" of a 53-bit handle reads as a whole
// number), so the whole-number readers refuse them by the text sent. The mark
// is a member whose name is NUL and the member's name: a mark of the server's own.
void MarkInexactWholeNumbers(const std::string& json, web::json::value& params);

// Whether a member's name is a mark of the server's own (a NUL opens it, which no
// client's name may hold): such a member never leaves the server, neither in a
// reply (SerializeReply) nor in a log line (LogText), whatever copies the parameters.
bool IsServerMark(const std::string& key);

// The member's value as a handle: a whole number of 53 bits by the rule above.
long GetJsonHandle(const std::string& name, const web::json::value& params);

// A whole number read from text: a number written as JSON writes one (sign,
// digits, fraction, exponent; the decimal digits of any script read as 0-9, as
// here in ParseDoubleText and ReadDateText), whose value has no fraction, nothing around it. Throws
// std::invalid_argument when the text is no such number, std::out_of_range
// beyond 32 bits.
long ParseLongText(const std::string& text);

// The member's value as text: a string unchanged (up to a NUL); an integer as its
// exact decimal text; a decimal number whose exact form has at most 15
// significant digits, as so written (one with more, or beyond 2^53 without
// fraction, has lost digits when read: out of range); a boolean "1" or "0".
std::wstring GetJsonBstr(const std::string& name, const web::json::value& params);

// The member's value as a 32-bit whole number by the rule above.
long GetJsonLong(const std::string& name, const web::json::value& params);

// A finite decimal number read from text: a number written as JSON writes one,
// nothing around it. Throws std::invalid_argument when the text is no such number ("NaN",
// "inf", "2.5xyz"), std::out_of_range when it does not fit a double.
double ParseDoubleText(const std::string& text);

// The member's value as a finite double: numbers with their full value, a string
// by ParseDoubleText.
double GetJsonDouble(const std::string& name, const web::json::value& params);

// The member's value as an automation date: a string by ReadDateText (the empty
// text is no date, 0; a text that is no date is out of range), a number of the
// calendar's range (years 100 to 9999) taken as the date itself.
DATE GetJsonDate(const std::string& name, const web::json::value& params);

// A date text exactly "YYYY-MM-DD", optionally followed by "Thh:mm:ss" (or a blank
// and the time, which is then not kept), a fraction of seconds (dropped), "Z" and
// an offset "+hh:mm" / "-hh:mm" (checked for its form, otherwise ignored), with
// nothing after it and fields the calendar has. False for any other text.
bool ReadDateText(const std::string& text, DATE* date);

// ReadDateText's date, 0 when the text is no date.
DATE JsonToDate(const std::string& text);

// The text of a JSON value as the replies write it: doubles with at most 15
// significant digits, a double that is not finite as null, the server's own
// marks (IsServerMark) left out.
std::string SerializeReply(const web::json::value& body);

// "YYYY-MM-DDT00:00:00" of a date (the time of day is never written); the empty
// text for no date (|date| < 0.1) or one that has no calendar form.
std::wstring DateToJson(DATE date);

// The text of a BSTR up to its first NUL; frees it and leaves the location null.
std::wstring BstrToJson(BSTR& text);

// The text of a value refused: "<name>: <form> expected, got '<value>'", the
// value cut after 64 bytes.
std::string RefusedValueText(const std::string& name, const char* form, const web::json::value& given);
// The same for the member `name` of a call's parameters: a decimal number of a
// JSON body is quoted by its text as sent.
std::string RefusedValueText(const std::string& name, const char* form, const web::json::value& params, bool ofParams);

// Throws the missing-parameter failure ("408#<name>") of a parameter.
[[noreturn]] void ThrowMissing(const std::string& name);

// Throws the failure of a text that is no well-formed UTF-8 ("409#<name>").
[[noreturn]] void ThrowUndecodable(const std::string& name);

// Whether every key and string of the value (at any depth) is well-formed UTF-8.
bool IsWellFormedJson(const web::json::value& value);

}  // namespace rechnova::rest
