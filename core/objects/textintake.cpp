#include "objects/textintake.h"

#include <rechnova/invoicebase.h>
#include <rechnova/textconv.h>

#include <cwchar>

namespace rechnova::core {

LONG TakeText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
              const std::wstring& field) {
    char32_t refused = 0;
    std::wstring form = rechnova::SingleByteForm(text, &refused);
    if (refused) {
        wchar_t code[16];
        std::swprintf(code, sizeof code / sizeof code[0], L"U+%04X", static_cast<unsigned>(refused));
        return CInvoiceBase::RaiseOrStatus(common, rechnova::ErrorId::TextNotSingleByte, key, field.c_str(), code);
    }
    *out = std::move(form);
    return 0;
}

}  // namespace rechnova::core
