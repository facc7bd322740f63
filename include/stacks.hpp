#pragma once
// The stacks the kernel runs on, from its first instruction to the final
// halt. Each lies in the image above a guard page that no page table maps,
// neither the bootloader's nor the kernel's, so running off its end faults
// instead of overwriting what lies below.
#include <types.hpp>

enum class KernelStackId : uint8_t
{
    Startup,      // memory start-up
    Entry,        // the hand-off and kernel_entry, from the bootloader's call on
    DoubleFault,  // the TSS's interrupt stacks
    Nmi,
    MachineCheck,
    StackFault,
    Count
};
constexpr size_t KernelStackCount = static_cast<size_t>(KernelStackId::Count);

// Where the link put a stack: its guard page is [Guard, Bottom), its storage
// starts at Bottom, and Top (16-byte aligned, 16 bytes below the storage's
// end) is where its first push lands below. The kernel reads its linker
// symbols (arch/amd64/ImageLayout); host tests supply their own.
struct StackBounds
{
    uint64_t Guard;
    uint64_t Bottom;
    uint64_t Top;
};
StackBounds KernelStackBounds(KernelStackId Id);

// "start-up stack", as the report names it.
const char *KernelStackName(KernelStackId Id);

// The stack whose guard page holds Address: false when none does.
bool FindGuardedStack(uint64_t Address, KernelStackId &Stack);
inline bool IsStackGuardPage(uint64_t Address)
{
    KernelStackId Unused;
    return FindGuardedStack(Address, Unused);
}
