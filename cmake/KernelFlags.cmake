# The one place that says how freestanding code for this kernel is compiled
# and linked. The kernel, the boot loader stand-in and the probe kernel all
# take their flags from here.

# How the kernel's C++ is compiled, here and in the host build of its logic.
# The heap returns null when it runs out, so every new-expression checks the
# operator's result; without this the compiler may assume it is never null
# and drop the callers' checks.
set(KERNEL_LANGUAGE_FLAGS -fcheck-new)

set(KERNEL_COMMON_FLAGS
    ${KERNEL_LANGUAGE_FLAGS}
    -ffreestanding -nostdlib -fno-builtin
    # Memory routines are ours; never let a byte loop turn into a call to them.
    -fno-tree-loop-distribute-patterns
    -mgeneral-regs-only -mno-red-zone
    -fno-pic -fno-pie
    -fstack-protector-all -mstack-protector-guard=global
    -fexceptions -fno-rtti
    -fno-asynchronous-unwind-tables
    # The exception report's backtrace follows the saved frame pointers.
    -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
    -O2 -g
    -Wall -Wextra -Werror
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Code that runs in the top 2 GiB (the kernel and the probe).
set(KERNEL_CODE_MODEL_FLAGS -mcmodel=kernel)

set(KERNEL_LINK_FLAGS
    -nostdlib -static -no-pie
    -Wl,-z,max-page-size=0x1000 -Wl,-z,noexecstack
    -Wl,--build-id=none)

# The image layout every higher-half image of this project is linked with.
set(KERNEL_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/arch/amd64/kernel.ld)

# Applies the freestanding flags to a target.
function(kernel_freestanding_target target)
    target_compile_options(${target} PRIVATE ${KERNEL_COMMON_FLAGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/lib)
    target_link_options(${target} PRIVATE ${KERNEL_LINK_FLAGS})
    target_link_libraries(${target} PRIVATE gcc)
endfunction()

# A higher-half image linked by the kernel's linker script.
function(kernel_image_target target)
    kernel_freestanding_target(${target})
    target_compile_options(${target} PRIVATE ${KERNEL_CODE_MODEL_FLAGS})
    target_link_options(${target} PRIVATE -Wl,-T,${KERNEL_LINKER_SCRIPT})
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${KERNEL_LINKER_SCRIPT})
endfunction()

# A kernel image that names its own functions: linked once, read for the
# addresses of its code, then linked again with the table of them
# (tools/symbol-table.py) in its read-only data, after all code, so that no
# function moves; the second link checks that none did. ARGN: the sources
# and objects of the image.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# A version manager's shim (pyenv's) costs a shell and a second start on
# every call, and the boot tests make hundreds: call what it stands for.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE KERNEL_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(status EQUAL 0 AND EXISTS "${KERNEL_PYTHON}")
    set_property(TARGET Python3::Interpreter PROPERTY IMPORTED_LOCATION ${KERNEL_PYTHON})
endif()
set(KERNEL_SYMBOL_TABLE_TOOL ${CMAKE_SOURCE_DIR}/tools/symbol-table.py)
function(kernel_named_image target)
    set(first ${target}_without_names)
    add_executable(${first} ${ARGN})
    kernel_image_target(${first})
    set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}-symbols.S)
    add_custom_command(OUTPUT ${table}
        COMMAND Python3::Interpreter ${KERNEL_SYMBOL_TABLE_TOOL} --nm ${CMAKE_NM} $<TARGET_FILE:${first}> ${table}
        DEPENDS ${first} ${KERNEL_SYMBOL_TABLE_TOOL} VERBATIM)
    add_executable(${target} ${ARGN} ${table})
    kernel_image_target(${target})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND Python3::Interpreter ${KERNEL_SYMBOL_TABLE_TOOL} --nm ${CMAKE_NM} --same $<TARGET_FILE:${first}>
            $<TARGET_FILE:${target}>
        VERBATIM)
endfunction()
