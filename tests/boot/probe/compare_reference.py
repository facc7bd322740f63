#!/usr/bin/env python3
"""Boots the probe under our loader and compares its report, key by key,
with the report a real Limine 4.x bootloader's hand-over gave on the same
machine (the reference directory's bios-<mem>.report).

Every key must have the same value on both sides, except:
  - keys matched by a line of the differences file ("pattern | reason";
    '*' in a pattern stands for any text, everything else is literal);
  - the memory map (memmap[i]) and memmap.usable, which are compared once
    the probe's own size is allowed for, page for page: a bigger kernel file
    grows the top bootloader-reclaimable block downwards, a bigger image the
    kernel's entry, and everything below them moves down as far. Then every
    entry must be equal (count, order, type, base, length), with one
    tolerance: the top block may be one 64 KiB step smaller or larger, as
    one common shift of it and every entry below it down to the usable run
    (the reference bootloader's own variation between boots);
  - the framebuffer's video modes (a --modes file, framebuffer.mode[i]):
    the count and every recorded mode must match; ours may list more modes
    than were recorded.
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
      --cmdline TEXT --reference FILE [--modes FILE] --differences FILE
      --workdir DIR [--firmware uefi --allocation-bound BYTES --usable-tolerance BYTES]
  compare_reference.py --self-test
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import qemu_session  # noqa: E402

PAGE = 4096
# The one tolerance of the memory map: the top bootloader-reclaimable block
# of a Limine 4.x bootloader varies by this much between boots.
TOP_BLOCK_STEP = 0x10000
FOUR_GIB = 1 << 32
RECLAIMABLE, KERNEL_AND_MODULES, USABLE = 5, 6, 0
MAP_ENTRY = re.compile(r"base=(0x[0-9a-f]+) length=(0x[0-9a-f]+) type=(\d+)\Z")
MAP_KEY = re.compile(r"memmap\[\d+\]\Z")
MODE_KEY = re.compile(r"framebuffer\.mode\[(\d+)\]")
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


def growth(reference, ours, key):
    """How many bytes more of whole pages ours takes for key's size."""
    if key in reference and key in ours:
        return (pages(ours[key]) - pages(reference[key])) * PAGE
    return 0


def expected_usable(reference, ours):
    """The reference's usable total, moved by what the probe's own size
    takes: a bigger file or image leaves as many pages less."""
    return (int(reference["memmap.usable"], 0) - growth(reference, ours, "kernel_file.size")
            - growth(reference, ours, "kernel.image_size"))


def parse_map(report):
    """[(base, length, type)] of memmap[0..count-1]; None without a map.
    Raises ValueError on a missing or malformed entry."""
    if "memmap.count" not in report:
        return None
    entries = []
    for i in range(int(report["memmap.count"], 0)):
        m = MAP_ENTRY.match(report.get(f"memmap[{i}]", ""))
        if not m:
            raise ValueError(f"memmap[{i}] is missing or malformed: {report.get(f'memmap[{i}]')!r}")
        entries.append((int(m[1], 16), int(m[2], 16), int(m[3])))
    return entries


def expected_map(entries, file_growth, image_growth, step, top=None):
    """The reference's map as it would be with our probe's file and image
    sizes and the top block `step` bytes smaller. The top block is the last
    bootloader-reclaimable entry below 4 GiB (it holds the kernel file at its
    bottom), or the entry `top`; the kernel's entry lies right below it, then
    the rest of the bootloader's allocations down to the usable run they
    were taken from."""
    if top is None:
        top = max((i for i, e in enumerate(entries) if e[2] == RECLAIMABLE and e[0] < FOUR_GIB), default=None)
    if top is None or top < 2 or entries[top - 1][2] != KERNEL_AND_MODULES:
        raise ValueError("the reference map has no kernel entry below a top bootloader-reclaimable block")
    run = max((i for i in range(top - 1) if entries[i][2] == USABLE), default=None)
    if run is None:
        raise ValueError("the reference map has no usable run below its top block")
    out = list(entries)
    base, length, kind = entries[top]
    out[top] = (base - file_growth + step, length + file_growth - step, kind)
    moved = step - file_growth - image_growth
    base, length, kind = entries[top - 1]
    out[top - 1] = (base + moved, length + image_growth, kind)
    for i in range(run + 1, top - 1):
        out[i] = (entries[i][0] + moved, entries[i][1], entries[i][2])
    base, length, kind = entries[run]
    out[run] = (base, length + moved, kind)
    return out


