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
};

static_assert(__builtin_offsetof(Bitmap, Size) == 0 && __builtin_offsetof(Bitmap, Buffer) == 8,
              "Size, then Buffer: owners fill the fields directly");
