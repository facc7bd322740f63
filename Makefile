# The front door. Everything here delegates to CMake and to tools/.
# Every variable the Makefile reads is set here with ?=, so `make help`
# and the tests that drive make (they clear each one) know the whole list.
BUILD_DIR ?= build
CMDLINE ?= mortarv1
MEM ?= 256M
UEFI ?=
MACHINE ?=
LIMINE_DIR ?=
LOADER_OPTIONS ?=
SERIES ?=
GDB_PORT ?=
VIEW ?=
QEMU_FLAGS ?=
TEST_IMAGE ?=
CASE ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= $(BUILD_DIR)/fuzz
SCREENSHOT ?= docs/console-mortarv1.png

.PHONY: all deps configure build images run debug iso limine-check run-iso hdd run-hdd test test-host matrix bench fuzz \
	screenshot clean help

all: build

deps:
	@tools/install-deps

# compile_commands.json at the top, for editors: a link into the build
# directory, never over a file of the user's own.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@if [ -L compile_commands.json ] || [ ! -e compile_commands.json ]; then ln -sfn $(abspath $(BUILD_DIR))/compile_commands.json .; fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what a boot needs: the kernel and the loader (with UEFI=1 its UEFI
# build), seconds on a fresh clone, where `build` makes every host test too.
images: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kernel loader $(if $(UEFI),loader_uefi,) \
		$(if $(TEST_IMAGE),test_images,)

# SERIES=N: the loader hands over as that bootloader series does.
RUN_LOADER_OPTIONS = $(strip $(if $(SERIES),series=$(SERIES),) $(LOADER_OPTIONS))
MACHINE_ARG = $(if $(MACHINE),--machine "$(MACHINE)",)
# QEMU_FLAGS is split at blanks, each word one argument for QEMU.
RUN_QEMU = tools/run-qemu --build $(BUILD_DIR) --cmdline "$(CMDLINE)" --mem "$(MEM)" \
	--loader-options "$(RUN_LOADER_OPTIONS)" $(if $(UEFI),--firmware uefi,) $(MACHINE_ARG) \
	$(if $(VIEW),--view,) $(foreach arg,$(QEMU_FLAGS),'--qemu-arg=$(arg)') \
	$(if $(TEST_IMAGE),--test-image "$(TEST_IMAGE)",) $(if $(CASE),--case "$(CASE)",)

run: images
	@$(RUN_QEMU)

debug: images
	@$(RUN_QEMU) --debug $(if $(GDB_PORT),--gdb-port "$(GDB_PORT)",)

# Without LIMINE_DIR, make-iso and make-hdd take the directory the last
# `make iso` or `make hdd` was given (remembered in the build directory, so
# `make clean` forgets it) and rebuild only a stale image. The directory is
# checked before anything builds.
LIMINE_ARG = $(if $(LIMINE_DIR),--limine "$(LIMINE_DIR)",)

limine-check: deps
	@tools/make-iso --build $(BUILD_DIR) --check $(LIMINE_ARG)

# make iso: a CD image; make hdd: a raw GPT disk image for a USB stick.
# Both from the same LIMINE_DIR, remembered the same way.
iso hdd: limine-check
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kernel
	@tools/make-$@ --build $(BUILD_DIR) --cmdline "$(CMDLINE)" $(LIMINE_ARG)

run-iso: iso
run-hdd: hdd
run-iso run-hdd:
	@tools/$@ --build $(BUILD_DIR) --mem "$(MEM)" $(if $(UEFI),--uefi,) $(MACHINE_ARG)

# One test more than jobs: a boot test's QEMU idles between its halt and
# the runner's next look. Both boot matrices are make matrix's, long runs,
# but for the UEFI points at 256M (label matrix-256M, tests/boot/uefi.cmake).
# On a fresh build directory the fuzz build (clang, libFuzzer) is the long
# first step, and ctest shows nothing of a test until it ends.
FUZZ_NOTE = make test: the fuzz build (clang, libFuzzer, in $(BUILD_DIR)/fuzz) comes first, a minute or more \
	before its tests report, while the other tests run
test: build
	@if [ ! -f $(BUILD_DIR)/fuzz/build.ninja ]; then echo "$(FUZZ_NOTE)"; fi
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $$(($(JOBS) + 1)) -LE '^matrix(-uefi)?$$'

# The fast loop: the host unit tests alone, no QEMU.
test-host: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target host_tests host_null_new_tests loader_host_tests
	@cd $(BUILD_DIR) && ctest -L host --output-on-failure -j $(JOBS)

# Every heap back-end at every memory size, under BIOS and under UEFI
# (tests/boot/matrix.cmake, tests/boot/uefi.cmake).
matrix: build
	@cd $(BUILD_DIR) && ctest -L matrix --output-on-failure -j $(JOBS)

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@tools/run-benchmarks --build $(BUILD_DIR)

