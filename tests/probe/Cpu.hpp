/*
 * Declares thin wrappers that hand back raw register values, with the MSR numbers and the
 * descriptor table operand their callers need.
 */
#pragma once
// The probe's only instructions: control registers, MSRs, descriptor tables,
// segment selectors, CPUID and port I/O.
#include <stdint.h>

namespace Cpu
{
    // The memory operand of sgdt and lidt in 64-bit mode: 2 bytes of limit, then 8 of base.
    // Unpacked, Base would move to offset 8.
    struct __attribute__((packed)) TableRegister
    {
        uint16_t Limit;
        uint64_t Base;
    };
    static_assert(sizeof(TableRegister) == 10);

    constexpr uint32_t EferMsr = 0xC0000080;
    constexpr uint32_t FsBaseMsr = 0xC0000100;
    constexpr uint32_t GsBaseMsr = 0xC0000101;

    uint64_t Cr0();
    uint64_t Cr2();
    uint64_t Cr3();
    uint64_t Cr4();
    uint64_t ReadMsr(uint32_t Msr);
    TableRegister Gdt();
    void LoadIdt(const TableRegister &Idt);

    enum class Segment
    {
        CS,
        DS,
        ES,
        SS,
        FS,
        GS
    };
    uint16_t Selector(Segment Which);

    struct CpuidResult
    {
        uint32_t Eax, Ebx, Ecx, Edx;
    };
    CpuidResult Cpuid(uint32_t Leaf);

    void Out(uint16_t Port, uint8_t Value);
    uint8_t In(uint16_t Port);

    [[noreturn]] void HaltForever();
}
