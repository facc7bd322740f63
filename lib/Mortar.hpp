#pragma once
// The segment heap: one range of kernel virtual addresses, mapped page by
// page, cut into segments with 32-byte headers in a doubly linked list.
#include <types.hpp>

typedef uint64_t Muint64_t;

namespace Mortar
{
    class AllocatorV1
    {
    private:
        friend class AllocatorV1TestAccess; // host tests walk the segment list

        struct HeapSegment
        {
            Muint64_t Length;  // payload bytes after the 32-byte header
            HeapSegment *Next; // next in address order; null for the last
            HeapSegment *Last; // previous; null for the first
            bool IsFree;
            uint8_t Unused[7];

            HeapSegment *Split(Muint64_t SplitLength, HeapSegment *&LastSegment);
            void CombineForward(HeapSegment *&LastSegment);
            void CombineBackward(HeapSegment *&LastSegment);
        } __attribute__((packed));

        void *HeapStart = nullptr;
        void *HeapEnd = nullptr;
        HeapSegment *LastSegment = nullptr;
        bool UserMapping = false;
        bool SMAPUsed = false;

        bool ExpandHeap(Muint64_t Length);
        void *Mmemcpy(void *Destination, const void *Source, Muint64_t Length);
        void *Mmemset(void *Destination, int Data, Muint64_t Length);

    public:
        void Mstac();
        void Mclac();

        void *Malloc(Muint64_t Size);
        void Free(void *Address);
        void *Calloc(Muint64_t NumberOfBlocks, Muint64_t Size);
        void *Realloc(void *Address, Muint64_t Size);

        AllocatorV1(void *Address, bool UserMode, bool SMAPEnabled);
        ~AllocatorV1();
    };

    // Brackets a public operation with STAC and CLAC when SMAP is in force.
    class SmartSMAPClass
    {
    private:
        AllocatorV1 *allocator = nullptr;

    public:
        explicit SmartSMAPClass(AllocatorV1 *Allocator)
        {
            allocator = Allocator;
            allocator->Mstac();
        }
        ~SmartSMAPClass() { allocator->Mclac(); }
    };
}
