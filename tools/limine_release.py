"""The Limine binary release the user points make iso and make hdd at: its
series, the boot files an image takes from it, the configuration it reads
and its BIOS install step.

4.x is told by its file names (limine.sys, limine-cd.bin, ...); 5.x and
later share theirs (limine-bios.sys, ...), so among them the series is the
major version that the release's own `limine --version` prints. Nothing is
ever written into the release's directory: a tool it ships only as source
is built in the build directory.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys

REMEMBERED = "limine-dir"          # in the build directory: the last LIMINE_DIR used
UEFI_APP = "BOOTX64.EFI"           # the UEFI application, at EFI/BOOT/ in an image
FIRST_NEW_SYNTAX = 8               # from 8.x on the configuration is limine.conf


class Refusal(Exception):
    """One line that says why no image can be made, and what the failed
    step printed (bytes), if anything."""

    def __init__(self, line, output=b""):
        super().__init__(line)
        self.line = line
        self.output = output

    def report(self, tool):
        if self.output:
            sys.stderr.write(self.output.decode(errors="replace"))
        print(f"{tool}: {self.line}", file=sys.stderr)


class Layout:
    """The file names of a series' release."""

    def __init__(self, label, bios_stage, bios_cd, uefi_cd, tool, source, builder):
        self.label = label
        self.bios_stage = bios_stage   # BIOS stage 2 and config reader
        self.bios_cd = bios_cd         # El Torito BIOS boot image
        self.uefi_cd = uefi_cd         # El Torito UEFI boot image (a FAT image)
        self.tool = tool               # the BIOS install tool
        self.source = source           # the files it is built from
        self.builder = builder         # how: "cc" (one C file) or "make"

    def boot_files(self):
        return (self.bios_stage, self.bios_cd, self.uefi_cd, UEFI_APP)


FOUR = Layout("4.x", "limine.sys", "limine-cd.bin", "limine-cd-efi.bin",
              "limine-deploy", ("limine-deploy.c",), "cc")
LATER = Layout("5.x or later", "limine-bios.sys", "limine-bios-cd.bin", "limine-uefi-cd.bin",
               "limine", ("limine.c", "Makefile"), "make")


def choose(given, build):
    """The directory given, or the one an earlier run remembered."""
    if given:
        return os.path.abspath(given), False
    try:
        with open(os.path.join(build, REMEMBERED)) as f:
            remembered = f.read().strip()
    except FileNotFoundError:
        remembered = ""
    if not remembered:
        raise Refusal("LIMINE_DIR is not set and no earlier make iso or make hdd remembered one; point it "
                      "at your Limine binary release (4.x or later): make iso LIMINE_DIR=/path/to/limine")
    return remembered, True


def remember(build, path):
    with open(os.path.join(build, REMEMBERED), "w") as f:
        f.write(path + "\n")


def is_file(directory, name):
    return os.path.isfile(os.path.join(directory, name))


def executable(directory, name):
    path = os.path.join(directory, name)
    return os.path.isfile(path) and os.access(path, os.X_OK)


class Release:
    """A release whose files are all there. The series of a later layout is
    known once its tool is at hand (prepare)."""

    def __init__(self, path, layout):
        self.path = path
        self.layout = layout
        self.tool = os.path.join(path, layout.tool) if executable(path, layout.tool) else None
        self.series = 4 if layout is FOUR else None

    def file(self, name):
        return os.path.join(self.path, name)

    def prepare(self, build, say):
        """Builds the install tool if the release has only its source, then
        tells the series of a later release from it."""
        if self.tool is None:
            self.tool = (build_with_cc if self.layout.builder == "cc" else build_with_make)(self, build, say)
        if self.series is None:
            self.series = reported_series(self)

    def config_name(self):
        return "limine.conf" if self.series >= FIRST_NEW_SYNTAX else "limine.cfg"

    def config(self, cmdline, serial):
        if self.series >= FIRST_NEW_SYNTAX:
            lines = ["timeout: 0"] + (["serial: yes"] if serial else []) + [
                "", "/Kernel",
                "    protocol: limine",
                "    kernel_path: boot():/boot/kernel.elf",
                f"    cmdline: {cmdline}",
                "    module_path: boot():/boot/boot-module.txt", ""]
        else:
            lines = ["TIMEOUT=0"] + (["SERIAL=yes"] if serial else []) + [
                "", ":Kernel",
                "    PROTOCOL=limine",
                "    KERNEL_PATH=boot:///boot/kernel.elf",
                f"    CMDLINE={cmdline}",
                "    MODULE_PATH=boot:///boot/boot-module.txt", ""]
        return "\n".join(lines)

    def install_command(self, image):
        """The step that makes an image BIOS bootable from a disk."""
        if self.layout is FOUR:
            return [self.tool, image]
        return [self.tool, "bios-install", image]

    def describe(self):
        step = " ".join(os.path.basename(a) for a in self.install_command("IMAGE"))
        return f"a Limine {self.series}.x release: {self.config_name()}, then {step}"

    def inputs(self):
        return [self.tool] + [self.file(n) for n in self.layout.boot_files()]


