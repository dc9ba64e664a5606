"""Semantic checks of a parsed library, and the second identifier set."""

from .model import VALUE_TYPES, Guid, IdlError, _article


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
