# The stack guard in a real image: a test image made of the kernel's units
# with an entry of its own that overruns a canary.

set(STACK_SMASH_SOURCES ${KERNEL_LOGIC_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/images/StackSmash.cpp)
add_executable(stack_smash_image ${STACK_SMASH_SOURCES})
set_target_properties(stack_smash_image PROPERTIES OUTPUT_NAME stack-smash.elf)
kernel_image_target(stack_smash_image)

add_boot_test(stackguard_smash_nonzero TIMEOUT 30 IMAGE stack_smash_image CMDLINE "smash-nonzero"
    EXPECT stackguard/smash-nonzero.expect)
add_boot_test(stackguard_smash_zero TIMEOUT 30 IMAGE stack_smash_image CMDLINE "smash-zero"
    EXPECT stackguard/smash-zero.expect)
