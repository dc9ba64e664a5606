"""The emitters: each turns a checked TypeLib into one generated file.

An emitter is registered here with its command-line option and help; idlc
writes the file of every emitter whose option was given. A new output is a new
module with an emit(lib, source, options) function and one row below.
"""

from dataclasses import dataclass
from typing import Callable

from . import declmacro, forwarders, header, invoker, marshal, recorder, replay, slotcaller, typeinfo


@dataclass(frozen=True)
class Emitter:
    option: str      # "--header"
    help: str
    emit: Callable   # (lib, source, options) -> text


EMITTERS = [
    Emitter("--header", "write the C++ header here", header.emit),
    Emitter("--typeinfo", "write the type information header here", typeinfo.emit),
    Emitter("--invoker", "write the typed invoker header here (one Invoke per interface)", invoker.emit),
    Emitter("--declmacro", "write the declaration macros of implementation classes here", declmacro.emit),
    Emitter("--marshal", "write the cross-process proxies and stubs (one of each per interface) here", marshal.emit),
    Emitter("--forwarders", "write the forwarding templates of the second copy of the library here", forwarders.emit),
    Emitter("--replay", "write the replay-line writers (one typed function per member) here", replay.emit),
    Emitter("--recorder", "write the recorder bases of stand-in components (one Record per call) here", recorder.emit),
    Emitter("--slotcaller", "write the slot callers (one Call per interface, every value from and to the caller) here",
            slotcaller.emit),
]
