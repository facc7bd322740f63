# The loader's conformance: the probe kernel reports the machine state and
# every response, and these tests hold the report to the boot protocol.

# The full report, at three memory sizes; at 4G, where RAM reaches above
# 4 GiB, the page-table layout that changes with it.
foreach(mem 128M 256M 1G)
    add_boot_test(probe_conformance_${mem} IMAGE probe MEM ${mem} TIMEOUT 30
        CMDLINE "probe conformance run" EXPECT probe/conformance.expect)
endforeach()
add_boot_test(probe_layout_4G IMAGE probe MEM 4G TIMEOUT 30
    CMDLINE "probe conformance run" EXPECT probe/layout-4G.expect)

# Against the real thing: the probe's report under a Limine 4.x bootloader
# on the same machine (recorded under SeaBIOS, kept next to the repository),
# key by key; the expected differences are listed, each with its reason.
set(LIMINE_REFERENCE_DIR "" CACHE PATH "The recorded Limine 4.x reports (default: shared/limine-4x-reference next to the repository or above it)")
set(reference_dir "${LIMINE_REFERENCE_DIR}")
if(NOT reference_dir)
    set(dir ${CMAKE_SOURCE_DIR})
    while(NOT reference_dir)
        if(IS_DIRECTORY ${dir}/../shared/limine-4x-reference)
            cmake_path(ABSOLUTE_PATH dir NORMALIZE OUTPUT_VARIABLE found)
            cmake_path(GET found PARENT_PATH parent)
            set(reference_dir ${parent}/shared/limine-4x-reference)
        endif()
        cmake_path(GET dir PARENT_PATH up)
        if(up STREQUAL dir)
            break()
        endif()
        set(dir ${up})
    endwhile()
endif()
if(NOT reference_dir)
    # The tests still run, and say what is missing.
    set(reference_dir ${CMAKE_SOURCE_DIR}/../shared/limine-4x-reference)
    message(WARNING "No Limine 4.x reference reports found above ${CMAKE_SOURCE_DIR}; the probe_reference_* tests will fail until LIMINE_REFERENCE_DIR names them")
endif()
set(REFERENCE_COMPARE ${CMAKE_CURRENT_SOURCE_DIR}/probe/compare_reference.py)
add_test(NAME probe_reference_compare_self_test COMMAND Python3::Interpreter ${REFERENCE_COMPARE} --self-test)
set_tests_properties(probe_reference_compare_self_test PROPERTIES LABELS "boot;runner")

# The machine a set was recorded on, as the runners' options: FIRMWARE,
# OVMF (flash or bios), MACHINE and QEMU_ARGS, each when given.
function(machine_arguments out)
    cmake_parse_arguments(M "" "FIRMWARE;OVMF;MACHINE" "QEMU_ARGS" ${ARGN})
    set(args "")
    foreach(option FIRMWARE OVMF MACHINE)
        if(M_${option})
            string(TOLOWER ${option} flag)
            list(APPEND args --${flag}=${M_${option}})
        endif()
    endforeach()
    foreach(arg IN LISTS M_QEMU_ARGS)
        list(APPEND args --qemu-arg=${arg})
    endforeach()
    set(${out} ${args} PARENT_SCOPE)
endfunction()

