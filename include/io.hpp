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
}
