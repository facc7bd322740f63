/*
 * Builds four-level page tables and reads them back, reaching each table through the page source
 * and never by using a physical address as a pointer directly. Map walks down from the root for
 * each page and lets Descend create or split what is in the way, then writes the leaf. Translate
 * and Leaves only read. The first failed allocation is remembered, and Map refuses all work from
 * then on.
 */
#include "PageTables.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint64_t TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE;
        // Used as a mask when a leaf is split: these bits pass to the smaller leaves, while
        // PTE_LARGE is decided anew for their level.
        constexpr uint64_t LEAF_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_NO_EXECUTE;

        // Level 0 is the page table, 3 the root.
        unsigned Index(uint64_t Virtual, int Level) { return unsigned(Virtual >> (12 + 9 * Level)) & 511; }
        // What one entry covers: 4 KiB at level 0, then 2 MiB, 1 GiB and 512 GiB.
        uint64_t Span(int Level) { return SMALL_PAGE << (9 * Level); }
        // The level matters because bit 7 means "large" only at levels 1 and 2; in a page table's
        // entry it is a memory-type bit.
        bool IsLeaf(uint64_t Entry, int Level) { return Level == 0 || (Level <= 2 && (Entry & PTE_LARGE)); }
        // Also drops the address bits below the leaf's size, where a large leaf keeps a flag at
        // bit 12.
        uint64_t LeafAddress(uint64_t Entry, int Level) { return Entry & PTE_ADDRESS & ~(Span(Level) - 1); }

        // Canonical form: bit 47 copied upwards.
        uint64_t Canonical(uint64_t Virtual) { return Virtual & (1ull << 47) ? Virtual | 0xffff000000000000 : Virtual; }
    }

    PageTableBuilder::PageTableBuilder(PageSource Given) : Source(Given)
    {
        Root = Source.Allocate(Source.Context);
        OutOfMemory = !Root;
    }

    uint64_t *PageTableBuilder::Descend(uint64_t &Entry, int Level)
    {
        if ((Entry & PTE_PRESENT) && !IsLeaf(Entry, Level))
            return Table(Entry & PTE_ADDRESS);
        // Allocated before Entry is touched, so running out of memory leaves the old mapping
        // whole.
        uint64_t Page = Source.Allocate(Source.Context);
        if (!Page)
        {
            OutOfMemory = true;
            return nullptr;
        }
        uint64_t *Below = Table(Page);
        if (Entry & PTE_PRESENT)
        {
            // Splitting a 2 MiB leaf at 0x400000 gives 512 steps of 4 KiB, with Below[3] at
            // 0x403000. A 1 GiB leaf becomes 2 MiB leaves, which need PTE_LARGE again. The table
            // is filled before Entry points to it.
            uint64_t Step = Span(Level - 1);
            uint64_t Flags = (Entry & LEAF_FLAGS) | (Level - 1 > 0 ? PTE_LARGE : 0);
            for (uint64_t i = 0; i < 512; i++)
                Below[i] = (LeafAddress(Entry, Level) + i * Step) | Flags;
        }
        // Permissions are decided at the leaves.
        Entry = Page | TABLE_FLAGS;
        return Below;
    }

    bool PageTableBuilder::Map(uint64_t Virtual, uint64_t Physical, uint64_t Length, uint64_t Flags, uint64_t PageSize)
    {
        int LeafLevel = PageSize == SMALL_PAGE ? 0 : PageSize == LARGE_PAGE ? 1 : PageSize == HUGE_PAGE ? 2 : -1;
        // The level is tested before the division, so a PageSize of 0 is refused and never
        // divides. One remainder of the OR suffices because the sizes are powers of two: a low bit
        // set in any of the three survives.
        if (OutOfMemory || LeafLevel < 0 || (Virtual | Physical | Length) % PageSize)
            return false;
        uint64_t Leaf = PTE_PRESENT | (Flags & (PTE_WRITABLE | PTE_NO_EXECUTE)) | (LeafLevel ? PTE_LARGE : 0);
        // Not all or nothing: when a later page fails, those already written stay mapped. A Length
        // of 0 succeeds without mapping anything.
        for (uint64_t Done = 0; Done < Length; Done += PageSize)
        {
            uint64_t V = Virtual + Done, P = Physical + Done;
            uint64_t *Level = Table(Root);
            for (int L = 3; L > LeafLevel; L--)
            {
                Level = Descend(Level[Index(V, L)], L);
                if (!Level)
                    return false;
            }
            uint64_t &Entry = Level[Index(V, LeafLevel)];
            if (Entry & PTE_PRESENT)
            {
                // The same page again is harmless; a different one, or a
                // table of smaller leaves, is not replaced.
                if (!IsLeaf(Entry, LeafLevel) || LeafAddress(Entry, LeafLevel) != P)
                    return false;
            }
            // Written even when the same page was present, so the flags of the latest call win.
            Entry = P | Leaf;
        }
        return true;
    }

    bool PageTableBuilder::Translate(uint64_t Virtual, uint64_t &Physical, uint64_t &Flags, uint64_t &PageSize)
    {
        uint64_t *Level = Table(Root);
        bool Writable = true, Execute = true;
        for (int L = 3; L >= 0; L--)
        {
            uint64_t Entry = Level[Index(Virtual, L)];
            if (!(Entry & PTE_PRESENT))
                return false;
            // A page is writable only if every level allows it, and one no-execute bit on the way
            // is enough to forbid execution.
            Writable = Writable && (Entry & PTE_WRITABLE);
            Execute = Execute && !(Entry & PTE_NO_EXECUTE);
            if (L < 3 && IsLeaf(Entry, L))
            {
                PageSize = Span(L);
                Physical = LeafAddress(Entry, L) + (Virtual & (PageSize - 1));
                Flags = PTE_PRESENT | (Writable ? PTE_WRITABLE : 0) | (Execute ? 0 : PTE_NO_EXECUTE);
                return true;
            }
            Level = Table(Entry & PTE_ADDRESS);
        }
        return false;
    }

    void PageTableBuilder::Count(uint64_t Physical, int Level, uint64_t Virtual, uint64_t First, uint64_t Last,
                                 LeafCount &Counts)
    {
        uint64_t *Entries = Table(Physical);
        for (uint64_t i = 0; i < 512; i++)
        {
            uint64_t Start = Canonical(Virtual + i * Span(Level));
            // Inclusive, because an exclusive end of the topmost entry would wrap to 0 and fail
            // the range test.
            uint64_t End = Start + (Span(Level) - 1);
            if (!(Entries[i] & PTE_PRESENT) || End < First || Start > Last)
                continue;
            if (Level < 3 && IsLeaf(Entries[i], Level))
            {
                // A leaf that begins below First but reaches into the range is passed over.
                if (Start >= First)
                    (Level == 0 ? Counts.Small : Level == 1 ? Counts.Large : Counts.Huge)++;
            }
            else
                Count(Entries[i] & PTE_ADDRESS, Level - 1, Start, First, Last, Counts);
        }
    }

    LeafCount PageTableBuilder::Leaves(uint64_t First, uint64_t Last)
    {
        LeafCount Counts{};
        if (Root)
            Count(Root, 3, 0, First, Last, Counts);
        return Counts;
    }
}
