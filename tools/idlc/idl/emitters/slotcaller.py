"""Slot callers: per interface a function template
rechnova::slotcall::<Library>::Call(I* p, size_t slot, Values& values) that
calls slot `slot` of the type information on p with typed values the caller
supplies: every parameter, [out] ones too, is taken from
values.template Get<T>(index) before the call (so a caller can pre-set an [out]
value and see what the call left of it), and every [out] value is handed to
values.Put(index, value) after it (T: the parameter's C++ type without the
[out] pointer). Nothing is owned or freed here: what Get hands out stays the
caller's, what Put receives is the caller's to keep or free. For tests that
drive every member of an interface from the type information."""

from ..model import VALUE_TYPES
from .common import banner, include_of


def _value_type(p, q):
    t = p.type
    if t.kind == "Interface":
        return f"{q}{t.name}*"
    return q + t.name if t.kind == "Enum" else VALUE_TYPES[t.name][1]


def emit(lib, source, options):
    includes = [include_of(options, option, "slotcaller", "the callers include it") for option in ("header", "typeinfo")]
    L = lib.library
    q = f"::{options.namespace}::" if options.namespace else "::"
    out = banner(lib, source)
    out += ["#pragma once", "", "#include <rechnova/com.h>", *includes, "", "#include <cstddef>", "",
            f"namespace rechnova::slotcall::{L.name} {{", ""]
    for index, itf in enumerate(lib.interfaces):
        out += [f"// {itf.name}: slot i of typeinfo::{L.name}::interfaces[{index}], its values from and to `values`.",
                "template <class Values>",
                f"HRESULT Call({q}{itf.name}* p, size_t slot, [[maybe_unused]] Values& values) {{",
                "    switch (slot) {"]
        for s, m in enumerate(itf.methods):
            out.append(f"    case {s}: {{  // {m.cxx_name()}")
            for k, p in enumerate(m.params):
                out.append(f"        {_value_type(p, q)} a{k} = values.template Get<{_value_type(p, q)}>({k});")
            call = ", ".join(f"&a{k}" if p.is_out else f"a{k}" for k, p in enumerate(m.params))
            out.append(f"        const HRESULT hr = p->{m.cxx_name()}({call});")
            for k, p in enumerate(m.params):
                if p.is_out:
                    out.append(f"        values.Put({k}, a{k});")
            out += ["        return hr;", "    }"]
        out += ["    default:", "        return DISP_E_BADINDEX;", "    }", "}", ""]
    out += [f"}}  // namespace rechnova::slotcall::{L.name}", ""]
    return "\n".join(out)
