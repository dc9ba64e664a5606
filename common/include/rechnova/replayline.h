// Replay lines written from the type information.
//
// A replay line is "<status>\t<Interface>\t<member>\t<argument>\t...": the
// member with "get_"/"put_" for property accessors, then every parameter in
// declaration order but a method's [out,retval] status (a property get writes
// its value). Long and enumeration values are written as printf's %d, BSTR as
// %ls with its tab as "\x09" and its backslash as "\\" (the tabs between the
// fields are the line's only ones; a null BSTR as the empty text; a parameter
// whose name holds "Password" always as "####"), double and DATE as %f, interface pointers as %lx (the
// pointer's value). The generated <rechnova/<Library>_replay.h> gives one typed
// function per member (rechnova::replay::<Interface>::<member>) over this.
#pragma once

#include <rechnova/com.h>
#include <rechnova/typeinfo.h>

#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace rechnova {

// One written argument.
struct ReplayValue {
    enum class Kind { Long, Double, Text, Pointer };
    Kind kind = Kind::Long;
    LONG number = 0;
    double real = 0;
    const wchar_t* text = nullptr;
    const void* pointer = nullptr;

    static ReplayValue Long(LONG v) { return {Kind::Long, v, 0, nullptr, nullptr}; }
    static ReplayValue Double(double v) { return {Kind::Double, 0, v, nullptr, nullptr}; }
    static ReplayValue Text(const wchar_t* v) { return {Kind::Text, 0, 0, v, nullptr}; }
    static ReplayValue Pointer(const void* v) { return {Kind::Pointer, 0, 0, nullptr, v}; }
};

// The replay line of one member with one value per written parameter (see
// above). A value of the wrong kind or a missing one is written as the empty
// field: the line stays readable whatever the caller passed.
std::wstring FormatReplayLine(const typeinfo::Interface& itf, const typeinfo::Slot& slot, LONG status,
                              std::span<const ReplayValue> values);
// The same line appended to `line` as the Windows-1252 bytes that the session
// log writes (rechnova::AppendLogFormFromWide: a character that the code page
// cannot hold is written as its code, "U+{05E2}").
void AppendReplayLineCp1252(std::string& line, const typeinfo::Interface& itf, const typeinfo::Slot& slot,
                            LONG status, std::span<const ReplayValue> values);

// A text as a field of a replay line writes it (its tab "\x09", its backslash "\\"): for lines
// written in printf's form, whose "%ls" takes the field.
std::wstring ReplayField(std::wstring_view text);

// The same for the member named `member` (a method, else a property get): for
// code that several members share and that knows the member by its name.
std::wstring FormatReplayLine(const typeinfo::Interface& itf, std::wstring_view member, LONG status,
                              std::initializer_list<ReplayValue> values);

// A replay line as the session log writes it: its Windows-1252 bytes, built
// at once (the typed writers of <rechnova/<Library>_replay.h> answer this).
// It compares with and converts to its wide text.
class TypedReplayLine {
public:
    TypedReplayLine(const typeinfo::Interface& itf, const typeinfo::Slot& slot, LONG status,
                    std::span<const ReplayValue> values) {
        AppendReplayLineCp1252(m_bytes, itf, slot, status, values);
    }

    const std::string& bytes() const noexcept { return m_bytes; }
    std::wstring wide() const;
    operator std::wstring() const { return wide(); }

    friend bool operator==(const TypedReplayLine& line, std::wstring_view text) { return line.wide() == text; }
    friend std::ostream& operator<<(std::ostream& out, const TypedReplayLine& line);

private:
    std::string m_bytes;
};

// Whether a parameter of the slot is written into its replay line.
constexpr bool IsReplayed(const typeinfo::Slot& slot, const typeinfo::Param& param) {
    return param.direction != typeinfo::Direction::OutRetval || slot.kind == typeinfo::SlotKind::PropGet;
}

}  // namespace rechnova
