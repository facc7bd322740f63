// The segment heap. First fit from the heap start; a free segment is split
// to the request and joined with free neighbours when freed; the heap grows
// at its end by whole pages and never shrinks.
#include <Mortar.hpp>

#include <cpu.hpp>
#include <debug.hpp>
#include <io.hpp>
#include <memory.hpp>

namespace Mortar
{
    namespace
    {
        constexpr Muint64_t HeaderSize = 32; // one segment header
        constexpr uint64_t PreallocatedPages = 32;
        constexpr Muint64_t FirstSegmentSpan = 0x10000;

        inline uint64_t Addr(const void *Pointer) { return reinterpret_cast<uint64_t>(Pointer); }
        template <typename T> inline T *At(uint64_t Address) { return reinterpret_cast<T *>(Address); }
    }

    AllocatorV1::HeapSegment *AllocatorV1::HeapSegment::Split(Muint64_t SplitLength, HeapSegment *&LastSegment)
    {
        if (SplitLength <= 15)
            return nullptr;
        // The rest must keep a payload of its own.
        int64_t SplitSegmentLength = static_cast<int64_t>(Length - SplitLength - HeaderSize);
        if (SplitSegmentLength <= 15)
            return nullptr;

        HeapSegment *NewSplitHdr = At<HeapSegment>(Addr(this) + HeaderSize + SplitLength);
        if (Next)
            Next->Last = NewSplitHdr;
        NewSplitHdr->Next = Next;
        Next = NewSplitHdr;
        NewSplitHdr->Last = this;
        NewSplitHdr->Length = static_cast<Muint64_t>(SplitSegmentLength);
        NewSplitHdr->IsFree = IsFree;
        Length = SplitLength;

        if (LastSegment == this)
            LastSegment = NewSplitHdr;
        return NewSplitHdr;
    }

    void AllocatorV1::HeapSegment::CombineForward(HeapSegment *&LastSegment)
    {
        if (Next == nullptr || !Next->IsFree)
            return;
        if (Next == LastSegment)
            LastSegment = this;
        if (Next->Next)
            Next->Next->Last = this;
        Length = Length + Next->Length + HeaderSize;
        Next = Next->Next;
    }

    void AllocatorV1::HeapSegment::CombineBackward(HeapSegment *&LastSegment)
    {
        if (Last && Last->IsFree)
            Last->CombineForward(LastSegment);
    }

    void AllocatorV1::Mstac()
    {
        if (SMAPUsed)
            Instructions::Stac();
    }

    void AllocatorV1::Mclac()
    {
        if (SMAPUsed)
            Instructions::Clac();
    }

    void *AllocatorV1::Mmemcpy(void *Destination, const void *Source, Muint64_t Length)
    {
        uint8_t *To = static_cast<uint8_t *>(Destination);
        const uint8_t *From = static_cast<const uint8_t *>(Source);
        for (Muint64_t i = 0; i < Length; i++)
            To[i] = From[i];
        return Destination;
    }

    void *AllocatorV1::Mmemset(void *Destination, int Data, Muint64_t Length)
    {
        uint8_t *To = static_cast<uint8_t *>(Destination);
        for (Muint64_t i = 0; i < Length; i++)
            To[i] = static_cast<uint8_t>(Data);
        return Destination;
    }

    void *AllocatorV1::BackPage(void *VirtualAddress)
    {
        const uint64_t Flags = UserMapping ? (Memory::PTFlag::RW | Memory::PTFlag::US) : Memory::PTFlag::RW;
        void *Frame = KernelAllocator.RequestPage();
        Memory::Virtual(KernelPageTable).Map(VirtualAddress, Frame, Flags);
        return Frame;
    }

