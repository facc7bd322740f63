// A test image: the kernel's own units behind an entry of its own, which
// overruns a stack buffer into its canary. The kernel command line picks
// the bytes, "smash-nonzero" or "smash-zero"; both must be caught, since
// the hand-off gave the guard (and so every canary) a non-zero value.
#include <boot/binfo.hpp>
#include <cpu.hpp>
#include <debug.hpp>
#include <kernel.hpp>
#include <memory.hpp>
#include <string.hpp>

EXTERNC uintptr_t __stack_chk_guard;

// What the kernel's top-level unit would supply. Weak, so a unit that takes
// it over wins.
EXTERNC __attribute__((weak)) int putchar(int c) { return c; }

namespace
{
    constexpr size_t BufferSize = 16;

    // The canary sits right above the function's only array. The overrun goes
    // through memset, so the compiler cannot see (or drop) it.
    __attribute__((noinline)) void Overrun(uint8_t Byte)
    {
        char Buffer[BufferSize];
        volatile size_t Length = BufferSize + sizeof(uintptr_t);
        memset(Buffer, Byte, Length);
        KLog(DebugLevelTrace, "Wrote %lu bytes of %#x into a %lu-byte buffer", static_cast<unsigned long>(Length),
             Byte, static_cast<unsigned long>(BufferSize));
    }

    void LogGuard(const char *When)
    {
        KLog(DebugLevelTrace, "Stack guard %s: %lu.", When, static_cast<unsigned long>(__stack_chk_guard));
    }
}

EXTERNC [[noreturn]] void kernel_entry(BootInfo *Info)
{
    const char *CommandLine = Info->Kernel.CommandLine;
    LogGuard("at entry");
    if (strstr(CommandLine, "smash-nonzero"))
    {
        KLog(DebugLevelTrace, "Overrunning a canary with non-zero bytes");
        Overrun(0x41);
        KLog(DebugLevelError, "The smashed function returned");
    }
    else if (strstr(CommandLine, "smash-zero"))
    {
        KLog(DebugLevelTrace, "Overrunning a canary with zero bytes");
        Overrun(0);
        KLog(DebugLevelError, "The smashed function returned");
    }
    else
        KLog(DebugLevelError, "Unknown case \"%s\": expected smash-zero or smash-nonzero", CommandLine);
    for (;;)
        CPU::Halt();
}
