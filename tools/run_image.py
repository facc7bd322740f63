"""What run-iso and run-hdd share: an image that make-iso or make-hdd made,
booted in QEMU under SeaBIOS or OVMF, COM1 shown live without the
firmware's screen-control codes, and the run ended at the halt with
run-qemu's outcome and verdict lines (for the command line the image was
made with). Each run has a work directory of its own in BUILD/TOOL."""

import argparse
import os
import sys

import boot_outcome
import image_steps
import qemu_session


def main(tool, doc, file_name, what, drive_args, hint):
    """drive_args(image) are QEMU's arguments that boot the image."""
    qemu_session.stop_on_signals()
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--mem", default="256M")
    ap.add_argument("--uefi", action="store_true")
    ap.add_argument("--machine", default=None, help="QEMU's machine type (default: QEMU's own)")
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    image = os.path.join(build, file_name)
    if not os.path.isfile(image):
        sys.exit(f"{tool}: no {what} at {image} ({hint} builds it)")
    workdir = qemu_session.new_run_workdir(os.path.join(build, tool))
    boot = drive_args(image)
    if args.uefi:
        drives = qemu_session.ovmf_drives(workdir)
        if drives is None:
            sys.exit(f"{tool}: no UEFI firmware at {qemu_session.OVMF_CODE} (install the ovmf package)")
        boot = drives + boot

    cmdline = image_steps.recorded_cmdline(image)
    # Under OVMF the loader may give the machine back: the session then watches
    # COM1 for the boot manager's words.
    session = qemu_session.QemuSession(workdir, mem=args.mem, boot_args=boot, stamp_period=qemu_session.STAMP_PERIOD,
                                       firmware="uefi" if args.uefi else "bios", machine=args.machine)
    return qemu_session.watch_live(
        session, tool, args.timeout, screen_control=False,
        outcome_text=lambda lines: boot_outcome.read(lines, cmdline).line(),
        where=qemu_session.shown_path(session.com1_path))