def show_entry(entry):
    return "(none)" if entry is None else f"base={entry[0]:#x} length={entry[1]:#x} type={entry[2]}"


def compare_map(reference, ours):
    """Returns (failures, excused, step): step is the top block's shift that
    made the maps equal (0 or one step either way), None when none did."""
    try:
        theirs, mine = parse_map(reference), parse_map(ours)
        if theirs is None or mine is None:
            return ([] if theirs is None and mine is None else
                    [f"memmap: the {'reference' if theirs is None else 'our'} report has no memory map"]), [], None
        file_growth = growth(reference, ours, "kernel_file.size")
        image_growth = growth(reference, ours, "kernel.image_size")
        candidates = [(step, expected_map(theirs, file_growth, image_growth, step))
                      for step in (0, TOP_BLOCK_STEP, -TOP_BLOCK_STEP)]
    except ValueError as e:
        return [f"memmap: {e}"], [], None
    sizes = f"(kernel file {file_growth:+#x}, image {image_growth:+#x} against the reference's probe)"
    for step, want in candidates:
        if want == mine:
            if step == 0:
                return [], [f"memmap: all {len(mine)} entries equal {sizes}"], 0
            return [], [f"memmap: all {len(mine)} entries equal with the top block {abs(step):#x} "
                        f"{'smaller' if step > 0 else 'larger'} than the reference's {sizes}"], step
    want = candidates[0][1]
    failures = [f"memmap: {len(mine)} entries, the reference {len(want)}; with this probe's size {sizes} "
                f"and no top-block step these differ:"]
    for i in range(max(len(want), len(mine))):
        a = want[i] if i < len(want) else None
        b = mine[i] if i < len(mine) else None
        if a != b:
            failures.append(f"  memmap[{i}]: expected {show_entry(a)}, ours {show_entry(b)}")
    return failures, [], None


# A later series (5.x on) under SeaBIOS: its top block (the page tables and
# the responses made last) and the usable hole below it vary between boots,
# and every entry below them moves with them. Ours may hold up to this much
# more in its top block and this much less in the hole, never less or more:
# the kernel gets no more memory from us than from any boot recorded.
LATER_TOP_BLOCK_RANGE = 0x23000
LATER_HOLE_RANGE = 0x2000


