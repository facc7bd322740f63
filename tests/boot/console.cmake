# The framebuffer console: each test compares the screen at the end, pixel
# for pixel, with the picture tests/boot/screen.py draws from the run's own
# COM1 transcript (see boot_test.py --screen).

# The self-test's last screen, after the log has wrapped to the top several
# times; and the same boot with noconsole: the same COM1 byte for byte, and
# the screen as the loader left it.
add_boot_test(console_mortarv1_screen CMDLINE "mortarv1" SCREEN log NOCONSOLE_TWIN
    EXPECT heap/mortarv1.expect)
# A small screen: long lines wrap, the log wraps to the top every 30 rows,
# and the run's Warning lines and its closing Error line are in colour.
add_boot_test(console_small_screen_wraps DISPLAY 640x480 SCREEN log EXPECT heap/pages-fails.expect)
# With a terminal the console takes the whole screen, from the top, once the
# hand-off's checks passed, under any bootloader name.
add_boot_test(console_whole_screen_under_another_name CMDLINE "mortarv1" LOADER_OPTIONS "long-bootloader-name"
    SCREEN log EXPECT console/another-name.expect)
# A refusal with a terminal: the screen stays the terminal's, the console
# draws nothing.
add_boot_test(console_refusal_screen LOADER_OPTIONS "withhold=memmap" SCREEN blank
    EXPECT handoff/memmap-withheld.expect)
# Without a terminal the console has the screen from its start: the lines
# before the refusal and its Error line are drawn.
add_boot_test(console_no_terminal_refusal_screen LOADER_OPTIONS "withhold=terminal,memmap" SCREEN log
    EXPECT console/no-terminal-refusal.expect)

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
