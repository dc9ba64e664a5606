"""Declaration macros: per interface RECHNOVA_DECLARE_<Interface>, which declares
every member of the interface as an override in an implementation class, so
that a class declaration never restates the IDL by hand."""

from .common import banner, cxx_type


def macro_name(itf, options):
    ns = f"{options.namespace.replace('::', '_')}_" if options.namespace else ""
    return f"RECHNOVA_DECLARE_{ns}{itf.name}"


def emit(lib, source, options):
    out = banner(lib, source)
    out += ["#pragma once", ""]
    for itf in lib.interfaces:
        out.append(f"// Every member of {itf.name}, declared as an override (inside the class body).")
        lines = []
        for m in itf.methods:
            params = ", ".join(f"{cxx_type(p.type)} {p.name}" for p in m.params)
            lines.append(f"    HRESULT STDMETHODCALLTYPE {m.cxx_name()}({params}) override;")
        out.append(f"#define {macro_name(itf, options)} \\")
        out += [line + " \\" for line in lines[:-1]] + lines[-1:] if lines else ["    /* no members */"]
        out.append("")
    return "\n".join(out)
