#pragma once
// The kernel's own GDT (the protocol's descriptors and a TSS after them)
// and its IDT for the CPU exceptions.
#include <boot/gdt.h>
#include <types.hpp>

// The selectors the boot protocol gives; the kernel's GDT keeps them.
constexpr uint16_t KernelCodeSelector = GDT_CODE64_SELECTOR;
constexpr uint16_t KernelDataSelector = GDT_DATA64_SELECTOR;
// Right after the protocol's seven descriptors.
constexpr uint16_t TaskStateSelector = 0x38;

// The TSS's interrupt stacks (IST numbers as the IDT gates name them): the
// exceptions that must run even when the kernel's own stack is gone (a #SS
// from a push through a wild stack pointer could push nothing there). Their
// storage is the kernel's stacks of the same names (stacks.hpp).
enum InterruptStack : uint8_t
{
    NoInterruptStack = 0,
    DoubleFaultStack = 1,
    NmiStack = 2,
    MachineCheckStack = 3,
    StackFaultStack = 4
};

// Loads the kernel's GDT with the TSS in it, the segment registers from it
// and the task register.
void LoadKernelGdt();
// Loads the IDT: a gate for each of vectors 0-31 to its entry stub.
void LoadKernelIdt();
// Both, in the order they must come, then machine checks enabled:
// everything a fault needs from here on.
void InstallExceptionHandling();
