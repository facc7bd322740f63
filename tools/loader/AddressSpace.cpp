#include "AddressSpace.hpp"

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
            for (int i = 1; i < Count; i++)
            {
                Range Moving = Ranges[i];
                int j = i;
                while (j > 0 && Ranges[j - 1].Base > Moving.Base)
                {
                    Ranges[j] = Ranges[j - 1];
                    j--;
                }
                Ranges[j] = Moving;
            }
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

        bool MapUnion(PageTableBuilder &Tables, const MemoryMapBuilder &Map, uint64_t Lowest, uint64_t Offset)
        {
            int Count = Map.Size();
            if (Count + 1 > MAX_RANGES)
                return false;
            static Range Ranges[MAX_RANGES]; // too big for the loader's stack
            int Used = 0;
            Ranges[Used++] = {Lowest, LOW_MEMORY_END};
            for (int i = 0; i < Count; i++)
            {
                uint64_t Base = AlignDown(Map[i].Base, SMALL_PAGE);
                uint64_t End = AlignUp(Map[i].End(), SMALL_PAGE);
                if (Base < Lowest)
                    Base = Lowest;
                if (End > Base)
                    Ranges[Used++] = {Base, End};
            }
            Used = Union(Ranges, Used);
            for (int i = 0; i < Used; i++)
                if (!Tables.Map(Ranges[i].Base + Offset, Ranges[i].Base, Ranges[i].End - Ranges[i].Base, PTE_WRITABLE, true))
                    return false;
            return true;
        }
    }

    bool BuildAddressSpace(PageTableBuilder &Tables, const MemoryMapBuilder &Map,
                           const KernelLayout &Kernel, uint64_t KernelPhysical, bool NoExecute)
    {
        if (!MapUnion(Tables, Map, SMALL_PAGE, 0) || !MapUnion(Tables, Map, 0, DIRECT_MAP_OFFSET))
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
