# The framebuffer console's glyph table, made at build time from a console
# font of a Debian package (console-setup-linux, installed by
# tools/install-deps). The boot tests' screen renderer reads the same file.
set(CONSOLE_FONT /usr/share/consolefonts/Uni2-VGA16.psf.gz CACHE FILEPATH
    "The PSF console font the framebuffer console draws with")
if(NOT EXISTS ${CONSOLE_FONT})
    message(FATAL_ERROR "No console font at ${CONSOLE_FONT}: run tools/install-deps (console-setup-linux)")
endif()
# Run by the interpreter KernelFlags.cmake found (included first), not its shim.
set(CONSOLE_FONT_TOOL ${CMAKE_SOURCE_DIR}/tools/psf-glyph-table.py)
set(CONSOLE_FONT_TABLE ${CMAKE_BINARY_DIR}/generated/ConsoleFont.cpp)
add_custom_command(OUTPUT ${CONSOLE_FONT_TABLE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND Python3::Interpreter ${CONSOLE_FONT_TOOL} ${CONSOLE_FONT} ${CONSOLE_FONT_TABLE}
    DEPENDS ${CONSOLE_FONT_TOOL} ${CONSOLE_FONT} VERBATIM)
# Targets in other directories build it through this one.
add_custom_target(console_font DEPENDS ${CONSOLE_FONT_TABLE})
list(APPEND KERNEL_LOGIC_SOURCES ${CONSOLE_FONT_TABLE})
