#!/usr/bin/env python3
"""Checks the closing table of `make bench`: comparisons read from a
program's report, one line each, the noisy mark exactly past 20 %, and a
legend of only the names the table holds."""

import contextlib
import io
import os
import sys
import types

# The tool is a script without a .py name: its code, loaded as a module.
TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run-benchmarks")
bench = types.ModuleType("run_benchmarks")
bench.__file__ = TOOL
with open(TOOL) as f:
    exec(compile(f.read(), TOOL, "exec"), bench.__dict__)

REPORT = """\
Ratios (CPU time, contender / floor):
  WarmPair<MortarHeap>/16 / LockFloor: min 0.44x (5.1 / 11.6 ns), median 0.43x (5.1 / 11.8 ns)
  BM_Init/GiB:1/frag:0 / BM_InitFillFloor/GiB:1/frag:0: min 13.29x (9420.5 / 708.6 ns), median 13.30x (9430.7 / 709.2 ns)
  Live100k<MortarApart>/iterations:2000 / Live100k<HostMalloc>/iterations:1048576: min 2287.33x (1.0 / 1.0 ns), median 1801.56x (1.0 / 1.0 ns)
EmptyPair<MortarHeap>/16_median                       11.8 ns         11.8 ns            5       84.4448M/s
"""


def main():
    failures = []
    rows = bench.ratios(REPORT.splitlines(True))
    want = [("WarmPair<MortarHeap>/16", "LockFloor", 0.44, 0.43),
            ("BM_Init/GiB:1/frag:0", "BM_InitFillFloor/GiB:1/frag:0", 13.29, 13.30),
            ("Live100k<MortarApart>", "Live100k<HostMalloc>", 2287.33, 1801.56)]
    got = [(r["contender"], r["anchor"], r["min"], r["median"]) for r in rows]
    if got != want:
        failures.append(f"comparisons read: {got}")
    # The contender's own times, not the anchor's.
    times = [(r["min_time"], r["median_time"], r["unit"]) for r in rows]
    if times != [(5.1, 5.1, "ns"), (9420.5, 9430.7, "ns"), (1.0, 1.0, "ns")]:
        failures.append(f"contender times read: {times}")
    # (min ratio, median ratio, noisy)
    for low, middle, noisy in [(1.0, 1.0, False), (1.0, 1.19, False), (1.0, 1.21, True), (1.21, 1.0, True),
                               (1.5, 0.61, True), (0.61, 0.6, False), (None, 1.0, False)]:
        if bench.noisy(low, middle) != noisy:
            failures.append(f"noisy({low}, {middle}) is not {noisy}")
    lines = bench.table(rows)
    body = lines[2:]
    if len(body) != len(rows) or not all(r["contender"] in l and r["anchor"] in l for r, l in zip(rows, body)):
        failures.append(f"not one line per comparison: {lines}")
    if (body[0].split()[2:] != ["0.44x", "5.1", "ns", "0.43x", "5.1", "ns"]
            or body[1].split()[2:] != ["13.29x", "9420.5", "ns", "13.30x", "9430.7", "ns"]):
        failures.append(f"no own time beside each ratio: {body[:2]}")
    # A boot row's own time is in seconds; a row without one shows a dash.
    boot = bench.table([{"contender": "kernel", "anchor": "floor", "min": 1.5, "median": 1.25,
                         "min_time": 0.8125, "median_time": 0.9, "unit": "s"},
                        {"contender": "old", "anchor": "floor", "min": 1.0, "median": 1.0}])[2:]
    if boot[0].split()[2:] != ["1.50x", "0.812", "s", "1.25x", "0.900", "s"] or boot[1].split()[2:] != [
            "1.00x", "-", "1.00x", "-"]:
        failures.append(f"boot rows' own times: {boot}")
    marks = [l.endswith("  noisy") for l in body]
    if marks != [False, False, True]:
        failures.append(f"noisy marks: {marks}")
    legend = "\n".join(bench.legend(rows))
    for name in ("MortarApart", "LockFloor", "MortarHeap", "BM_InitFillFloor", "noisy"):
        if f"\n  {name} " not in legend:
            failures.append(f"no legend for {name}")
    if "LiballocKit" in legend or "QEMU CPU" in legend:
        failures.append("the legend names what the table does not hold")
    # A program that runs long is said to be, while it runs.
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        bench.run(["sleep", "0.5"], os.devnull, long_run=0.2)
    if not said.getvalue().startswith("bench: sleep is still running ("):
        failures.append(f"a long run is not said: {said.getvalue()!r}")
    for failure in failures:
        print("FAIL:", failure)
    print("\n".join(lines + bench.legend(rows)))
    print(f"bench table test: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
