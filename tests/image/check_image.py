#!/usr/bin/env python3
"""Checks a linked kernel image: ELF kind and entry, the link layout and its
boundary symbols, segment permissions, the absence of floating-point and
vector instructions, stack canaries in every function of ours, where the
guard, the constructor table and the exception tables live, that no
test-only hook is linked in, (with --requests) the order and place of the
bootloader's request objects, and (with --calls) that a function really
calls the ones it must.

Reads the image with readelf, nm and objdump only. Prints one line per check
and exits non-zero when any check fails.
"""
import argparse
import re
import subprocess
import sys

KERNEL_BASE = 0xFFFFFFFF80000000
PAGE = 0x1000
BOUNDARIES = ["_kernel_start", "_kernel_text_end", "_kernel_data_end", "_kernel_rodata_end", "_kernel_end"]
# The segments in link order: permissions and the boundaries that enclose
# them. The zero-filled data holds .bss and then the stacks, each in a
# segment of its own.
STACKS = ["startup", "entry", "double_fault", "nmi", "machine_check"]
SEGMENTS = [("R E", "_kernel_start", "_kernel_text_end"),
            ("RW", "_kernel_text_end", "_kernel_data_end"),
            ("R", "_kernel_data_end", "_kernel_rodata_end"),
            ("RW", "_kernel_rodata_end", "_kernel_end")] + \
           [("RW", "_kernel_rodata_end", "_kernel_end")] * len(STACKS)
GUARD = "__stack_chk_guard"
# Built without the protector: they run when a frame is already corrupt, or
# before the guard has its value.
UNPROTECTED = {"__stack_chk_fail", "__chk_fail", "__construct_stk_chk_guard", "stack_guard_start"}
# Never return, so they may carry no comparison.
NEVER_RETURNING_ENTRIES = {"kernel_entry", "init_limine"}
# Hooks only host tests may call (their build defines them, tests/host); in
# the image one would let code change what the kernel fixes at start-up.
TEST_ONLY = re.compile(r"ForTesting|ReadStatistics")
# The vectors for which the CPU pushes an error code (the processor's own
# list, kept apart from the kernel's so that either can be caught wrong).
ERROR_CODE_VECTORS = {8, 10, 11, 12, 13, 14, 17, 21, 29, 30}
STRING_ROUTINES = ["memcpy", "memset", "memmove", "memcmp", "strlen", "strcmp", "strncmp", "strcpy",
                   "strncpy", "strcat", "strstr", "isdigit", "isspace", "isempty"]

INSTRUCTION_PREFIXES = {"lock", "rep", "repz", "repe", "repnz", "repne", "data16", "data32", "addr32",
                        "cs", "ds", "es", "fs", "gs", "ss", "notrack", "bnd", "xacquire", "xrelease"}
VECTOR_REGISTER = re.compile(r"%(x|y|z)?mm\d|%st\b|%st\(")
# SSE/AVX forms: the packed and scalar arithmetic, conversions and moves (all
# of which also name a vector register), and the control-state instructions
# that name none.
SSE_MNEMONIC = re.compile(
    r"^v?(ldmxcsr|stmxcsr|emms|femms|maskmovq|movntq|pshufw|"
    r"(add|sub|mul|div|sqrt|max|min|cmp\w*|and|andn|or|xor|mov|movnt|rcp|rsqrt|shuf|unpck[hl]|"
    r"round|blend\w*|dp|h(add|sub))(ss|sd|ps|pd)|"
    r"cvt\w+|u?comis[sd]|movdq[au]|movq2dq|movdq2q|p[a-z]+|movmsk\w+)$")


