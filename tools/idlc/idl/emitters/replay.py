"""Replay-line writers: per interface a namespace rechnova::replay::<Interface>
with one typed function per member, (status, written arguments) -> the line,
as a rechnova::TypedReplayLine (its Windows-1252 bytes, as the session log writes
them) formatted from the type information. [out]
values are passed as values, so the caller decides what an absent one gives."""

import os

from ..model import IdlError
from .common import banner

_ARG_TYPES = {"Long": ("LONG", "Long"), "Enum": ("LONG", "Long"), "VariantBool": ("LONG", "Long"),
              "Double": ("double", "Double"), "Date": ("double", "Double"), "Bstr": ("const wchar_t*", "Text"),
              "Interface": ("const void*", "Pointer")}


def _written(m):
    return [p for p in m.params if not p.retval or m.kind == "PropGet"]


def emit(lib, source, options):
    if not options.typeinfo:
        raise IdlError("idlc", 0, "--replay needs --typeinfo (the writers include it)")
    L = lib.library
    out = banner(lib, source)
    out += ["#pragma once", "", "#include <rechnova/com.h>", "#include <rechnova/replayline.h>",
            f"#include <rechnova/{os.path.basename(options.typeinfo)}>", "", "#include <span>", "#include <string>", ""]
    for index, itf in enumerate(lib.interfaces):
        out += [f"namespace rechnova::replay::{itf.name} {{", ""]
        info = f"::rechnova::typeinfo::{L.name}::interfaces[{index}]"
        for s, m in enumerate(itf.methods):
            params = [p for p in _written(m)]
            sig = ", ".join(["LONG status"] + [f"{_ARG_TYPES[p.type.kind][0]} {p.name}" for p in params])
            out.append(f"inline TypedReplayLine {m.cxx_name()}({sig}) {{")
            if params:
                values = ", ".join(f"ReplayValue::{_ARG_TYPES[p.type.kind][1]}({p.name})" for p in params)
                out.append(f"    const ReplayValue values[] = {{{values}}};")
                out.append(f"    return TypedReplayLine({info}, {info}.slots[{s}], status, values);")
            else:
                out.append(f"    return TypedReplayLine({info}, {info}.slots[{s}], status, {{}});")
            out.append("}")
        out += [f"}}  // namespace rechnova::replay::{itf.name}", ""]
    return "\n".join(out)
