#pragma once
// What a bootloader of each series this loader stands in for hands over:
// series 4's layouts under SeaBIOS and OVMF here, and where a later series
// differs, in one table (Series.cpp); each number with the recorded reports
// it comes from.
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

    // Series 4 under SeaBIOS, whose layout MemoryPlan.cpp follows; the
    // later series' layouts are told relative to it.
    struct Bios4Layout
    {
        uint64_t LowReserveEnd;  // of the loader's own low memory, [0x1000, LowReserveEnd)
        uint64_t EarlyResponses; // between the kernel and the first module
        uint64_t LateResponses;  // between the last module and the stack
        uint64_t MemmapStorage;  // below the page tables
        uint64_t OwnMemory;      // the block above the kernel file
    };

    // Series 4 under OVMF, whose layout UefiPlacement.hpp follows.
    struct Uefi4Layout
    {
        // What the bootloader keeps beyond what this loader allocates by name.
        uint64_t WorkingMemory;
        // The block's end: BlockBelowFree below the firmware's free memory
        // under 4 GiB, down to a whole BlockEndStep, BlockEndOffset above that.
        uint64_t BlockBelowFree, BlockEndStep, BlockEndOffset;
        uint64_t BlockAboveFile; // the responses, the stack, working memory
        uint64_t BelowKernel;    // right below the kernel
        uint64_t PieceSize;      // the piece above the firmware's largest free run
        uint64_t TerminalRecords; // the terminal's own records beside its framebuffer copy
    };

    // The reports named are those of the recorded series-4 hand-overs
    // (limine-4x-reference): current-probe/ and earlier-probe/ each at
    // 128M, 256M, 1G and 4G; uefi-pflash/ on pc and q35, with -cpu max,
    // ramfb and no GOP.
    inline constexpr Bios4Layout SERIES4_BIOS = {
        // memmap[0] = [0x1000, 0x52000) in all eight bios-*.report.
        .LowReserveEnd = 0x52000,
        // The same in all eight bios-*.report: the module list's array and
        // the other early responses between the kernel and the first module;
        .EarlyResponses = 0x10000,
        // the terminal's and framebuffer's between the last module and the
        // stack (its top 10 pages below the module);
        .LateResponses = 0xa000,
        // 6 pages between the last page table and the map's entries.
        .MemmapStorage = 0x6000,
        // Not visible in any key: 0x571000 in five of the eight bios-*.report,
        // 0x561000 in current-probe 256M and 1G and earlier-probe 1G, following
        // neither the probe's size nor the RAM size. The common value is
        // taken; the 64 KiB less is that bootloader's own variation.
        .OwnMemory = 0x571000,
    };
    inline constexpr Uefi4Layout SERIES4_UEFI = {
        // uefi-{128M,256M,1G,4G}.report, GOP's 1280x800, at every size:
        // bootloader-reclaimable memory less what this loader allocates by
        // name; the kernel gets no more free memory from us than from it.
        .WorkingMemory = 0x529000,
        // The rule gives every block end recorded: uefi-pflash/pc-* and
        // q35-* at 128M, 256M, 1G and 4G, pc-256M-cpu-max and pc-256M-ramfb
        // (q35 has 1 MiB more free, -cpu max 4 MiB less, ramfb 3 MiB more).
        .BlockBelowFree = 0x3000000,
        .BlockEndStep = 0x100000,
        .BlockEndOffset = 0x75000,
        // Every OVMF report (uefi-*.report, uefi-pflash/*): from the file's
        // end to the block's.
        .BlockAboveFile = 0x420000,
        // Every OVMF report: 3 to 11 pages from boot to boot, 4 the most common.
        .BelowKernel = 0x4000,
        // Every OVMF report: 12 to 30 pages from boot to boot, 17 the most common.
        .PieceSize = 0x11000,
        // uefi-pflash/pc-256M (1280x800), pc-256M-ramfb (800x600) and
        // pc-256M-no-gop (no terminal): the same beside each framebuffer copy.
        .TerminalRecords = 0x71000,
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
        // Null for series 4, whose layout is SERIES4_BIOS.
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