class Image:
    def __init__(self, path, readelf, nm, objdump):
        self.path = path
        self.readelf, self.nm, self.objdump = readelf, nm, objdump
        self.header = self.run(readelf, "-hW")
        self.sections = self.parse_sections(self.run(readelf, "-SW"))
        self.segments = self.parse_segments(self.run(readelf, "-lW"))
        self.symbols = self.parse_symbols(self.run(readelf, "-sW"))
        self.functions = self.parse_functions()
        self.disassembly = self.parse_disassembly(self.run(objdump, "-d", "--no-show-raw-insn", "-w"))

    def run(self, tool, *args):
        result = subprocess.run([tool, *args, self.path], capture_output=True, text=True)
        if result.returncode != 0:
            raise SystemExit(f"{tool} {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    @staticmethod
    def parse_sections(text):
        sections = {}
        for m in re.finditer(r"\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{16})\s+([0-9a-f]+)\s+([0-9a-f]+)", text):
            sections[m.group(1)] = {"type": m.group(2), "addr": int(m.group(3), 16), "size": int(m.group(5), 16)}
        return sections

    @staticmethod
    def parse_segments(text):
        segments = []
        for line in text.splitlines():
            fields = line.split()
            if not fields or fields[0] != "LOAD":
                continue
            # LOAD offset vaddr paddr filesz memsz flags... align
            vaddr, memsz = int(fields[2], 16), int(fields[5], 16)
            flags = " ".join(fields[6:-1])
            segments.append({"vaddr": vaddr, "memsz": memsz, "flags": flags})
        return segments

    @staticmethod
    def parse_symbols(text):
        symbols = []
        for line in text.splitlines():
            fields = line.split()
            if len(fields) < 8 or not fields[0].endswith(":") or not re.fullmatch(r"[0-9a-f]{16}", fields[1]):
                continue
            name = fields[7]
            # A file-local C++ name sits inside _ZL<length><name>, a function's
            # followed by its parameter types.
            local = re.match(r"^_ZL(\d+)(\w+)$", name)
            if local and len(local.group(2)) >= int(local.group(1)):
                name = local.group(2)[:int(local.group(1))]
            symbols.append({"value": int(fields[1], 16), "size": int(fields[2], 0), "type": fields[3],
                            "bind": fields[4], "ndx": fields[6], "name": name})
        return symbols

    def parse_functions(self):
        functions, seen = [], set()
        for sym in self.symbols:
            # A .cold fragment is part of its parent function, whose canary covers it.
            if ".cold" in sym["name"]:
                continue
            if sym["type"] == "FUNC" and sym["size"] > 0 and sym["value"] not in seen:
                seen.add(sym["value"])
                functions.append(sym)
        return functions

    @staticmethod
    def parse_disassembly(text):
        """(address, mnemonic, operands, whole line) of every instruction."""
        instructions = []
        for line in text.splitlines():
            m = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
            if not m:
                continue
            words = m.group(2).split()
            while words and (words[0] in INSTRUCTION_PREFIXES or words[0].startswith("rex")):
                words = words[1:]
            if not words:
                continue
            instructions.append((int(m.group(1), 16), words[0], " ".join(words[1:]), m.group(2)))
        return instructions

    def symbol(self, name):
        for sym in self.symbols:
            if sym["name"] == name:
                return sym
        return None

    def section_of(self, sym):
        if not sym["ndx"].isdigit():
            return None
        for name, section in self.sections.items():
            if section["addr"] <= sym["value"] < section["addr"] + max(section["size"], 1):
                return name
        return None

    def bytes_at(self, sym, size=None):
        """The initial bytes of an object (its symbol's size, or `size`), from
        its section's hex dump."""
        section = self.section_of(sym)
        if section is None or self.sections[section]["type"] == "NOBITS":
            return None
        data = {}
        for m in re.finditer(r"^\s+0x([0-9a-f]+) ((?:[0-9a-f]{2,8} ){1,4})", self.run(self.readelf, "-x", section), re.M):
            raw = bytes.fromhex(m.group(2).replace(" ", ""))
            base = int(m.group(1), 16)
            for i, b in enumerate(raw):
                data[base + i] = b
        try:
            return bytes(data[sym["value"] + i] for i in range(sym["size"] if size is None else size))
        except KeyError:
            return None

    def instructions_of(self, function):
        start, end = function["value"], function["value"] + function["size"]
        return [i for i in self.disassembly if start <= i[0] < end]


class Checker:
    def __init__(self):
        self.failures = 0
        self.failed = set()

    def check(self, name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""))
        if not ok:
            self.failures += 1
            self.failed.add(name)


def own_functions(image, source_root):
    """Functions whose code comes from this project (libgcc's carries no canary)."""
    if not source_root:
        return image.functions
    located = {}
    for line in image.run(image.nm, "-l", "--defined-only").splitlines():
        m = re.match(r"^([0-9a-f]{16}) [tTwW] (\S+)\s+(\S+):\d+$", line)
        if m:
            located[int(m.group(1), 16)] = m.group(3)
    root = source_root.rstrip("/") + "/"
    # With -fmacro-prefix-map the debug info keeps absolute paths, but a
    # relative one is ours as well.
    return [f for f in image.functions
            if f["value"] in located and (located[f["value"]].startswith(root) or not located[f["value"]].startswith("/"))]


