#!/usr/bin/env python3
"""Checks what the run tools say about a boot: the outcome read from small
transcripts of each of the kernel's ends, the phase times from stamped
lines, the note on a command line, the colour of level words, a
firmware's screen-control codes kept out of the outcome, and the
verdict and exit status for a halt, a reset, QEMU's own failure and a
time-out (a stand-in session), and a real reset under QEMU."""

import io
import os
import socket
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import boot_outcome  # noqa: E402
import qemu_session  # noqa: E402

TESTS = ["Single Page Request Test", "Multiple Page Request Test", "Multiple Fixed Malloc Test",
         "Multiple Dynamic Malloc Test", "New/Delete Test", "New/Delete Fixed Array Test",
         "New/Delete Dynamic Array Test"]
START = [
    "INFO |arch/amd64/Limine.cpp->init_limine:70: Bootloader: KernelLoader 0.1",
    "TRACE|core/Memory/Memory.cpp->InitializeMemoryManagement:70: Initializing Virtual Memory Manager",
    "TRACE|core/Memory/Memory.cpp->InitializeMemoryManagement:119: Applying new page table from address 0x14a000",
]
MORTAR = ["TRACE|core/Memory/Memory.cpp->InitializeMemoryManagement:140: MortarV1 Allocator initialized (0x1)"]
HELLO = ["TRACE|Kernel.cpp->kernel_entry:178: Hello, World!"]


def trace(text):
    return f"TRACE|Kernel.cpp->do_mem_test:80: {text}"


def passes(count, tests_in_last=7):
    """`count` whole passes, then one more with `tests_in_last` tests begun
    (its last begun test without its result line) when that is below 7."""
    lines = []
    for p in range(count):
        lines.append(trace(f"---------------[TEST {p}]---------------"))
        for name in TESTS:
            lines += [trace(name), trace(" Result:\t\t1-[0x1000]; 2-[0x1000]")]
    if tests_in_last < 7:
        lines.append(trace(f"---------------[TEST {count}]---------------"))
        for name in TESTS[:tests_in_last]:
            lines += [trace(name), trace(" Result:\t\t1-[0x1000]; 2-[0x1000]")]
        lines.pop()
    return lines


FAILED = ("ERROR|Kernel.cpp->do_mem_test:117: Kernel.cpp:117: test failed: 0x32db000 != 0x32de000 "
          "(EXPECTED != ACTUAL)")
NULL = "ERROR|Kernel.cpp->do_mem_test:117: Kernel.cpp:117: test failed: null probe"
OOM = ["FIXME|core/Memory/PhysicalMemoryManager.cpp->SwapPage:116: 0x0000000308000000",
       "ERROR|core/Memory/PhysicalMemoryManager.cpp->RequestPage:300: Out of memory! (Free: 0MB; Used: 8MB; Reserved: 1MB)"]
PF = ["ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:182: CPU exception 14 #PF (page fault) at "
      "0xffffffff80008f51 <case_null_write+0x21>, error code 0x2 (not present, write, supervisor)",
      "ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:186: CR2 0x0000000000000000"]
# The three endings that have no Error line of their own at the start: the
# fixed line of a fault inside a report (after the report's first lines, or
# after the first byte of a line the fault cut off); an NMI's report, whose
# mnemonic has no '#'; a report glued onto a cut line.
FALLBACK = ["ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:192: CPU exception 6 #UD (invalid opcode) at "
            "0xffffffff8000c46b <case_wild_table_entry+0x6b>",
            "ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:202: CR2 0x0000000000000000",
            "CPU exception inside the exception report: vector 14 at 0xffffffff8000354f, CR2 0xffff807ff0000008; "
            "first vector 6 at 0xffffffff8000c46b, CR2 0x0000000000000000; halting."]
FALLBACK_FIRST_BYTE = ["TE", "CPU exception inside the exception report: vector 14 at 0xffffffff8000bf35, CR2 "
                       "0x0000000000000000; first vector 14 at 0xffffffff8000bf35, CR2 0x0000000000000000; halting."]
NMI_DURING = ["E", "NMI during the exception report: vector 2 at 0xffffffff8000be31, CR2 0x0000000000000000; "
              "first vector 6 at 0xffffffff8000c0a1, CR2 0x0000000000000000; halting."]
