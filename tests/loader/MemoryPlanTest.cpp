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
    constexpr uint64_t FILE_SIZE = 178888; // the probe the reference bootloader loaded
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
        ReleaseFirstCopy(B.Map, Wants);
        TablePages Pages{&B.Map, {}};
        PageTableBuilder T({&TablePages::Allocate, &TablePages::Access, &Pages});
        ASSERT_TRUE(BuildAddressSpace(T, B.Map, Kernel(), B.Plan.Kernel, {true, false}));
        for (const auto &Page : Pages.Pages)
            B.Tables.push_back(Page.first);
    }

    uint64_t Usable(const MemoryMapBuilder &Map)
    {
        uint64_t Total = 0;
        for (const MapEntry &E : Entries(Map))
            Total += E.Type == USABLE ? E.Length : 0;
        return Total;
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
        EXPECT_EQ(TypeHolding(M, Modules[1].Base, Modules[1].Size), int64_t(KERNEL)) << Map;
        EXPECT_EQ(TypeHolding(M, Modules[0].Base, 0x1000), int64_t(USABLE)) << "the first copy is free again\n" << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.Responses, RESPONSE_ARENA_SIZE), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.Stack, KERNEL_STACK_SIZE), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.Gdt, 0x1000), int64_t(RECLAIMABLE)) << Map;
        EXPECT_EQ(TypeHolding(M, B.Plan.Edid, 0x1000), int64_t(RECLAIMABLE)) << Map;
        for (uint64_t Table : B.Tables)
            EXPECT_EQ(TypeHolding(M, Table, 0x1000), int64_t(RECLAIMABLE)) << std::hex << Table << "\n" << Map;
        EXPECT_EQ(TypeHolding(M, 0xfd000000, 1280 * 800 * 4), int64_t(FRAMEBUFFER)) << Map;
    }

    struct Size
    {
        uint64_t Ram, ReferenceUsable;
    };

    // What the reference bootloader left usable with the same probe.
    class LoaderMemoryPlanAtSize : public testing::TestWithParam<Size>
    {
    };

    TEST_P(LoaderMemoryPlanAtSize, UsableAsReference)
    {
        for (uint64_t LoaderImage : {0x3e000ull, 0x49000ull, 0x80000ull})
        {
            Boot B;
            BootLoader(QemuFirmwareEntries(GetParam().Ram), Needs(LoaderImage), B);
            ExpectSound(B);
            int64_t Off = int64_t(Usable(B.Map)) - int64_t(GetParam().ReferenceUsable);
            EXPECT_LE(Off < 0 ? -Off : Off, 64 * 1024) << std::hex << "usable " << Usable(B.Map) << "\n"
                                                        << Show(Entries(B.Map));
            // The low reserve and one block near the top of low RAM.
            EXPECT_EQ(TypeHolding(B.Map, 0x1000, 0x51000), int64_t(RECLAIMABLE));
            uint64_t LowTop = GetParam().Ram >= 0xe0000000 ? 3 * GiB : GetParam().Ram;
            EXPECT_GT(B.Plan.KernelFile, LowTop - 8 * MiB);
            EXPECT_GT(B.Plan.Kernel, LowTop - 8 * MiB);
        }
    }

    INSTANTIATE_TEST_SUITE_P(Qemu, LoaderMemoryPlanAtSize,
                             testing::Values(Size{128 * MiB, 0x791f000}, Size{256 * MiB, 0xf91f000},
                                             Size{GiB, 0x3f92f000}, Size{4 * GiB, 0xff91d000}),
                             [](const testing::TestParamInfo<Size> &I) {
                                 return std::to_string(I.param.Ram / MiB) + "MiB";
                             });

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
}
