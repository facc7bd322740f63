#!/usr/bin/env python3
"""Starts the loader with no module at all (no -initrd) and checks its
refusal with the boot-test runner's own expectation matcher.

  boot_without_kernel.py --loader L --expect FILE --workdir DIR
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import boot_test  # noqa: E402
import qemu_session  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loader", required=True)
    ap.add_argument("--expect", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--timeout", type=float, default=20.0)
    args = ap.parse_args()

    with open(args.expect, encoding="utf-8") as f:
        directives = boot_test.parse(f.read(), args.expect)
    session = qemu_session.QemuSession(
        args.workdir, boot_args=["-kernel", args.loader, "-append", qemu_session.append_text("", "")])
    with session:
        outcome = session.wait(timeout=args.timeout)
    com1, e9 = session.com1(), session.e9()
    failures = boot_test.check(directives, com1, e9, outcome.kind)
    if not failures:
        print(f"no kernel module: refused as expected ({outcome.kind} after {outcome.elapsed:.1f} s)")
        return 0
    print("no kernel module: FAILED")
    print("  qemu: " + " ".join(session.command))
    for failure in failures:
        print("  " + failure)
    print("--- COM1 ---\n" + com1 + "\n--- port 0xE9 ---\n" + boot_test.show(e9))
    return 1


if __name__ == "__main__":
    sys.exit(main())