    bool AllocatorV1::ExpandHeap(Muint64_t Length)
    {
        if (Length & 0xFFF)
        {
            // Past 2^64 the rounding would wrap to a tiny count and a header
            // would land outside the pages mapped for it.
            if ((Length & ~0xFFFULL) == ~0xFFFULL)
                return false;
            Length = (Length & ~0xFFFULL) + PAGE_SIZE;
        }
        uint64_t PageCount = Length / PAGE_SIZE;

        // The constructor mapped twice the first segment's span. Growth into
        // that upper half takes its pages as they are: a fresh frame mapped
        // over one would leave the constructor's frame taken for good.
        const uint64_t PreallocatedEnd = Addr(HeapStart) + PreallocatedPages * PAGE_SIZE;
        HeapSegment *NewSegment = static_cast<HeapSegment *>(HeapEnd);
        for (uint64_t i = 0; i < PageCount; i++)
        {
            if (Addr(HeapEnd) >= PreallocatedEnd)
                BackPage(HeapEnd);
            HeapEnd = At<void>(Addr(HeapEnd) + PAGE_SIZE);
        }

        NewSegment->IsFree = true;
        NewSegment->Last = LastSegment;
        LastSegment->Next = NewSegment;
        LastSegment = NewSegment;
        NewSegment->Next = nullptr;
        NewSegment->Length = Length - HeaderSize;
        NewSegment->CombineBackward(LastSegment);
        return true;
    }

    void *AllocatorV1::Malloc(Muint64_t Size)
    {
        SmartSMAPClass Guard(this);
        if (HeapStart == nullptr)
        {
            KLog(DebugLevelError, "Memory allocation not initialized yet!");
            return nullptr;
        }

        if (Size <= 15)
            Size = 16;
        if (Size & 0xF)
            Size = (Size & ~0xFULL) + 16;
        if (Size == 0)
            return nullptr; // the rounding passed 2^64

        // An expansion may leave the last free segment still too short
        // (4096 bytes behind a taken segment need two): walk again as long
        // as one made it longer.
        for (;;)
        {
            HeapSegment *CurrentSegment = static_cast<HeapSegment *>(HeapStart);
            for (;;)
            {
                if (CurrentSegment->IsFree && Size <= CurrentSegment->Length)
                {
                    // Split refuses an exact fit or a rest too small to keep;
                    // the whole segment is granted then.
                    CurrentSegment->Split(Size, LastSegment);
                    CurrentSegment->IsFree = false;
                    return At<void>(Addr(CurrentSegment) + HeaderSize);
                }
                if (CurrentSegment->Next == nullptr)
                    break;
                CurrentSegment = CurrentSegment->Next;
            }
            // A list cut short (a header overwritten) would have every
            // expansion land out of the walk's reach, for ever.
            if (CurrentSegment != LastSegment)
            {
                KLog(DebugLevelError, "The heap's segment list is broken: its walk ends at %p, not at the last segment %p.",
                     static_cast<void *>(CurrentSegment), static_cast<void *>(LastSegment));
                CPU::HaltForever();
            }
            const Muint64_t Before = LastSegment->IsFree ? LastSegment->Length : 0;
            if (!ExpandHeap(Size))
                return nullptr;
            if (!LastSegment->IsFree || LastSegment->Length <= Before)
                return nullptr;
        }
    }

    bool AllocatorV1::IsBlock(const void *Address) const
    {
        const uint64_t Start = Addr(HeapStart), End = Addr(HeapEnd);
        auto Holds = [&](const HeapSegment *Segment) {
            return Segment == nullptr || (Addr(Segment) >= Start && Addr(Segment) <= End - HeaderSize && (Addr(Segment) & 0xF) == 0);
        };
        const uint64_t Payload = Addr(Address);
        if (Payload < Start + HeaderSize || Payload >= End || (Payload & 0xF) != 0)
            return false;
        const HeapSegment *Segment = At<HeapSegment>(Payload - HeaderSize);
        if (!Holds(Segment->Next) || !Holds(Segment->Last))
            return false;
        if (Segment->Next ? Segment->Next->Last != Segment : Segment != LastSegment)
            return false;
        return Segment->Last ? Segment->Last->Next == Segment : Addr(Segment) == Start;
    }