# One boot of the probe in the reference configuration, compared with the
# recorded REPORT and MODES but for the DIFFERENCES listed; OPTIONS go to
# the comparison. OVMF (flash or bios), MACHINE and QEMU_ARGS make the
# machine the set was recorded on. The boot has TIMEOUT seconds, the whole
# test TEST_TIMEOUT. SERIES (default 4) is the series the report was
# recorded under, which the loader is told to stand in for; IMAGE the
# probe's build (default probe).
function(add_reference_test name)
    cmake_parse_arguments(R "" "FIRMWARE;OVMF;MACHINE;LOADER;MEM;REPORT;MODES;TIMEOUT;TEST_TIMEOUT;SERIES;IMAGE"
        "DIFFERENCES;OPTIONS;LABELS;QEMU_ARGS" ${ARGN})
    machine_arguments(firmware_arg FIRMWARE ${R_FIRMWARE} OVMF ${R_OVMF} MACHINE ${R_MACHINE} QEMU_ARGS ${R_QEMU_ARGS})
    if(NOT R_SERIES)
        set(R_SERIES 4)
    endif()
    if(NOT R_IMAGE)
        set(R_IMAGE probe)
    endif()
    # Only series 4 has a terminal.
    set(difference_args "")
    foreach(file IN LISTS R_DIFFERENCES)
        list(APPEND difference_args --differences=${file})
    endforeach()
    if(R_SERIES EQUAL 4)
        list(APPEND difference_args --differences=${CMAKE_CURRENT_SOURCE_DIR}/probe/reference-differences-terminal.txt)
    endif()
    add_test(NAME ${name}
        COMMAND Python3::Interpreter ${REFERENCE_COMPARE}
            --name=${name}
            ${firmware_arg}
            --series=${R_SERIES}
            --loader-options=series=${R_SERIES}
            --loader=${R_LOADER}
            --image=$<TARGET_FILE:${R_IMAGE}>
            --module=${CMAKE_SOURCE_DIR}/tools/boot-module.txt
            --mem=${R_MEM}
            "--cmdline=probe conformance run"
            --reference=${R_REPORT}
            --modes=${R_MODES}
            ${difference_args}
            ${R_OPTIONS}
            --timeout=${R_TIMEOUT}
            --workdir=${BOOT_TEST_WORK}/${name})
    set_tests_properties(${name} PROPERTIES LABELS "${R_LABELS}" TIMEOUT ${R_TEST_TIMEOUT})
endfunction()
# Both recorded sets: the current probe's reports and the earlier probe's
# (earlier-probe/); the probe's own size is allowed for. The video modes
# were recorded once per size, for both.
foreach(set current earlier)
    foreach(mem 128M 256M 1G 4G)
        if(set STREQUAL current)
            set(name probe_reference_${mem})
            set(report ${reference_dir}/bios-${mem}.report)
        else()
            set(name probe_reference_earlier_${mem})
            set(report ${reference_dir}/earlier-probe/bios-${mem}.report)
        endif()
        add_reference_test(${name} LOADER $<TARGET_FILE:loader> MEM ${mem} REPORT ${report}
            MODES ${reference_dir}/bios-${mem}.modes
            DIFFERENCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/reference-differences.txt
            TIMEOUT 30 TEST_TIMEOUT 60 LABELS boot reference)
    endforeach()
endforeach()

# The later series' reports lie next to the 4.x ones.
set(LIMINE_LATER_REFERENCE_DIR "${reference_dir}/../limine-later-reference" CACHE PATH
    "The recorded reports of the later Limine series")
set(later_dir ${LIMINE_LATER_REFERENCE_DIR})
# 4.x ignores the tag: the tagged probe gets what the untagged one gets.
add_reference_test(probe_reference_tagged_256M IMAGE probe_base_revision
    LOADER $<TARGET_FILE:loader> MEM 256M REPORT ${later_dir}/4x-rev2/bios-256M.report
    MODES ${reference_dir}/bios-256M.modes
    DIFFERENCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/reference-differences.txt
    TIMEOUT 30 TEST_TIMEOUT 60 LABELS boot reference)
add_dependencies(boot_test_images probe_base_revision)

