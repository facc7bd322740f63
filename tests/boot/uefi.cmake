# The kernel under UEFI: our loader's UEFI build booted by OVMF, which hands
# over a map of 30-odd entries (runtime-services and ACPI NVS pieces between
# usable runs, no reserved hole above RAM), the RSDP in firmware memory, a
# GOP framebuffer and no EDID. Each heap back-end at each memory size, pinned
# to its ending as in the BIOS matrix (tests/boot/matrix.cmake). OVMF takes
# several seconds to start, so `make test` runs only the 256M row (label
# "uefi"); the rest is `make matrix`'s (label "matrix-uefi").
#
# 32M and 64M are left out: there OVMF itself, and a Limine 4.x bootloader
# on it, fail before any kernel runs.
set(UEFI_MATRIX_SIZES 128M 256M 1G 4G)
# About five times the slowest boot measured on a loaded machine (OVMF's
# start is most of it).
set(UEFI_MATRIX_TIMEOUTS 90 90 90 120)

# uefi_matrix_row(<back-end> <command line> <ending at each of UEFI_MATRIX_SIZES>...)
function(uefi_matrix_row backend cmdline)
    set(endings ${ARGN})
    list(LENGTH endings count)
    list(LENGTH UEFI_MATRIX_SIZES sizes)
    if(NOT count EQUAL sizes)
        message(FATAL_ERROR "uefi_matrix_row(${backend}): ${count} endings for ${sizes} sizes")
    endif()
    foreach(mem ending timeout IN ZIP_LISTS UEFI_MATRIX_SIZES endings UEFI_MATRIX_TIMEOUTS)
        if(NOT DEFINED MATRIX_ENDING_${ending})
            message(FATAL_ERROR "uefi_matrix_row(${backend}): unknown ending ${ending}")
        endif()
        set(labels matrix-uefi)
        if(mem STREQUAL "256M")
            set(labels boot uefi)
        endif()
        add_boot_test(uefi_matrix_${backend}_${mem} FIRMWARE uefi CMDLINE "${cmdline}" MEM ${mem}
            TIMEOUT ${timeout} LABELS ${labels} EXPECT ${MATRIX_ENDING_${ending}})
    endforeach()
endfunction()

# Why: without the BIOS map's 12 GiB hole the kernel's tables are small, so
# at 128M the whole-page back-end's churn fits, and its probe of the third
# test moves as it does from 256M up under BIOS; the two real heaps pass.
#               back-end   command line  128M         256M         1G           4G
uefi_matrix_row(pages      ""            check-fails    check-fails  check-fails  check-fails)
uefi_matrix_row(mortarv1   "mortarv1"    passes       passes       passes       passes)
uefi_matrix_row(liballoc11 "liballoc11"  passes       passes       passes       passes)

# The kernel's own view of the map under UEFI: what the loader's conversion
# of OVMF's types gives it.
add_boot_test(uefi_kernel_memory_map_256M FIRMWARE uefi CMDLINE "mortarv1" MEM 256M TIMEOUT 90
    LABELS boot uefi EXPECT uefi/memory-map.expect)