    void AllocatorV1::Free(void *Address)
    {
        SmartSMAPClass Guard(this);
        if (HeapStart == nullptr)
        {
            KLog(DebugLevelError, "Memory allocation not initialized yet!");
            return;
        }
        if (Address == nullptr)
            return;
        // A stray pointer's "header" is someone's data or stack: only a
        // segment the list links to is written.
        if (!IsBlock(Address))
        {
            KLog(DebugLevelWarning, "Refusing to free %p: not a block of the heap.", Address);
            return;
        }
        HeapSegment *Segment = At<HeapSegment>(Addr(Address) - HeaderSize);
        if (Segment->IsFree)
        {
            KLog(DebugLevelWarning, "Refusing to free %p: the block is already free.", Address);
            return;
        }
        Segment->IsFree = true;
        Segment->CombineForward(LastSegment);
        Segment->CombineBackward(LastSegment);
    }

    void *AllocatorV1::Calloc(Muint64_t NumberOfBlocks, Muint64_t Size)
    {
        SmartSMAPClass Guard(this);
        if (HeapStart == nullptr)
        {
            KLog(DebugLevelError, "Memory allocation not initialized yet!");
            return nullptr;
        }

        if (Size <= 15)
            Size = 16;
        // A wrapped product would hand out a block far smaller than asked for.
        Muint64_t Bytes = 0;
        if (__builtin_mul_overflow(NumberOfBlocks, Size, &Bytes))
            return nullptr;

        void *Block = Malloc(Bytes);
        if (Block)
            Mmemset(Block, 0, Bytes);
        return Block;
    }

    void *AllocatorV1::Realloc(void *Address, Muint64_t Size)
    {
        SmartSMAPClass Guard(this);
        if (HeapStart == nullptr)
        {
            KLog(DebugLevelError, "Memory allocation not initialized yet!");
            return nullptr;
        }

        if (Address == nullptr && Size == 0)
        {
            Free(Address);
            return nullptr;
        }
        if (Address == nullptr)
            return Calloc(Size, 1);

        if (Size <= 15)
            Size = 16;
        void *newAddress = Calloc(Size, 1);
        if (newAddress == nullptr)
            return nullptr;
        // The old block holds only its Length; reading past it would copy a
        // neighbour's header or run off the heap.
        const HeapSegment *Old = At<HeapSegment>(Addr(Address) - HeaderSize);
        Mmemcpy(newAddress, Address, Size < Old->Length ? Size : Old->Length);
        return newAddress;
    }

    AllocatorV1::AllocatorV1(void *Address, bool UserMode, bool SMAPEnabled)
    {
        HeapStart = nullptr;
        HeapEnd = nullptr;
        LastSegment = nullptr;
        UserMapping = false;
        SMAPUsed = false;
        SmartSMAPClass Guard(this);

        UserMapping = UserMode;
        SMAPUsed = SMAPEnabled;

        uint64_t Position = Addr(Address);
        for (uint64_t i = 0; i < PreallocatedPages; i++)
        {
            void *Page = BackPage(At<void>(Position));
            KLog(DebugLevelTrace, "Preallocate Heap Memory (%#llx-%#llx [%#llx])...", static_cast<unsigned long long>(Position),
                 static_cast<unsigned long long>(Position + 0x1000), static_cast<unsigned long long>(Addr(Page)));
            Position += 0x1000;
        }

        HeapStart = Address;
        HeapEnd = At<void>(Addr(Address) + FirstSegmentSpan);

        HeapSegment *First = static_cast<HeapSegment *>(Address);
        First->Length = FirstSegmentSpan - HeaderSize;
        First->Next = nullptr;
        First->Last = nullptr;
        First->IsFree = true;
        LastSegment = First;
    }

    AllocatorV1::~AllocatorV1()
    {
        SmartSMAPClass Guard(this);
        // Pages stay mapped and frames stay taken: the kernel never destroys
        // its heap, so nothing gives them back.
        KLog(DebugLevelTrace, "Destructor not implemented yet.");
    }
}
