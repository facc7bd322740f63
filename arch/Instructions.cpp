// The kernel's side of the instruction seam: one instruction per function.
// Those on hot paths are inline in io.hpp.
#include <io.hpp>

namespace Instructions
{
    void Hlt() { asm volatile("hlt"); }
    void Cli() { asm volatile("cli" ::: "memory"); }
    void Sti() { asm volatile("sti" ::: "memory"); }

    uint64_t ReadFlags()
    {
        uint64_t Flags;
        asm volatile("pushfq\n\tpopq %0" : "=r"(Flags));
        return Flags;
    }

    void WriteCR3(uint64_t Value) { asm volatile("movq %0, %%cr3" : : "r"(Value) : "memory"); }
}