# The kernel itself under our loader, with the reference configuration's
# module: its page-frame manager must log the lines the recorded map implies.
set(KERNEL_LINES ${CMAKE_CURRENT_SOURCE_DIR}/probe/kernel_lines.py)
add_test(NAME probe_reference_kernel_lines_self_test COMMAND Python3::Interpreter ${KERNEL_LINES} --self-test)
set_tests_properties(probe_reference_kernel_lines_self_test PROPERTIES LABELS "boot;runner")
# One kernel-lines test: MACHINE and FIRMWARE (uefi: OVMF as flash) as the
# REPORT was recorded; OPTIONS go to kernel_lines.py.
function(add_kernel_lines_test name)
    cmake_parse_arguments(K "" "MEM;REPORT;MACHINE;FIRMWARE;LOADER;TIMEOUT" "OPTIONS;LABELS;QEMU_ARGS" ${ARGN})
    machine_arguments(machine_args FIRMWARE ${K_FIRMWARE} MACHINE ${K_MACHINE} QEMU_ARGS ${K_QEMU_ARGS})
    add_test(NAME ${name}
        COMMAND Python3::Interpreter ${KERNEL_LINES}
            --name=${name}
            --loader=${K_LOADER}
            --image=$<TARGET_FILE:kernel>
            --module=${CMAKE_SOURCE_DIR}/tools/boot-module.txt
            --mem=${K_MEM}
            --cmdline=mortarv1
            --reference=${K_REPORT}
            ${machine_args}
            ${K_OPTIONS}
            --timeout=${K_TIMEOUT}
            --workdir=${BOOT_TEST_WORK}/${name})
    math(EXPR test_timeout "${K_TIMEOUT} + 30")
    set_tests_properties(${name} PROPERTIES LABELS "${K_LABELS}" TIMEOUT ${test_timeout})
endfunction()
get_property(loader_uefi_file GLOBAL PROPERTY LOADER_UEFI_FILE)
# How far OVMF's usable total may lie from the reference's (see below).
set(UEFI_USABLE_TOLERANCE 0x40000)
# The current probe's reports, whose probe the kernel's size is moved from;
# on q35 under SeaBIOS, and under OVMF as flash on both machines, where
# OVMF's allocations differ from boot to boot by some pages (the reports'
# two boots differ so), within the UEFI conformance's usable tolerance. Not
# under OVMF at 128M, where the loader's top-down pages split the last free
# run: OVMF, booting our FAT volume rather than the reference's CD, still
# holds the reference's place for them.
foreach(mem 128M 256M 1G 4G)
    add_kernel_lines_test(probe_reference_kernel_lines_${mem} MEM ${mem} LOADER $<TARGET_FILE:loader>
        REPORT ${reference_dir}/current-probe/bios-${mem}.report OPTIONS --figures TIMEOUT 60 LABELS boot reference)
    if(mem STREQUAL 256M)
        set(labels boot reference)
    else()
        set(labels boot reference matrix)
    endif()
    add_kernel_lines_test(probe_reference_kernel_lines_q35_${mem} MEM ${mem} MACHINE q35 LOADER $<TARGET_FILE:loader>
        REPORT ${reference_dir}/bios-q35/${mem}.report TIMEOUT 60 LABELS ${labels})
    foreach(machine pc q35)
        if(NOT mem STREQUAL 128M)
            add_kernel_lines_test(probe_reference_kernel_lines_uefi_pflash_${machine}_${mem} MEM ${mem}
                MACHINE ${machine} FIRMWARE uefi LOADER ${loader_uefi_file}
                REPORT ${reference_dir}/uefi-pflash/${machine}-${mem}.report
                OPTIONS --tolerance=${UEFI_USABLE_TOLERANCE} TIMEOUT 60 LABELS ${labels} uefi)
        endif()
    endforeach()
endforeach()
# With 1 GiB pages the framebuffer's GiB in small pages is 4 MiB of tables,
# right below the kernel as in the reference, not out of the free run.
add_kernel_lines_test(probe_reference_kernel_lines_uefi_pflash_pc_256M_cpu_max MEM 256M MACHINE pc FIRMWARE uefi
    LOADER ${loader_uefi_file} REPORT ${reference_dir}/uefi-pflash/pc-256M-cpu-max.report QEMU_ARGS -cpu max
    OPTIONS --tolerance=${UEFI_USABLE_TOLERANCE} TIMEOUT 60 LABELS boot reference uefi)