# A build directory of its own (clang, libFuzzer); each target runs
# FUZZ_SECONDS from its corpus. Findings stay in $(FUZZ_DIR)/findings.
fuzz: deps
	@tests/fuzz/run_fuzz.py run --source . --build $(FUZZ_DIR) --seconds $(FUZZ_SECONDS)

# The screen after a real boot, as the README shows it.
screenshot: images
	@tools/screenshot --build $(BUILD_DIR) --cmdline "$(CMDLINE)" --mem "$(MEM)" --output "$(SCREENSHOT)"

clean:
	@if [ -f $(BUILD_DIR)/limine-dir ]; then \
		echo "clean: forgetting the remembered LIMINE_DIR $$(cat $(BUILD_DIR)/limine-dir)"; fi
	@rm -rf $(BUILD_DIR)

help:
	@echo "Targets:"
	@echo "  make run        build the kernel and the loader, boot under QEMU, show COM1; ends with"
	@echo "                  the outcome and the halt line (status 0 for any of the kernel's own ends);"
	@echo "                  with UEFI=1 through the loader's UEFI build under OVMF"
	@echo "  make debug      the same, stopped at the first instruction, waiting for gdb"
	@echo "  make iso        a BIOS + UEFI ISO from your Limine release (LIMINE_DIR: 4.x, 5.x, 7.x,"
	@echo "                  8.x or later; limine.cfg up to 7.x, limine.conf from 8.x on)"
	@echo "  make run-iso    build the ISO and boot it (SeaBIOS, or OVMF with UEFI=1)"
	@echo "  make hdd        build/kernel.hdd, a 64 MiB GPT disk image for a USB stick (BIOS + UEFI)"
	@echo "  make run-hdd    build the disk image and boot it as a hard disk (SeaBIOS, or OVMF with UEFI=1)"
	@echo "  make test       build everything and run every test (CTest) but the boot matrices"
	@echo "                  (of the UEFI matrix, its 256M points run)"
	@echo "  make test-host  the host unit tests alone (label host): the fast loop"
	@echo "  make matrix     every heap back-end at every memory size, BIOS and UEFI (labels matrix, matrix-uefi)"
	@echo "  make bench      the benchmark programs and the boot benchmark; ends with one table"
	@echo "  make fuzz       every libFuzzer target for FUZZ_SECONDS each"
	@echo "  make screenshot boot, wait for the halt, save the screen as SCREENSHOT (a PNG)"
	@echo "  make build      build everything (make all: the same)"
	@echo "  make images     build the kernel and the loader only"
	@echo "  make configure  configure $(BUILD_DIR);  make deps  install missing Debian packages"
	@echo "  make limine-check  check LIMINE_DIR (or the remembered one) without building"
	@echo "  make clean      remove $(BUILD_DIR), with the remembered LIMINE_DIR"
	@echo "  make help       this list"
	@echo "Variables (make VAR=value; the environment works too):"
	@echo "  CMDLINE=$(CMDLINE)   kernel command line: mortarv1, liballoc11, or none for the whole-page back-end;"
	@echo "                  the word noconsole keeps the log off the screen"
	@echo "  MEM=$(MEM)   QEMU's memory size (the loader needs 9M, the kernel's tables 57M)"
	@echo "  LOADER_OPTIONS=   options for our loader, e.g. withhold=memmap (loader/README.md)"
	@echo "  SERIES=   SERIES=5, 7 or 8: make run and make debug hand over as that Limine series does"
	@echo "                  (default 4: no SERIES, or SERIES=4)"
	@echo "  GDB_PORT=   make debug's gdb port (default: the first free one from 1234 up)"
	@echo "  VIEW=   VIEW=1: make run and make debug show the screen in QEMU's window, where there is a display"
	@echo "  QEMU_FLAGS=   further arguments for QEMU in make run and make debug, e.g. QEMU_FLAGS='-d int'"
	@echo "  TEST_IMAGE=   make run boots a boot test's image instead, e.g. exceptions; without CASE"
	@echo "                  it lists the image's cases"
	@echo "  CASE=   with TEST_IMAGE: the case to boot, e.g. CASE=null-call"
	@echo "  LIMINE_DIR=   your Limine binary release, for make iso and make hdd (remembered afterwards)"
	@echo "  UEFI=   UEFI=1: make run, make debug, make run-iso and make run-hdd boot under OVMF"
	@echo "  MACHINE=   QEMU's machine type for make run, make debug, make run-iso and make run-hdd, e.g. q35"
	@echo "  BUILD_DIR=$(BUILD_DIR)   the CMake build directory"
	@echo "  JOBS=$(JOBS)   parallel build and test jobs"
	@echo "  FUZZ_SECONDS=$(FUZZ_SECONDS)   seconds per fuzz target;  FUZZ_DIR=$(FUZZ_DIR)   the fuzz build"
	@echo "  SCREENSHOT=$(SCREENSHOT)   where make screenshot saves its picture"
