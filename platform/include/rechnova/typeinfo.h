// The shape of the type information that tools/idlc generates for a type library
// (<rechnova/<Library>_typeinfo.h>): interfaces with their vtable slots, DISPIDs,
// parameter names and kinds, enumerations and coclasses. Shared by every
// generated library, by the invokers and by IDispatch's late binding.
#pragma once

#include <rechnova/com.h>

#include <span>
#include <string_view>

namespace rechnova::typeinfo {

// A vtable slot after the seven of IDispatch: a method or one accessor of a property.
enum class SlotKind { Method, PropGet, PropPut };
// [in], [out], [in,out], [out,retval]
enum class Direction { In, Out, InOut, OutRetval };
// The automation type behind a parameter, whatever its indirection.
enum class BaseType { Bstr, Long, Double, Date, VariantBool, Enum, Interface };

struct Param {
    std::string_view name;
    std::string_view type;       // as written in the IDL: "BSTR*", "IAddress**", "YesNoType"
    BaseType base;
    std::string_view base_name;  // "BSTR", "long", "double", "DATE", "VARIANT_BOOL", or the enum or interface name
    int indirection;             // the number of '*'
    Direction direction;
};

struct Slot {
    DISPID dispid;
    std::string_view name;       // the member's IDL name; accessors are get_<name> and put_<name> in C++
    SlotKind kind;
    std::string_view help;
    std::span<const Param> params;
};

struct Interface {
    std::string_view name;
    GUID iid;
    std::string_view help;
    std::span<const Slot> slots;  // vtable order
};

struct EnumValue {
    std::string_view name;
    LONG value;
};

struct Enum {
    std::string_view name;
    std::string_view help;
    bool has_uuid;
    GUID uuid;
    std::span<const EnumValue> values;  // declared order
};

struct Coclass {
    std::string_view name;
    GUID clsid;
    std::string_view help;
    std::string_view default_interface;
    bool creatable;
};

struct Library {
    std::string_view name;
    GUID libid;
    int major;
    int minor;
    std::string_view help;
    std::span<const Interface> interfaces;
    std::span<const Enum> enums;
    std::span<const Coclass> coclasses;
};

constexpr const Interface* FindInterface(const Library& lib, std::string_view name) {
    for (const Interface& i : lib.interfaces)
        if (i.name == name) return &i;
    return nullptr;
}

constexpr const Enum* FindEnum(const Library& lib, std::string_view name) {
    for (const Enum& e : lib.enums)
        if (e.name == name) return &e;
    return nullptr;
}

constexpr const Coclass* FindCoclass(const Library& lib, std::string_view name) {
    for (const Coclass& c : lib.coclasses)
        if (c.name == name) return &c;
    return nullptr;
}

constexpr const Slot* FindSlot(const Interface& itf, std::string_view name, SlotKind kind = SlotKind::Method) {
    for (const Slot& s : itf.slots)
        if (s.name == name && s.kind == kind) return &s;
    return nullptr;
}

}  // namespace rechnova::typeinfo