add_dependencies(boot_test_images probe loader kernel)

# Fault injection: each loader option must change exactly what it names. A
# case's expectation is generated from the baseline report below (in report
# order): SET replaces a fact ("key=value"), DROP removes every fact whose key
# starts with a prefix and requires that none is reported, EXTRA adds
# directives. A value "*" only requires that the key is reported.
set(PROBE_FAULT_CMDLINE "probe fault")
set(PROBE_BASELINE
    "response.bootloader-info=present"
    "response.terminal=present"
    "response.framebuffer=present"
    "response.memmap=present"
    "response.entry-point=present"
    "response.kernel-address=present"
    "response.rsdp=present"
    "response.kernel-file=present"
    "response.module=present"
    "response.hhdm=present"
    "entry.via=request"
    "stack.64k=ok"
    "identity.low4g=ok"
    "hhdm.low4g=ok"
    "memmap.identity=ok"
    "memmap.hhdm=ok"
    "memmap.kernel=inside type 6"
    "bootloader.name=KernelLoader"
    "bootloader.name.length=12"
    "bootloader.version=0.1"
    "bootloader.version.length=3"
    "terminal.count=1"
    "terminal[0]=hhdm"
    "terminal.write.returned=yes"
    "framebuffer.count=1"
    "framebuffer[0]=hhdm"
    "memmap.count=*"
    "memmap.sorted=yes"
    "memmap.aligned=yes"
    "memmap.overlap=none"
    "memmap.page0_usable=no"
    "kernel_address.matches_page_tables=yes"
    "kernel_file=hhdm"
    "kernel_file.cmdline=${PROBE_FAULT_CMDLINE}"
    "kernel_file.cmdline.length=11"
    "kernel_file.elf=yes"
    "module.count=1"
    "module[0]=hhdm"
    "module[0].path.length=*"
    "module[0].path.slash=yes"
    "module[0].cmdline.length=0"
    "module[0].head=Boot module: plain text handed to the kernel by the loader."
    "rsdp.address=*"
    "rsdp.signature=RSD PTR "
    "rsdp.checksum=ok"
    "hhdm.offset=0xffff800000000000"
    "pagetables.reclaimable=yes"
    "probe=done")

function(probe_key fact out)
    string(FIND "${fact}" "=" at)
    string(SUBSTRING "${fact}" 0 ${at} key)
    set(${out} "${key}" PARENT_SCOPE)
endfunction()

function(probe_fault_test name)
    cmake_parse_arguments(P "" "OPTIONS;FIRMWARE" "SET;DROP;EXTRA" ${ARGN})
    set(used_sets "")
    set(used_drops "")
    set(text "# Generated by tests/boot/probe.cmake: loader options \"${P_OPTIONS}\".\n")
    foreach(fact IN LISTS PROBE_BASELINE)
        probe_key("${fact}" key)
        set(dropped OFF)
        foreach(prefix IN LISTS P_DROP)
            string(FIND "${key}" "${prefix}" at)
            if(at EQUAL 0)
                set(dropped ON)
                list(APPEND used_drops "${prefix}")
            endif()
        endforeach()
        if(dropped)
            string(APPEND text "not ${key}=\n")
            continue()
        endif()
        foreach(replacement IN LISTS P_SET)
            probe_key("${replacement}" set_key)
            if(set_key STREQUAL key)
                set(fact "${replacement}")
                list(APPEND used_sets "${replacement}")
            endif()
        endforeach()
        if(fact STREQUAL "${key}=*")
            string(APPEND text "contains ${key}=\n")
        else()
            string(APPEND text "line ${fact}\n")
        endif()
    endforeach()
    # A SET or DROP that matched nothing is a typo in this file.
    foreach(item IN LISTS P_SET)
        if(NOT item IN_LIST used_sets)
            message(FATAL_ERROR "probe_fault_test(${name}): SET \"${item}\" names no baseline fact")
        endif()
    endforeach()
    foreach(item IN LISTS P_DROP)
        if(NOT item IN_LIST used_drops)
            message(FATAL_ERROR "probe_fault_test(${name}): DROP \"${item}\" names no baseline fact")
        endif()
    endforeach()
    foreach(directive IN LISTS P_EXTRA)
        string(APPEND text "${directive}\n")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/probe-expect/${name}.expect)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
    set(boot_args TIMEOUT 30)
    if(P_FIRMWARE)
        set(boot_args TIMEOUT 60 FIRMWARE ${P_FIRMWARE} LABELS boot uefi)
    endif()
    add_boot_test(probe_${name} IMAGE probe MEM 128M ${boot_args}
        CMDLINE "${PROBE_FAULT_CMDLINE}" LOADER_OPTIONS "${P_OPTIONS}" EXPECT ${file})
