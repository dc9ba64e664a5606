"""Recorder bases: per interface a class rechnova::recorder::<Interface>Recorder
that implements every member by handing one RecordedCall (interface, member,
the [in] values, the places of the [out] values) to the pure virtual Record.
A stand-in component derives from it and decides in one place what every call
does (see <rechnova/recordedcall.h>)."""

import os

from ..model import IdlError
from .common import banner, cxx_type

_IN = {"Long": "Long", "Enum": "Long", "VariantBool": "Long", "Double": "Double", "Date": "Double",
       "Bstr": "Text", "Interface": "Pointer"}
_OUT = {"Long": "Long", "Enum": "Long", "Double": "Double", "Date": "Double", "Bstr": "Text"}


def _out_value(p, ns):
    kind = p.type.kind
    if kind == "VariantBool":
        return f"RecordedOut::Status({p.name})" if p.retval else f"RecordedOut::Flag({p.name})"
    if kind == "Interface":
        return f"RecordedOut::Interface(reinterpret_cast<void**>({p.name}), &{ns}IID_{p.type.name})"
    return f"RecordedOut::{_OUT[kind]}({p.name})"


def emit(lib, source, options):
    if not options.header:
        raise IdlError("idlc", 0, "--recorder needs --header (the recorder bases include it)")
    ns = f"::{options.namespace}::" if options.namespace else "::"
    out = banner(lib, source)
    out += ["#pragma once", "", f"#include <rechnova/{os.path.basename(options.header)}>",
            "#include <rechnova/comobj.h>", "#include <rechnova/recordedcall.h>", "",
            "namespace rechnova::recorder {", ""]
    for itf in lib.interfaces:
        out += [f"// Every member of {itf.name}, handed to Record.",
                f"class {itf.name}Recorder : public ::rechnova::IDispatchImpl<{ns}{itf.name}> {{",
                "protected:",
                "    virtual HRESULT Record(const RecordedCall& call) = 0;",
                "",
                "public:"]
        def masked(p):
            # A password is recorded as "####": its value is not read.
            return not p.is_out and p.type.kind == "Bstr" and "Password" in p.name
        for m in itf.methods:
            params = ", ".join(f"{cxx_type(p.type)} " + (f"/*{p.name}*/" if masked(p) else p.name) for p in m.params)
            out.append(f"    HRESULT STDMETHODCALLTYPE {m.cxx_name()}({params}) override {{")
            for p in m.params:
                if p.is_in and p.is_out:
                    raise IdlError(p.loc.path, p.loc.line,
                                   f"--recorder: the [in, out] parameter '{p.name}' of {itf.name}.{m.name} "
                                   "is not supported")
            ins = [p for p in m.params if not p.is_out]
            outs = [p for p in m.params if p.is_out]
            def in_value(p):
                if masked(p):
                    return 'ReplayValue::Text(L"####")'
                return f"ReplayValue::{_IN[p.type.kind]}({p.name})"
            if ins:
                out.append(f"        const ReplayValue in[] = {{{', '.join(in_value(p) for p in ins)}}};")
            if outs:
                out.append(f"        const RecordedOut out[] = {{{', '.join(_out_value(p, ns) for p in outs)}}};")
            in_span = "in" if ins else "{}"
            out_span = "out" if outs else "{}"
            out.append(f'        return Record(RecordedCall{{L"{itf.name}", L"{m.cxx_name()}", {in_span}, {out_span}}});')
            out.append("    }")
        out += ["};", ""]
    out += ["}  // namespace rechnova::recorder", ""]
    return "\n".join(out)
