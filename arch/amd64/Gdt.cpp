// The kernel's GDT: the seven descriptors the boot protocol promises, from
// the kernel's own table, so that every selector keeps its meaning whatever
// table the bootloader left loaded; then a TSS, whose interrupt stacks let a
// double fault, an NMI, a machine check and a stack fault run on a stack of
// their own.
#include "DescriptorTables.hpp"

#include <boot/gdt.h>
#include <io.hpp>
#include <stacks.hpp>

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

    constexpr uint64_t AvailableTss = 0x9;
    constexpr uint64_t Present = 1ULL << 47;

    // The protocol's seven (boot/gdt.h), which the bootloader's terminal
    // callback runs on, then the TSS's two slots.
    constexpr uint64_t ProtocolSlots = GDT_PROTOCOL_ENTRIES;
    constexpr uint64_t TssSlots = 2;
    static_assert(TaskStateSelector == ProtocolSlots * 8);
    alignas(16) uint64_t Gdt[ProtocolSlots + TssSlots] = {
        GDT_NULL_DESCRIPTOR,   GDT_CODE16_DESCRIPTOR, GDT_DATA16_DESCRIPTOR, GDT_CODE32_DESCRIPTOR,
        GDT_DATA32_DESCRIPTOR, GDT_CODE64_DESCRIPTOR, GDT_DATA64_DESCRIPTOR,
    };
    alignas(16) TaskStateSegment Tss;

    uint64_t StackTop(InterruptStack Stack)
    {
        constexpr KernelStackId Stacks[] = {KernelStackId::DoubleFault, KernelStackId::Nmi, KernelStackId::MachineCheck,
                                            KernelStackId::StackFault};
        static_assert(DoubleFaultStack == 1 && NmiStack == 2 && MachineCheckStack == 3 && StackFaultStack == 4);
        return KernelStackBounds(Stacks[Stack - 1]).Top;
    }
}

void LoadKernelGdt()
{
    Tss.Ist[DoubleFaultStack - 1] = StackTop(DoubleFaultStack);
    Tss.Ist[NmiStack - 1] = StackTop(NmiStack);
    Tss.Ist[MachineCheckStack - 1] = StackTop(MachineCheckStack);
    Tss.Ist[StackFaultStack - 1] = StackTop(StackFaultStack);
    // No I/O permission bitmap: the map base lies past the segment's limit.
    Tss.IoMapBase = sizeof(TaskStateSegment);

    const uint64_t Base = reinterpret_cast<uint64_t>(&Tss);
    const uint64_t Limit = sizeof(TaskStateSegment) - 1;
    Gdt[ProtocolSlots] = (Limit & 0xFFFF) | (Base & 0xFFFFFF) << 16 | AvailableTss << 40 | Present |
                         ((Limit >> 16) & 0xF) << 48 | ((Base >> 24) & 0xFF) << 56;
    Gdt[ProtocolSlots + 1] = Base >> 32;

    Instructions::LoadGdt({sizeof(Gdt) - 1, reinterpret_cast<uint64_t>(Gdt)});
    Instructions::LoadSegments(KernelCodeSelector, KernelDataSelector);
    Instructions::LoadTaskRegister(TaskStateSelector);
}
