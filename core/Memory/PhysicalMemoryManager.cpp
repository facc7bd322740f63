// The page-frame manager: one bit per physical page, set = not available.
#include <memory.hpp>

#include <cpu.hpp>
#include <debug.hpp>
#include <string.hpp>

namespace
{
    inline uint64_t PageIndexOf(const void *Address) { return reinterpret_cast<uint64_t>(Address) >> PAGE_SHIFT; }
    inline void *PageAt(uint64_t Index) { return reinterpret_cast<void *>(Index << PAGE_SHIFT); }
    inline void *PageAfter(void *Address, uint64_t Pages)
    {
        return reinterpret_cast<void *>(reinterpret_cast<uint64_t>(Address) + Pages * PAGE_SIZE);
    }

    // The first clear bit at or after Index, or Limit when there is none
    // below it. The searches cross the memory map's reserved holes (12 GiB
    // on QEMU's default machine) over and over, so runs of set bits are
    // stepped over a word or a byte at a time; the answer is the one a
    // bit-by-bit walk would give.
    uint64_t FirstClear(const Bitmap &Map, uint64_t Index, uint64_t Limit)
    {
        const uint8_t *Bytes = Map.Buffer;
        while (Index < Limit)
        {
            if ((Index & 63) == 0 && Limit - Index >= 64)
            {
                uint64_t Word;
                __builtin_memcpy(&Word, Bytes + (Index >> 3), sizeof(Word));
                if (Word == ~0ULL)
                {
                    Index += 64;
                    continue;
                }
            }
            if ((Index & 7) == 0 && Limit - Index >= 8 && Bytes[Index >> 3] == 0xFF)
            {
                Index += 8;
                continue;
            }
            if ((Bytes[Index >> 3] & (0x80 >> (Index & 7))) == 0)
                return Index;
            Index++;
        }
        return Limit;
    }

    // A range of pages from an address runs through page indexes modulo
    // this: the addresses wrap at 2^64 just as the page-by-page walk's did.
    constexpr uint64_t IndexSpace = 1ULL << (64 - PAGE_SHIFT);

    // The first MiB stays reserved whatever the map says about it.
    constexpr uint64_t LowMemoryPages = 256;

    // Whether Index is among Count pages from page First, counted as the
    // range operations count them: modulo the index space.
    inline bool InRun(uint64_t Index, uint64_t First, uint64_t Count)
    {
        return Count >= IndexSpace || ((Index - First) & (IndexSpace - 1)) < Count;
    }

    // How often a range of Count pages from Address meets the null address.
    uint64_t NullPagesIn(const void *Address, uint64_t Count)
    {
        const uint64_t Base = reinterpret_cast<uint64_t>(Address);
        if (Base & (PAGE_SIZE - 1))
            return 0;
        const uint64_t First = (0 - Base) >> PAGE_SHIFT;
        return Count > First ? (Count - 1 - First) / IndexSpace + 1 : 0;
    }

    // Sets the bits of Count pages from Address, those below Limit, to Value
    // a word at a time. Answers how many changed; Lowest gets the lowest of
    // them when any did.
    uint64_t SetPages(Bitmap &Map, const void *Address, uint64_t Count, uint64_t Limit, bool Value, uint64_t &Lowest)
    {
        auto Span = [&](uint64_t From, uint64_t To) -> uint64_t {
            if (To > Limit)
                To = Limit;
            if (From >= To)
                return 0;
            uint64_t First = To;
            const uint64_t Changed = Map.SetRange(From, To, Value, &First);
            if (Changed != 0 && First < Lowest)
                Lowest = First;
            return Changed;
        };
        if (Count >= IndexSpace)
            return Span(0, IndexSpace);
        const uint64_t Start = PageIndexOf(Address);
        const uint64_t Head = Count < IndexSpace - Start ? Count : IndexSpace - Start;
        return Span(Start, Start + Head) + Span(0, Count - Head);
    }
}

namespace Memory
{
    uint64_t Physical::GetTotalMemory()
    {
        SmartLock Lock(MemoryLock);
        return TotalMemory;
    }

    uint64_t Physical::GetFreeMemory()
    {
        SmartLock Lock(MemoryLock);
        return FreeMemory;
    }

