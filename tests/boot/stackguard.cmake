# The stack guard in a real image: a test image made of the kernel's units
# with an entry of its own that overruns a canary.

kernel_named_image(stack_smash_image $<TARGET_OBJECTS:kernel_units> ${CMAKE_CURRENT_SOURCE_DIR}/images/StackSmash.cpp)
set_target_properties(stack_smash_image PROPERTIES OUTPUT_NAME stack-smash.elf)

add_boot_test(stackguard_smash_nonzero TIMEOUT 30 IMAGE stack_smash_image CMDLINE "smash-nonzero"
    EXPECT stackguard/smash-nonzero.expect)
add_boot_test(stackguard_smash_zero TIMEOUT 30 IMAGE stack_smash_image CMDLINE "smash-zero"
    EXPECT stackguard/smash-zero.expect)
