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

    constexpr uint64_t LARGE_PAGE = 2ull << 20;

    struct PageSource
    {
        // A zero-filled page's physical address, or 0 when memory is out.
        uint64_t (*Allocate)(void *Context);
        // The loader's pointer to a physical address.
        void *(*Access)(void *Context, uint64_t Physical);
        void *Context;
    };

    class PageTableBuilder
    {
        PageSource Source;
        uint64_t Root = 0;
        bool OutOfMemory = false;

        uint64_t *Table(uint64_t Physical) { return static_cast<uint64_t *>(Source.Access(Source.Context, Physical)); }
        // The table the entry points to, made when absent; null on failure.
        uint64_t *Descend(uint64_t &Entry);

    public:
        explicit PageTableBuilder(PageSource Source);

        // Maps [Virtual, Virtual + Length) to Physical onwards; both page-aligned.
        // Flags: PTE_WRITABLE and PTE_NO_EXECUTE as wanted. AllowLarge uses
        // 2 MiB pages where alignment and length allow. False when memory
        // runs out or a page is already mapped elsewhere.
        bool Map(uint64_t Virtual, uint64_t Physical, uint64_t Length, uint64_t Flags, bool AllowLarge);

        // Walks the tables: the physical address Virtual maps to and the
        // leaf's flags (with PTE_NO_EXECUTE and PTE_WRITABLE as seen through
        // every level). False when not mapped.
        bool Translate(uint64_t Virtual, uint64_t &Physical, uint64_t &Flags);

        uint64_t RootPhysical() const { return Root; }
        bool Failed() const { return OutOfMemory; }
    };
}
