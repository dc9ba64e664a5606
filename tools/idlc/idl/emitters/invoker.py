"""The typed invoker: per interface the traits of <rechnova/dispinvoke.h>, whose
InvokeSlot calls one slot of the type information with one VARIANT per
parameter (in declaration order), converting [in] arguments to the parameter's
kind and handing [out] values back in the same VARIANTs."""

from .common import banner, cxx_type, include_of

_VALUE_TYPES = {"Bstr": "BSTR", "Long": "LONG", "Double": "double", "Date": "DATE", "VariantBool": "VARIANT_BOOL"}


def _value(p, q):
    """The Value<> holder of parameter p (q: the namespace prefix of the library's C++ names)."""
    t = p.type
    if t.kind == "Interface":
        return f"Value<BaseType::Interface, {q}{t.name}*, &{q}IID_{t.name}>"
    if t.kind == "Enum":
        return f"Value<BaseType::Enum, {q}{t.name}>"
    return f"Value<BaseType::{t.kind}, {_VALUE_TYPES[t.kind]}>"


def emit(lib, source, options):
    L = lib.library
    q = f"{options.namespace}::" if options.namespace else ""
    out = banner(lib, source)
    out += ["#pragma once", "", "#include <rechnova/com.h>", "#include <rechnova/dispinvoke.h>",
            include_of(options, "header", "invoker", "the invoker includes it"),
            include_of(options, "typeinfo", "invoker", "the invoker includes it"), "", "#include <span>", "",
            "namespace rechnova::dispatch {", ""]
    for index, itf in enumerate(lib.interfaces):
        out += [f"// {itf.name}: slot i of typeinfo::{L.name}::interfaces[{index}], called with typed arguments.",
                "template <>", f"struct InterfaceTraits<{q}{itf.name}> {{",
                f"    static constexpr const typeinfo::Interface& Info() {{ return typeinfo::{L.name}::interfaces[{index}]; }}",
                "",
                f"    static HRESULT InvokeSlot({q}{itf.name}* p, size_t slot, std::span<VARIANT> args,",
                f"                             [[maybe_unused]] UINT* argErr) {{",
                "        if (!p) return E_POINTER;",
                "        HRESULT hr = S_OK;",
                "        switch (slot) {"]
        for s, m in enumerate(itf.methods):
            out.append(f"        case {s}: {{  // [id({m.dispid})] {m.cxx_name()}")
            out.append(f"            if (args.size() != {len(m.params)}) return DISP_E_BADPARAMCOUNT;")
            for k, p in enumerate(m.params):
                out.append(f"            {_value(p, q)} a{k};")
            for k, p in enumerate(m.params):
                if p.is_in:
                    out.append(f"            if (FAILED(hr = a{k}.Load(args[{k}]))) return ArgumentFailure(hr, {k}, argErr);")
            call = ", ".join(f"&a{k}.value" if p.is_out else f"a{k}.value" for k, p in enumerate(m.params))
            out.append(f"            hr = p->{m.cxx_name()}({call});")
            for k, p in enumerate(m.params):
                if p.is_out:
                    out.append(f"            a{k}.Store(args[{k}]);")
            out += ["            return hr;", "        }"]
        out += ["        default:", "            return DISP_E_BADINDEX;", "        }", "    }", "};", ""]
    out += ["}  // namespace rechnova::dispatch", ""]
    return "\n".join(out)
