#include "AddressSpace.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        constexpr uint64_t PHYSICAL_LIMIT = 1ull << 46;

        // The same physical range in the identity map (when kept) and the direct map.
        bool MapTwice(PageTableBuilder &Tables, uint64_t Physical, uint64_t Length, uint64_t PageSize, bool Identity)
        {
            return (!Identity || Tables.Map(Physical, Physical, Length, PTE_WRITABLE, PageSize)) &&
                   Tables.Map(DIRECT_MAP_OFFSET + Physical, Physical, Length, PTE_WRITABLE, PageSize);
        }

        bool OutOfDirectMapAboveFourGiB(uint64_t Type)
        {
            return Type == LIMINE_MEMMAP_RESERVED || Type == LIMINE_MEMMAP_BAD_MEMORY;
        }

        bool MapKernel(PageTableBuilder &Tables, const KernelLayout &Kernel, uint64_t KernelPhysical, bool NoExecute)
        {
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
                if (!Tables.Map(Page, KernelPhysical + (Page - Kernel.VirtualBase), SMALL_PAGE, Flags, SMALL_PAGE))
                    return false;
            }
            return true;
        }
    }

    bool BuildAddressSpace(PageTableBuilder &Tables, const MemoryMapBuilder &Map,
                           const KernelLayout &Kernel, uint64_t KernelPhysical, CpuPaging Cpu, MappingRules Rules)
    {
        uint64_t Huge = Cpu.HugePages ? HUGE_PAGE : LARGE_PAGE;
        bool Identity = Rules.Identity;
        uint64_t LowPage = Rules.DirectMapLowLargePage ? LARGE_PAGE : SMALL_PAGE;
        if (!MapKernel(Tables, Kernel, KernelPhysical, Cpu.NoExecute) ||
            (Identity && !Tables.Map(SMALL_PAGE, SMALL_PAGE, LARGE_PAGE - SMALL_PAGE, PTE_WRITABLE, SMALL_PAGE)) ||
            !Tables.Map(DIRECT_MAP_OFFSET, 0, LARGE_PAGE, PTE_WRITABLE, LowPage) ||
            !MapTwice(Tables, LARGE_PAGE, HUGE_PAGE - LARGE_PAGE, LARGE_PAGE, Identity) ||
            !MapTwice(Tables, HUGE_PAGE, LOW_MEMORY_END - HUGE_PAGE, Huge, Identity))
            return false;
        // Table pages are taken from Map meanwhile, which moves its entries:
        // the ranges to map are noted first.
        struct Range
        {
            uint64_t Base, End, PageSize;
        };
        static Range Ranges[2 * MemoryMapBuilder::Capacity]; // too big for the loader's stack
        int Count = 0;
        for (int i = 0; i < Map.Size(); i++)
            if (Map[i].End() > LOW_MEMORY_END &&
                (Rules.DirectMapReservedAboveFourGiB || !OutOfDirectMapAboveFourGiB(Map[i].Type)))
            {
                uint64_t Base = Map[i].Base < LOW_MEMORY_END ? LOW_MEMORY_END : Map[i].Base;
                Ranges[Count++] = {AlignDown(Base, HUGE_PAGE), AlignUp(Map[i].End(), HUGE_PAGE), Huge};
            }
        // The framebuffer last, in small pages over the whole of each leaf it
        // touches, as a Limine 4.x bootloader splits them: a 1 GiB leaf
        // becomes 262144 small ones (4 MiB of tables in the two maps).
        auto LeafAt = [&](uint64_t Address) {
            return Address < LARGE_PAGE ? SMALL_PAGE : Address < HUGE_PAGE ? LARGE_PAGE : Huge;
        };
        for (int i = 0; i < Map.Size(); i++)
            if (Map[i].Type == LIMINE_MEMMAP_FRAMEBUFFER && Map[i].Length)
                Ranges[Count++] = {AlignDown(Map[i].Base, LeafAt(Map[i].Base)),
                                   AlignUp(Map[i].End(), LeafAt(Map[i].End() - 1)), SMALL_PAGE};
        for (int i = 0; i < Count; i++)
        {
            // Beyond the direct map's reach, an address would wrap into the
            // kernel's half: no machine has memory there.
            if (Ranges[i].End > PHYSICAL_LIMIT)
                Ranges[i].End = PHYSICAL_LIMIT;
            if (Ranges[i].End > Ranges[i].Base &&
                !MapTwice(Tables, Ranges[i].Base, Ranges[i].End - Ranges[i].Base, Ranges[i].PageSize, Identity))
                return false;
        }
        return true;
    }
}
