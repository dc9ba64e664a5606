"""Lexer and parser of the MIDL subset; builds a TypeLib."""

import re
from dataclasses import dataclass

from .model import (_article, Coclass, Enum, EnumValue, Guid, IdlError, Interface, Library, Loc, Method, Param, TypeLib,
                    TypeRef)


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