def check_elf(image, c):
    h = image.header
    c.check("ELF64", re.search(r"Class:\s+ELF64", h) is not None)
    c.check("x86-64", re.search(r"Machine:\s+Advanced Micro Devices X86-64", h) is not None)
    c.check("executable", re.search(r"Type:\s+EXEC", h) is not None)
    entry = re.search(r"Entry point address:\s+0x([0-9a-f]+)", h)
    kernel_entry = image.symbol("kernel_entry")
    c.check("entry is kernel_entry",
            entry is not None and kernel_entry is not None and int(entry.group(1), 16) == kernel_entry["value"],
            f"entry {entry.group(1) if entry else '?'}, kernel_entry "
            f"{hex(kernel_entry['value']) if kernel_entry else 'missing'}")


def check_layout(image, c):
    values = []
    for name in BOUNDARIES:
        sym = image.symbol(name)
        c.check(f"{name} defined", sym is not None)
        if sym is None:
            return
        values.append(sym["value"])
        c.check(f"{name} page-aligned", sym["value"] % PAGE == 0, hex(sym["value"]))
    c.check("_kernel_start at the link address", values[0] == KERNEL_BASE, hex(values[0]))
    c.check("boundaries ascending", all(a <= b for a, b in zip(values, values[1:])) and values[0] < values[1],
            " ".join(hex(v) for v in values))

    loads = image.segments
    c.check(f"{len(SEGMENTS)} loaded segments", len(loads) == len(SEGMENTS),
            f"{len(loads)}: {[s['flags'] for s in loads]}")
    if len(loads) != len(SEGMENTS):
        return
    bounds = dict(zip(BOUNDARIES, values))
    for seg, (flags, lo, hi) in zip(sorted(loads, key=lambda s: s["vaddr"]), SEGMENTS):
        c.check(f"segment at {hex(seg['vaddr'])} is {flags}", seg["flags"] == flags, seg["flags"])
        c.check(f"segment at {hex(seg['vaddr'])} lies in [{lo}, {hi})",
                bounds[lo] <= seg["vaddr"] and seg["vaddr"] + seg["memsz"] <= bounds[hi],
                f"{hex(seg['vaddr'])}+{hex(seg['memsz'])} vs [{hex(bounds[lo])}, {hex(bounds[hi])})")
    c.check("segments in link order", [s["vaddr"] for s in loads] == sorted(s["vaddr"] for s in loads))
    check_stacks(image, c, loads)


def check_stacks(image, c, loads):
    """Each stack: a guard page that no segment covers (a bootloader maps
    whole segments, so only a gap stays unmapped), right below storage that
    one segment of its own covers, and a 16-byte aligned top 16 bytes below
    the storage's end; the 16 bytes below every guard page lie in a segment
    and belong to no stack."""
    def covered(address):
        return [s for s in loads if s["vaddr"] <= address < s["vaddr"] + s["memsz"]]

    tops = []
    for name in STACKS:
        syms = [image.symbol(f"_{name}_stack_{part}") for part in ("guard", "bottom", "top")]
        c.check(f"{name} stack: guard, bottom and top defined", all(syms))
        if not all(syms):
            continue
        guard, bottom, top = (s["value"] for s in syms)
        c.check(f"{name} stack: a page-aligned guard page right below it", guard % PAGE == 0 and bottom == guard + PAGE,
                f"guard {guard:#x}, bottom {bottom:#x}")
        c.check(f"{name} stack: no segment covers its guard page",
                not any(s["vaddr"] < guard + PAGE and guard < s["vaddr"] + s["memsz"] for s in loads),
                ", ".join(hex(s["vaddr"]) for s in covered(guard)))
        own = covered(bottom)
        c.check(f"{name} stack: one segment holds its storage and nothing else",
                len(own) == 1 and own[0]["vaddr"] == bottom and own[0]["memsz"] == top + 16 - bottom,
                f"storage [{bottom:#x}, {top + 16:#x})")
        c.check(f"{name} stack: top 16-byte aligned, inside its storage", top % 16 == 0 and bottom < top, hex(top))
        c.check(f"{name} stack: the 16 bytes below its guard page are loaded", len(covered(guard - 16)) == 1)
        tops.append((name, bottom, top))
    for name, _, top in tops:
        inside = [other for other, bottom, other_top in tops if other != name and bottom <= top + 8 < other_top + 16]
        c.check(f"{name} stack: the 16 bytes above its top belong to no other stack", not inside, ", ".join(inside))