    uint64_t Physical::GetReservedMemory()
    {
        SmartLock Lock(MemoryLock);
        return ReservedMemory;
    }

    uint64_t Physical::GetUsedMemory()
    {
        SmartLock Lock(MemoryLock);
        return UsedMemory;
    }

    // There is no swap device; these only mark where swapping would enter.
    bool Physical::SwapPage(void *Address)
    {
        KLog(DebugLevelFixme, "%p", Address);
        return false;
    }

    bool Physical::SwapPages(void *Address, uint64_t PageCount)
    {
        for (uint64_t i = 0; i < PageCount; i++)
            if (!SwapPage(PageAfter(Address, i)))
                return false;
        return false;
    }

    bool Physical::UnswapPage(void *Address)
    {
        KLog(DebugLevelFixme, "%p", Address);
        return false;
    }

    bool Physical::UnswapPages(void *Address, uint64_t PageCount)
    {
        for (uint64_t i = 0; i < PageCount; i++)
            if (!UnswapPage(PageAfter(Address, i)))
                return false;
        return false;
    }

    bool Physical::HandsOut(uint64_t Index) const
    {
        // Past the total the kernel maps nothing, so the searches stop there.
        if (Index >= PagesBelowTotal)
            return false;
        if (Record == nullptr)
            return true; // no map to hold the page against
        if (Index < LowMemoryPages || InRun(Index, BitmapPhysical / PAGE_SIZE, PageBitmap.Size / PAGE_SIZE))
            return false;
        const KernelImageLayout Image = KernelImageBounds();
        if (InRun(Index, PageIndexOf(Record->Kernel.PhysicalBase), PagesHolding(Image.End - Image.Start)))
            return false;
        for (uint64_t i = 0; i < Record->Memory.Entries; i++)
        {
            const auto &Entry = Record->Memory.Entry[i];
            if (Entry.Type == Usable && InRun(Index, PageIndexOf(Entry.BaseAddress), Entry.Length / PAGE_SIZE))
                return true;
        }
        return false;
    }

    // A page past the memory total is uncounted: locking it would take from
    // Free what was never in it.
    void Physical::LockPage(void *Address)
    {
        if (Address == nullptr)
            KLog(DebugLevelWarning, "Trying to lock null address.");
        uint64_t Index = PageIndexOf(Address);
        if (Index >= PagesBelowTotal)
            return;
        if (PageBitmap[Index] == false && PageBitmap.Set(Index, true))
        {
            FreeMemory -= PAGE_SIZE;
            UsedMemory += PAGE_SIZE;
        }
    }

    // The range operations give the result of the per-page operation on
    // each page in turn, but a word at a time: Init runs them over every
    // page of memory. Afterwards each page met at the null address goes
    // through the per-page operation itself, which finds it done and gives
    // its warning.
    void Physical::LockPages(void *Address, uint64_t PageCount)
    {
        if (Address == nullptr || PageCount == 0)
            KLog(DebugLevelWarning, "Trying to lock %s%s.", Address ? "" : "null address", PageCount ? "" : "0 pages");
        uint64_t Lowest = ~0ULL;
        const uint64_t Changed = SetPages(PageBitmap, Address, PageCount, SearchEnd(), true, Lowest);
        FreeMemory -= Changed * PAGE_SIZE;
        UsedMemory += Changed * PAGE_SIZE;
        for (uint64_t n = NullPagesIn(Address, PageCount); n > 0; n--)
            LockPage(nullptr);
    }

    void Physical::ReservePage(void *Address)
    {
        if (Address == nullptr)
            KLog(DebugLevelWarning, "Trying to reserve null address.");
        uint64_t Index = PageIndexOf(Address);
        if (PageBitmap[Index] == false && PageBitmap.Set(Index, true))
        {
            FreeMemory -= PAGE_SIZE;
            ReservedMemory += PAGE_SIZE;
        }
    }

