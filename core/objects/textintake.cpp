// The text intake of the setters: one per kind of value.
#include "objects/textintake.h"

#include "xml/xmlbase.h"

#include <rechnova/invoicebase.h>
#include <rechnova/qrbilltext.h>
#include <rechnova/textconv.h>

#include <cwchar>

namespace rechnova::core {

namespace {

// The refusal of the character `c` of `text`, named by its code point and quoted where it stands
// (rechnova::QuotedCharacter).
LONG RefuseCharacter(std::wstring_view text, char32_t c, CInvoiceBase* common, const void* key,
                     const std::wstring& field) {
    return CInvoiceBase::RaiseOrStatus(common, rechnova::ErrorId::TextNotSingleByte, key, field.c_str(),
                                       rechnova::QuotedCharacter(text, c).c_str());
}

// The one check of characters every intake kind makes: the refusal of the first character that
// XML cannot carry, of a control character but tab and line breaks (DEL and the C1 controls are
// carried raw and drawn as a box) and, for a text the page draws, of a private-use or
// unassigned code point (no font draws it); 0 when there is none.
LONG RefuseCharacters(std::wstring_view text, bool drawn, CInvoiceBase* common, const void* key,
                      const std::wstring& field) {
    char32_t c = 0;
    if (rechnova::FirstRefusedCharacter(text, drawn, &c) == std::wstring_view::npos) return 0;
    return RefuseCharacter(text, c, common, key, field);
}

LONG RefuseLength(const std::wstring& form, size_t maxLength, CInvoiceBase* common, const void* key,
                  const std::wstring& field) {
    if (maxLength == 0 || form.size() <= maxLength) return 0;
    return CInvoiceBase::RaiseOrStatus(common, rechnova::ErrorId::TextTooLong, key, field.c_str(),
                                       std::to_wstring(maxLength).c_str());
}

}  // namespace

std::wstring_view WholeText(BSTR text) { return text ? std::wstring_view(text, SysStringLen(text)) : std::wstring_view(); }

CBstr TextArg(BSTR text) { return CBstr(std::wstring(WholeText(text))); }

namespace {

// The stored form of a code or other identifier: the intake of TakeText without its note.
LONG TakeStoredText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
                    const std::wstring& field) {
    // A character XML cannot carry (NUL, BEL, a lone surrogate) would fail the written file, and
    // the code page holds NUL and the control characters (DEL, 0x81) as bytes: both are refused,
    // the first of them in the text named.
    char32_t c = 0;
    if (const size_t at = rechnova::FirstRefusedCharacter(text, true, &c); at != std::wstring_view::npos) {
        char32_t before = 0;
        rechnova::SingleByteForm(text.substr(0, at), &before);
        return RefuseCharacter(text, before != 0 ? before : c, common, key, field);
    }
    char32_t refused = 0;
    std::wstring form = rechnova::SingleByteForm(text, &refused);
    if (refused != 0) return RefuseCharacter(text, refused, common, key, field);
    *out = std::move(form);
    return 0;
}

// Where the stored form is another text than the one given (a near form "Adébáyò" for
// "Adébáyọ̀", a base letter, digits of another script), one comment of the session log keeps the
// caller's text: the argument, the text given (the log form writes each character outside the
// code page as its code) with its code points, and the text stored. Composing alone (NFC) is no
// other text.
void NoteStoredForm(std::wstring_view given, const std::wstring& form, CInvoiceBase* common,
                    const std::wstring& field) {
    if (!common || form == rechnova::NfcText(given)) return;
    constexpr size_t kMostCodes = 64;
    std::wstring codes;
    size_t listed = 0;
    for (size_t i = 0; i < given.size(); ++i) {
        if (listed++ == kMostCodes) {
            codes += L" \u2026";
            break;
        }
        auto c = static_cast<char32_t>(given[i]);
        // A surrogate pair, as a UTF-16 caller hands it over, is the one character it stands for.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < given.size() && given[i + 1] >= 0xDC00 && given[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(given[++i]) - 0xDC00);
        if (!codes.empty()) codes += L' ';
        codes += rechnova::CodePointText(c);
    }
    common->Trace(field + L": the text given is stored as another: given \"" + std::wstring(given) + L"\" (" + codes +
                  L"), stored \"" + form + L"\"");
}

}  // namespace