def compare_map_later(reference, ours):
    """compare_map's answer for a later series' map: the same entries, type
    for type; outside the bootloader's allocations (from the main usable run
    up to the top block) equal; inside them every length equal but the top
    block's, the hole's below it (within the ranges), the kernel file's and
    the kernel's (by the probe's own size), each entry where the ones above
    it put it."""
    try:
        theirs, mine = parse_map(reference), parse_map(ours)
        if theirs is None or mine is None:
            return ([] if theirs is None and mine is None else
                    [f"memmap: the {'reference' if theirs is None else 'our'} report has no memory map"]), [], None
        top = max((i for i, e in enumerate(theirs) if e[2] == RECLAIMABLE and e[0] < FOUR_GIB), default=None)
        low = [(e[1], i) for i, e in enumerate(theirs) if e[2] == USABLE and e[0] < FOUR_GIB]
        if top is None or not low:
            raise ValueError("the reference map has no top bootloader-reclaimable block over a usable run")
        run = max(low)[1]
        file_at = int(reference["kernel_file.address"], 16) - int(reference["hhdm.offset"], 16)
        kernel_at = int(reference["kernel.start.physical"], 16)
    except (ValueError, KeyError) as e:
        return [f"memmap: {e}"], [], None
    if len(mine) != len(theirs) or any(a[2] != b[2] for a, b in zip(theirs, mine)):
        return ([f"memmap: {len(mine)} entries, the reference {len(theirs)}; the types differ:"] +
                [f"  memmap[{i}]: expected {show_entry(a)}, ours {show_entry(b)}"
                 for i, (a, b) in enumerate(zip(theirs, mine)) if a != b]), [], None
    growths = {"file": growth(reference, ours, "kernel_file.size"), "image": growth(reference, ours, "kernel.image_size")}
    failures = []
    # Where the hole is none, the kernel file's block is part of the top block.
    top_holds_file = theirs[top][0] <= file_at < theirs[top][0] + theirs[top][1]
    top_growth = mine[top][1] - theirs[top][1] - (growths["file"] if top_holds_file else 0)
    if not 0 <= top_growth <= LATER_TOP_BLOCK_RANGE:
        failures.append(f"  memmap[{top}] (the top block): {mine[top][1]:#x} long, the reference {theirs[top][1]:#x}: "
                        f"not 0 to {LATER_TOP_BLOCK_RANGE:#x} more")
    want = list(theirs)
    end = theirs[top][0] + theirs[top][1]
    for i in range(top, run, -1):
        base, length, kind = theirs[i]
        if i == top:
            length = mine[i][1]
        elif i == top - 1 and kind == USABLE:
            if not -LATER_HOLE_RANGE <= mine[i][1] - length <= 0:
                failures.append(f"  memmap[{i}] (the hole below the top block): {mine[i][1]:#x} long, the reference "
                                f"{length:#x}: not 0 to {LATER_HOLE_RANGE:#x} less")
            length = mine[i][1]
        elif base <= file_at < base + length:
            length += growths["file"]
        elif base <= kernel_at < base + length:
            length += growths["image"]
        gap = (theirs[i + 1][0] - (theirs[i][0] + theirs[i][1])) if i < top else 0
        end -= gap
        want[i] = (end - length, length, kind)
        end -= length
    want[run] = (theirs[run][0], end - theirs[run][0] - (theirs[run + 1][0] - theirs[run][0] - theirs[run][1]), USABLE)
    failures += [f"  memmap[{i}]: expected {show_entry(a)}, ours {show_entry(b)}"
                 for i, (a, b) in enumerate(zip(want, mine)) if a != b]
    sizes = (f"(kernel file {growths['file']:+#x}, image {growths['image']:+#x} against the reference's probe; "
             f"top block {top_growth:+#x}, hole {mine[top - 1][1] - theirs[top - 1][1]:+#x})")
    if failures:
        return [f"memmap: {len(mine)} entries, with this probe's size {sizes} these differ:"] + failures, [], None
    return [], [f"memmap: all {len(mine)} entries equal {sizes}"], -top_growth


ALLOCATED = (RECLAIMABLE, KERNEL_AND_MODULES)
TAKEABLE = (USABLE, RECLAIMABLE, KERNEL_AND_MODULES)
RESERVED = 1
# OVMF's runtime services allocate a few pages of their own while the
# bootloader runs, so reserved pieces of at most this size appear among its
# allocations; within the allocation bound of one, the reference's count as
# allocations too.
FIRMWARE_PIECE = 64 * 1024


def memmap_entries(report):
    """[(base, end, type)] of the report's map, in index order."""
    return [(base, base + length, kind) for base, length, kind in parse_map(report) or []]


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


