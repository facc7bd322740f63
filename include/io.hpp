#pragma once
// The instruction seam: the only functions that execute privileged or
// port instructions. The host tests link fakes (tests/fakes) for all of
// them. In the kernel (a freestanding build) the ones on hot paths are
// defined here, inline: the mapping loop, the spin lock, every byte of the
// log and every heap call run them, and a call out to another page costs
// more than the instruction once INVLPG has flushed the emulator's TLB.
// The rest are in arch/Instructions.cpp.
#include <types.hpp>

namespace Instructions
{
    void Hlt();
    void Cli();
    void Sti();
    uint64_t ReadFlags();
    void WriteCR3(uint64_t Value);
    void WriteCR4(uint64_t Value);

    uint64_t ReadCR0();
    uint64_t ReadCR2();
    uint64_t ReadCR3();
    uint64_t ReadCR4();

    // What LGDT and LIDT load.
    struct __attribute__((packed)) DescriptorTableRegister
    {
        uint16_t Limit;
        uint64_t Base;
    };
    static_assert(sizeof(DescriptorTableRegister) == 10);
    static_assert(__builtin_offsetof(DescriptorTableRegister, Base) == 2);

    void LoadGdt(const DescriptorTableRegister &Register);
    // CS by a far return, then DS, ES and SS: the segment registers name the
    // descriptors of the GDT in force. FS and GS are left as they are.
    void LoadSegments(uint16_t CodeSelector, uint16_t DataSelector);
    void LoadIdt(const DescriptorTableRegister &Register);
    void LoadTaskRegister(uint16_t Selector);
}

// The CPU exception entry: one stub per vector 0-31, whose addresses the IDT
// takes from this table. Each stub saves every general-purpose register as a
// CPU::ExceptionFrame and calls exception_dispatch with it.
EXTERNC const uint64_t exception_entry_table[32];

// Where the bootloader enters (the entry-point request names it): it moves
// to the entry stack and goes on to init_limine there.
EXTERNC [[noreturn]] void limine_entry();

#if __STDC_HOSTED__
EXTERNC uint8_t inportb(uint16_t Port);
EXTERNC void outportb(uint16_t Port, uint8_t Data);

namespace Instructions
{
    void Pause();
    void Invlpg(void *VirtualAddress);
    void Stac();
    void Clac();
    void CallOnStack(void *StackTop, void (*Function)(void *), void *Argument);
}
#else
#define SEAM_INLINE inline __attribute__((always_inline))

EXTERNC SEAM_INLINE uint8_t inportb(uint16_t Port)
{
    uint8_t Result;
    asm volatile("inb %1, %0" : "=a"(Result) : "Nd"(Port));
    return Result;
}

EXTERNC SEAM_INLINE void outportb(uint16_t Port, uint8_t Data)
{
    asm volatile("outb %0, %1" : : "a"(Data), "Nd"(Port));
}

namespace Instructions
{
    SEAM_INLINE void Pause() { asm volatile("pause"); }
    SEAM_INLINE void Invlpg(void *VirtualAddress) { asm volatile("invlpg (%0)" : : "r"(VirtualAddress) : "memory"); }
    SEAM_INLINE void Stac() { asm volatile("stac" ::: "cc"); }
    SEAM_INLINE void Clac() { asm volatile("clac" ::: "cc"); }

    // Runs Function(Argument) with the stack pointer at StackTop (16-byte
    // aligned, the stack growing down from it) and comes back to the
    // caller's stack. The function must return.
    SEAM_INLINE void CallOnStack(void *StackTop, void (*Function)(void *), void *Argument)
    {
        asm volatile("mov %%rsp, %%rbx\n\t"
                     "mov %[Top], %%rsp\n\t"
                     "call *%[Function]\n\t"
                     "mov %%rbx, %%rsp"
                     : [Top] "+S"(StackTop), [Function] "+a"(Function), "+D"(Argument)
                     :
                     : "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
    }
}

#undef SEAM_INLINE
#endif
