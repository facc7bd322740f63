// The loader's memory map, built the way the loader builds it: a firmware
// (multiboot) map of any entries in any order, cleaned up, then carved by
// the loader's own image, the modules and the framebuffer, then the
// loader's plan for what it hands over and its page-table pages. The map handed over must keep every guarantee of the boot
// protocol, hold no zero-length entry, never call usable what the firmware
// did not, and show each of the loader's regions with its type.
#include <algorithm>
#include <iterator>
#include <cstring>
#include <vector>

#include "AddressSpace.hpp"
#include "FuzzCheck.hpp"
#include "MemoryMap.hpp"
#include "MemoryPlan.hpp"
#include "Multiboot.hpp"
#include <boot/protocols/limine.hpp>

using namespace Loader;

namespace
{
    constexpr uint64_t ONE_MIB = 1ULL << 20;
    constexpr uint64_t USABLE = LIMINE_MEMMAP_USABLE;
    constexpr uint64_t RECLAIMABLE = LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
    constexpr uint64_t KERNEL = LIMINE_MEMMAP_KERNEL_AND_MODULES;
    constexpr uint64_t FRAMEBUFFER = LIMINE_MEMMAP_FRAMEBUFFER;

    struct Region
    {
        uint64_t Base, End, Type;
    };

    // Whether [Base, End) lies wholly inside one entry of Type.
    bool Inside(const MemoryMapBuilder &Map, uint64_t Base, uint64_t End, uint64_t Type)
    {
        for (int i = 0; i < Map.Size(); i++)
            if (Map[i].Type == Type && Map[i].Base <= Base && End <= Map[i].End())
                return true;
        return false;
    }

    // Whether every page of [Base, End) lies in some entry of Type.
    bool Covered(const MemoryMapBuilder &Map, uint64_t Base, uint64_t End, uint64_t Type)
    {
        for (uint64_t Page = Base; Page < End; Page += SMALL_PAGE)
            if (!Inside(Map, Page, Page + SMALL_PAGE, Type))
                return false;
        return true;
    }

    bool Overlap(const MapEntry &A, const MapEntry &B) { return A.Base < B.End() && B.Base < A.End(); }

    // A range the firmware's map gives: a multiboot entry of 24 bytes.
    void PutEntry(std::vector<uint8_t> &Buffer, uint64_t Base, uint64_t Length, uint32_t Type)
    {
        uint8_t Entry[24];
        const uint32_t Size = 20;
        std::memcpy(Entry, &Size, 4);
        std::memcpy(Entry + 4, &Base, 8);
        std::memcpy(Entry + 12, &Length, 8);
        std::memcpy(Entry + 20, &Type, 4);
        Buffer.insert(Buffer.end(), Entry, Entry + 24);
    }

    // Index in the order of strictness: where firmware entries overlap, the
    // lower one keeps the bytes. Usable and reclaimable memory are whole pages.
    int Strictness(uint64_t Type)
    {
        constexpr uint64_t Order[] = {4, 1, 3, 2, FRAMEBUFFER, KERNEL, RECLAIMABLE, USABLE};
        return static_cast<int>(std::find(std::begin(Order), std::end(Order), Type) - std::begin(Order));
    }
    bool WholePages(uint64_t Type) { return Type == USABLE || Type == RECLAIMABLE; }

    // The entry of the map holding Address, or null.
    const MapEntry *At(const MemoryMapBuilder &Map, uint64_t Address)
    {
        for (int i = 0; i < Map.Size(); i++)
            if (Map[i].Base <= Address && Address < Map[i].End())
                return &Map[i];
        return nullptr;
    }

