# The loader's refusals: each broken kernel file (tests/loader generates them
# from one minimal kernel), and each option it cannot follow, gets one clear
# line on COM1 and the terminal port, and a halt.
get_property(broken GLOBAL PROPERTY LOADER_BROKEN_KERNEL_DIR)

add_boot_test(loader_refuses_no_kernel_module NO_IMAGE NO_MODULES TIMEOUT 20 EXPECT loader/no-kernel-module.expect)

add_boot_test(loader_minimal_kernel_runs IMAGE_FILE ${broken}/minimal.elf DEPENDS loader_broken_kernels
    TIMEOUT 20 EXPECT loader/minimal.expect)
# Fit at the edges: the most segments the loader takes, and an entry that
# only the entry-point request names (the ELF entry is 0).
add_boot_test(loader_sixteen_segments_run IMAGE_FILE ${broken}/sixteen-segments.elf DEPENDS loader_broken_kernels
    TIMEOUT 20 EXPECT loader/sixteen-segments.expect)
add_boot_test(loader_entry_from_request_runs IMAGE_FILE ${broken}/entry-from-request.elf
    DEPENDS loader_broken_kernels TIMEOUT 20 EXPECT loader/minimal.expect)

file(GLOB cases CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/loader/elf-*.expect)
foreach(expect ${cases})
    get_filename_component(name ${expect} NAME_WE)
    string(REPLACE "-" "_" test ${name})
    add_boot_test(loader_refuses_${test} IMAGE_FILE ${broken}/${name}.elf DEPENDS loader_broken_kernels
        TIMEOUT 20 EXPECT loader/${name}.expect)
endforeach()

foreach(row
        "option-unknown|bogus"
        "option-unknown-name|withhold=rsdp,nothing"
        "option-zero-count-name|zero-count=rsdp"
        "option-bad-number|memmap-entries=12x"
        "option-number-too-large|modules=65"
        "option-memmap-entries-too-few|memmap-entries=3")
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 options)
    string(REPLACE "-" "_" test ${name})
    add_boot_test(loader_refuses_${test} IMAGE_FILE ${broken}/minimal.elf DEPENDS loader_broken_kernels
        LOADER_OPTIONS "${options}" TIMEOUT 20 EXPECT loader/${name}.expect)
endforeach()
add_boot_test(loader_refuses_option_modules_nothing_to_repeat IMAGE_FILE ${broken}/minimal.elf
    DEPENDS loader_broken_kernels NO_MODULES LOADER_OPTIONS "modules=2" TIMEOUT 20
    EXPECT loader/option-modules-nothing-to-repeat.expect)

# A command line the loader cannot hold whole is refused, not cut.
string(REPEAT "x" 4096 overlong)
add_boot_test(loader_refuses_overlong_command_line IMAGE_FILE ${broken}/minimal.elf DEPENDS loader_broken_kernels
    CMDLINE "${overlong}" TIMEOUT 20 EXPECT loader/command-line-too-long.expect)
