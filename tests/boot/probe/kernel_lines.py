#!/usr/bin/env python3
"""Boots the kernel under our loader, with the command line and module of
the reference configuration, and holds its page-frame manager's first lines
to what the recorded Limine 4.x memory map implies for this kernel.

The reference map (bios-<mem>.report, recorded with the probe) is first
moved by this kernel's file and image pages minus the probe's, the way the
conformance test moves it; then the kernel's own rule gives the lines:
walking the entries in order, each usable entry longer than every one
before logs "Largest free memory segment: <base> (<length / 1024>KB)"; the
bitmap takes (total >> 15) rounded up to whole pages at the last such base
and logs "Initializing Bitmap (<base> <size / 1024>KB)". The one tolerance
is the conformance test's: the top bootloader-reclaimable block one 64 KiB
step smaller or larger, with everything below it.

  kernel_lines.py --loader L --image KERNEL --module M --mem 256M
      --cmdline TEXT --reference FILE --workdir DIR
  kernel_lines.py --self-test
"""

import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare_reference as reference_map  # noqa: E402
qemu_session = reference_map.qemu_session

PAGE = 4096
LARGEST = re.compile(r"Largest free memory segment: (0x[0-9a-f]+) \((\d+)KB\)")
BITMAP = re.compile(r"Initializing Bitmap \((0x[0-9a-f]+) (\d+)KB\)")
# A line's address and its size in KB.
FIGURES = re.compile(r"(0x[0-9a-f]+)[ (]+(\d+)KB")
# What every recorded BIOS map gives whatever the kernel's size: the low run
# [0x52000, 0x9f000) first, and the bitmap's size from the map's total,
# which counts the 12 GiB reserved hole (0x3103d6400 bytes at 256M: 396 KB).
# The run from 1 MiB follows the kernel's size: 254848 KB at 256M less this
# kernel's file and image pages beyond the probe's (46 and 18 pages), less
# 64 KiB where the recorded top block was the smaller one (256M and 1G).
LOW_RUN_LINE = "Largest free memory segment: 0x0000000000052000 (308KB)"
BITMAP_KB = {"128M": 392, "256M": 396, "1G": 420, "4G": 516}


def kernel_sizes(path):
    """(file size, image span) of an ELF64 kernel: the span runs from the
    lowest to the end of the highest load segment, in whole pages."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise ValueError(f"{path} is not an ELF64 file")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    low, high = None, None
    for i in range(phnum):
        kind, _, _, vaddr, _, _, memsz, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if kind == 1 and memsz:
            low = vaddr if low is None else min(low, vaddr)
            high = vaddr + memsz if high is None else max(high, vaddr + memsz)
    if low is None:
        raise ValueError(f"{path} has no load segment")
    low -= low % PAGE
    return len(data), (high - low + PAGE - 1) // PAGE * PAGE


def kernel_rule(entries, total):
    """The lines the page-frame manager logs for a map and its total."""
    lines, base, size = [], 0, 0
    for entry_base, length, kind in entries:
        if kind == reference_map.USABLE and length > size:
            base, size = entry_base, length
            lines.append(f"Largest free memory segment: {base:#018x} ({length // 1024}KB)")
    bitmap = ((total >> 15) + PAGE - 1) & ~(PAGE - 1)
    lines.append(f"Initializing Bitmap ({base:#018x} {bitmap // 1024}KB)")
    return lines


def kernel_file_entry(report, entries):
    """The index of the entry holding the kernel file (its physical address
    is the direct-map one less the offset); None when no entry does."""
    try:
        physical = int(report["kernel_file.address"], 0) - int(report.get("hhdm.offset", "0xffff800000000000"), 0)
    except (KeyError, ValueError):
        return None
    return next((i for i, (base, length, _) in enumerate(entries) if base <= physical < base + length), None)


def expected_lines(report, file_size, image_span, steps=None):
    """{top-block step: the lines} for the reference map moved to this
    kernel's size, with and without the one step either way (or only
    `steps`). The block moved is the one holding the kernel file: under
    BIOS the top one, under UEFI the low block, the kernel right below it
    in both."""
    entries = reference_map.parse_map(report)
    file_growth = (reference_map.pages(str(file_size)) - reference_map.pages(report["kernel_file.size"])) * PAGE
    image_growth = (image_span - reference_map.pages(report["kernel.image_size"]) * PAGE)
    total = int(report["memmap.total"], 0)
    block = kernel_file_entry(report, entries)
    if steps is None:
        steps = (0, reference_map.TOP_BLOCK_STEP, -reference_map.TOP_BLOCK_STEP)
    return {step: kernel_rule(reference_map.expected_map(entries, file_growth, image_growth, step, block), total)
            for step in steps}


def near(got, want, tolerance):
    """Whether two lists of lines say the same but for each figure (an
    address, a size in KB) lying within `tolerance` bytes of the other's."""
    if len(got) != len(want):
        return False
    for a, b in zip(got, want):
        fa, fb = FIGURES.findall(a), FIGURES.findall(b)
        if FIGURES.sub("#", a) != FIGURES.sub("#", b) or len(fa) != len(fb):
            return False
        for (address_a, kb_a), (address_b, kb_b) in zip(fa, fb):
            if abs(int(address_a, 16) - int(address_b, 16)) > tolerance or abs(int(kb_a) - int(kb_b)) * 1024 > tolerance:
                return False
    return True