NMI = ["ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:192: CPU exception 2 NMI (non-maskable interrupt) "
       "at 0xffffffff8000c0e9 <case_wait_on_guard+0x29>",
       "ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:202: CR2 0x0000000000000000"]
GLUED = ["TRACE|tests/boot/images/Exceptions.cpp->case_wait_mid_line:230: half a lineERROR|arch/amd64/"
         "ExceptionReport.cpp->WriteExceptionReport:192: CPU exception 2 NMI (non-maskable interrupt) at "
         "0xffffffff8000c12e <case_wait_mid_line+0x4e>",
         "ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:202: CR2 0x0000000000000000"]
UD = ["ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:176: CPU exception 6 #UD (invalid opcode) at "
      "0x0000000000001234 ?"]
# A call through a null pointer: no function holds the faulting address, the
# return address on the stack names the caller.
NULL_CALL = ["ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:198: CPU exception 14 #PF (page fault) at "
             "0x0000000000000000 <unknown>, error code 0x10 (not present, read, supervisor, instruction fetch)",
             "ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:202: CR2 0x0000000000000000",
             "ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:216: Backtrace:",
             "ERROR|arch/amd64/ExceptionReport.cpp->WriteExceptionReport:229:   0xffffffff8000c7d3 "
             "<case_null_call+0x23> (return address at RSP)"]

# (transcript lines, command line, outcome)
CASES = [
    (START + MORTAR + HELLO + passes(16), "mortarv1", "self-test: 16 of 16 passes (mortarv1)"),
    # The allocator's own line wins over a command line that does not say it.
    (START + MORTAR + HELLO + passes(16), None, "self-test: 16 of 16 passes (mortarv1)"),
    (START + HELLO + passes(16), "x liballoc11", "self-test: 16 of 16 passes (liballoc11)"),
    (START + HELLO + passes(0, 3) + [trace(" Result:\t\t1-[0x32db000]; 2-[0x32de000]"), FAILED], "",
     "self-test stopped in pass 0, test 3: 0x32db000 != 0x32de000 (whole-page heap; this test fails by design)"),
    (START + MORTAR + HELLO + passes(4, 5) + [trace(" Result:\t\t1-[0x32db000]; 2-[0x32de000]"), FAILED],
     "mortarv1", "self-test stopped in pass 4, test 5: 0x32db000 != 0x32de000 (mortarv1)"),
    (START + HELLO + passes(2, 6) + [NULL], "liballoc11",
     "self-test stopped in pass 2, test 6: null probe (liballoc11)"),
    (START + HELLO + passes(0, 3) + OOM, "", "out of memory in pass 0, test 3 (whole-page heap; this test fails "
                                              "by design)"),
    (START + MORTAR + HELLO + passes(2, 4) + OOM, "", "out of memory in pass 2, test 4 (mortarv1)"),
    (START[:2] + OOM, "", "out of memory while the kernel's page tables were built"),
    (START + OOM, "", "out of memory before the self-test"),
    (START + HELLO + PF, "", "CPU exception 14 #PF in case_null_write"),
    (START + UD, "", "CPU exception 6 #UD at 0x0000000000001234"),
    (START + NULL_CALL, "", "CPU exception 14 #PF at 0x0000000000000000, called from case_null_call"),
    (START + NULL_CALL[:2], "", "CPU exception 14 #PF at 0x0000000000000000"),
    (START + HELLO + FALLBACK, "",
     "CPU exception 6 at 0xffffffff8000c46b, then CPU exception 14 at 0xffffffff8000354f in its report"),
    (START + FALLBACK_FIRST_BYTE, "",
     "CPU exception 14 at 0xffffffff8000bf35, then CPU exception 14 at 0xffffffff8000bf35 in its report"),
    (START + NMI_DURING, "", "CPU exception 6 at 0xffffffff8000c0a1, then NMI 2 at 0xffffffff8000be31 in its report"),
    # The fixed line as an older kernel wrote it, without the first fault.
    (START + ["TE", "CPU exception inside the exception report: vector 14 at 0xffffffff8000bf35; halting."], "",
     "CPU exception 14 at 0xffffffff8000bf35 inside the exception report"),
    (START + HELLO + NMI, "", "CPU exception 2 NMI in case_wait_on_guard"),
    (START + HELLO + GLUED, "", "CPU exception 2 NMI in case_wait_mid_line"),
    (["ERROR|arch/amd64/Limine.cpp->init_limine:92: No memory map available [0x0;0]"], "",
     "the hand-off refused the boot: No memory map available"),
    (["loader: kernel file is not an ELF file (bad magic)"], "",
     "the loader refused the boot: kernel file is not an ELF file (bad magic)"),
    # Under UEFI the refusal comes through the firmware's console, then its
    # boot manager says the loader failed.
    (["loader: kernel file is not an ELF file (bad magic)\r", "returning to the firmware in 0 s\r",
      'BdsDxe: failed to start Boot0002 "UEFI QEMU HARDDISK QM00001 " from PciRoot(0x0)/Pci(0x1,0x1)/'
      'Ata(Primary,Master,0x0): Load Error\r'], "",
     "the loader refused the boot: kernel file is not an ELF file (bad magic); it returned to the firmware"),
    (["ERROR|core/StackGuard.cpp->__stack_chk_fail:34: Stack smashing detected!"], "",
     "stopped: Stack smashing detected!"),
    # Only the first Error counts: the report's later lines are no new end.
    (START + HELLO + PF + [NULL], "", "CPU exception 14 #PF in case_null_write"),
    (["probe=done", ""], None, "halted before any self-test"),
    (START + HELLO + passes(3, 2), "mortarv1", "halted in pass 3, test 2 of the self-test"),
]

