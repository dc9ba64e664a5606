"""Cross-process marshalling: per interface a proxy (the interface implemented
by sending each call over a connection of <rechnova/rpc.h>) and a stub (the
call read from the connection and made on the real object), and a function
that registers both with the marshalling. Every parameter kind crosses by its
type: BSTR with null distinct from empty, long and enumerations, double, DATE,
VARIANT_BOOL unchanged, [in,out] values, [in] and [out] interface pointers as
object references; an [out] pointer that the caller leaves null stays null for
the callee, and a scalar [out] value that the callee does not write comes back
as the caller passed it. A call that ends without a reply carrying values (the
connection failed, or the failure came without values) or with a reply whose
values cannot be read whole (cut, of a wrong kind, an object reference to
nothing: RPC_E_INVALID_DATA) leaves every pure [out] and [out, retval] empty
(VARIANT_FALSE, null text, null interface, 0), as a COM proxy does: a status of
an earlier call never reads as this call's, and no text or object read before
the fault is handed out; [in, out] values keep the caller's."""

from ..model import IdlError
from .common import banner, cxx_type, include_of

_SCALAR = {"Bstr": "BSTR", "Long": "LONG", "Double": "double", "Date": "DATE", "VariantBool": "VARIANT_BOOL"}
_WRITE = {"Long": "Long", "Enum": "Long", "Double": "Double", "Date": "Double", "VariantBool": "Bool"}


def _value_type(p, q):
    t = p.type
    if t.kind == "Enum":
        return q + t.name
    if t.kind == "Interface":
        return q + t.name + "*"
    return _SCALAR[t.kind]


def _read(kind, reader, ctype):
    """An expression reading one value of a non-BSTR, non-interface kind."""
    expr = f"{reader}.{_WRITE[kind]}()"
    return f"static_cast<{ctype}>({expr})" if kind == "Enum" else expr


def _write(kind, writer, value):
    if kind == "Enum":
        return f"{writer}.Long(static_cast<LONG>({value}));"
    return f"{writer}.{_WRITE[kind]}({value});"


def _proxy_method(m, slot, q):
    params = ", ".join(f"{cxx_type_q(p.type, q)} {p.name}" for p in m.params)
    out = [f"    HRESULT STDMETHODCALLTYPE {m.cxx_name()}({params}) override {{",
           "        ::rechnova::rpc::Writer w = m_core.MakeWriter();",
           "        HRESULT hr = S_OK;"]
    for p in m.params:
        k = p.type.kind
        iid = f"{q}IID_{p.type.name}"
        if p.is_in and not p.is_out:
            if k == "Bstr":
                out.append(f"        w.Bstr({p.name});")
            elif k == "Interface":
                out.append(f"        if (FAILED(hr = w.Object({p.name}, {iid}))) return hr;")
            else:
                out.append("        " + _write(k, "w", p.name))
        elif p.is_in and p.is_out:
            if k in ("Bstr", "Interface"):
                raise IdlError("idlc", 0, f"{m.name}: [in,out] {p.type.name} cannot be marshalled")
            out.append(f"        w.Present({p.name});")
            out.append(f"        if ({p.name}) " + _write(k, "w", f"*{p.name}"))
        elif k in ("Bstr", "Interface"):
            out.append(f"        w.Present({p.name});")
        else:  # a scalar [out] goes with the caller's value, which a callee that writes nothing leaves as it was
            out.append(f"        w.Present({p.name});")
            out.append(f"        if ({p.name}) " + _write(k, "w", f"*{p.name}"))
    out += ["        std::vector<uint8_t> reply;",
            "        std::unique_ptr<::rechnova::rpc::Reader> r;",
            f"        hr = m_core.Call({slot}, w, reply, r);"]
    empties = [_empty(p, q) for p in m.params if p.is_out and not p.is_in]
    if empties:
        out += ["        if (!r) {"] + [f"            {e}" for e in empties] + ["            return hr;", "        }"]
    else:
        out.append("        if (!r) return hr;")
    # Every value is read before any is handed out: a reply that cannot be read whole hands out none.
    reads, frees, stores = [], [], []
    for i, p in enumerate(m.params):
        if not p.is_out:
            continue
        k = p.type.kind
        v = f"v{i}"
        if k == "Bstr":
            reads.append(f"        BSTR {v} = r->Bstr();")
            frees.append(f"            SysFreeString({v});")
            stores.append(f"        if ({p.name}) *{p.name} = {v}; else SysFreeString({v});")
        elif k == "Interface":
            t = f"{q}{p.type.name}"
            reads.append(f"        auto* {v} = static_cast<{t}*>(r->Object({q}IID_{p.type.name}));")
            frees.append(f"            if ({v}) {v}->Release();")
            stores.append(f"        if ({p.name}) *{p.name} = {v}; else if ({v}) {v}->Release();")
        else:
            ctype = _value_type(p, q)
            reads.append(f"        const {ctype} {v} = {_read(k, '(*r)', ctype)};")
            stores.append(f"        if ({p.name}) *{p.name} = {v};")
    if reads:
        out += reads
        out += ["        if (!r->Ok()) {"] + frees + [f"            {e}" for e in empties]
        out += ["            return RPC_E_INVALID_DATA;", "        }"] + stores
        out += ["        return hr;", "    }"]
    else:
        out += ["        return r->Ok() ? hr : RPC_E_INVALID_DATA;", "    }"]
    return out


