#pragma once
// Bits over storage the owner provides, most significant bit of each byte
// first; every access is bound-checked.
#include <types.hpp>

class Bitmap
{
public:
    size_t Size;     // bytes of storage: Size * 8 bits
    uint8_t *Buffer; // owned by the caller

    bool operator[](uint64_t index) { return Get(index); }
    bool Get(uint64_t index);
    // False only when the index is out of range; then nothing is touched.
    bool Set(uint64_t index, bool value);
    // Sets bits [from, to) to value, a word at a time where it can; bits at
    // or past the end are left out. Answers how many bits changed and, in
    // *firstChanged when given and any did, the lowest of them.
    uint64_t SetRange(uint64_t from, uint64_t to, bool value, uint64_t *firstChanged = nullptr);
    // Bits [0, setBelow) set and every other bit clear, whatever the storage
    // held: one write over it.
    void Fill(uint64_t setBelow);
};

static_assert(__builtin_offsetof(Bitmap, Size) == 0 && __builtin_offsetof(Bitmap, Buffer) == 8,
              "Size, then Buffer: owners fill the fields directly");