endfunction()

# Nothing injected: the baseline itself.
probe_fault_test(no_options OPTIONS "" EXTRA "terminal Probe terminal write.")

# Each response withheld by name: that one absent, the other nine present.
probe_fault_test(withhold_bootloader_info OPTIONS "withhold=bootloader-info"
    SET "response.bootloader-info=absent" DROP "bootloader.")
probe_fault_test(withhold_terminal OPTIONS "withhold=terminal"
    SET "response.terminal=absent" DROP "terminal" EXTRA "terminal")
probe_fault_test(withhold_framebuffer OPTIONS "withhold=framebuffer"
    SET "response.framebuffer=absent" DROP "framebuffer")
probe_fault_test(withhold_memmap OPTIONS "withhold=memmap"
    SET "response.memmap=absent" "memmap.kernel=no memory map"
        "stack.64k=mapped (no memory map for its type)" "memmap.identity=no entries" "memmap.hhdm=no entries"
        "pagetables.reclaimable=unknown (no memory map)"
    DROP "memmap.count" "memmap.sorted" "memmap.aligned" "memmap.overlap" "memmap.page0")
probe_fault_test(withhold_entry_point OPTIONS "withhold=entry-point"
    SET "response.entry-point=absent" "entry.via=elf")
probe_fault_test(withhold_kernel_address OPTIONS "withhold=kernel-address"
    SET "response.kernel-address=absent" DROP "kernel_address")
probe_fault_test(withhold_rsdp OPTIONS "withhold=rsdp"
    SET "response.rsdp=absent" DROP "rsdp")
probe_fault_test(withhold_kernel_file OPTIONS "withhold=kernel-file"
    SET "response.kernel-file=absent" DROP "kernel_file")
probe_fault_test(withhold_module OPTIONS "withhold=module"
    SET "response.module=absent" DROP "module")
# The same hand-off error path under UEFI, where the RSDP comes from the
# firmware's configuration table.
probe_fault_test(uefi_withhold_rsdp OPTIONS "withhold=rsdp" FIRMWARE uefi
    SET "response.rsdp=absent" DROP "rsdp")
probe_fault_test(withhold_two OPTIONS "withhold=rsdp,module"
    SET "response.rsdp=absent" "response.module=absent" DROP "rsdp" "module")

# A boot GDT of five descriptors: the limit says so, the segment registers
# still hold the 64-bit selectors.
probe_fault_test(gdt_entries_5 OPTIONS "gdt-entries=5"
    EXTRA "count 1 gdt.limit=0x27" "count 1 gdt[4]=data L=0 D=1 DPL=0 P=1 base=0x0 limit=0xffffffff" "not gdt[5]"
          "count 1 seg.cs=0x28")

