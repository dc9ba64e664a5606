"""Forwarders: per interface of a library published a second time (--namespace)
a class template Forward_<Interface><Derived, Base> that implements every
member of the second copy by handing the call to the same member of the
first copy (the global interfaces of the same IDL) with the same arguments.
Derived supplies the frame:

  HRESULT Forward(call, line)       call: (CoreInterface*) -> HRESULT;
                                    line: (LONG hr) -> std::wstring, or nullptr
  HRESULT ForwardGetAbortInfo(BSTR*, VARIANT_BOOL*)

  HRESULT HandOut(HRESULT hr, Core* core, Own** pp)
                                    an [out] interface: the core's object arrives
                                    in a local; Derived wraps it into an object
                                    of its own for the caller (or releases it)
                                    and answers the result

Methods and accessors with an interface parameter write their replay line
(rechnova::replay::<Interface>::<member> of the first copy, --forward-replay
names its header), other accessors none. The caller's [out] interface
pointers are set to null first; the line writes the object the caller got."""

import os

from ..model import IdlError
from .common import banner, cxx_type

_LINE_ARG = {"Long": "LONG", "Enum": "LONG", "VariantBool": "LONG", "Double": "double", "Date": "double"}


def _own_type(t, q):
    return q + cxx_type(t) if t.kind in ("Enum", "Interface") else cxx_type(t)


def _core_arg(p):
    t = p.type
    if t.kind in ("Enum", "Interface"):
        if t.indirection == 0:
            return f"static_cast<::{t.name}>({p.name})"
        return f"reinterpret_cast<::{cxx_type(t)}>({p.name})"
    return p.name


def _line_arg(p):
    k = p.type.kind
    if p.is_out:
        if k == "Interface":
            return f"static_cast<const void*>({p.name} ? *{p.name} : nullptr)"
        if k == "Bstr":
            return f"({p.name} ? *{p.name} : nullptr)"
        return f"({p.name} ? static_cast<{_LINE_ARG[k]}>(*{p.name}) : 0)"
    if k == "Interface":
        return f"static_cast<const void*>({p.name})"
    if k == "Bstr":
        return p.name
    return f"static_cast<{_LINE_ARG[k]}>({p.name})"


def emit(lib, source, options):
    if not options.namespace:
        raise IdlError("idlc", 0, "--forwarders needs --namespace (the second copy of the library)")
    if not options.forward_replay:
        raise IdlError("idlc", 0, "--forwarders needs --forward-replay (the first copy's replay header)")
    L = lib.library
    q = f"::{options.namespace}::"
    out = banner(lib, source)
    first_header = options.forward_replay.replace("_replay.h", ".h")
    own_header = f"rechnova/{os.path.basename(options.header)}" if options.header else None
    includes = [f"#include <{first_header}>", f"#include <{options.forward_replay}>"]
    if own_header:
        includes.insert(0, f"#include <{own_header}>")
    out += ["#pragma once", ""] + includes + ["", "#include <string>", "",
            f"namespace rechnova::forward::{L.name} {{", ""]
    for itf in lib.interfaces:
        out += [f"// {itf.name} of {L.name}, each member handed to ::{itf.name}.",
                "template <class Derived, class Base>",
                f"class Forward_{itf.name} : public Base {{",
                "public:"]
        for m in itf.methods:
            params = ", ".join(f"{_own_type(p.type, q)} {p.name}" for p in m.params)
            out.append(f"    HRESULT STDMETHODCALLTYPE {m.cxx_name()}({params}) override {{")
            if m.name == "GetAbortInfo" and m.kind == "Method":
                names = ", ".join(p.name for p in m.params)
                out += [f"        return static_cast<Derived*>(this)->ForwardGetAbortInfo({names});", "    }"]
                continue
            objects = [(i, p) for i, p in enumerate(m.params) if p.is_out and p.type.kind == "Interface"]
            for i, p in objects:
                out.append(f"        if ({p.name}) *{p.name} = nullptr;")
            call = ", ".join(f"&o{i}" if (i, p) in objects else _core_arg(p) for i, p in enumerate(m.params))
            out.append("        return static_cast<Derived*>(this)->Forward(")
            if objects:
                out.append(f"            [&](::{itf.name}* core) {{")
                for i, p in objects:
                    out.append(f"                ::{p.type.name}* o{i} = nullptr;")
                out.append(f"                HRESULT hr = core->{m.cxx_name()}({call});")
                for i, p in objects:
                    out.append(f"                hr = static_cast<Derived*>(this)->HandOut(hr, o{i}, {p.name});")
                out.append("                return hr;")
                out.append("            },")
            else:
                out.append(f"            [&](::{itf.name}* core) {{ return core->{m.cxx_name()}({call}); }},")
            if m.kind == "Method" or any(p.type.kind == "Interface" for p in m.params):
                written = [p for p in m.params if not p.retval or m.kind == "PropGet"]
                args = ", ".join(["hr"] + [_line_arg(p) for p in written])
                out.append(f"            [&](LONG hr) {{ return ::rechnova::replay::{itf.name}::{m.cxx_name()}({args}); }});")
            else:
                out.append("            nullptr);")
            out.append("    }")
        out += ["};", ""]
    out += [f"}}  // namespace rechnova::forward::{L.name}", ""]
    return "\n".join(out)
