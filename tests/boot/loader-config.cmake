# The UEFI loader's loader.txt at its limit: 8 KiB, 8192 bytes, is read
# whole. The file is the command line and " -- " (the options are none),
# then "minimal.elf": 8175 + 4 + 1 + 11 + 1 bytes.
get_property(broken GLOBAL PROPERTY LOADER_BROKEN_KERNEL_DIR)
string(REPEAT "x" 8175 filling)
add_boot_test(loader_uefi_config_of_8_kib FIRMWARE uefi IMAGE_FILE ${broken}/minimal.elf DEPENDS loader_broken_kernels
    NO_MODULES CMDLINE "${filling}" TIMEOUT 60 LABELS boot uefi EXPECT loader/minimal.expect)
