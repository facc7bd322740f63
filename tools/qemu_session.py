"""Starting, watching and stopping one QEMU run of an image under our loader.

Shared by the boot-test runner (tests/boot/boot_test.py) and tools/run-qemu,
so both boot the machine the same way: the loader through QEMU's multiboot
`-kernel`, the image and the modules as `-initrd` items, COM1 and port 0xE9
to files, and the monitor on a unix socket that we poll to see whether the
CPU has halted for good (HLT with interrupts off).
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

QEMU = os.environ.get("QEMU", "qemu-system-x86_64")
# How often the run tools stamp COM1 lines: a phase time is late by at most this.
STAMP_PERIOD = 0.01
PROMPT = b"(qemu) "
# In long mode the monitor says RFL, in legacy modes EFL.
_FLAGS = re.compile(r"\b(?:EFL|RFL)=([0-9a-fA-F]+)")
_HLT = re.compile(r"\bHLT=([01])")
_IF = 0x200


def initrd_item(path):
    """One -initrd item; QEMU splits items at commas and reads ',,' as one."""
    return path.replace(",", ",,")


def append_text(cmdline, loader_options):
    """The loader reads the kernel command line before ' -- ', its options after."""
    return f"{cmdline} -- {loader_options}"


class Registers:
    """What one `info registers` said about CPU 0."""

    def __init__(self, text):
        self.text = text
        flags = _FLAGS.search(text)
        hlt = _HLT.search(text)
        self.flags = int(flags.group(1), 16) if flags else None
        self.hlt = hlt.group(1) == "1" if hlt else None

    @property
    def halted_for_good(self):
        # Only a halt with IF clear is final: with IF set, an interrupt resumes it.
        return self.hlt is True and self.flags is not None and not self.flags & _IF


class MonitorInjection:
    """A monitor command (`nmi`, `mce ...`) to send once, when a whole COM1
    line that `trigger(line)` accepts has arrived. `reply` is what the
    monitor answered, `sent_at` the session's seconds then (None: unsent)."""

    # After a command, a halt counts only once COM1 has grown or this many
    # seconds have passed: the CPU may not have taken the event yet.
    SETTLE = 3.0

    def __init__(self, trigger, command):
        self.trigger = trigger
        self.command = command
        self.reply = None
        self.sent_at = None
        self.com1_size = None


# What the firmware's boot manager says on COM1 when the image it started
# ends with an error: the loader gave the machine back (OVMF's words).
RETURNED_TO_FIRMWARE = re.compile(rb"BdsDxe: failed to start Boot[0-9A-Fa-f]+ .*: Load Error")


def returned_to_firmware(transcript):
    """Whether a COM1 transcript (bytes) shows the loader's return to the firmware."""
    return RETURNED_TO_FIRMWARE.search(transcript) is not None


class Outcome:
    HALTED = "halted"      # CPU halted with interrupts off
    TIMEOUT = "timeout"    # time limit passed, QEMU still running
    EXITED = "exited"      # QEMU ended by itself (e.g. a triple fault with -no-reboot)
    RETURNED = "returned"  # the loader refused and gave the machine back to the firmware

    def __init__(self, kind, elapsed, returncode=None, registers=None, cpu=None):
        self.kind = kind
        self.elapsed = elapsed
        self.cpu = cpu  # QEMU's CPU seconds by then, when the session stamps lines
        self.returncode = returncode
        self.registers = registers

    def describe(self):
        if self.kind == Outcome.HALTED:
            return f"CPU halted after {self.elapsed:.1f} s"
        if self.kind == Outcome.TIMEOUT:
            return f"still running after {self.elapsed:.1f} s"
        if self.kind == Outcome.RETURNED:
            return f"returned to the firmware after {self.elapsed:.1f} s"
        return f"QEMU exited with status {self.returncode} after {self.elapsed:.1f} s"


