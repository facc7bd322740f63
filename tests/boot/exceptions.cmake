# CPU exceptions in a real image: a test image made of the kernel's units
# with an entry of its own that raises the exception its command line names.

kernel_named_image(exceptions_image $<TARGET_OBJECTS:kernel_units> ${CMAKE_CURRENT_SOURCE_DIR}/images/Exceptions.cpp)
set_target_properties(exceptions_image PROPERTIES OUTPUT_NAME exceptions.elf)

foreach(word divide-error invalid-opcode breakpoint non-canonical report-fault
        null-read null-write read-only-write stack-overflow
        broken-chain null-call bad-rsp wild-table-entry console-fault)
    add_boot_test(exceptions_${word} TIMEOUT 30 IMAGE exceptions_image CMDLINE "${word}" MEM 128M
        EXPECT exceptions/${word}.expect)
endforeach()

# The kernel's own stacks overflowing into their guard pages, under either
# page table; the double fault's stack overflowing while it reports.
foreach(word stack-overflow-boot-tables startup-stack-overflow startup-stack-overflow-boot-tables
        double-fault-stack-overflow)
    add_boot_test(exceptions_${word} TIMEOUT 30 IMAGE exceptions_image CMDLINE "${word}" MEM 128M
        EXPECT exceptions/${word}.expect)
endforeach()

# Events QEMU's monitor injects: an NMI and a machine check while the kernel
# waits on a stack no handler could use, and an NMI after a whole report.
add_boot_test(exceptions_nmi TIMEOUT 30 IMAGE exceptions_image CMDLINE "wait-on-guard" MEM 128M
    EXPECT exceptions/nmi.expect)
add_boot_test(exceptions_machine-check TIMEOUT 30 IMAGE exceptions_image CMDLINE "wait-on-guard" MEM 128M
    EXPECT exceptions/machine-check.expect)
add_boot_test(exceptions_nmi-after-report TIMEOUT 30 IMAGE exceptions_image CMDLINE "breakpoint" MEM 128M
    EXPECT exceptions/nmi-after-report.expect)
add_boot_test(exceptions_machine-check-after-report TIMEOUT 30 IMAGE exceptions_image CMDLINE "breakpoint" MEM 128M
    EXPECT exceptions/machine-check-after-report.expect)
add_boot_test(exceptions_nmi-mid-line TIMEOUT 30 IMAGE exceptions_image CMDLINE "wait-mid-line" MEM 128M
    EXPECT exceptions/nmi-mid-line.expect)

# The same events raised through their gates while a report is written.
foreach(word nmi-inside-report machine-check-inside-report)
    add_boot_test(exceptions_${word} TIMEOUT 30 IMAGE exceptions_image CMDLINE "${word}" MEM 128M
        EXPECT exceptions/${word}.expect)
endforeach()

# A bootloader whose GDT holds five descriptors.
add_boot_test(exceptions_boot-gdt-5-entries TIMEOUT 30 IMAGE exceptions_image CMDLINE "stack-overflow" MEM 128M
    LOADER_OPTIONS "gdt-entries=5" EXPECT exceptions/boot-gdt-5-entries.expect)
