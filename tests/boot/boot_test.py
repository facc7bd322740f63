#!/usr/bin/env python3
"""Boots one image under our loader in QEMU and checks what it said.

The expectation file holds one directive per line ('#' starts a comment
line; blank lines are ignored). A "line" is a COM1 line, split on '\\n'.
Texts are literal except for the escapes \\t, \\n and \\\\, and \\N, which
stands for any run of decimal digits: a log line's source line number is
written \\N (`init_limine:\\N: Bootloader:`) unless the number itself is what
the test checks, so an edit above the logging line breaks no expectation.

  contains <text>            some line contains <text>
  line <text>                some line equals <text>
                             (contains and line match in file order, each on
                             a line after the one the previous one matched)
  not <text>                 no line contains <text>
  first <text>               the first line contains <text>
  last <text>                the last non-empty line contains <text>
  count <N> <text>           exactly N lines contain <text>
  match <regex>              some line matches <regex> whole (ordered, as line);
                             each \n in <regex> takes one more line, so
                             <regex> can tie a line to the ones after it
  count-match <N> <regex>    exactly N lines match <regex> whole
                             (a Python regular expression, taken as written:
                             none of the escapes above; a group can be
                             referred back to, as in two equal addresses)
  offsets <regex>            as match, and where it matches, each group named
                             x<N> holds a hex number N above group x0's
                             (frames counted from the first table's, say)
  terminal [<text>]          the port 0xE9 output equals <text> (none: empty)
  terminal-contains <text>   the port 0xE9 output contains <text>
  running                    the CPU must NOT halt within the time limit
  returned                   the loader (UEFI) must give the machine back to
                             the firmware: its boot manager's "failed to
                             start ...: Load Error" line on COM1, no halt
  monitor <command> after <text>
                             once a whole line contains <text>, send <command>
                             to QEMU's monitor (`nmi`, `mce 0 0 ...`); a halt
                             counts only after every such command has been
                             sent and taken (its line must arrive)
  word <symbol>[+-N] <value> at the end, the 64-bit word at the image's
                             symbol (plus or minus N bytes), as the CPU sees
                             it, equals <value> (both numbers in C notation)

Unless `running` or `returned` is given, the CPU must also end halted with
IF=0 within the time limit. An unknown directive or a malformed line fails the test.

With --screen, the screen at the end (QEMU's screendump) must equal, pixel
for pixel, the picture tests/boot/screen.py draws with --font: from the
run's own COM1 (`log`; the pixel rows above --screen-top are the loader's
terminal's), or from its port 0xE9 copy, the screen as our loader's terminal
leaves it (`terminal`); or, with the BIOS's text screen at 0xb8000 (`text`),
the screen must hold the refusal (the first port 0xE9 line) grey on black
from its first cell and nothing else, and the screendump's lit pixels must
lie in those cells (and the cursor's, after them). With --noconsole-twin the image boots a second time
with "noconsole" added to the command line: its COM1 must equal the first
run's byte for byte, and its screen must be the terminal's.

  boot_test.py --loader L --image K [--module M]... --expect FILE [...]
  boot_test.py --self-test   checks the directive parser and matcher
"""

import argparse
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import qemu_session  # noqa: E402
import screen  # noqa: E402

TAIL_LINES = 80


class ExpectationError(Exception):
    pass


# Stands for \N in an unescaped text; a private-use character no log line has.
ANY_NUMBER = "\ue000"


