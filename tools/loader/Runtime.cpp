// What compiled freestanding code calls by name: the memory routines the
// compiler may emit for copies, and the stack protector's guard.
#include "Bytes.hpp"
#include "Hardware.hpp"

extern "C"
{
    void *memcpy(void *Destination, const void *Source, size_t Count)
    {
        Loader::CopyBytes(Destination, Source, Count);
        return Destination;
    }

    void *memset(void *Destination, int Value, size_t Count)
    {
        Loader::FillBytes(Destination, uint8_t(Value), Count);
        return Destination;
    }

    void *memmove(void *Destination, const void *Source, size_t Count)
    {
        auto *To = static_cast<uint8_t *>(Destination);
        auto *From = static_cast<const uint8_t *>(Source);
        // With overlapping ranges, each source byte must be read before it is overwritten:
        // forwards when the destination lies lower, backwards otherwise.
        if (To < From)
            for (size_t i = 0; i < Count; i++)
                To[i] = From[i];
        else
            for (size_t i = Count; i > 0; i--)
                To[i - 1] = From[i - 1];
        return Destination;
    }

    // Bytes compare as unsigned, so 0x80 ranks above 0x7f; the first difference decides, and a
    // zero Count gives 0.
    int memcmp(const void *A, const void *B, size_t Count)
    {
        auto *X = static_cast<const uint8_t *>(A);
        auto *Y = static_cast<const uint8_t *>(B);
        for (size_t i = 0; i < Count; i++)
            if (X[i] != Y[i])
                return X[i] < Y[i] ? -1 : 1;
        return 0;
    }

    // Protected functions store this value in their frame and compare it before returning, so it
    // must not change while one runs.
    uintptr_t __stack_chk_guard = 0x2f8c7a94e13b56d1;

    // The failing function's frame is already overwritten, its return address perhaps too, so
    // control must not go back to it.
    [[noreturn]] void __stack_chk_fail()
    {
        Loader::Message Line;
        Line.Add("loader: stack smashed");
        Loader::Hardware::Refuse(Line);
    }
}
