#pragma once
// Where the loader puts what it hands over, laid out as a Limine 4.x
// bootloader lays out its memory on a BIOS PC. Its own low memory at
// [0x1000, 0x52000) holds what outlives the loader (the GDT, the EDID, the
// terminal's code) and the real-mode area. Everything else is allocated
// top-down from the top of low RAM, each piece directly below the one before
// and in the order such a bootloader takes them, so that the kernel sees the
// same map entry for entry. Nothing of the loader stays at or above 1 MiB.
#include "MemoryMap.hpp"
#include "Options.hpp"
#include "RealMode.hpp"

namespace Loader
{
    constexpr uint64_t LOW_RESERVE_BASE = 0x1000, LOW_RESERVE_END = 0x52000;
    // Where real-mode firmware calls run: their code, buffers and stack.
    constexpr uint64_t REAL_MODE_BASE = LOADER_REAL_MODE_BASE, REAL_MODE_END = LOADER_REAL_MODE_END;
    constexpr uint64_t KERNEL_STACK_SIZE = 64 * 1024;

    // Sizes read off the recorded hand-overs of a Limine 4.x bootloader
    // under SeaBIOS (the top of low RAM, bottom up: responses, stack,
    // tables and further responses; the module; 16 pages of responses; the
    // kernel; the kernel file; the block above it). Each is the same in all
    // eight reports, two probe builds at 128M, 256M, 1G and 4G:
    // - the responses answered before the modules are loaded lie between the
    //   kernel and the first module (the module list's array among them);
    constexpr uint64_t EARLY_RESPONSES_SIZE = 0x10000;
    // - the terminal's and framebuffer's lie between the last module and
    //   the stack (the stack's top is 10 pages below the module);
    constexpr uint64_t LATE_RESPONSES_SIZE = 0xa000;
    // - the memory map's storage lies below the page tables (6 pages
    //   between the last table and the map's entries, at every size).
    constexpr uint64_t MEMMAP_STORAGE_SIZE = 0x6000;

    // What such a bootloader keeps above the kernel file (its heap, its
    // terminal's buffers, its file buffers) is not visible in any key: the
    // block above the kernel file's pages measures 0x571000 in five of the
    // eight reports and 0x561000 in the other three (current 256M and 1G,
    // earlier 1G), following neither the probe's size nor the RAM size. The
    // common value is taken; the 64 KiB step less is that bootloader's own
    // variation between boots.
    constexpr uint64_t BOOTLOADER_OWN_MEMORY = 0x571000;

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
    };

    struct MemoryPlan
    {
        uint64_t Gdt, Edid, TerminalCode, KernelFile, Kernel, EarlyResponses, LateResponses, Stack;
        // Where each module but the kernel file is copied (index 0: the
        // firmware's second module).
        uint64_t Modules[MAX_PLANNED_MODULES];
        // When something did not fit: what, and how many bytes.
        const char *Missing;
        uint64_t MissingSize;
    };

    // Claims what is already in memory, then places everything. The
    // firmware's copies and the loader's own image stay claimed until
    // ReleaseFirstCopies and ReleaseLoaderImage.
    MemoryPlan PlanMemory(MemoryMapBuilder &Map, const MemoryNeeds &Needs);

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
