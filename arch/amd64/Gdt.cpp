// The kernel's GDT: the bootloader's descriptors, copied so that every
// selector keeps its meaning, and a TSS, whose interrupt stacks let a double
// fault, an NMI and a machine check run on a stack of their own.
#include "DescriptorTables.hpp"

#include <io.hpp>

namespace
{
    struct __attribute__((packed)) TaskStateSegment
    {
        uint32_t Reserved0;
        uint64_t Rsp[3];
        uint64_t Reserved1;
        uint64_t Ist[7];
        uint64_t Reserved2;
        uint16_t Reserved3;
        uint16_t IoMapBase;
    };
    static_assert(sizeof(TaskStateSegment) == 104);
    static_assert(__builtin_offsetof(TaskStateSegment, Rsp) == 4);
    static_assert(__builtin_offsetof(TaskStateSegment, Ist) == 36);
    static_assert(__builtin_offsetof(TaskStateSegment, IoMapBase) == 102);

    // Room for the bootloader's seven descriptors with some to spare, and
    // the TSS's two slots.
    constexpr uint64_t GdtSlots = 16;
    constexpr uint64_t TssSlots = 2;
    constexpr uint64_t AvailableTss = 0x9;
    constexpr uint64_t Present = 1ULL << 47;

    alignas(16) uint64_t Gdt[GdtSlots];
    alignas(16) TaskStateSegment Tss;
    alignas(16) uint8_t InterruptStacks[3][InterruptStackSize];

    uint64_t StackTop(InterruptStack Stack)
    {
        return reinterpret_cast<uint64_t>(InterruptStacks[Stack - 1]) + InterruptStackSize;
    }
}

void LoadKernelGdt()
{
    const Instructions::DescriptorTableRegister Boot = Instructions::StoreGdt();
    uint64_t Count = (static_cast<uint64_t>(Boot.Limit) + 1) / sizeof(uint64_t);
    // A bootloader's table of this series holds seven; a longer one would
    // not fit and its tail is no selector the kernel uses.
    if (Count > GdtSlots - TssSlots)
        Count = GdtSlots - TssSlots;
    const uint64_t *From = reinterpret_cast<const uint64_t *>(Boot.Base);
    for (uint64_t i = 0; i < Count; i++)
        Gdt[i] = From[i];

    Tss.Ist[DoubleFaultStack - 1] = StackTop(DoubleFaultStack);
    Tss.Ist[NmiStack - 1] = StackTop(NmiStack);
    Tss.Ist[MachineCheckStack - 1] = StackTop(MachineCheckStack);
    // No I/O permission bitmap: the map base lies past the segment's limit.
    Tss.IoMapBase = sizeof(TaskStateSegment);

    const uint64_t Base = reinterpret_cast<uint64_t>(&Tss);
    const uint64_t Limit = sizeof(TaskStateSegment) - 1;
    Gdt[Count] = (Limit & 0xFFFF) | (Base & 0xFFFFFF) << 16 | AvailableTss << 40 | Present | ((Limit >> 16) & 0xF) << 48 |
                 ((Base >> 24) & 0xFF) << 56;
    Gdt[Count + 1] = Base >> 32;

    Instructions::LoadGdt({static_cast<uint16_t>((Count + TssSlots) * sizeof(uint64_t) - 1), reinterpret_cast<uint64_t>(Gdt)});
    Instructions::LoadTaskRegister(static_cast<uint16_t>(Count * sizeof(uint64_t)));
}
