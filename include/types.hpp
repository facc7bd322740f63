#pragma once
// The freestanding basics every unit uses.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define EXTERNC extern "C"
// Code on the boot's hottest path: the link keeps it together at the start
// of the image's code (arch/amd64/kernel.ld), on as few pages as it fills.
#define HOT_TEXT __attribute__((noinline, section(".text.hot")))

// Page size, everywhere in the kernel.
constexpr uint64_t PAGE_SIZE = 4096;
constexpr uint64_t PAGE_SHIFT = 12;

// Address-space layout.
constexpr uint64_t KERNEL_VIRTUAL_BASE = 0xffffffff80000000;   // the image's link address
constexpr uint64_t DIRECT_MAP_BASE = 0xffff800000000000;       // physical memory, again
constexpr uint64_t MORTAR_HEAP_BASE = 0xffffc00000000000;      // the segment heap

// Turns an address in the direct map into the physical one (mod 2^64).
constexpr uint64_t DirectMapToPhysical(uint64_t Address) { return Address + (0 - DIRECT_MAP_BASE); }
