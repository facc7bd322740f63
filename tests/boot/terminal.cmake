# The loader's terminal on the screen: the kernel's terminal text ("Please
# wait... " and its refusal) drawn on the loader's centred grid of 9x16
# cells, compared pixel for pixel with what tests/boot/screen.py draws from
# the port 0xE9 copy. noconsole keeps the kernel's own console off the
# screen. Rows: name, firmware (default BIOS), display, loader options.
foreach(row
        "loader_terminal_screen|||withhold=memmap"
        "loader_terminal_screen_margin||800x600|withhold=memmap term-margin=64"
        "loader_terminal_screen_uefi|uefi||withhold=memmap")
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 firmware)
    list(GET fields 2 display)
    list(GET fields 3 options)
    set(extra "")
    if(firmware)
        list(APPEND extra FIRMWARE ${firmware})
    endif()
    if(display)
        list(APPEND extra DISPLAY ${display})
    endif()
    add_boot_test(${name} ${extra} CMDLINE "noconsole" LOADER_OPTIONS "${options}"
        SCREEN terminal EXPECT handoff/memmap-withheld.expect)
endforeach()

# The block the kernel calls after the loader's image is gone reaches
# nothing outside itself.
add_test(NAME loader_terminal_block_self_contained
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/terminal_block_test.py
        --elf $<TARGET_FILE:loader> --objdump ${CMAKE_OBJDUMP} --nm ${CMAKE_NM})
set_tests_properties(loader_terminal_block_self_contained PROPERTIES LABELS boot)
