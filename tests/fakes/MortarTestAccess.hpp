// The segment heap's private list, as the host tests and the heap fuzz
// target walk it (the allocator names this class its friend).
#pragma once
#include <Mortar.hpp>

namespace Mortar
{
    class AllocatorV1TestAccess
    {
    public:
        using Segment = AllocatorV1::HeapSegment;
        static uint64_t Start(AllocatorV1 &A) { return reinterpret_cast<uint64_t>(A.HeapStart); }
        static uint64_t End(AllocatorV1 &A) { return reinterpret_cast<uint64_t>(A.HeapEnd); }
        static Segment *Last(AllocatorV1 &A) { return A.LastSegment; }
        static void Forget(AllocatorV1 &A) { A.HeapStart = nullptr; }
    };
}
