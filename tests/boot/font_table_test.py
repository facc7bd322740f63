#!/usr/bin/env python3
"""The build's glyph table (tools/psf-glyph-table.py) and the screen test's
renderer (screen.py) read PSF fonts each on their own: on small fonts made
here, both must give every byte the glyph its Unicode mapping names, the
U+FFFD glyph for an unmapped byte, or the outlined box when the font has
none, and so agree with each other.

  font_table_test.py --tool tools/psf-glyph-table.py
"""

import argparse
import gzip
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screen  # noqa: E402


def glyph(n, height, row_bytes):
    """A glyph no other one equals: its number in the first row."""
    return bytes([n & 0xFF, (n >> 8) | 0x80] + [0x18] * (height * row_bytes - 2))


def psf1(mapping, height=4):
    """mapping: per glyph, the code points it stands for; a tuple is a sequence."""
    data = bytearray(b"\x36\x04" + bytes([0x02, height]))
    for g in range(256):
        data += glyph(g, height, 1)
    for g in range(256):
        for code in mapping.get(g, []):
            if isinstance(code, tuple):
                data += struct.pack("<H", 0xFFFE) + b"".join(struct.pack("<H", c) for c in code)
            else:
                data += struct.pack("<H", code)
        data += struct.pack("<H", 0xFFFF)
    return bytes(data)


def psf2(mapping, width=12, height=5):
    row_bytes = (width + 7) // 8
    size = row_bytes * height
    count = 300
    data = bytearray(struct.pack("<8I", 0x864AB572, 0, 32, 1, count, size, height, width))
    for g in range(count):
        data += glyph(g, height, row_bytes)
    for g in range(count):
        data += "".join(chr(c) for c in mapping.get(g, [])).encode() + b"\xff"
    return bytes(data), width, height


def table_of(tool, path, work):
    out = os.path.join(work, "table.cpp")
    subprocess.run([sys.executable, tool, path, out], check=True)
    with open(out) as f:
        text = f.read()
    rows = re.findall(r"^\s+((?:0x[0-9a-f]{2}, )+)// 0x([0-9a-f]{2})$", text, re.M)
    assert len(rows) == 256, f"{len(rows)} glyph rows in the table"
    head = re.search(r"ConsoleFont = \{(\d+), (\d+), (\d+), Glyphs\}", text)
    return [bytes(int(v, 16) for v in r[0].split(", ") if v) for r in rows], tuple(int(v) for v in head.groups())


def renderer_bytes(font, byte):
    """The renderer's glyph for a byte, packed as the table's rows are."""
    row_bytes = (font.width + 7) // 8
    out = b""
    for row in font.pixels(byte):
        bits = 0
        for x, on in enumerate(row):
            bits |= on << (row_bytes * 8 - 1 - x)
        out += bits.to_bytes(row_bytes, "big")
    return out


def pixels_only(glyph_bytes, width, row_bytes):
    """A glyph's rows without the padding bits right of its width."""
    keep = ((1 << width) - 1) << (row_bytes * 8 - width)
    return b"".join((int.from_bytes(glyph_bytes[i:i + row_bytes], "big") & keep).to_bytes(row_bytes, "big")
                    for i in range(0, len(glyph_bytes), row_bytes))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    tool = ap.parse_args().tool
    failures = []
    with tempfile.TemporaryDirectory() as work:
        # Glyph g stands for U+00g, but for 0x00-0x1f and 0xfd; 0xfe is
        # U+FFFD; glyph 5 stands for a sequence only (E, combining acute),
        # which no byte is.
        mapping = {g: [g] for g in range(0x20, 0xfd)}
        mapping[0xfe] = [0xFFFD]
        mapping[0x05] = [(0x45, 0x301)]
        mapping[0x41] = [0x41, 0x391]
        cases = []
        plain = os.path.join(work, "one.psf.gz")
        with gzip.open(plain, "wb") as f:
            f.write(psf1(mapping))
        expect = {0x41: glyph(0x41, 4, 1), 0x01: glyph(0xfe, 4, 1), 0x1f: glyph(0xfe, 4, 1),
                  0xfd: glyph(0xfe, 4, 1), 0xe9: glyph(0xe9, 4, 1), 0x45: glyph(0x45, 4, 1)}
        cases.append(("PSF1, gzipped, with U+FFFD", plain, (8, 4, 1), expect))

        del mapping[0xfe]
        boxed = os.path.join(work, "boxed.psf")
        with open(boxed, "wb") as f:
            f.write(psf1(mapping))
        box = bytes([0xff, 0x81, 0x81, 0xff])
        cases.append(("PSF1 without U+FFFD", boxed, (8, 4, 1), {0x01: box, 0xfe: box, 0x41: glyph(0x41, 4, 1)}))

        wide, width, height = psf2({**{g: [g] for g in range(0x20, 0x100)}, 299: [0xFFFD], 0x41: []})
        wide_path = os.path.join(work, "wide.psfu")
        with open(wide_path, "wb") as f:
            f.write(wide)
        cases.append(("PSF2, 12 wide", wide_path, (width, height, 2),
                      {0x42: glyph(0x42, height, 2), 0x41: glyph(299, height, 2), 0x7f: glyph(0x7f, height, 2),
                       0x05: glyph(299, height, 2)}))

        for name, path, shape, expected in cases:
            table, head = table_of(tool, path, work)
            if head != shape:
                failures.append(f"{name}: the table says {head}, not {shape}")
            font = screen.PsfFont(path)
            for byte, want in expected.items():
                if table[byte] != want:
                    failures.append(f"{name}: byte {byte:#04x} in the table is {table[byte].hex()}, not {want.hex()}")
            for byte in range(256):
                if renderer_bytes(font, byte) != pixels_only(table[byte], shape[0], shape[2]):
                    failures.append(f"{name}: byte {byte:#04x}: the renderer and the table differ")
                    break
    for f in failures:
        print("FAIL: " + f)
    print(f"font table test: {len(cases) - len({f.split(':')[0] for f in failures})} passed, "
          f"{len({f.split(':')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
