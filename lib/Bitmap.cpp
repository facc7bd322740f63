#include <bitmap.hpp>

bool Bitmap::Get(uint64_t index)
{
    if (index >= Size * 8)
        return false;
    uint64_t byteIndex = index >> 3;
    uint8_t bitIndex = index & 0x7;
    uint8_t bitIndexer = 0x80 >> bitIndex;
    return (Buffer[byteIndex] & bitIndexer) != 0;
}

bool Bitmap::Set(uint64_t index, bool value)
{
    if (index >= Size * 8)
        return false;
    uint64_t byteIndex = index >> 3;
    uint8_t bitIndex = index & 0x7;
    uint8_t bitIndexer = 0x80 >> bitIndex;
    Buffer[byteIndex] &= ~bitIndexer;
    if (value)
        Buffer[byteIndex] |= bitIndexer;
    return true;
}

namespace
{
    // No popcnt instruction may be assumed, and libgcc's version is a call.
    inline uint64_t OnesIn(uint64_t Word)
    {
        Word = Word - ((Word >> 1) & 0x5555555555555555ULL);
        Word = (Word & 0x3333333333333333ULL) + ((Word >> 2) & 0x3333333333333333ULL);
        Word = (Word + (Word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return (Word * 0x0101010101010101ULL) >> 56;
    }
}

uint64_t Bitmap::SetRange(uint64_t from, uint64_t to, bool value, uint64_t *firstChanged)
{
    const uint64_t bits = Size * 8;
    if (to > bits)
        to = bits;
    uint64_t changed = 0;
    bool seen = false;
    auto Note = [&](uint64_t lowest) {
        if (!seen && firstChanged)
            *firstChanged = lowest;
        seen = true;
    };
    while (from < to)
    {
        if ((from & 63) == 0 && to - from >= 64)
        {
            uint64_t word;
            __builtin_memcpy(&word, Buffer + (from >> 3), sizeof(word));
            const uint64_t flip = value ? ~word : word;
            if (flip != 0)
            {
                changed += flip == ~0ULL ? 64 : OnesIn(flip);
                // Stored bytes in order, each most significant bit first:
                // byte-swapped, index 0 is the word's top bit.
                Note(from + __builtin_clzll(__builtin_bswap64(flip)));
                word = value ? ~0ULL : 0;
                __builtin_memcpy(Buffer + (from >> 3), &word, sizeof(word));
            }
            from += 64;
            continue;
        }
        const uint64_t bit = from & 7;
        const uint64_t count = to - from < 8 - bit ? to - from : 8 - bit;
        const uint8_t mask = static_cast<uint8_t>((0xFFu >> bit) & (0xFFu << (8 - bit - count)));
        uint8_t &byte = Buffer[from >> 3];
        const uint8_t flip = static_cast<uint8_t>((value ? ~byte : byte) & mask);
        if (flip != 0)
        {
            changed += OnesIn(flip);
            Note((from & ~7ULL) + __builtin_clz(flip) - 24);
            byte = value ? byte | mask : byte & ~mask;
        }
        from += count;
    }
    return changed;
}
