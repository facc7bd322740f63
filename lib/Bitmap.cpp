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
