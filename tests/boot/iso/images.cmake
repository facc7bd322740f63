# make iso and make hdd with a release of each series, as fake-release.sh
# lays them out: the configuration written, the files placed, the install
# step run, and the releases refused. Included by tests/boot/CMakeLists.txt
# after add_tool_test.
set(MAKE_HDD ${CMAKE_SOURCE_DIR}/tools/make-hdd)
set(RUN_HDD ${CMAKE_SOURCE_DIR}/tools/run-hdd)
get_property(LOADER_UEFI_FILE GLOBAL PROPERTY LOADER_UEFI_FILE)
# Shell helpers for these tests, put in front of each script.
set(IMAGE_HELPERS [==[
# sgdisk and mkfs.fat live in /usr/sbin.
PATH="$PATH:/usr/sbin:/sbin"
# The configuration each syntax must hold for a command line.
old_syntax() { printf 'TIMEOUT=0\n\n:Kernel\n    PROTOCOL=limine\n    KERNEL_PATH=boot:///boot/kernel.elf\n    CMDLINE=%s\n    MODULE_PATH=boot:///boot/boot-module.txt\n' "$1"; }
new_syntax() { printf 'timeout: 0\n\n/Kernel\n    protocol: limine\n    kernel_path: boot():/boot/kernel.elf\n    cmdline: %s\n    module_path: boot():/boot/boot-module.txt\n' "$1"; }
# A release directory's every name, size, mode, time and content.
snapshot() { (cd "$1" && find . -printf '%p %s %m %T@\n' | sort && find . -type f | sort | xargs sha256sum); }
# The release's names for a version: $conf, $syntax, $bios_stage, $boot_files, $step.
names_for() {
    case $1 in
    4) conf=limine.cfg syntax=old_syntax bios_stage=limine.sys
       boot_files="limine.sys limine-cd.bin limine-cd-efi.bin" step="limine-deploy IMAGE" ;;
    [567].*) conf=limine.cfg syntax=old_syntax ;;
    *) conf=limine.conf syntax=new_syntax ;;
    esac
    if [ "$1" != 4 ]; then
        bios_stage=limine-bios.sys boot_files="limine-bios.sys limine-bios-cd.bin limine-uefi-cd.bin"
        step="limine bios-install IMAGE"
    fi
}
# The install step ran on IMAGE: a 4.x fake writes FAKE-STAGE1 at its
# start, a later one its boot code (FAKE is fake-release.sh's WORK).
installed() {
    if [ "$1" = 4 ]; then test "$(head -c 11 "$2")" = FAKE-STAGE1
    else cmp -n "$(stat -c %s "$3/boot.bin")" "$3/boot.bin" "$2"; fi
}
]==])

# Every series, and one later release whose tool was built in place: the
# series it is taken for, the configuration in its syntax, the boot files,
# the install step on the ISO, the user's directory untouched.
add_tool_test(tools_make_iso_each_series [==[
@IMAGE_HELPERS@
for row in 4 5.20231207.1 7.13.3 8.2.0 9.1.0 "8.2.0 built"; do
    set -- $row
    version=$1 built=${2:-}
    names_for "$version"
    r="$w/$version$built"
    sh "@FAKE_RELEASE@" "$r/limine" "$r/fake" "$version" $built
    mkdir "$r/build"
    cp "$<TARGET_FILE:probe>" "$r/build/kernel.elf"
    snapshot "$r/limine" > "$r/before"
    runs "@MAKE_ISO@" --build "$r/build" --cmdline 'mortarv1 extra' --limine "$r/limine"
    need -xF "make-iso: a Limine ${version%%.*}.x release: $conf, then $step" "$w/out"
    if [ -n "$built" ]; then
        never -F 'building' "$w/out"
        need -F "\"deploy\": \"$r/limine/limine\"" "$r/build/kernel.iso.inputs"
    else
        need -F "make-iso: building limine" "$w/out"
    fi
    xorriso -indev "$r/build/kernel.iso" -find / > "$r/files" 2>/dev/null
    for f in /$conf $(echo "$boot_files" | sed 's|\([^ ]*\)|/\1|g') /EFI/BOOT/BOOTX64.EFI /boot/kernel.elf /boot/boot-module.txt; do
        need -xF "'$f'" "$r/files"
    done
    test "$(grep -cE "'/limine\.(cfg|conf)'" "$r/files")" = 1
    xorriso -osirrox on -indev "$r/build/kernel.iso" -extract "/$conf" "$r/config" > /dev/null 2>&1
    $syntax 'mortarv1 extra' > "$r/expected"
    cmp "$r/expected" "$r/config"
    xorriso -indev "$r/build/kernel.iso" -report_el_torito plain > "$r/torito" 2>/dev/null
    need -E 'boot img : +1 +BIOS +y' "$r/torito"
    need -E 'boot img : +2 +UEFI +y' "$r/torito"
    installed "$version" "$r/build/kernel.iso" "$r/fake"
    snapshot "$r/limine" > "$r/after"
    cmp "$r/before" "$r/after"
done
]==])

