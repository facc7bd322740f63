#pragma once
// The address space the kernel is entered in, laid out as a Limine 4.x
// bootloader lays it out: the kernel's segments at their link addresses
// with 4 KiB pages and their own permissions; [0x1000, 2 MiB) identity
// mapped and [0, 2 MiB) at the direct-map base with 4 KiB pages; the rest of
// the first 4 GiB in both with 2 MiB pages up to 1 GiB and 1 GiB pages above;
// every memory-map region above 4 GiB in whole 1 GiB pages in both; then the
// framebuffer again with 4 KiB pages in both. Without 1 GiB pages in the CPU
// each is split into 2 MiB pages. Later series and base revisions change
// some of it (MappingRules).
#include "ElfCheck.hpp"
#include "MemoryMap.hpp"
#include "PageTables.hpp"
#include "Selectors.h"

namespace Loader
{
    constexpr uint64_t DIRECT_MAP_OFFSET = LOADER_DIRECT_MAP_OFFSET;
    constexpr uint64_t LOW_MEMORY_END = 4ull << 30;

    struct CpuPaging
    {
        bool NoExecute; // the CPU honours the no-execute bit
        bool HugePages; // the CPU has 1 GiB pages
    };

    // Where a series or a granted base revision departs from the above.
    struct MappingRules
    {
        // The identity map (revision 0 only).
        bool Identity;
        // Reserved and bad-memory regions above 4 GiB in the direct map
        // (revision 0 only).
        bool DirectMapReservedAboveFourGiB;
        // The direct map's first 2 MiB as one 2 MiB page.
        bool DirectMapLowLargePage;
    };
    constexpr MappingRules REVISION_0_RULES = {true, true, false};

    // The page source may claim pages from Map meanwhile: that only splits
    // usable entries, so the regions mapped stay the same.
    bool BuildAddressSpace(PageTableBuilder &Tables, const MemoryMapBuilder &Map,
                           const KernelLayout &Kernel, uint64_t KernelPhysical, CpuPaging Cpu,
                           MappingRules Rules = REVISION_0_RULES);
}