    void Physical::ReservePages(void *Address, uint64_t PageCount, bool ClearFirst)
    {
        if (Address == nullptr || PageCount == 0)
            KLog(DebugLevelWarning, "Trying to reserve %s%s.", Address ? "" : "null address", PageCount ? "" : "0 pages");
        const uint64_t Bits = PageBitmap.Size * 8;
        uint64_t Changed;
        if (ClearFirst && PageIndexOf(Address) == 0 && PageCount < IndexSpace)
        {
            // On a cleared bitmap every bit of the range changes: clearing
            // and reserving are one write.
            Changed = PageCount < Bits ? PageCount : Bits;
            PageBitmap.Fill(Changed);
        }
        else
        {
            if (ClearFirst)
                memset(PageBitmap.Buffer, 0, PageBitmap.Size);
            uint64_t Lowest = ~0ULL;
            Changed = SetPages(PageBitmap, Address, PageCount, Bits, true, Lowest);
        }
        FreeMemory -= Changed * PAGE_SIZE;
        ReservedMemory += Changed * PAGE_SIZE;
        for (uint64_t n = NullPagesIn(Address, PageCount); n > 0; n--)
            ReservePage(nullptr);
    }

    // Pages at or past the memory total are never released: the kernel page
    // table does not map them, so they must neither be handed out nor be
    // counted as free.
    void Physical::UnreservePage(void *Address)
    {
        if (Address == nullptr)
            KLog(DebugLevelWarning, "Trying to unreserve null address.");
        uint64_t Index = PageIndexOf(Address);
        if (Index >= PagesBelowTotal)
            return;
        if (PageBitmap[Index] == true && PageBitmap.Set(Index, false))
        {
            FreeMemory += PAGE_SIZE;
            ReservedMemory -= PAGE_SIZE;
            if (Index < PageBitmapIndex)
                PageBitmapIndex = Index;
        }
    }

    void Physical::UnreservePages(void *Address, uint64_t PageCount)
    {
        if (Address == nullptr || PageCount == 0)
            KLog(DebugLevelWarning, "Trying to unreserve %s%s.", Address ? "" : "null address", PageCount ? "" : "0 pages");
        uint64_t Lowest = ~0ULL;
        const uint64_t Changed = SetPages(PageBitmap, Address, PageCount, SearchEnd(), false, Lowest);
        FreeMemory += Changed * PAGE_SIZE;
        ReservedMemory -= Changed * PAGE_SIZE;
        if (Changed != 0 && Lowest < PageBitmapIndex)
            PageBitmapIndex = Lowest;
        for (uint64_t n = NullPagesIn(Address, PageCount); n > 0; n--)
            UnreservePage(nullptr);
    }

    // A stray free would hand out a page someone else owns: only a page the
    // manager gives out, named by its start, goes back.
    void Physical::FreePage(void *Address)
    {
        SmartLock Lock(MemoryLock);
        if (Address == nullptr)
        {
            KLog(DebugLevelWarning, "Null pointer passed to FreePage.");
            return;
        }
        uint64_t Index = PageIndexOf(Address);
        if (!HandsOut(Index))
        {
            KLog(DebugLevelWarning, "Refusing to free %p: not a page the allocator hands out.", Address);
            return;
        }
        if (reinterpret_cast<uint64_t>(Address) & (PAGE_SIZE - 1))
        {
            KLog(DebugLevelWarning, "Refusing to free %p: not the start of a page.", Address);
            return;
        }
        if (PageBitmap[Index] == true && PageBitmap.Set(Index, false))
        {
            FreeMemory += PAGE_SIZE;
            UsedMemory -= PAGE_SIZE;
            if (Index < PageBitmapIndex)
                PageBitmapIndex = Index;
        }
    }

    void Physical::FreePages(void *Address, uint64_t Count)
    {
        if (Address == nullptr || Count == 0)
        {
            KLog(DebugLevelWarning, "%s%s passed to FreePages.", Address ? "" : "Null pointer", Count ? "" : "Zero count");
            return;
        }
        // A run is freed whole or not at all.
        if (reinterpret_cast<uint64_t>(Address) & (PAGE_SIZE - 1))
        {
            KLog(DebugLevelWarning, "Refusing to free %p (%lu pages): not the start of a page.", Address,
                 static_cast<unsigned long>(Count));
            return;
        }
        for (uint64_t i = 0; i < Count; i++)
        {
            const uint64_t Index = PageIndexOf(PageAfter(Address, i));
            if (!HandsOut(Index))
            {
                KLog(DebugLevelWarning, "Refusing to free %p (%lu pages): %p is not a page the allocator hands out.", Address,
                     static_cast<unsigned long>(Count), PageAt(Index));
                return;
            }
        }
        for (uint64_t i = 0; i < Count; i++)
            FreePage(PageAfter(Address, i));
    }