# Present, with a count of 0.
probe_fault_test(zero_count_terminal OPTIONS "zero-count=terminal"
    SET "terminal.count=0" "terminal.write.returned=skipped (no terminal)"
    DROP "terminal[0]" EXTRA "terminal")
probe_fault_test(zero_count_framebuffer OPTIONS "zero-count=framebuffer"
    SET "framebuffer.count=0" DROP "framebuffer[0]")
probe_fault_test(zero_count_memmap OPTIONS "zero-count=memmap"
    SET "memmap.count=0" "memmap.kernel=no memory map"
        "stack.64k=mapped (no memory map for its type)" "memmap.identity=no entries" "memmap.hhdm=no entries"
        "pagetables.reclaimable=unknown (no memory map)"
    EXTRA "not memmap[0]=")
probe_fault_test(zero_count_module OPTIONS "zero-count=module"
    SET "module.count=0" DROP "module[0]")

probe_fault_test(null_rsdp_address OPTIONS "null-rsdp-address"
    SET "rsdp.address=0x0" DROP "rsdp.signature" "rsdp.checksum")
probe_fault_test(null_kernel_file OPTIONS "null-kernel-file"
    SET "kernel_file=null" DROP "kernel_file.")

probe_fault_test(memmap_entries_256 OPTIONS "memmap-entries=256"
    SET "memmap.count=256" EXTRA "count 1 memmap[255]=base=" "not memmap[256]=")
probe_fault_test(memmap_entries_257 OPTIONS "memmap-entries=257"
    SET "memmap.count=257" EXTRA "count 1 memmap[256]=base=" "not memmap[257]=")
probe_fault_test(memmap_unknown_type OPTIONS "memmap-unknown-type"
    EXTRA "count 1 type=9")

probe_fault_test(modules_16 OPTIONS "modules=16"
    SET "module.count=16" EXTRA "count 1 module[15]=hhdm" "not module[16]=" "count 16 ].head=Boot module: ")
probe_fault_test(modules_17 OPTIONS "modules=17"
    SET "module.count=17" EXTRA "count 1 module[16]=hhdm" "not module[17]=" "count 17 ].head=Boot module: ")
probe_fault_test(framebuffers_17 OPTIONS "framebuffers=17"
    SET "framebuffer.count=17" EXTRA "count 1 framebuffer[16]=hhdm" "not framebuffer[17]="
        "count 17 ].address=0xffff8000fd000000")

probe_fault_test(long_bootloader_name OPTIONS "long-bootloader-name"
    SET "bootloader.name=*" "bootloader.name.length=300")
probe_fault_test(long_bootloader_version OPTIONS "long-bootloader-version"
    SET "bootloader.version=*" "bootloader.version.length=100")
probe_fault_test(long_cmdline OPTIONS "long-cmdline"
    SET "kernel_file.cmdline=*" "kernel_file.cmdline.length=300")
probe_fault_test(long_module_path OPTIONS "long-module-path"
    SET "module[0].path.length=300")
probe_fault_test(long_module_cmdline OPTIONS "long-module-cmdline"
    SET "module[0].cmdline.length=300")

# The same under UEFI: our loader's UEFI build under OVMF against the
# uefi-*.report files. The firmware's map changes its entry count from boot
# to boot, so the maps are compared by address (compare_reference.py): the
# firmware's own ranges equal, the allocations within a bound of the
# reference's, the usable total within 256 KiB. The bound: the reference's
# farthest pieces from any of ours are a small run (56 to 120 KiB) at the
# foot of a free run 27 MiB above its low block, and its own image, which
# lies at 4G 25 MiB above our GDT and tables when the firmware has a hole
# for them there, and on other boots of the same size 33 MiB above our
# kernel, our image and those pages all below it.
set(UEFI_ALLOCATION_BOUND 0x2400000)
get_property(loader_uefi_file GLOBAL PROPERTY LOADER_UEFI_FILE)
set(UEFI_OPTIONS --allocation-bound=${UEFI_ALLOCATION_BOUND} --usable-tolerance=${UEFI_USABLE_TOLERANCE})
set(UEFI_COMPARISON DIFFERENCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/reference-differences-uefi.txt
    TIMEOUT 60 TEST_TIMEOUT 90 OPTIONS ${UEFI_OPTIONS})
