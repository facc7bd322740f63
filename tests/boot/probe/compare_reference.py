#!/usr/bin/env python3
"""Boots the probe under our loader and compares its report, key by key,
with the report a real Limine 4.x bootloader's hand-over gave on the same
machine (the reference directory's bios-<mem>.report).

Every key must have the same value on both sides, except:
  - keys matched by a line of the differences file ("pattern | reason";
    '*' in a pattern stands for any text, everything else is literal);
  - memmap.usable, which must lie within 64 KiB of the reference's once the
    probe's own size is allowed for (its file and image, page for page).
Any other difference fails the run and names the key with both values. A
pattern that matches no key of either report is a stale line and fails too.

Under UEFI (--firmware uefi, against uefi-<mem>.report) the firmware's map
has a different number of entries from boot to boot, so --allocation-bound
compares the memory maps by address instead of by index (see compare_maps):
every range outside the bootloader's allocations (types 5 and 6) must have
the same type on both sides; inside them, both sides must hold memory the
bootloader could take (usable, 5 or 6); and every allocation piece of
either side must lie within the bound of one of the other's.

  compare_reference.py --loader L --image PROBE --module M --mem 128M
      --cmdline TEXT --reference FILE --differences FILE --workdir DIR
      [--firmware uefi --allocation-bound BYTES --usable-tolerance BYTES]
  compare_reference.py --self-test
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import qemu_session  # noqa: E402

USABLE_TOLERANCE = 64 * 1024
PAGE = 4096
# What the reference bootloader writes to port 0xE9: nothing (its terminal
# is drawn on the framebuffer). Compared as one more key.
TERMINAL_KEY = "port_e9"


def parse_report(text):
    """key -> value for every key=value line; later lines win."""
    report = {}
    for line in text.split("\n"):
        key, sep, value = line.rstrip("\r").partition("=")
        if sep and key and " " not in key:
            report[key] = value
    return report


def parse_differences(text, where):
    """[(pattern, reason, compiled)]; raises ValueError on a malformed line."""
    out = []
    for number, raw in enumerate(text.split("\n"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        pattern, sep, reason = (part.strip() for part in line.partition("|"))
        if not sep or not pattern or not reason:
            raise ValueError(f"{where}:{number}: expected 'pattern | reason', got {raw!r}")
        regex = re.compile("".join(".*" if c == "*" else re.escape(c) for c in pattern) + r"\Z")
        out.append((pattern, reason, regex))
    return out


def pages(size_text):
    return (int(size_text, 0) + PAGE - 1) // PAGE


def expected_usable(reference, ours):
    """The reference's usable total, moved by what the probe's own size
    takes: a bigger file or image leaves as many pages less."""
    usable = int(reference["memmap.usable"], 0)
    for key in ("kernel_file.size", "kernel.image_size"):
        if key in reference and key in ours:
            usable += (pages(reference[key]) - pages(ours[key])) * PAGE
    return usable


ALLOCATED = (5, 6)
TAKEABLE = (0, 5, 6)
RESERVED = 1
# OVMF's runtime services allocate a few pages of their own while the
# bootloader runs, so reserved pieces of at most this size appear among its
# allocations; within the allocation bound of one, the reference's count as
# allocations too.
FIRMWARE_PIECE = 64 * 1024


def memmap_entries(report):
    """[(base, end, type)] from the memmap[i] keys, in index order."""
    out = []
    i = 0
    while f"memmap[{i}]" in report:
        fields = dict(part.split("=", 1) for part in report[f"memmap[{i}]"].split())
        base, length = int(fields["base"], 0), int(fields["length"], 0)
        out.append((base, base + length, int(fields["type"], 0)))
        i += 1
    return out


def _distance(a, b):
    """Bytes between two ranges (0 when they touch or overlap)."""
    return max(0, max(a[0], b[0]) - min(a[1], b[1]))


def _type_at(entries, start, end):
    for base, top, kind in entries:
        if base <= start and end <= top:
            return kind
    return None


def compare_maps(reference, ours, bound):
    """Failure lines of the by-address comparison of two maps."""
    failures = []
    ref_alloc = [e for e in reference if e[2] in ALLOCATED]
    our_alloc = [e for e in ours if e[2] in ALLOCATED]
    firmware = [e for e in reference if e[2] == RESERVED and e[1] - e[0] <= FIRMWARE_PIECE
                and any(_distance(e, a) <= bound for a in ref_alloc)]
    zone = ref_alloc + our_alloc + firmware
    cuts = sorted({p for e in reference + ours for p in e[:2]})
    for start, end in zip(cuts, cuts[1:]):
        theirs, mine = _type_at(reference, start, end), _type_at(ours, start, end)
        in_zone = any(e[0] <= start and end <= e[1] for e in zone)
        where = f"memmap [{start:#x}, {end:#x})"
        if not in_zone and theirs != mine:
            failures.append(f"{where}: reference type {theirs}, ours type {mine} (outside the allocations)")
        elif in_zone and theirs != mine:
            ok_theirs = theirs in TAKEABLE or any(e[0] <= start and end <= e[1] for e in firmware)
            if not ok_theirs or mine not in TAKEABLE:
                failures.append(f"{where}: reference type {theirs}, ours type {mine} "
                                "(among the allocations, only usable, 5 and 6)")
    for side, pieces, others in (("ours", our_alloc, ref_alloc + firmware), ("reference", ref_alloc, our_alloc)):
        for piece in pieces:
            near = min((_distance(piece, o) for o in others), default=None)
            if near is None or near > bound:
                failures.append(f"memmap: {side} allocation [{piece[0]:#x}, {piece[1]:#x}) type {piece[2]} "
                                f"is not within {bound:#x} of one of the other side's")
    return failures


def compare(reference, ours, differences, usable_tolerance=USABLE_TOLERANCE, allocation_bound=None):
    """Returns (failures, excused) as lists of text lines."""
    failures, excused = [], []
    if allocation_bound is not None:
        failures += compare_maps(memmap_entries(reference), memmap_entries(ours), allocation_bound)
    used = set()
    for key in sorted(set(reference) | set(ours)):
        theirs, mine = reference.get(key), ours.get(key)
        if key == "memmap.usable" and theirs is not None and mine is not None:
            want = expected_usable(reference, ours)
            off = int(mine, 0) - want
            line = (f"memmap.usable: reference {theirs} (with this probe's size {want:#x}), "
                    f"ours {mine}: {off:+#x}")
            (excused if abs(off) <= usable_tolerance else failures).append(
                line + ("" if abs(off) <= usable_tolerance else f", more than {usable_tolerance:#x} apart"))
            continue
        match = next((d for d in differences if d[2].match(key)), None)
        if match:
            used.add(match[0])
        if theirs == mine:
            continue
        shown = (f"{key}: reference {'(missing)' if theirs is None else repr(theirs)}, "
                 f"ours {'(missing)' if mine is None else repr(mine)}")
        if match:
            excused.append(f"{shown} [{match[1]}]")
        else:
            failures.append(shown)
    for pattern, reason, _ in differences:
        if pattern not in used:
            failures.append(f"differences file: {pattern!r} ({reason}) matches no key of either report")
    return failures, excused


def self_test_maps():
    """The by-address map comparison on small maps: (name, ours, failure
    texts wanted); the reference is the same each time."""
    M = 0x100000
    ref = [(0x1000, 8 * M, 0), (8 * M, 9 * M, 3), (9 * M, 40 * M, 0), (40 * M, 41 * M, 5),
           (41 * M, 41 * M + 0x8000, 1), (41 * M + 0x8000, 60 * M, 0), (60 * M, 61 * M, 1)]
    cases = [
        ("same", ref, []),
        # the allocation moved within the bound, and the small runtime piece
        # beside the reference's is free memory in ours
        ("moved", [(0x1000, 8 * M, 0), (8 * M, 9 * M, 3), (9 * M, 30 * M, 0), (30 * M, 31 * M, 5),
                   (31 * M, 60 * M, 0), (60 * M, 61 * M, 1)], []),
        ("too far", [(0x1000, 8 * M, 0), (8 * M, 9 * M, 3), (9 * M, 12 * M, 0), (12 * M, 13 * M, 5),
                     (13 * M, 60 * M, 0), (60 * M, 61 * M, 1)],
         ["ours allocation [0xc00000", "reference allocation [0x2800000"]),
        # boot-services memory left reserved: free memory of the reference is reserved in ours
        ("reserved", [(0x1000, 8 * M, 0), (8 * M, 9 * M, 3), (9 * M, 20 * M, 1), (20 * M, 40 * M, 0),
                      (40 * M, 41 * M, 5), (41 * M, 60 * M, 0), (60 * M, 61 * M, 1)],
         ["[0x900000, 0x1400000): reference type 0, ours type 1"]),
        # ACPI NVS reported usable
        ("nvs usable", [(0x1000, 40 * M, 0), (40 * M, 41 * M, 5), (41 * M, 60 * M, 0), (60 * M, 61 * M, 1)],
         ["[0x800000, 0x900000): reference type 3, ours type 0"]),
        # an allocation out of memory that is not free on the other side
        ("allocation over reserved", [(0x1000, 8 * M, 0), (8 * M, 9 * M, 3), (9 * M, 40 * M, 0), (40 * M, 41 * M, 5),
                                      (41 * M, 60 * M, 0), (60 * M, 61 * M, 5)],
         ["[0x3c00000, 0x3d00000): reference type 1, ours type 5", "ours allocation [0x3c00000"]),
    ]
    failed = 0
    for name, ours, want in cases:
        failures = compare_maps(ref, ours, 16 * M)
        ok = len(failures) == len(want) and all(any(w in f for f in failures) for w in want)
        if not ok:
            failed += 1
            print(f"FAIL: maps {name}: {failures}, wanted {want}")
    return failed


def self_test():
    diffs = parse_differences("# c\nbootloader.* | name\nmemmap[*] | entries\nx.y | gone\nkernel_file.size | build\n", "case")
    ref = {"a": "1", "bootloader.name": "Limine", "memmap[0]": "base=0x1000", "memmap.usable": "0x10000",
           "kernel_file.size": "4096", "gone": "1"}
    cases = [
        # (ours, failing keys expected)
        ({**ref, "bootloader.name": "KernelLoader", "x.y": "1"}, []),
        ({**ref, "a": "2", "x.y": "1"}, ["a:"]),
        ({**ref, "x.y": "1", "new": "1"}, ["new:"]),                        # only ours
        ({k: v for k, v in ref.items() if k != "a"} | {"x.y": "1"}, ["a:"]),  # only theirs
        ({**ref, "x.y": "1", "memmap.usable": "0x20000"}, []),                # within 64 KiB
        ({**ref, "x.y": "1", "memmap.usable": "0x21000"}, ["memmap.usable"]),
        # a file bigger by one page leaves one page less: still exact
        ({**ref, "x.y": "1", "kernel_file.size": "4097", "memmap.usable": "0x1f000"}, []),
        ({**ref, "x.y": "1", "memmap[0]": "base=0x2000", "memmap[9]": "x"}, []),
        ({**ref, "memmap.x": "1"}, ["memmap.x:", "'x.y'"]),                 # '[' is literal; stale line
    ]
    failed = 0
    for ours, want in cases:
        failures, _ = compare(ref, ours, diffs)
        ok = len(failures) == len(want) and all(any(w in f for f in failures) for w in want)
        if not ok:
            failed += 1
            print(f"FAIL: {ours} -> {failures}, wanted {want}")
    for bad in ("a.b", "a.b |", "| why"):
        try:
            parse_differences(bad, "case")
            failed += 1
            print(f"FAIL: {bad!r} was accepted")
        except ValueError:
            pass
    failed += self_test_maps()
    print(f"compare_reference self-test: {failed} failed")
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--name", default="reference comparison")
    ap.add_argument("--loader")
    ap.add_argument("--image")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--mem")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--reference")
    ap.add_argument("--differences")
    ap.add_argument("--workdir")
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--firmware", choices=qemu_session.FIRMWARES, default="bios")
    ap.add_argument("--allocation-bound", type=lambda t: int(t, 0), default=None,
                    help="compare the memory maps by address, allocations within this many bytes")
    ap.add_argument("--usable-tolerance", type=lambda t: int(t, 0), default=USABLE_TOLERANCE)
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    for required in ("loader", "image", "mem", "reference", "differences", "workdir"):
        if not getattr(args, required):
            ap.error(f"--{required} is needed")
    if not os.path.isfile(args.reference):
        print(f"{args.name}: no reference report at {args.reference}: the recorded reports "
              "(../shared/limine-4x-reference next to the repository) are needed; "
              "configure with -DLIMINE_REFERENCE_DIR=<dir> to point elsewhere")
        return 1
    try:
        with open(args.differences, encoding="utf-8") as f:
            differences = parse_differences(f.read(), args.differences)
        with open(args.reference, encoding="utf-8") as f:
            reference = parse_report(f.read())
    except (OSError, ValueError) as e:
        print(f"{args.name}: {e}")
        return 1

    session = qemu_session.QemuSession(args.workdir, args.loader, args.image, args.module,
                                       mem=args.mem, cmdline=args.cmdline, firmware=args.firmware)
    try:
        with session:
            outcome = session.wait(timeout=args.timeout)
    except (RuntimeError, OSError) as e:
        print(f"{args.name}: FAILED: {e}")
        return 1
    com1 = session.com1()
    if args.firmware == "uefi":
        # As in the recorded reports: OVMF's terminal codes are not the probe's.
        com1 = qemu_session.drop_screen_control(com1)
    print(f"{args.name}: {outcome.describe()}")
    ours = parse_report(com1)
    if outcome.kind != qemu_session.Outcome.HALTED or ours.get("probe") != "done":
        print(f"{args.name}: FAILED: the probe did not finish its report")
        print(com1[-4000:])
        return 1
    reference[TERMINAL_KEY] = ""
    ours[TERMINAL_KEY] = session.e9()

    failures, excused = compare(reference, ours, differences, args.usable_tolerance, args.allocation_bound)
    print(f"{args.name}: {len(reference)} reference keys, {len(ours)} of ours, "
          f"{len(excused)} expected differences:")
    for line in excused:
        print("  " + line)
    if failures:
        print(f"{args.name}: FAILED: {len(failures)} unexpected differences:")
        for line in failures:
            print("  " + line)
        return 1
    print(f"{args.name}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
