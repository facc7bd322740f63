"""What a boot came to, read from its COM1 transcript: one outcome text for
the run tools (tools/run-qemu, tools/run-iso), with the times of its phases
when the lines carry arrival stamps (qemu_session.LineStamper).

The kernel ends in one of a few ways, each with its own last lines: all
sixteen self-test passes, a failed check, no memory left, a CPU exception
report, the fixed line of a fault inside one, a refused hand-off; the loader can refuse the boot before the
kernel runs at all. None of them is the runner's failure: each halts the
CPU for good, or, for the UEFI loader's refusals, gives the machine back to
the firmware, and the outcome text says which one it was.
"""

import re

from qemu_session import RETURNED_TO_FIRMWARE, StampedLine

PASSES = 16
TESTS_PER_PASS = 7
BACKENDS = ("mortarv1", "liballoc11")
# Where each phase starts; the self-test ends with the transcript.
VMM_START = "Initializing Virtual Memory Manager"
VMM_END = "Applying new page table"

_LEVEL = r"(ERROR|WARN |INFO |DEBUG|TRACE|FIXME)\|"
_PREFIX = re.compile(r"^" + _LEVEL + r"[^:]*:\d+: ?(.*)$")
# A log line that an exception report's first line was glued onto, when the
# report did not end the cut line first: the report's own line after it.
_GLUED = re.compile(r".(?=" + _LEVEL + r"[^\s:|]*->[^\s:]*:\d+: )")
_BANNER = re.compile(r"---------------\[TEST (\d+)\]---------------$")
_FAILED = re.compile(r"^\S+:\d+: test failed: (.*?)(?: \(EXPECTED != ACTUAL\))?$")
# The NMI's mnemonic has no '#'.
_EXCEPTION = re.compile(r"^CPU exception (\d+) (#\w+|NMI) \([^)]*\) at (0x[0-9a-f]+) ?(?:<([^+>]+)(?:\+0x[0-9a-f]+)?>)?")
# The one fixed line of a fault (or an NMI, a machine check) inside a report,
# which stops the machine without an Error line of its own.
_FALLBACK = re.compile(r"^(CPU exception|NMI|Machine check) (?:inside|during) the exception report: vector (\d+) at "
                       r"(0x[0-9a-f]+)(?:, CR2 0x[0-9a-f]+)?(?:; first vector (\d+) at (0x[0-9a-f]+), CR2 0x[0-9a-f]+)?"
                       r"; halting\.$")
_HANDOFF = re.compile(r"^(No .* available)(?: \[.*\])?$")
# The report's frame for a fault outside every function (a call through a
# null pointer): the caller, named by the return address on the stack.
_CALLER = re.compile(r"^ +0x[0-9a-f]+ <([^+>]+)\+0x[0-9a-f]+> \(return address at RSP\)$")


def heap_backend(cmdline):
    """The back-end the kernel chooses: the first keyword found anywhere in
    the line, case-sensitive, mortarv1 before liballoc11; None for whole pages."""
    for keyword in BACKENDS:
        if keyword in (cmdline or ""):
            return keyword
    return None


def backend_note(cmdline):
    """One line for a command line that names no heap back-end, else None."""
    if heap_backend(cmdline) is not None:
        return None
    said = f'the command line "{cmdline}"' if cmdline else "the command line is empty: it"
    return (f"{said} names no heap back-end (mortarv1 or liballoc11, in lower case): "
            "the kernel takes its whole-page back-end, whose third self-test fails by design")


def _lines(transcript):
    """Stamped lines as they are; a plain text becomes unstamped lines. A
    line with a log line glued onto it becomes two."""
    if isinstance(transcript, str):
        transcript = [StampedLine(None, None, t) for t in transcript.split("\n")]
    lines = []
    for line in transcript:
        glued = _GLUED.search(line.text)
        if glued and _PREFIX.match(line.text[glued.end():]):
            lines.append(StampedLine(line.elapsed, line.cpu, line.text[:glued.end()]))
            line = StampedLine(line.elapsed, line.cpu, line.text[glued.end():])
        lines.append(line)
    return lines


def _first(lines, text):
    return next((l for l in lines if text in l.text), None)


def _backend_words(backend, test):
    if backend is not None:
        return backend
    return "whole-page heap; this test fails by design" if test == 3 else "whole-page heap"


