#include "AddressSpace.hpp"
#include "MapChecks.hpp"
#include "MemoryPlan.hpp"
#include "Multiboot.hpp"
#include "QemuFirmwareMap.hpp"
#include <gtest/gtest.h>
#include <random>
#include <unordered_map>

using namespace Loader;

namespace
{
    constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    constexpr uint64_t BASE = 0xffffffff80000000;
    constexpr uint64_t FILE_SIZE = 178888; // the earlier probe the reference bootloader loaded
    constexpr uint64_t KERNEL_SPAN = 0x12000;

    // Where QEMU's multiboot start puts the loader and, right after it, its
    // two modules.
    Placed Modules[2];
    MemoryNeeds Needs(uint64_t LoaderImageSize = 0x49000)
    {
        Modules[0] = {0x100000 + LoaderImageSize, FILE_SIZE};
        Modules[1] = {AlignUp(Modules[0].Base + FILE_SIZE, 0x1000), 60};
        return {{0x100000, LoaderImageSize}, Modules, 2, {0xfd000000, 1280 * 800 * 4}, KERNEL_SPAN};
    }

    KernelLayout Kernel()
    {
        KernelLayout K{};
        K.Segments[0] = {BASE, KERNEL_SPAN, 0x1000, 0x1000, ELF_SEGMENT_EXECUTE | ELF_SEGMENT_WRITE | 4, 0};
        K.SegmentCount = 1;
        K.VirtualBase = BASE;
        K.VirtualEnd = BASE + KERNEL_SPAN;
        return K;
    }

    // Table pages taken from the map as the loader takes them, kept apart.
    struct TablePages
    {
        MemoryMapBuilder *Map;
        std::unordered_map<uint64_t, std::vector<uint8_t>> Pages;

        static uint64_t Allocate(void *Context)
        {
            auto *Self = static_cast<TablePages *>(Context);
            uint64_t Physical = AllocateLoaderPage(*Self->Map);
            if (Physical)
                Self->Pages[Physical].assign(4096, 0);
            return Physical;
        }
        static void *Access(void *Context, uint64_t Physical)
        {
            return static_cast<TablePages *>(Context)->Pages.at(Physical).data();
        }
    };

    struct Boot
    {
        MemoryMapBuilder Map;
        MemoryPlan Plan;
        std::vector<uint64_t> Tables;
        uint64_t MemmapStorage;
    };

    // The loader's steps, from the firmware's map in the order given to the
    // finished address space.
    void BootLoader(const std::vector<MapEntry> &Firmware, const MemoryNeeds &Wants, Boot &B)
    {
        std::vector<uint8_t> Buffer;
        for (const MapEntry &E : Firmware)
        {
            std::vector<uint8_t> One = MultibootMap({{20, E.Base, E.Length, uint32_t(E.Type)}});
            Buffer.insert(Buffer.end(), One.begin(), One.end());
        }
        ASSERT_EQ(ReadMultibootMap(Buffer.data(), uint32_t(Buffer.size()), B.Map), int(Firmware.size()));
        B.Map.Normalize();
        B.Plan = PlanMemory(B.Map, Wants);
        ASSERT_EQ(B.Plan.Missing, nullptr);
        ReleaseFirstCopies(B.Map, Wants);
        TablePages Pages{&B.Map, {}};
        PageTableBuilder T({&TablePages::Allocate, &TablePages::Access, &Pages});
        ASSERT_TRUE(BuildAddressSpace(T, B.Map, Kernel(), B.Plan.Kernel, {true, false}));
        for (const auto &Page : Pages.Pages)
            B.Tables.push_back(Page.first);
        uint64_t StorageSize;
        B.MemmapStorage = AllocateMemmapStorage(B.Map, LoaderOptions{}, StorageSize);
        ASSERT_NE(B.MemmapStorage, 0u);
        SealTopBlock(B.Map, B.Plan);
        ReleaseLoaderImage(B.Map, Wants);
    }

    // The type of the one entry holding all of [Base, Base + Size), or -1.
    int64_t TypeHolding(const MemoryMapBuilder &Map, uint64_t Base, uint64_t Size)
    {
        for (const MapEntry &E : Entries(Map))
            if (Base >= E.Base && Base + Size <= E.End())
                return int64_t(E.Type);
        return -1;
    }