class FileFollower:
    """Hands out what has been appended to a file since the last call."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def read_new(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return b""
        self.offset += len(data)
        return data


class ProcessCpuClock:
    """The CPU time a process (all its threads) has used so far, read from
    outside through its CPU-time clock; None where the clock is not there."""

    def __init__(self, pid):
        self.clock = None
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            clock = ctypes.c_int()
            if libc.clock_getcpuclockid(pid, ctypes.byref(clock)) == 0:
                self.clock = clock.value
        except (OSError, AttributeError):
            pass

    def read(self):
        if self.clock is None:
            return None
        try:
            return time.clock_gettime(self.clock)
        except OSError:
            return None


class StampedLine:
    """One COM1 line and when it was whole: seconds since QEMU's start and
    QEMU's CPU seconds by then (None when unknown)."""

    def __init__(self, elapsed, cpu, text):
        self.elapsed = elapsed
        self.cpu = cpu
        self.text = text


class LineStamper:
    """Stamps each COM1 line as it arrives, from a thread of its own that
    reads the file every `period` seconds, so the stamps do not wait for
    the monitor's round trips. A stamp is late by at most one period."""

    def __init__(self, session, period):
        self.session = session
        self.period = period
        self.lines = []
        self._follower = FileFollower(session.com1_path)
        self._pending = ""
        self._clock = ProcessCpuClock(session.process.pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _poll(self):
        data = self._follower.read_new()
        if not data:
            return
        elapsed, cpu = self.session.elapsed(), self._clock.read()
        self._pending += data.decode("latin-1")
        *whole, self._pending = self._pending.split("\n")
        self.lines += [StampedLine(elapsed, cpu, text) for text in whole]

    def _run(self):
        while not self._stop.wait(self.period):
            self._poll()

    def cpu_now(self):
        return self._clock.read()

    def stop(self):
        """Ends the thread after a last read; idempotent."""
        if not self._stop.is_set():
            self._stop.set()
            self._thread.join()
            self._poll()


def loader_boot_args(loader, image, modules=(), cmdline="", loader_options=""):
    """QEMU starts our loader through multiboot; the image and the modules
    are its -initrd items (none at all without an image), its command line
    carries the loader's options."""
    items = [p for p in (image, *modules) if p]
    initrd = ["-initrd", ",".join(initrd_item(p) for p in items)] if items else []
    return ["-kernel", loader, *initrd, "-append", append_text(cmdline, loader_options)]


# UEFI: Debian's OVMF (the ovmf package), its code read-only and a fresh
# copy of its variable store per run, so no run sees another's boot entries.
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS.fd"
# The same firmware as one image for -bios: no flash, no variable store, and
# no 2 MiB flash range in the firmware's memory map.
OVMF_WHOLE = "/usr/share/ovmf/OVMF.fd"
FIRMWARES = ("bios", "uefi")
# How OVMF is given to QEMU: as flash drives, or as -bios.
OVMF_AS = ("flash", "bios")
# The loader's text file on its volume (loader/uefi/LoaderConfig.hpp).
UEFI_LOADER_CONFIG = "loader.txt"


def _mtools(*command):
    try:
        subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except FileNotFoundError:
        raise RuntimeError(f"{command[0]} is missing (mtools: run tools/install-deps)") from None
    except subprocess.CalledProcessError as e:
        raise RuntimeError(f"{' '.join(command)} failed: {e.stdout.decode(errors='replace').strip()}") from None


def make_uefi_volume(workdir, loader, image, modules=(), cmdline="", loader_options=""):
    """The EFI system partition our UEFI loader boots from, as a FAT image
    made with mtools: the loader as EFI/BOOT/BOOTX64.EFI, every file at the
    root under its own name, and loader.txt, which says what multiboot's
    command line and module strings say. Returns the image's path."""
    items = [p for p in (image, *modules) if p]
    files, lines = [], [append_text(cmdline, loader_options)]
    for item in items:
        path, _, words = item.partition(" ")
        name = os.path.basename(path)
        if any(name == other for other, _ in files):
            raise RuntimeError(f"two files named {name} for the loader's volume")
        files.append((name, path))
        lines.append(f"{name} {words}".rstrip())
    config = os.path.join(workdir, UEFI_LOADER_CONFIG)
    with open(config, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    volume = os.path.join(workdir, "esp.img")
    size = sum(os.path.getsize(p) for _, p in files) + os.path.getsize(loader)
    # FAT16 with room to spare; whole MiB.
    mib = max(16, (size * 2 >> 20) + 4)
    with open(volume, "wb") as f:
        f.truncate(mib << 20)
    _mtools("mformat", "-i", volume, "-T", str(mib * 2048), "-h", "64", "-s", "32", "::")
    _mtools("mmd", "-i", volume, "::/EFI", "::/EFI/BOOT")
    _mtools("mcopy", "-i", volume, loader, "::/EFI/BOOT/BOOTX64.EFI")
    _mtools("mcopy", "-i", volume, config, "::/" + UEFI_LOADER_CONFIG)
    for name, path in files:
        _mtools("mcopy", "-i", volume, path, "::/" + name)
    return volume


def ovmf_drives(workdir, ovmf_as="flash"):
    """OVMF's two flash drives, its variable store a copy in `workdir`, or
    (`ovmf_as` "bios") its whole image as -bios; None when the firmware is
    not installed (each tool says so its way)."""
    if ovmf_as == "bios":
        return ["-bios", OVMF_WHOLE] if os.path.isfile(OVMF_WHOLE) else None
    if not os.path.isfile(OVMF_CODE):
        return None
    variables = os.path.join(workdir, "OVMF_VARS.fd")
    shutil.copy(OVMF_VARS, variables)
    return ["-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,file={variables}"]


def ovmf_file(ovmf_as="flash"):
    return OVMF_WHOLE if ovmf_as == "bios" else OVMF_CODE


def uefi_boot_args(workdir, loader, image, modules=(), cmdline="", loader_options="", ovmf_as="flash"):
    """OVMF boots the volume's BOOTX64.EFI, our loader's UEFI build."""
    drives = ovmf_drives(workdir, ovmf_as)
    if drives is None:
        raise RuntimeError(f"no UEFI firmware at {ovmf_file(ovmf_as)} (the ovmf package: run tools/install-deps)")
    volume = make_uefi_volume(workdir, loader, image, modules, cmdline, loader_options)
    return drives + ["-drive", f"file={volume},format=raw"]


# QEMU's window displays, the first one this QEMU has is taken.
WINDOW_DISPLAYS = ("gtk", "sdl")


def window_display(env=None):
    """The window display QEMU can open here, as (name, None), or (None,
    why there is none)."""
    env = os.environ if env is None else env
    if not env.get("DISPLAY") and not env.get("WAYLAND_DISPLAY"):
        return None, "there is no display here (DISPLAY and WAYLAND_DISPLAY are unset)"
    try:
        listed = subprocess.run([QEMU, "-display", "help"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, timeout=30).stdout.split()
    except (OSError, subprocess.TimeoutExpired):
        listed = []
    for name in WINDOW_DISPLAYS:
        if name in listed:
            return name, None
    return None, "this QEMU has neither a GTK nor an SDL display (qemu-system-gui: run tools/install-deps)"


class QemuSession:
    # Only a UEFI loader can give the machine back (set per session).
    _com1_news = None
    _com1_tail = b""
    debug = False
    _paused = 0.0
    _paused_since = None

    def __init__(self, workdir, loader=None, image=None, modules=(), mem="256M", cmdline="",
                 loader_options="", cpu=None, debug=False, boot_args=None, stamp_period=None, display=None,
                 machine=None, gdb_port=None, firmware="bios", ovmf_as="flash", qemu_args=(), window=None):
        """Boots `image` under `loader`, or, given `boot_args`, whatever they say.
        With `stamp_period`, COM1 lines are stamped as they arrive (`stamper`).
        `display` ("WxH") is the display's preferred mode, as its EDID says;
        `machine` is QEMU's machine type (its default: none given).
        `debug` stops the CPU at the first instruction for gdb, on `gdb_port`
        (default 1234). `firmware` "uefi": `loader` is the UEFI build, booted
        by OVMF, given as flash or (`ovmf_as` "bios") as -bios. `qemu_args`
        go to QEMU as they are. `window` is the display QEMU shows the
        screen in (`window_display`; default: none)."""
        self.workdir = os.path.abspath(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.com1_path = os.path.join(self.workdir, "com1.txt")
        self.e9_path = os.path.join(self.workdir, "e9.txt")
        self.stderr_path = os.path.join(self.workdir, "qemu-stderr.txt")
        # Unix socket paths are limited to ~108 bytes; keep it short and
        # unique so parallel runs never share one.
        self.monitor_path = os.path.join(
            "/tmp", f"qemu-mon-{os.getpid()}-{id(self):x}.sock")
        self.command = [QEMU, "-accel", "tcg", "-display", window or "none", "-no-reboot",
                        "-m", mem,
                        "-serial", f"file:{self.com1_path}",
                        "-debugcon", f"file:{self.e9_path}",
                        "-monitor", f"unix:{self.monitor_path},server,nowait"]
        if firmware not in FIRMWARES:
            raise ValueError(f"unknown firmware {firmware!r} (one of {', '.join(FIRMWARES)})")
        if ovmf_as not in OVMF_AS:
            raise ValueError(f"unknown way to give OVMF {ovmf_as!r} (one of {', '.join(OVMF_AS)})")
        # The UEFI volume is made when the run starts, so that its errors
        # come where the run's own do.
        self._volume_args = None
        if boot_args is None and firmware == "uefi":
            self._volume_args = lambda: uefi_boot_args(self.workdir, loader, image, modules, cmdline, loader_options,
                                                       ovmf_as)
            boot_args = []
        elif boot_args is None:
            boot_args = loader_boot_args(loader, image, modules, cmdline, loader_options)
        self.command += list(boot_args)
        if cpu:
            self.command += ["-cpu", cpu]
        if display:
            width, height = display.lower().split("x")
            self.command += ["-vga", "none", "-device", f"VGA,xres={int(width)},yres={int(height)}"]
        if machine:
            self.command += ["-machine", machine]
        if debug:
            self.command += ["-gdb", f"tcp::{gdb_port or 1234}", "-S"]
        self.command += list(qemu_args)
        self.process = None
        self.monitor = None
        self.started_at = None
        # A debug run's clock stops while QEMU is paused for gdb, so its
        # stamps and phases count only the machine's running time.
        self.debug = debug
        self._paused = 0.0
        self._paused_since = None
        self._stderr = None
        self.stamp_period = stamp_period
        self.stamper = None
        # COM1 is read as it grows.
        self._com1_news = FileFollower(self.com1_path) if firmware == "uefi" else None
        self._com1_tail = b""

    # -- life cycle --------------------------------------------------------

    def start(self):
        if self.process is not None and self.process.poll() is None:
            return self  # started ahead (run-qemu makes sure of its gdb port)
        for path in (self.com1_path, self.e9_path, self.monitor_path):
            if os.path.exists(path):
                os.remove(path)
        if self._com1_news is not None:
            self._com1_news.offset, self._com1_tail = 0, b""
        if self._volume_args is not None:
            self.command += self._volume_args()
            self._volume_args = None
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=self._stderr, stderr=self._stderr)
        self.started_at = time.monotonic()
        self._paused, self._paused_since = 0.0, self.started_at if self.debug else None
        if self.stamp_period:
            self.stamper = LineStamper(self, self.stamp_period)
        try:
            self._connect_monitor()
        except BaseException:
            # __exit__ will not run for a failed __enter__: end QEMU here.
            self.stop()
            raise
        return self

    def elapsed(self):
        now = time.monotonic()
        since = self._paused_since
        return now - self.started_at - self._paused - (now - since if since is not None else 0.0)

    def _track_pause(self):
        """Asks QEMU whether it is paused (waiting for gdb, or stopped by it)."""
        paused = "paused" in self.command_monitor("info status")
        now = time.monotonic()
        if paused and self._paused_since is None:
            self._paused_since = now
        elif not paused and self._paused_since is not None:
            self._paused += now - self._paused_since
            self._paused_since = None

    def _returned_to_firmware(self):
        if self._com1_news is None:
            return False
        # A line may arrive in pieces: keep the last bit of the one before.
        self._com1_tail = self._com1_tail[-4096:] + self._com1_news.read_new()
        return returned_to_firmware(self._com1_tail)

    def _connect_monitor(self, limit=10.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return
            try:
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                sock.connect(self.monitor_path)
            except OSError:
                sock.close()
                time.sleep(0.05)
                continue
            sock.settimeout(5.0)
            self.monitor = sock
            self._read_to_prompt()
            return
        raise RuntimeError(f"QEMU's monitor did not appear at {self.monitor_path}")

    def _read_to_prompt(self):
        data = b""
        while not data.endswith(PROMPT):
            chunk = self.monitor.recv(65536)
            if not chunk:
                raise ConnectionError("QEMU's monitor closed")
            data += chunk
        return data

    def command_monitor(self, text):
        self.monitor.sendall(text.encode() + b"\n")
        reply = self._read_to_prompt().decode(errors="replace")
        # The monitor echoes the line with cursor movements; keep what follows it.
        return reply.split("\r\n", 1)[1] if "\r\n" in reply else reply

    def registers(self):
        return Registers(self.command_monitor("info registers"))

    def screendump(self, path):
        """Writes the screen as QEMU shows it to `path`, as a binary PPM."""
        reply = self.command_monitor(f"screendump {path}")
        reply = reply[:-len(PROMPT)] if reply.endswith(PROMPT.decode()) else reply
        reply = reply.strip()
        if reply or not os.path.isfile(path):
            raise RuntimeError(f"screendump {path} failed: {reply or 'no file'}")

    def read_word(self, address):
        """The 64-bit word at a virtual address, as the CPU sees it now; None
        when the monitor cannot read it."""
        reply = self.command_monitor(f"x /1gx {address:#x}")
        m = re.search(r"^[0-9a-fA-F]+:\s+0x([0-9a-fA-F]+)", reply, re.M)
        return int(m.group(1), 16) if m else None

    def read_physical(self, address, length):
        """`length` bytes of physical memory at `address`, or None when the
        monitor cannot read them."""
        reply = self.command_monitor(f"xp /{length}xb {address:#x}")
        data = bytearray()
        for line in reply.splitlines():
            m = re.match(r"^[0-9a-fA-F]+:((?:\s+0x[0-9a-fA-F]{2})+)\s*$", line.strip())
            if m:
                data += bytes(int(v, 16) for v in m.group(1).split())
        return bytes(data) if len(data) == length else None

    def _inject(self, injections):
        """Sends each injection whose trigger line has arrived, in order: a
        later one waits for the earlier ones. True while one is settling."""
        pending = [i for i in injections if i.sent_at is None]
        if pending:
            text = self.com1()
            lines = text.split("\n")[:-1]  # whole lines only
            for injection in pending:
                if not any(injection.trigger(line) for line in lines):
                    break
                injection.reply = self.command_monitor(injection.command)
                injection.sent_at = self.elapsed()
                injection.com1_size = len(text)
        # A size is kept only for a sent injection, until it has settled.
        settling = [i for i in injections if i.com1_size is not None]
        size = len(self.com1()) if settling else None
        settled = False
        for injection in settling:
            if size > injection.com1_size or self.elapsed() - injection.sent_at >= injection.SETTLE:
                injection.com1_size = None
                settled = True
        # This round's registers were read before COM1 grew, maybe before
        # the CPU took the event: its old halt is no end. The next round's are
        # read after.
        return settled or any(i.com1_size is not None for i in injections)

    def stop(self):
        """Ends QEMU (politely first) and cleans the socket up. Idempotent."""
        if self.process is None:
            return
        if self.stamper is not None:
            self.stamper.stop()
        if self.process.poll() is None and self.monitor is not None:
            try:
                self.monitor.sendall(b"quit\n")
                self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.monitor is not None:
            self.monitor.close()
            self.monitor = None
        if os.path.exists(self.monitor_path):
            os.remove(self.monitor_path)
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None

    def __enter__(self):
        return self.start()

    # A session whose screen is shown in a window stays up after a halt, for
    # its owner to end once the window is closed.
    linger = False

    def __exit__(self, kind, *exc):
        if kind is None and self.linger and self.process is not None and self.process.poll() is None:
            return False
        self.stop()
        return False

    # -- watching ----------------------------------------------------------

    def wait(self, timeout=None, interval=0.2, on_poll=None, injections=()):
        """Polls until the CPU halts for good, QEMU exits, or `timeout` seconds
        (None: no limit) pass. `on_poll` runs on every round (live output).
        `injections` (MonitorInjection) are sent as their lines arrive; a
        halt before one is sent and taken does not end the wait."""
        while True:
            if on_poll:
                on_poll()
            code = self.process.poll()
            if code is not None:
                return Outcome(Outcome.EXITED, self.elapsed(), returncode=code)
            try:
                if self.debug:
                    self._track_pause()
                regs = self.registers()
            except OSError:
                # The monitor goes away when QEMU is exiting; let poll() see it.
                try:
                    self.process.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    raise RuntimeError("QEMU's monitor stopped answering") from None
                continue
            # Read after the registers: a line that came just before the
            # halt still gets its command sent, and taken, before the halt
            # counts.
            if injections and self._inject(injections):
                time.sleep(interval)
                continue
            if regs.halted_for_good:
                if on_poll:
                    on_poll()
                return Outcome(Outcome.HALTED, self.elapsed(), registers=regs,
                               cpu=self.stamper.cpu_now() if self.stamper else None)
            # The boot manager goes on to its next entry: the loader's part is over.
            if self._returned_to_firmware():
                if on_poll:
                    on_poll()
                return Outcome(Outcome.RETURNED, self.elapsed(), registers=regs)
            if timeout is not None and self.elapsed() >= timeout:
                return Outcome(Outcome.TIMEOUT, self.elapsed(), registers=regs)
            time.sleep(interval)

    def com1(self):
        return _read(self.com1_path)

    def e9(self):
        return _read(self.e9_path)

    def qemu_stderr(self):
        return _read(self.stderr_path)


# A firmware's console on COM1 (OVMF's, SeaBIOS's) drives a terminal: it
# clears the screen, moves the cursor, sets colours. Shown as text these are
# noise around the kernel's lines: the CSI sequences (ESC [ parameters,
# intermediates, final byte), the two-byte ones (ESC c, ESC 7, ESC ( B ...),
# and the carriage returns of its CR LF line ends.
_SCREEN_CONTROL = re.compile(r"\x1b(?:\[[0-?]*[ -/]*[@-~]|[ -/]*[0-~])?|\r")


def drop_screen_control(text):
    return _SCREEN_CONTROL.sub("", text)


def without_screen_control(lines):
    """COM1's lines (stamped ones, or the whole text) without those codes."""
    if isinstance(lines, str):
        return drop_screen_control(lines)
    return [StampedLine(l.elapsed, l.cpu, drop_screen_control(l.text)) for l in lines]


# A log line's level word, and the colour it is shown in on a terminal.
_LEVEL = re.compile(r"^(ERROR|WARN |FIXME)(?=\|)")
_LEVEL_COLOURS = {"ERROR": "1;31", "WARN ": "33", "FIXME": "35"}


def colour_level(line):
    return _LEVEL.sub(lambda m: f"\x1b[{_LEVEL_COLOURS[m.group(1)]}m{m.group(1)}\x1b[0m", line)


def wants_colour(out):
    """Colour only for a terminal, and never when NO_COLOR is set."""
    return not os.environ.get("NO_COLOR") and hasattr(out, "isatty") and out.isatty()


class LiveOutput:
    """Copies a run's new COM1 lines to `out` as they come, and the terminal's
    (port 0xE9) texts apart, on lines marked "[terminal] ". With
    `screen_control=False`, COM1 lines lose the firmware's terminal codes;
    with `colour`, the level words of Error, Warning and Fixme lines are
    coloured."""

    def __init__(self, session, out, screen_control=True, colour=False):
        self.com1 = FileFollower(session.com1_path)
        self.e9 = FileFollower(session.e9_path)
        self.out = out
        self.com1_pending = ""
        self.e9_pending = ""
        plain = (lambda line: line) if screen_control else drop_screen_control
        self.shown = (lambda line: colour_level(plain(line))) if colour else plain

    def poll(self, final=False):
        com1 = self.com1.read_new().decode("latin-1")
        e9 = self.e9.read_new().decode("latin-1")
        self.com1_pending += com1
        # Whole lines only: a sequence never spans a line feed, so none is cut.
        *lines, self.com1_pending = self.com1_pending.split("\n")
        for line in lines:
            self.out.write(self.shown(line) + "\n")
        self.e9_pending += e9
        *texts, self.e9_pending = self.e9_pending.split("\n")
        for text in texts:
            self.out.write("[terminal] " + text + "\n")
        # A terminal text without a line feed ("Please wait... ") is shown
        # once the terminal has gone quiet, rather than held to the end.
        if self.e9_pending and (not e9 or final):
            self.out.write("[terminal] " + self.e9_pending + "\n")
            self.e9_pending = ""
        if final and self.com1_pending:
            self.out.write(self.shown(self.com1_pending) + "\n")
            self.com1_pending = ""
        self.out.flush()


def watch_live(session, tool, timeout, out=sys.stdout, screen_control=True, colour=None,
               outcome_text=None, where=None):
    """Runs the session with its output shown as it comes, ends with one
    verdict line named after `tool`, and gives the tool's exit status: 0
    when the CPU halted for good, whatever the image did before.

    `outcome_text(lines)` turns the COM1 lines (stamped ones when the
    session stamps them) into an outcome line shown before the verdict;
    `where` (a path) is named on the verdict line. `colour` None: only on
    a terminal (`wants_colour`). With `screen_control=False`, the lines
    lose the firmware's screen-control codes, for the outcome as for the
    output."""
    live = LiveOutput(session, out, screen_control, wants_colour(out) if colour is None else colour)
    try:
        with session:
            outcome = session.wait(timeout=timeout, interval=0.1, on_poll=live.poll)
            live.poll(final=True)
    except KeyboardInterrupt:
        live.poll(final=True)
        print(f"{tool}: interrupted after {session.elapsed():.1f} s; stopped", file=out)
        return 130
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, as a filter does.
        os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
        return 1
    except (OSError, RuntimeError) as e:
        # QEMU that ends at once (a bad option, a taken port) can drop the
        # monitor under our feet: what it said is the report, not the socket.
        if session.process is None or session.process.poll() is None:
            raise
        live.poll(final=True)
        outcome = Outcome(Outcome.EXITED, session.elapsed(), returncode=session.process.returncode)
        if not session.qemu_stderr().strip() and outcome.returncode == 0:
            print(f"{tool}: lost QEMU's monitor: {e}", file=out)
    seen = " (COM1 in %s)" % where if where else ""
    if outcome_text is not None and outcome.kind != Outcome.EXITED:
        lines = session.stamper.lines if session.stamper is not None else session.com1()
        if not screen_control:
            lines = without_screen_control(lines)
        print(f"{tool}: {outcome_text(lines)}", file=out)
    if outcome.kind in (Outcome.HALTED, Outcome.RETURNED):
        print(f"{tool}: {outcome.describe()}{seen}", file=out)
        return 0
    if outcome.kind == Outcome.TIMEOUT:
        print(f"{tool}: {outcome.describe()}; stopped{seen}", file=out)
        return 1
    stderr = session.qemu_stderr().strip()
    if outcome.returncode != 0 or stderr:
        # QEMU's own failure: its words, and no guess about the guest.
        for line in stderr.split("\n") if stderr else []:
            print(f"{tool}: qemu: {line}", file=out)
        print(f"{tool}: QEMU failed with status {outcome.returncode} after {outcome.elapsed:.1f} s", file=out)
        return 1
    print(f"{tool}: the machine reset after {outcome.elapsed:.1f} s, before the CPU halted "
          f"(a triple fault resets it, and -no-reboot ends QEMU then){seen}", file=out)
    return 1


def _unwind(number, frame):
    sys.exit(128 + number)


def stop_on_signals():
    """A tool ended from outside (a closed terminal, a terminate) unwinds,
    so its session stops QEMU, which would otherwise run on (holding its
    gdb port)."""
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _unwind)


_RUN_NAME = re.compile(r"^\d{8}-\d{6}-\d+(?:-\d+)?$")


def new_run_workdir(root, kept=10):
    """A fresh directory under `root` for one run (<time>-<pid>), so that
    runs at once never share their files; only the newest `kept` stay."""
    os.makedirs(root, exist_ok=True)

    def age(name):
        try:
            return os.stat(os.path.join(root, name)).st_mtime
        except OSError:  # another run's pruning took it
            return 0

    runs = sorted((d for d in os.listdir(root) if _RUN_NAME.match(d)), key=age)
    for old in runs[:max(0, len(runs) - (kept - 1))]:
        shutil.rmtree(os.path.join(root, old), ignore_errors=True)
    base = os.path.join(root, time.strftime("%Y%m%d-%H%M%S") + f"-{os.getpid()}")
    for attempt in range(1000):
        # A second run of this process within the second gets a suffix.
        workdir = base if attempt == 0 else f"{base}-{attempt}"
        try:
            os.makedirs(workdir)
            return workdir
        except FileExistsError:
            continue
    raise RuntimeError(f"no fresh run directory at {base}")


def shown_path(path):
    """A path as a user would type it from here: relative when below."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    except FileNotFoundError:
        return ""
