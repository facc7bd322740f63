# The boot hand-off: the first log line, the terminal, each check of the
# responses, the limits of the record.

add_boot_test(handoff_normal EXPECT handoff/normal.expect)

# One boot per row of the checks: the response withheld, and present but
# empty.
foreach(row
        "framebuffer-withheld|withhold=framebuffer"
        "framebuffer-zero|zero-count=framebuffer"
        "memmap-withheld|withhold=memmap"
        "memmap-zero|zero-count=memmap"
        "kernel-address-withheld|withhold=kernel-address"
        "rsdp-withheld|withhold=rsdp"
        "rsdp-null-address|null-rsdp-address"
        "kernel-file-withheld|withhold=kernel-file"
        "kernel-file-null|null-kernel-file"
        "module-withheld|withhold=module"
        "module-zero|zero-count=module")
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 options)
    add_boot_test(handoff_${name} TIMEOUT 60 LOADER_OPTIONS "${options}" EXPECT handoff/${name}.expect)
endforeach()

add_boot_test(handoff_no_modules TIMEOUT 30 NO_MODULES EXPECT handoff/module-zero.expect)
add_boot_test(handoff_first_failure_only TIMEOUT 30
    LOADER_OPTIONS "withhold=framebuffer,memmap,module" EXPECT handoff/first-failure-only.expect)
# The later checks in their order: with two responses missing, only the one
# checked first is reported, exactly as when it alone is missing.
foreach(pair "memmap|kernel-address" "kernel-address|rsdp" "rsdp|kernel-file" "kernel-file|module")
    string(REPLACE "|" ";" fields "${pair}")
    list(GET fields 0 first)
    list(GET fields 1 later)
    add_boot_test(handoff_${first}_before_${later} TIMEOUT 30
        LOADER_OPTIONS "withhold=${later},${first}" EXPECT handoff/${first}-withheld.expect)
endforeach()
add_boot_test(handoff_no_terminal CMDLINE "mortarv1" LOADER_OPTIONS "withhold=terminal" EXPECT handoff/no-terminal.expect)
add_boot_test(handoff_no_terminal_nothing_else TIMEOUT 30
    LOADER_OPTIONS "zero-count=terminal withhold=bootloader-info,framebuffer,memmap,kernel-address,rsdp,kernel-file,module"
    EXPECT handoff/no-terminal-nothing-else.expect)

# Boots that go on into the kernel.
add_boot_test(handoff_at_limits
    LOADER_OPTIONS "memmap-entries=256 modules=16 framebuffers=16" EXPECT handoff/at-limits.expect)
add_boot_test(handoff_over_limits
    LOADER_OPTIONS "memmap-entries=257 modules=17 framebuffers=17 memmap-unknown-type long-bootloader-name long-bootloader-version long-cmdline long-module-path long-module-cmdline"
    EXPECT handoff/over-limits.expect)
# Without the HHDM response the direct map is where revision 0 puts it.
add_boot_test(handoff_hhdm_withheld CMDLINE "mortarv1" LOADER_OPTIONS "withhold=hhdm" EXPECT handoff/hhdm-withheld.expect)
add_boot_test(handoff_bootloader_info_withheld LOADER_OPTIONS "withhold=bootloader-info"
    EXPECT handoff/bootloader-info-withheld.expect)