class Directive:
    def __init__(self, kind, text, count, where, command=None, symbol=None, offset=0, value=None):
        self.kind = kind
        self.text = text
        self.count = count
        self.where = where  # "file:line" for messages
        self.command = command  # monitor: what is sent
        self.symbol = symbol    # word: where, and what it must hold
        self.offset = offset
        self.value = value
        self.sent = False       # monitor: set once the command went out
        if text is None:
            self.pattern = None
        elif kind in REGEX_KINDS:
            self.pattern = re.compile(text)
        else:
            self.pattern = re.compile("[0-9]+".join(re.escape(part) for part in text.split(ANY_NUMBER)), re.DOTALL)

    def found_in(self, s):
        return self.pattern.search(s) is not None

    def equals(self, s):
        return self.pattern.fullmatch(s) is not None

    def describe(self):
        if self.kind == "monitor":
            return f"{self.where}: monitor {self.command} after {show(self.text)}"
        if self.kind == "word":
            return f"{self.where}: word {self.symbol}{self.offset:+d} {self.value:#x}"
        shown = "" if self.text is None else " " + show(self.text)
        count = "" if self.count is None else f" {self.count}"
        return f"{self.where}: {self.kind}{count}{shown}"


NEEDS_TEXT = {"contains", "line", "not", "first", "last", "terminal-contains", "match", "offsets"}
REGEX_KINDS = {"match", "count-match", "offsets"}
OFFSET_GROUP = re.compile(r"x(\d+)$")
KINDS = NEEDS_TEXT | REGEX_KINDS | {"count", "terminal", "running", "returned", "monitor", "word"}
WORD_PLACE = re.compile(r"^([A-Za-z_.$][\w.$]*)(?:([+-])(0x[0-9a-fA-F]+|\d+))?$")
ESCAPES = {"t": "\t", "n": "\n", "\\": "\\", "N": ANY_NUMBER}


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(text) or text[i + 1] not in ESCAPES:
            raise ExpectationError(f"{where}: unknown escape {text[i:i + 2]!r} (use \\t, \\n, \\\\ or \\N)")
        out.append(ESCAPES[text[i + 1]])
        i += 2
    return "".join(out)


def parse(source, where_prefix):
    directives = []
    for number, raw in enumerate(source.split("\n"), 1):
        line = raw.rstrip("\r")
        where = f"{where_prefix}:{number}"
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        kind, sep, rest = line.partition(" ")
        if kind not in KINDS:
            raise ExpectationError(f"{where}: unknown directive {kind!r}")
        if kind == "monitor":
            command, after, trigger = rest.partition(" after ")
            if not command.strip() or not after or not trigger:
                raise ExpectationError(f"{where}: monitor needs a command, the word after and a text")
            directives.append(Directive(kind, unescape(trigger, where), None, where, command=command.strip()))
            continue
        if kind == "word":
            fields = rest.split()
            place = WORD_PLACE.match(fields[0]) if len(fields) == 2 else None
            try:
                value = int(fields[1], 0) if place else None
            except ValueError:
                value = None
            if value is None:
                raise ExpectationError(f"{where}: word needs a symbol (with +N or -N) and a value")
            offset = int(place.group(3), 0) * (-1 if place.group(2) == "-" else 1) if place.group(2) else 0
            directives.append(Directive(kind, None, None, where, symbol=place.group(1), offset=offset, value=value))
            continue
        if kind in REGEX_KINDS:
            text = rest if sep else None
        else:
            text = unescape(rest, where) if sep else None
        count = None
        if kind in NEEDS_TEXT and not text:
            raise ExpectationError(f"{where}: {kind} needs a text")
        if kind in ("running", "returned") and text:
            raise ExpectationError(f"{where}: {kind} takes no argument")
        if kind in ("count", "count-match"):
            number_text, sep2, text = (text or "").partition(" ")
            if not number_text.isdigit() or not sep2 or not text:
                raise ExpectationError(f"{where}: {kind} needs a number and a text")
            count = int(number_text)
        if kind in REGEX_KINDS:
            try:
                re.compile(text)
            except re.error as e:
                raise ExpectationError(f"{where}: {kind}: bad regular expression: {e}")
        if kind == "offsets":
            names = set(re.compile(text).groupindex)
            if "x0" not in names or not any(OFFSET_GROUP.match(n) and n != "x0" for n in names):
                raise ExpectationError(f"{where}: offsets needs a group x0 and a group x<N>")
        if kind == "terminal" and text is None:
            text = ""
        directives.append(Directive(kind, text, count, where))
    return directives


