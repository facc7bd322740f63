#include "MemoryPlan.hpp"
#include "Bytes.hpp"
#include "Responses.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        constexpr uint64_t ONE_MIB = 1ull << 20, FOUR_GIB = 4ull << 30;
        constexpr uint64_t RECLAIMABLE = LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
        constexpr uint64_t KERNEL = LIMINE_MEMMAP_KERNEL_AND_MODULES;
        // What AnswerMemmap takes of the arena: the response, the list of
        // pointers and the records, each piece starting on the arena's
        // alignment.
        uint64_t MemmapResponseSize(uint64_t Entries)
        {
            return AlignUp(sizeof(limine_memmap_response), Arena::Alignment) +
                   AlignUp(sizeof(limine_memmap_entry *) * Entries, Arena::Alignment) + sizeof(limine_memmap_entry) * Entries;
        }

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
            uint64_t Low(const char *What, uint64_t Size = SMALL_PAGE)
            {
                Size = AlignUp(Size, SMALL_PAGE);
                uint64_t Physical = Map.Allocate(Size, RECLAIMABLE, LOW_RESERVE_BASE, LOW_RESERVE_END);
                return Physical ? Physical : High(Size, RECLAIMABLE, What);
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

        // Kept out of the low allocations below; the firmware calls used it already.
        Map.Retype(REAL_MODE_BASE, REAL_MODE_END - REAL_MODE_BASE, LIMINE_MEMMAP_USABLE, RECLAIMABLE);

        Placer Place{Map, Plan};
        Plan.Edid = Place.Low("the EDID");
        Plan.Gdt = Place.Low("the GDT");
        Plan.TerminalCode = Place.Low("the terminal's code", Needs.TerminalSize);
        Map.Retype(LOW_RESERVE_BASE, LOW_RESERVE_END - LOW_RESERVE_BASE, LIMINE_MEMMAP_USABLE, RECLAIMABLE);

        // In the order of time; each lands directly below the one before.
        Place.High(BOOTLOADER_OWN_MEMORY, RECLAIMABLE, "the bootloader's own memory");
        uint64_t FileSize = Needs.ModuleCount ? Needs.Modules[0].Size : 0;
        Plan.KernelFile = Place.High(FileSize ? FileSize : SMALL_PAGE, RECLAIMABLE, "the kernel file");
        Plan.Kernel = Place.High(Needs.KernelSpan, KERNEL, "the kernel");
        Plan.EarlyResponses = Place.High(EARLY_RESPONSES_SIZE, RECLAIMABLE, "the responses");
        for (int i = 1; i < Needs.ModuleCount && i <= MAX_PLANNED_MODULES; i++)
            Plan.Modules[i - 1] = Place.High(Needs.Modules[i].Size ? Needs.Modules[i].Size : SMALL_PAGE, KERNEL, "a module");
        Plan.LateResponses = Place.High(LATE_RESPONSES_SIZE, RECLAIMABLE, "the responses");
        Plan.Stack = Place.High(KERNEL_STACK_SIZE, RECLAIMABLE, "the kernel's stack");
        return Plan;
    }

    void ReleaseFirstCopies(MemoryMapBuilder &Map, const MemoryNeeds &Needs)
    {
        for (int i = 0; i < Needs.ModuleCount; i++)
            Map.Retype(Needs.Modules[i].Base, Needs.Modules[i].Size, KERNEL, LIMINE_MEMMAP_USABLE);
    }

    void ReleaseLoaderImage(MemoryMapBuilder &Map, const MemoryNeeds &Needs)
    {
        Map.Retype(Needs.LoaderImage.Base, Needs.LoaderImage.Size, RECLAIMABLE, LIMINE_MEMMAP_USABLE);
    }

    uint64_t AllocateLoaderPage(MemoryMapBuilder &Map)
    {
        return Map.Allocate(SMALL_PAGE, RECLAIMABLE, ONE_MIB, FOUR_GIB);
    }

    uint64_t AllocateMemmapStorage(MemoryMapBuilder &Map, const LoaderOptions &Options, uint64_t &Size)
    {
        // Room for the entries the options add and for the two pieces the
        // storage and the released image may split off.
        uint64_t Entries = uint64_t(Map.Size()) + 3;
        if (Options.HasMemmapEntries && Options.MemmapEntries + 1 > Entries)
            Entries = Options.MemmapEntries + 1;
        uint64_t Needed = AlignUp(MemmapResponseSize(Entries), SMALL_PAGE);
        Size = Needed > MEMMAP_STORAGE_SIZE ? Needed : MEMMAP_STORAGE_SIZE;
        return Map.Allocate(Size, RECLAIMABLE, ONE_MIB, FOUR_GIB);
    }
}
