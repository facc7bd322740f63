# The framebuffer console: each test compares the screen at the end, pixel
# for pixel, with the picture tests/boot/screen.py draws from the run's own
# COM1 transcript, or with the loader's terminal text drawn (see
# boot_test.py --screen).

# The self-test's last screen, after the screen has jumped several times;
# and the same boot with noconsole: the same COM1 byte for byte, and the
# screen as the loader left it.
add_boot_test(console_mortarv1_screen CMDLINE "mortarv1" SCREEN log NOCONSOLE_TWIN
    EXPECT heap/mortarv1.expect)
# A small screen: long lines wrap, the screen jumps half its 30 rows at a time,
# and the run's Warning lines and its closing Error line are in colour.
add_boot_test(console_small_screen_wraps DISPLAY 640x480 SCREEN log EXPECT heap/pages-fails.expect)
# With a terminal the console takes the whole screen, from the top, once the
# hand-off's checks passed, under any bootloader name.
add_boot_test(console_whole_screen_under_another_name CMDLINE "mortarv1" LOADER_OPTIONS "long-bootloader-name"
    SCREEN log EXPECT console/another-name.expect)
# With a terminal the console never draws over the terminal's text, wherever
# the terminal's grid lies: after a refusal the screen is the terminal's
# alone, at the display's size and at 800x600 (the grid centred, its spare
# rows split above and below), with a margin or without; once the checks
# passed the screen is cleared and the console draws from the top.
foreach(row
        "console_refusal_screen||withhold=memmap|terminal|"
        "console_refusal_800x600_screen|800x600|withhold=memmap|terminal|"
        "console_refusal_margin_screen|800x600|withhold=memmap term-margin=64|terminal|"
        "console_margin_whole_screen|800x600|term-margin=64|log|mortarv1")
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 display)
    list(GET fields 2 options)
    list(GET fields 3 screen)
    list(GET fields 4 cmdline)
    set(extra "")
    if(display)
        list(APPEND extra DISPLAY ${display})
    endif()
    if(cmdline)
        set(expect heap/mortarv1.expect)
    else()
        set(expect handoff/memmap-withheld.expect)
    endif()
    add_boot_test(${name} ${extra} CMDLINE "${cmdline}" LOADER_OPTIONS "${options}" SCREEN ${screen} EXPECT ${expect})
endforeach()
# Without a terminal the console has the screen from its start: the lines
# before the refusal and its Error line are drawn.
add_boot_test(console_no_terminal_refusal_screen LOADER_OPTIONS "withhold=terminal,memmap" SCREEN log
    EXPECT console/no-terminal-refusal.expect)

# Framebuffer 0 at an address the bootloader does not map, and at one that
# is not canonical: a Warning line, no console, the boot goes on to the end,
# and the screen stays as the loader left it.
add_boot_test(console_framebuffer_unmapped CMDLINE "mortarv1" LOADER_OPTIONS "fb-address=0xffff900000000000"
    SCREEN terminal EXPECT console/unmapped.expect)
add_boot_test(console_framebuffer_non_canonical CMDLINE "mortarv1" LOADER_OPTIONS "fb-address=0x0000900000000000"
    SCREEN terminal EXPECT console/non-canonical.expect)
# The display's other pixel formats, each handed over with its masks: the
# 24-bit one is drawn, the 16-bit and palette ones are refused.
add_boot_test(console_format_rgb888 CMDLINE "mortarv1" LOADER_OPTIONS "fb-format=rgb888" SCREEN log
    EXPECT console/rgb888.expect)
foreach(format rgb565 indexed8)
    add_boot_test(console_format_${format} CMDLINE "mortarv1" LOADER_OPTIONS "fb-format=${format}" SCREEN terminal
        EXPECT console/${format}.expect)
endforeach()

# Tabs, bytes without a glyph, lines longer than the screen, level colours.
kernel_named_image(console_text_image $<TARGET_OBJECTS:kernel_units> ${CMAKE_CURRENT_SOURCE_DIR}/images/ConsoleText.cpp)
set_target_properties(console_text_image PROPERTIES OUTPUT_NAME console-text.elf)
add_boot_test(console_text_screen IMAGE console_text_image MEM 128M SCREEN log EXPECT console/text.expect)

# An exception report on the screen, and the fallback line of a fault inside
# the report.
foreach(word null-write report-fault)
    add_boot_test(console_exception_${word}_screen TIMEOUT 30 IMAGE exceptions_image CMDLINE "${word}" MEM 128M
        SCREEN log EXPECT exceptions/${word}.expect)
endforeach()

# The build's glyph table and the renderer above read fonts each on their
# own; on small fonts made by the test both must agree with the fonts.
add_test(NAME console_font_table COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/font_table_test.py
    --tool ${CONSOLE_FONT_TOOL})
set_tests_properties(console_font_table PROPERTIES LABELS "boot;runner")