def compare(reference, ours, differences, usable_tolerance=0, allocation_bound=None, later=False, absent=()):
    """Returns (failures, excused) as lists of text lines. A differences
    pattern starting with one of `absent` may match no key: the machine
    has no such response (no display: no terminal, no framebuffer)."""
    if allocation_bound is None:
        failures, excused, step = (compare_map_later if later else compare_map)(reference, ours)
    else:
        excused, step = [], None
        try:
            failures = compare_maps(memmap_entries(reference), memmap_entries(ours), allocation_bound)
        except ValueError as e:
            failures = [f"memmap: {e}"]
    recorded_modes = {int(m[1]) for m in (MODE_KEY.match(k) for k in reference) if m}
    used = set()
    for key in sorted(set(reference) | set(ours)):
        theirs, mine = reference.get(key), ours.get(key)
        if MAP_KEY.match(key):
            continue
        mode = MODE_KEY.match(key)
        if mode and theirs is None and recorded_modes and int(mode[1]) > max(recorded_modes):
            continue  # past the modes that were recorded; the count is compared
        if key == "memmap.usable" and theirs is not None and mine is not None:
            # The map's own step, or without an equal map either step.
            allowed = ((0, TOP_BLOCK_STEP, -TOP_BLOCK_STEP) if not later else ()) if step is None else (step,)
            want = expected_usable(reference, ours)
            off = int(mine, 0) - want
            line = (f"memmap.usable: reference {theirs} (with this probe's size {want:#x}), "
                    f"ours {mine}: {off:+#x}")
            if allocation_bound is None:
                (excused if off in allowed else failures).append(
                    line + ("" if off in allowed else ", not the top block's step"))
            else:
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
        if pattern not in used and not pattern.startswith(tuple(absent)):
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


def self_test_later():
    """The later series' map comparison on a map of their shape: (name, our
    entries or a change to the reference's, failure texts wanted)."""
    low = [(0x1000, 0x50000, 5), (0x51000, 0x4e000, 0), (0x9fc00, 0x400, 1), (0xf0000, 0x10000, 1)]
    zone = [0x6000, 0x1000, 0x1000, 0x2000, 0xd000, 0x38000, 0x36000, 0x3000, 0xb8000]
    kinds = [5, 6, 5, 0, 5, 6, 5, 0, 5]

    def build(lengths, top=0xffe0000, kinds=kinds):
        out, end = [], top
        for length, kind in reversed(list(zip(lengths, kinds))):
            out.insert(0, (end - length, length, kind))
            end -= length
        return low + [(0x100000, end - 0x100000, 0)] + out + [(0xffe0000, 0x20000, 1), (0xfd000000, 0x3e8000, 7)]

    def report(entries, **more):
        out = {"kernel_file.address": hex(0xffff800000000000 + entries[11][0]), "hhdm.offset": "0xffff800000000000",
               "kernel.start.physical": hex(entries[10][0]), "kernel_file.size": "196440",
               "kernel.image_size": "0x38000", "memmap.count": str(len(entries)),
               "memmap.usable": hex(sum(e[1] for e in entries if e[2] == USABLE))}
        out.update({f"memmap[{i}]": show_entry(e) for i, e in enumerate(entries)})
        out.update(more)
        return out

    def changed(**lengths):
        names = ["below", "module", "page", "gap", "responses", "kernel", "file", "hole", "top"]
        return build([lengths.get(n, zone[i]) for i, n in enumerate(names)])

    def merged(top):
        """No hole: the kernel file's block at the top block's foot, one entry."""
        return build(zone[:6] + [top], kinds=kinds[:6] + [5])

    ref = report(build(zone))
    merged_ref = report(merged(0x36000 + 0xb8000))
    cases = [
        ("same", report(build(zone)), []),
        ("top block larger, all below moved", report(changed(top=0xc8000)), []),
        ("top block by the whole range", report(changed(top=0xb8000 + LATER_TOP_BLOCK_RANGE)), []),
        ("top block beyond the range", report(changed(top=0xb9000 + LATER_TOP_BLOCK_RANGE)), ["the top block"]),
        ("top block smaller", report(changed(top=0xa8000)), ["the top block"]),
        ("hole smaller", report(changed(hole=0x1000)), []),
        ("hole larger", report(changed(hole=0x4000)), ["the hole"]),
        ("a bigger probe file", report(changed(file=0x37000), **{"kernel_file.size": "200000"}), []),
        ("a bigger file than the probe's", report(changed(file=0x37000)), ["memmap[11]"]),
        ("responses block larger", report(changed(responses=0xe000)), ["memmap[9]"]),
        # no hole: the kernel file's block is the top block's foot, and grows it
        ("a bigger probe file in the top block", report(merged(0x37000 + 0xb8000), **{"kernel_file.size": "200000"}),
         [], merged_ref),
        ("a bigger top block with the file", report(merged(0x36000 + 0xc8000)), [], merged_ref),
        ("a smaller top block with the file", report(merged(0x36000 + 0xa8000)), ["the top block"], merged_ref),
        ("an entry that did not move", report([*changed(top=0xc8000)[:6], build(zone)[6], *changed(top=0xc8000)[7:]]),
         ["memmap[6]"]),
        ("a type changed", report([*build(zone)[:6], (build(zone)[6][0], 0x1000, 5), *build(zone)[7:]]),
         ["memmap[6]"]),
        ("an entry less", report(build(zone)[:-1]), ["entries, the reference"]),
        ("usable not as the map says", {**report(changed(top=0xc8000)), "memmap.usable": ref["memmap.usable"]},
         ["memmap.usable"]),
    ]
    placement = parse_differences("kernel.start.physical | placement\nkernel_file.address | placement\n"
                                  "kernel_file.size | build\n", "later")
    failed = 0
    for name, ours, want, *against in cases:
        failures, _ = compare(against[0] if against else ref, ours, placement, later=True)
        ok = bool(failures) == bool(want) and all(any(w in f for f in failures) for w in want)
        if not ok:
            failed += 1
            print(f"FAIL: later {name}: {failures}, wanted {want}")
    return failed


