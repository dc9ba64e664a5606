#!/usr/bin/python3
"""Reads the QR symbols of a binary PGM page with zxing-cpp and writes the
bytes of each to standard output. zbar cannot read a symbol that carries the
Swiss cross of a QR-bill; zxing-cpp can."""
import sys

import numpy
import zxingcpp


def read_pgm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P5" or int(fields[3]) > 255:
        raise SystemExit("not an 8-bit binary PGM file")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height]
    return numpy.frombuffer(pixels, dtype=numpy.uint8).reshape(height, width)


for result in zxingcpp.read_barcodes(read_pgm(sys.argv[1]), formats=zxingcpp.BarcodeFormat.QRCode):
    sys.stdout.buffer.write(result.bytes)
