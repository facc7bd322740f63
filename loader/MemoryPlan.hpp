#pragma once
// Where the loader puts what it hands over, laid out as a Limine 4.x
// bootloader lays out its memory on a BIOS PC. Its own low memory at
// [0x1000, LOW_RESERVE_END) holds what outlives the loader (the GDT, the EDID, the
// terminal's code) and the real-mode area. Everything else is allocated
// top-down from the top of low RAM, each piece directly below the one before
// and in the order such a bootloader takes them, so that the kernel sees the
// same map entry for entry. Nothing of the loader stays at or above 1 MiB.
#include "MemoryMap.hpp"
#include "Options.hpp"
#include "RealMode.hpp"
#include "Series.hpp"

namespace Loader
{
    // The numbers of the layout are series 4's (SERIES4_BIOS).
    constexpr uint64_t LOW_RESERVE_BASE = 0x1000, LOW_RESERVE_END = SERIES4_BIOS.LowReserveEnd;
    // Where real-mode firmware calls run: their code, buffers and stack.
    constexpr uint64_t REAL_MODE_BASE = LOADER_REAL_MODE_BASE, REAL_MODE_END = LOADER_REAL_MODE_END;
    constexpr uint64_t KERNEL_STACK_SIZE = 64 * 1024;
    constexpr uint64_t EARLY_RESPONSES_SIZE = SERIES4_BIOS.EarlyResponses;
    constexpr uint64_t LATE_RESPONSES_SIZE = SERIES4_BIOS.LateResponses;
    constexpr uint64_t MEMMAP_STORAGE_SIZE = SERIES4_BIOS.MemmapStorage;
    // What such a bootloader keeps above the kernel file (its heap, its
    // terminal's buffers, its file buffers).
    constexpr uint64_t BOOTLOADER_OWN_MEMORY = SERIES4_BIOS.OwnMemory;

    constexpr int MAX_PLANNED_MODULES = 64;

    struct Placed
    {
        uint64_t Base, Size;
    };

    struct MemoryNeeds
    {
        Placed LoaderImage;
        const Placed *Modules; // as the firmware loaded them; the first is the kernel file
        int ModuleCount;       // at most MAX_PLANNED_MODULES
        Placed Framebuffer;    // Size 0: none
        uint64_t KernelSpan;
        uint64_t TerminalSize = SMALL_PAGE; // the terminal's code and state
        // A later series' layout (null: series 4's) and the base revision
        // the kernel is booted under.
        const BiosLayout *Layout = nullptr;
        uint64_t Revision = 0;
    };

    struct MemoryPlan
    {
        uint64_t Gdt, Edid, TerminalCode, KernelFile, Kernel, EarlyResponses, LateResponses, Stack;
        // Where each module but the kernel file is copied (index 0: the
        // firmware's second module).
        uint64_t Modules[MAX_PLANNED_MODULES];
        // A later series' top block, [TopBlock, TopEnd), which the tables and
        // the memory map's storage go into before SealTopBlock (0: none).
        uint64_t TopBlock, TopEnd;
        // When something did not fit: what, and how many bytes.
        const char *Missing;
        uint64_t MissingSize;
    };

    // Claims what is already in memory, then places everything. The
    // firmware's copies and the loader's own image stay claimed until
    // ReleaseFirstCopies and ReleaseLoaderImage.
    MemoryPlan PlanMemory(MemoryMapBuilder &Map, const MemoryNeeds &Needs);

    // The rest of a later series' top block is the bootloader's too, as
    // that series keeps it; after the memory map's storage is taken.
    void SealTopBlock(MemoryMapBuilder &Map, const MemoryPlan &Plan);

    // Once the modules are copied out, their first copies are free memory.
    void ReleaseFirstCopies(MemoryMapBuilder &Map, const MemoryNeeds &Needs);

    // At the hand-over the loader's image is free memory: nothing the
    // kernel uses lies in it.
    void ReleaseLoaderImage(MemoryMapBuilder &Map, const MemoryNeeds &Needs);

    // The loader's page allocator for everything after the plan: the
    // highest free page below 4 GiB (above 1 MiB), or 0.
    uint64_t AllocateLoaderPage(MemoryMapBuilder &Map);

    // The memory map's storage, taken after the page tables: its usual
    // size, or more when the map, with the entries the options and the rest
    // of the hand-over may add, needs it. 0 when it does not fit.
    uint64_t AllocateMemmapStorage(MemoryMapBuilder &Map, const LoaderOptions &Options, uint64_t &Size);
}