def self_test():
    diffs = parse_differences("# c\nbootloader.* | name\nx.y | gone\nkernel_file.size | build\n"
                              "kernel.image_size | build\nframebuffer[0].modes | placement\n", "case")
    # A map of the reference bootloader's shape: low entries, the usable
    # run, then its allocations (reclaimable, module, kernel, top block).
    top_map = [(0x1000, 0x51000, 5), (0x52000, 0x4d000, 0), (0x100000, 0xf8e0000, 0), (0xf9e0000, 0x4e000, 5),
               (0xfa2e000, 0x1000, 6), (0xfa2f000, 0x10000, 5), (0xfa3f000, 0x12000, 6),
               (0xfa51000, 0x58f000, 5), (0xffe0000, 0x20000, 1), (0xfd00000000, 0x300000000, 1)]

    def with_map(report, entries):
        out = {k: v for k, v in report.items() if not MAP_KEY.match(k)}
        out["memmap.count"] = str(len(entries))
        for i, entry in enumerate(entries):
            out[f"memmap[{i}]"] = show_entry(entry)
        out["memmap.usable"] = hex(sum(e[1] for e in entries if e[2] == USABLE))
        return out

    def moved(entries, changes):
        out = list(entries)
        for i, (dbase, dlength) in changes.items():
            out[i] = (out[i][0] + dbase, out[i][1] + dlength, out[i][2])
        return out

    ref = with_map({"a": "1", "bootloader.name": "Limine", "kernel_file.size": "4096", "kernel.image_size": "0x12000",
                    "gone": "1", "framebuffer[0].mode_count": "3", "framebuffer[0].modes": "0x1",
                    "framebuffer.mode[0]": "320", "framebuffer.mode[1]": "640"}, top_map)
    base = {**ref, "x.y": "1", "framebuffer[0].modes": "0x2", "framebuffer.mode[2]": "800"}
    step = TOP_BLOCK_STEP
    # The top block one step larger: it and everything below move down as one.
    larger = moved(top_map, {2: (0, -step), 3: (-step, 0), 4: (-step, 0), 5: (-step, 0), 6: (-step, 0),
                             7: (-step, step)})
    # A probe file one page bigger and an image two pages bigger.
    bigger = moved(top_map, {2: (0, -0x3000), 3: (-0x3000, 0), 4: (-0x3000, 0), 5: (-0x3000, 0),
                             6: (-0x3000, 0x2000), 7: (-0x1000, 0x1000)})
    cases = [
        # (ours, failing keys expected)
        ({**base, "bootloader.name": "KernelLoader"}, []),
        ({**base, "a": "2"}, ["a:"]),
        ({**base, "new": "1"}, ["new:"]),                                     # only ours
        ({k: v for k, v in base.items() if k != "a"}, ["a:"]),                # only theirs
        ({**base, "framebuffer.mode[1]": "641"}, ["framebuffer.mode[1]:"]),   # a recorded mode differs
        ({**base, "framebuffer[0].mode_count": "4"}, ["mode_count"]),
        (with_map(base, larger), []),                                         # one step: tolerated
        (with_map(base, moved(top_map, {2: (0, step), 3: (step, 0), 4: (step, 0), 5: (step, 0),
                                        6: (step, 0), 7: (step, -step)})), []),
        (with_map(base, moved(larger, {2: (0, -step), 3: (-step, 0), 4: (-step, 0), 5: (-step, 0),
                                       6: (-step, 0), 7: (-step, step)})), ["memmap[2]", "memmap[7]"]),  # two steps
        # one step of the top block that the entries below do not follow
        (with_map(base, moved(top_map, {7: (step, -step), 2: (0, step)})), ["memmap[7]"]),
        (with_map(base, moved(top_map, {5: (0, 0x1000), 2: (0, -0x1000), 3: (-0x1000, 0)})), ["memmap[5]"]),
        (with_map(base, top_map[:-1]), ["memmap[9]", "the reference 10"]),           # an entry less
        (with_map(base, moved(top_map, {4: (0, 0)})[:4] + [(0xfa2e000, 0x1000, 5)] + top_map[5:]), ["memmap[4]"]),
        # the probe's own size is allowed for, page for page
        (with_map({**base, "kernel_file.size": "4097", "kernel.image_size": "0x14000"}, bigger), []),
        (with_map({**base, "kernel_file.size": "4097"}, bigger), ["memmap[6]"]),
        # the usable total follows the map's own step, nothing else
        ({**with_map(base, larger), "memmap.usable": hex(int(ref["memmap.usable"], 16))}, ["memmap.usable"]),
        ({**ref, "memmap.x": "1"}, ["memmap.x:", "'x.y'"]),                 # '[' is literal; stale line
    ]
    failed = 0
    # A response the machine lacks excuses its lines, and only those.
    failures, _ = compare(ref, ref, diffs, absent=("x.",))
    if failures:
        failed += 1
        print(f"FAIL: absent x.: {failures}")
    failures, _ = compare(ref, ref, diffs, absent=("y.",))
    if not any("'x.y'" in f for f in failures):
        failed += 1
        print(f"FAIL: absent y. excused x.y: {failures}")
    for ours, want in cases:
        failures, _ = compare(ref, ours, diffs)
        ok = bool(failures) == bool(want) and all(any(w in f for f in failures) for w in want)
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
    failed += self_test_later()
    print(f"compare_reference self-test: {failed} failed")
    return 1 if failed else 0


