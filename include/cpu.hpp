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
    // One HLT; returns when the processor resumes. Callers that must stop
    // for good call it in a loop.
    void Halt();
    // Reads (Check) or changes the interrupt flag; false for an unknown type.
    bool Interrupts(InterruptsType Type = Check);
}
