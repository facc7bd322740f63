#pragma once
// The call chain from saved frame pointers (the kernel is built with them),
// one frame at a time, so that whatever stops the walk, the frames found
// before it are already out.
#include <types.hpp>

#include "PagePresence.hpp"
#include "Symbols.hpp"

// Each frame holds the caller's frame pointer and, above it, the return
// address. A frame is read only when both its words lie on present pages.
class FrameWalk
{
public:
    enum class Stop
    {
        None,      // still walking
        Chain,     // the chain's own end: a null frame pointer, or a return
                   // address in no function of the table (the bootloader's)
        Unreadable // a frame pointer that must not be read: misaligned, past
                   // the top of the address space, or not mapped
    };

    FrameWalk(uint64_t FramePointer, const SymbolTable &Symbols, const PagePresence &Memory)
        : Frame(FramePointer), Symbols(Symbols), Memory(Memory)
    {
    }

    // The next caller's return address; false once the walk has stopped.
    bool Next(uint64_t &ReturnAddress);
    Stop Stopped() const { return Why; }
    // The frame pointer the walk stopped at.
    uint64_t FramePointer() const { return Frame; }

private:
    uint64_t Frame;
    const SymbolTable &Symbols;
    const PagePresence &Memory;
    Stop Why = Stop::None;
};