# These were recorded with OVMF as -bios, as current-probe/ was. A UEFI
# boot takes seconds: make test runs 256M and 4G, make matrix the others.
foreach(mem 128M 256M 1G 4G)
    set(labels boot reference uefi)
    if(mem STREQUAL "128M" OR mem STREQUAL "1G")
        set(labels boot reference matrix-uefi)
    endif()
    add_reference_test(probe_reference_uefi_${mem} FIRMWARE uefi OVMF bios LOADER ${loader_uefi_file} MEM ${mem}
        REPORT ${reference_dir}/uefi-${mem}.report MODES ${reference_dir}/uefi-${mem}.modes
        ${UEFI_COMPARISON} LABELS ${labels})
endforeach()
# Against the later series' reports, both boots of each, with the loader
# told to stand in for that series: the untagged probe at every size
# recorded, the tagged one where it was recorded (5.x and 7.x tagged were
# booted once). Their video modes are 4.x's. Under SeaBIOS every one runs
# in make test; under OVMF, given as -bios as those reports were made, a
# boot takes seconds: make test runs the first boots at 256M, 8.x's at 4G
# too and 8.x tagged at 256M, make matrix the others.
foreach(series 5 7 8)
    foreach(run first second)
        set(run_dir "")
        set(run_name "")
        if(run STREQUAL "second")
            set(run_dir /run2)
            set(run_name _run2)
        endif()
        foreach(mem 128M 256M 1G 4G)
            set(variants untagged)
            if((mem STREQUAL "256M" OR (series EQUAL 8 AND mem STREQUAL "4G")) AND (series EQUAL 8 OR run STREQUAL "first"))
                list(APPEND variants tagged)
            endif()
            foreach(variant IN LISTS variants)
                set(report_set ${series}x)
                set(tag "")
                set(image probe)
                if(variant STREQUAL "tagged")
                    set(report_set ${series}x-rev2)
                    set(tag _tagged)
                    set(image probe_base_revision)
                endif()
                add_reference_test(probe_reference_series${series}${tag}${run_name}_${mem} SERIES ${series}
                    IMAGE ${image} LOADER $<TARGET_FILE:loader> MEM ${mem}
                    REPORT ${later_dir}/${report_set}${run_dir}/bios-${mem}.report MODES ${reference_dir}/bios-${mem}.modes
                    DIFFERENCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/reference-differences.txt
                    TIMEOUT 30 TEST_TIMEOUT 60 LABELS boot reference)
                set(labels boot reference matrix-uefi)
                if(run STREQUAL "first" AND ((variant STREQUAL "untagged" AND (mem STREQUAL "256M" OR
                                                 (series EQUAL 8 AND mem STREQUAL "4G")))
                                             OR (series EQUAL 8 AND mem STREQUAL "256M")))
                    set(labels boot reference uefi)
                endif()
                add_reference_test(probe_reference_uefi_series${series}${tag}${run_name}_${mem} SERIES ${series}
                    OVMF bios IMAGE ${image} FIRMWARE uefi LOADER ${loader_uefi_file} MEM ${mem}
                    REPORT ${later_dir}/${report_set}${run_dir}/uefi-${mem}.report MODES ${reference_dir}/uefi-${mem}.modes
                    DIFFERENCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/reference-differences-uefi.txt
                    OPTIONS --allocation-bound=${UEFI_ALLOCATION_BOUND} --usable-tolerance=${UEFI_USABLE_TOLERANCE}
                    TIMEOUT 60 TEST_TIMEOUT 90 LABELS ${labels})
            endforeach()
        endforeach()
    endforeach()
endforeach()

