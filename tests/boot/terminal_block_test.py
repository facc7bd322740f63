#!/usr/bin/env python3
"""Checks that the loader's terminal block, [loader_terminal_start,
loader_terminal_end) of loader.elf, reaches nothing outside itself: the
multiboot build copies it to low memory and the kernel calls it there after
the loader's image is free memory. Every direct call and jump, and every
RIP-relative operand, must land inside the block, and no operand may name an
address of the loader's image absolutely.

  terminal_block_test.py --elf loader.elf [--objdump objdump] [--nm nm]
"""

import argparse
import re
import subprocess
import sys


def symbols(nm, elf):
    """name -> (address, nm's type letter)"""
    found = {}
    for line in subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3:
            found[fields[2]] = (int(fields[0], 16), fields[1])
    return found


def code_ranges(syms, start, end):
    """The functions' ranges inside the block; its data (the font, the
    cursor, jump tables) is not disassembled."""
    marks = sorted({a for a, _ in syms.values() if start <= a < end} | {end})
    code = {a for name, (a, kind) in syms.items() if start <= a < end and kind in "tT"
            and name not in ("loader_terminal_start",)}
    return [(a, marks[marks.index(a) + 1]) for a in sorted(code)]


def problems(listing, start, end, image_start, image_end):
    """Lines of the disassembly that reach out of [start, end)."""
    found = []
    for line in listing.splitlines():
        instruction = re.match(r"\s*([0-9a-f]+):\s+(\S.*)$", line)
        if not instruction:
            continue
        text = instruction.group(2)
        target = re.match(r"(?:call|jmp|j[a-z]+)\s+([0-9a-f]+)\s<", text)
        reached = [int(target.group(1), 16)] if target else []
        if "(%rip)" in text:
            reached += [int(a, 16) for a in re.findall(r"#\s*([0-9a-f]+)", text)]
        elif not target:
            # An absolute operand: a number that is an address of the image.
            reached += [v for v in (int(n, 16) for n in re.findall(r"0x([0-9a-f]+)", text))
                        if image_start <= v < image_end and not start <= v < end]
        if any(not start <= a < end for a in reached):
            found.append(line.strip())
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("--nm", default="nm")
    args = ap.parse_args()
    syms = symbols(args.nm, args.elf)
    start, end = syms["loader_terminal_start"][0], syms["loader_terminal_end"][0]
    if not start < end <= start + 0x10000:
        print(f"terminal block: odd bounds {start:#x}..{end:#x}")
        return 1
    if not start <= syms["loader_terminal_write"][0] < end:
        print("terminal block: loader_terminal_write is not inside it")
        return 1
    bad = []
    for low, high in code_ranges(syms, start, end):
        listing = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", f"--start-address={low:#x}",
                                  f"--stop-address={high:#x}", args.elf], check=True, capture_output=True,
                                 text=True).stdout
        bad += problems(listing, start, end, syms["_loader_start"][0], syms["_loader_end"][0])
    if bad:
        print(f"terminal block [{start:#x}, {end:#x}) reaches outside itself:")
        for line in bad:
            print("  " + line)
        return 1
    print(f"terminal block [{start:#x}, {end:#x}): self-contained")
    return 0


if __name__ == "__main__":
    sys.exit(main())