def _empty(p, q):
    """The statement that gives a pure [out] its empty value."""
    k = p.type.kind
    if k in ("Bstr", "Interface"):
        value = "nullptr"
    elif k == "VariantBool":
        value = "VARIANT_FALSE"
    elif k == "Enum":
        value = f"static_cast<{q}{p.type.name}>(0)"
    else:
        value = "0"
    return f"if ({p.name}) *{p.name} = {value};"


def cxx_type_q(t, q):
    if t.kind in ("Enum", "Interface"):
        return q + cxx_type(t)
    return cxx_type(t)


def _stub_case(m, slot, q):
    out = [f"    case {slot}: {{  // {m.cxx_name()}"]
    args = []
    for i, p in enumerate(m.params):
        k = p.type.kind
        a = f"a{i}"
        if p.is_in and not p.is_out:
            if k == "Bstr":
                out.append(f"        ::rechnova::rpc::InBstr {a};")
                out.append(f"        {a}.Read(in);")
                args.append(f"{a}.value")
            elif k == "Interface":
                out.append(f"        ::rechnova::rpc::InInterface<{q}{p.type.name}> {a};")
                out.append(f"        {a}.Read(in, {q}IID_{p.type.name});")
                args.append(f"{a}.value")
            else:
                ctype = _value_type(p, q)
                out.append(f"        const {ctype} {a} = {_read(k, 'in', ctype)};")
                args.append(a)
        else:
            if k == "Bstr":
                out.append(f"        ::rechnova::rpc::OutBstr {a};")
            elif k == "Interface":
                out.append(f"        ::rechnova::rpc::OutInterface<{q}{p.type.name}> {a};")
            else:
                out.append(f"        ::rechnova::rpc::Out<{_value_type(p, q)}> {a};")
            out.append(f"        {a}.present = in.Present();")
            if k not in ("Bstr", "Interface"):
                ctype = _value_type(p, q)
                out.append(f"        if ({a}.present) {a}.value = {_read(k, 'in', ctype)};")
            args.append(f"{a}.Ptr()")
    out.append("        if (!in.Ok() || !in.AtEnd()) return in.Ok() ? RPC_E_INVALID_DATA : in.Failure();")
    out.append(f"        const HRESULT hr = p->{m.cxx_name()}({', '.join(args)});")
    for i, p in enumerate(m.params):
        if not p.is_out:
            continue
        k = p.type.kind
        a = f"a{i}"
        if k == "Bstr":
            out.append(f"        out.Bstr({a}.value);")
        elif k == "Interface":
            out.append(f"        if (FAILED(out.Object({a}.value, {q}IID_{p.type.name}))) out.Pod<uint8_t>(0);")
        else:
            out.append("        " + _write(k, "out", f"{a}.value"))
    out += ["        return hr;", "    }"]
    return out


def emit(lib, source, options):
    includes = [include_of(options, option, "marshal", "the proxies include it") for option in ("header", "typeinfo")]
    L = lib.library
    q = f"::{options.namespace}::" if options.namespace else "::"
    out = banner(lib, source)
    out += ["#pragma once", "", "#include <rechnova/com.h>", "#include <rechnova/rpc.h>", *includes, "",
            "#include <cstdint>", "#include <memory>", "#include <new>", "#include <utility>", "#include <vector>", "",
            f"namespace rechnova::marshal::{L.name} {{", ""]
    for index, itf in enumerate(lib.interfaces):
        cls = f"Proxy_{itf.name}"
        out += [f"// {itf.name} in a process that holds a reference to it in another.",
                f"class {cls} final : public ::rechnova::rpc::ProxyOf<{q}{itf.name}> {{",
                "public:",
                f"    {cls}(std::shared_ptr<::rechnova::rpc::Connection> c, uint64_t id)",
                f"        : ProxyOf(std::move(c), id, {q}IID_{itf.name}) {{}}", ""]
        for s, m in enumerate(itf.methods):
            out += _proxy_method(m, s, q)
        out += ["};", "",
                f"inline IUnknown* Make_{itf.name}(std::shared_ptr<::rechnova::rpc::Connection> c, uint64_t id) {{",
                f"    auto* p = new (std::nothrow) {cls}(std::move(c), id);",
                f"    return p ? static_cast<IUnknown*>(static_cast<{q}{itf.name}*>(p)) : nullptr;",
                "}", "",
                f"// The calls of {itf.name} as they arrive: arguments read, the member called, [out] values written.",
                f"inline HRESULT Stub_{itf.name}(IUnknown* object, uint32_t slot, ::rechnova::rpc::Reader& in,",
                f"                               [[maybe_unused]] ::rechnova::rpc::Writer& out) {{",
                f"    auto* p = static_cast<{q}{itf.name}*>(object);",
                "    switch (slot) {"]
        for s, m in enumerate(itf.methods):
            out += _stub_case(m, s, q)
        out += ["    default:", "        return DISP_E_BADINDEX;", "    }", "}", ""]
    out += [f"// Registers the proxies and stubs of every interface of {L.name}.",
            "inline void RegisterInterfaces() {"]
    for index, itf in enumerate(lib.interfaces):
        out.append(f"    ::rechnova::rpc::RegisterInterface({{&{q}IID_{itf.name}, "
                   f"&::rechnova::typeinfo::{L.name}::interfaces[{index}], &Make_{itf.name}, &Stub_{itf.name}}});")
    out += ["}", "", f"}}  // namespace rechnova::marshal::{L.name}", ""]
    return "\n".join(out)
