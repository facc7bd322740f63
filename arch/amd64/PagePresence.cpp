#include "PagePresence.hpp"

#include <memory.hpp>

namespace
{
    // Bits 12-51 of CR3 and of every entry: the next table's frame.
    uint64_t FrameOf(uint64_t Entry)
    {
        Memory::PageDirectoryEntry E;
        E.Value.raw = Entry;
        return E.GetAddress() << PAGE_SHIFT;
    }
}

// Page 0 never holds a page table (the real-mode vectors live there), so a
// root of 0 is a machine with none: nothing is present.
PagePresence::PagePresence(uint64_t Cr3, const WindowExtent &Extent)
    : Root(FrameOf(Cr3)), Window(PhysicalMemoryWindow()), Extent(Extent)
{
}

void ShowKernelTableInWindow(uint64_t Root, uint64_t MappedBytes)
{
    WindowExtent &Shown = PhysicalWindowExtent();
    Shown.KernelLimit = (MappedBytes + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    Shown.KernelRoot = Root;
}

bool WindowExtent::Shows(uint64_t TableRoot, uint64_t Frame) const
{
    if (KernelRoot != 0 && TableRoot == KernelRoot)
        return Frame < KernelLimit;
    constexpr uint64_t FourGiB = 1ULL << 32;
    if (Frame < FourGiB)
        return true;
    if (BootMap == nullptr)
        return false;
    for (uint64_t i = 0; i < BootMap->Entries && i < MAX_MEMORY_ENTRIES; i++)
    {
        const BootInfo::MemoryInfo::MemoryEntryInfo &E = BootMap->Entry[i];
        if (E.Type != Usable && E.Type != BootloaderReclaimable && E.Type != KernelAndModules && E.Type != Framebuffer)
            continue;
        const uint64_t Base = reinterpret_cast<uint64_t>(E.BaseAddress);
        if (Frame >= Base && Frame - Base < E.Length && E.Length - (Frame - Base) >= PAGE_SIZE)
            return true;
    }
    return false;
}

bool PagePresence::Present(uint64_t Address) const
{
    if (Root == 0 || !IsCanonical(Address))
        return false;
    uint64_t Table = Root;
    for (unsigned Level = 0; Level < 4; Level++)
    {
        if (!Extent.Shows(Root, Table))
            return false;
        const Memory::PageTable *T = reinterpret_cast<const Memory::PageTable *>(Window + Table);
        const uint64_t Entry = T->Entries[(Address >> Memory::PAGE_TABLE_INDEX_SHIFTS[Level]) & 0x1FF].Value.raw;
        if (!(Entry & Memory::PTFlag::P))
            return false;
        // PS marks a large page only in the two middle levels.
        if ((Level == 1 || Level == 2) && (Entry & Memory::PTFlag::PS))
            return true;
        Table = FrameOf(Entry);
    }
    return true;
}

bool PagePresence::Holds(uint64_t Address, uint64_t Size) const
{
    if (Size == 0)
        return true;
    const uint64_t Last = Address + (Size - 1);
    if (Last < Address)
        return false;
    for (uint64_t Page = Address & ~(PAGE_SIZE - 1);; Page += PAGE_SIZE)
    {
        if (!Present(Page))
            return false;
        if (Page == (Last & ~(PAGE_SIZE - 1)))
            return true;
    }
}
