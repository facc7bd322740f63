#include <cpu.hpp>
#include <io.hpp>

namespace CPU
{
    void Pause() { Instructions::Pause(); }

    void Halt() { Instructions::Hlt(); }

    bool Interrupts(InterruptsType Type)
    {
        constexpr uint64_t InterruptFlag = 0x200;
        switch (Type)
        {
        case Check:
        {
            uint64_t rflags = Instructions::ReadFlags();
            return (rflags & InterruptFlag) != 0;
        }
        case Enable:
            Instructions::Sti();
            return true;
        case Disable:
            Instructions::Cli();
            return true;
        default:
            return false;
        }
    }
}
