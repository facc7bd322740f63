#pragma once
// The kernel's own GDT (the bootloader's descriptors and a TSS after them)
// and its IDT for the CPU exceptions.
#include <types.hpp>

// The selectors the boot protocol gives; the kernel's GDT keeps them.
constexpr uint16_t KernelCodeSelector = 0x28;
constexpr uint16_t KernelDataSelector = 0x30;

// The TSS's interrupt stacks (IST numbers as the IDT gates name them): the
// exceptions that must run even when the kernel's own stack is gone.
enum InterruptStack : uint8_t
{
    NoInterruptStack = 0,
    DoubleFaultStack = 1,
    NmiStack = 2,
    MachineCheckStack = 3
};
constexpr uint64_t InterruptStackSize = 16 * 1024;

// Copies the bootloader's descriptors (read with SGDT) into the kernel's
// GDT, adds the TSS after them and loads both.
void LoadKernelGdt();
// Loads the IDT: a gate for each of vectors 0-31 to its entry stub.
void LoadKernelIdt();
// Both, in the order they must come: everything a fault needs from here on.
void InstallExceptionHandling();
