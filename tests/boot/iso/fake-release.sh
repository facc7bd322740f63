#!/bin/sh
# Makes a stand-in for a Limine binary release in DIR: the boot files an
# image needs, the install tool's source (unbuilt, as a release ships it)
# and a BIOS boot image that really boots (fake-cd-boot.S).
#   fake-release.sh DIR WORK [VERSION [built]]
# VERSION 4 (the default) lays DIR out as 4.x, with limine-deploy.c; any
# other (5.20231207.1, 8.2.0, ...) as 5.x and later, with limine.c and a
# Makefile that builds the limine tool, which reports VERSION and whose
# bios-install writes the same boot code into a disk's MBR. "built" runs
# that Makefile in DIR, as a user who built the tool in place would.
# With FAKE_EFI_APP set, that file is the release's BOOTX64.EFI and its UEFI
# CD image a FAT volume holding it, so that OVMF starts it.
set -e
here=$(dirname "$0")
dir=$1
work=$2
version=${3:-4}
mkdir -p "$dir" "$work"
cc -c "$here/fake-cd-boot.S" -o "$work/fake-cd-boot.o"
objcopy -O binary -j .text "$work/fake-cd-boot.o" "$work/boot.bin"
if [ "$version" = 4 ]; then
    bios=limine.sys cd=limine-cd.bin efi_cd=limine-cd-efi.bin
    cp "$here/limine-deploy.c" "$here/limine-hdd.h" "$dir/"
else
    bios=limine-bios.sys cd=limine-bios-cd.bin efi_cd=limine-uefi-cd.bin
    cp "$here/limine.c" "$dir/"
    { echo 'static const unsigned char stage1[] = {'
      od -An -v -tx1 "$work/boot.bin" | sed 's/ \([0-9a-f][0-9a-f]\)/0x\1,/g'
      echo '};'; } > "$dir/limine-bios-hdd.h"
    printf 'CC ?= cc\nlimine: limine.c limine-bios-hdd.h\n\t$(CC) -O2 -DLIMINE_VERSION=\\"%s\\" -o $@ limine.c\n' \
        "$version" > "$dir/Makefile"
    [ "${4:-}" = built ] && make -s -C "$dir" > /dev/null
fi
cp "$work/boot.bin" "$dir/$cd"
truncate -s 2048 "$dir/$cd"
for f in $bios BOOTX64.EFI; do head -c 4096 /dev/zero > "$dir/$f"; done
head -c 1474560 /dev/zero > "$dir/$efi_cd"
if [ -n "${FAKE_EFI_APP:-}" ]; then
    cp "$FAKE_EFI_APP" "$dir/BOOTX64.EFI"
    mformat -i "$dir/$efi_cd" -f 1440 ::
    mmd -i "$dir/$efi_cd" ::/EFI ::/EFI/BOOT
    mcopy -i "$dir/$efi_cd" "$FAKE_EFI_APP" ::/EFI/BOOT/BOOTX64.EFI
fi
