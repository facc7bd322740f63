#!/usr/bin/env python3
"""Checks the GDT a linked file carries: the protocol's seven descriptors in
its order, each but the null one present and with its accessed bit set, so
that loading a selector never makes the CPU write the table.

  check_gdt.py FILE SYMBOL [--readelf R --nm N --objdump O]
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image"))
from check_image import Image  # noqa: E402

# Without the accessed bit (bit 40): the protocol's values.
PROTOCOL = [0, 0x00009A000000FFFF, 0x000092000000FFFF, 0x00CF9A000000FFFF, 0x00CF92000000FFFF,
            0x00209A0000000000, 0x0000920000000000]
ACCESSED = 1 << 40


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("file")
    parser.add_argument("symbol")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--objdump", default="objdump")
    args = parser.parse_args()
    image = Image(args.file, args.readelf, args.nm, args.objdump)
    sym = image.symbol(args.symbol)
    if sym is None:
        print(f"FAIL no symbol {args.symbol}")
        return 1
    raw = image.bytes_at(sym, 8 * len(PROTOCOL))
    if raw is None:
        print(f"FAIL {args.symbol}: no initial bytes")
        return 1
    failures = 0
    for i, (got, want) in enumerate(zip(struct.unpack(f"<{len(PROTOCOL)}Q", raw), PROTOCOL)):
        if i:
            want |= ACCESSED
        ok = got == want
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} descriptor {i}: {got:#018x}" + ("" if ok else f", not {want:#018x}"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
