# CPU exceptions in a real image: a test image made of the kernel's units
# with an entry of its own that raises the exception its command line names.

kernel_named_image(exceptions_image $<TARGET_OBJECTS:kernel_units> ${CMAKE_CURRENT_SOURCE_DIR}/images/Exceptions.cpp)
set_target_properties(exceptions_image PROPERTIES OUTPUT_NAME exceptions.elf)

foreach(word divide-error invalid-opcode breakpoint non-canonical report-fault
        null-read null-write read-only-write stack-overflow
        broken-chain null-call)
    add_boot_test(exceptions_${word} TIMEOUT 30 IMAGE exceptions_image CMDLINE "${word}" MEM 128M
        EXPECT exceptions/${word}.expect)
endforeach()