    // The normalised map against the firmware's entries (Raw): it holds no
    // memory the firmware did not name with the same type, no byte twice,
    // usable and reclaimable memory in whole pages, and where the firmware
    // named a byte twice, it never keeps the less strict type.
    void CheckNormalized(const std::vector<MapEntry> &Raw, const MemoryMapBuilder &Map, bool Left)
    {
        FUZZ_CHECK(Left == (Map.Size() > 0), "Normalize says %d with %d entries", Left, Map.Size());
        for (int i = 0; i < Map.Size(); i++)
        {
            const MapEntry &E = Map[i];
            const auto Base = static_cast<unsigned long long>(E.Base), Length = static_cast<unsigned long long>(E.Length);
            FUZZ_CHECK(E.Length != 0, "normalised entry %d at %#llx is empty", i, Base);
            if (WholePages(E.Type))
                FUZZ_CHECK(E.Base % SMALL_PAGE == 0 && E.Length % SMALL_PAGE == 0 && (E.Type != USABLE || E.Base >= SMALL_PAGE),
                           "normalised entry %d (%#llx, %#llx) of type %llu is not whole pages", i, Base, Length,
                           static_cast<unsigned long long>(E.Type));
            for (int j = i + 1; j < Map.Size(); j++)
                FUZZ_CHECK(!Overlap(E, Map[j]), "normalised entries %d (%#llx, %#llx) and %d (%#llx, %#llx) overlap", i, Base,
                           Length, j, static_cast<unsigned long long>(Map[j].Base), static_cast<unsigned long long>(Map[j].Length));
            for (uint64_t Point : {E.Base, E.End() - 1})
            {
                bool Named = false;
                for (const MapEntry &F : Raw)
                    Named |= F.Type == E.Type && F.Base <= Point && Point < F.End();
                FUZZ_CHECK(Named, "normalised entry %d (%#llx, %#llx) of type %llu holds %#llx, which the firmware did not name so", i,
                           Base, Length, static_cast<unsigned long long>(E.Type), static_cast<unsigned long long>(Point));
            }
        }
        for (const MapEntry &F : Raw)
            for (uint64_t Point : {F.Base, F.End() - 1})
            {
                int Strictest = Strictness(USABLE) + 1;
                uint64_t Type = 0;
                for (const MapEntry &G : Raw)
                    if (G.Base <= Point && Point < G.End() && Strictness(G.Type) < Strictest)
                        Strictest = Strictness(G.Type), Type = G.Type;
                const MapEntry *Got = At(Map, Point);
                const auto P = static_cast<unsigned long long>(Point);
                if (!WholePages(Type))
                    FUZZ_CHECK(Got && Got->Type == Type, "%#llx is type %lld, the strictest the firmware gave it is %llu", P,
                               Got ? static_cast<long long>(Got->Type) : -1LL, static_cast<unsigned long long>(Type));
                else
                    FUZZ_CHECK(!Got || Strictness(Got->Type) <= Strictest, "%#llx is type %llu, less strict than the firmware's %llu", P,
                               static_cast<unsigned long long>(Got->Type), static_cast<unsigned long long>(Type));
            }
    }

