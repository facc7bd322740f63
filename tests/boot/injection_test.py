#!/usr/bin/env python3
"""Checks that a monitor injection's wait ends only on a halt seen after the
CPU took the event: the registers a round reads before COM1 grows may still
show the halt the event was sent to."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import qemu_session  # noqa: E402

HALTED = "RFL=00000002 HLT=1"
RUNNING = "RFL=00000002 HLT=0"


class ScriptedSession(qemu_session.QemuSession):
    """A session whose rounds are scripted: each `info registers` answers
    the round's registers, then the round's COM1 shows, as a CPU taking the
    event between the two reads would leave them."""

    class Process:
        def poll(self):
            return None

    def __init__(self, rounds):
        self.rounds = rounds
        self.round = -1
        self.process = self.Process()
        self.stamper = None
        self.sent = []

    def registers(self):
        self.round += 1
        return qemu_session.Registers(self.rounds[self.round][0])

    def com1(self):
        return self.rounds[self.round][1]

    def command_monitor(self, text):
        self.sent.append(text)
        return ""

    def elapsed(self):
        return float(self.round)


def main():
    waiting = "Waiting\n"
    report = waiting + "CPU exception 18\n"
    whole = report + "backtrace\n"
    session = ScriptedSession([
        (HALTED, waiting),   # the trigger line: the command goes out
        (HALTED, report),    # registers read before the CPU took it
        (RUNNING, whole),    # the report goes on
        (HALTED, whole),     # its own halt
    ])
    injection = qemu_session.MonitorInjection(lambda line: line == "Waiting", "mce")
    outcome = session.wait(timeout=10, interval=0, injections=[injection])
    failures = []
    if session.sent != ["mce"]:
        failures.append(f"sent {session.sent}, expected the command once")
    if outcome.kind != qemu_session.Outcome.HALTED:
        failures.append(f"ended {outcome.kind}, expected a halt")
    if session.round != 3:
        failures.append(f"ended in round {session.round}, expected 3: the halt after the whole report")
    for failure in failures:
        print("injection_test:", failure)
    print("injection_test:", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