def check_no_vector_code(image, c):
    bad = []
    for address, mnemonic, operands, line in image.disassembly:
        if mnemonic.startswith("f") or VECTOR_REGISTER.search(operands) or SSE_MNEMONIC.match(mnemonic):
            # Not vector code: the fences, the plain prefetch hint and
            # "push/pop" of general registers.
            if mnemonic in ("lfence", "mfence", "sfence", "pause", "prefetcht0", "prefetcht1", "prefetcht2",
                            "prefetchnta", "prefetchw", "popcnt") or mnemonic.startswith(("push", "pop")):
                continue
            bad.append(f"{address:x}: {line.strip()}")
    c.check("no x87, MMX or SSE instruction", not bad, "; ".join(bad[:5]) + (" ..." if len(bad) > 5 else ""))


def check_canaries(image, c, source_root):
    guard = image.symbol(GUARD)
    c.check(f"{GUARD} defined", guard is not None)
    if guard is None:
        return
    c.check(f"{GUARD} is 8 bytes", guard["size"] == 8, str(guard["size"]))
    section = image.section_of(guard)
    c.check(f"{GUARD} lies in .bss", section == ".bss", str(section))
    c.check(".bss is zero-filled", image.sections.get(".bss", {}).get("type") == "NOBITS")

    guard_ref = re.compile(rf"<{GUARD}>|\b{guard['value']:x}\b|0x{guard['value']:x}\b")
    fail = image.symbol("__stack_chk_fail")
    fail_ref = re.compile(rf"<__stack_chk_fail>|\b{fail['value']:x}\b") if fail else None

    unprotected, uncompared = [], []
    own = own_functions(image, source_root)
    # None found would pass every check below without looking at anything.
    c.check("functions of ours found", bool(own))
    for function in own:
        name = function["name"]
        code = image.instructions_of(function)
        refs = sum(1 for i in code if guard_ref.search(i[3]))
        if name in UNPROTECTED:
            calls_fail = fail_ref is not None and any(
                i[1] in ("call", "jmp") and fail_ref.search(i[2]) for i in code)
            c.check(f"{name} is built without the protector", not calls_fail)
            continue
        if name in NEVER_RETURNING_ENTRIES:
            continue
        # A function that can leave (ret, or a jump out of its own range)
        # must read the guard twice: the copy on entry and the comparison.
        start, end = function["value"], function["value"] + function["size"]
        leaves = any(i[1].startswith("ret") for i in code) or any(
            i[1] == "jmp" and re.match(r"^([0-9a-f]+)\b", i[2]) and
            not start <= int(re.match(r"^([0-9a-f]+)", i[2]).group(1), 16) < end for i in code)
        if refs == 0:
            unprotected.append(name)
        elif leaves and refs < 2:
            uncompared.append(name)
    c.check("every function copies the guard", not unprotected, ", ".join(unprotected[:10]))
    c.check("every returning function compares against the guard", not uncompared, ", ".join(uncompared[:10]))


def check_guard_start(image, c):
    """The hand-off gives the guard its start value before it calls anything
    that could compare a canary."""
    entry, start = image.symbol("init_limine"), image.symbol("stack_guard_start")
    if entry is None:
        return
    calls = [i for i in image.instructions_of(entry) if i[1] == "call"]
    first = calls[0][2] if calls else "none"
    c.check("init_limine calls stack_guard_start first",
            start is not None and re.match(rf"^{start['value']:x}\b", first) is not None, f"first call: {first}")


def check_sections(image, c):
    c.check("no .eh_frame", not any(n.startswith(".eh_frame") for n in image.sections), ", ".join(image.sections))
    table = image.sections.get(".gcc_except_table")
    if table and table["size"] > 0:
        ro = [s for s in image.segments if s["flags"] == "R"]
        c.check(".gcc_except_table in the read-only segment",
                any(s["vaddr"] <= table["addr"] and table["addr"] + table["size"] <= s["vaddr"] + s["memsz"]
                    for s in ro), hex(table["addr"]))

    # The guard's constructor comes first in the constructor table.
    ctor = image.symbol("__construct_stk_chk_guard")
    init = image.sections.get(".init_array")
    if ctor and init and init["size"] >= 8:
        dump = image.run(image.readelf, "-x", ".init_array")
        words = re.findall(r"^\s+0x[0-9a-f]+ ((?:[0-9a-f]{8} ?){1,4})", dump, re.M)
        raw = bytes.fromhex("".join(w.replace(" ", "") for w in words))
        first = int.from_bytes(raw[:8], "little")
        c.check("__construct_stk_chk_guard is the first static constructor", first == ctor["value"],
                f"first entry {first:x}, constructor {ctor['value']:x}")
    else:
        c.check("__construct_stk_chk_guard is in the constructor table", False,
                "no constructor symbol" if not ctor else "no .init_array")


