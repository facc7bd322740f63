#!/usr/bin/env python3
"""Turns a PSF console font (version 1 or 2, gzipped or not) into the C++
glyph table the framebuffer console draws from: one glyph per byte value,
byte XX taking the font's glyph for U+00XX through the font's Unicode table.
Bytes the table does not map take its U+FFFD glyph, or an outlined box when
the font has none.

  psf-glyph-table.py FONT OUTPUT.cpp
"""

import gzip
import struct
import sys

REPLACEMENT = 0xFFFD


class FontError(Exception):
    pass


def read_font(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:2] == b"\x36\x04":
        mode, height = data[2], data[3]
        count = 512 if mode & 0x01 else 256
        if not mode & 0x02:
            raise FontError(f"{path}: the font has no Unicode table")
        width, row_bytes, offset, length = 8, 1, 4, height
        table = data[offset + count * length:]
        mapping = {}
        glyph, i = 0, 0
        while glyph < count and i + 1 < len(table):
            (code,) = struct.unpack_from("<H", table, i)
            i += 2
            if code == 0xFFFF:
                glyph += 1
            elif code == 0xFFFE:
                # A sequence follows: it stands for a combination, not a byte.
                while i + 1 < len(table) and struct.unpack_from("<H", table, i)[0] != 0xFFFF:
                    i += 2
            else:
                mapping.setdefault(code, glyph)
    elif data[:4] == b"\x72\xb5\x4a\x86":
        _, offset, flags, count, length, height, width = struct.unpack_from("<7I", data, 4)
        if not flags & 0x01:
            raise FontError(f"{path}: the font has no Unicode table")
        row_bytes = (width + 7) // 8
        if length != row_bytes * height:
            raise FontError(f"{path}: glyph size {length} is not {row_bytes} x {height}")
        mapping = {}
        for glyph, entry in enumerate(data[offset + count * length:].split(b"\xff")[:count]):
            # Single code points come first; 0xFE starts the sequences.
            for ch in entry.split(b"\xfe")[0].decode("utf-8", "replace"):
                mapping.setdefault(ord(ch), glyph)
    else:
        raise FontError(f"{path}: not a PSF font")
    if not 0 < width <= 32 or not 0 < height <= 64:
        raise FontError(f"{path}: glyphs of {width}x{height} pixels are not supported")
    glyphs = [data[offset + g * length:offset + (g + 1) * length] for g in range(count)]
    return width, height, row_bytes, glyphs, mapping


def box(width, height, row_bytes):
    """The outline of the cell, for a font without a replacement glyph."""
    rows = []
    for y in range(height):
        bits = 0
        for x in range(width):
            if y in (0, height - 1) or x in (0, width - 1):
                bits |= 1 << (row_bytes * 8 - 1 - x)
        rows.append(bits.to_bytes(row_bytes, "big"))
    return b"".join(rows)


def table(width, height, row_bytes, glyphs, mapping):
    fallback = glyphs[mapping[REPLACEMENT]] if REPLACEMENT in mapping else box(width, height, row_bytes)
    return [glyphs[mapping[b]] if b in mapping else fallback for b in range(256)]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, output = sys.argv[1:]
    try:
        width, height, row_bytes, glyphs, mapping = read_font(source)
    except (OSError, FontError, struct.error) as e:
        sys.exit(f"psf-glyph-table: {e}")
    rows = table(width, height, row_bytes, glyphs, mapping)
    lines = ["// Made at build time by tools/psf-glyph-table.py from", f"// {source}.",
             "#include <TextConsole.hpp>", "", "namespace", "{",
             f"    const uint8_t Glyphs[256 * {height} * {row_bytes}] = {{"]
    for b, glyph in enumerate(rows):
        lines.append(f"        {', '.join(f'0x{v:02x}' for v in glyph)}, // 0x{b:02x}")
    lines += ["    };", "}", "",
              f"extern const GlyphTable ConsoleFont = {{{width}, {height}, {row_bytes}, Glyphs}};", ""]
    with open(output, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
