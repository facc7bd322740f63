#pragma once
// The instruction seam: the only functions that execute privileged or
// port instructions. The kernel defines them in arch/Instructions.cpp; the
// host tests link fakes (tests/fakes) in their place.
#include <types.hpp>

EXTERNC uint8_t inportb(uint16_t Port);
EXTERNC void outportb(uint16_t Port, uint8_t Data);

namespace Instructions
{
    void Hlt();
    void Pause();
    void Cli();
    void Sti();
    uint64_t ReadFlags();
    void WriteCR3(uint64_t Value);
    void Invlpg(void *VirtualAddress);
    void Stac();
    void Clac();

    uint64_t ReadCR0();
    uint64_t ReadCR2();
    uint64_t ReadCR3();
    uint64_t ReadCR4();

    // What SGDT stores and LGDT/LIDT load.
    struct __attribute__((packed)) DescriptorTableRegister
    {
        uint16_t Limit;
        uint64_t Base;
    };
    static_assert(sizeof(DescriptorTableRegister) == 10);
    static_assert(__builtin_offsetof(DescriptorTableRegister, Base) == 2);

    DescriptorTableRegister StoreGdt();
    void LoadGdt(const DescriptorTableRegister &Register);
    void LoadIdt(const DescriptorTableRegister &Register);
    void LoadTaskRegister(uint16_t Selector);
}

// The CPU exception entry: one stub per vector 0-31, whose addresses the IDT
// takes from this table. Each stub saves every general-purpose register as a
// CPU::ExceptionFrame and calls exception_dispatch with it.
EXTERNC const uint64_t exception_entry_table[32];
