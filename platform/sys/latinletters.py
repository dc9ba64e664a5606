#!/usr/bin/env python3
# Writes latinletters.inc beside this script: the table of the single-byte form of a client's
# text (codepage.cpp; its composition is ICU's NFC), made from the Unicode Character Database of
# this Python.
#   kBaseLetters:  a Latin letter that Windows-1252 cannot hold and the letters it takes there:
#                  its decomposition with the fewest marks dropped that 1252 holds (ǘ gives ü,
#                  ệ gives ê, ő gives o), else its compatibility form in ASCII letters (ĳ gives ij), else
#                  the letter its shape is built on (ł gives l, đ gives d).
# Run it again only to take in a new Unicode version; the output is committed.
import itertools
import os
import unicodedata as u

HIGH = [0x20AC, 0x81, 0x201A, 0x192, 0x201E, 0x2026, 0x2020, 0x2021, 0x2C6, 0x2030, 0x160, 0x2039, 0x152,
        0x8D, 0x17D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x2DC, 0x2122,
        0x161, 0x203A, 0x153, 0x9D, 0x17E, 0x178]
CP1252 = set(range(0x80)) | set(range(0xA0, 0x100)) | set(HIGH)
LATIN = list(range(0xC0, 0x250)) + list(range(0x1E00, 0x1F00))
SHAPES = {0x110: 'D', 0x111: 'd', 0x126: 'H', 0x127: 'h', 0x131: 'i', 0x138: 'k', 0x13F: 'L', 0x140: 'l',
          0x141: 'L', 0x142: 'l', 0x149: 'n', 0x14A: 'N', 0x14B: 'n', 0x166: 'T', 0x167: 't', 0x180: 'b',
          0x187: 'C', 0x188: 'c', 0x189: 'D', 0x18A: 'D', 0x18B: 'D', 0x18C: 'd', 0x191: 'F', 0x193: 'G',
          0x197: 'I', 0x198: 'K', 0x199: 'k', 0x19A: 'l', 0x1A4: 'P', 0x1A5: 'p', 0x1AB: 't', 0x1AC: 'T',
          0x1AD: 't', 0x1AE: 'T', 0x1B2: 'V', 0x1B3: 'Y', 0x1B4: 'y', 0x1B5: 'Z', 0x1B6: 'z', 0x1C4: 'DZ',
          0x1C5: 'Dz', 0x1C6: 'dz', 0x1E4: 'G', 0x1E5: 'g', 0x23A: 'A', 0x23B: 'C', 0x23C: 'c', 0x23E: 'T',
          0x246: 'E', 0x247: 'e', 0x248: 'J', 0x249: 'j', 0x24C: 'R', 0x24D: 'r', 0x24E: 'Y', 0x24F: 'y',
          0x1E9E: 'SS'}


def base_letters():
    rows = []
    for c in LATIN:
        if c in CP1252:
            continue
        nfd = u.normalize('NFD', chr(c))
        best = None
        # The fewest marks dropped: each choice of the marks kept, most first and in their order
        # (ệ keeps its circumflex: ê; ǘ its diaeresis: ü).
        marks = nfd[1:]
        for keep in range(len(marks) - 1, -1, -1):
            for kept in itertools.combinations(marks, keep):
                t = u.normalize('NFC', nfd[0] + ''.join(kept))
                if len(nfd) > 1 and len(t) == 1 and ord(t) in CP1252 and u.category(t).startswith('L'):
                    best = t
                    break
            if best is not None:
                break
        if best is None and c in SHAPES:
            best = SHAPES[c]
        if best is None:
            k = u.normalize('NFKD', chr(c))
            if k != chr(c) and all(ord(x) < 0x80 and x.isalpha() for x in k):
                best = k
        if best is not None:
            rows.append((c, best))
    return rows


def main():
    lines = ['// Made by latinletters.py from the Unicode Character Database ' + u.unidata_version + '.',
             '// clang-format off', 'constexpr BaseLetters kBaseLetters[] = {']
    for c, letters in base_letters():
        lines.append('    {0x%04X, L"%s"},  // %s' % (c, letters, u.name(chr(c))))
    lines += ['};', '// clang-format on', '']
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'latinletters.inc')
    with open(out, 'w') as f:
        f.write('\n'.join(lines))


main()
