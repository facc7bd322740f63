/*
 * Builds and walks four-level page tables, reaching each table through the page source's Access.
 * Map descends from the root to the entry that maps the page, with Descend adding absent tables on
 * the way; Translate follows the same indices without allocating. A failed allocation sets
 * OutOfMemory for good, and every later Map then returns false.
 */
#include "PageTables.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint64_t TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE;

        // Level 3 is the root, level 0 the last table: 0xffff800000000000 at level 3 gives entry
        // 256.
        unsigned Index(uint64_t Virtual, int Level) { return unsigned(Virtual >> (12 + 9 * Level)) & 511; }
    }

    PageTableBuilder::PageTableBuilder(PageSource Given) : Source(Given)
    {
        Root = Source.Allocate(Source.Context);
        OutOfMemory = !Root;
    }

    uint64_t *PageTableBuilder::Descend(uint64_t &Entry)
    {
        if (!(Entry & PTE_PRESENT))
        {
            uint64_t Page = Source.Allocate(Source.Context);
            if (!Page)
            {
                OutOfMemory = true;
                return nullptr;
            }
            // Tables are writable and executable, since a restriction here would bind every page
            // below; the leaf alone decides.
            Entry = Page | TABLE_FLAGS;
        }
        // A 2 MiB page has no table beneath it and is never split, so this fails without setting
        // OutOfMemory.
        if (Entry & PTE_LARGE)
            return nullptr;
        return Table(Entry & PTE_ADDRESS);
    }

    bool PageTableBuilder::Map(uint64_t Virtual, uint64_t Physical, uint64_t Length, uint64_t Flags, bool AllowLarge)
    {
        if (OutOfMemory)
            return false;
        uint64_t Leaf = PTE_PRESENT | (Flags & (PTE_WRITABLE | PTE_NO_EXECUTE));
        for (uint64_t Done = 0; Done < Length;)
        {
            uint64_t V = Virtual + Done, P = Physical + Done;
            uint64_t *Pdpt = Descend(Table(Root)[Index(V, 3)]);
            uint64_t *Pd = Pdpt ? Descend(Pdpt[Index(V, 2)]) : nullptr;
            if (!Pd)
                return false;
            uint64_t &PdEntry = Pd[Index(V, 1)];
            // Identity-mapping 0x202000 bytes from 0x1ff000 takes one small page, a large one at
            // 0x200000, then a small one.
            if (AllowLarge && !(PdEntry & PTE_PRESENT) && V % LARGE_PAGE == 0 && P % LARGE_PAGE == 0 && Length - Done >= LARGE_PAGE)
            {
                PdEntry = P | Leaf | PTE_LARGE;
                Done += LARGE_PAGE;
                continue;
            }
            uint64_t *Pt = Descend(PdEntry);
            if (!Pt)
                return false;
            uint64_t &PtEntry = Pt[Index(V, 0)];
            // Remapping to the same address passes and replaces the flags. On a conflict, the
            // pages mapped so far stay mapped.
            if ((PtEntry & PTE_PRESENT) && (PtEntry & PTE_ADDRESS) != P)
                return false;
            PtEntry = P | Leaf;
            Done += SMALL_PAGE;
        }
        return true;
    }

    bool PageTableBuilder::Translate(uint64_t Virtual, uint64_t &Physical, uint64_t &Flags)
    {
        uint64_t *Level = Table(Root);
        bool Writable = true, Execute = true;
        for (int L = 3; L >= 0; L--)
        {
            uint64_t Entry = Level[Index(Virtual, L)];
            if (!(Entry & PTE_PRESENT))
                return false;
            Writable = Writable && (Entry & PTE_WRITABLE);
            Execute = Execute && !(Entry & PTE_NO_EXECUTE);
            bool IsLeaf = L == 0 || (L == 1 && (Entry & PTE_LARGE));
            if (IsLeaf)
            {
                uint64_t PageSize = L == 1 ? LARGE_PAGE : SMALL_PAGE;
                // The offset within a large page is 21 bits, otherwise 12.
                Physical = (Entry & PTE_ADDRESS & ~(PageSize - 1)) + (Virtual & (PageSize - 1));
                Flags = PTE_PRESENT | (Writable ? PTE_WRITABLE : 0) | (Execute ? 0 : PTE_NO_EXECUTE) | (L == 1 ? PTE_LARGE : 0);
                return true;
            }
            Level = Table(Entry & PTE_ADDRESS);
        }
        return false;
    }
}
