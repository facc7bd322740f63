// The IDT: an interrupt gate for each CPU exception vector, each to its
// entry stub in the instruction seam. The table lies in the image, so it
// stays in force across the switch to the kernel's page table.
#include "DescriptorTables.hpp"

#include <io.hpp>

namespace
{
    struct __attribute__((packed)) Gate
    {
        uint16_t OffsetLow;
        uint16_t Selector;
        uint8_t Ist;
        uint8_t Attributes;
        uint16_t OffsetMiddle;
        uint32_t OffsetHigh;
        uint32_t Reserved;
    };
    static_assert(sizeof(Gate) == 16);
    static_assert(__builtin_offsetof(Gate, Ist) == 4 && __builtin_offsetof(Gate, Attributes) == 5);
    static_assert(__builtin_offsetof(Gate, OffsetMiddle) == 6 && __builtin_offsetof(Gate, OffsetHigh) == 8);

    // Present, ring 0, 64-bit interrupt gate: IF is cleared on entry.
    constexpr uint8_t InterruptGate = 0x8E;
    constexpr int Vectors = 32;
    static_assert(sizeof(exception_entry_table) / sizeof(exception_entry_table[0]) == Vectors);

    alignas(16) Gate Idt[Vectors];

    InterruptStack StackFor(int Vector)
    {
        switch (Vector)
        {
        case 2:
            return NmiStack;
        case 8:
            return DoubleFaultStack;
        case 12:
            return StackFaultStack;
        case 18:
            return MachineCheckStack;
        default:
            return NoInterruptStack;
        }
    }
}

void LoadKernelIdt()
{
    for (int Vector = 0; Vector < Vectors; Vector++)
    {
        const uint64_t Stub = exception_entry_table[Vector];
        Idt[Vector] = Gate{static_cast<uint16_t>(Stub), KernelCodeSelector, StackFor(Vector), InterruptGate,
                           static_cast<uint16_t>(Stub >> 16), static_cast<uint32_t>(Stub >> 32), 0};
    }
    Instructions::LoadIdt({sizeof(Idt) - 1, reinterpret_cast<uint64_t>(Idt)});
}

// The GDT first: the gates' interrupt stacks live in its TSS. Machine checks
// last: until CR4.MCE is set one shuts the processor down, and once it is
// set one needs its gate.
void InstallExceptionHandling()
{
    LoadKernelGdt();
    LoadKernelIdt();
    constexpr uint64_t MachineCheckEnable = 1ULL << 6;
    Instructions::WriteCR4(Instructions::ReadCR4() | MachineCheckEnable);
}