def published_request_ids(source_root):
    """Request name (EntryPointRequest) -> the four identifier words our
    protocol header publishes for it."""
    with open(f"{source_root.rstrip('/')}/include/boot/protocols/limine.hpp", encoding="utf-8") as f:
        header = f.read()
    magic = [int(re.search(rf"#define LIMINE_COMMON_MAGIC_{i} (0x[0-9a-f]+)", header).group(1), 16) for i in (0, 1)]
    ids = {}
    for m in re.finditer(r"#define LIMINE_(\w+)_REQUEST \{ LIMINE_COMMON_MAGIC, (0x[0-9a-f]+), (0x[0-9a-f]+) \}", header):
        name = "".join(word.capitalize() for word in m.group(1).split("_")) + "Request"
        ids[name] = magic + [int(m.group(2), 16), int(m.group(3), 16)]
    return ids


def check_request_contents(image, c, found, source_root):
    """What the bootloader matches a request by, as the image carries it:
    the published identifier, revision 0 and a null response."""
    ids = published_request_ids(source_root)
    for sym in found:
        name = sym["name"]
        raw = image.bytes_at(sym)
        if raw is None or len(raw) < 48:
            c.check(f"{name} carries its identifier, revision 0 and no response", False,
                    "no initial bytes of 48 or more")
            continue
        words = [int.from_bytes(raw[i:i + 8], "little") for i in range(0, 48, 8)]
        faults = []
        if words[:4] != ids.get(name):
            faults.append("identifier " + " ".join(hex(w) for w in words[:4]))
        if words[4] != 0:
            faults.append(f"revision {words[4]}")
        if words[5] != 0:
            faults.append(f"response {words[5]:#x}")
        c.check(f"{name} carries its identifier, revision 0 and no response", not faults, ", ".join(faults))


def check_requests(image, c, order, source_root):
    """The bootloader's requests: each one named, in this order, the first at
    the very start of the writable data, where the linker script keeps them."""
    found = sorted((s for s in image.symbols if s["type"] == "OBJECT" and s["name"].endswith("Request")),
                   key=lambda s: s["value"])
    names = [s["name"] for s in found]
    c.check("the requests in this order: " + " ".join(order), names == order, "found " + " ".join(names))
    check_request_contents(image, c, found, source_root)
    start = image.symbol("_kernel_text_end")
    first = found[0]["value"] if found else None
    c.check("the first request opens the writable data", start is not None and first == start["value"],
            f"first request at {first if first is None else hex(first)}, data at "
            f"{hex(start['value']) if start else None}")


def check_base_revision(image, c, revision, source_root):
    """The base-revision tag: the protocol header's two words and the
    revision asked for, 8-byte aligned, in data that is loaded and writable
    (the bootloader answers in its third word)."""
    name = f"the base-revision tag asks for revision {revision}"
    with open(f"{source_root.rstrip('/')}/include/boot/protocols/limine.hpp", encoding="utf-8") as f:
        header = f.read()
    magic = [int(re.search(rf"#define LIMINE_BASE_REVISION_MAGIC_{i} (0x[0-9a-f]+)", header).group(1), 16)
             for i in (0, 1)]
    sym = image.symbol("BaseRevision")
    if sym is None:
        c.check(name, False, "no BaseRevision object")
        return
    raw = image.bytes_at(sym, 24)
    words = [int.from_bytes(raw[i:i + 8], "little") for i in range(0, 24, 8)] if raw else None
    writable = any(seg["vaddr"] <= sym["value"] < seg["vaddr"] + seg["memsz"] and "W" in seg["flags"]
                   for seg in image.segments)
    faults = []
    if words != magic + [revision]:
        faults.append("words " + (" ".join(hex(w) for w in words) if words else "not in the file"))
    if sym["value"] % 8:
        faults.append(f"at {sym['value']:#x}, not 8-byte aligned")
    if not writable:
        faults.append("not in a writable loaded segment")
    c.check(name, not faults, ", ".join(faults))