NOTES = [
    ("mortarv1", None),
    ("liballoc11", None),
    ("quiet mortarv1x", None),           # the kernel finds a keyword inside a word
    ("MortarV1", 'the command line "MortarV1" names no heap back-end'),
    ("", "the command line is empty: it names no heap back-end"),
    ("liballoc", 'the command line "liballoc" names no heap back-end'),
]


def check_outcomes(failures):
    for lines, cmdline, want in CASES:
        got = boot_outcome.read("\n".join(lines) + "\n", cmdline).line()
        if got != want:
            failures.append(f"outcome of {lines[-1]!r} with {cmdline!r}: {got!r}, not {want!r}")
    for cmdline, want in NOTES:
        note = boot_outcome.backend_note(cmdline)
        if (note is None) != (want is None) or (want and not note.startswith(want)):
            failures.append(f"note for {cmdline!r}: {note!r}")


def check_phases(failures):
    # Stamps by hand: QEMU's start at 0, the tables from 0.5 to 2.0, the
    # self-test from 2.25 to its last line at 3.0.
    text = START + MORTAR + HELLO + passes(16)
    stamps = {START[1]: 0.5, START[2]: 2.0, passes(16)[0]: 2.25}
    lines, now = [], 0.0
    for t in text:
        now = stamps.get(t, now)
        lines.append(qemu_session.StampedLine(now, None, t))
    lines[-1] = qemu_session.StampedLine(3.0, None, lines[-1].text)
    got = boot_outcome.read(lines, "mortarv1").line()
    want = "self-test: 16 of 16 passes (mortarv1); start-up 0.50 s, page tables 1.50 s, self-test 0.75 s"
    if got != want:
        failures.append(f"phases: {got!r}, not {want!r}")
    got = boot_outcome.read([qemu_session.StampedLine(0.4, None, START[1])] +
                            [qemu_session.StampedLine(0.9, None, l) for l in OOM], "").line()
    if got != "out of memory while the kernel's page tables were built; start-up 0.40 s":
        failures.append(f"phases of a run that ended in its tables: {got!r}")


class Tty(io.StringIO):
    def isatty(self):
        return True


def check_colour(failures):
    line = "ERROR|a.cpp->f:1: x ERROR|y"
    shown = qemu_session.colour_level(line)
    if shown != "\x1b[1;31mERROR\x1b[0m|a.cpp->f:1: x ERROR|y":
        failures.append(f"coloured Error line: {shown!r}")
    if "\x1b[33mWARN \x1b[0m|" not in qemu_session.colour_level("WARN |a->f:1: w"):
        failures.append("a Warning line's level word is not yellow")
    for plain in ("TRACE|a->f:1: ERROR|", "INFO |a->f:1: x", "Address: 0x1", "loader: ERROR"):
        if qemu_session.colour_level(plain) != plain:
            failures.append(f"coloured though no level word leads it: {plain!r}")
    saved = os.environ.pop("NO_COLOR", None)
    try:
        if not qemu_session.wants_colour(Tty()) or qemu_session.wants_colour(io.StringIO()):
            failures.append("colour is not exactly for a terminal")
        os.environ["NO_COLOR"] = "1"
        if qemu_session.wants_colour(Tty()):
            failures.append("NO_COLOR did not turn colour off")
    finally:
        os.environ.pop("NO_COLOR", None)
        if saved is not None:
            os.environ["NO_COLOR"] = saved


