# The kernel under UEFI: our loader's UEFI build booted by OVMF, which hands
# over a map of 30-odd entries (runtime-services and ACPI NVS pieces between
# usable runs, no reserved hole above RAM), the RSDP in firmware memory, a
# GOP framebuffer and no EDID. Each heap back-end at each memory size, pinned
# to its ending as in the BIOS matrix (tests/boot/matrix.cmake). OVMF takes
# several seconds to start, so `make test` runs only the 256M points (labels
# "uefi" and "matrix-256M"); the rest is `make matrix`'s (label "matrix-uefi").
#
# 32M and 64M are left out: there OVMF itself, and a Limine 4.x bootloader
# on it, fail before any kernel runs.
set(UEFI_MATRIX_SIZES 128M 256M 1G 4G)
# About ten times a boot measured on a loaded machine (6 s, OVMF's start
# most of it), so a busy 2-core machine stays inside them.
set(UEFI_MATRIX_TIMEOUTS 60 60 60 60)

# uefi_matrix_row(<back-end> <command line> <ending at each of UEFI_MATRIX_SIZES>...)
function(uefi_matrix_row backend cmdline)
    matrix_points(uefi_matrix ${backend} "${cmdline}" FIRMWARE uefi SIZES ${UEFI_MATRIX_SIZES}
        TIMEOUTS ${UEFI_MATRIX_TIMEOUTS} ENDINGS ${ARGN} LABELS matrix-uefi TEST_SIZE 256M TEST_LABELS boot uefi matrix-256M)
endfunction()

# Why: without the BIOS map's 12 GiB hole the kernel's tables are small, so
# at 128M the whole-page back-end's churn fits, and its probe of the third
# test moves as it does from 256M up under BIOS; the two real heaps pass.
#               back-end   command line  128M         256M         1G           4G
uefi_matrix_row(whole-page ""            check-fails  check-fails  check-fails  check-fails)
uefi_matrix_row(mortarv1   "mortarv1"    passes       passes       passes       passes)
uefi_matrix_row(liballoc11 "liballoc11"  passes       passes       passes       passes)

# The kernel's own view of the map under UEFI: what the loader's conversion
# of OVMF's types gives it.
add_boot_test(uefi_kernel_memory_map_256M FIRMWARE uefi CMDLINE "mortarv1" MEM 256M TIMEOUT 60
    LABELS boot uefi EXPECT uefi/memory-map.expect)
# The display's format is the firmware's here: fb-format= is refused.
add_boot_test(uefi_refuses_fb_format FIRMWARE uefi CMDLINE "mortarv1" LOADER_OPTIONS "refusal-wait=0 fb-format=rgb888" MEM 256M
    TIMEOUT 60 LABELS boot uefi EXPECT uefi/fb-format-refused.expect)

# Too little RAM for the loader's layout is refused with its line.
add_boot_test(uefi_loader_refuses_too_little_ram FIRMWARE uefi CMDLINE "mortarv1" LOADER_OPTIONS "refusal-wait=0" MEM 100M TIMEOUT 60
    LABELS boot uefi EXPECT uefi/too-little-ram.expect)

# No display, and a framebuffer in RAM: their endings.
add_boot_test(uefi_no_gop_ending FIRMWARE uefi CMDLINE "mortarv1" MEM 256M TIMEOUT 60 QEMU_ARGS -vga none
    LABELS boot uefi EXPECT uefi/no-gop.expect)
add_boot_test(uefi_ramfb_ending FIRMWARE uefi CMDLINE "mortarv1" MEM 256M TIMEOUT 60 QEMU_ARGS -vga none -device ramfb
    LABELS boot uefi EXPECT uefi/ramfb.expect)