def show(text):
    """A text as it would be written in an expectation file, quoted."""
    escaped = (text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
               .replace(ANY_NUMBER, "\\N"))
    return '"' + "".join(c if 32 <= ord(c) < 127 or c == "\\" else f"\\x{ord(c):02x}"
                         for c in escaped) + '"'


def offset_failures(d, text, at):
    groups = d.pattern.fullmatch(text).groupdict()
    base = int(groups["x0"], 16)
    failures = []
    for name, value in sorted(groups.items()):
        step = OFFSET_GROUP.match(name)
        if step and name != "x0" and int(value, 16) != base + int(step.group(1)):
            failures.append(f"{d.describe()}: at line {at + 1}, {name} is {value}, "
                            f"not {base + int(step.group(1)):#x} (x0 {base:#x} + {step.group(1)})")
    return failures


def check(directives, com1, e9, outcome_kind, words=None):
    """Returns the list of failure messages (empty: the run passed). `words`
    holds what each word directive read (None: unreadable); a monitor
    directive's `sent` says whether its command went out."""
    lines = com1.split("\n")
    failures = []
    cursor = 0  # first line the next ordered directive may match
    matched_at = None

    def after():
        return "anywhere" if matched_at is None else f"after line {matched_at + 1}"

    for d in directives:
        if d.kind in ("contains", "line", "match", "offsets"):
            hit = d.found_in if d.kind == "contains" else d.equals
            span = d.text.count("\\n") + 1 if d.kind in REGEX_KINDS else 1
            found = next((i for i in range(cursor, len(lines) - span + 1) if hit("\n".join(lines[i:i + span]))),
                         None)
            if found is not None:
                cursor = found + span
                matched_at = found
                if d.kind == "offsets":
                    failures += offset_failures(d, "\n".join(lines[found:found + span]), found)
                continue
            message = f"{d.describe()}: no such line {after()}"
            earlier = next((i for i in range(0, cursor) if hit(lines[i])), None)
            if earlier is not None:
                message += f" (line {earlier + 1} matches, but is out of order)"
            failures.append(message)
        elif d.kind == "not":
            bad = next((i for i, s in enumerate(lines) if d.found_in(s)), None)
            if bad is not None:
                failures.append(f"{d.describe()}: line {bad + 1} has it: {show(lines[bad])}")
        elif d.kind == "first":
            if not d.found_in(lines[0]):
                failures.append(f"{d.describe()}: the first line is {show(lines[0])}")
        elif d.kind == "last":
            non_empty = [s for s in lines if s.strip()]
            last = non_empty[-1] if non_empty else None
            if last is None or not d.found_in(last):
                got = "no output" if last is None else show(last)
                failures.append(f"{d.describe()}: the last line is {got}")
        elif d.kind == "count":
            n = sum(1 for s in lines if d.found_in(s))
            if n != d.count:
                failures.append(f"{d.describe()}: {n} lines contain it")
        elif d.kind == "count-match":
            n = sum(1 for s in lines if d.equals(s))
            if n != d.count:
                failures.append(f"{d.describe()}: {n} lines match it")
        elif d.kind == "terminal":
            if not d.equals(e9):
                failures.append(f"{d.describe()}: the terminal got {show(e9)}")
        elif d.kind == "terminal-contains":
            if not d.found_in(e9):
                failures.append(f"{d.describe()}: the terminal got {show(e9)}")
        elif d.kind == "monitor":
            if not d.sent:
                failures.append(f"{d.describe()}: never sent, no such line came")
        elif d.kind == "word":
            got = (words or {}).get(id(d))
            if got != d.value:
                failures.append(f"{d.describe()}: " + ("could not be read" if got is None else f"it holds {got:#x}"))

    O = qemu_session.Outcome
    want_running = any(d.kind == "running" for d in directives)
    want_returned = any(d.kind == "returned" for d in directives)
    if want_running and outcome_kind != O.TIMEOUT:
        failures.append("expected the CPU to keep running, but " + {
            O.HALTED: "it halted with IF=0",
            O.RETURNED: "the loader returned to the firmware",
            O.EXITED: "QEMU exited"}[outcome_kind])
    if want_returned and outcome_kind != O.RETURNED:
        failures.append("expected the loader to return to the firmware, but " + {
            O.HALTED: "the CPU halted with IF=0",
            O.TIMEOUT: "it did not within the time limit",
            O.EXITED: "QEMU exited"}[outcome_kind])
    if not want_running and not want_returned and outcome_kind != O.HALTED:
        failures.append({
            O.TIMEOUT: "the CPU did not halt with IF=0 within the time limit",
            O.RETURNED: "the loader returned to the firmware instead of halting",
            O.EXITED: "QEMU exited before the CPU halted (a triple fault?)"}[outcome_kind])
    return failures


