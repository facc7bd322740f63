/*
 * Keeps an array of Size * 8 bits in Buffer, where index 0 is the most significant bit of byte 0.
 * Single bits are read and written under a bounds check, while ranges are clipped to the end. The
 * range writer also counts the bits it really flips, going by bytes up to a 64-bit boundary, by
 * words in the middle and by bytes for the tail.
 */
#include <bitmap.hpp>

#include <string.hpp>

bool Bitmap::Get(uint64_t index)
{
    if (index >= Size * 8)
        return false;
    uint64_t byteIndex = index >> 3;
    uint8_t bitIndex = index & 0x7;
    // Index 10 gives byte 1, bit 2 and mask 0x20.
    uint8_t bitIndexer = 0x80 >> bitIndex;
    return (Buffer[byteIndex] & bitIndexer) != 0;
}

// False means only that the index is out of range; the bit's old value is not reported.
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
        // Counts are summed in pairs, then nibbles, then bytes: 0xB1 becomes 0x61, 0x31 and 4. The
        // multiplication adds all eight byte counts into the top byte.
        Word = Word - ((Word >> 1) & 0x5555555555555555ULL);
        Word = (Word & 0x3333333333333333ULL) + ((Word >> 2) & 0x3333333333333333ULL);
        Word = (Word + (Word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return (Word * 0x0101010101010101ULL) >> 56;
    }
}

// The range excludes to. Returns how many bits changed; firstChanged gets the lowest of them and
// is left unwritten when nothing changed.
uint64_t Bitmap::SetRange(uint64_t from, uint64_t to, bool value, uint64_t *firstChanged)
{
    const uint64_t bits = Size * 8;
    if (to > bits)
        to = bits;
    uint64_t changed = 0;
    bool seen = firstChanged == nullptr;
    // Bits one byte, or part of one, at a time.
    auto Bytewise = [&](uint64_t end) {
        while (from < end)
        {
            const uint64_t bit = from & 7;
            const uint64_t count = end - from < 8 - bit ? end - from : 8 - bit;
            // For bits 10 to 12, bit is 2 and count 3: 0x3F & 0x7F8 gives 0x38.
            const uint8_t mask = static_cast<uint8_t>((0xFFu >> bit) & (0xFFu << (8 - bit - count)));
            uint8_t &byte = Buffer[from >> 3];
            const uint8_t flip = static_cast<uint8_t>((value ? ~byte : byte) & mask);
            if (flip != 0)
            {
                changed += OnesIn(flip);
                // The builtin counts in 32 bits, so 24 is taken off: flip 0x20 gives 26 - 24 = 2.
                if (!seen)
                    *firstChanged = (from & ~7ULL) + __builtin_clz(flip) - 24;
                seen = true;
                byte = value ? byte | mask : byte & ~mask;
            }
            from += count;
        }
    };
    if (from >= to)
        return 0;
    const uint64_t wordStart = (from + 63) & ~63ULL;
    // The first test keeps the subtraction from wrapping when rounding up passes to.
    if (wordStart >= to || to - wordStart < 64)
    {
        Bytewise(to);
        return changed;
    }
    Bytewise(wordStart);

    const uint64_t fill = value ? ~0ULL : 0;
    uint8_t *at = Buffer + (from >> 3);
    auto Load = [](const uint8_t *where) {
        uint64_t word;
        __builtin_memcpy(&word, where, sizeof(word));
        return word;
    };
    auto Wordwise = [&]() {
        const uint64_t flip = Load(at) ^ fill;
        if (flip != 0)
        {
            changed += flip == ~0ULL ? 64 : OnesIn(flip);
            // Stored bytes in order, each most significant bit first:
            // byte-swapped, index 0 is the word's top bit.
            if (!seen)
                *firstChanged = from + __builtin_clzll(__builtin_bswap64(flip));
            seen = true;
            __builtin_memcpy(at, &fill, sizeof(fill));
        }
        from += 64;
        at += 8;
    };
    // Start-up runs this over every page of memory, where most blocks of
    // eight words change whole: those take one test.
    while (to - from >= 512)
    {
        uint64_t all = ~0ULL;
        for (int i = 0; i < 8; i++)
            all &= Load(at + 8 * i) ^ fill;
        if (all != ~0ULL)
        {
            for (int i = 0; i < 8; i++)
                Wordwise();
            // The eight Wordwise calls have already advanced from and at.
            continue;
        }
        changed += 512;
        if (!seen)
            *firstChanged = from;
        seen = true;
        for (int i = 0; i < 8; i++)
            __builtin_memcpy(at + 8 * i, &fill, sizeof(fill));
        from += 512;
        at += 64;
    }
    while (to - from >= 64)
        Wordwise();
    Bytewise(to);
    return changed;
}

void Bitmap::Fill(uint64_t setBelow)
{
    const uint64_t bits = Size * 8;
    if (setBelow > bits)
        setBelow = bits;
    const uint64_t whole = setBelow >> 3;
    memset(Buffer, 0xFF, whole);
    if (whole < Size)
    {
        // The boundary byte: setBelow 11 gives whole 1 and 0xFF00 >> 3, whose low byte 0xE0 has
        // its top three bits set.
        Buffer[whole] = static_cast<uint8_t>(0xFF00u >> (setBelow & 7));
        memset(Buffer + whole + 1, 0, Size - whole - 1);
    }
}
