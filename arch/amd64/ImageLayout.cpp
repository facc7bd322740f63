// Where the link put the image's sections and stacks, where the segment heap
// lives and where physical memory is seen.
// The link layout is arch's (kernel.ld), so its symbols are read here and
// nowhere else; host tests, which have no such image, supply their own.
#include <memory.hpp>
#include <stacks.hpp>

#include "PagePresence.hpp"

// The section boundaries the linker script defines; only their addresses
// mean anything.
extern "C" uint64_t _kernel_start[], _kernel_text_end[], _kernel_data_end[], _kernel_rodata_end[], _kernel_end[];

KernelImageLayout KernelImageBounds()
{
    return {reinterpret_cast<uint64_t>(_kernel_start), reinterpret_cast<uint64_t>(_kernel_text_end),
            reinterpret_cast<uint64_t>(_kernel_data_end), reinterpret_cast<uint64_t>(_kernel_rodata_end),
            reinterpret_cast<uint64_t>(_kernel_end)};
}

// Each stack's guard page, its storage's start and its top.
#define KERNEL_STACK_SYMBOLS(Name) _##Name##_stack_guard[], _##Name##_stack_bottom[], _##Name##_stack_top[]
extern "C" uint8_t KERNEL_STACK_SYMBOLS(startup), KERNEL_STACK_SYMBOLS(entry), KERNEL_STACK_SYMBOLS(double_fault),
    KERNEL_STACK_SYMBOLS(nmi), KERNEL_STACK_SYMBOLS(machine_check);
#undef KERNEL_STACK_SYMBOLS

StackBounds KernelStackBounds(KernelStackId Id)
{
#define KERNEL_STACK_BOUNDS(Name)                                                                                    \
    {reinterpret_cast<uint64_t>(_##Name##_stack_guard), reinterpret_cast<uint64_t>(_##Name##_stack_bottom),         \
     reinterpret_cast<uint64_t>(_##Name##_stack_top)}
    // In KernelStackId's order.
    const StackBounds Table[] = {KERNEL_STACK_BOUNDS(startup), KERNEL_STACK_BOUNDS(entry),
                                 KERNEL_STACK_BOUNDS(double_fault), KERNEL_STACK_BOUNDS(nmi),
                                 KERNEL_STACK_BOUNDS(machine_check)};
#undef KERNEL_STACK_BOUNDS
    static_assert(sizeof(Table) / sizeof(Table[0]) == KernelStackCount);
    return Table[static_cast<size_t>(Id)];
}

// Where the bootloader's way in (arch/Instructions.cpp) puts the stack
// pointer before its first call: a link-time value, read with no call.
EXTERNC constinit uint8_t *const entry_stack_top = _entry_stack_top;

void *SegmentHeapBase() { return reinterpret_cast<void *>(MORTAR_HEAP_BASE); }

// A link-time value, so it holds before the hand-off sets it.
static uint64_t PhysicalWindow = DIRECT_MAP_BASE;

uint64_t PhysicalMemoryWindow() { return PhysicalWindow; }
void SetPhysicalMemoryWindow(uint64_t Offset) { PhysicalWindow = Offset; }