class StandInSession:
    """What watch_live needs of a session; its wait gives a set outcome."""

    class Process:
        def __init__(self, code):
            self.returncode = code

        def poll(self):
            return self.returncode

    def __init__(self, work, outcome, stderr="", com1="", returncode=None, stamped=None):
        self.com1_path = os.path.join(work, "com1.txt")
        self.e9_path = os.path.join(work, "e9.txt")
        with open(self.com1_path, "w", newline="") as f:
            f.write(com1)
        self.outcome, self.stderr = outcome, stderr
        self.process = self.Process(returncode)
        # `stamped`: the lines a session's LineStamper would hold.
        self.stamper = types.SimpleNamespace(lines=stamped) if stamped is not None else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def wait(self, timeout=None, interval=0.2, on_poll=None):
        on_poll()
        return self.outcome

    def elapsed(self):
        return 1.0

    def com1(self):
        # As the real one reads it: a firmware's CR LF ends stay.
        with open(self.com1_path, newline="") as f:
            return f.read()

    def qemu_stderr(self):
        return self.stderr


def check_verdicts(failures):
    O = qemu_session.Outcome
    com1 = "\n".join(START + MORTAR + HELLO + passes(16)) + "\n"
    # (outcome, QEMU's stderr, exit status, lines wanted at the end, words never shown)
    cases = [
        (O(O.HALTED, 2.0), "", 0, ["t: self-test: 16 of 16 passes (mortarv1)",
                                   "t: CPU halted after 2.0 s (COM1 in here)"], ["triple"]),
        (O(O.TIMEOUT, 9.0), "", 1, ["t: self-test: 16 of 16 passes (mortarv1)",
                                    "t: still running after 9.0 s; stopped (COM1 in here)"], ["triple"]),
        (O(O.EXITED, 0.5, returncode=0), "", 1,
         ["t: the machine reset after 0.5 s, before the CPU halted (a triple fault resets it, and -no-reboot "
          "ends QEMU then) (COM1 in here)"], ["QEMU failed"]),
        (O(O.EXITED, 0.1, returncode=1), "qemu-system-x86_64: -m abc: bad size\nsecond line", 1,
         ["t: qemu: qemu-system-x86_64: -m abc: bad size", "t: qemu: second line",
          "t: QEMU failed with status 1 after 0.1 s"], ["triple", "reset", "16 of 16"]),
        # Killed or failing without a word: still QEMU's failure, not a reset.
        (O(O.EXITED, 0.1, returncode=-9), "", 1, ["t: QEMU failed with status -9 after 0.1 s"], ["triple"]),
    ]
    with tempfile.TemporaryDirectory() as work:
        for outcome, stderr, status, tail, never in cases:
            out = io.StringIO()
            session = StandInSession(work, outcome, stderr, com1)
            got = qemu_session.watch_live(session, "t", 10, out=out, colour=False,
                                          outcome_text=lambda lines: boot_outcome.read(lines).line(),
                                          where="here")
            shown = out.getvalue().rstrip("\n").split("\n")
            if got != status or shown[-len(tail):] != tail or any(w in out.getvalue() for w in never):
                failures.append(f"{outcome.kind} with {stderr!r}: status {got}, ending {shown[-len(tail):]}")


