#pragma once
// Four-level page tables built in pages handed out by a page source, so the
// same builder runs in the loader (physical = pointer) and in host tests
// (physical = offset into an arena).
#include "Bytes.hpp"

namespace Loader
{
    constexpr uint64_t PTE_PRESENT = 1ull << 0;
    constexpr uint64_t PTE_WRITABLE = 1ull << 1;
    constexpr uint64_t PTE_LARGE = 1ull << 7;
    constexpr uint64_t PTE_NO_EXECUTE = 1ull << 63;
    constexpr uint64_t PTE_ADDRESS = 0x000ffffffffff000ull;

    // The three leaf sizes: a page table's, a directory's and a PDPT's.
    constexpr uint64_t LARGE_PAGE = 2ull << 20;
    constexpr uint64_t HUGE_PAGE = 1ull << 30;

    struct PageSource
    {
        // A zero-filled page's physical address, or 0 when memory is out.
        uint64_t (*Allocate)(void *Context);
        // The loader's pointer to a physical address.
        void *(*Access)(void *Context, uint64_t Physical);
        void *Context;
    };

    // How many leaves of each size a part of the address space holds.
    struct LeafCount
    {
        uint64_t Small, Large, Huge;
    };

    class PageTableBuilder
    {
        PageSource Source;
        uint64_t Root = 0;
        bool OutOfMemory = false;

        uint64_t *Table(uint64_t Physical) { return static_cast<uint64_t *>(Source.Access(Source.Context, Physical)); }
        // The table below Entry (a level-Level entry), made when absent; a
        // leaf there is split into leaves one level down first, so what it
        // mapped stays mapped. Null when memory runs out.
        uint64_t *Descend(uint64_t &Entry, int Level);
        void Count(uint64_t Table, int Level, uint64_t Virtual, uint64_t First, uint64_t Last, LeafCount &Counts);

    public:
        explicit PageTableBuilder(PageSource Source);

        // Maps [Virtual, Virtual + Length) to Physical onwards with leaves of
        // exactly PageSize (SMALL_PAGE, LARGE_PAGE or HUGE_PAGE); all three
        // must be multiples of it. A bigger leaf in the way is split. Flags:
        // PTE_WRITABLE and PTE_NO_EXECUTE as wanted. False when memory runs
        // out, on misalignment, or when a page is already mapped elsewhere or
        // with smaller leaves.
        bool Map(uint64_t Virtual, uint64_t Physical, uint64_t Length, uint64_t Flags, uint64_t PageSize);

        // Walks the tables: the physical address Virtual maps to, the leaf's
        // size and its flags (PTE_NO_EXECUTE and PTE_WRITABLE as seen through
        // every level). False when not mapped.
        bool Translate(uint64_t Virtual, uint64_t &Physical, uint64_t &Flags, uint64_t &PageSize);

        // The leaves whose virtual start lies in [First, Last].
        LeafCount Leaves(uint64_t First, uint64_t Last);

        uint64_t RootPhysical() const { return Root; }
        bool Failed() const { return OutOfMemory; }
    };
}
