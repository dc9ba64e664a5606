// The text intake of the setters: what a client's text becomes before it is stored.
#pragma once

#include <rechnova/cbstr.h>
#include <rechnova/com.h>

#include <string>
#include <string_view>

class CInvoiceBase;

namespace rechnova::core {

// The stored form of a client's text: composed, in the single-byte code page, a Latin letter
// that it cannot hold as its base letter (rechnova::SingleByteForm). A text with a character
// that has no such form (Hebrew, Arabic, an emoji) is refused rather than stored with '?':
// error 130 is raised through `common` under `key`, naming `field` and the character's code
// point ("U+05D0"), and its status answered; `*out` is then left as it was. 0 on success.
LONG TakeText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
              const std::wstring& field);

}  // namespace rechnova::core
