/*
 * Wraps single privileged or special instructions as plain functions that return what the
 * processor holds, undecoded. The control register reads, rdmsr, lidt and cli with hlt need ring
 * 0. Each asm is volatile, so the compiler neither drops a read nor reuses an earlier result.
 */
#include <Cpu.hpp>

namespace Cpu
{
    uint64_t Cr0()
    {
        uint64_t Value;
        asm volatile("mov %%cr0, %0" : "=r"(Value));
        return Value;
    }

    // The address of the last page fault; another fault overwrites it.
    uint64_t Cr2()
    {
        uint64_t Value;
        asm volatile("mov %%cr2, %0" : "=r"(Value));
        return Value;
    }

    uint64_t Cr3()
    {
        uint64_t Value;
        asm volatile("mov %%cr3, %0" : "=r"(Value));
        return Value;
    }

    uint64_t Cr4()
    {
        uint64_t Value;
        asm volatile("mov %%cr4, %0" : "=r"(Value));
        return Value;
    }

    uint64_t ReadMsr(uint32_t Msr)
    {
        uint32_t Low, High;
        asm volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Msr));
        // rdmsr returns the halves in edx and eax. The cast comes first because a 32-bit value
        // cannot be shifted by 32: High 1 and Low 2 give 0x100000002.
        return (static_cast<uint64_t>(High) << 32) | Low;
    }

    TableRegister Gdt()
    {
        TableRegister Value;
        asm volatile("sgdt %0" : "=m"(Value));
        return Value;
    }

    // The processor keeps only the base and limit, so the table itself must stay in place after
    // this call.
    void LoadIdt(const TableRegister &Idt) { asm volatile("lidt %0" : : "m"(Idt)); }

    uint16_t Selector(Segment Which)
    {
        uint16_t Value = 0;
        switch (Which)
        {
        case Segment::CS:
            asm volatile("mov %%cs, %0" : "=r"(Value));
            break;
        case Segment::DS:
            asm volatile("mov %%ds, %0" : "=r"(Value));
            break;
        case Segment::ES:
            asm volatile("mov %%es, %0" : "=r"(Value));
            break;
        case Segment::SS:
            asm volatile("mov %%ss, %0" : "=r"(Value));
            break;
        case Segment::FS:
            asm volatile("mov %%fs, %0" : "=r"(Value));
            break;
        case Segment::GS:
            asm volatile("mov %%gs, %0" : "=r"(Value));
            break;
        }
        return Value;
    }

    CpuidResult Cpuid(uint32_t Leaf)
    {
        CpuidResult R;
        // ecx picks the subleaf on some leaves, so it is set to 0 and not left to chance.
        asm volatile("cpuid" : "=a"(R.Eax), "=b"(R.Ebx), "=c"(R.Ecx), "=d"(R.Edx) : "a"(Leaf), "c"(0));
        return R;
    }

    void Out(uint16_t Port, uint8_t Value) { asm volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

    uint8_t In(uint16_t Port)
    {
        uint8_t Value;
        asm volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
        return Value;
    }

    void HaltForever()
    {
        // With cli, maskable interrupts cannot end the halt; an NMI still can, hence the loop.
        for (;;)
            asm volatile("cli; hlt");
    }
}
