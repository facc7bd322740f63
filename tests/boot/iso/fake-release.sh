#!/bin/sh
# Makes a stand-in for a Limine 4.x binary release in DIR: the boot files
# the ISO needs, the deploy tool's source (unbuilt, as a release ships it)
# and a BIOS CD image that really boots (fake-cd-boot.S).
#   fake-release.sh DIR WORK
set -e
here=$(dirname "$0")
dir=$1
work=$2
mkdir -p "$dir" "$work"
cc -c "$here/fake-cd-boot.S" -o "$work/fake-cd-boot.o"
objcopy -O binary -j .text "$work/fake-cd-boot.o" "$dir/limine-cd.bin"
truncate -s 2048 "$dir/limine-cd.bin"
for f in limine.sys BOOTX64.EFI; do head -c 4096 /dev/zero > "$dir/$f"; done
head -c 1474560 /dev/zero > "$dir/limine-cd-efi.bin"
cp "$here/limine-deploy.c" "$here/limine-hdd.h" "$dir/"
