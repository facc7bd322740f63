// The page-table mapper. Table pages are reached through the physical
// memory window: the bootloader's tables need not map them at their own
// address, and the kernel's are built under the bootloader's. The walk
// and the one-page Map are inline in memory.hpp; here are their rare ends
// and the rest.
#include <memory.hpp>

#include <debug.hpp>
#include <io.hpp>
#include <string.hpp>

namespace Memory
{
    PageTable *Virtual::LinkNewTable(PageDirectoryEntry &Entry, uint64_t Flags)
    {
        const uint64_t Frame = reinterpret_cast<uint64_t>(KernelAllocator.RequestPage());
        PageTable *New = Reach(Frame);
        memset(New, 0, PAGE_SIZE);
        PageDirectoryEntry PDE = Entry;
        PDE.SetAddress(Frame >> PAGE_SHIFT);
        PDE.SetFlag(PTFlag::P, true);
        PDE.AddFlag(Flags);
        Entry = PDE;
        return New;
    }

    // The line names the operation that found no table, as its own KLog would.
    void Virtual::NoPageTable(const char *Operation)
    {
        SysDbg::WriteLine(DebugLevelError, __FILE__, __LINE__, Operation, "No page table");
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
            NoPageTable("Unmap");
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

    Virtual::Virtual(PageTable *Table) : Table(Table), Window(PhysicalMemoryWindow()) {}
    Virtual::~Virtual() {}
}