    void *Physical::RequestPage()
    {
        SmartLock Lock(MemoryLock);
        const uint64_t Bits = PageBitmap.Size * 8;
        // The bitmap's tail past the memory total reads as taken; stepping
        // over it at once ends where a bit-by-bit walk would.
        const uint64_t Limit = SearchEnd();
        const uint64_t Start = PageBitmapIndex;
        uint64_t Found = Start < Limit ? FirstClear(PageBitmap, Start, Limit) : Limit;
        // Free pages behind the hint are still free: once more from page 0
        // up to where this search began before giving up.
        if (Found == Limit && Start > 0)
        {
            const uint64_t End = Start < Limit ? Start : Limit;
            Found = FirstClear(PageBitmap, 0, End);
            if (Found == End)
                Found = Limit;
        }
        if (Found < Limit)
        {
            PageBitmapIndex = Found;
            LockPage(PageAt(PageBitmapIndex));
            return PageAt(PageBitmapIndex);
        }
        PageBitmapIndex = Bits;

        SwapPage(PageAt(PageBitmapIndex));
        KLog(DebugLevelError, "Out of memory! (Free: %ldMB; Used: %ldMB; Reserved: %ldMB)", static_cast<long>(FreeMemory >> 20),
             static_cast<long>(UsedMemory >> 20), static_cast<long>(ReservedMemory >> 20));
        CPU::HaltForever();
    }

    void *Physical::RequestPages(uint64_t Count)
    {
        SmartLock Lock(MemoryLock);
        const uint64_t Bits = PageBitmap.Size * 8;
        const uint64_t Limit = SearchEnd();
        auto Taken = [&](uint64_t Index) { return Index >= Limit || PageBitmap[Index]; };
        // The first free page from Index on; past Limit every bit reads as
        // taken, so none there means the search has reached the end.
        auto NextFree = [&](uint64_t Index)
        {
            uint64_t Next = FirstClear(PageBitmap, Index, Limit);
            return Next < Limit ? Next : Bits;
        };
        // Each free page from the hint up to End in turn starts a search for
        // the run; that search may run on to the bitmap's end.
        auto Search = [&](uint64_t End, uint64_t &Run)
        {
            while (PageBitmapIndex < End)
            {
                if (Taken(PageBitmapIndex))
                {
                    PageBitmapIndex = NextFree(PageBitmapIndex);
                    continue;
                }
                uint64_t Index = PageBitmapIndex;
                while (Index < Bits)
                {
                    if (Taken(Index))
                    {
                        Index = NextFree(Index);
                        continue;
                    }
                    uint64_t Clear = 0;
                    while (Clear < Count && !Taken(Index + Clear))
                        Clear++;
                    if (Clear == Count)
                    {
                        Run = Index;
                        return true;
                    }
                    // The next candidate lies Count + 1 further on; a Count
                    // this large can only run past the end (and must not wrap).
                    Index = Count < Bits - Index ? Index + Count + 1 : Bits;
                }
                PageBitmapIndex++;
            }
            return false;
        };

        const uint64_t Start = PageBitmapIndex;
        uint64_t Run = 0;
        bool Found = Search(Bits, Run);
        // As in RequestPage: the start pages behind the hint get their turn
        // too. Those from Start on have all failed already.
        if (!Found && Start > 0)
        {
            PageBitmapIndex = 0;
            Found = Search(Start, Run);
        }
        if (Found)
        {
            LockPages(PageAt(Run), Count);
            return PageAt(Run);
        }
        PageBitmapIndex = Bits;

        SwapPages(PageAt(PageBitmapIndex), Count);
        KLog(DebugLevelError, "Out of memory! (Free: %ldMB; Used: %ldMB; Reserved: %ldMB)", static_cast<long>(FreeMemory >> 20),
             static_cast<long>(UsedMemory >> 20), static_cast<long>(ReservedMemory >> 20));
        CPU::HaltForever();
    }

