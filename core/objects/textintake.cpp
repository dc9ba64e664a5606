// The text intake of the setters: one per kind of value.
#include "objects/textintake.h"

#include <rechnova/invoicebase.h>
#include <rechnova/textconv.h>

#include <cwchar>

namespace rechnova::core {

namespace {

std::wstring CodePoint(char32_t c) {
    wchar_t code[16];
    std::swprintf(code, sizeof code / sizeof code[0], L"U+%04X", static_cast<unsigned>(c));
    return code;
}

LONG RefuseCharacter(char32_t c, CInvoiceBase* common, const void* key, const std::wstring& field) {
    return CInvoiceBase::RaiseOrStatus(common, rechnova::ErrorId::TextNotSingleByte, key, field.c_str(),
                                       CodePoint(c).c_str());
}

}  // namespace

std::wstring_view WholeText(BSTR text) { return text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view(); }

CBstr TextArg(BSTR text) { return CBstr(std::wstring(WholeText(text))); }

LONG TakeText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
              const std::wstring& field) {
    // A character XML cannot carry (NUL, BEL, a lone surrogate) would fail the written file, and
    // the code page holds NUL and the control characters as bytes: both are refused, the first
    // of them in the text named.
    char32_t c = 0;
    if (const size_t at = rechnova::FirstNonXmlCharacter(text, &c); at != std::wstring_view::npos) {
        char32_t before = 0;
        rechnova::SingleByteForm(text.substr(0, at), &before);
        return RefuseCharacter(before != 0 ? before : c, common, key, field);
    }
    char32_t refused = 0;
    std::wstring form = rechnova::SingleByteForm(text, &refused);
    if (refused != 0) return RefuseCharacter(refused, common, key, field);
    *out = std::move(form);
    return 0;
}

LONG TakeNumberText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
                    const std::wstring& field) {
    return TakeText(rechnova::AsciiDigits(text), out, common, key, field);
}

LONG TakeFreeText(std::wstring_view text, size_t maxLength, std::wstring* out, CInvoiceBase* common,
                  const void* key, const std::wstring& field) {
    char32_t c = 0;
    if (rechnova::FirstNonXmlCharacter(text, &c) != std::wstring_view::npos) return RefuseCharacter(c, common, key, field);
    std::wstring form = rechnova::NfcText(text);
    if (maxLength != 0 && form.size() > maxLength)
        return CInvoiceBase::RaiseOrStatus(common, rechnova::ErrorId::TextTooLong, key, field.c_str(),
                                           std::to_wstring(maxLength).c_str());
    *out = std::move(form);
    return 0;
}

LONG TakeFreeArg(BSTR text, size_t maxLength, CBstr* out, CInvoiceBase* common, const void* key,
                 const std::wstring& field) {
    std::wstring form;
    if (const LONG refused = TakeFreeText(WholeText(text), maxLength, &form, common, key, field)) return refused;
    *out = CBstr(form);
    return 0;
}

}  // namespace rechnova::core
