"""What a boot came to, read from its COM1 transcript: one outcome text for
the run tools (tools/run-qemu, tools/run-iso), with the times of its phases
when the lines carry arrival stamps (qemu_session.LineStamper).

The kernel ends in one of a few ways, each with its own last lines: all
sixteen self-test passes, a failed check, no memory left, a CPU exception
report, a refused hand-off; the loader can refuse the boot before the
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

_PREFIX = re.compile(r"^(ERROR|WARN |INFO |DEBUG|TRACE|FIXME)\|[^:]*:\d+: ?(.*)$")
_BANNER = re.compile(r"---------------\[TEST (\d+)\]---------------$")
_FAILED = re.compile(r"^\S+:\d+: test failed: (.*?)(?: \(EXPECTED != ACTUAL\))?$")
_EXCEPTION = re.compile(r"^CPU exception (\d+) (#\w+) \([^)]*\) at (0x[0-9a-f]+) ?(?:<([^+>]+)(?:\+0x[0-9a-f]+)?>)?")
_HANDOFF = re.compile(r"^(No .* available)(?: \[.*\])?$")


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
            "the kernel takes whole pages, whose third self-test fails by design")


def _lines(transcript):
    """Stamped lines as they are; a plain text becomes unstamped lines."""
    if isinstance(transcript, str):
        return [StampedLine(None, None, t) for t in transcript.split("\n")]
    return list(transcript)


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
