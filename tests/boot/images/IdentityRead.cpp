// A test image: the kernel's own hand-off behind an entry of its own that
// reads the kernel's first byte at its physical address, through the
// bootloader's identity map, before any table of its own is loaded. A
// revision-0 hand-over maps it there; from revision 1 on nothing is, and
// the read faults.
#include <boot/binfo.hpp>
#include <cpu.hpp>
#include <debug.hpp>
#include <memory.hpp>

// What the kernel's top-level unit would supply. Weak, as in the other test
// images.
EXTERNC __attribute__((weak)) int putchar(int c) { return c; }

// Named plainly for the report's backtrace; volatile keeps the read.
EXTERNC __attribute__((noinline)) unsigned identity_read(uint64_t Physical)
{
    return *reinterpret_cast<volatile uint8_t *>(Physical);
}

EXTERNC [[noreturn]] void kernel_entry(BootInfo *Info)
{
    const uint64_t Physical = reinterpret_cast<uint64_t>(Info->Kernel.PhysicalBase);
    KLog(DebugLevelTrace, "Identity: reading %#lx", static_cast<unsigned long>(Physical));
    const unsigned Byte = identity_read(Physical);
    const unsigned Own = *reinterpret_cast<volatile uint8_t *>(KernelImageBounds().Start);
    KLog(DebugLevelTrace, "Identity: read [%#x], the image's own first byte [%#x]", Byte, Own);
    CPU::HaltForever();
}
