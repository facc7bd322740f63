#pragma once
#include <types.hpp>

namespace CPU
{
    enum InterruptsType : uint32_t
    {
        Check = 0,
        Enable = 1,
        Disable = 2
    };

    // One PAUSE: the spin-wait hint.
    void Pause();
    // One HLT; returns when the processor resumes.
    void Halt();
    // Stops for good. Interrupts are never enabled, so the loop only guards
    // against a wake-up the kernel did not ask for.
    [[noreturn]] inline void HaltForever()
    {
        for (;;)
            Halt();
    }
    // Reads (Check) or changes the interrupt flag; false for an unknown type.
    bool Interrupts(InterruptsType Type = Check);
}
