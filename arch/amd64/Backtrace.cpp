#include "Backtrace.hpp"

bool FrameWalk::Next(uint64_t &ReturnAddress)
{
    if (Why != Stop::None)
        return false;
    if (Frame == 0)
    {
        Why = Stop::Chain;
        return false;
    }
    // Both words below the top of the address space: the return address's
    // slot must not wrap round to page 0.
    constexpr uint64_t FrameSize = 2 * sizeof(uint64_t);
    if (Frame % sizeof(uint64_t) != 0 || Frame > ~0ULL - (FrameSize - 1) || !Memory.Holds(Frame, FrameSize))
    {
        Why = Stop::Unreadable;
        return false;
    }
    const uint64_t *Words = reinterpret_cast<const uint64_t *>(Frame);
    const uint64_t Return = Words[1];
    // A call is the last instruction of a function that never returns, so
    // its return address may be the next function's first byte: the byte
    // before it is the call's own.
    if (Return == 0 || Symbols.Find(Return - 1).Name == nullptr)
    {
        Why = Stop::Chain;
        return false;
    }
    ReturnAddress = Return;
    Frame = Words[0];
    return true;
}
