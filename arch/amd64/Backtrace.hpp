#pragma once
// The call chain from saved frame pointers (the kernel is built with them).
#include <types.hpp>

#include "Symbols.hpp"

// Follows the chain from FramePointer: each frame holds the caller's frame
// pointer and, above it, the return address. Stores up to Capacity return
// addresses in Out and returns how many. It stops before reading a null,
// misaligned or non-canonical frame, and at a return address that lies in
// no function of Symbols (the bootloader's 0, for one).
size_t WalkFrames(uint64_t FramePointer, const SymbolTable &Symbols, uint64_t *Out, size_t Capacity);

// Bits 63-47 all equal: the address can be dereferenced without a #GP.
inline bool IsCanonical(uint64_t Address)
{
    const uint64_t Top = Address >> 47;
    return Top == 0 || Top == 0x1FFFF;
}
