"""What make-iso and make-hdd share around an image: the record of what it
was made from (OUTPUT.inputs), and its steps run quietly."""

import json
import os
import subprocess

import limine_release
from limine_release import Refusal, newest_mtime

MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "boot-module.txt")


def run(command):
    """Runs a step quietly; its own words are shown only when it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise Refusal(f"{os.path.basename(command[0])} failed with status {done.returncode}", done.stdout)


def up_to_date(output, record, inputs):
    """The image was made from the same files and settings, and after them."""
    try:
        with open(output + ".inputs") as f:
            if json.load(f) != record:
                return False
        return os.stat(output).st_mtime_ns >= newest_mtime(inputs)
    except (OSError, ValueError):
        return False


def discard(output):
    """A half-made image must never pass for a current one."""
    for stale in (output, output + ".inputs"):
        if os.path.exists(stale):
            os.remove(stale)


def write_record(output, record):
    with open(output + ".inputs", "w") as f:
        json.dump(record, f)


def recorded_cmdline(output):
    """The command line an image was made with, from its record."""
    try:
        with open(output + ".inputs") as f:
            return json.load(f).get("cmdline")
    except (OSError, ValueError):
        return None


def add_arguments(parser):
    """The options make-iso and make-hdd share."""
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmdline", default="")
    parser.add_argument("--limine", default="", help="the Limine release (default: the remembered one)")
    parser.add_argument("--output")
    parser.add_argument("--serial", action="store_true", help="serial output: mirror Limine's terminal on COM1")


def make_image(tool, args, file_name, check_tools, make):
    """The release found and its install tool ready, then the image made by
    make(build, kernel, release, output) unless it is current; the release
    is remembered for the next run only once all went well."""
    def say(line):
        print(f"{tool}: {line}")

    if "\n" in args.cmdline:
        raise Refusal("the command line must be one line")
    build = os.path.abspath(args.build)
    release = limine_release.find(*limine_release.choose(args.limine, build))
    if getattr(args, "check", False):
        return 0
    kernel = os.path.join(build, "kernel.elf")
    if not os.path.isfile(kernel):
        raise Refusal(f"no kernel image at {kernel} (build first: make build)")
    check_tools()
    output = os.path.abspath(args.output or os.path.join(build, file_name))
    release.prepare(build, say)

    record = {"limine": release.path, "deploy": release.tool, "series": release.series,
              "cmdline": args.cmdline, "serial": args.serial}
    if up_to_date(output, record, [kernel, MODULE] + release.inputs()):
        say(f"{output} is up to date")
    else:
        say(release.describe())
        make(build, kernel, release, output)
        write_record(output, record)
        say(output)
    limine_release.remember(build, release.path)
    return 0
