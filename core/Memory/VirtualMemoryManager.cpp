// The page-table mapper. Table pages are reached at their physical address,
// which the active address space maps at the same virtual address.
#include <memory.hpp>

#include <debug.hpp>
#include <io.hpp>
#include <string.hpp>

namespace Memory
{
    Virtual::PageMapIndexer::PageMapIndexer(uint64_t VirtualAddress)
    {
        PDP_i = (VirtualAddress >> 39) & 0x1FF;
        PD_i = (VirtualAddress >> 30) & 0x1FF;
        PT_i = (VirtualAddress >> 21) & 0x1FF;
        P_i = (VirtualAddress >> 12) & 0x1FF;
    }

    // The last-level table that holds the page Index names. With Create, a
    // missing table on the way down is taken, zeroed and linked with P plus
    // Flags; an existing entry is followed as it is (its flags not widened).
    // Without Create, null where the path ends.
    inline PageTable *Virtual::LastLevelTable(const PageMapIndexer &Index, uint64_t Flags, bool Create)
    {
        const uint64_t UpperIndices[3] = {Index.PDP_i, Index.PD_i, Index.PT_i};
        PageTable *Level = Table;
        for (uint64_t EntryIndex : UpperIndices)
        {
            PageDirectoryEntry PDE = Level->Entries[EntryIndex];
            if (PDE.GetFlag(PTFlag::P))
            {
                Level = reinterpret_cast<PageTable *>(PDE.GetAddress() << PAGE_SHIFT);
                continue;
            }
            if (!Create)
                return nullptr;
            PageTable *New = static_cast<PageTable *>(KernelAllocator.RequestPage());
            memset(New, 0, PAGE_SIZE);
            PDE.SetAddress(reinterpret_cast<uint64_t>(New) >> PAGE_SHIFT);
            PDE.SetFlag(PTFlag::P, true);
            PDE.AddFlag(Flags);
            Level->Entries[EntryIndex] = PDE;
            Level = New;
        }
        return Level;
    }

    // This runs for every page of physical memory, twice, at start-up: one
    // walk, no logging, no work beyond the entries it touches.
    void Virtual::Map(void *VirtualAddress, void *PhysicalAddress, uint64_t Flags)
    {
        SmartLock Lock(MemoryLock);
        if (Table == nullptr)
        {
            KLog(DebugLevelError, "No page table");
            return;
        }

        PageMapIndexer Index(reinterpret_cast<uint64_t>(VirtualAddress));
        PageTable *Level = LastLevelTable(Index, Flags, true);
        PageDirectoryEntry PDE = Level->Entries[Index.P_i];
        PDE.SetAddress(reinterpret_cast<uint64_t>(PhysicalAddress) >> PAGE_SHIFT);
        PDE.SetFlag(PTFlag::P, true);
        PDE.AddFlag(Flags);
        Level->Entries[Index.P_i] = PDE;

        Instructions::Invlpg(VirtualAddress);
    }

    void Virtual::Map(void *VirtualAddress, void *PhysicalAddress, uint64_t PageCount, uint64_t Flags)
    {
        for (uint64_t i = 0; i < PageCount; i++)
            Map(reinterpret_cast<void *>(reinterpret_cast<uint64_t>(VirtualAddress) + i * PAGE_SIZE),
                reinterpret_cast<void *>(reinterpret_cast<uint64_t>(PhysicalAddress) + i * PAGE_SIZE), Flags);
    }

    // Clears the page's last-level entry when the path to it exists. Tables
    // left empty stay linked: nothing here ever frees a table.
    void Virtual::Unmap(void *VirtualAddress)
    {
        SmartLock Lock(MemoryLock);
        if (Table == nullptr)
        {
            KLog(DebugLevelError, "No page table");
            return;
        }

        PageMapIndexer Index(reinterpret_cast<uint64_t>(VirtualAddress));
        PageTable *Level = LastLevelTable(Index, 0, false);
        if (Level != nullptr)
            Level->Entries[Index.P_i].ClearFlags();

        Instructions::Invlpg(VirtualAddress);
    }

    void Virtual::Unmap(void *VirtualAddress, uint64_t PageCount)
    {
        for (uint64_t i = 0; i < PageCount; i++)
            Unmap(reinterpret_cast<void *>(reinterpret_cast<uint64_t>(VirtualAddress) + i * PAGE_SIZE));
    }

    Virtual::Virtual(PageTable *Table) : Table(Table) {}
    Virtual::~Virtual() {}
}