# -- self-test of the parser and matcher ------------------------------------

def self_test():
    H, T, X, R = (qemu_session.Outcome.HALTED, qemu_session.Outcome.TIMEOUT,
                  qemu_session.Outcome.EXITED, qemu_session.Outcome.RETURNED)
    com1 = ("alpha one\nbeta two\n\tgamma\nbeta two\nINFO |k.cpp->f:61: x.y\n"
            "TRACE|k.cpp->g:7: 1\nlast words 3\n\n")
    # (expectation, e9, outcome, should pass)
    cases = [
        ("contains beta", "", H, True),
        ("contains delta", "", H, False),
        ("contains beta\ncontains alpha", "", H, False),    # order is kept
        ("contains alpha\ncontains alpha", "", H, False),   # one line matches once
        ("contains beta\ncontains beta", "", H, True),      # two such lines
        ("contains beta\ncontains beta\ncontains beta", "", H, False),
        ("line beta two", "", H, True),
        ("line beta", "", H, False),                         # equal, not contains
        ("line \\tgamma", "", H, True),                      # escape
        ("line gamma", "", H, False),
        ("contains gamma\nline beta two\nline alpha one", "", H, False),
        ("not delta", "", H, True),
        ("not two", "", H, False),
        ("first alpha", "", H, True),
        ("first beta", "", H, False),                        # a later line is not the first
        ("first alpha\ncontains alpha", "", H, True),         # first does not move the order
        ("last words", "", H, True),                         # blank tail skipped
        ("last beta", "", H, False),
        ("count 2 beta two", "", H, True),
        ("count 1 beta two", "", H, False),
        ("count 0 delta", "", H, True),
        ("count 3 beta two", "", H, False),
        ("terminal Hi\\n", "Hi\n", H, True),
        ("terminal Hi", "Hi\n", H, False),
        ("terminal", "", H, True),
        ("terminal", "x", H, False),
        ("terminal-contains Hi", "say Hi\n", H, True),
        ("terminal-contains Ho", "say Hi\n", H, False),
        ("contains alpha", "", T, False),                    # must halt
        ("contains alpha", "", X, False),
        ("running", "", T, True),
        ("running", "", H, False),
        ("running", "", X, False),
        ("running", "", R, False),
        ("returned", "", R, True),
        ("returned", "", H, False),                          # a halt is not a return
        ("returned", "", T, False),
        ("contains alpha", "", R, False),                    # nor a return a halt
        ("# only a comment\n\n", "", H, True),
        (r"match beta t\w+", "", H, True),
        (r"match beta", "", H, False),                      # whole line, not a part
        ("match last words \\d+\nmatch alpha.*", "", H, False),  # ordered
        ("match alpha.*\nmatch last words \\d+", "", H, True),
        (r"match beta (\w+)\n\tgamma\nbeta \1", "", H, True),   # three lines tied together
        (r"match beta (\w+)\n\tgamma\nbeta \1x", "", H, False),
        (r"match alpha one\n\tgamma", "", H, False),           # consecutive lines only
        (r"match last words \d+\n\n", "", H, True),           # up to the very end
        (r"match last words \d+\n\n\n", "", H, False),
        (r"count-match 2 beta (two)", "", H, True),
        (r"count-match 1 beta (two)", "", H, False),
        (r"count-match 1 (\w)lpha one", "", H, True),
        (r"count-match 1 (\w+) \1", "", H, False),          # a back-reference that holds nowhere
        ("count-match 1 \\tgamma", "", H, True),            # the regex's own \t
        # offsets: hex numbers counted from x0's
        (r"offsets TRACE\|k\.cpp->g:\d+: (?P<x0>\d+)\nlast words (?P<x2>\d+)", "", H, True),
        (r"offsets TRACE\|k\.cpp->g:\d+: (?P<x0>\d+)\nlast words (?P<x3>\d+)", "", H, False),
        (r"offsets INFO \|k\.cpp->f:(?P<x90>\d+): x\.y\nTRACE\|k\.cpp->g:(?P<x0>\d+): 1", "", H, True),  # 0x61
        (r"offsets INFO \|k\.cpp->f:(?P<x54>\d+): x\.y\nTRACE\|k\.cpp->g:(?P<x0>\d+): 1", "", H, False),  # not decimal
        (r"offsets alpha (?P<x0>\d+)\nbeta (?P<x1>\d+)", "", H, False),  # no such lines
        # \N: any run of digits, and only digits, in every kind of text
        ("line INFO |k.cpp->f:\\N: x.y", "", H, True),
        ("contains f:\\N: x", "", H, True),
        ("contains f:\\N:", "", H, True),
        ("line INFO |k.cpp->f:\\N: x", "", H, False),       # still the whole line
        ("contains f:\\N: xzy", "", H, False),              # the rest stays literal
        ("contains alpha\\N one", "", H, False),            # at least one digit
        ("contains k.cpp->\\N", "", H, False),              # digits only
        ("count 2 :\\N: ", "", H, True),
        ("count 1 :\\N: ", "", H, False),
        ("count 1 ->g:\\N: \\N", "", H, True),
        ("not ->\\N", "", H, True),
        ("not g:\\N", "", H, False),
        ("last words \\N", "", H, True),
        ("last words \\N3", "", H, False),
        ("contains g:\\N:\ncontains f:\\N:", "", H, False),  # order is kept
        ("line \\\\N", "", H, False),                      # \\N is a backslash and N
        ("terminal line \\N\\n", "line 42\n", H, True),
        ("terminal line \\N", "line \n", H, False),
        ("terminal-contains e \\N", "line 42\n", H, True),
    ]
    bad_files = ["contain x", "contains", "contains ", "count x beta", "count 2",
                 "count 2 ", "running now", "returned now", "line a\\qb", "line a\\", "Contains x",
                 "not", "first", "last", "terminal-contains", "match", "match (", "count-match 2",
                 "count-match x a", "count-match 1 [", "offsets (a)", "offsets (?P<x0>a)", "offsets (?P<x1>a)",
                 "monitor nmi", "monitor after x", "monitor nmi after ",
                 "word sym", "word sym x", "word 8sym 1", "word sym*2 1", "word sym 1 2"]
    failed = 0
    for expectation, e9, outcome, should_pass in cases:
        failures = check(parse(expectation, "case"), com1, e9, outcome)
        if (not failures) != should_pass:
            failed += 1
            print(f"FAIL: {expectation!r} on {outcome}: expected "
                  f"{'pass' if should_pass else 'failure'}, got {failures}")
    for text in bad_files:
        try:
            parse(text, "case")
        except ExpectationError:
            continue
        failed += 1
        print(f"FAIL: {text!r} was accepted")
    # monitor and word: (expectation, which monitor directives were sent,
    # the word read, should pass)
    special = [
        ("monitor nmi after beta", [True], None, True),
        ("monitor nmi after beta", [False], None, False),
        ("word sym 0x2a", [], 0x2a, True),
        ("word sym-8 42", [], 0x2a, True),
        ("word sym+0x10 0x2a", [], 0x2b, False),
        ("word sym 0x2a", [], None, False),                  # unreadable
    ]
    for expectation, sent, word, should_pass in special:
        parsed = parse(expectation, "case")
        for d, was_sent in zip((d for d in parsed if d.kind == "monitor"), sent):
            d.sent = was_sent
        words = {id(d): word for d in parsed if d.kind == "word"}
        failures = check(parsed, com1, "", H, words)
        if (not failures) != should_pass:
            failed += 1
            print(f"FAIL: {expectation!r} sent {sent} word {word}: expected "
                  f"{'pass' if should_pass else 'failure'}, got {failures}")
    placed = parse("word _entry_stack_guard-0x10 0x5\nmonitor mce 0 0 0xb000000000000000 0x5 0 0 after Waiting \\N", "case")
    if (placed[0].symbol, placed[0].offset, placed[0].value) != ("_entry_stack_guard", -16, 5) or \
            (placed[1].command, placed[1].text) != ("mce 0 0 0xb000000000000000 0x5 0 0", "Waiting " + ANY_NUMBER):
        failed += 1
        print(f"FAIL: monitor/word fields: {[(d.symbol, d.offset, d.value, d.command, d.text) for d in placed]}")
    if parse("terminal Please wait... ", "case")[0].text != "Please wait... ":
        failed += 1
        print("FAIL: a trailing blank of a text was lost")
    print(f"boot_test self-test: {len(cases) + len(special) + len(bad_files) + 2 - failed} passed, {failed} failed")
    return 1 if failed else 0


