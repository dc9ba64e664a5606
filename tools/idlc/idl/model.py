"""The model of a type library as the parser builds it, and the error that every stage reports."""

import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple


class IdlError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")
        self.path = path
        self.line = line
        self.message = message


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


def _article(construct):
    return ("an " if construct[0] in "aeiou" else "a ") + construct
