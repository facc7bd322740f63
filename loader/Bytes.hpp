#pragma once
// Byte and text helpers for the loader's logic. Plain loops, so the same
// code runs in the loader and in host tests without the C library.
#include <stddef.h>
#include <stdint.h>

namespace Loader
{
    inline void CopyBytes(void *Destination, const void *Source, uint64_t Count)
    {
        auto *To = static_cast<uint8_t *>(Destination);
        auto *From = static_cast<const uint8_t *>(Source);
        for (uint64_t i = 0; i < Count; i++)
            To[i] = From[i];
    }

    inline void FillBytes(void *Destination, uint8_t Value, uint64_t Count)
    {
        auto *To = static_cast<uint8_t *>(Destination);
        for (uint64_t i = 0; i < Count; i++)
            To[i] = Value;
    }

    inline bool SameBytes(const void *A, const void *B, uint64_t Count)
    {
        auto *X = static_cast<const uint8_t *>(A);
        auto *Y = static_cast<const uint8_t *>(B);
        for (uint64_t i = 0; i < Count; i++)
            if (X[i] != Y[i])
                return false;
        return true;
    }

    inline uint64_t TextLength(const char *Text)
    {
        uint64_t Length = 0;
        while (Text[Length])
            Length++;
        return Length;
    }

    // The 4 KiB page: the unit the loader aligns, claims and maps in.
    constexpr uint64_t SMALL_PAGE = 4096;

    constexpr uint64_t AlignDown(uint64_t Value, uint64_t Alignment) { return Value & ~(Alignment - 1); }
    // Saturates instead of wrapping at the top of the address space.
    constexpr uint64_t AlignUp(uint64_t Value, uint64_t Alignment)
    {
        return Value > ~0ull - (Alignment - 1) ? AlignDown(~0ull, Alignment) : AlignDown(Value + Alignment - 1, Alignment);
    }

    // Insertion sort on Base: small, stable, and quick on the nearly
    // sorted lists the loader keeps.
    template <typename T>
    void SortByBase(T *Items, int Count)
    {
        for (int i = 1; i < Count; i++)
        {
            T Moving = Items[i];
            int j = i;
            while (j > 0 && Items[j - 1].Base > Moving.Base)
            {
                Items[j] = Items[j - 1];
                j--;
            }
            Items[j] = Moving;
        }
    }
}
