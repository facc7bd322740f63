#pragma once
#include <types.hpp>

// The vectors for which the CPU pushes an error code. The one list: the
// entry stubs push a 0 for every other vector, and the report decodes a code
// for these alone. A macro, so that the stubs' assembly can take it too.
#define CPU_ERROR_CODE_VECTORS 8, 10, 11, 12, 13, 14, 17, 21, 29, 30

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

    // The state an exception entry stub saves, lowest address first: the
    // registers it pushes, the vector, the error code (0 where the CPU gives
    // none), then what the CPU pushed.
    struct ExceptionFrame
    {
        uint64_t R15, R14, R13, R12, R11, R10, R9, R8;
        uint64_t Rbp, Rdi, Rsi, Rdx, Rcx, Rbx, Rax;
        uint64_t Vector, ErrorCode;
        uint64_t Rip, Cs, Rflags, Rsp, Ss;
    };
    static_assert(sizeof(ExceptionFrame) == 22 * 8);
    static_assert(__builtin_offsetof(ExceptionFrame, Rbp) == 8 * 8);
    static_assert(__builtin_offsetof(ExceptionFrame, Rax) == 14 * 8);
    static_assert(__builtin_offsetof(ExceptionFrame, Vector) == 15 * 8);
    static_assert(__builtin_offsetof(ExceptionFrame, Rip) == 17 * 8);
    static_assert(__builtin_offsetof(ExceptionFrame, Ss) == 21 * 8);

    // The list above, as the report reads it.
    constexpr uint8_t ErrorCodeVectors[] = {CPU_ERROR_CODE_VECTORS};
}

// Called by the exception entry stubs with the saved state; never returns.
EXTERNC [[noreturn]] void exception_dispatch(CPU::ExceptionFrame *Frame);
