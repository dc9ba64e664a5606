#include "objects/textintake.h"

#include <rechnova/invoicebase.h>
#include <rechnova/textconv.h>

#include <cwchar>

namespace rechnova::core {

std::wstring_view WholeText(BSTR text) { return text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view(); }

CBstr TextArg(BSTR text) { return CBstr(std::wstring(WholeText(text))); }

LONG TakeText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
              const std::wstring& field) {
    char32_t refused = 0;
    std::wstring form = rechnova::SingleByteForm(text, &refused);
    // The code page holds NUL as a byte, but a stored text cannot hold it (the text would end
    // there). The first character refused is named, a NUL as U+0000.
    bool refuse = refused != 0;
    if (const size_t nul = text.find(L'\0'); nul != std::wstring_view::npos) {
        refuse = true;
        rechnova::SingleByteForm(text.substr(0, nul), &refused);
    }
    if (refuse) {
        wchar_t code[16];
        std::swprintf(code, sizeof code / sizeof code[0], L"U+%04X", static_cast<unsigned>(refused));
        return CInvoiceBase::RaiseOrStatus(common, rechnova::ErrorId::TextNotSingleByte, key, field.c_str(), code);
    }
    *out = std::move(form);
    return 0;
}

}  // namespace rechnova::core