    // Everything placed lies where it belongs and the map keeps its promises.
    void ExpectSound(const Boot &B)
    {
        ExpectProtocolShape(B.Map);
        const MemoryMapBuilder &M = B.Map;
        std::string Map = Show(Entries(M));
        EXPECT_EQ(TypeHolding(M, B.Plan.Kernel, KERNEL_SPAN), int64_t(KERNEL)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.KernelFile, FILE_SIZE), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.Modules[0], Modules[1].Size), int64_t(KERNEL)) << Map;
        for (const Placed &First : Modules)
            EXPECT_EQ(TypeHolding(M, First.Base, First.Size), int64_t(USABLE)) << "the first copy is free again\n" << Map;
        EXPECT_EQ(TypeHolding(M, 0x100000, 0x1000), int64_t(USABLE)) << "nothing of the loader above 1 MiB\n" << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.EarlyResponses, EARLY_RESPONSES_SIZE), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.LateResponses, LATE_RESPONSES_SIZE), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.MemmapStorage, MEMMAP_STORAGE_SIZE), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.TerminalCode, 0x1000), int64_t(RECLAIMABLE)) << Map;
        EXPECT_LT(B.Plan.TerminalCode, LOW_RESERVE_END) << "the terminal's code outlives the loader's image";
        EXPECT_EQ(TypeHolding(M, B.Plan.Stack, KERNEL_STACK_SIZE), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.Gdt, 0x1000), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.Edid, 0x1000), int64_t(RECLAIMABLE)) << Map;
        for (uint64_t Table : B.Tables)
            EXPECT_EQ(TypeHolding(M, Table, 0x1000), int64_t(RECLAIMABLE)) << std::hex << Table << "\n" << Map;
        EXPECT_EQ(TypeHolding(M, 0xfd000000, 1280 * 800 * 4), int64_t(FRAMEBUFFER)) << Map;
    }

    // The memory map a Limine 4.x bootloader handed the earlier probe (file
    // 178888 bytes, image 0x12000, the 60-byte module) under SeaBIOS: every
    // entry, from its reports. At 1G its top block was one 64 KiB step
    // smaller than the 0x571000 it is at the other sizes; that entry and the
    // ones below it are given as they are with the common size.
    struct ReferenceMap
    {
        uint64_t Ram;
        std::vector<MapEntry> Entries;
    };

    std::vector<MapEntry> LowEntries()
    {
        return {{0x1000, 0x51000, RECLAIMABLE}, {0x52000, 0x4d000, USABLE}, {0x9fc00, 0x400, RESERVED},
                {0xf0000, 0x10000, RESERVED}};
    }

    ReferenceMap Reference(uint64_t Ram, std::vector<MapEntry> Top, std::vector<MapEntry> High)
    {
        std::vector<MapEntry> E = LowEntries();
        E.insert(E.end(), Top.begin(), Top.end());
        E.push_back({0xfd000000, 0x3e8000, FRAMEBUFFER});
        E.push_back({0xfffc0000, 0x40000, RESERVED});
        E.insert(E.end(), High.begin(), High.end());
        E.push_back({0xfd00000000, 0x300000000, RESERVED});
        return {Ram, E};
    }

    class LoaderMemoryPlanAtSize : public testing::TestWithParam<ReferenceMap>
    {
    };

    TEST_P(LoaderMemoryPlanAtSize, MapAsReference)
    {
        // However large the loader's own image: none of it stays.
        for (uint64_t LoaderImage : {0x3e000ull, 0x4a000ull, 0x80000ull})
        {
            Boot B;
            BootLoader(QemuFirmwareEntries(GetParam().Ram), Needs(LoaderImage), B);
            ExpectSound(B);
            std::vector<MapEntry> Got = Entries(B.Map);
            EXPECT_TRUE(Same(Got, GetParam().Entries)) << std::hex << "loader image " << LoaderImage << "\nmade:\n"
                                                       << Show(Got) << "wanted:\n"
                                                       << Show(GetParam().Entries);
        }
    }

    // Two modules here (the kernel file and the 60-byte one), as in the
    // reference configuration.
    INSTANTIATE_TEST_SUITE_P(
        Qemu, LoaderMemoryPlanAtSize,
        testing::Values(Reference(128 * MiB,
                                  {{0x100000, 0x78d2000, USABLE}, {0x79d2000, 0x4e000, RECLAIMABLE}, {0x7a20000, 0x1000, KERNEL},
                                   {0x7a21000, 0x10000, RECLAIMABLE}, {0x7a31000, 0x12000, KERNEL},
                                   {0x7a43000, 0x59d000, RECLAIMABLE}, {0x7fe0000, 0x20000, RESERVED}},
                                  {}),
                        Reference(256 * MiB,
                                  {{0x100000, 0xf8d2000, USABLE}, {0xf9d2000, 0x4e000, RECLAIMABLE}, {0xfa20000, 0x1000, KERNEL},
                                   {0xfa21000, 0x10000, RECLAIMABLE}, {0xfa31000, 0x12000, KERNEL},
                                   {0xfa43000, 0x59d000, RECLAIMABLE}, {0xffe0000, 0x20000, RESERVED}},
                                  {}),
                        // 1G: the report has 0x3f8e2000 usable from 1 MiB and
                        // everything up to the top block 64 KiB higher.
                        Reference(GiB,
                                  {{0x100000, 0x3f8d2000, USABLE}, {0x3f9d2000, 0x4e000, RECLAIMABLE}, {0x3fa20000, 0x1000, KERNEL},
                                   {0x3fa21000, 0x10000, RECLAIMABLE}, {0x3fa31000, 0x12000, KERNEL},
                                   {0x3fa43000, 0x59d000, RECLAIMABLE}, {0x3ffe0000, 0x20000, RESERVED}},
                                  {}),
                        Reference(4 * GiB,
                                  {{0x100000, 0xbf8d0000, USABLE}, {0xbf9d0000, 0x50000, RECLAIMABLE}, {0xbfa20000, 0x1000, KERNEL},
                                   {0xbfa21000, 0x10000, RECLAIMABLE}, {0xbfa31000, 0x12000, KERNEL},
                                   {0xbfa43000, 0x59d000, RECLAIMABLE}, {0xbffe0000, 0x20000, RESERVED}},
                                  {{4 * GiB, GiB, USABLE}})),
        [](const testing::TestParamInfo<ReferenceMap> &I) { return std::to_string(I.param.Ram / MiB) + "MiB"; });

    // The firmware may list its map in any order: the same map results.
    TEST(LoaderMemoryPlan, AnyFirmwareOrderGivesOneMap)
    {
        std::mt19937_64 Random(2024);
        for (uint64_t Ram : {128 * MiB, 4 * GiB})
        {
            std::vector<MapEntry> Firmware = QemuFirmwareEntries(Ram);
            // Odd but legal: a reserved page inside the low reserve, ACPI data
            // inside RAM.
            Firmware.push_back({0x20000, 0x800, 2});
            Firmware.push_back({0x2000000, 0x1000, 3});
            Boot Sorted;
            BootLoader(Firmware, Needs(), Sorted);
            ExpectSound(Sorted);
            for (int Round = 0; Round < 60; Round++)
            {
                std::shuffle(Firmware.begin(), Firmware.end(), Random);
                Boot B;
                BootLoader(Firmware, Needs(), B);
                ExpectSound(B);
                EXPECT_TRUE(Same(Entries(B.Map), Entries(Sorted.Map))) << "given:\n"
                                                                       << Show(Firmware) << "made:\n"
                                                                       << Show(Entries(B.Map));
                if (HasFailure())
                    return;
            }
        }
    }

    TEST(LoaderMemoryPlan, SaysWhatDidNotFit)
    {
        MemoryMapBuilder Map = QemuFirmwareMap(16 * MiB);
        Map.Normalize();
        MemoryNeeds Big = Needs();
        Big.KernelSpan = 64 * MiB;
        MemoryPlan Plan = PlanMemory(Map, Big);
        EXPECT_STREQ(Plan.Missing, "the kernel");
        EXPECT_EQ(Plan.MissingSize, 64 * MiB);
        EXPECT_EQ(Plan.Kernel, 0u);
        EXPECT_NE(Plan.KernelFile, 0u);
        EXPECT_EQ(Plan.Stack, 0u); // nothing after the first miss
    }

    // A later series lays out its pieces as its reports show, top-down from
    // the top of low RAM (0x20000 below the end of RAM under SeaBIOS): the
    // lengths and types of each entry down to the usable run, and where the
    // module lands. The kernel file's block is its pages and 0x6000.
    TEST(LoaderMemoryPlan, LaterSeriesLayOutTheirPieces)
    {
        constexpr uint64_t FILE_BLOCK = 0x2c000 + 0x6000;
        struct Piece
        {
            uint64_t Length, Type;
        };
        struct Case
        {
            uint64_t Series, Ram, Revision;
            std::vector<Piece> TopDown;
            uint64_t Module;
        } Cases[] = {
            {8, 256 * MiB, 0,
             {{0xb8000, RECLAIMABLE}, {0x3000, USABLE}, {FILE_BLOCK, RECLAIMABLE}, {KERNEL_SPAN, KERNEL},
              {0xd000, RECLAIMABLE}, {0x2000, USABLE}, {0x1000, RECLAIMABLE}, {0x1000, KERNEL}, {0x6000, RECLAIMABLE}},
             0xffe0000 - 0xbb000 - FILE_BLOCK - KERNEL_SPAN - 0xd000 - 0x3000 - 0x1000},
            // Revision 2: a larger hole, no block below the module.
            {8, 256 * MiB, 2,
             {{0xa1000, RECLAIMABLE}, {0x1a000, USABLE}, {FILE_BLOCK, RECLAIMABLE}, {KERNEL_SPAN, KERNEL},
              {0xd000, RECLAIMABLE}, {0x2000, USABLE}, {0x1000, RECLAIMABLE}, {0x1000, KERNEL}},
             0xffe0000 - 0xbb000 - FILE_BLOCK - KERNEL_SPAN - 0xd000 - 0x3000 - 0x1000},
            // The module at the top of all memory, a free run and a block below.
            {8, 4 * GiB, 0,
             {{0xba000, RECLAIMABLE}, {0x1000, USABLE}, {FILE_BLOCK, RECLAIMABLE}, {KERNEL_SPAN, KERNEL},
              {0xd000, RECLAIMABLE}, {0x2000, USABLE}, {0x7000, RECLAIMABLE}, {0xfa000, USABLE}, {0x8000, RECLAIMABLE}},
             5 * GiB - 0x1000},
            {7, 4 * GiB, 0,
             {{0xb4000 + FILE_BLOCK, RECLAIMABLE}, {KERNEL_SPAN, KERNEL}, {0xd000, RECLAIMABLE}, {0x2000, USABLE},
              {0x1000, RECLAIMABLE}, {0x100000, USABLE}, {0x8000, RECLAIMABLE}},
             5 * GiB - 0x1000},
            // 5.x keeps the module below 4 GiB at every size.
            {5, 4 * GiB, 0,
             {{0xb6000, RECLAIMABLE}, {0x3e8000, USABLE}, {FILE_BLOCK, RECLAIMABLE}, {KERNEL_SPAN, KERNEL},
              {0xd000, RECLAIMABLE}, {0x2000, USABLE}, {0x1000, RECLAIMABLE}, {0x1000, KERNEL}},
             0xbffe0000 - 0x49e000 - FILE_BLOCK - KERNEL_SPAN - 0xd000 - 0x3000 - 0x1000},
        };
        for (const Case &C : Cases)
        {
            MemoryNeeds Wants = Needs();
            Wants.Layout = SeriesOf(C.Series).Bios;
            Wants.Revision = C.Revision;
            Boot B;
            BootLoader(QemuFirmwareEntries(C.Ram), Wants, B);
            std::vector<MapEntry> Got = Entries(B.Map), Want;
            uint64_t Top = (C.Ram > 3 * GiB ? 3 * GiB : C.Ram) - 0x20000;
            for (const Piece &P : C.TopDown)
            {
                Top -= P.Length;
                Want.insert(Want.begin(), {Top, P.Length, P.Type});
            }
            std::vector<MapEntry> Zone;
            for (const MapEntry &E : Got)
                if (E.Base >= Top && E.End() <= Want.back().End())
                    Zone.push_back(E);
            EXPECT_TRUE(Same(Zone, Want)) << "series " << C.Series << " RAM " << std::hex << C.Ram << "\nmade:\n"
                                          << Show(Got) << "wanted:\n" << Show(Want);
            EXPECT_EQ(B.Plan.Modules[0], C.Module) << std::hex << "series " << C.Series << " RAM " << C.Ram;
            EXPECT_EQ(TypeHolding(B.Map, C.Module, 0x1000), int64_t(KERNEL));
            // Whatever the loader put in the top block lies in it.
            for (uint64_t Table : B.Tables)
                EXPECT_GE(Table, B.Plan.TopBlock);
            EXPECT_GE(B.MemmapStorage, B.Plan.TopBlock);
            EXPECT_GE(B.Plan.Stack, B.Plan.TopBlock);
        }
    }
}