def transcript_lines(com1):
    out = []
    for line in com1.split("\n"):
        m = LARGEST.search(line) or BITMAP.search(line)
        if m:
            out.append(line[m.start():].rstrip("\r"))
    return out


def self_test():
    failed = 0
    entries = [(0x1000, 0x51000, 5), (0x52000, 0x4d000, 0), (0x9fc00, 0x400, 1), (0x100000, 0x1000, 0),
               (0x101000, 0x1000, 6), (0x102000, 0x2000000, 0), (0x2102000, 0x4e000, 5),
               (0x2150000, 0x1000, 6), (0x2151000, 0x10000, 5), (0x2161000, 0x12000, 6),
               (0x2173000, 0x58f000, 5), (0x2702000, 0x2000000, 0)]
    # Equal lengths: the first wins; a smaller one in between logs nothing.
    want = ["Largest free memory segment: 0x0000000000052000 (308KB)",
            "Largest free memory segment: 0x0000000000102000 (32768KB)",
            "Initializing Bitmap (0x0000000000102000 4KB)"]
    got = kernel_rule(entries, 0x4000000)
    if got != want:
        failed += 1
        print(f"FAIL: kernel rule gave {got}")
    report = {"memmap.count": str(len(entries)), "kernel_file.size": "4096", "kernel.image_size": "0x12000",
              "memmap.total": "0x4000000"}
    report.update({f"memmap[{i}]": reference_map.show_entry(e) for i, e in enumerate(entries)})
    # A kernel two pages bigger in its file and one in its image: the run
    # below the allocations loses three pages.
    lines = expected_lines(report, 4096 + 2 * PAGE, 0x13000)
    if lines[0][1] != "Largest free memory segment: 0x0000000000102000 (32756KB)" or \
            lines[reference_map.TOP_BLOCK_STEP][1] != "Largest free memory segment: 0x0000000000102000 (32820KB)":
        failed += 1
        print(f"FAIL: moved lines {lines}")
    com1 = ("DEBUG|x.cpp->Init:1: Largest free memory segment: 0x0000000000052000 (308KB)\r\n"
            "other\nTRACE|x.cpp->Init:2: Initializing Bitmap (0x0000000000100000 396KB)\n")
    if transcript_lines(com1) != [want[0], "Initializing Bitmap (0x0000000000100000 396KB)"]:
        failed += 1
        print(f"FAIL: transcript lines {transcript_lines(com1)}")
    # The block holding the kernel file, named: a UEFI map, whose last
    # reclaimable entry below 4 GiB is another one.
    uefi = [(0x100000, 0x800000, 0), (0x900000, 0x92e8000, 0), (0x9be8000, 0x4000, 5), (0x9bec000, 0x38000, 6),
            (0x9c24000, 0x451000, 5), (0xa075000, 0x1b20000, 0), (0xbb95000, 0x11000, 5), (0xbba6000, 0x24f2000, 0),
            (0xfe00000, 0xdb000, 5)]
    report = {"memmap.count": str(len(uefi)), "kernel_file.size": "4096", "kernel.image_size": "0x38000",
              "memmap.total": "0x10000000", "kernel_file.address": "0xffff800009c24000"}
    report.update({f"memmap[{i}]": reference_map.show_entry(e) for i, e in enumerate(uefi)})
    lines = expected_lines(report, 4096 + PAGE, 0x39000, (0,))[0]
    if lines[-2:] != ["Largest free memory segment: 0x0000000000900000 (150424KB)",
                      "Initializing Bitmap (0x0000000000900000 8KB)"]:
        failed += 1
        print(f"FAIL: UEFI lines {lines}")
    # Within the tolerance each figure may move; the wording and count may not.
    for got, ok in ((["Largest free memory segment: 0x0000000000901000 (150420KB)",
                      "Initializing Bitmap (0x0000000000901000 8KB)"], True),
                    (["Largest free memory segment: 0x0000000000a00000 (150424KB)",
                      "Initializing Bitmap (0x0000000000900000 8KB)"], False),
                    (["Largest free memory segment: 0x0000000000900000 (150424KB)"], False),
                    (["Largest free memory segment: 0x0000000000900000 (160424KB)",
                      "Initializing Bitmap (0x0000000000900000 8KB)"], False)):
        if near(got, lines[-2:], 0x10000) != ok:
            failed += 1
            print(f"FAIL: near {got} gave {not ok}")
    print(f"kernel_lines self-test: {failed} failed")
    return 1 if failed else 0


