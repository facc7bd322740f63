/*
 * Gives the reason a framebuffer cannot be reached, or null; the end is computed first, so the
 * length tested under CR3 cannot wrap.
 */
#include <framebuffer_span.hpp>

#include <io.hpp>

#include "PagePresence.hpp"

const char *FramebufferSpanUnreachable(uint64_t Base, uint64_t Pitch, uint64_t Height)
{
    uint64_t End;
    if (!FramebufferSpanEnd(Base, Pitch, Height, End))
        return "runs past the top of the address space";
    if (!PagePresence(Instructions::ReadCR3()).Holds(Base, End - Base))
        return "is not mapped";
    return nullptr;
}