def find(path, remembered):
    """The release at path, refused in one line when it cannot be placed."""
    if not os.path.isdir(path):
        where = " (remembered from an earlier make iso or make hdd; give LIMINE_DIR= again)" if remembered else ""
        raise Refusal(f"LIMINE_DIR {path} does not exist or is not a directory{where}")
    # The boot files' names tell the layout; without any of them, the tool's.
    for names in (lambda l: l.boot_files()[:3], lambda l: (l.tool,) + l.source[:1]):
        layout = next((l for l in (LATER, FOUR) if any(is_file(path, n) for n in names(l))), None)
        if layout:
            break
    else:
        raise Refusal(f"{path} holds no Limine binary release: it has neither {LATER.bios_stage} (5.x and "
                      f"later) nor {FOUR.bios_stage} (4.x)")
    missing = [n for n in layout.boot_files() if not is_file(path, n)]
    if not executable(path, layout.tool) and not all(is_file(path, n) for n in layout.source):
        missing.append(f"an executable {layout.tool} or its {' and '.join(layout.source)} to build it from")
    if missing:
        raise Refusal(f"{path} lacks what a Limine {layout.label} binary release has: {', '.join(missing)}")
    return Release(path, layout)


def newest_mtime(paths):
    return max(os.stat(p).st_mtime_ns for p in paths)


def built_from(tool, release, sources):
    """A tool built from the same release, not older than its sources."""
    try:
        with open(tool + ".from") as f:
            origin = f.read().strip()
    except FileNotFoundError:
        return False
    return origin == release.path and os.path.isfile(tool) and os.stat(tool).st_mtime_ns >= newest_mtime(sources)


def note_origin(tool, release):
    with open(tool + ".from", "w") as f:
        f.write(release.path + "\n")


def compiler():
    command = shlex.split(os.environ.get("CC") or "cc")
    if not command or shutil.which(command[0]) is None:
        return None, ' '.join(command) or 'CC is empty'
    return command, None


def build_with_cc(release, build, say):
    """Compiles a 4.x release's limine-deploy.c into the build directory, the
    way the release's own Makefile would."""
    source = release.file(release.layout.source[0])
    # The source includes its neighbours (the stage 1 image as a header).
    sources = [source] + [release.file(n) for n in sorted(os.listdir(release.path))
                          if n.endswith(".h") and is_file(release.path, n)]
    tool = os.path.join(build, release.layout.tool)
    if built_from(tool, release, sources):
        return tool
    cc, missing = compiler()
    if cc is None:
        raise Refusal(f"cannot build {release.layout.tool} from {source}: no C compiler "
                      f"({missing} not found; install gcc, or set CC)")
    say(f"building {release.layout.tool} from {source} into {tool}")
    # Built under a temporary name, so a failed build leaves no tool behind.
    partial = tool + ".partial"
    done = subprocess.run(cc + ["-O2", "-pipe", "-I", release.path, "-o", partial, source],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0 or not os.path.isfile(partial):
        if os.path.exists(partial):
            os.remove(partial)
        raise Refusal(f"cannot build {release.layout.tool} from {source}: {cc[0]} failed with status "
                      f"{done.returncode}", done.stdout)
    os.replace(partial, tool)
    note_origin(tool, release)
    return tool


def build_with_make(release, build, say):
    """Runs the release's own Makefile on a copy of it in the build
    directory. The caller's make settings stay out of it."""
    copy = os.path.join(build, "limine-tool")
    tool = os.path.join(copy, release.layout.tool)
    sources = [release.file(n) for n in sorted(os.listdir(release.path))
               if (n.endswith((".c", ".h")) or n == "Makefile") and is_file(release.path, n)]
    if built_from(tool, release, sources):
        return tool
    if shutil.which("make") is None:
        raise Refusal(f"cannot build {release.layout.tool} from {release.file('limine.c')}: make is not installed")
    say(f"building {release.layout.tool} from {release.file('limine.c')} (its Makefile) into {tool}")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(release.path, copy, symlinks=True)
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
    done = subprocess.run(["make", "-C", copy], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0 or not executable(copy, release.layout.tool):
        shutil.rmtree(copy, ignore_errors=True)
        why = f"make failed with status {done.returncode}" if done.returncode else f"make built no {release.layout.tool}"
        raise Refusal(f"cannot build {release.layout.tool} from {release.file('limine.c')}: {why}", done.stdout)
    note_origin(tool, release)
    return tool


def reported_series(release):
    """The major version that the release's tool prints."""
    command = [release.tool, "--version"]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        text = done.stdout.decode(errors="replace")
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Refusal(f"cannot tell the series of {release.path}: {' '.join(command)} did not run ({e})")
    found = re.search(r"\b(\d+)\.\d+", text) if done.returncode == 0 else None
    if found is None:
        first = text.strip().splitlines()[0] if text.strip() else "nothing"
        raise Refusal(f"cannot tell the series of {release.path}: {' '.join(command)} printed no version "
                      f"(status {done.returncode}: {first})")
    series = int(found.group(1))
    if series < 5:
        raise Refusal(f"{release.path} has the files of Limine 5.x and later, but its limine reports "
                      f"version {found.group(0)}")
    return series