def check_exception_stubs(image, c):
    """Each IDT entry stub is where the entry table says, and pushes a 0 in
    place of an error code exactly for the vectors whose code the CPU does
    not push, then its vector: a wrong list shifts every saved register."""
    table = image.symbol("exception_entry_table")
    if table is None:
        return
    raw = image.bytes_at(table, 32 * 8)
    c.check("exception_entry_table holds 32 entries", raw is not None)
    if raw is None:
        return
    wrong = []
    for vector in range(32):
        stub = image.symbol(f"exception_stub_{vector}")
        entry = int.from_bytes(raw[vector * 8:vector * 8 + 8], "little")
        if stub is None or stub["value"] != entry:
            wrong.append(f"{vector}: table entry {entry:#x} is no exception_stub_{vector}")
            continue
        pushes = []
        for instruction in (i for i in image.disassembly if i[0] >= entry):
            if not instruction[1].startswith("push"):
                break
            pushes.append(instruction[2])
        want = ([] if vector in ERROR_CODE_VECTORS else ["$0x0"]) + [f"${vector:#x}"]
        if pushes != want:
            wrong.append(f"{vector}: pushes {' '.join(pushes) or 'nothing'}")
    c.check("each exception stub pushes a 0 exactly where the CPU pushes no error code", not wrong,
            "; ".join(wrong[:5]))


def check_no_test_hooks(image, c):
    found = sorted({s["name"] for s in image.symbols if TEST_ONLY.search(s["name"])})
    c.check("no test-only function in the image", not found, ", ".join(found))


def check_string_routines(image, c):
    for name in STRING_ROUTINES:
        sym = image.symbol(name)
        if sym is None or sym["type"] != "FUNC":
            c.check(f"{name} defined", False)
            continue
        own = re.compile(rf"^{sym['value']:x}\b")
        self_calls = [i for i in image.instructions_of(sym) if i[1] in ("call", "jmp") and own.match(i[2])]
        c.check(f"{name} does not call itself", not self_calls, "; ".join(i[3] for i in self_calls))


def check_calls(image, c, caller, callees):
    """The caller's own code calls each callee: a call the compiler dropped
    (a new paired with its delete and both removed, say) shows here."""
    function = image.symbol(caller)
    for callee in callees:
        target = image.symbol(callee)
        name = f"{caller} calls {callee}"
        if function is None or target is None:
            c.check(name, False, f"{caller if function is None else callee} is not in the image")
            continue
        address = re.compile(rf"^{target['value']:x}\b")
        c.check(name, any(i[1] in ("call", "jmp") and address.match(i[2]) for i in image.instructions_of(function)))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("image")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--source-root", default="", help="only functions built from here need a canary")
    parser.add_argument("--no-string-routines", action="store_true", help="the image has no string routines")
    parser.add_argument("--requests", default="", metavar="NAMES",
                        help="the bootloader request objects the image must carry, in order "
                             "(needs --source-root, for the identifiers)")
    parser.add_argument("--base-revision", type=int, metavar="N",
                        help="the image must carry a base-revision tag asking for N (needs --source-root)")
    parser.add_argument("--calls", action="append", default=[], metavar="CALLER:CALLEE,...",
                        help="the caller (a symbol name) must call each callee from its own code")
    parser.add_argument("--expect-fail", action="append", default=[], metavar="CHECK",
                        help="succeed only if this check fails (for an image broken on purpose)")
    args = parser.parse_args()
    if (args.requests or args.base_revision is not None) and not args.source_root:
        parser.error("--requests and --base-revision need --source-root")

    image = Image(args.image, args.readelf, args.nm, args.objdump)
    c = Checker()
    check_elf(image, c)
    check_layout(image, c)
    check_no_vector_code(image, c)
    check_canaries(image, c, args.source_root)
    check_guard_start(image, c)
    check_sections(image, c)
    check_exception_stubs(image, c)
    check_no_test_hooks(image, c)
    if not args.no_string_routines:
        check_string_routines(image, c)
    if args.requests:
        check_requests(image, c, args.requests.split(), args.source_root)
    if args.base_revision is not None:
        check_base_revision(image, c, args.base_revision, args.source_root)
    for entry in args.calls:
        caller, _, callees = entry.partition(":")
        check_calls(image, c, caller, callees.split(","))
    if args.expect_fail:
        missed = [name for name in args.expect_fail if name not in c.failed]
        for name in missed:
            print(f"expected to fail but did not: {name}")
        return 1 if missed else 0
    print(f"{c.failures} check(s) failed" if c.failures else "all checks passed")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
