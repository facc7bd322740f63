#!/usr/bin/env python3
"""Writes kernel files the loader must refuse, each one fault away from a
minimal, fit kernel, and a few fit ones at the edges of what it accepts.

The minimal kernel has two PT_LOAD segments in the top 2 GiB: code (R+X)
that writes "minimal kernel ran\\n" to port 0xE9 and halts, and data (RW)
with some zero-filled memory after it. Booted as is it runs; every elf-*
case changes one thing and is refused; the others must run.

usage: make_broken_kernels.py --out DIR NAME...   (NAME.elf is written)
"""

import argparse
import os
import struct
import sys

BASE = 0xffffffff80000000
TEXT_OFFSET = 0x1000
DATA_OFFSET = 0x2000
DATA_VADDR = BASE + 0x1000
DATA_FILESZ = 16
DATA_MEMSZ = 0x1010
MESSAGE = b"minimal kernel ran\n"

EHDR = struct.Struct("<16sHHIQQQIHHHHHH")
PHDR = struct.Struct("<IIQQQQQQ")
PHOFF = EHDR.size
PT_LOAD, PT_NOTE = 1, 4
PF_X, PF_W, PF_R = 1, 2, 4
MAX_SEGMENTS = 16               # the most PT_LOAD segments the loader takes
SEGMENTS_MESSAGE = b"16 segments ran"  # one byte in each segment but the code
# An entry-point request: the common magic, its own two words, then
# revision, response and entry.
ENTRY_POINT_REQUEST = struct.Struct("<4QQQQ")
ENTRY_POINT_ID = (0xc7b1dd30df4c8b88, 0x0a82e883a194f07b, 0x13d86c035a1cd3e1, 0x2b0caa89d8f3026a)


def code(message=MESSAGE, read_from=()):
    """Writes read_from's bytes (each read from its address), then message."""
    out = bytearray(b"\x66\xba\xe9\x00")          # mov $0xe9, %dx
    for address in read_from:
        out += b"\xa0" + struct.pack("<Q", address) + b"\xee"   # movabs address, %al; out %al, %dx
    for byte in message:
        out += bytes([0xb0, byte, 0xee])          # mov $byte, %al; out %al, %dx
    out += b"\xfa\xf4\xeb\xfd"                    # cli; hlt; jmp back to hlt
    return bytes(out)


class Kernel:
    def __init__(self):
        self.ident = bytearray(b"\x7fELF" + bytes([2, 1, 1]) + bytes(9))
        self.type, self.machine, self.entry = 2, 62, BASE
        self.phentsize, self.phnum, self.phoff = PHDR.size, 2, PHOFF
        text = code()
        # Each segment's file bytes are its "data"; filesz may claim more.
        self.segments = [
            dict(type=PT_LOAD, flags=PF_R | PF_X, offset=TEXT_OFFSET, vaddr=BASE,
                 filesz=len(text), memsz=len(text), data=text),
            dict(type=PT_LOAD, flags=PF_R | PF_W, offset=DATA_OFFSET, vaddr=DATA_VADDR,
                 filesz=DATA_FILESZ, memsz=DATA_MEMSZ, data=b"kernel data here"),
        ]
        self.cut = None

    def bytes(self):
        out = bytearray(max(s["offset"] + len(s["data"]) for s in self.segments))
        out[0:EHDR.size] = EHDR.pack(bytes(self.ident), self.type, self.machine, 1, self.entry,
                                     self.phoff, 0, 0, EHDR.size, self.phentsize, self.phnum, 0, 0, 0)
        for i, s in enumerate(self.segments):
            out[PHOFF + i * PHDR.size:PHOFF + (i + 1) * PHDR.size] = PHDR.pack(
                s["type"], s["flags"], s["offset"], s["vaddr"], s["vaddr"],
                s["filesz"], s["memsz"], 0x1000)
        for s in self.segments:
            out[s["offset"]:s["offset"] + len(s["data"])] = s["data"]
        return bytes(out[:self.cut]) if self.cut is not None else bytes(out)


def case(fn):
    CASES[fn.__name__.replace("_", "-")] = fn
    return fn


CASES = {}


@case
def minimal(k): pass
@case
def elf_empty(k): k.cut = 0
@case
def elf_short_header(k): k.cut = 40
@case
def elf_bad_magic(k): k.ident[1:4] = b"ELG"
@case
def elf_class32(k): k.ident[4] = 1
@case
def elf_big_endian(k): k.ident[5] = 2
@case
def elf_not_x86_64(k): k.machine = 183          # AArch64
@case
def elf_not_executable(k): k.type = 3          # a shared object
@case
def elf_bad_phentsize(k): k.phentsize = 32
@case
def elf_short_program_headers(k): k.phnum = 200
@case
def elf_no_load(k):
    for s in k.segments:
        s["type"] = PT_NOTE
@case
def elf_below_kernel_space(k): k.segments[1]["vaddr"] = 0x400000
@case
def elf_overlap(k): k.segments[1]["vaddr"] = BASE + 0x10
@case
def elf_too_large(k): k.segments[1]["memsz"] = 1 << 30   # booted with 256 MiB
@case
def elf_wraps(k): k.segments[1]["vaddr"] = 0xfffffffffffff000; k.segments[1]["memsz"] = 0x2000
@case
def elf_starts_in_last_page(k): k.segments[1]["vaddr"] = 0xfffffffffffff800; k.segments[1]["memsz"] = 0x10
@case
def elf_short_segment(k): k.cut = DATA_OFFSET + 8
@case
def elf_filesz_above_memsz(k): k.segments[1]["filesz"] = DATA_MEMSZ + 1
@case
def elf_entry_not_executable(k): k.entry = DATA_VADDR


def request_entry(k, entry):
    """An entry-point request naming entry, at the start of the data segment."""
    data = ENTRY_POINT_REQUEST.pack(*ENTRY_POINT_ID, 0, 0, entry)
    k.segments[1].update(data=data, filesz=len(data))


@case
def elf_request_entry_not_executable(k): request_entry(k, DATA_VADDR)
# The request alone names the entry: no byte of it can come from the ELF's.
@case
def entry_from_request(k): k.entry = 0; request_entry(k, BASE)


@case
def sixteen_segments(k):
    """The most segments the loader takes, then a header it must skip. The
    code, in the last segment, writes one byte read from each of the
    others: every segment must be loaded where it says."""
    data = [dict(type=PT_LOAD, flags=PF_R, offset=(i + 2) * 0x1000, vaddr=BASE + (i + 1) * 0x1000,
                 filesz=1, memsz=1, data=SEGMENTS_MESSAGE[i:i + 1]) for i in range(MAX_SEGMENTS - 1)]
    text = code(b"\n", [s["vaddr"] for s in data])
    k.segments = data + [
        dict(type=PT_LOAD, flags=PF_R | PF_X, offset=TEXT_OFFSET, vaddr=BASE,
             filesz=len(text), memsz=len(text), data=text),
        dict(type=PT_NOTE, flags=PF_R, offset=0, vaddr=0, filesz=0, memsz=0, data=b""),
    ]
    k.phnum = len(k.segments)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("names", nargs="+")
    args = ap.parse_args()
    unknown = [n for n in args.names if n not in CASES]
    if unknown:
        print(f"make_broken_kernels: no such case: {', '.join(unknown)} (known: {', '.join(CASES)})")
        return 1
    os.makedirs(args.out, exist_ok=True)
    for name in args.names:
        kernel = Kernel()
        CASES[name](kernel)
        with open(os.path.join(args.out, name + ".elf"), "wb") as f:
            f.write(kernel.bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
