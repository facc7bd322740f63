# The boot matrix: the kernel under our loader on the default machine, each
# heap back-end at each memory size, each point pinned to the one ending the
# kernel must reach on that map. `make matrix` runs it (label "matrix").
#
# The endings, each an expectation file:
#   passes        all sixteen self-test passes (mortarv1, liballoc11)
#   check-fails   the whole-page back-end fails the third test's check
#   churn-oom     the whole-page churn of the third test exhausts memory
#   tables-oom    memory runs out while the kernel's page tables are built
set(MATRIX_ENDING_passes matrix/passes.expect)
set(MATRIX_ENDING_check-fails heap/pages-fails.expect)
set(MATRIX_ENDING_churn-oom heap/pages-out-of-memory.expect)
set(MATRIX_ENDING_tables-oom matrix/tables-out-of-memory.expect)

set(MATRIX_SIZES 32M 64M 128M 256M 1G 4G 8G)
# Time limits per size: about seven times the slowest boot measured on a
# loaded machine (7 s at 32M, 10 s at 1G, 13 s at 4G, 17 s at 8G), so a busy
# 2-core machine stays inside them.
set(MATRIX_TIMEOUTS 60 60 60 60 60 90 120)

# matrix_points(<test-name prefix> <back-end> <command line> SIZES <mem>...
#     TIMEOUTS <seconds>... ENDINGS <ending>... LABELS <label>...
#     [FIRMWARE uefi] [MACHINE <qemu machine>] [TEST_SIZE <mem> TEST_LABELS <label>...]
#     [LOADER_OPTIONS <options>])
# One point per size; the one at TEST_SIZE takes TEST_LABELS instead.
function(matrix_points prefix backend cmdline)
    cmake_parse_arguments(M "" "FIRMWARE;MACHINE;TEST_SIZE;LOADER_OPTIONS" "SIZES;TIMEOUTS;ENDINGS;LABELS;TEST_LABELS" ${ARGN})
    list(LENGTH M_ENDINGS count)
    list(LENGTH M_SIZES sizes)
    if(NOT count EQUAL sizes)
        message(FATAL_ERROR "matrix row ${prefix}_${backend}: ${count} endings for ${sizes} sizes")
    endif()
    set(firmware "")
    if(M_FIRMWARE)
        set(firmware FIRMWARE ${M_FIRMWARE})
    endif()
    if(M_MACHINE)
        list(APPEND firmware MACHINE ${M_MACHINE})
    endif()
    foreach(mem ending timeout IN ZIP_LISTS M_SIZES M_ENDINGS M_TIMEOUTS)
        if(NOT DEFINED MATRIX_ENDING_${ending})
            message(FATAL_ERROR "matrix row ${prefix}_${backend}: unknown ending ${ending}")
        endif()
        set(labels ${M_LABELS})
        if(mem STREQUAL "${M_TEST_SIZE}")
            set(labels ${M_TEST_LABELS})
        endif()
        add_boot_test(${prefix}_${backend}_${mem} ${firmware} CMDLINE "${cmdline}" MEM ${mem}
            LOADER_OPTIONS "${M_LOADER_OPTIONS}" TIMEOUT ${timeout} LABELS ${labels} EXPECT ${MATRIX_ENDING_${ending}})
    endforeach()
endfunction()

# matrix_row(<back-end> <command line> <ending at each of MATRIX_SIZES>...)
function(matrix_row backend cmdline)
    matrix_points(matrix ${backend} "${cmdline}" SIZES ${MATRIX_SIZES} TIMEOUTS ${MATRIX_TIMEOUTS}
        ENDINGS ${ARGN} LABELS matrix)
endfunction()

