// The text intake of the setters: what a client's text becomes before it is stored.
#pragma once

#include <rechnova/cbstr.h>
#include <rechnova/com.h>

#include <string>
#include <string_view>

class CInvoiceBase;

namespace rechnova::core {

// A client's text as every setter reads it: the whole BSTR by its length, so that a text is
// never cut at a NUL it holds (TakeText refuses it; a setter that stores its text as given
// keeps it whole, for the validation of the written file to refuse); null is the empty text.
std::wstring_view WholeText(BSTR text);
// The same as a stored text.
CBstr TextArg(BSTR text);

// The stored form of a client's text: composed, in the single-byte code page, a Latin letter
// that it cannot hold as its base letter (rechnova::SingleByteForm). A text with a character
// that has no such form (Hebrew, Arabic, an emoji) is refused rather than stored with '?', and
// so is a NUL: error 130 is raised through `common` under `key`, naming `field` and the first
// such character's code point ("U+05D0", "U+0000"; a surrogate pair as the one character it
// stands for), and its status answered; `*out` is then left as it was. 0 on success.
LONG TakeText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
              const std::wstring& field);

}  // namespace rechnova::core
