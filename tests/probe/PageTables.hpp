#pragma once
// Reads the live four-level page tables (through the direct map) to say
// where a virtual address goes and with which permissions.
#include <stdint.h>

namespace PageTables
{
    struct Translation
    {
        bool Mapped;
        uint64_t Physical;
        uint64_t PageSize;
        bool Writable;   // every level has RW
        bool Executable; // no level has XD (or NX is off)
        bool User;       // every level has US
    };

    // DirectMap: where physical memory is mapped for reading the tables.
    void Init(uint64_t DirectMap, bool NxEnabled);
    Translation Translate(uint64_t Virtual);
    // Every byte of [Virtual, Virtual + Length) is mapped.
    bool Readable(uint64_t Virtual, uint64_t Length);

    struct LeafCount
    {
        uint64_t Small, Large, Huge; // 4 KiB, 2 MiB, 1 GiB
    };
    // Walks the whole hierarchy (without noting tables): the leaves whose
    // virtual start lies in [First, Last].
    LeafCount CountLeaves(uint64_t First, uint64_t Last);

    // The table pages seen by Translate so far (up to a fixed number).
    uint64_t VisitedCount();
    uint64_t Visited(uint64_t Index);
}
