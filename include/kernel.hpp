#pragma once
// The kernel's top-level unit: the entry the hand-off calls, the boot-time
// memory self-test and the kernel's own copy of the boot record.
#include <boot/binfo.hpp>
#include <types.hpp>

// The kernel's copy of the boot record, in four pages of its own; null
// until kernel_entry has made it.
extern BootInfo *bInfo;

EXTERNC [[noreturn]] void kernel_entry(BootInfo *Info);
// A 64-bit Arm start would enter here; nothing on x86-64 calls it.
EXTERNC [[noreturn]] void kernel_aarch64_entry(uint64_t dtb_ptr32, uint64_t x1, uint64_t x2, uint64_t x3);

void do_mem_test();

// The formatter's console sink. There is no console: it discards.
EXTERNC int putchar(int c);
