#!/usr/bin/env python3
"""idlc: the IDL compiler of Rechnova.

Reads the MIDL subset in which the type library is written and generates

  --header PATH     the C++ header in MIDL's C++ form: enumerations, one struct
                    per interface derived from IDispatch with pure virtual
                    HRESULT members, and the identifiers LIBID_<library>,
                    IID_<interface> and CLSID_<coclass> as inline constexpr GUIDs;
  --typeinfo PATH   the type information as constexpr tables: the library, its
                    enumerations, its interfaces with every vtable slot (DISPID,
                    name, kind, help string, parameters) and its coclasses.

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

Supported input: import and importlib lines (ignored; the automation base types
are built in), one library with uuid, version and helpstring; typedef'd enums
with optional uuid and helpstring; interface forward declarations; dual
interfaces derived from IDispatch with methods [id(n)], optional helpstring and
propget/propput, parameters [in], [out], [in,out], [out,retval] of the types
BSTR, long/LONG, double, DATE, VARIANT_BOOL, enumeration names and interface
pointers; coclasses with uuid, helpstring, noncreatable and [default] interfaces.
Every declaration of the file belongs to the library, in the order written.

Errors are reported as FILE:LINE: error: TEXT; the exit status is then 1 and no
output is written.
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple


class IdlError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")
        self.path = path
        self.line = line
        self.message = message


# --------------------------------------------------------------------------- model

@dataclass
class Loc:
    path: str
    line: int


@dataclass
class Guid:
    data1: int
    data2: int
    data3: int
    data4: Tuple[int, ...]

    @staticmethod
    def parse(text):
        m = re.fullmatch(r"\{?([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-"
                         r"([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\}?", text.strip())
        if not m:
            return None
        tail = m.group(4) + m.group(5)
        return Guid(int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16),
                    tuple(int(tail[i:i + 2], 16) for i in range(0, 16, 2)))

    def text(self):
        tail = "".join(f"{b:02X}" for b in self.data4)
        return f"{{{self.data1:08X}-{self.data2:04X}-{self.data3:04X}-{tail[:4]}-{tail[4:]}}}"

    def cxx(self):
        data4 = ", ".join(f"0x{b:02X}" for b in self.data4)
        return f"{{0x{self.data1:08X}, 0x{self.data2:04X}, 0x{self.data3:04X}, {{{data4}}}}}"


# Built-in value types: IDL spelling -> (typeinfo base, C++ spelling)
VALUE_TYPES = {
    "BSTR": ("Bstr", "BSTR"),
    "long": ("Long", "LONG"),
    "LONG": ("Long", "LONG"),
    "double": ("Double", "double"),
    "DATE": ("Date", "DATE"),
    "VARIANT_BOOL": ("VariantBool", "VARIANT_BOOL"),
}


@dataclass
class TypeRef:
    name: str            # as written: "BSTR", "long", "YesNoType", "IAddress"
    indirection: int     # number of '*'
    kind: str = ""       # resolved: Bstr, Long, Double, Date, VariantBool, Enum, Interface

    def idl(self):
        return self.name + "*" * self.indirection


@dataclass
class Param:
    name: str
    type: TypeRef
    is_in: bool
    is_out: bool
    retval: bool
    loc: Loc

    def direction(self):
        if self.retval:
            return "OutRetval"
        if self.is_in and self.is_out:
            return "InOut"
        return "Out" if self.is_out else "In"

    def direction_idl(self):
        parts = []
        if self.is_in:
            parts.append("in")
        if self.is_out:
            parts.append("out")
        if self.retval:
            parts.append("retval")
        return ",".join(parts)


@dataclass
class Method:
    name: str
    kind: str            # Method, PropGet, PropPut
    dispid: int
    help: str
    params: List[Param]
    loc: Loc

    def cxx_name(self):
        if self.kind == "PropGet":
            return "get_" + self.name
        if self.kind == "PropPut":
            return "put_" + self.name
        return self.name


@dataclass
class Interface:
    name: str
    uuid: Optional[Guid]
    help: str
    base: str
    methods: List[Method]
    loc: Loc


@dataclass
class EnumValue:
    name: str
    value: int
    loc: Loc


@dataclass
class Enum:
    name: str
    tag: Optional[str]
    uuid: Optional[Guid]
    help: str
    values: List[EnumValue]
    loc: Loc


@dataclass
class Coclass:
    name: str
    uuid: Optional[Guid]
    help: str
    creatable: bool
    interfaces: List[Tuple[str, bool, Loc]]   # (name, is_default, loc)
    loc: Loc

    def default_interface(self):
        for name, is_default, _ in self.interfaces:
            if is_default:
                return name
        return self.interfaces[0][0] if self.interfaces else ""


@dataclass
class Library:
    name: str
    uuid: Optional[Guid]
    major: int
    minor: int
    help: str
    loc: Loc


@dataclass
class TypeLib:
    path: str
    library: Optional[Library] = None
    enums: List[Enum] = field(default_factory=list)
    interfaces: List[Interface] = field(default_factory=list)
    coclasses: List[Coclass] = field(default_factory=list)
    forwards: Dict[str, Loc] = field(default_factory=dict)


# --------------------------------------------------------------------------- lexer

@dataclass
class Token:
    kind: str    # id, num, str, uuid, punct, eof
    text: str
    line: int
    value: object = None


_TOKEN_RE = re.compile(r"""
    (?P<ws>[ \t\r\f\v]+)
  | (?P<nl>\n)
  | (?P<linecomment>//[^\n]*)
  | (?P<blockcomment>/\*)
  | (?P<str>")
  | (?P<uuid>[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}(?![0-9A-Za-z_]))
  | (?P<num>(?:0[xX][0-9A-Fa-f]+|[0-9]+(?:\.[0-9]+)?)(?![0-9A-Za-z_.]))
  | (?P<id>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>[\[\](){};,:*=\-])
  | (?P<hash>\#)
""", re.VERBOSE)

_ESCAPES = {'"': '"', "\\": "\\", "n": "\n", "t": "\t"}


def tokenize(text, path):
    tokens = []
    pos = 0
    line = 1
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        if not m:
            raise IdlError(path, line, f"unexpected character {text[pos]!r}")
        kind = m.lastgroup
        if kind == "ws" or kind == "linecomment":
            pos = m.end()
        elif kind == "nl":
            line += 1
            pos = m.end()
        elif kind == "blockcomment":
            end = text.find("*/", m.end())
            if end < 0:
                raise IdlError(path, line, "unterminated comment")
            line += text.count("\n", pos, end)
            pos = end + 2
        elif kind == "str":
            start_line = line
            i = m.end()
            chars = []
            while True:
                if i >= len(text) or text[i] == "\n":
                    raise IdlError(path, start_line, "unterminated string")
                c = text[i]
                if c == '"':
                    break
                if c == "\\":
                    if i + 1 >= len(text) or text[i + 1] not in _ESCAPES:
                        raise IdlError(path, line, "unsupported escape in string")
                    chars.append(_ESCAPES[text[i + 1]])
                    i += 2
                    continue
                chars.append(c)
                i += 1
            tokens.append(Token("str", text[m.start():i + 1], start_line, "".join(chars)))
            pos = i + 1
        elif kind == "hash":
            raise IdlError(path, line, "preprocessor directives are not supported")
        else:
            tokens.append(Token(kind, m.group(kind), line))
            pos = m.end()
    tokens.append(Token("eof", "end of file", line))
    return tokens


# --------------------------------------------------------------------------- parser

@dataclass
class Attr:
    name: str
    arg: object
    line: int


# Attributes each construct accepts, and whether they take an argument.
_ATTRS = {
    "library": {"uuid": True, "version": True, "helpstring": True},
    "enum": {"uuid": True, "helpstring": True},
    "interface": {"object": False, "uuid": True, "dual": False, "nonextensible": False,
                  "oleautomation": False, "helpstring": True, "pointer_default": True},
    "method": {"id": True, "helpstring": True, "propget": False, "propput": False},
    "param": {"in": False, "out": False, "retval": False},
    "coclass": {"uuid": True, "helpstring": True, "noncreatable": False},
    "coclass member": {"default": False},
}


class Parser:
    def __init__(self, tokens, path):
        self.tokens = tokens
        self.pos = 0
        self.path = path
        self.lib = TypeLib(path)

    # -- token helpers
    def peek(self, offset=0):
        return self.tokens[min(self.pos + offset, len(self.tokens) - 1)]

    def next(self):
        tok = self.peek()
        if tok.kind != "eof":
            self.pos += 1
        return tok

    def error(self, message, tok=None):
        tok = tok or self.peek()
        return IdlError(self.path, tok.line, message)

    def at(self, text):
        tok = self.peek()
        return tok.kind in ("punct", "id") and tok.text == text

    def expect(self, text, what=None):
        tok = self.peek()
        if tok.kind in ("punct", "id") and tok.text == text:
            return self.next()
        raise self.error(f"expected '{text}'{' ' + what if what else ''}, found '{tok.text}'")

    def expect_id(self, what):
        tok = self.peek()
        if tok.kind != "id":
            raise self.error(f"expected {what}, found '{tok.text}'")
        return self.next()

    def loc(self, tok=None):
        return Loc(self.path, (tok or self.peek()).line)

    # -- attributes
    def attributes(self, construct):
        attrs = []
        if not self.at("["):
            return attrs
        self.expect("[")
        allowed = _ATTRS[construct]
        while True:
            tok = self.expect_id("an attribute")
            name = tok.text
            if name not in allowed:
                raise self.error(f"attribute '{name}' is not supported on {_article(construct)}", tok)
            if any(a.name == name for a in attrs):
                raise self.error(f"attribute '{name}' given twice", tok)
            arg = None
            if allowed[name]:
                self.expect("(", f"after '{name}'")
                arg = self.attribute_argument(name)
                self.expect(")", f"after the argument of '{name}'")
            elif self.at("("):
                raise self.error(f"attribute '{name}' takes no argument")
            attrs.append(Attr(name, arg, tok.line))
            if self.at(","):
                self.next()
                continue
            self.expect("]", "to close the attribute list")
            return attrs

    def attribute_argument(self, name):
        tok = self.next()
        if name == "uuid":
            text = tok.text if tok.kind == "uuid" else (tok.value if tok.kind == "str" else None)
            guid = Guid.parse(text) if text is not None else None
            if guid is None:
                shown = tok.text
                while not self.at(")") and self.peek().kind != "eof" and self.peek().line == tok.line:
                    shown += self.next().text
                raise self.error(f"malformed uuid '{shown}'", tok)
            return guid
        if name == "version":
            m = re.fullmatch(r"(\d+)(?:\.(\d+))?", tok.text) if tok.kind == "num" else None
            if not m:
                raise self.error(f"malformed version '{tok.text}'", tok)
            major, minor = int(m.group(1)), int(m.group(2) or 0)
            if major > 0xFFFF or minor > 0xFFFF:
                raise self.error(f"version '{tok.text}' out of range", tok)
            return (major, minor)
        if name == "helpstring":
            if tok.kind != "str":
                raise self.error(f"helpstring needs a string, found '{tok.text}'", tok)
            return tok.value
        if name == "id":
            if tok.kind != "num" or "." in tok.text:
                raise self.error(f"id needs an integer, found '{tok.text}'", tok)
            value = int(tok.text, 0)
            if not 0 < value <= 0x7FFFFFFF:
                raise self.error(f"id {tok.text} out of range", tok)
            return value
        if name == "pointer_default":
            if tok.kind != "id" or tok.text not in ("unique", "ref", "ptr"):
                raise self.error(f"pointer_default needs unique, ref or ptr, found '{tok.text}'", tok)
            return tok.text
        raise self.error(f"attribute '{name}' takes no argument", tok)

    # -- file structure
    def parse(self):
        while self.peek().kind != "eof":
            self.declaration(top_level=True)
        if self.lib.library is None:
            raise IdlError(self.path, self.peek().line, "no library declared")
        return self.lib

    def declaration(self, top_level):
        tok = self.peek()
        if self.at(";"):
            self.next()
            return
        if self.at("import"):
            if not top_level:
                raise self.error("import is only allowed outside the library")
            self.next()
            while True:
                if self.peek().kind != "str":
                    raise self.error(f"expected a file name after import, found '{self.peek().text}'")
                self.next()
                if not self.at(","):
                    break
                self.next()
            self.expect(";", "after import")
            return
        if self.at("importlib"):
            self.next()
            self.expect("(")
            if self.peek().kind != "str":
                raise self.error(f"expected a file name in importlib, found '{self.peek().text}'")
            self.next()
            self.expect(")")
            self.expect(";", "after importlib")
            return
        if self.at("typedef"):
            self.typedef()
            return
        if self.at("interface") and self.peek(2).text == ";":
            self.next()
            name = self.expect_id("an interface name")
            self.expect(";")
            self.lib.forwards.setdefault(name.text, self.loc(name))
            return
        if not self.at("["):
            raise self.error(f"unexpected '{tok.text}'")
        # An attribute list: look past it for the keyword that decides the construct.
        depth, i = 0, 0
        while True:
            t = self.peek(i)
            if t.kind == "eof":
                raise self.error("unterminated attribute list", tok)
            if t.text == "[" and t.kind == "punct":
                depth += 1
            elif t.text == "]" and t.kind == "punct":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        keyword = self.peek(i + 1)
        if keyword.text == "library" and keyword.kind == "id":
            if not top_level:
                raise self.error("a library cannot be nested", keyword)
            self.library()
        elif keyword.text == "interface" and keyword.kind == "id":
            self.interface()
        elif keyword.text == "coclass" and keyword.kind == "id":
            self.coclass()
        else:
            raise self.error(f"expected library, interface or coclass after the attributes, found '{keyword.text}'",
                             keyword)

    def library(self):
        attrs = self.attributes("library")
        kw = self.expect("library")
        name = self.expect_id("a library name")
        if self.lib.library is not None:
            raise self.error("only one library per file", kw)
        a = {x.name: x.arg for x in attrs}
        if "uuid" not in a:
            raise self.error(f"library '{name.text}' has no uuid", kw)
        major, minor = a.get("version", (0, 0))
        self.lib.library = Library(name.text, a["uuid"], major, minor, a.get("helpstring", ""), self.loc(name))
        self.expect("{", "to open the library")
        while not self.at("}"):
            if self.peek().kind == "eof":
                raise self.error("library not closed")
            self.declaration(top_level=False)
        self.expect("}")
        if self.at(";"):
            self.next()

    def typedef(self):
        self.expect("typedef")
        attrs = self.attributes("enum")
        kw = self.peek()
        if not self.at("enum"):
            raise self.error(f"only enumerations can be typedef'd, found '{kw.text}'")
        self.next()
        tag = None
        if self.peek().kind == "id":
            tag = self.next().text
        self.expect("{", "to open the enumeration")
        values = []
        next_value = 0
        while not self.at("}"):
            name = self.expect_id("an enumerator name")
            value = next_value
            if self.at("="):
                self.next()
                value = self.integer()
            if not -2 ** 31 <= value < 2 ** 31:
                raise self.error(f"value of '{name.text}' does not fit in 32 bits", name)
            values.append(EnumValue(name.text, value, self.loc(name)))
            next_value = value + 1
            if self.at(","):
                self.next()
            elif not self.at("}"):
                raise self.error(f"expected ',' or '}}' after enumerator '{name.text}', found '{self.peek().text}'")
        self.expect("}")
        name = self.expect_id("the enumeration's type name")
        self.expect(";", f"after enumeration '{name.text}'")
        if not values:
            raise self.error(f"enumeration '{name.text}' has no values", name)
        a = {x.name: x.arg for x in attrs}
        self.lib.enums.append(Enum(name.text, tag, a.get("uuid"), a.get("helpstring", ""), values,
                                   self.loc(kw)))

    def integer(self):
        negative = False
        if self.at("-"):
            self.next()
            negative = True
        tok = self.next()
        if tok.kind != "num" or "." in tok.text:
            raise self.error(f"expected an integer, found '{tok.text}'", tok)
        value = int(tok.text, 0)
        return -value if negative else value

    def interface(self):
        attrs = self.attributes("interface")
        kw = self.expect("interface")
        name = self.expect_id("an interface name")
        a = {x.name: x.arg for x in attrs}
        for required in ("object", "uuid", "dual"):
            if required not in a:
                raise self.error(f"interface '{name.text}' needs the attribute '{required}'", kw)
        self.expect(":", f"after interface '{name.text}' (its base interface)")
        base = self.expect_id("a base interface")
        if base.text != "IDispatch":
            raise self.error(f"interface '{name.text}' must derive from IDispatch, not '{base.text}'", base)
        self.expect("{", f"to open interface '{name.text}'")
        methods = []
        while not self.at("}"):
            if self.peek().kind == "eof":
                raise self.error(f"interface '{name.text}' not closed")
            methods.append(self.method())
        self.expect("}")
        if self.at(";"):
            self.next()
        self.lib.interfaces.append(Interface(name.text, a["uuid"], a.get("helpstring", ""), base.text, methods,
                                             self.loc(name)))

    def method(self):
        start = self.peek()
        attrs = self.attributes("method")
        a = {x.name: x.arg for x in attrs}
        ret = self.expect_id("the return type HRESULT")
        if ret.text != "HRESULT":
            raise self.error(f"methods must return HRESULT, not '{ret.text}'", ret)
        name = self.expect_id("a method name")
        if "id" not in a:
            raise self.error(f"method '{name.text}' has no id attribute", name)
        if "propget" in a and "propput" in a:
            raise self.error(f"method '{name.text}' cannot be propget and propput at once", name)
        kind = "PropGet" if "propget" in a else "PropPut" if "propput" in a else "Method"
        self.expect("(", f"after method name '{name.text}'")
        params = []
        if self.at("void") and self.peek(1).text == ")":
            self.next()
        while not self.at(")"):
            params.append(self.param())
            if self.at(","):
                self.next()
            elif not self.at(")"):
                raise self.error(f"expected ',' or ')' in the parameters of '{name.text}', found '{self.peek().text}'")
        self.expect(")")
        self.expect(";", f"after method '{name.text}'")
        return Method(name.text, kind, a["id"], a.get("helpstring", ""), params, self.loc(start))

    def param(self):
        start = self.peek()
        attrs = self.attributes("param")
        names = {x.name for x in attrs}
        type_tok = self.expect_id("a parameter type")
        indirection = 0
        while self.at("*"):
            self.next()
            indirection += 1
        name = self.expect_id("a parameter name")
        if not names & {"in", "out"}:
            raise self.error(f"parameter '{name.text}' needs [in] or [out]", start)
        return Param(name.text, TypeRef(type_tok.text, indirection), "in" in names, "out" in names,
                     "retval" in names, self.loc(name))

    def coclass(self):
        attrs = self.attributes("coclass")
        kw = self.expect("coclass")
        name = self.expect_id("a coclass name")
        a = {x.name: x.arg for x in attrs}
        if "uuid" not in a:
            raise self.error(f"coclass '{name.text}' has no uuid", kw)
        self.expect("{", f"to open coclass '{name.text}'")
        members = []
        while not self.at("}"):
            if self.peek().kind == "eof":
                raise self.error(f"coclass '{name.text}' not closed")
            member_attrs = self.attributes("coclass member")
            self.expect("interface", "in a coclass")
            iface = self.expect_id("an interface name")
            self.expect(";")
            members.append((iface.text, any(x.name == "default" for x in member_attrs), self.loc(iface)))
        self.expect("}")
        if self.at(";"):
            self.next()
        self.lib.coclasses.append(Coclass(name.text, a["uuid"], a.get("helpstring", ""), "noncreatable" not in a,
                                          members, self.loc(name)))


def _article(construct):
    return ("an " if construct[0] in "aeiou" else "a ") + construct


# --------------------------------------------------------------------------- checks

def check(lib):
    """Semantic checks; returns a list of IdlError (empty when the library is sound)."""
    errors = []

    def err(loc, message):
        errors.append(IdlError(loc.path, loc.line, message))

    type_names = {}
    for kind, items in (("enumeration", lib.enums), ("interface", lib.interfaces), ("coclass", lib.coclasses)):
        for item in items:
            if item.name in type_names:
                err(item.loc, f"'{item.name}' is already declared as {_article(type_names[item.name])}")
            else:
                type_names[item.name] = kind
    enums = {e.name: e for e in lib.enums}
    interfaces = {i.name: i for i in lib.interfaces}

    for name, loc in lib.forwards.items():
        if name not in interfaces:
            err(loc, f"interface '{name}' is declared but never defined")

    # Enumerators share one scope in C++.
    enumerators = {}
    for e in lib.enums:
        for v in e.values:
            if v.name in enumerators:
                err(v.loc, f"enumerator '{v.name}' is already declared in '{enumerators[v.name]}'")
            elif v.name in type_names:
                err(v.loc, f"enumerator '{v.name}' has the name of a type")
            else:
                enumerators[v.name] = e.name

    # Every uuid once.
    seen = {}
    elements = [lib.library] + lib.enums + lib.interfaces + lib.coclasses
    for item in elements:
        if item.uuid is None:
            continue
        key = item.uuid.text()
        if key in seen:
            err(item.loc, f"uuid {key} of '{item.name}' is already used by '{seen[key]}'")
        else:
            seen[key] = item.name

    declared_interfaces = set(interfaces) | set(lib.forwards)
    for itf in lib.interfaces:
        by_name = {}
        by_id = {}
        cxx_names = set()
        for m in itf.methods:
            cxx = m.cxx_name()
            if cxx in cxx_names:
                err(m.loc, f"'{cxx}' is declared twice in interface '{itf.name}'")
            cxx_names.add(cxx)
            # One DISPID per member; a property's get and put share the id of its name.
            if m.name in by_name:
                other = by_name[m.name]
                if {other.kind, m.kind} != {"PropGet", "PropPut"}:
                    err(m.loc, f"member '{m.name}' is declared twice in interface '{itf.name}'")
                elif other.dispid != m.dispid:
                    err(m.loc, f"the get and put of property '{m.name}' must share one id")
            else:
                by_name[m.name] = m
                if m.dispid in by_id:
                    err(m.loc, f"id({m.dispid}) of '{m.name}' is already used by '{by_id[m.dispid].name}'")
                else:
                    by_id[m.dispid] = m
            check_params(itf, m, enums, declared_interfaces, err)
    for co in lib.coclasses:
        if not co.interfaces:
            err(co.loc, f"coclass '{co.name}' lists no interface")
        defaults = [name for name, is_default, _ in co.interfaces if is_default]
        if len(defaults) > 1:
            err(co.loc, f"coclass '{co.name}' has more than one default interface")
        listed = set()
        for name, _, loc in co.interfaces:
            if name not in interfaces:
                err(loc, f"coclass '{co.name}' names the unknown interface '{name}'")
            if name in listed:
                err(loc, f"coclass '{co.name}' lists interface '{name}' twice")
            listed.add(name)
    return errors


def check_params(itf, m, enums, interfaces, err):
    names = set()
    where = f"'{m.name}' of '{itf.name}'"
    for i, p in enumerate(m.params):
        t = p.type
        if t.name in VALUE_TYPES:
            t.kind = VALUE_TYPES[t.name][0]
        elif t.name in enums:
            t.kind = "Enum"
        elif t.name in interfaces:
            t.kind = "Interface"
        else:
            err(p.loc, f"unknown type '{t.name}' of parameter '{p.name}' in {where}")
            continue
        if p.name in names:
            err(p.loc, f"parameter '{p.name}' is declared twice in {where}")
        names.add(p.name)
        by_value = 1 if t.kind == "Interface" else 0
        if p.retval and not p.is_out:
            err(p.loc, f"[retval] parameter '{p.name}' in {where} must also be [out]")
        if p.retval and p.is_in:
            err(p.loc, f"[retval] parameter '{p.name}' in {where} cannot be [in]")
        if p.retval and i != len(m.params) - 1:
            err(p.loc, f"[retval] parameter '{p.name}' in {where} must be the last parameter")
        if p.is_out:
            if t.indirection != by_value + 1:
                err(p.loc, f"[out] parameter '{p.name}' in {where} must be a {t.name}{'*' * (by_value + 1)}")
        elif t.indirection != by_value:
            err(p.loc, f"[in] parameter '{p.name}' in {where} must be a {t.name}{'*' * by_value}")
    if m.kind == "PropGet":
        if not m.params or not m.params[-1].retval:
            err(m.loc, f"property get {where} must end with an [out,retval] parameter")
        elif any(p.is_out for p in m.params[:-1]):
            err(m.loc, f"property get {where} can have no [out] parameter besides its [retval]")
    if m.kind == "PropPut":
        if not m.params or any(p.is_out for p in m.params):
            err(m.loc, f"property put {where} needs [in] parameters only")


# --------------------------------------------------------------------------- identifiers

def apply_guid_set(lib, path):
    """Replaces every uuid of the library with the one FILE names for it."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise IdlError(path, 0, f"cannot read the GUID set: {e.strerror}")
    elements = {}
    for item in [lib.library] + lib.enums + lib.interfaces + lib.coclasses:
        if item.uuid is not None:
            elements[item.name] = item
    given = {}
    errors = []
    for number, raw in enumerate(lines, 1):
        text = raw.split("#", 1)[0].strip()
        if not text:
            continue
        parts = text.split()
        guid = Guid.parse(parts[1]) if len(parts) == 2 else None
        if guid is None:
            errors.append(IdlError(path, number, "expected '<name> <guid>'"))
        elif parts[0] not in elements:
            errors.append(IdlError(path, number, f"'{parts[0]}' is no element with a uuid in {lib.path}"))
        elif parts[0] in given:
            errors.append(IdlError(path, number, f"'{parts[0]}' is given twice"))
        elif guid.text() == elements[parts[0]].uuid.text():
            errors.append(IdlError(path, number, f"the GUID of '{parts[0]}' is the one of {lib.path}"))
        else:
            given[parts[0]] = (guid, number)
    if not errors:
        for name in elements:
            if name not in given:
                errors.append(IdlError(path, len(lines), f"no GUID for '{name}'"))
    seen = {}
    for name, (guid, number) in given.items():
        if guid.text() in seen:
            errors.append(IdlError(path, number, f"the GUID of '{name}' is already given to '{seen[guid.text()]}'"))
        seen[guid.text()] = name
    if errors:
        return errors
    for name, (guid, _) in given.items():
        elements[name].uuid = guid
    return []


# --------------------------------------------------------------------------- output

def cxx_string(text):
    out = []
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif ord(c) < 0x20 or ord(c) > 0x7E:
            out.append(f"\\u{ord(c):04x}" if ord(c) <= 0xFFFF else f"\\U{ord(c):08x}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def comment_text(text):
    return cxx_string(text)


def banner(lib, source):
    name = os.path.basename(source)
    return [f"// Generated by idlc from {name}: do not edit.",
            f"// Type library {lib.library.name} {lib.library.major}.{lib.library.minor}: "
            f"{comment_text(lib.library.help)}"]


def cxx_type(t):
    base = VALUE_TYPES[t.name][1] if t.name in VALUE_TYPES else t.name
    return base + "*" * t.indirection


def emit_header(lib, source, namespace):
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


TYPEINFO_TYPES = r"""
// The shape of the type information; shared by every generated type library.
#ifndef RECHNOVA_TYPEINFO_TYPES_DEFINED
#define RECHNOVA_TYPEINFO_TYPES_DEFINED
namespace rechnova::typeinfo {

// A vtable slot after the seven of IDispatch: a method or one accessor of a property.
enum class SlotKind { Method, PropGet, PropPut };
// [in], [out], [in,out], [out,retval]
enum class Direction { In, Out, InOut, OutRetval };
// The automation type behind a parameter, whatever its indirection.
enum class BaseType { Bstr, Long, Double, Date, VariantBool, Enum, Interface };

struct Param {
    std::string_view name;
    std::string_view type;       // as written in the IDL: "BSTR*", "IAddress**", "YesNoType"
    BaseType base;
    std::string_view base_name;  // "BSTR", "long", "double", "DATE", "VARIANT_BOOL", or the enum or interface name
    int indirection;             // the number of '*'
    Direction direction;
};

struct Slot {
    DISPID dispid;
    std::string_view name;       // the member's IDL name; accessors are get_<name> and put_<name> in C++
    SlotKind kind;
    std::string_view help;
    std::span<const Param> params;
};

struct Interface {
    std::string_view name;
    GUID iid;
    std::string_view help;
    std::span<const Slot> slots;  // vtable order
};

struct EnumValue {
    std::string_view name;
    LONG value;
};

struct Enum {
    std::string_view name;
    std::string_view help;
    bool has_uuid;
    GUID uuid;
    std::span<const EnumValue> values;  // declared order
};

struct Coclass {
    std::string_view name;
    GUID clsid;
    std::string_view help;
    std::string_view default_interface;
    bool creatable;
};

struct Library {
    std::string_view name;
    GUID libid;
    int major;
    int minor;
    std::string_view help;
    std::span<const Interface> interfaces;
    std::span<const Enum> enums;
    std::span<const Coclass> coclasses;
};

constexpr const Interface* FindInterface(const Library& lib, std::string_view name) {
    for (const Interface& i : lib.interfaces)
        if (i.name == name) return &i;
    return nullptr;
}

constexpr const Enum* FindEnum(const Library& lib, std::string_view name) {
    for (const Enum& e : lib.enums)
        if (e.name == name) return &e;
    return nullptr;
}

constexpr const Coclass* FindCoclass(const Library& lib, std::string_view name) {
    for (const Coclass& c : lib.coclasses)
        if (c.name == name) return &c;
    return nullptr;
}

constexpr const Slot* FindSlot(const Interface& itf, std::string_view name, SlotKind kind = SlotKind::Method) {
    for (const Slot& s : itf.slots)
        if (s.name == name && s.kind == kind) return &s;
    return nullptr;
}

}  // namespace rechnova::typeinfo
#endif  // RECHNOVA_TYPEINFO_TYPES_DEFINED
"""


def emit_typeinfo(lib, source):
    L = lib.library
    out = banner(lib, source)
    out += ["#pragma once", "", "#include <span>", "#include <string_view>", "", "#include <rechnova/com.h>"]
    out += TYPEINFO_TYPES.split("\n")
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
    ap.add_argument("--header", help="write the C++ header here")
    ap.add_argument("--typeinfo", help="write the type information header here")
    ap.add_argument("--library-name", help="publish the library under this name")
    ap.add_argument("--library-helpstring", help="publish the library with this help string")
    ap.add_argument("--guids", help="file with a complete second GUID set")
    ap.add_argument("--namespace", help="C++ namespace of the header's declarations")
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
    if args.header:
        write_if_changed(args.header, emit_header(lib, args.input, args.namespace))
    if args.typeinfo:
        write_if_changed(args.typeinfo, emit_typeinfo(lib, args.input))
    return 0


if __name__ == "__main__":
    sys.exit(main())
