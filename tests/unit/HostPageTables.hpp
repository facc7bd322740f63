#pragma once
// A four-level page table in host memory for the code that walks one: its
// entries hold host addresses as frames, as the host window (0) reads them.
// Only presence matters to its readers, so every page maps onto itself.
#include <cstdint>
#include <memory>
#include <vector>

#include <memory.hpp>

class HostPageTables
{
public:
    enum PageLevel
    {
        Page4K = 3, // the level whose entry maps the page
        Page2M = 2,
        Page1G = 1
    };

    HostPageTables() { Root = Fresh(); }

    // What CR3 holds for this table (flag bits in the low twelve, as a CPU
    // may have them, to be ignored).
    uint64_t Cr3() const { return reinterpret_cast<uint64_t>(Root) | 0x18; }

    // Marks the page that holds Address present, of the given size.
    void Map(uint64_t Address, PageLevel Level = Page4K)
    {
        Memory::PageTable *Table = Root;
        for (int L = 0; L < Level; L++)
        {
            Memory::PageDirectoryEntry &E = Table->Entries[Index(Address, L)];
            if (!E.GetFlag(Memory::PTFlag::P))
            {
                E.SetAddress(reinterpret_cast<uint64_t>(Fresh()) >> 12);
                E.AddFlag(Memory::PTFlag::P | Memory::PTFlag::RW);
            }
            Table = reinterpret_cast<Memory::PageTable *>(E.GetAddress() << 12);
        }
        Memory::PageDirectoryEntry &Leaf = Table->Entries[Index(Address, Level)];
        Leaf.SetAddress((Address & 0x000ffffffffff000) >> 12);
        Leaf.AddFlag(Memory::PTFlag::P | Memory::PTFlag::RW | (Level == Page4K ? uint64_t{0} : uint64_t{Memory::PTFlag::PS}));
    }

    // Every 4 KiB page of [Start, Start + Size).
    void MapRange(const void *Start, uint64_t Size)
    {
        const uint64_t First = reinterpret_cast<uint64_t>(Start) & ~0xfffULL;
        for (uint64_t Page = First; Page < reinterpret_cast<uint64_t>(Start) + Size; Page += 4096)
            Map(Page);
    }

    // Clears the P bit of the entry at Level for Address, leaving the rest
    // of the entry (and any table below it) as it was.
    void ClearPresent(uint64_t Address, int Level)
    {
        Memory::PageTable *Table = Root;
        for (int L = 0; L < Level; L++)
            Table = reinterpret_cast<Memory::PageTable *>(Table->Entries[Index(Address, L)].GetAddress() << 12);
        Table->Entries[Index(Address, Level)].RemoveFlags(Memory::PTFlag::P);
    }

private:
    std::vector<std::unique_ptr<Memory::PageTable>> Tables;
    Memory::PageTable *Root;

    static uint64_t Index(uint64_t Address, int Level) { return (Address >> (39 - 9 * Level)) & 0x1FF; }

    Memory::PageTable *Fresh()
    {
        Tables.push_back(std::make_unique<Memory::PageTable>());
        return Tables.back().get();
    }
};
