#include "MemoryPlan.hpp"
#include "Bytes.hpp"
#include "Responses.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        constexpr uint64_t ONE_MIB = 1ull << 20, FOUR_GIB = 4ull << 30;
        // What the multiboot build's own identity map can be made to reach:
        // one table of 1 GiB entries.
        constexpr uint64_t IDENTITY_END = 512ull << 30;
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

        // Memory held while the pieces below it are placed, free again after.
        constexpr uint64_t HELD = LIMINE_MEMMAP_RESERVED;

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
            uint64_t Low(uint64_t End, const char *What, uint64_t Size = SMALL_PAGE)
            {
                Size = AlignUp(Size, SMALL_PAGE);
                uint64_t Physical = Map.Allocate(Size, RECLAIMABLE, LOW_RESERVE_BASE, End);
                return Physical ? Physical : High(Size, RECLAIMABLE, What);
            }

            void Release(uint64_t Base, uint64_t Size)
            {
                if (Base)
                    Map.Retype(Base, Size, HELD, LIMINE_MEMMAP_USABLE);
            }
        };

        uint64_t Pieces(uint64_t Size) { return Size ? Size : SMALL_PAGE; }

        // Series 4: in the order of time; each lands directly below the one before.
        void PlaceAsSeries4(Placer &Place, const MemoryNeeds &Needs)
        {
            MemoryPlan &Plan = Place.Plan;
            Place.High(BOOTLOADER_OWN_MEMORY, RECLAIMABLE, "the bootloader's own memory");
            Plan.KernelFile = Place.High(Pieces(Needs.ModuleCount ? Needs.Modules[0].Size : 0), RECLAIMABLE, "the kernel file");
            Plan.Kernel = Place.High(Needs.KernelSpan, KERNEL, "the kernel");
            Plan.EarlyResponses = Place.High(EARLY_RESPONSES_SIZE, RECLAIMABLE, "the responses");
            for (int i = 1; i < Needs.ModuleCount && i <= MAX_PLANNED_MODULES; i++)
                Plan.Modules[i - 1] = Place.High(Pieces(Needs.Modules[i].Size), KERNEL, "a module");
        }

        // A later series: the pieces below its top reserve, which is held
        // meanwhile and then left to what comes after.
        void PlaceAsLaterSeries(Placer &Place, const MemoryNeeds &Needs, const BiosLayout &L)
        {
            MemoryPlan &Plan = Place.Plan;
            bool Revision0 = Needs.Revision == 0;
            uint64_t Reserve = Place.High(L.TopReserve, HELD, "the bootloader's own memory");
            uint64_t FileSize = AlignUp(Pieces(Needs.ModuleCount ? Needs.Modules[0].Size : 0), SMALL_PAGE);
            Plan.KernelFile = Place.High(FileSize + L.KernelFileExtra, RECLAIMABLE, "the kernel file");
            Plan.Kernel = Place.High(Needs.KernelSpan, KERNEL, "the kernel");
            Plan.EarlyResponses = Place.High(L.Responses, RECLAIMABLE, "the responses");
            uint64_t Gap = Place.High(L.ResponsesGap, HELD, "the responses");
            Place.High(L.PageBelowGap, RECLAIMABLE, "the responses");
            // Above 4 GiB when there is memory there (as far as the loader
            // reaches it).
            bool Above = false;
            for (int i = 0; L.ModulesAboveFourGiB && Needs.ModuleCount > 1 && i < Place.Map.Size(); i++)
                if (Place.Map[i].Type == LIMINE_MEMMAP_USABLE && Place.Map[i].End() > FOUR_GIB && Place.Map[i].Base < IDENTITY_END)
                    Above = true;
            for (int i = 1; i < Needs.ModuleCount && i <= MAX_PLANNED_MODULES; i++)
            {
                uint64_t Size = Pieces(Needs.Modules[i].Size);
                uint64_t At = Above ? Place.Map.Allocate(Size, KERNEL, FOUR_GIB, IDENTITY_END) : 0;
                Plan.Modules[i - 1] = At ? At : Place.High(Size, KERNEL, "a module");
            }
            uint64_t Below = L.BelowModules[Revision0 ? 0 : 1];
            Place.High(Below, RECLAIMABLE, "the responses");
            uint64_t Run = 0;
            if (Above)
            {
                Run = Place.High(L.HighModulesRun - Below, HELD, "the responses");
                Place.High(L.HighModulesBlock, RECLAIMABLE, "the responses");
            }
            Place.Release(Run, L.HighModulesRun - Below);
            Place.Release(Gap, L.ResponsesGap);
            Place.Release(Reserve, L.TopReserve);
            if (Reserve)
            {
                Plan.TopEnd = Reserve + L.TopReserve;
                Plan.TopBlock = Reserve + L.Hole[Revision0 ? 0 : 1][Above ? 1 : 0];
            }
        }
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
        uint64_t LowEnd = Needs.Layout ? Needs.Layout->LowReserveEnd : LOW_RESERVE_END;
        Plan.Edid = Place.Low(LowEnd, "the EDID");
        Plan.Gdt = Place.Low(LowEnd, "the GDT");
        Plan.TerminalCode = Place.Low(LowEnd, "the terminal's code", Needs.TerminalSize);
        Map.Retype(LOW_RESERVE_BASE, LowEnd - LOW_RESERVE_BASE, LIMINE_MEMMAP_USABLE, RECLAIMABLE);

        if (Needs.Layout)
            PlaceAsLaterSeries(Place, Needs, *Needs.Layout);
        else
            PlaceAsSeries4(Place, Needs);
        Plan.LateResponses = Place.High(LATE_RESPONSES_SIZE, RECLAIMABLE, "the responses");
        Plan.Stack = Place.High(KERNEL_STACK_SIZE, RECLAIMABLE, "the kernel's stack");
        return Plan;
    }

    void SealTopBlock(MemoryMapBuilder &Map, const MemoryPlan &Plan)
    {
        if (Plan.TopEnd > Plan.TopBlock)
            Map.Retype(Plan.TopBlock, Plan.TopEnd - Plan.TopBlock, LIMINE_MEMMAP_USABLE, RECLAIMABLE);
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