    uint64_t FuzzAddress(FuzzedDataProvider &In)
    {
        switch (In.ConsumeIntegralInRange<int>(0, 5))
        {
        case 0:
            return In.ConsumeIntegral<uint64_t>();
        case 1:
            return ~0ULL - In.ConsumeIntegralInRange<uint64_t>(0, 2 * SMALL_PAGE);
        default:
            return In.ConsumeIntegralInRange<uint64_t>(0, 8ULL << 30);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    FuzzedDataProvider In(Data, Size);
    static MemoryMapBuilder Map; // 30 KiB: too large for the stack of a fuzz run
    Map = MemoryMapBuilder();

    // The firmware's map: entries made from the input, or now and then the
    // raw bytes (malformed sizes, a truncated tail).
    std::vector<uint8_t> Firmware;
    if (In.ConsumeIntegralInRange<int>(0, 7) == 0)
        Firmware = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 512));
    else
    {
        const int Entries = In.ConsumeIntegralInRange<int>(1, 24);
        for (int i = 0; i < Entries; i++)
        {
            const uint64_t Base = FuzzAddress(In);
            const uint64_t Length = In.ConsumeBool() ? In.ConsumeIntegral<uint64_t>() >> In.ConsumeIntegralInRange<int>(0, 63)
                                                     : In.ConsumeIntegralInRange<uint64_t>(0, 1ULL << 32);
            PutEntry(Firmware, Base, Length, In.ConsumeIntegralInRange<uint32_t>(0, 6));
        }
    }
    if (!ReadMultibootMap(Firmware.data(), static_cast<uint32_t>(Firmware.size()), Map))
        return 0; // the loader refuses an empty map
    // Now and then entries of every protocol type, as a UEFI map gives
    // them: only the normalisation is checked on those.
    const bool AnyType = In.ConsumeIntegralInRange<int>(0, 3) == 0;
    if (AnyType)
        for (int i = In.ConsumeIntegralInRange<int>(1, 8); i > 0; i--)
        {
            const uint64_t Base = FuzzAddress(In);
            Map.AddFirmware(Base, In.ConsumeIntegralInRange<uint64_t>(0, 1ULL << 24), In.ConsumeIntegralInRange<uint64_t>(0, 7));
        }
    std::vector<MapEntry> Raw;
    for (int i = 0; i < Map.Size(); i++)
        Raw.push_back(Map[i]);
    // What the firmware said, page-widened for what is not usable: the
    // final map may call usable only what lies in the first and in none of
    // the second.
    std::vector<MapEntry> FirmwareUsable, FirmwareOther;
    for (int i = 0; i < Map.Size(); i++)
        (Map[i].Type == USABLE ? FirmwareUsable : FirmwareOther).push_back(Map[i]);
    // Usable ranges that touch are one range to the loader: keep their union.
    std::sort(FirmwareUsable.begin(), FirmwareUsable.end(), [](const MapEntry &A, const MapEntry &B) { return A.Base < B.Base; });
    std::vector<MapEntry> Union;
    for (const MapEntry &F : FirmwareUsable)
        if (!Union.empty() && F.Base <= Union.back().End())
            Union.back().Length = std::max(Union.back().End(), F.End()) - Union.back().Base;
        else
            Union.push_back(F);
    FirmwareUsable = Union;
    const bool Left = Map.Normalize();
    if (Map.Full())
        return 0;
    CheckNormalized(Raw, Map, Left);
    if (AnyType)
        return 0;

