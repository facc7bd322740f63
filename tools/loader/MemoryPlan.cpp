#include "MemoryPlan.hpp"
#include "Bytes.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        constexpr uint64_t ONE_MIB = 1ull << 20, FOUR_GIB = 4ull << 30;
        constexpr uint64_t RECLAIMABLE = LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
        constexpr uint64_t KERNEL = LIMINE_MEMMAP_KERNEL_AND_MODULES;

        struct Placer
        {
            MemoryMapBuilder &Map;
            MemoryPlan &Plan;

            // Top-down from 4 GiB; 0 (and Plan.Missing set) when nothing fits.
            uint64_t High(uint64_t Size, uint64_t Type, const char *What)
            {
                if (Plan.Missing)
                    return 0;
                uint64_t Physical = Size ? Map.Allocate(Size, Type, ONE_MIB, FOUR_GIB) : 0;
                if (!Physical && Size)
                {
                    Plan.Missing = What;
                    Plan.MissingSize = Size;
                }
                return Physical;
            }

            // In the low reserve when it is free memory, else with the rest.
            uint64_t Low(const char *What)
            {
                uint64_t Physical = Map.Allocate(SMALL_PAGE, RECLAIMABLE, LOW_RESERVE_BASE, LOW_RESERVE_END);
                return Physical ? Physical : High(SMALL_PAGE, RECLAIMABLE, What);
            }
        };
    }

    MemoryPlan PlanMemory(MemoryMapBuilder &Map, const MemoryNeeds &Needs)
    {
        MemoryPlan Plan{};
        Map.Claim(Needs.LoaderImage.Base, Needs.LoaderImage.Size, RECLAIMABLE);
        for (int i = 0; i < Needs.ModuleCount; i++)
            Map.Claim(Needs.Modules[i].Base, Needs.Modules[i].Size, KERNEL);
        if (Needs.Framebuffer.Size)
            Map.Claim(Needs.Framebuffer.Base, Needs.Framebuffer.Size, LIMINE_MEMMAP_FRAMEBUFFER);

        Placer Place{Map, Plan};
        Plan.Edid = Place.Low("the EDID");
        Plan.Gdt = Place.Low("the GDT");
        Map.Retype(LOW_RESERVE_BASE, LOW_RESERVE_END - LOW_RESERVE_BASE, LIMINE_MEMMAP_USABLE, RECLAIMABLE);

        uint64_t Held = AlignUp(Needs.LoaderImage.Size, SMALL_PAGE) + RESPONSE_ARENA_SIZE;
        Place.High(BOOTLOADER_WORKING_MEMORY > Held ? BOOTLOADER_WORKING_MEMORY - Held : 0, RECLAIMABLE,
                   "the bootloader's working memory");
        uint64_t FileSize = Needs.ModuleCount ? Needs.Modules[0].Size : 0;
        Plan.KernelFile = Place.High(FileSize ? FileSize : SMALL_PAGE, RECLAIMABLE, "the kernel file");
        Plan.Kernel = Place.High(Needs.KernelSpan, KERNEL, "the kernel");
        Plan.Responses = Place.High(RESPONSE_ARENA_SIZE, RECLAIMABLE, "the responses");
        Plan.Stack = Place.High(KERNEL_STACK_SIZE, RECLAIMABLE, "the kernel's stack");
        return Plan;
    }

    void ReleaseFirstCopy(MemoryMapBuilder &Map, const MemoryNeeds &Needs)
    {
        if (Needs.ModuleCount)
            Map.Retype(Needs.Modules[0].Base, Needs.Modules[0].Size, KERNEL, LIMINE_MEMMAP_USABLE);
    }

    uint64_t AllocateLoaderPage(MemoryMapBuilder &Map)
    {
        return Map.Allocate(SMALL_PAGE, RECLAIMABLE, ONE_MIB, FOUR_GIB);
    }
}
