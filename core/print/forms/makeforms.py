#!/usr/bin/env python3
"""Makes the default report forms: every layout of layouts/ in German, French
and Italian for the invoice versions 4.50, 4.40 and 4.30, as
GeneralInvoiceRequest<version>_<layout>_<dt|fr|it>.vps, each with its
printer profile (.vpd) beside it.

    makeforms.py <forms source folder> <output folder>

A layout names its sections; each holds objects (<o>), caption and value rows
(<rows>) and placed blocks (<use block dx dy v>) of blocks.xml. "v" lists the
versions that have an element; "[[KEY]]" is a caption of captions.tsv."""

import os
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

VERSIONS = ("450", "440", "430")
LANGUAGES = (("dt", 1), ("fr", 2), ("it", 3))
KINDS = {"t": "text", "w": "wrapped-text", "l": "line", "b": "box", "i": "image"}
NAMESPACE = "urn:rechnova:reportform:1"

# The profile of a default form: A4 portrait, no printer chosen, no adjustments.
PROFILE = """[Globals]\r
HOSTEX_ENABLED=0\r
[PrinterSetup]\r
DeviceName=\r
Copies=1\r
Collate=0\r
DefaultSource=0\r
Duplex=1\r
PrintQuality=0\r
PrintScale=100\r
Orientation=0\r
PageSize=9\r
PageHeight=16837\r
PageWidth=11905\r
MarginLeft=0\r
MarginRight=0\r
MarginTop=0\r
MarginBottom=0\r
"""


def fail(message):
    sys.exit("makeforms: " + message)


def read_captions(path):
    captions = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != 4:
                fail("%s:%d: a caption needs a key and three texts" % (path, number))
            captions[parts[0]] = parts[1:]
    return captions


def has_version(element, version):
    versions = element.get("v")
    return versions is None or version in versions.split()


class Maker:
    def __init__(self, source):
        self.captions = read_captions(os.path.join(source, "captions.tsv"))
        self.blocks = {b.get("name"): b for b in ET.parse(os.path.join(source, "blocks.xml")).getroot()}

    def text(self, raw, language):
        out, at = [], 0
        while True:
            start = raw.find("[[", at)
            if start < 0:
                out.append(raw[at:])
                return "".join(out)
            end = raw.find("]]", start)
            key = raw[start + 2:end]
            if end < 0 or key not in self.captions:
                fail("unknown caption [[%s]]" % key)
            out.append(raw[at:start])
            out.append(self.captions[key][language - 1])
            at = end + 2

    def objects(self, parent, version, language, dx=0, dy=0):
        """The objects of a section or block: (name, kind, left, top, width, height, attributes, after, text)."""
        for element in parent:
            if not has_version(element, version):
                continue
            if element.tag == "o":
                yield (element.get("n"), KINDS[element.get("k")], int(element.get("x")) + dx,
                       int(element.get("y")) + dy, int(element.get("w")), int(element.get("h")),
                       element.get("a", ""), element.get("aa", ""), self.text(element.text or "", language))
            elif element.tag == "rows":
                x, y, step = int(element.get("x")) + dx, int(element.get("y")) + dy, int(element.get("dy"))
                cw, vw = int(element.get("cw")), int(element.get("vw"))
                for row in element:
                    if not has_version(row, version):
                        continue
                    name = row.get("n")
                    yield (name + "_DESC", "text", x, y, cw, step, element.get("ca", ""), "",
                           self.text(row.get("c"), language))
                    yield (name, "text", x + cw, y, vw, step, element.get("a", ""), "",
                           self.text(row.text or "", language))
                    y += step
            elif element.tag == "use":
                block = self.blocks.get(element.get("block"))
                if block is None:
                    fail("unknown block %s" % element.get("block"))
                yield from self.objects(block, version, language, dx + int(element.get("dx", "0")),
                                        dy + int(element.get("dy", "0")))
            else:
                fail("unknown element <%s>" % element.tag)

    def form(self, layout, version, suffix, language):
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 '<form xmlns="%s" name="GeneralInvoiceRequest%s_%s_%s" page-width="11906" page-height="16838">'
                 % (NAMESPACE, version, layout.get("name"), suffix)]
        for section in layout:
            lines.append('  <section name=%s>' % quoteattr(section.get("name")))
            seen = set()
            for name, kind, left, top, width, height, attributes, after, text in self.objects(section, version,
                                                                                            language):
                if name in seen:
                    fail("%s: object %s twice in section %s" % (layout.get("name"), name, section.get("name")))
                seen.add(name)
                extra = (" attributes=%s" % quoteattr(attributes) if attributes else "") + \
                        (" after-attributes=%s" % quoteattr(after) if after else "")
                lines.append('    <object name="%s" kind="%s" left="%d" top="%d" width="%d" height="%d"%s>%s</object>'
                             % (name, kind, left, top, width, height, extra, escape(text)))
            lines.append('  </section>')
        lines.append('</form>')
        return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 3:
        fail("usage: makeforms.py <forms source folder> <output folder>")
    source, output = sys.argv[1], sys.argv[2]
    maker = Maker(source)
    layouts_dir = os.path.join(source, "layouts")
    os.makedirs(output, exist_ok=True)
    count = 0
    for file in sorted(os.listdir(layouts_dir)):
        if not file.endswith(".xml"):
            continue
        layout = ET.parse(os.path.join(layouts_dir, file)).getroot()
        for version in VERSIONS:
            for suffix, language in LANGUAGES:
                stem = "GeneralInvoiceRequest%s_%s_%s" % (version, layout.get("name"), suffix)
                with open(os.path.join(output, stem + ".vps"), "w", encoding="utf-8") as f:
                    f.write(maker.form(layout, version, suffix, language))
                with open(os.path.join(output, stem + ".vpd"), "w", encoding="utf-8", newline="") as f:
                    f.write(PROFILE)
                count += 1
    print("makeforms: %d forms in %s" % (count, output))


if __name__ == "__main__":
    main()
