#pragma once
// The segment heap: one range of kernel virtual addresses, mapped page by
// page, cut into segments with 32-byte headers in a doubly linked list.
#include <stddef.h>

#include <types.hpp>

typedef uint64_t Muint64_t;

namespace Mortar
{
    class AllocatorV1
    {
    private:
        friend class AllocatorV1TestAccess; // host tests walk the segment list

        // Stored in the heap in front of every payload; the bytes past IsFree
        // up to 32 are padding, never written or read.
        struct HeapSegment
        {
            Muint64_t Length;  // payload bytes after the 32-byte header
            HeapSegment *Next; // next in address order; null for the last
            HeapSegment *Last; // previous; null for the first
            bool IsFree;

            HeapSegment *Split(Muint64_t SplitLength, HeapSegment *&LastSegment);
            void CombineForward(HeapSegment *&LastSegment);
            void CombineBackward(HeapSegment *&LastSegment);
        };
        static_assert(sizeof(HeapSegment) == 32, "a segment header is 32 bytes");
        static_assert(offsetof(HeapSegment, Length) == 0);
        static_assert(offsetof(HeapSegment, Next) == 8);
        static_assert(offsetof(HeapSegment, Last) == 16);
        static_assert(offsetof(HeapSegment, IsFree) == 24);
        static_assert(sizeof(bool) == 1);

        void *HeapStart = nullptr;
        void *HeapEnd = nullptr;
        HeapSegment *LastSegment = nullptr;
        bool UserMapping = false;
        bool SMAPUsed = false;

        // Maps a fresh frame at VirtualAddress, user-accessible when the heap
        // is; returns the frame.
        void *BackPage(void *VirtualAddress);
        // False when the request cannot be rounded to whole pages; nothing
        // is mapped or written then. Pages the constructor already mapped
        // are used as they are.
        bool ExpandHeap(Muint64_t Length);
        // Whether Address is the payload of a segment in the list: inside
        // the heap, aligned, with a header whose neighbours lie in the heap
        // and link back to it. Reads two headers at most.
        bool IsBlock(const void *Address) const;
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

        AllocatorV1(const AllocatorV1 &) = delete;
        AllocatorV1 &operator=(const AllocatorV1 &) = delete;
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

        SmartSMAPClass(const SmartSMAPClass &) = delete;
        SmartSMAPClass &operator=(const SmartSMAPClass &) = delete;
    };
}
