// What freestanding compiled code needs from its surroundings: the stack
// protector's guard and failure handler, and the four memory routines the
// compiler may call on its own.
#include <Cpu.hpp>
#include <Report.hpp>
#include <stddef.h>
#include <stdint.h>

// Byte-by-byte loops and a crash handler under the C names that generated code links against. The
// memory routines call nothing else, while the handler reports over Report and then halts.
extern "C"
{
    uintptr_t __stack_chk_guard = 0x6d1f3c5a9e2b4807;

    // The caller's frame is already damaged, so this must not return into it. The handler carries
    // no guard check of its own, which could fail and lead back here.
    __attribute__((noreturn, no_stack_protector)) void __stack_chk_fail()
    {
        Report::Line("probe=crashed stack smashing detected");
        Cpu::HaltForever();
    }

    void *memcpy(void *Destination, const void *Source, size_t Length)
    {
        auto *D = static_cast<unsigned char *>(Destination);
        auto *S = static_cast<const unsigned char *>(Source);
        while (Length--)
            *D++ = *S++;
        return Destination;
    }

    void *memmove(void *Destination, const void *Source, size_t Length)
    {
        auto *D = static_cast<unsigned char *>(Destination);
        auto *S = static_cast<const unsigned char *>(Source);
        // Copies away from the overlap: moving 3 bytes up by one starts with the last, before its
        // source is overwritten.
        if (D < S)
            while (Length--)
                *D++ = *S++;
        else
            while (Length--)
                D[Length] = S[Length];
        return Destination;
    }

    void *memset(void *Destination, int Value, size_t Length)
    {
        auto *D = static_cast<unsigned char *>(Destination);
        while (Length--)
            *D++ = static_cast<unsigned char>(Value);
        return Destination;
    }

    int memcmp(const void *A, const void *B, size_t Length)
    {
        auto *X = static_cast<const unsigned char *>(A);
        auto *Y = static_cast<const unsigned char *>(B);
        // Bytes compare as unsigned, so 0x80 ranks above 0x7f.
        for (; Length; Length--, X++, Y++)
            if (*X != *Y)
                return *X < *Y ? -1 : 1;
        return 0;
    }
}