# The recorded machines of the current probe: the eight first ones again
# (current-probe/), OVMF as flash on the default machine and on q35
# (uefi-pflash/), SeaBIOS on q35 (bios-q35/). Each set's reports hold their
# mode lists. One size of each runs in make test (none of current-probe/'s
# OVMF ones, whose machine the first UEFI sets boot), the rest under the
# matrix label (make matrix): UEFI boots are slow, and sixteen more here
# would not fit.
function(reference_labels mem out)
    if(mem STREQUAL 256M)
        set(${out} ${ARGN} PARENT_SCOPE)
    else()
        set(${out} ${ARGN} matrix PARENT_SCOPE)
    endif()
endfunction()
foreach(mem 128M 256M 1G 4G)
    reference_labels(${mem} labels boot reference)
    add_reference_test(probe_reference_current_bios_${mem} LOADER $<TARGET_FILE:loader> MEM ${mem}
        REPORT ${reference_dir}/current-probe/bios-${mem}.report
        DIFFERENCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/reference-differences.txt
        TIMEOUT 30 TEST_TIMEOUT 60 LABELS ${labels})
    add_reference_test(probe_reference_q35_${mem} MACHINE q35 LOADER $<TARGET_FILE:loader> MEM ${mem}
        REPORT ${reference_dir}/bios-q35/${mem}.report
        DIFFERENCES ${CMAKE_CURRENT_SOURCE_DIR}/probe/reference-differences.txt
        TIMEOUT 30 TEST_TIMEOUT 60 LABELS ${labels})
    reference_labels(${mem} labels boot reference uefi)
    # The same machine as probe_reference_uefi_${mem}'s, which make test runs.
    add_reference_test(probe_reference_current_uefi_${mem} FIRMWARE uefi OVMF bios LOADER ${loader_uefi_file}
        MEM ${mem} REPORT ${reference_dir}/current-probe/uefi-${mem}.report ${UEFI_COMPARISON}
        LABELS boot reference uefi matrix)
    foreach(machine pc q35)
        add_reference_test(probe_reference_uefi_pflash_${machine}_${mem} FIRMWARE uefi OVMF flash MACHINE ${machine}
            LOADER ${loader_uefi_file} MEM ${mem} REPORT ${reference_dir}/uefi-pflash/${machine}-${mem}.report
            ${UEFI_COMPARISON} LABELS ${labels})
    endforeach()
endforeach()
# The three other machines of uefi-pflash/, at 256M on pc: no display at
# all, a framebuffer in RAM, and QEMU's fullest CPU. Under the matrix label:
# make test boots each of them in uefi_no_gop_ending, uefi_ramfb_ending and
# probe_reference_kernel_lines_uefi_pflash_pc_256M_cpu_max.
foreach(row "ramfb|ramfb|-vga;none;-device;ramfb" "cpu_max|cpu-max|-cpu;max")
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 file)
    list(SUBLIST fields 2 -1 qemu_args)
    add_reference_test(probe_reference_uefi_pflash_pc_256M_${name} FIRMWARE uefi OVMF flash MACHINE pc
        LOADER ${loader_uefi_file} MEM 256M REPORT ${reference_dir}/uefi-pflash/pc-256M-${file}.report
        QEMU_ARGS ${qemu_args} ${UEFI_COMPARISON} LABELS boot reference uefi matrix)
endforeach()
# Without a display there is neither response, nor their placement lines.
add_reference_test(probe_reference_uefi_pflash_pc_256M_no_gop FIRMWARE uefi OVMF flash MACHINE pc
    LOADER ${loader_uefi_file} MEM 256M REPORT ${reference_dir}/uefi-pflash/pc-256M-no-gop.report
    QEMU_ARGS -vga none LABELS boot reference uefi matrix ${UEFI_COMPARISON} --absent=terminal --absent=framebuffer)
add_dependencies(boot_test_images loader_uefi)
