#pragma once
// The address space the kernel is entered in: identity map of
// [0x1000, 4 GiB) and of every memory-map region, the same again at the
// direct-map base (from 0), and the kernel's segments at their link
// addresses with their own permissions.
#include "ElfCheck.hpp"
#include "MemoryMap.hpp"
#include "PageTables.hpp"

namespace Loader
{
    constexpr uint64_t DIRECT_MAP_OFFSET = 0xffff800000000000;
    constexpr uint64_t LOW_MEMORY_END = 4ull << 30;

    // NoExecute says whether the CPU honours the no-execute bit. The page
    // source may claim pages from Map meanwhile: that only splits usable
    // entries, so the regions mapped stay the same.
    bool BuildAddressSpace(PageTableBuilder &Tables, const MemoryMapBuilder &Map,
                           const KernelLayout &Kernel, uint64_t KernelPhysical, bool NoExecute);
}