    void Physical::Init(BootInfo *Info)
    {
        SmartLock Lock(MemoryLock);

        const uint64_t MemorySize = Info->Memory.Size;
        const uint64_t BitmapSize = ((MemorySize >> 15) + 4095) & ~0xFFFULL;
        // The kernel table maps only [0, Memory.Size), and the size is a sum
        // of lengths, not an end: a bitmap (and the page locked after it)
        // reaching past it would be out of sight after the switch.
        auto HoldsBitmapBelowTotal = [&](const void *Base) {
            const uint64_t Start = reinterpret_cast<uint64_t>(Base);
            return Start <= MemorySize && BitmapSize + PAGE_SIZE <= MemorySize - Start;
        };
        void *LargestFreeMemorySegment = nullptr;
        uint64_t LargestFreeMemorySegmentSize = 0;
        bool AnyUsable = false;
        uint64_t LargestSeen = 0;
        // Each new greatest Usable entry is logged; the bitmap goes to the
        // first of the greatest length among those that hold it below the
        // total, which is that same entry whenever it can.
        for (uint64_t i = 0; i < Info->Memory.Entries; i++)
        {
            const auto &Entry = Info->Memory.Entry[i];
            if (Entry.Type != Usable || Entry.Length == 0)
                continue;
            AnyUsable = true;
            if (Entry.Length > LargestSeen)
            {
                LargestSeen = Entry.Length;
                KLog(DebugLevelDebug, "Largest free memory segment: %p (%dKB)", Entry.BaseAddress, static_cast<int>(Entry.Length / 1024));
            }
            if (Entry.Length > LargestFreeMemorySegmentSize && HoldsBitmapBelowTotal(Entry.BaseAddress))
            {
                LargestFreeMemorySegment = Entry.BaseAddress;
                LargestFreeMemorySegmentSize = Entry.Length;
            }
        }

        // Whole pages: the reserve below marks pages 0 to Size / 4096, those
        // the bitmap holds, so the counters start at exactly that many and
        // free memory reads 0, not below, when the last page is handed out.
        const uint64_t ReservedPages = MemorySize / PAGE_SIZE + 1;
        const uint64_t CountedPages = ReservedPages < BitmapSize * 8 ? ReservedPages : BitmapSize * 8;
        TotalMemory = CountedPages * PAGE_SIZE;
        FreeMemory = TotalMemory;
        PagesBelowTotal = PagesHolding(MemorySize);

        KLog(DebugLevelTrace, "Initializing Bitmap (%p %dKB)", LargestFreeMemorySegment, static_cast<int>(BitmapSize / 1024));

        // The bitmap and the page locked after it must fit in the region,
        // or clearing the bitmap would write over memory that is not free.
        if (!AnyUsable)
        {
            KLog(DebugLevelError, "No usable memory in the memory map: nowhere to keep the page bitmap.");
            CPU::HaltForever();
        }
        if (LargestFreeMemorySegmentSize < BitmapSize + PAGE_SIZE)
        {
            KLog(DebugLevelError, "The largest usable memory segment (%ldKB) is too small for the page bitmap (%ldKB and one page).",
                 static_cast<long>(LargestFreeMemorySegmentSize / 1024), static_cast<long>(BitmapSize / 1024));
            CPU::HaltForever();
        }

        PageBitmap.Size = BitmapSize;
        PageBitmap.Buffer = static_cast<uint8_t *>(LargestFreeMemorySegment) + PhysicalMemoryWindow();
        // The storage holds whatever memory held: cleared, then everything
        // up to the total reserved, in the same write.
        ReservePages(nullptr, ReservedPages, true);
        for (uint64_t i = 0; i < Info->Memory.Entries; i++)
        {
            const auto &Entry = Info->Memory.Entry[i];
            if (Entry.Type == Usable)
                UnreservePages(Entry.BaseAddress, Entry.Length / PAGE_SIZE);
        }
        ReservePages(nullptr, LowMemoryPages);
        LockPages(LargestFreeMemorySegment, BitmapSize / PAGE_SIZE + 1);
        BitmapPhysical = reinterpret_cast<uint64_t>(LargestFreeMemorySegment);
        Record = Info;
    }

    void Physical::MoveBitmap(uint64_t FromWindow, uint64_t ToWindow)
    {
        SmartLock Lock(MemoryLock);
        PageBitmap.Buffer += ToWindow - FromWindow;
    }

    Physical::Physical() {}
    Physical::~Physical() {}
}