# A release that cannot be placed gets one line that names what is missing,
# and leaves no image and no remembered directory behind.
add_tool_test(tools_make_iso_refuses_release [==[
@IMAGE_HELPERS@
refused() {
    fails "@MAKE_ISO@" --build "$w/$1/build" --cmdline x --limine "$w/$1/limine"
    need -xF "make-iso: $2" "$w/out"
    # One refusal; besides it, only the news of a tool being built.
    test "$(grep '^make-iso:' "$w/out" | grep -vc '^make-iso: building ')" = 1
    for f in kernel.iso kernel.iso.inputs limine-dir; do test ! -e "$w/$1/build/$f"; done
}
release() {
    sh "@FAKE_RELEASE@" "$w/$1/limine" "$w/$1/fake" "$2"
    mkdir -p "$w/$1/build"
    cp "$<TARGET_FILE:probe>" "$w/$1/build/kernel.elf"
}
mkdir -p "$w/empty/limine" "$w/empty/build"
refused empty "$w/empty/limine holds no Limine binary release: it has neither limine-bios.sys (5.x and later) nor limine.sys (4.x)"
# Only a tool's source: the layout its name belongs to.
mkdir -p "$w/source-only/limine" "$w/source-only/build"
: > "$w/source-only/limine/limine.c"
refused source-only "$w/source-only/limine lacks what a Limine 5.x or later binary release has: limine-bios.sys, limine-bios-cd.bin, limine-uefi-cd.bin, BOOTX64.EFI, an executable limine or its limine.c and Makefile to build it from"
release no-makefile 8.2.0
rm "$w/no-makefile/limine/Makefile"
refused no-makefile "$w/no-makefile/limine lacks what a Limine 5.x or later binary release has: an executable limine or its limine.c and Makefile to build it from"
release no-cd 7.13.3
rm "$w/no-cd/limine/limine-bios-cd.bin" "$w/no-cd/limine/BOOTX64.EFI"
refused no-cd "$w/no-cd/limine lacks what a Limine 5.x or later binary release has: limine-bios-cd.bin, BOOTX64.EFI"
release old 4.20231024
refused old "$w/old/limine has the files of Limine 5.x and later, but its limine reports version 4.20231024"
release unnamed unknown
refused unnamed "cannot tell the series of $w/unnamed/limine: $w/unnamed/build/limine-tool/limine --version printed no version (status 0: Limine unknown)"
release broken 8.2.0
echo '#error not this release' >> "$w/broken/limine/limine.c"
refused broken "cannot build limine from $w/broken/limine/limine.c: make failed with status 2"
need -F 'not this release' "$w/out"
test ! -e "$w/broken/build/limine-tool"
# The caller's make settings (here: build nothing) never reach the
# release's Makefile.
release settings 8.2.0
MAKEFLAGS=n runs "@MAKE_ISO@" --build "$w/settings/build" --cmdline x --limine "$w/settings/limine"
]==])