def main():
    ap = reference_map.boot_arguments(__doc__, "kernel lines", 60.0)
    ap.add_argument("--figures", action="store_true",
                    help="check the reference's figures that do not follow the kernel's size (SeaBIOS, default machine)")
    ap.add_argument("--tolerance", type=lambda t: int(t, 0), default=None,
                    help="each address and size within this many bytes, no top-block step (UEFI: OVMF's "
                         "allocations differ from boot to boot)")
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    reference_map.require(ap, args)
    try:
        with open(args.reference, encoding="utf-8") as f:
            report = reference_map.parse_report(f.read())
        file_size, image_span = kernel_sizes(args.image)
        expected = expected_lines(report, file_size, image_span, None if args.tolerance is None else (0,))
    except (OSError, ValueError, KeyError) as e:
        print(f"{args.name}: {e}")
        return 1
    for step, lines in expected.items() if args.figures else ():
        # The figures that do not follow the kernel's size.
        if lines[0] != LOW_RUN_LINE or not lines[-1].endswith(f" {BITMAP_KB[args.mem]}KB)"):
            print(f"{args.name}: FAILED: the reference map gives {lines}, not the low run's 308 KB "
                  f"and a {BITMAP_KB[args.mem]} KB bitmap")
            return 1

    booted = reference_map.boot(args)
    if not booted:
        return 1
    session, outcome = booted
    com1 = session.com1()
    got = transcript_lines(com1)
    print(f"{args.name}: kernel file {file_size} bytes, image {image_span:#x}; "
          f"the reference map implies (top block as recorded):")
    for line in expected[0]:
        print("  " + line)
    print(f"{args.name}: ours:")
    for line in got:
        print("  " + line)
    if outcome.kind != qemu_session.Outcome.HALTED:
        print(f"{args.name}: FAILED: the kernel did not halt")
        return 1
    if args.tolerance is not None:
        if near(got, expected[0], args.tolerance):
            print(f"{args.name}: passed (each figure within {args.tolerance:#x} bytes)")
            return 0
        print(f"{args.name}: FAILED: the lines differ from the reference's by more than {args.tolerance:#x} bytes")
        return 1
    for step, lines in expected.items():
        if got == lines:
            print(f"{args.name}: passed" + ("" if not step else
                  f" (the top block {abs(step):#x} {'smaller' if step > 0 else 'larger'} than recorded)"))
            return 0
    print(f"{args.name}: FAILED: the lines differ from the reference's with any top-block step")
    return 1


if __name__ == "__main__":
    sys.exit(main())
