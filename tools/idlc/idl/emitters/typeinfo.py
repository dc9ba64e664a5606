"""The type information as constexpr tables."""

from .common import banner, cxx_string


def emit(lib, source, options):
    L = lib.library
    out = banner(lib, source)
    out += ["#pragma once", "", "#include <span>", "#include <string_view>", "", "#include <rechnova/com.h>",
            "#include <rechnova/typeinfo.h>", ""]
    out += [f"namespace rechnova::typeinfo::{L.name} {{", "", "namespace detail {"]

    def ident(*parts):
        return "_".join(parts)

    for itf in lib.interfaces:
        for m in itf.methods:
            if not m.params:
                continue
            out.append(f"inline constexpr Param {ident(itf.name, m.cxx_name())}[] = {{")
            for p in m.params:
                base_name = p.type.name if p.type.kind in ("Enum", "Interface") else (
                    "long" if p.type.name in ("long", "LONG") else p.type.name)
                out.append(f"    {{{cxx_string(p.name)}, {cxx_string(p.type.idl())}, BaseType::{p.type.kind}, "
                           f"{cxx_string(base_name)}, {p.type.indirection}, Direction::{p.direction()}}},")
            out.append("};")
        out.append(f"inline constexpr Slot {ident(itf.name, 'slots')}[] = {{")
        for m in itf.methods:
            params = f"std::span<const Param>({ident(itf.name, m.cxx_name())})" if m.params else "{}"
            out.append(f"    {{{m.dispid}, {cxx_string(m.name)}, SlotKind::{m.kind}, {cxx_string(m.help)}, "
                       f"{params}}},")
        out.append("};")
    for e in lib.enums:
        out.append(f"inline constexpr EnumValue {ident(e.name, 'values')}[] = {{")
        for v in e.values:
            out.append(f"    {{{cxx_string(v.name)}, {v.value}}},")
        out.append("};")
    out += ["}  // namespace detail", ""]

    out.append("inline constexpr Interface interfaces[] = {")
    for itf in lib.interfaces:
        out.append(f"    {{{cxx_string(itf.name)}, {itf.uuid.cxx()}, {cxx_string(itf.help)}, "
                   f"std::span<const Slot>(detail::{ident(itf.name, 'slots')})}},")
    out.append("};")
    out.append("inline constexpr Enum enums[] = {")
    for e in lib.enums:
        uuid = e.uuid.cxx() if e.uuid else "{}"
        out.append(f"    {{{cxx_string(e.name)}, {cxx_string(e.help)}, {'true' if e.uuid else 'false'}, {uuid}, "
                   f"std::span<const EnumValue>(detail::{ident(e.name, 'values')})}},")
    out.append("};")
    out.append("inline constexpr Coclass coclasses[] = {")
    for co in lib.coclasses:
        out.append(f"    {{{cxx_string(co.name)}, {co.uuid.cxx()}, {cxx_string(co.help)}, "
                   f"{cxx_string(co.default_interface())}, {'true' if co.creatable else 'false'}}},")
    out.append("};")
    spans = []
    for kind, items in (("Interface", "interfaces"), ("Enum", "enums"), ("Coclass", "coclasses")):
        spans.append(f"std::span<const {kind}>({items})" if getattr(lib, items) else "{}")
    out += ["", f"inline constexpr Library library = {{{cxx_string(L.name)}, {L.uuid.cxx()}, {L.major}, {L.minor}, "
                f"{cxx_string(L.help)},", f"    {', '.join(spans)}}};", "",
            f"}}  // namespace rechnova::typeinfo::{L.name}", ""]
    return "\n".join(out)
