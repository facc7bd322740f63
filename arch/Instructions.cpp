// The kernel's side of the instruction seam: one instruction per function.
#include <io.hpp>

EXTERNC uint8_t inportb(uint16_t Port)
{
    uint8_t Result;
    asm volatile("inb %1, %0" : "=a"(Result) : "Nd"(Port));
    return Result;
}

EXTERNC void outportb(uint16_t Port, uint8_t Data)
{
    asm volatile("outb %0, %1" : : "a"(Data), "Nd"(Port));
}

namespace Instructions
{
    void Hlt() { asm volatile("hlt"); }
    void Pause() { asm volatile("pause"); }
    void Cli() { asm volatile("cli" ::: "memory"); }
    void Sti() { asm volatile("sti" ::: "memory"); }

    uint64_t ReadFlags()
    {
        uint64_t Flags;
        asm volatile("pushfq\n\tpopq %0" : "=r"(Flags));
        return Flags;
    }

    void WriteCR3(uint64_t Value) { asm volatile("movq %0, %%cr3" : : "r"(Value) : "memory"); }
    void Invlpg(void *VirtualAddress) { asm volatile("invlpg (%0)" : : "r"(VirtualAddress) : "memory"); }
    void Stac() { asm volatile("stac" ::: "cc"); }
    void Clac() { asm volatile("clac" ::: "cc"); }
}
