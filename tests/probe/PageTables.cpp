/*
 * Walks the page tables that CR3 points to at the moment of each call, reaching a table by adding
 * the direct-map offset to its physical address. Init must set that offset first. Translate
 * follows one address and records the tables it enters, Readable repeats it for the pages of a
 * range, and CountLeaves visits the hierarchy recursively without recording.
 */
#include <Cpu.hpp>
#include <PageTables.hpp>

namespace
{
    constexpr uint64_t Present = 1ull << 0;
    constexpr uint64_t ReadWrite = 1ull << 1;
    constexpr uint64_t UserSupervisor = 1ull << 2;
    constexpr uint64_t LargePage = 1ull << 7;
    constexpr uint64_t ExecuteDisable = 1ull << 63;
    constexpr uint64_t AddressMask = 0x000ffffffffff000ull;

    uint64_t DirectMapBase;
    bool NxOn;

    constexpr uint64_t MaxVisited = 512;
    uint64_t VisitedTables[MaxVisited];
    uint64_t VisitedTotal;

    // Keeps each table once, in the order first seen; when all 512 slots are full, further tables
    // are dropped.
    void NoteTable(uint64_t Physical)
    {
        for (uint64_t i = 0; i < VisitedTotal; i++)
            if (VisitedTables[i] == Physical)
                return;
        if (VisitedTotal < MaxVisited)
            VisitedTables[VisitedTotal++] = Physical;
    }

    bool Canonical(uint64_t Virtual)
    {
        // Bits 47-63 must all be equal: 17 zeros, or 17 ones (0x1ffff).
        uint64_t Top = Virtual >> 47;
        return Top == 0 || Top == 0x1ffff;
    }

    // Bit position of each level's index: PML4, PDPT, PD, PT.
    constexpr int Shifts[4] = {39, 30, 21, 12};

    void CountIn(uint64_t Table, int Level, uint64_t Virtual, uint64_t First, uint64_t Last,
                 PageTables::LeafCount &Counts)
    {
        const volatile uint64_t *Entries = reinterpret_cast<const volatile uint64_t *>(DirectMapBase + Table);
        uint64_t Span = 1ull << Shifts[Level];
        for (uint64_t i = 0; i < 512; i++)
        {
            uint64_t Start = Virtual + i * Span;
            // Entry 256 starts at 1 << 47, which becomes 0xffff800000000000; lower levels inherit
            // the extension through Virtual.
            if (Level == 0 && (Start >> 47))
                Start |= 0xffff000000000000ull; // sign-extend the upper half
            uint64_t Entry = Entries[i];
            if (!(Entry & Present) || Start + (Span - 1) < First || Start > Last)
                continue;
            if (Level == 3 || (Level > 0 && (Entry & LargePage)))
            {
                // A leaf that begins before First but overlaps it is not counted, as only its
                // start decides.
                if (Start >= First)
                    (Level == 3 ? Counts.Small : Level == 2 ? Counts.Large : Counts.Huge)++;
            }
            else
                CountIn(Entry & AddressMask, Level + 1, Start, First, Last, Counts);
        }
    }
}

namespace PageTables
{
    void Init(uint64_t DirectMap, bool NxEnabled)
    {
        DirectMapBase = DirectMap;
        NxOn = NxEnabled;
    }

    Translation Translate(uint64_t Virtual)
    {
        // Permissions start as granted, and each level can only take them away.
        Translation Result{false, 0, 0, true, true, true};
        if (!Canonical(Virtual))
            return Result;
        uint64_t Table = Cpu::Cr3() & AddressMask;
        for (int Level = 0; Level < 4; Level++)
        {
            NoteTable(Table);
            uint64_t Index = (Virtual >> Shifts[Level]) & 0x1ff;
            uint64_t Entry = reinterpret_cast<volatile uint64_t *>(DirectMapBase + Table)[Index];
            if (!(Entry & Present))
                return Result;
            Result.Writable &= (Entry & ReadWrite) != 0;
            Result.User &= (Entry & UserSupervisor) != 0;
            if (NxOn && (Entry & ExecuteDisable))
                Result.Executable = false;
            // Bit 7 means a large page only at the two middle levels, so the level is tested as
            // well.
            bool Leaf = Level == 3 || (Level > 0 && (Entry & LargePage));
            if (Leaf)
            {
                uint64_t Size = 1ull << Shifts[Level];
                Result.Mapped = true;
                Result.PageSize = Size;
                // Masking with the page size also drops bit 12, which is an attribute bit in large
                // leaves. For a 2 MiB leaf at 0x600000, virtual 0x212345 gives 0x612345.
                Result.Physical = (Entry & AddressMask & ~(Size - 1)) | (Virtual & (Size - 1));
                return Result;
            }
            Table = Entry & AddressMask;
        }
        return Result;
    }

    bool Readable(uint64_t Virtual, uint64_t Length)
    {
        if (Length == 0)
            return true;
        uint64_t Last = Virtual + Length - 1;
        if (Last < Virtual)
            return false;
        for (uint64_t Page = Virtual & ~0xfffull;; Page += 0x1000)
        {
            if (!Translate(Page).Mapped)
                return false;
            // Comparing after the check, rather than looping while Page <= Last, lets a range end
            // in the top page without Page wrapping to 0.
            if (Page >= (Last & ~0xfffull))
                return true;
        }
    }

    LeafCount CountLeaves(uint64_t First, uint64_t Last)
    {
        LeafCount Counts{0, 0, 0};
        CountIn(Cpu::Cr3() & AddressMask, 0, 0, First, Last, Counts);
        return Counts;
    }

    uint64_t VisitedCount() { return VisitedTotal; }
    uint64_t Visited(uint64_t Index) { return VisitedTables[Index]; }
}
