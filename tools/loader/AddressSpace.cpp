#include "AddressSpace.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        struct Range
        {
            uint64_t Base, End;
        };

        constexpr int MAX_RANGES = MemoryMapBuilder::Capacity + 1;

        // Sorts and joins overlapping or touching ranges, in place.
        int Union(Range *Ranges, int Count)
        {
            SortByBase(Ranges, Count);
            int Out = 0;
            for (int i = 0; i < Count; i++)
            {
                if (Out && Ranges[i].Base <= Ranges[Out - 1].End)
                {
                    if (Ranges[i].End > Ranges[Out - 1].End)
                        Ranges[Out - 1].End = Ranges[i].End;
                }
                else
                    Ranges[Out++] = Ranges[i];
            }
            return Out;
        }

        bool IsRam(uint64_t Type)
        {
            return Type == LIMINE_MEMMAP_USABLE || Type == LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE ||
                   Type == LIMINE_MEMMAP_KERNEL_AND_MODULES;
        }

        // Maps [Lowest, 4 GiB) and every region (or, with RamOnly, just the
        // RAM regions) at Offset. The kernel edits page tables and issues
        // INVLPG page by page while it runs in RAM; an emulated TLB that has
        // seen a large page there flushes itself whole on each INVLPG, so RAM
        // gets 4 KiB pages and only the rest of the address space large ones.
        bool MapRanges(PageTableBuilder &Tables, const MemoryMapBuilder &Map, uint64_t Lowest, uint64_t Offset,
                       bool RamOnly)
        {
            int Count = Map.Size();
            if (Count + 1 > MAX_RANGES)
                return false;
            static Range Ranges[MAX_RANGES]; // too big for the loader's stack
            int Used = 0;
            if (!RamOnly)
                Ranges[Used++] = {Lowest, LOW_MEMORY_END};
            for (int i = 0; i < Count; i++)
            {
                if (RamOnly && !IsRam(Map[i].Type))
                    continue;
                uint64_t Base = AlignDown(Map[i].Base, SMALL_PAGE);
                uint64_t End = AlignUp(Map[i].End(), SMALL_PAGE);
                if (Base < Lowest)
                    Base = Lowest;
                if (End > Base)
                    Ranges[Used++] = {Base, End};
            }
            Used = Union(Ranges, Used);
            for (int i = 0; i < Used; i++)
                if (!Tables.Map(Ranges[i].Base + Offset, Ranges[i].Base, Ranges[i].End - Ranges[i].Base, PTE_WRITABLE,
                                !RamOnly))
                    return false;
            return true;
        }
    }

    bool BuildAddressSpace(PageTableBuilder &Tables, const MemoryMapBuilder &Map,
                           const KernelLayout &Kernel, uint64_t KernelPhysical, bool NoExecute)
    {
        if (!MapRanges(Tables, Map, SMALL_PAGE, 0, true) || !MapRanges(Tables, Map, 0, DIRECT_MAP_OFFSET, true) ||
            !MapRanges(Tables, Map, SMALL_PAGE, 0, false) || !MapRanges(Tables, Map, 0, DIRECT_MAP_OFFSET, false))
            return false;
        // A page shared by two segments gets what either needs.
        for (uint64_t Page = Kernel.VirtualBase; Page < Kernel.VirtualEnd; Page += SMALL_PAGE)
        {
            bool Used = false, Writable = false, Executable = false;
            for (int i = 0; i < Kernel.SegmentCount; i++)
            {
                const KernelSegment &S = Kernel.Segments[i];
                if (S.VirtualAddress >= Page + SMALL_PAGE || S.VirtualAddress + S.MemorySize <= Page)
                    continue;
                Used = true;
                Writable = Writable || (S.Flags & ELF_SEGMENT_WRITE);
                Executable = Executable || (S.Flags & ELF_SEGMENT_EXECUTE);
            }
            if (!Used)
                continue;
            uint64_t Flags = (Writable ? PTE_WRITABLE : 0) | (NoExecute && !Executable ? PTE_NO_EXECUTE : 0);
            if (!Tables.Map(Page, KernelPhysical + (Page - Kernel.VirtualBase), SMALL_PAGE, Flags, false))
                return false;
        }
        return true;
    }
}
