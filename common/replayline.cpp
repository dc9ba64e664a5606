// The replay-line formatter: one field per written parameter, each with the
// printf conversion that the line's readers expect.
#include <rechnova/invoicebase.h>
#include <rechnova/replayline.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cwchar>

namespace rechnova {

namespace {

std::wstring Printf(const wchar_t* format, ...) {
    wchar_t buffer[400];
    va_list args;
    va_start(args, format);
    int n = std::vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
    va_end(args);
    return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<size_t>(n));
}

std::wstring Field(const typeinfo::Param& param, const ReplayValue* value) {
    using typeinfo::BaseType;
    using Kind = ReplayValue::Kind;
    if (param.base == BaseType::Bstr && param.name.find("Password") != std::string_view::npos)
        return CInvoiceBase::kMaskedPassword;
    if (!value) return std::wstring();
    switch (param.base) {
    case BaseType::Long:
    case BaseType::Enum:
    case BaseType::VariantBool:
        return value->kind == Kind::Long ? std::to_wstring(value->number) : std::wstring();
    case BaseType::Double:
    case BaseType::Date:
        return value->kind == Kind::Double ? Printf(L"%f", value->real) : std::wstring();
    case BaseType::Bstr:
        return value->kind == Kind::Text && value->text ? std::wstring(value->text) : std::wstring();
    case BaseType::Interface:
        return value->kind == Kind::Pointer
                   ? Printf(L"%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value->pointer)))
                   : std::wstring();
    }
    return std::wstring();
}

}  // namespace

std::wstring FormatReplayLine(const typeinfo::Interface& itf, const typeinfo::Slot& slot, LONG status,
                              std::span<const ReplayValue> values) {
    std::wstring line = std::to_wstring(status);
    line += L'\t';
    line.append(itf.name.begin(), itf.name.end());
    line += L'\t';
    if (slot.kind == typeinfo::SlotKind::PropGet) line += L"get_";
    if (slot.kind == typeinfo::SlotKind::PropPut) line += L"put_";
    line.append(slot.name.begin(), slot.name.end());
    size_t next = 0;
    for (const typeinfo::Param& param : slot.params) {
        if (!IsReplayed(slot, param)) continue;
        line += L'\t';
        line += Field(param, next < values.size() ? &values[next] : nullptr);
        ++next;
    }
    return line;
}

std::wstring FormatReplayLine(const typeinfo::Interface& itf, std::wstring_view member, LONG status,
                              std::initializer_list<ReplayValue> values) {
    const typeinfo::Slot* found = nullptr;
    for (const typeinfo::Slot& slot : itf.slots) {
        if (slot.kind == typeinfo::SlotKind::PropPut || slot.name.size() != member.size() ||
            !std::equal(slot.name.begin(), slot.name.end(), member.begin(),
                        [](char a, wchar_t b) { return wchar_t(static_cast<unsigned char>(a)) == b; }))
            continue;
        if (!found || slot.kind == typeinfo::SlotKind::Method) found = &slot;
    }
    if (!found) return std::to_wstring(status);
    return FormatReplayLine(itf, *found, status, std::span<const ReplayValue>(values.begin(), values.size()));
}

}  // namespace rechnova
