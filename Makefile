# The front door. Everything here delegates to CMake and to tools/.
BUILD_DIR ?= build
CMDLINE ?= mortarv1
MEM ?= 256M
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= $(BUILD_DIR)/fuzz

.PHONY: all deps configure build run debug iso run-iso test matrix bench fuzz screenshot clean

all: build

deps:
	@tools/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@tools/run-qemu --build $(BUILD_DIR) --cmdline "$(CMDLINE)" --mem "$(MEM)" $(if $(UEFI),--firmware uefi,)

debug: build
	@tools/run-qemu --build $(BUILD_DIR) --cmdline "$(CMDLINE)" --mem "$(MEM)" --debug

# Without LIMINE_DIR, make-iso takes the directory the last `make iso` was
# given (it is remembered in the build directory) and rebuilds only a stale ISO.
iso: build
	@tools/make-iso --build $(BUILD_DIR) --cmdline "$(CMDLINE)" $(if $(LIMINE_DIR),--limine "$(LIMINE_DIR)",)

run-iso: iso
	@tools/run-iso --build $(BUILD_DIR) --mem "$(MEM)" $(if $(UEFI),--uefi,)

# The UEFI matrix beyond its 256M row is make matrix's (tests/boot/uefi.cmake).
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE matrix-uefi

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
SCREENSHOT ?= docs/console-mortarv1.png
screenshot: build
	@tools/screenshot --build $(BUILD_DIR) --cmdline "$(CMDLINE)" --mem "$(MEM)" --output "$(SCREENSHOT)"

clean:
	@rm -rf $(BUILD_DIR)