# -- a run -------------------------------------------------------------------

def image_symbols(image):
    """Name -> address of every symbol the image defines, as nm lists them
    ($NM, else nm)."""
    result = subprocess.run([os.environ.get("NM", "nm"), "--defined-only", image], capture_output=True, text=True)
    if result.returncode != 0:
        raise ExpectationError(f"cannot read the symbols of {image}: {result.stderr.strip()}")
    symbols = {}
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols.setdefault(fields[2], int(fields[0], 16))
    return symbols


class MonitorProbes:
    """What a run does through QEMU's monitor for its directives: the
    commands of `monitor` (`injections`, for QemuSession.wait) and, at the
    end, the words of `word` (`words`, for check)."""

    def __init__(self, directives, image):
        self.monitors = [d for d in directives if d.kind == "monitor"]
        for d in self.monitors:
            d.injection = qemu_session.MonitorInjection(d.found_in, d.command)
        self.injections = [d.injection for d in self.monitors]
        self.word_directives = [d for d in directives if d.kind == "word"]
        self.addresses = image_symbols(image) if self.word_directives else {}
        unknown = sorted({d.symbol for d in self.word_directives if d.symbol not in self.addresses})
        if unknown:
            raise ExpectationError(f"no such symbol in the image: {', '.join(unknown)}")
        self.words = {}

    def read_words(self, session, outcome):
        """While the session still runs: the words, unless QEMU is gone."""
        if outcome.kind != qemu_session.Outcome.EXITED:
            self.words = {id(d): session.read_word(self.addresses[d.symbol] + d.offset) for d in self.word_directives}

    def sent(self):
        """Marks each monitor directive sent or not; a line per command sent."""
        lines = []
        for d in self.monitors:
            d.sent = d.injection.sent_at is not None
            if d.sent:
                reply = d.injection.reply.replace("(qemu)", "").replace("\r", "").strip()
                lines.append(f"monitor {d.command} at {d.injection.sent_at:.1f} s" + (f": {reply}" if reply else ""))
        return lines


