#pragma once
// A framebuffer's pixels: Pitch x Height bytes from its base. The console
// draws on them and the memory start-up maps them, and neither may follow a
// span that wraps past the top of the address space.
#include <types.hpp>

// The span's end; false when Pitch x Height or Base plus that wraps.
inline bool FramebufferSpanEnd(uint64_t Base, uint64_t Pitch, uint64_t Height, uint64_t &End)
{
    uint64_t Size;
    return !__builtin_mul_overflow(Pitch, Height, &Size) && !__builtin_add_overflow(Base, Size, &End);
}

// Why the span cannot be written through the page table in CR3 now, or
// null when every byte of it lies on a present page.
const char *FramebufferSpanUnreachable(uint64_t Base, uint64_t Pitch, uint64_t Height);
