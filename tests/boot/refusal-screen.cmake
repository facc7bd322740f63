# The loader's refusals on the screen. Under BIOS before the video mode is
# set (the kernel checks) the BIOS's text screen holds the line; after it
# the framebuffer does, drawn as the terminal draws. Under UEFI while boot
# services run the line goes through the firmware's console and the loader
# returns to the firmware (refusal-wait=0 keeps the pause out of the run's
# time); after they are left, the framebuffer, and a halt.
get_property(broken GLOBAL PROPERTY LOADER_BROKEN_KERNEL_DIR)

add_boot_test(loader_refusal_text_screen IMAGE_FILE ${broken}/elf-bad-magic.elf DEPENDS loader_broken_kernels
    TIMEOUT 20 SCREEN text EXPECT loader/elf-bad-magic.expect)
add_boot_test(loader_refusal_framebuffer_screen IMAGE_FILE ${broken}/minimal.elf DEPENDS loader_broken_kernels
    LOADER_OPTIONS "memmap-entries=3" TIMEOUT 20 SCREEN terminal EXPECT loader/option-memmap-entries-too-few.expect)

add_boot_test(loader_refusal_uefi_returns FIRMWARE uefi IMAGE_FILE ${broken}/elf-bad-magic.elf
    DEPENDS loader_broken_kernels LOADER_OPTIONS "refusal-wait=0" TIMEOUT 60 LABELS boot uefi
    EXPECT refusal/uefi-returns.expect)
add_boot_test(loader_refusal_uefi_after_exit_screen FIRMWARE uefi IMAGE_FILE ${broken}/minimal.elf
    DEPENDS loader_broken_kernels LOADER_OPTIONS "memmap-entries=3" TIMEOUT 60 LABELS boot uefi SCREEN terminal
    EXPECT refusal/uefi-after-exit.expect)
add_boot_test(loader_refusal_uefi_no_kernel_line FIRMWARE uefi NO_IMAGE NO_MODULES LOADER_OPTIONS "refusal-wait=0"
    TIMEOUT 60 LABELS boot uefi EXPECT refusal/uefi-no-kernel-line.expect)
