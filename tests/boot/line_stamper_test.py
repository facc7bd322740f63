#!/usr/bin/env python3
"""Checks the runner's COM1 line stamps against a file written here, with
known times: whole lines only, each stamped no earlier than it was written
and soon after, the last one caught on stop, and the CPU clock read from
outside the process."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import qemu_session  # noqa: E402

PERIOD = 0.005


class FakeSession:
    """What the stamper needs of a session: the COM1 file, the start time
    and a process whose CPU time it can read (this one)."""

    class Process:
        pid = os.getpid()

    def __init__(self, path):
        self.com1_path = path
        self.process = self.Process()
        self.started_at = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.started_at


def main():
    failures = []
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "com1.txt")
        session = FakeSession(path)
        stamper = qemu_session.LineStamper(session, PERIOD)
        written = []
        with open(path, "wb", buffering=0) as f:
            for i in range(5):
                time.sleep(0.05)
                written.append(session.elapsed())
                f.write(f"line {i}\n".encode())
            # Half a line waits for its end.
            f.write(b"half")
            time.sleep(0.05)
            if len(stamper.lines) != 5 or any("half" in l.text for l in stamper.lines):
                failures.append(f"a part line was stamped: {[l.text for l in stamper.lines]}")
            busy = time.process_time() + 0.05
            while time.process_time() < busy:
                pass
            # The time before the write: the stamper may read the lines
            # before this thread looks at the clock again.
            written += [session.elapsed()] * 2
            f.write(b" and the rest\nfinal\n")
            stamper.stop()  # at once: the last read must still catch "final"
        texts = [l.text for l in stamper.lines]
        if texts != [f"line {i}" for i in range(5)] + ["half and the rest", "final"]:
            failures.append(f"lines: {texts}")
        lags = [l.elapsed - w for l, w in zip(stamper.lines, written)]
        if any(lag < 0 for lag in lags):
            failures.append(f"a line stamped before it was written: {lags}")
        # Generous: the machine may be loaded, but a stamp waits one period.
        if sorted(lags)[len(lags) // 2] > 0.1:
            failures.append(f"stamps lag far behind: {lags}")
        cpus = [l.cpu for l in stamper.lines]
        if None in cpus or cpus != sorted(cpus) or cpus[-1] - cpus[0] < 0.04:
            failures.append(f"CPU stamps missing, going back or not counting this process's work: {cpus}")
    for failure in failures:
        print("FAIL:", failure)
    print(f"line stamper test: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