def tail(text, count):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    skipped = max(0, len(lines) - count)
    head = [f"... ({skipped} earlier lines)"] if skipped else []
    return "\n".join(head + lines[skipped:])


def new_session(args, workdir, cmdline):
    return qemu_session.QemuSession(workdir, args.loader, args.image, args.module, mem=args.mem, cmdline=cmdline,
                                    loader_options=args.loader_options, display=args.display,
                                    machine=args.machine or None, cpu=args.cpu or None, firmware=args.firmware)


def run(session, timeout, screen_mode, probes=None):
    """Boots to the halt (or the time limit); with `screen_mode`, the halted
    screen goes to screen.ppm in the session's directory; with `probes`
    (MonitorProbes), their commands and words."""
    with session:
        # A halted QEMU idles until the next look, so look often.
        outcome = session.wait(timeout=timeout, interval=0.05, injections=probes.injections if probes else ())
        if probes:
            probes.read_words(session, outcome)
        if screen_mode and outcome.kind == qemu_session.Outcome.HALTED:
            session.screendump(os.path.join(session.workdir, "screen.ppm"))
            if screen_mode == "text":
                cells = session.read_physical(screen.VGA_TEXT_BUFFER, screen.VGA_TEXT_SIZE)
                with open(os.path.join(session.workdir, "text-screen.bin"), "wb") as f:
                    f.write(cells or b"")
    return outcome


