// The value of an XML attribute or text as every type that is not a string
// reads it: the schema's white-space rule "collapse" (each run of XML white
// space, a space, TAB, CR or LF, made one space, none at either end), which
// the validator applied when it accepted the file. Every conversion of a
// value read from a file (numbers, dates, booleans, choices by name) starts
// with it, so that the reader takes the value the validator judged.
#pragma once

#include <string>

namespace rechnova {

std::wstring CollapseXmlWhiteSpace(const std::wstring& text);

// Whether the text, its white space collapsed, is a boolean: "1" or "true"
// (true), "0" or "false" (false), without regard to ASCII case; the value
// goes to *value.
bool ReadXmlBoolean(const std::wstring& text, bool* value);

}  // namespace rechnova