LONG TakeText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
              const std::wstring& field) {
    const LONG refused = TakeStoredText(text, out, common, key, field);
    if (refused == 0) NoteStoredForm(text, *out, common, field);
    return refused;
}

LONG TakeNumberText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
                    const std::wstring& field) {
    const LONG refused = TakeStoredText(rechnova::AsciiDigits(text), out, common, key, field);
    if (refused == 0) NoteStoredForm(text, *out, common, field);
    return refused;
}

LONG TakeFreeText(std::wstring_view text, size_t maxLength, std::wstring* out, CInvoiceBase* common,
                  const void* key, const std::wstring& field) {
    if (const LONG refused = RefuseCharacters(text, true, common, key, field)) return refused;
    std::wstring form = rechnova::NfcText(text);
    if (const LONG refused = RefuseLength(form, maxLength, common, key, field)) return refused;
    *out = std::move(form);
    return 0;
}

LONG TakeFreeArg(BSTR text, size_t maxLength, CBstr* out, CInvoiceBase* common, const void* key,
                 const std::wstring& field) {
    return TakeArg(text, TextKind::Free, maxLength, out, common, key, field);
}

LONG TakeArg(BSTR text, TextKind kind, size_t maxLength, CBstr* out, CInvoiceBase* common, const void* key,
             const std::wstring& field) {
    const std::wstring_view given = WholeText(text);
    std::wstring form;
    LONG refused = 0;
    switch (kind) {
        case TextKind::Code: refused = given.empty() ? 0 : TakeStoredText(given, &form, common, key, field); break;
        case TextKind::Number:
            refused = given.empty() ? 0 : TakeStoredText(rechnova::AsciiDigits(given), &form, common, key, field);
            break;
        case TextKind::Free: refused = TakeFreeText(given, 0, &form, common, key, field); break;
        case TextKind::Path:
            // What XML cannot carry and the control characters; a mark at the start composes with
            // nothing: no link or name starts so, and a link that did would fail the file (it is
            // written as given).
            if (char32_t c = 0; rechnova::FirstRefusedInPath(given, &c) != std::wstring_view::npos)
                refused = RefuseCharacter(given, c, common, key, field);
            form.assign(given);
            break;
    }
    if (refused == 0) refused = RefuseLength(form, maxLength, common, key, field);
    if (refused != 0) return refused;
    // Noted once the value is taken: a refused call stores nothing.
    if (kind == TextKind::Code || kind == TextKind::Number) NoteStoredForm(given, form, common, field);
    *out = CBstr(form);
    return 0;
}

LONG TakeArgs(std::initializer_list<ArgIntake> args, CInvoiceBase* common, const void* key) {
    for (const ArgIntake& arg : args)
        if (const LONG refused = TakeArg(arg.text, arg.kind, arg.maxLength, arg.out, common, key, arg.field))
            return refused;
    return 0;
}

LONG RefuseOutsideSchema(std::wstring_view value, FilePlace place, CInvoiceBase* common, const void* key,
                         const std::wstring& field) {
    const rechnova::xml::ValueFacets& facets = rechnova::xml::ValueFacetsOf(
        rechnova::xml::SchemaFilePath("generalInvoiceRequest_450.xsd"), place.owner, place.member);
    if (!facets.declared || (value.empty() && !facets.required)) return 0;
    switch (rechnova::xml::BreakOfFacets(facets, value)) {
        case rechnova::xml::FacetBreak::None: return 0;
        case rechnova::xml::FacetBreak::Length:
            if (value.size() > facets.maxLength) return RefuseLength(std::wstring(value), facets.maxLength, common, key, field);
            break;
        case rechnova::xml::FacetBreak::Form: break;
    }
    // The form as the schema gives it: its patterns, or the values of its list.
    std::wstring form;
    for (const auto& step : facets.patterns)
        for (const std::string& pattern : step) form += (form.empty() ? L"" : L" | ") + rechnova::WideFromUtf8(pattern);
    for (const std::string& item : facets.enumeration)
        form += (form.empty() ? L"" : L", ") + rechnova::WideFromUtf8(item);
    if (form.empty()) form = std::to_wstring(facets.minLength) + L".." + std::to_wstring(facets.maxLength);
    return CInvoiceBase::RaiseOrStatus(common, rechnova::ErrorId::ValueOutsideSchema, key, field.c_str(),
                                       std::wstring(value).c_str(), form.c_str());
}

}  // namespace rechnova::core