def noconsole_twin_failures(args, session):
    """The same boot with noconsole: the same COM1 bytes, the loader's screen."""
    twin = new_session(args, os.path.join(args.workdir, "noconsole"), (args.cmdline + " noconsole").strip())
    try:
        outcome = run(twin, args.timeout, "terminal")
    except (RuntimeError, OSError) as e:
        return [f"the noconsole run: {e}"]
    if outcome.kind != qemu_session.Outcome.HALTED:
        return [f"the noconsole run: {outcome.describe()}, not halted"]
    failures = []
    with open(session.com1_path, "rb") as a, open(twin.com1_path, "rb") as b:
        on, off = a.read(), b.read()
    if on != off:
        at = next((i for i in range(min(len(on), len(off))) if on[i] != off[i]), min(len(on), len(off)))
        failures.append(f"COM1 with the console on and with noconsole differ from byte {at} "
                        f"({len(on)} and {len(off)} bytes; see {twin.com1_path})")
    return failures + ["the noconsole run: " + f
                       for f in check_screen(twin.workdir, "terminal", args.font, 0, args.loader_options)]


def check_text_screen(workdir, line):
    """Failure messages for the BIOS text screen of a refusal: its cells, and
    the screendump's lit pixels."""
    with open(os.path.join(workdir, "text-screen.bin"), "rb") as f:
        cells = f.read()
    if len(cells) != screen.VGA_TEXT_SIZE:
        return ["the text screen at 0xb8000 could not be read through the monitor"]
    failures = [f"text screen: {d}" for d in screen.text_screen_differences(line, cells)]
    width, height, actual = screen.read_ppm(os.path.join(workdir, "screen.ppm"))
    failures += [f"text screen's picture: {d}" for d in screen.text_picture_differences(len(line), width, height, actual)]
    return failures


def terminal_margin(loader_options):
    """The term-margin option's pixels, 0 without it."""
    found = re.search(r"(?:^|\s)term-margin=(\d+)(?:\s|$)", loader_options)
    return int(found.group(1)) if found else 0