    // The loader's image and the modules lie in usable memory above 1 MiB
    // where QEMU put them, none over another; a map that does not hold them
    // is not one this loader meets. The framebuffer may lie anywhere else.
    std::vector<Placed> Loaded;
    std::vector<Region> Regions;
    auto Apart = [&](uint64_t Start, uint64_t End) {
        for (const Region &R : Regions)
            if (Start < R.End && R.Base < End)
                return false;
        return true;
    };
    auto Clear = [&](uint64_t Start, uint64_t End) { return Apart(Start, End) && Inside(Map, Start, End, USABLE); };
    const Placed Image{In.ConsumeIntegralInRange<uint64_t>(ONE_MIB, 1ULL << 30), In.ConsumeIntegralInRange<uint64_t>(1, 1ULL << 20)};
    if (!Clear(AlignDown(Image.Base, SMALL_PAGE), AlignUp(Image.Base + Image.Size, SMALL_PAGE)))
        return -1;
    Regions.push_back({AlignDown(Image.Base, SMALL_PAGE), AlignUp(Image.Base + Image.Size, SMALL_PAGE), RECLAIMABLE});
    const int Modules = In.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < Modules; i++)
    {
        const Placed M{In.ConsumeIntegralInRange<uint64_t>(ONE_MIB, 1ULL << 30), In.ConsumeIntegralInRange<uint64_t>(1, 4ULL << 20)};
        const uint64_t Start = AlignDown(M.Base, SMALL_PAGE), End = AlignUp(M.Base + M.Size, SMALL_PAGE);
        if (!Clear(Start, End))
            return -1;
        Loaded.push_back(M);
        // Every first copy is given back once copied out, and is free
        // memory from then on.
        Regions.push_back({Start, End, USABLE});
    }
    Placed Framebuffer{0, 0};
    if (In.ConsumeBool())
    {
        Framebuffer = {In.ConsumeIntegralInRange<uint64_t>(0, 8ULL << 30), In.ConsumeIntegralInRange<uint64_t>(1, 16ULL << 20)};
        if (!Apart(AlignDown(Framebuffer.Base, SMALL_PAGE), AlignUp(Framebuffer.Base + Framebuffer.Size, SMALL_PAGE)))
            return -1;
        Regions.push_back({AlignDown(Framebuffer.Base, SMALL_PAGE), AlignUp(Framebuffer.Base + Framebuffer.Size, SMALL_PAGE),
                           FRAMEBUFFER});
    }
    const uint64_t KernelSpan = In.ConsumeIntegralInRange<uint64_t>(1, 64) * SMALL_PAGE;
    const MemoryNeeds Needs{Image, Loaded.data(), static_cast<int>(Loaded.size()), Framebuffer, KernelSpan};

    const MemoryPlan Plan = PlanMemory(Map, Needs);
    if (Plan.Missing || Map.Full())
        return 0; // the loader refuses: too little memory, or a map past its capacity
    ReleaseFirstCopies(Map, Needs);
    const uint64_t FileSize = Loaded.empty() ? SMALL_PAGE : Loaded[0].Size;
    std::vector<Region> Planned = {Region{Plan.Edid, Plan.Edid + SMALL_PAGE, RECLAIMABLE},
                                   Region{Plan.Gdt, Plan.Gdt + SMALL_PAGE, RECLAIMABLE},
                                   Region{Plan.TerminalCode, Plan.TerminalCode + SMALL_PAGE, RECLAIMABLE},
                                   Region{Plan.KernelFile, Plan.KernelFile + AlignUp(FileSize, SMALL_PAGE), RECLAIMABLE},
                                   Region{Plan.Kernel, Plan.Kernel + KernelSpan, KERNEL},
                                   Region{Plan.EarlyResponses, Plan.EarlyResponses + EARLY_RESPONSES_SIZE, RECLAIMABLE},
                                   Region{Plan.LateResponses, Plan.LateResponses + LATE_RESPONSES_SIZE, RECLAIMABLE},
                                   Region{Plan.Stack, Plan.Stack + KERNEL_STACK_SIZE, RECLAIMABLE}};
    for (size_t i = 1; i < Loaded.size(); i++)
        Planned.push_back({Plan.Modules[i - 1], Plan.Modules[i - 1] + AlignUp(Loaded[i].Size, SMALL_PAGE), KERNEL});
    for (const Region &R : Planned)
    {
        FUZZ_CHECK(R.Base % SMALL_PAGE == 0 && R.Base >= SMALL_PAGE && R.End <= LOW_MEMORY_END,
                   "the plan placed a region at %#llx", static_cast<unsigned long long>(R.Base));
        Regions.push_back(R);
    }

    // The page tables' pages, one by one: each the highest free page
    // between 1 MiB and 4 GiB.
    const int Pages = In.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < Pages; i++)
    {
        uint64_t Best = 0;
        for (int j = 0; j < Map.Size(); j++)
        {
            const MapEntry &E = Map[j];
            if (E.Type != USABLE)
                continue;
            const uint64_t Low = std::max(E.Base, ONE_MIB);
            const uint64_t High = AlignDown(std::min(E.End(), LOW_MEMORY_END), SMALL_PAGE);
            if (High > Low && High - Low >= SMALL_PAGE)
                Best = std::max(Best, High - SMALL_PAGE);
        }
        const uint64_t Got = AllocateLoaderPage(Map);
        if (Map.Full())
            return 0;
        FUZZ_CHECK(Got == Best, "a page-table page at %#llx, the highest free page is %#llx",
                   static_cast<unsigned long long>(Got), static_cast<unsigned long long>(Best));
        if (!Got)
            break;
        // A first copy given back is free memory, so the page may come
        // from one: that page is no longer expected to be usable.
        for (size_t r = 0; r < Regions.size(); r++)
            if (Regions[r].Type == USABLE && Regions[r].Base <= Got && Got < Regions[r].End)
            {
                const Region Above{Got + SMALL_PAGE, Regions[r].End, USABLE};
                Regions[r].End = Got;
                if (Above.Base < Above.End)
                    Regions.push_back(Above);
            }
        Regions.push_back({Got, Got + SMALL_PAGE, RECLAIMABLE});
    }
    // At the hand-over the loader's image is free memory.
    ReleaseLoaderImage(Map, Needs);
    Regions[0].Type = USABLE;
    if (In.ConsumeBool())
    {
        // The entries some loader options add in the largest gap.
        const int Count = In.ConsumeIntegralInRange<int>(1, 64);
        Map.AddFiller(Count, In.ConsumeBool() ? 9 : 1, LOW_MEMORY_END, 0x1000, 0x100);
    }
    if (Map.Full())
        return 0;

    for (int i = 0; i < Map.Size(); i++)
    {
        const MapEntry &E = Map[i];
        // The low reserve is the loader's, whatever it holds.
        FUZZ_CHECK(E.Type != USABLE || E.End() <= LOW_RESERVE_BASE || E.Base >= LOW_RESERVE_END,
                   "entry %d leaves the low reserve usable", i);
        const auto Base = static_cast<unsigned long long>(E.Base), Length = static_cast<unsigned long long>(E.Length);
        FUZZ_CHECK(E.Length != 0, "entry %d at %#llx has no length", i, Base);
        FUZZ_CHECK(E.Length <= ~0ULL - E.Base, "entry %d at %#llx of %#llx bytes wraps", i, Base, Length);
        FUZZ_CHECK(i == 0 || Map[i - 1].Base <= E.Base, "entry %d at %#llx is out of order", i, Base);
        if (E.Type != USABLE && E.Type != RECLAIMABLE)
            continue;
        FUZZ_CHECK(E.Base % SMALL_PAGE == 0 && E.Length % SMALL_PAGE == 0, "entry %d (%#llx, %#llx) of type %llu is not page-aligned", i,
                   Base, Length, static_cast<unsigned long long>(E.Type));
        FUZZ_CHECK(E.Type != USABLE || E.Base >= SMALL_PAGE, "entry %d makes page 0 usable", i);
        for (int j = 0; j < Map.Size(); j++)
            FUZZ_CHECK(j == i || !Overlap(E, Map[j]), "entry %d (%#llx, %#llx) of type %llu overlaps entry %d (%#llx, %#llx) of type %llu", i,
                       Base, Length, static_cast<unsigned long long>(E.Type), j, static_cast<unsigned long long>(Map[j].Base),
                       static_cast<unsigned long long>(Map[j].Length), static_cast<unsigned long long>(Map[j].Type));
        if (E.Type != USABLE)
            continue;
        bool FromFirmware = false;
        for (const MapEntry &F : FirmwareUsable)
            FromFirmware |= F.Base <= E.Base && E.End() <= F.End();
        FUZZ_CHECK(FromFirmware, "usable entry %d (%#llx, %#llx) is not usable in the firmware's map", i, Base, Length);
        for (const MapEntry &F : FirmwareOther)
        {
            const MapEntry Widened{AlignDown(F.Base, SMALL_PAGE), AlignUp(F.End(), SMALL_PAGE) - AlignDown(F.Base, SMALL_PAGE), F.Type};
            FUZZ_CHECK(!Overlap(E, Widened), "usable entry %d (%#llx, %#llx) overlaps the firmware's (%#llx, %#llx) of type %llu", i,
                       Base, Length, static_cast<unsigned long long>(F.Base), static_cast<unsigned long long>(F.Length),
                       static_cast<unsigned long long>(F.Type));
        }
    }
    for (const Region &R : Regions)
        FUZZ_CHECK(Covered(Map, R.Base, R.End, R.Type), "the loader's region (%#llx, %#llx) is not all of type %llu",
                   static_cast<unsigned long long>(R.Base), static_cast<unsigned long long>(R.End),
                   static_cast<unsigned long long>(R.Type));
    return 0;
}
