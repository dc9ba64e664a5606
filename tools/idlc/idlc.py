#!/usr/bin/env python3
"""idlc: the IDL compiler of Rechnova.

Reads the MIDL subset in which the type library is written and generates

  --header PATH     the C++ header in MIDL's C++ form: enumerations, one struct
                    per interface derived from IDispatch with pure virtual
                    HRESULT members, and the identifiers LIBID_<library>,
                    IID_<interface> and CLSID_<coclass> as inline constexpr GUIDs;
  --typeinfo PATH   the type information as constexpr tables: the library, its
                    enumerations, its interfaces with every vtable slot (DISPID,
                    name, kind, help string, parameters) and its coclasses;
  --invoker PATH    the typed invoker: per interface a function that calls a
                    slot of the type information with one VARIANT per parameter
                    (converted to the parameter's kind; out and retval values
                    come back in the same VARIANTs), and the traits that
                    IDispatch::Invoke and GetIDsOfNames are built on;
  --declmacro PATH  per interface a macro that declares every member of the
                    interface in an implementation class (RECHNOVA_DECLARE_<I>);
  --replay PATH     per interface the replay-line writers, one typed function
                    per member (rechnova::replay::<I>::<member>);
  --marshal PATH    per interface a proxy and a stub for calls across processes
                    (<rechnova/rpc.h>) and RegisterInterfaces() for all of them
                    (rechnova::marshal::<Library>);
  --recorder PATH   per interface a recorder base whose members hand every call
                    to one Record function (rechnova::recorder::<I>Recorder).
  --slotcaller PATH per interface a function that calls a slot with every
                    value, [out] ones too, taken from the caller and every [out]
                    value handed back to it, for tests that drive every member
                    from the type information (rechnova::slotcall::<Library>).

The same IDL can be published a second time under other identifiers (the
out-of-process server's copy of the library):

  --library-name NAME        the library's name (LIBID_<NAME>, typeinfo namespace)
  --library-helpstring TEXT  the library's help string
  --guids FILE               a complete second GUID set: one line "<name> <guid>"
                             per element of the IDL that carries a uuid (library,
                             interfaces, coclasses, enumerations with a uuid),
                             named as in the IDL; '#' starts a comment
  --namespace NS             declare the C++ header's contents in namespace NS, so
                             that both copies can be used in one program
  --forwarders PATH          (second copy only) per interface a template that
                             forwards every member to the first copy's interface
                             (rechnova::forward::<Library>)
  --forward-replay HEADER    the first copy's replay header, as included

Supported input: import and importlib lines (ignored; the automation base types
are built in), one library with uuid, version and helpstring; typedef'd enums
with optional uuid and helpstring; interface forward declarations; dual
interfaces derived from IDispatch with methods [id(n)], optional helpstring and
propget/propput, parameters [in], [out], [in,out], [out,retval] of the types
BSTR, long/LONG, double, DATE, VARIANT_BOOL, enumeration names and interface
pointers; coclasses with uuid, helpstring, noncreatable and [default] interfaces.
Every declaration of the file belongs to the library, in the order written.

The stages live in the package idl/: parser.py, checks.py and one module per
output in emitters/ (registered in emitters/__init__.py).

Errors are reported as FILE:LINE: error: TEXT; the exit status is then 1 and no
output is written.
"""

import argparse
import os
import re
import sys

from idl.checks import apply_guid_set, check
from idl.emitters import EMITTERS
from idl.model import IdlError
from idl.parser import Parser, tokenize


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# --------------------------------------------------------------------------- main

_IDENT_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def main(argv=None):
    ap = argparse.ArgumentParser(prog="idlc", description="Compiles a type library written in IDL into C++ headers.")
    ap.add_argument("input", help="the IDL file")
    for emitter in EMITTERS:
        ap.add_argument(emitter.option, help=emitter.help)
    ap.add_argument("--library-name", help="publish the library under this name")
    ap.add_argument("--library-helpstring", help="publish the library with this help string")
    ap.add_argument("--guids", help="file with a complete second GUID set")
    ap.add_argument("--namespace", help="C++ namespace of the header's declarations")
    ap.add_argument("--forward-replay", help="include path of the first copy's replay header (for --forwarders)")
    args = ap.parse_args(argv)

    for option, value in (("--library-name", args.library_name), ("--namespace", args.namespace)):
        if value is not None and not all(_IDENT_RE.fullmatch(p) for p in value.split("::")):
            print(f"idlc: error: {option} '{value}' is no C++ identifier", file=sys.stderr)
            return 2
    try:
        with open(args.input, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        print(f"{args.input}:0: error: cannot read: {e}", file=sys.stderr)
        return 1
    try:
        lib = Parser(tokenize(text, args.input), args.input).parse()
    except IdlError as e:
        print(e, file=sys.stderr)
        return 1
    errors = check(lib)
    if not errors and args.guids:
        try:
            errors = apply_guid_set(lib, args.guids)
        except IdlError as e:
            errors = [e]
    if errors:
        for e in errors:
            print(e, file=sys.stderr)
        return 1
    if args.library_name:
        lib.library.name = args.library_name
    if args.library_helpstring is not None:
        lib.library.help = args.library_helpstring
    # Every output is made before any is written: a failing emitter leaves none.
    outputs = []
    try:
        for emitter in EMITTERS:
            path = getattr(args, emitter.option[2:].replace("-", "_"))
            if path:
                outputs.append((path, emitter.emit(lib, args.input, args)))
    except IdlError as e:
        print(e, file=sys.stderr)
        return 1
    for path, text in outputs:
        write_if_changed(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
