// The replay-line formatter: one field per written parameter, each in the
// form of the printf conversion that the line's readers expect. The line is
// built in place, wide or straight as its Windows-1252 bytes, with the numbers
// written by std::to_chars (the same text as printf, without its cost).
#include <rechnova/invoicebase.h>
#include <rechnova/replayline.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ostream>

namespace rechnova {

namespace {

void Put(std::wstring& line, std::string_view ascii) { line.append(ascii.begin(), ascii.end()); }
void Put(std::string& line, std::string_view ascii) { line.append(ascii); }
void PutText(std::wstring& line, std::wstring_view text) { line.append(text); }
void PutText(std::string& line, std::wstring_view text) { AppendLogFormFromWide(line, text); }

// A text field: its backslash written "\\" and its tab "\x09", as the log writes a line end, so
// that the tabs between the fields are the line's only ones and the log reads each field back whole.
template <class Line>
void PutField(Line& line, std::wstring_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\' && text[i] != L'\t') continue;
        PutText(line, text.substr(start, i - start));
        Put(line, text[i] == L'\t' ? "\\x09" : "\\\\");
        start = i + 1;
    }
    PutText(line, text.substr(start));
}

// printf's "%f": six decimals; "inf", "nan" with their sign as glibc writes them.
std::string_view FixedText(double value, char (&buffer)[400]) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (written.ec != std::errc()) return {};
    return std::string_view(buffer, static_cast<size_t>(written.ptr - buffer));
}

template <class Line>
void AppendField(Line& line, const typeinfo::Param& param, const ReplayValue* value) {
    using typeinfo::BaseType;
    using Kind = ReplayValue::Kind;
    if (param.base == BaseType::Bstr && param.name.find("Password") != std::string_view::npos) {
        PutText(line, CInvoiceBase::kMaskedPassword);
        return;
    }
    if (!value) return;
    char buffer[400];  // the fixed form of the largest double has 309 digits
    switch (param.base) {
    case BaseType::Long:
    case BaseType::Enum:
    case BaseType::VariantBool:
        if (value->kind == Kind::Long) {
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, value->number);
            Put(line, std::string_view(buffer, static_cast<size_t>(written.ptr - buffer)));
        }
        return;
    case BaseType::Double:
    case BaseType::Date:
        if (value->kind == Kind::Double) Put(line, FixedText(value->real, buffer));
        return;
    case BaseType::Bstr:
        if (value->kind == Kind::Text && value->text) PutField(line, value->text);
        return;
    case BaseType::Interface:
        if (value->kind == Kind::Pointer) {
            // "%lx" of the pointer's value
            const auto number = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value->pointer));
            const auto written = std::to_chars(buffer, buffer + sizeof buffer, number, 16);
            Put(line, std::string_view(buffer, static_cast<size_t>(written.ptr - buffer)));
        }
        return;
    }
}

template <class Line>
void AppendLine(Line& line, const typeinfo::Interface& itf, const typeinfo::Slot& slot, LONG status,
                std::span<const ReplayValue> values) {
    char buffer[16];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, status);
    Put(line, std::string_view(buffer, static_cast<size_t>(written.ptr - buffer)));
    Put(line, "\t");
    Put(line, itf.name);
    Put(line, "\t");
    if (slot.kind == typeinfo::SlotKind::PropGet) Put(line, "get_");
    if (slot.kind == typeinfo::SlotKind::PropPut) Put(line, "put_");
    Put(line, slot.name);
    size_t next = 0;
    for (const typeinfo::Param& param : slot.params) {
        if (!IsReplayed(slot, param)) continue;
        Put(line, "\t");
        AppendField(line, param, next < values.size() ? &values[next] : nullptr);
        ++next;
    }
}

}  // namespace

std::wstring FormatReplayLine(const typeinfo::Interface& itf, const typeinfo::Slot& slot, LONG status,
                              std::span<const ReplayValue> values) {
    std::wstring line;
    AppendLine(line, itf, slot, status, values);
    return line;
}

void AppendReplayLineCp1252(std::string& line, const typeinfo::Interface& itf, const typeinfo::Slot& slot,
                            LONG status, std::span<const ReplayValue> values) {
    AppendLine(line, itf, slot, status, values);
}

std::wstring ReplayField(std::wstring_view text) {
    std::wstring field;
    PutField(field, text);
    return field;
}

std::wstring TypedReplayLine::wide() const { return WideFromCp1252(m_bytes); }

std::ostream& operator<<(std::ostream& out, const TypedReplayLine& line) { return out << line.m_bytes; }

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