class Outcome:
    """`text`: what happened; `phases`: (name, seconds) of the phases seen."""

    def __init__(self, text, phases=()):
        self.text = text
        self.phases = list(phases)

    def line(self):
        if not self.phases:
            return self.text
        return self.text + "; " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in self.phases)


def read(transcript, cmdline=None, end=None):
    """The outcome of a transcript (stamped lines or plain text). `end` is
    when the run ended (seconds since QEMU's start), for the last phase;
    the last line's stamp stands in without it."""
    lines = _lines(transcript)
    backend = heap_backend(cmdline)
    if _first(lines, "MortarV1 Allocator initialized"):
        backend = "mortarv1"
    pass_number, test, results = None, 0, 0
    error = None
    for line in lines:
        m = _PREFIX.match(line.text)
        if line.text.startswith("loader: "):
            returned = any(RETURNED_TO_FIRMWARE.search(l.text.encode("latin-1", "replace")) for l in lines)
            return Outcome("the loader refused the boot: " + line.text[len("loader: "):].rstrip("\r") +
                           ("; it returned to the firmware" if returned else ""))
        if not m:
            continue
        level, message = m.groups()
        banner = _BANNER.search(message)
        if banner:
            pass_number, test = int(banner.group(1)), 0
        elif pass_number is not None and message.endswith(" Test"):
            test += 1
        elif pass_number is not None and message.startswith(" Result:"):
            results += 1
        if level == "ERROR":
            error = message
            break
    phases = _phases(lines, end)

    fallback = next((f for f in (_FALLBACK.match(l.text) for l in lines) if f), None)
    if fallback:
        event, vector, address, first_vector, first_address = fallback.groups()
        what = f"{event} {vector} at {address}"
        if first_vector is None:
            return Outcome(f"{what} inside the exception report", phases)
        return Outcome(f"CPU exception {first_vector} at {first_address}, then {what} in its report", phases)
    if error is None:
        if results == PASSES * TESTS_PER_PASS:
            return Outcome(f"self-test: {PASSES} of {PASSES} passes ({_backend_words(backend, 0)})", phases)
        if pass_number is None:
            return Outcome("halted before any self-test", phases)
        return Outcome(f"halted in pass {pass_number}, test {test} of the self-test", phases)
    failed = _FAILED.match(error)
    if failed and pass_number is not None:
        return Outcome(f"self-test stopped in pass {pass_number}, test {test}: {failed.group(1)} "
                       f"({_backend_words(backend, test)})", phases)
    if error.startswith("Out of memory!"):
        if pass_number is not None:
            return Outcome(f"out of memory in pass {pass_number}, test {test} ({_backend_words(backend, test)})",
                           phases)
        if _first(lines, VMM_START) and not _first(lines, VMM_END):
            return Outcome("out of memory while the kernel's page tables were built", phases)
        return Outcome("out of memory before the self-test", phases)
    exception = _EXCEPTION.match(error)
    if exception:
        vector, mnemonic, address, symbol = exception.groups()
        if symbol == "unknown":
            messages = (m.group(2) for m in (_PREFIX.match(l.text) for l in lines) if m)
            caller = next((c for c in (_CALLER.match(m) for m in messages) if c), None)
            if caller:
                return Outcome(f"CPU exception {vector} {mnemonic} at {address}, called from {caller.group(1)}",
                               phases)
            symbol = None
        return Outcome(f"CPU exception {vector} {mnemonic} " + (f"in {symbol}" if symbol else f"at {address}"),
                       phases)
    handoff = _HANDOFF.match(error)
    if handoff:
        return Outcome("the hand-off refused the boot: " + handoff.group(1), phases)
    return Outcome("stopped: " + error, phases)


def _phases(lines, end):
    stamped = [l for l in lines if l.elapsed is not None]
    if not stamped:
        return []
    start, mapped = _first(stamped, VMM_START), _first(stamped, VMM_END)
    first_pass = next((l for l in stamped if _BANNER.search(l.text)), None)
    last = end if end is not None else stamped[-1].elapsed
    phases = []
    if start:
        phases.append(("start-up", start.elapsed))
        if mapped:
            phases.append(("page tables", mapped.elapsed - start.elapsed))
    if first_pass:
        phases.append(("self-test", last - first_pass.elapsed))
    return phases
