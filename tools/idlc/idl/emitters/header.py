"""The C++ header in MIDL's C++ form."""

from .common import banner, comment_text, cxx_type


def emit(lib, source, options):
    namespace = options.namespace
    out = banner(lib, source)
    out += ["#pragma once", "", "#include <rechnova/com.h>", ""]
    if namespace:
        out += [f"namespace {namespace} {{", ""]
    for itf in lib.interfaces:
        out.append(f"struct {itf.name};")
    out.append("")
    for e in lib.enums:
        out.append(f"// {comment_text(e.help)}" if e.help else f"// {e.name}")
        if e.uuid:
            out.append(f"// uuid {e.uuid.text()}")
        out.append(f"typedef enum {e.tag or e.name} : LONG {{")
        for i, v in enumerate(e.values):
            comma = "," if i + 1 < len(e.values) else ""
            out.append(f"    {v.name} = {v.value}{comma}")
        out.append(f"}} {e.name};")
        out.append("")
    out.append(f"inline constexpr GUID LIBID_{lib.library.name} = {lib.library.uuid.cxx()};")
    for itf in lib.interfaces:
        out.append(f"inline constexpr IID IID_{itf.name} = {itf.uuid.cxx()};")
    for co in lib.coclasses:
        out.append(f"inline constexpr CLSID CLSID_{co.name} = {co.uuid.cxx()};")
    out.append("")
    for itf in lib.interfaces:
        out.append(f"// {itf.name} {itf.uuid.text()}: {comment_text(itf.help)}")
        out.append(f"struct {itf.name} : public IDispatch {{")
        for m in itf.methods:
            note = f"[id({m.dispid})" + (", propget" if m.kind == "PropGet" else ", propput" if m.kind == "PropPut"
                                         else "") + "]"
            if m.help:
                note += " " + comment_text(m.help)
            out.append(f"    // {note}")
            head = f"    virtual HRESULT STDMETHODCALLTYPE {m.cxx_name()}("
            if not m.params:
                out.append(head + ") = 0;")
                continue
            out.append(head)
            for i, p in enumerate(m.params):
                tail = ") = 0;" if i + 1 == len(m.params) else ","
                out.append(f"        /* [{p.direction_idl()}] */ {cxx_type(p.type)} {p.name}{tail}")
        out.append("};")
        out.append("")
    if namespace:
        out += [f"}}  // namespace {namespace}", ""]
    return "\n".join(out)