def boot_arguments(doc, name, timeout):
    """The options of a test that boots an image under our loader and holds
    it to a reference report."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--name", default=name)
    ap.add_argument("--loader")
    ap.add_argument("--image")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--mem")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--loader-options", default="", help="the loader's options (series=N, ...)")
    ap.add_argument("--reference")
    ap.add_argument("--workdir")
    ap.add_argument("--timeout", type=float, default=timeout)
    ap.add_argument("--firmware", choices=qemu_session.FIRMWARES, default="bios")
    ap.add_argument("--ovmf", choices=qemu_session.OVMF_AS, default="flash",
                    help="OVMF as its set was recorded: as flash or as -bios")
    ap.add_argument("--machine", default=None, help="QEMU's machine type")
    ap.add_argument("--qemu-arg", action="append", default=[], help="one argument for QEMU as it is")
    return ap


def require(ap, args, *more):
    for required in ("loader", "image", "mem", "reference", "workdir") + more:
        if not getattr(args, required):
            ap.error(f"--{required} is needed")


def boot(args):
    """Boots the image once: (session, outcome), or None after saying why."""
    session = qemu_session.QemuSession(args.workdir, args.loader, args.image, args.module,
                                       mem=args.mem, cmdline=args.cmdline, loader_options=args.loader_options,
                                       firmware=args.firmware, ovmf_as=args.ovmf, machine=args.machine,
                                       qemu_args=args.qemu_arg)
    try:
        with session:
            outcome = session.wait(timeout=args.timeout)
    except (RuntimeError, OSError) as e:
        print(f"{args.name}: FAILED: {e}")
        return None
    print(f"{args.name}: {outcome.describe()}")
    return session, outcome


def main():
    ap = boot_arguments(__doc__, "reference comparison", 30.0)
    ap.add_argument("--modes", help="the framebuffer's recorded video modes (<firmware>-<mem>.modes)")
    ap.add_argument("--differences", action="append", default=[],
                    help="a differences file; each one given is read")
    ap.add_argument("--series", type=int, default=4,
                    help="the bootloader series the reference was recorded under (its map's shape)")
    ap.add_argument("--allocation-bound", type=lambda t: int(t, 0), default=None,
                    help="compare the memory maps by address, allocations within this many bytes")
    ap.add_argument("--usable-tolerance", type=lambda t: int(t, 0), default=0,
                    help="with --allocation-bound: how far memmap.usable may be off")
    ap.add_argument("--absent", action="append", default=[],
                    help="a key prefix of responses the machine lacks: differences lines for it may match nothing")
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    require(ap, args, "differences")
    if not os.path.isfile(args.reference):
        print(f"{args.name}: no reference report at {args.reference}: the recorded reports "
              "(../shared/limine-4x-reference next to the repository) are needed; "
              "configure with -DLIMINE_REFERENCE_DIR=<dir> to point elsewhere")
        return 1
    try:
        differences = []
        for path in args.differences:
            with open(path, encoding="utf-8") as f:
                differences += parse_differences(f.read(), path)
        with open(args.reference, encoding="utf-8") as f:
            reference = parse_report(f.read())
        if args.modes:
            with open(args.modes, encoding="utf-8") as f:
                reference.update(parse_report(f.read()))
    except (OSError, ValueError) as e:
        print(f"{args.name}: {e}")
        return 1

    booted = boot(args)
    if not booted:
        return 1
    session, outcome = booted
    com1 = session.com1()
    if args.firmware == "uefi":
        # As in the recorded reports: OVMF's terminal codes are not the probe's.
        com1 = qemu_session.drop_screen_control(com1)
    ours = parse_report(com1)
    if outcome.kind != qemu_session.Outcome.HALTED or ours.get("probe") != "done":
        print(f"{args.name}: FAILED: the probe did not finish its report")
        print(com1[-4000:])
        return 1
    reference[TERMINAL_KEY] = ""
    ours[TERMINAL_KEY] = session.e9()

    failures, excused = compare(reference, ours, differences, args.usable_tolerance, args.allocation_bound,
                                later=args.series > 4, absent=args.absent)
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