# The disk image of each layout: the partition table, the FAT32 volume and
# every file on it, the install step on the image; kept while current.
add_tool_test(tools_make_hdd_layout [==[
@IMAGE_HELPERS@
for version in 4 8.2.0; do
    names_for "$version"
    r="$w/$version"
    sh "@FAKE_RELEASE@" "$r/limine" "$r/fake" "$version"
    mkdir "$r/build"
    cp "$<TARGET_FILE:probe>" "$r/build/kernel.elf"
    snapshot "$r/limine" > "$r/before"
    runs "@MAKE_HDD@" --build "$r/build" --cmdline 'mortarv1 extra' --limine "$r/limine"
    need -xF "make-hdd: a Limine ${version%%.*}.x release: $conf, then $step" "$w/out"
    hdd="$r/build/kernel.hdd"
    need -xF "make-hdd: $hdd" "$w/out"
    test "$(stat -c %s "$hdd")" = 67108864
    sgdisk -p "$hdd" > "$r/table"
    cat "$r/table"
    need -E '^ +1 +2048 +131038 +63\.0 MiB +EF00 ' "$r/table"
    test "$(grep -cE '^ +[0-9]+ +[0-9]+ +[0-9]+ ' "$r/table")" = 1
    sgdisk -v "$hdd" > "$r/verified"
    need -F 'No problems found' "$r/verified"
    test "$(tail -c +$((1048576 + 83)) "$hdd" | head -c 8)" = "FAT32   "
    mdir -/ -b -i "$hdd@@1M" :: | sort > "$r/listing"
    printf '%s\n' ::/EFI/ ::/EFI/BOOT/ ::/EFI/BOOT/BOOTX64.EFI ::/boot/ ::/boot/boot-module.txt \
        ::/boot/kernel.elf "::/$bios_stage" "::/$conf" | sort > "$r/expected-listing"
    diff "$r/expected-listing" "$r/listing"
    mtype -i "$hdd@@1M" "::/$conf" > "$r/config"
    $syntax 'mortarv1 extra' > "$r/expected"
    cmp "$r/expected" "$r/config"
    for f in kernel.elf boot-module.txt; do mcopy -i "$hdd@@1M" "::/boot/$f" "$r/$f"; done
    cmp "$r/build/kernel.elf" "$r/kernel.elf"
    cmp "@CMAKE_SOURCE_DIR@/tools/boot-module.txt" "$r/boot-module.txt"
    mcopy -i "$hdd@@1M" "::/EFI/BOOT/BOOTX64.EFI" "::/$bios_stage" "$r/"
    cmp "$r/limine/BOOTX64.EFI" "$r/BOOTX64.EFI"
    cmp "$r/limine/$bios_stage" "$r/$bios_stage"
    installed "$version" "$hdd" "$r/fake"
    snapshot "$r/limine" > "$r/after"
    cmp "$r/before" "$r/after"
    ls "$r/build" > "$r/left"
    never -E 'partial|esp|hdd-' "$r/left"
    # Kept while current (the directory remembered), made again for another command line.
    runs "@MAKE_HDD@" --build "$r/build" --cmdline 'mortarv1 extra'
    need -xF "make-hdd: $hdd is up to date" "$w/out"
    runs "@MAKE_HDD@" --build "$r/build" --cmdline 'liballoc11'
    need -xF "make-hdd: $hdd" "$w/out"
    mtype -i "$hdd@@1M" "::/$conf" > "$r/config"
    $syntax 'liballoc11' > "$r/expected"
    cmp "$r/expected" "$r/config"
done
# A failed install step leaves no disk image, half-made or old.
printf '#!/bin/sh\necho "no room for stage 2" >&2\nexit 3\n' > "$w/4/limine/limine-deploy"
chmod +x "$w/4/limine/limine-deploy"
fails "@MAKE_HDD@" --build "$w/4/build" --cmdline x
need -F 'no room for stage 2' "$w/out"
need -xF 'make-hdd: limine-deploy failed with status 3' "$w/out"
ls "$w/4/build" > "$w/4/left"
never -E 'kernel\.hdd|partial|esp|hdd-' "$w/4/left"
# The front door: make hdd passes LIMINE_DIR only when it is given.
make -n -C "@CMAKE_SOURCE_DIR@" hdd BUILD_DIR="$w/build" LIMINE_DIR="$w/4/limine" > "$w/plan"
need -F "tools/make-hdd --build $w/build --cmdline \"mortarv1\" --limine \"$w/4/limine\"" "$w/plan"
make -n -C "@CMAKE_SOURCE_DIR@" run-hdd UEFI=1 BUILD_DIR="$w/build" > "$w/plan"
need -F "tools/run-hdd --build $w/build --mem \"256M\" --uefi" "$w/plan"
never -F -- '--limine' "$w/plan"
]==])

# Images of a later series boot: as a CD and as a hard disk, under SeaBIOS
# (the fake boot code, on COM1) and under OVMF (the fake release's UEFI
# application is our loader, whose refusal on COM1 shows that the
# firmware started it from the image). The disk image is left as it was.
add_tool_test(tools_run_images_later_series [==[
@IMAGE_HELPERS@
FAKE_EFI_APP="@LOADER_UEFI_FILE@" sh "@FAKE_RELEASE@" "$w/limine" "$w/fake" 8.2.0
mkdir "$w/build"
cp "$<TARGET_FILE:kernel>" "$w/build/kernel.elf"
"@MAKE_ISO@" --build "$w/build" --cmdline x --limine "$w/limine"
"@MAKE_HDD@" --build "$w/build" --cmdline x
sum=$(sha256sum < "$w/build/kernel.hdd")
for run in "@RUN_ISO@" "@RUN_HDD@"; do
    tool=$(basename "$run")
    runs "$run" --build "$w/build" --timeout 30
    need -xF 'TRACE|Kernel.cpp->kernel_entry:1: Hello, World!' "$w/out"
    need -xF "$tool: halted before any self-test" "$w/out"
    runs "$run" --build "$w/build" --uefi --timeout 45
    need -xF "$tool: the loader refused the boot: no /loader.txt on the loader's volume; it returned to the firmware" "$w/out"
done
test "$(sha256sum < "$w/build/kernel.hdd")" = "$sum"
]==])
# Four boots, two of them under OVMF: more than a tool test's minute
# when the machine is loaded.
set_tests_properties(tools_run_images_later_series PROPERTIES TIMEOUT 150)
add_tool_test(tools_run_hdd_needs_image [==[
fails "@RUN_HDD@" --build "$w"
need -F "no disk image at $w/kernel.hdd (make hdd LIMINE_DIR=... builds it)" "$w/out"
]==])