def check_screen_control(failures):
    """A firmware's codes before the kernel's first line and its CR LF line
    ends: a tool that drops them from what it shows reads its outcome
    without them too, from stamped lines or from the plain text; one that
    keeps them reads the lines as they came."""
    com1 = "\x1b[2J\x1b[01;01H\x1b[0m\x1b[37m\x1b[40m" + "\r\n".join(START + MORTAR + HELLO + passes(16)) + "\r\n"
    stamped = [qemu_session.StampedLine(0.01 * i, None, t) for i, t in enumerate(com1.split("\n")[:-1])]
    halted = qemu_session.Outcome(qemu_session.Outcome.HALTED, 2.0)
    with tempfile.TemporaryDirectory() as work:
        for lines in (None, stamped):
            for screen_control in (False, True):
                session = StandInSession(work, halted, com1=com1, stamped=lines)
                given = []
                out = io.StringIO()
                qemu_session.watch_live(session, "t", 10, out=out, screen_control=screen_control, colour=False,
                                        outcome_text=lambda read: given.append(read) or boot_outcome.read(read).line())
                what = f"{'stamped' if lines else 'plain'} lines, screen_control={screen_control}"
                if screen_control:
                    if given != [session.com1() if lines is None else lines]:
                        failures.append(f"{what}: the outcome read other lines than COM1's")
                    continue
                texts = given[0].split("\n") if lines is None else [l.text for l in given[0]]
                outcome = [l for l in out.getvalue().split("\n") if l.startswith("t: self-test")]
                if any("\x1b" in t or "\r" in t for t in texts) or \
                        [o.split("; ")[0] for o in outcome] != ["t: self-test: 16 of 16 passes (mortarv1)"]:
                    failures.append(f"{what}: outcome {outcome}, read from {texts[:2]}")
                if lines is not None and [(l.elapsed, l.cpu) for l in given[0]] != [(l.elapsed, l.cpu) for l in lines]:
                    failures.append(f"{what}: the stamps changed on the way to the outcome")


def check_run_workdirs(failures):
    """Each run its own directory; the oldest go, the newest and anything
    else in the root stay."""
    with tempfile.TemporaryDirectory() as root:
        for i in range(5):
            path = os.path.join(root, f"2026010{i}-120000-{i}")
            os.makedirs(path)
            os.utime(path, (1000 + i, 1000 + i))
        open(os.path.join(root, "notes.txt"), "w").close()
        first = qemu_session.new_run_workdir(root, kept=3)
        second = qemu_session.new_run_workdir(root, kept=3)
        left = sorted(os.listdir(root))
        want = sorted(["20260104-120000-4", os.path.basename(first), os.path.basename(second), "notes.txt"])
        if first == second or left != want:
            failures.append(f"run directories: {first}, {second}, left {left}")


class ResettingSession(qemu_session.QemuSession):
    """A real QEMU whose machine is reset from the monitor as soon as it
    is up, before anything runs (it waits for a debugger)."""

    def start(self):
        super().start()
        self.command_monitor("system_reset")
        return self


def check_real_reset(failures, loader, image):
    with tempfile.TemporaryDirectory() as work:
        session = ResettingSession(work, loader, image, debug=True, gdb_port=_free_port())
        out = io.StringIO()
        status = qemu_session.watch_live(session, "t", 30, out=out, colour=False)
        if status != 1 or "t: the machine reset after" not in out.getvalue() or "QEMU failed" in out.getvalue():
            failures.append(f"a real reset: status {status}, said {out.getvalue()!r}")


def check_taken_port(failures, loader, image):
    """QEMU that cannot listen for gdb ends at once: its own words and
    status 1, no traceback from the monitor it dropped, no reset hint."""
    # One socket for both families: QEMU finds no address left to take.
    with socket.socket(socket.AF_INET6) as held:
        held.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        held.bind(("::", 0))
        held.listen()
        with tempfile.TemporaryDirectory() as work:
            session = qemu_session.QemuSession(work, loader, image, debug=True, gdb_port=held.getsockname()[1])
            out = io.StringIO()
            status = qemu_session.watch_live(session, "t", 30, out=out, colour=False)
    said = out.getvalue()
    if status != 1 or "t: qemu: " not in said or "QEMU failed with status 1" not in said or "reset" in said:
        failures.append(f"QEMU on a taken gdb port: status {status}, said {said!r}")


def _free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def main():
    failures = []
    check_outcomes(failures)
    check_phases(failures)
    check_colour(failures)
    check_verdicts(failures)
    check_screen_control(failures)
    check_run_workdirs(failures)
    if len(sys.argv) == 3:
        check_real_reset(failures, sys.argv[1], sys.argv[2])
        check_taken_port(failures, sys.argv[1], sys.argv[2])
    for failure in failures:
        print("FAIL:", failure)
    print(f"outcome test: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
