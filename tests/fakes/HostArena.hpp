#pragma once
// "Physical memory" for host tests: a fixed low mapping, so that physical
// addresses work as pointers exactly as they do under the kernel's identity
// map, and the real page-frame manager and mapper run over it unchanged.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <boot/binfo.hpp>
#include <memory.hpp>
#include <stacks.hpp>

namespace HostArena
{
    // [Start, Start + Length) is the arena. ASan leaves [0, 0x7fff8000) to
    // the application, so both windows below fit under it.
    constexpr uint64_t Start = 0x100000;
    constexpr uint64_t Length = 1ULL << 30;

    // The segment heap's virtual range on the host. The mapper only writes
    // page tables inside the arena; host code reaches this window directly.
    constexpr uint64_t HeapWindow = 0x50000000;
    constexpr uint64_t HeapWindowLength = 256ULL << 20;

    // Idempotent; aborts the process with a message if mmap fails.
    void Map();
    // Every page back to zero (and back to the kernel, costing nothing).
    void Wipe();
    // The heap window mapped (once) and every page of it zero again.
    void FreshHeapWindow();

    struct MapEntry
    {
        uint64_t Base;
        uint64_t Length;
        MemoryType Type;
    };

    // A zero-filled record in static storage (it is 16 KiB); every call
    // zeroes it again and returns the same object.
    BootInfo &FreshBootInfo();

    // Sets Entry[], Entries and Size (the sum of all lengths, every type)
    // as the hand-off would. Other fields are left alone.
    void FillMemoryMap(BootInfo &Info, const MapEntry *Entries, size_t Count);
    inline void FillMemoryMap(BootInfo &Info, std::initializer_list<MapEntry> Entries)
    {
        FillMemoryMap(Info, Entries.begin(), Entries.size());
    }
    inline void FillMemoryMap(BootInfo &Info, const std::vector<MapEntry> &Entries)
    {
        FillMemoryMap(Info, Entries.data(), Entries.size());
    }

    // The usual host map: [0, Start) Reserved, then UsableLength bytes of
    // Usable memory at Start (at most Length).
    void FillArenaMemoryMap(BootInfo &Info, uint64_t UsableLength = Length);

    // A fresh record with the arena's map (FillArenaMemoryMap), the arena
    // mapped and wiped, and KernelAllocator constructed anew (as memory
    // initialisation does) and Init run over that record.
    void StartKernelAllocator(uint64_t UsableLength = Length);

    // One zeroed page from KernelAllocator, stored in KernelPageTable.
    Memory::PageTable *FreshKernelPageTable();

    // What KernelImageBounds() answers on the host (the kernel reads its
    // linker symbols instead): by default a 72 KiB image of 12 code pages,
    // 1 data page, 3 read-only pages and 2 zero-filled pages.
    constexpr KernelImageLayout ExampleImage = {0xffffffff80000000, 0xffffffff8000c000, 0xffffffff8000d000,
                                                0xffffffff80010000, 0xffffffff80012000};
    extern KernelImageLayout Image;
    // SegmentHeapBase() is HeapWindow on the host.
    // What SetPhysicalMemoryWindow() was last given; PhysicalMemoryWindow()
    // stays 0 on the host, where tables hold host addresses.
    extern uint64_t WindowSet;
    // How many CR3 writes the fake had seen when it was set.
    extern size_t Cr3WritesBeforeWindowSet;

    // What KernelStackBounds() answers on the host: by default six stacks
    // past the example image, in KernelStackId's order, each a guard page
    // and four pages of storage with its top 16 bytes below their end.
    constexpr StackBounds ExampleStack(uint64_t Index)
    {
        const uint64_t Guard = 0xffffffff80100000 + Index * 5 * PAGE_SIZE;
        return {Guard, Guard + PAGE_SIZE, Guard + 5 * PAGE_SIZE - 16};
    }
    // A stack more would be left zero here: it needs its own initializer.
    static_assert(KernelStackCount == 6, "one ExampleStack per kernel stack");
    constexpr StackBounds ExampleStacks[KernelStackCount] = {ExampleStack(0), ExampleStack(1), ExampleStack(2),
                                                             ExampleStack(3), ExampleStack(4), ExampleStack(5)};
    extern StackBounds Stacks[KernelStackCount];
    // Stacks back to ExampleStacks.
    void ResetStacks();

    // True when [Address, Address + Size) lies inside the arena.
    bool Contains(uint64_t Address, uint64_t Size = 1);
}

namespace Memory
{
    // Host tests' view of the page-frame manager's private state.
    class PhysicalTestAccess
    {
    public:
        static uint64_t &Index(Physical &P) { return P.PageBitmapIndex; }
        static Bitmap &Pages(Physical &P) { return P.PageBitmap; }
        static bool LockHeld(Physical &P) { return P.MemoryLock.IsHeld(); }
        // Sets all four counters and the total at once; the pages that hold
        // a byte below Total count as mapped.
        static void SetCounters(Physical &P, uint64_t Total, uint64_t Free, uint64_t Reserved, uint64_t Used)
        {
            P.TotalMemory = Total;
            P.PagesBelowTotal = Physical::PagesHolding(Total);
            P.FreeMemory = Free;
            P.ReservedMemory = Reserved;
            P.UsedMemory = Used;
        }
        static void ReservePages(Physical &P, void *Address, uint64_t Count, bool ClearFirst = false)
        {
            P.ReservePages(Address, Count, ClearFirst);
        }
        static void UnreservePages(Physical &P, void *Address, uint64_t Count) { P.UnreservePages(Address, Count); }
        static void ReservePage(Physical &P, void *Address) { P.ReservePage(Address); }
        static void UnreservePage(Physical &P, void *Address) { P.UnreservePage(Address); }
    };

    // Host tests' view of the mapper: the address splitter.
    class VirtualTestAccess
    {
    public:
        struct Indices
        {
            uint64_t PDP_i, PD_i, PT_i, P_i;
        };
        static Indices Split(uint64_t VirtualAddress)
        {
            Virtual::PageMapIndexer I(VirtualAddress);
            return {I.PDP_i, I.PD_i, I.PT_i, I.P_i};
        }
    };
}
