#!/usr/bin/env python3
"""Builds and runs the fuzz targets (tests/fuzz/*Fuzz.cpp).

  run_fuzz.py build --source DIR --build DIR
      configures the fuzz build directory with clang (once) and builds it;
  run_fuzz.py run --source DIR --build DIR [--seconds N | --runs N] [--target NAME ...]
                 [--no-build] [--fresh] [--option=LIBFUZZER_OPTION ...]
      builds (unless --no-build), then runs each target for N seconds, or for N executions,
      from its committed corpus and what earlier runs found (--fresh: the committed corpus
      alone), and prints one line per target: executions, coverage, findings.

A target's working corpus, its log, its findings and the list of its
committed inputs stay in the build directory (corpus/<name> or
smoke-corpus/<name>, logs/<name>.log, findings/<name>/,
input-lists/<name>.txt); the committed corpus is only read. A finding, or a
target that stops with an error, makes the command fail.
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import time

FUZZ_DIR = pathlib.Path(__file__).resolve().parent


def targets():
    return sorted(p.stem[: -len("Fuzz")] for p in FUZZ_DIR.glob("*Fuzz.cpp"))


def build(source, build_dir):
    build_dir.mkdir(parents=True, exist_ok=True)
    if not (build_dir / "CMakeCache.txt").exists():
        configure = ["cmake", "-S", str(source), "-B", str(build_dir), "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_C_COMPILER=clang",
                     "-DCMAKE_CXX_COMPILER=clang++", "-DKERNEL_FUZZ=ON"]
        result = subprocess.run(configure, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            sys.stdout.write(result.stdout)
            raise SystemExit("run_fuzz: configuring the fuzz build failed")
    result = subprocess.run(["cmake", "--build", str(build_dir)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stdout.write(result.stdout)
        raise SystemExit("run_fuzz: building the fuzz targets failed")


def last_number(pattern, text, default="?"):
    found = re.findall(pattern, text)
    return found[-1] if found else default


def run_target(name, build_dir, limit, extra, fresh):
    binary = build_dir / "tests" / "fuzz" / f"fuzz_{name}"
    corpus = build_dir / ("smoke-corpus" if fresh else "corpus") / name
    if fresh:
        shutil.rmtree(corpus, ignore_errors=True)
    findings = build_dir / "findings" / name
    logs = build_dir / "logs"
    lists = build_dir / "input-lists"
    for d in (corpus, findings, logs, lists):
        d.mkdir(parents=True, exist_ok=True)
    before = set(findings.iterdir())
    words = FUZZ_DIR / f"{name}.dict"
    dictionary = [f"-dict={words}"] if words.exists() else []
    # The committed inputs go in by name, not by reading their directory:
    # libFuzzer runs its starting inputs sorted by size alone, so inputs of
    # one size would otherwise run in the directory's order, which differs
    # between file systems, and with it every input that follows.
    committed = lists / f"{name}.txt"
    committed.write_text(",".join(str(p) for p in sorted((FUZZ_DIR / "corpus" / name).iterdir())))
    command = [str(binary), limit, "-print_final_stats=1", "-timeout=20",
               "-rss_limit_mb=4096", f"-artifact_prefix={findings}/", f"-seed_inputs=@{committed}", *dictionary,
               *extra, str(corpus)]
    started = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")
    elapsed = time.monotonic() - started
    log = logs / f"{name}.log"
    log.write_text(result.stdout)
    new = sorted(set(findings.iterdir()) - before)

    executions = last_number(r"stat::number_of_executed_units:\s*(\d+)", result.stdout)
    coverage = last_number(r"\bcov: (\d+)", result.stdout)
    features = last_number(r"\bft: (\d+)", result.stdout)
    units = last_number(r"\bcorp: (\d+)/", result.stdout)
    verdict = "none" if not new and result.returncode == 0 else \
        (", ".join(str(p) for p in new) if new else f"exit status {result.returncode}")
    print(f"fuzz {name}: {executions} executions in {elapsed:.0f} s, coverage {coverage} edges"
          f" ({features} features), corpus {units} inputs; findings: {verdict}", flush=True)
    if verdict != "none":
        tail = result.stdout.splitlines()[-40:]
        print("\n".join("    " + line for line in tail))
        print(f"    (whole log: {log})", flush=True)
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["build", "run"])
    parser.add_argument("--source", type=pathlib.Path, required=True)
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--runs", type=int, metavar="N",
                        help="N executions per target instead of a time: with a fixed random start, the same"
                             " work on any machine, however fast")
    parser.add_argument("--no-build", action="store_true", help="run what is built (the smoke tests' fixture built it)")
    parser.add_argument("--fresh", action="store_true",
                        help="start from the committed corpus alone, not from what earlier runs found")
    parser.add_argument("--target", action="append", choices=targets())
    parser.add_argument("--option", dest="extra", action="append", default=[], metavar="OPTION",
                        help="a libFuzzer option for every target (--option=-max_len=4096); may be repeated")
    args = parser.parse_args()

    if shutil.which("clang++") is None:
        raise SystemExit("run_fuzz: clang++ is missing (tools/install-deps installs it)")
    if args.runs is not None and args.runs < 1:
        raise SystemExit("run_fuzz: --runs takes a count above 0")
    build_dir = args.build.resolve()
    if not args.no_build:
        build(args.source.resolve(), build_dir)
    if args.command == "build":
        return 0
    limit = f"-runs={args.runs}" if args.runs else f"-max_total_time={args.seconds}"
    ok = True
    for name in args.target or targets():
        ok = run_target(name, build_dir, limit, args.extra, args.fresh) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