# Why each point ends where it does, on the map our loader hands over (as a
# Limine 4.x bootloader would; the default machine adds a 12 GiB reserved
# hole to every size):
# - 32M: the kernel's tables for the 12 GiB take about 48 MiB; no back-end
#   gets as far as the heap.
# - 64M, 128M: the tables fit; the whole-page back-end frees only the first
#   page of each block, and its third test's churn runs memory dry (at 128M
#   too, because the loader's own reclaimable memory, about 6 MiB, is not
#   usable). The two real heaps need little and pass.
# - 256M and up: the churn fits, and the whole-page back-end's probe of the
#   third test moves, so that check fails.
#          back-end   command line  32M        64M        128M         256M         1G           4G           8G
matrix_row(whole-page ""            tables-oom churn-oom  churn-oom    check-fails  check-fails  check-fails  check-fails)
matrix_row(mortarv1   "mortarv1"    tables-oom passes     passes       passes       passes       passes       passes)
matrix_row(liballoc11 "liballoc11"  tables-oom passes     passes       passes       passes       passes       passes)

# The same back-ends with our loader standing in for Limine 8.x
# (series=8, loader/README.md), BIOS and UEFI, 128M to 4G: no terminal,
# revision 2 granted, that series' layout. 8.x keeps about 5 MiB less for
# itself than 4.x, so at 128M the whole-page churn fits and the probe of the
# third test moves, as from 256M up.
set(SERIES8_MATRIX_SIZES 128M 256M 1G 4G)
set(SERIES8_MATRIX_TIMEOUTS 60 60 90 90)
function(series8_matrix_row backend cmdline)
    cmake_parse_arguments(S "" "" "BIOS;UEFI" ${ARGN})
    matrix_points(matrix_series8 ${backend} "${cmdline}" LOADER_OPTIONS "series=8" SIZES ${SERIES8_MATRIX_SIZES}
        TIMEOUTS ${SERIES8_MATRIX_TIMEOUTS} ENDINGS ${S_BIOS} LABELS matrix)
    matrix_points(uefi_matrix_series8 ${backend} "${cmdline}" FIRMWARE uefi LOADER_OPTIONS "series=8"
        SIZES ${SERIES8_MATRIX_SIZES} TIMEOUTS ${SERIES8_MATRIX_TIMEOUTS} ENDINGS ${S_UEFI} LABELS matrix-uefi)
endfunction()
#                  back-end   command line       128M         256M         1G           4G
series8_matrix_row(whole-page ""           BIOS  check-fails  check-fails  check-fails  check-fails
                                           UEFI  check-fails  check-fails  check-fails  check-fails)
series8_matrix_row(mortarv1   "mortarv1"   BIOS  passes       passes       passes       passes
                                           UEFI  passes       passes       passes       passes)
series8_matrix_row(liballoc11 "liballoc11" BIOS  passes       passes       passes       passes
                                           UEFI  passes       passes       passes       passes)

# The same on q35 (the machine the Limine template boots), under both
# firmwares, at two sizes: its map adds the 256 MiB configuration window at
# 0xb0000000 to what the default machine has, which moves no ending.
set(Q35_MATRIX_SIZES 256M 4G)
set(Q35_MATRIX_TIMEOUTS 60 90)
function(q35_matrix_row backend cmdline bios256 bios4g uefi256 uefi4g)
    matrix_points(matrix_q35 ${backend} "${cmdline}" MACHINE q35 SIZES ${Q35_MATRIX_SIZES}
        TIMEOUTS ${Q35_MATRIX_TIMEOUTS} ENDINGS ${bios256} ${bios4g} LABELS matrix)
    matrix_points(matrix_q35_uefi ${backend} "${cmdline}" FIRMWARE uefi MACHINE q35 SIZES ${Q35_MATRIX_SIZES}
        TIMEOUTS ${Q35_MATRIX_TIMEOUTS} ENDINGS ${uefi256} ${uefi4g} LABELS matrix-uefi)
endfunction()
#              back-end   command line  BIOS 256M    BIOS 4G      UEFI 256M    UEFI 4G
q35_matrix_row(whole-page ""            check-fails  check-fails  check-fails  check-fails)
q35_matrix_row(mortarv1   "mortarv1"    passes       passes       passes       passes)
q35_matrix_row(liballoc11 "liballoc11"  passes       passes       passes       passes)
