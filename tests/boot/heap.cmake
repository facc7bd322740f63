# The heap back-ends under the boot-time memory self-test: each back-end the
# command line can choose, the default one failing where it must, and the
# default one running out of memory on a small machine.

add_boot_test(heap_mortarv1_self_test CMDLINE "mortarv1" EXPECT heap/mortarv1.expect)
add_boot_test(heap_liballoc11_self_test CMDLINE "liballoc11" EXPECT heap/liballoc11.expect)
add_boot_test(heap_both_keywords_choose_mortarv1 CMDLINE "liballoc11 mortarv1" EXPECT heap/both-keywords.expect)
add_boot_test(heap_pages_fails_the_fixed_malloc_test EXPECT heap/pages-fails.expect)
# At 96M the page tables for the default CPU's map (with its 12 GiB reserved
# entry) still fit, and the whole-page churn of the third test is what
# exhausts memory.
add_boot_test(heap_pages_runs_out_of_memory MEM 96M TIMEOUT 60
    EXPECT heap/pages-out-of-memory.expect)
