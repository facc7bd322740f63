#include "Backtrace.hpp"

size_t WalkFrames(uint64_t FramePointer, const SymbolTable &Symbols, uint64_t *Out, size_t Capacity)
{
    size_t Found = 0;
    while (Found < Capacity)
    {
        // The return address is read at FramePointer + 8, so that must be
        // canonical too.
        if (FramePointer == 0 || FramePointer % sizeof(uint64_t) != 0 || !IsCanonical(FramePointer) ||
            !IsCanonical(FramePointer + sizeof(uint64_t)))
            break;
        const uint64_t *Frame = reinterpret_cast<const uint64_t *>(FramePointer);
        const uint64_t ReturnAddress = Frame[1];
        // A call is the last instruction of a function that never returns,
        // so its return address may be the next function's first byte: the
        // byte before it is the call's own.
        if (ReturnAddress == 0 || Symbols.Find(ReturnAddress - 1).Name == nullptr)
            break;
        Out[Found++] = ReturnAddress;
        FramePointer = Frame[0];
    }
    return Found;
}