def check_screen(workdir, mode, font_path, top=0, loader_options=""):
    """Failure messages for the screen dump in `workdir` against the run's COM1
    and terminal."""
    with open(os.path.join(workdir, "com1.txt"), "rb") as f:
        transcript = f.read()
    with open(os.path.join(workdir, "e9.txt"), "rb") as f:
        terminal = f.read()
    if mode == "text":
        return check_text_screen(workdir, terminal.split(b"\n")[0])
    size = screen.framebuffer_size(transcript)
    width, height, actual = screen.read_ppm(os.path.join(workdir, "screen.ppm"))
    # A refusal stops the hand-off before it names the framebuffer.
    if size is not None and size != (width, height):
        return [f"the screen is {width}x{height}, framebuffer 0 was {size}"]
    font = screen.PsfFont(font_path)
    drawn = screen.render_terminal(terminal, font, width, height, terminal_margin(loader_options))
    if mode == "log":
        expected = screen.with_rows_from(screen.render(transcript, font, width, height, top), drawn, width, top)
    else:
        expected = drawn
    found = screen.differences(expected, actual, width, font, top)
    if not found:
        return []
    screen.write_ppm(os.path.join(workdir, "expected.ppm"), width, height, expected)
    return [f"the screen is not {'the transcript drawn' if mode == 'log' else 'the terminal drawn'} "
            f"(screen.ppm, expected.ppm in {workdir}):"] + ["  " + line for line in found]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--name", default="boot test")
    ap.add_argument("--loader")
    ap.add_argument("--image")
    ap.add_argument("--no-image", action="store_true", help="start the loader with no -initrd item at all")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--mem", default="256M")
    ap.add_argument("--machine", default="", help="QEMU's machine type (default: QEMU's own)")
    ap.add_argument("--cpu", default="", help="QEMU's CPU model (default: QEMU's own)")
    ap.add_argument("--cmdline", default="")
    ap.add_argument("--loader-options", default="")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--expect")
    ap.add_argument("--workdir")
    ap.add_argument("--firmware", choices=qemu_session.FIRMWARES, default="bios",
                    help="uefi: --loader is the UEFI build, booted by OVMF")
    ap.add_argument("--screen", choices=("log", "terminal", "text"), help="compare the screen at the end")
    ap.add_argument("--font", help="the console's PSF font, for --screen")
    ap.add_argument("--display", help="the display's preferred mode, WxH")
    ap.add_argument("--screen-top", type=int, default=0,
                    help="pixel rows above the console (a bootloader's terminal row)")
    ap.add_argument("--noconsole-twin", action="store_true",
                    help="boot again with noconsole: the same COM1, the terminal's screen")
    args = ap.parse_args()

    if args.self_test:
        return self_test()
    for required in ("loader", "expect", "workdir"):
        if not getattr(args, required):
            ap.error(f"--{required} is needed")
    if bool(args.image) == args.no_image:
        ap.error("give --image or --no-image")
    if args.no_image and args.module:
        ap.error("--no-image boots no module either")

    try:
        with open(args.expect, encoding="utf-8") as f:
            directives = parse(f.read(), args.expect)
    except (OSError, ExpectationError) as e:
        print(f"{args.name}: bad expectation file: {e}")
        return 1
    for path in (args.loader, *([args.image] if args.image else []), *args.module):
        if not os.path.isfile(path.split(" ", 1)[0]):
            print(f"{args.name}: no such file: {path}")
            return 1

    if (args.screen or args.noconsole_twin) and not args.font:
        ap.error("--screen and --noconsole-twin need --font")
    try:
        probes = MonitorProbes(directives, args.image)
    except ExpectationError as e:
        print(f"{args.name}: bad expectation file: {e}")
        return 1

    session = new_session(args, args.workdir, args.cmdline)
    try:
        outcome = run(session, args.timeout, args.screen, probes)
    except (RuntimeError, OSError) as e:
        print(f"{args.name}: FAILED: {e}")
        print(tail(session.com1(), TAIL_LINES))
        return 1
    com1, e9 = session.com1(), session.e9()
    for line in probes.sent():
        print(f"{args.name}: {line}")

    failures = check(directives, com1, e9, outcome.kind, probes.words)
    if args.screen and outcome.kind == qemu_session.Outcome.HALTED:
        failures += check_screen(session.workdir, args.screen, args.font, args.screen_top, args.loader_options)
    if args.noconsole_twin:
        failures += noconsole_twin_failures(args, session)
    print(f"{args.name}: {outcome.describe()}")
    if not failures:
        print(f"{args.name}: passed ({len(directives)} directives)")
        return 0
    print(f"{args.name}: FAILED")
    print("  qemu: " + shlex.join(session.command))
    for failure in failures:
        print("  " + failure)
    print(f"--- COM1 (last {TAIL_LINES} lines) ---")
    print(tail(com1, TAIL_LINES))
    print("--- port 0xE9 (terminal) ---")
    print(show(e9))
    stderr = session.qemu_stderr().strip()
    if stderr:
        print("--- QEMU stderr ---")
        print(stderr)
    if outcome.registers is not None and outcome.kind != "halted":
        print("--- registers at the end ---")
        print(outcome.registers.text.strip())
    return 1


if __name__ == "__main__":
    sys.exit(main())
