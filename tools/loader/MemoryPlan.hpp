#pragma once
// Where the loader puts what it hands over, laid out as a Limine 4.x
// bootloader lays out its memory on a BIOS PC: its own low memory at
// [0x1000, 0x52000) (here the GDT and the EDID), and one block near the top
// of low RAM with the kernel file, the kernel, the responses, the stack and
// (built afterwards from the same end) the page tables. Everything but the
// kernel is bootloader-reclaimable.
#include "MemoryMap.hpp"

namespace Loader
{
    constexpr uint64_t LOW_RESERVE_BASE = 0x1000, LOW_RESERVE_END = 0x52000;
    constexpr uint64_t KERNEL_STACK_SIZE = 64 * 1024;
    constexpr uint64_t RESPONSE_ARENA_SIZE = 256 * 1024;
    // The rest of what such a bootloader keeps in its block (its terminal's
    // buffers and its own working data), measured from its hand-over on
    // QEMU: the kernel gets no more free memory from us than from it. Our
    // loader's own image and its response arena count towards it.
    constexpr uint64_t BOOTLOADER_WORKING_MEMORY = 0x589000;

    struct Placed
    {
        uint64_t Base, Size;
    };

    struct MemoryNeeds
    {
        Placed LoaderImage;
        const Placed *Modules; // as the firmware loaded them; the first is the kernel file
        int ModuleCount;
        Placed Framebuffer;    // Size 0: none
        uint64_t KernelSpan;
    };

    struct MemoryPlan
    {
        uint64_t Gdt, Edid, KernelFile, Kernel, Responses, Stack;
        // When something did not fit: what, and how many bytes.
        const char *Missing;
        uint64_t MissingSize;
    };

    // Claims what is already in memory, then places everything above. The
    // kernel file's first copy stays claimed until ReleaseFirstCopy.
    MemoryPlan PlanMemory(MemoryMapBuilder &Map, const MemoryNeeds &Needs);

    // Once the kernel file is copied out, its first copy is free memory.
    void ReleaseFirstCopy(MemoryMapBuilder &Map, const MemoryNeeds &Needs);

    // The loader's page allocator for everything after the plan: the
    // highest free page below 4 GiB (above 1 MiB), or 0.
    uint64_t AllocateLoaderPage(MemoryMapBuilder &Map);
}
