#pragma once
// What a bootloader of each series this loader stands in for hands over,
// where it differs from series 4, in one table (Series.cpp), each number
// with the recorded reports it comes from.
#include <stdint.h>

namespace Loader
{
    // How a later series lays out its memory under SeaBIOS, from the top of
    // the highest usable memory below 4 GiB down: a reserve holding the top
    // block (page tables, stack, memory map, framebuffer response and mode
    // list) and a usable hole below it; the kernel file's block (its pages
    // and more); the kernel; the responses' block; a usable gap; one page;
    // the modules; a block below them. With the modules above 4 GiB, a free
    // run and one more block follow instead.
    struct BiosLayout
    {
        uint64_t LowReserveEnd; // of [0x1000, LowReserveEnd)
        uint64_t TopReserve;
        // [at revision 1 and later][with the modules above 4 GiB]
        uint64_t Hole[2][2];
        uint64_t KernelFileExtra;
        uint64_t Responses;
        uint64_t ResponsesGap;
        uint64_t PageBelowGap;
        uint64_t BelowModules[2]; // at revision 0, at revision 1 and later
        bool ModulesAboveFourGiB;
        // With the modules above 4 GiB: the free run (the block below the
        // modules at its top) and the block below it.
        uint64_t HighModulesRun, HighModulesBlock;
    };

    struct SeriesFacts
    {
        uint64_t Number;
        // The terminal request was dropped from series 5 on.
        bool Terminal;
        uint64_t ModuleRevision;
        // Base-revision tags: whether the series reads them at all, the
        // highest revision it knows (and grants), and the one it boots a
        // kernel under that asks for a revision it does not know yet.
        bool ReadsBaseRevision;
        uint64_t HighestBaseRevision;
        uint64_t UnknownRevisionMapsAs;
        // The direct map's first 2 MiB as one 2 MiB page instead of 4 KiB ones.
        bool DirectMapLowLargePage;
        // Null for series 4, whose layout MemoryPlan.hpp describes.
        const BiosLayout *Bios;
        // Under OVMF: how much less the series keeps for itself than series
        // 4 does (its kernel file's block no longer holds 0x420000 more),
        // and how much it still keeps of what the identity map's tables
        // would take when it hands over without one.
        uint64_t UefiKeepsLess, UefiKeepsWithoutIdentity;
        // Under OVMF the kernel file's own block (its pages and Extra) ends
        // Gap below the top of memory under 4 GiB (0: series 4, whose block
        // holds more).
        uint64_t UefiFileGap, UefiFileExtra;
    };

    constexpr uint64_t DEFAULT_SERIES = 4;

    // Null for a series this loader cannot stand in for.
    const SeriesFacts *FindSeries(uint64_t Number);
    // The facts of a series known to exist (0 means the default).
    const SeriesFacts &SeriesOf(uint64_t Number);
}
