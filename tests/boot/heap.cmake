# The heap back-ends under the boot-time memory self-test: each back-end the
# command line can choose, the default one failing where it must, and the
# default one running out of memory on a small machine.

add_boot_test(heap_mortarv1_self_test CMDLINE "mortarv1" EXPECT heap/mortarv1.expect)
add_boot_test(heap_liballoc11_self_test CMDLINE "liballoc11" EXPECT heap/liballoc11.expect)
add_boot_test(heap_both_keywords_choose_mortarv1 CMDLINE "liballoc11 mortarv1" EXPECT heap/both-keywords.expect)
add_boot_test(heap_whole_page_stops_at_the_fixed_malloc_test EXPECT heap/pages-fails.expect)
# At 96M the page tables for the default CPU's map (with its 12 GiB reserved
# entry) still fit, and the whole-page churn of the third test is what
# exhausts memory.
add_boot_test(heap_whole_page_runs_out_of_memory MEM 96M TIMEOUT 60
    EXPECT heap/pages-out-of-memory.expect)

# The self-test must notice a heap that breaks: the whole kernel with one
# heap entry point wrapped to fail as the command line says.
add_executable(heap_faults_image ${KERNEL_LOGIC_SOURCES} ${CMAKE_SOURCE_DIR}/Kernel.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/images/HeapFaults.cpp)
set_target_properties(heap_faults_image PROPERTIES OUTPUT_NAME heap-faults.elf)
kernel_image_target(heap_faults_image)
target_link_options(heap_faults_image PRIVATE
    -Wl,--wrap=_Z10HeapMallocm -Wl,--wrap=_Z8HeapFreePv -Wl,--wrap=_Znam -Wl,--wrap=_ZdlPvm -Wl,--wrap=_ZdaPv
    -Wl,--wrap=_ZN6Memory8Physical8FreePageEPv -Wl,--wrap=_ZN6Memory8Physical9FreePagesEPvm)
foreach(backend mortarv1 liballoc11)
    add_boot_test(heap_${backend}_null_probe_caught IMAGE heap_faults_image CMDLINE "${backend} null-heap"
        EXPECT heap/null-probe.expect)
endforeach()
add_boot_test(heap_leaking_sized_delete_caught IMAGE heap_faults_image CMDLINE "mortarv1 leak-sized-delete"
    EXPECT heap/leaking-sized-delete.expect)
add_boot_test(heap_leaking_array_delete_caught IMAGE heap_faults_image CMDLINE "mortarv1 leak-array-delete"
    EXPECT heap/leaking-array-delete.expect)
# Each entry point the self-test reaches, broken so that one check, and
# only that one, must catch it: the page tests' frees, the small blocks of
# the dynamic malloc test, the odd-size arrays of the dynamic array test,
# and a heap that fails only after the first probe.
foreach(fault leak-one-page leak-page-runs leak-small-blocks leak-odd-arrays null-after-first-probe)
    string(REPLACE "-" "_" name ${fault})
    add_boot_test(heap_${name}_caught IMAGE heap_faults_image CMDLINE "mortarv1 ${fault}"
        EXPECT heap/${fault}.expect)
endforeach()
# A kernel caller misusing memory: each misuse refused with its line, the
# self-test still all sixteen passes (the overrun, after them, stops the
# heap with its Error line).
foreach(misuse free-reserved-page free-inner-page lock-past-total heap-free-inside heap-free-twice heap-overrun)
    string(REPLACE "-" "_" name ${misuse})
    add_boot_test(heap_misuse_${name} IMAGE heap_faults_image CMDLINE "mortarv1 misuse-${misuse}"
        EXPECT heap/misuse-${misuse}.expect)
endforeach()
