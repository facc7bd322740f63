#include "MemoryMap.hpp"
#include "Multiboot.hpp"
#include "CaseNames.hpp"
#include "MapChecks.hpp"
#include "QemuFirmwareMap.hpp"
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <ostream>
#include <string>
#include <vector>

using namespace Loader;

namespace
{
    constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

    // QEMU's map at -m 256M on the default CPU, normalised.
    void AddQemuMap(MemoryMapBuilder &Map)
    {
        Map = QemuFirmwareMap();
        Map.Normalize();
    }

    TEST(LoaderMemoryMap, FirmwareTypesBecomeTheProtocolsTypes)
    {
        const std::pair<uint32_t, uint64_t> Cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 1}, {6, 1}, {0xffffffff, 1}};
        for (auto [Multiboot, Protocol] : Cases)
        {
            EXPECT_EQ(TypeFromMultiboot(Multiboot), Protocol) << Multiboot;
        }
    }

    TEST(LoaderMemoryMap, UsableMemoryIsWholePagesAndNeverPageZero)
    {
        MemoryMapBuilder Map;
        AddQemuMap(Map);
        EXPECT_TRUE(Same(Entries(Map), {{0x1000, 0x9e000, USABLE},
                                        {0x9fc00, 0x400, RESERVED},
                                        {0xf0000, 0x10000, RESERVED},
                                        {0x100000, 0xfee0000, USABLE},
                                        {0xffe0000, 0x20000, RESERVED},
                                        {0xfffc0000, 0x40000, RESERVED},
                                        {0xfd00000000, 0x300000000, RESERVED}}))
            << Show(Entries(Map));
    }

    TEST(LoaderMemoryMap, ResolvesOverlapsAndDisorder)
    {
        MemoryMapBuilder Map;
        Map.AddFirmware(0x200000, 0x800, ACPI_RECLAIMABLE);   // inside usable memory, unaligned
        Map.AddFirmware(0x100000, 0x400000, USABLE);
        Map.AddFirmware(0x300000, 0x200000, USABLE);          // overlaps the one above
        Map.AddFirmware(0x1234, 0x1000, USABLE);              // less than a whole page once aligned
        Map.AddFirmware(0x10000, 0, USABLE);                  // empty
        Map.Normalize();
        EXPECT_TRUE(Same(Entries(Map), {{0x100000, 0x100000, USABLE},
                                        {0x200000, 0x800, ACPI_RECLAIMABLE},
                                        {0x201000, 0x2ff000, USABLE}}))
            << Show(Entries(Map));
        ExpectProtocolShape(Map);
    }

    // Several reserved ranges inside one usable one, in every order the
    // firmware might list them: each is cut out, whatever came first.
    TEST(LoaderMemoryMap, ReservedInsideUsableIsCutOut)
    {
        std::vector<MapEntry> Given = {{0x100000, 0xf00000, USABLE},
                                       {0x200000, 0x1000, RESERVED},
                                       {0x400000, 0x1000, ACPI_RECLAIMABLE},
                                       {0x600000, 0x800, RESERVED}};
        const std::vector<MapEntry> Want = {{0x100000, 0x100000, USABLE}, {0x200000, 0x1000, RESERVED},
                                            {0x201000, 0x1ff000, USABLE}, {0x400000, 0x1000, ACPI_RECLAIMABLE},
                                            {0x401000, 0x1ff000, USABLE}, {0x600000, 0x800, RESERVED},
                                            {0x601000, 0x9ff000, USABLE}};
        std::sort(Given.begin(), Given.end(), [](const MapEntry &A, const MapEntry &B) { return A.Base < B.Base; });
        do
        {
            MemoryMapBuilder Map;
            for (const MapEntry &E : Given)
                Map.AddFirmware(E.Base, E.Length, E.Type);
            Map.Normalize();
            EXPECT_TRUE(Same(Entries(Map), Want)) << "given:\n" << Show(Given) << "made:\n" << Show(Entries(Map));
        } while (std::next_permutation(Given.begin(), Given.end(),
                                       [](const MapEntry &A, const MapEntry &B) { return A.Base < B.Base; }));
    }

    struct Overlap
    {
        const char *Name;
        MapEntry Lesser, Stricter;
        std::vector<MapEntry> Want;
    };
    void PrintTo(const Overlap &C, std::ostream *Out) { *Out << C.Name; }

    class MapOverlap : public ::testing::TestWithParam<Overlap>
    {
    };

    // Two firmware entries over the same bytes, in either order: the
    // stricter type keeps them, and against usable or reclaimable memory the
    // whole pages it touches.
    TEST_P(MapOverlap, StricterTypeWins)
    {
        const Overlap &C = GetParam();
        for (bool StricterFirst : {false, true})
        {
            MemoryMapBuilder Map;
            const MapEntry &First = StricterFirst ? C.Stricter : C.Lesser, &Second = StricterFirst ? C.Lesser : C.Stricter;
            Map.AddFirmware(First.Base, First.Length, First.Type);
            Map.AddFirmware(Second.Base, Second.Length, Second.Type);
            ASSERT_TRUE(Map.Normalize());
            EXPECT_TRUE(Same(Entries(Map), C.Want)) << (StricterFirst ? "stricter first\n" : "lesser first\n") << Show(Entries(Map));
            ExpectProtocolShape(Map);
        }
    }

    constexpr uint64_t NVS = 3, BAD = 4;
    // Over [0x100000, 0x104000), an entry across [0x101800, 0x102800).
    constexpr uint64_t L0 = 0x100000, S0 = 0x101800, S1 = 0x102800, L1 = 0x104000;
    std::vector<MapEntry> Bytes(uint64_t Lesser, uint64_t Stricter)
    {
        return {{L0, S0 - L0, Lesser}, {S0, S1 - S0, Stricter}, {S1, L1 - S1, Lesser}};
    }

    INSTANTIATE_TEST_SUITE_P(
        Map, MapOverlap,
        ::testing::Values(
            Overlap{"BadOverReserved", {L0, L1 - L0, RESERVED}, {S0, S1 - S0, BAD}, Bytes(RESERVED, BAD)},
            Overlap{"ReservedOverNvs", {L0, L1 - L0, NVS}, {S0, S1 - S0, RESERVED}, Bytes(NVS, RESERVED)},
            Overlap{"NvsOverAcpi", {L0, L1 - L0, ACPI_RECLAIMABLE}, {S0, S1 - S0, NVS}, Bytes(ACPI_RECLAIMABLE, NVS)},
            Overlap{"AcpiOverFramebuffer", {L0, L1 - L0, FRAMEBUFFER}, {S0, S1 - S0, ACPI_RECLAIMABLE},
                    Bytes(FRAMEBUFFER, ACPI_RECLAIMABLE)},
            Overlap{"FramebufferOverKernel", {L0, L1 - L0, KERNEL}, {S0, S1 - S0, FRAMEBUFFER}, Bytes(KERNEL, FRAMEBUFFER)},
            Overlap{"KernelOverReclaimable", {L0, L1 - L0, RECLAIMABLE}, {S0, S1 - S0, KERNEL},
                    {{L0, 0x1000, RECLAIMABLE}, {S0, S1 - S0, KERNEL}, {0x103000, 0x1000, RECLAIMABLE}}},
            Overlap{"ReclaimableOverUsable", {L0, L1 - L0, USABLE}, {0x101000, 0x1000, RECLAIMABLE},
                    {{L0, 0x1000, USABLE}, {0x101000, 0x1000, RECLAIMABLE}, {0x102000, 0x2000, USABLE}}},
            // Unaligned, reclaimable memory keeps its whole pages, and the
            // pages it holds only part of are neither usable nor its own.
            Overlap{"UnalignedReclaimable", {L0, L1 - L0, USABLE}, {0x100800, 0x2000, RECLAIMABLE},
                    {{0x101000, 0x1000, RECLAIMABLE}, {0x103000, 0x1000, USABLE}}},
            // The same type twice over the same bytes is one entry.
            Overlap{"ReservedTwice", {L0, L1 - L0, RESERVED}, {S0, L1 + 0x800 - S0, RESERVED}, {{L0, L1 + 0x800 - L0, RESERVED}}}),
        NamedCase());

    // Page 0 is never usable: a map of nothing else, or of less than a page,
    // holds no memory, and says so.
    TEST(LoaderMemoryMap, NoWholePageIsNoMap)
    {
        for (auto [Base, Length] : {std::pair<uint64_t, uint64_t>{0, 0x1000}, {0x100010, 0xff0}, {0x100800, 0x1000}})
        {
            MemoryMapBuilder Map;
            Map.AddFirmware(Base, Length, USABLE);
            EXPECT_FALSE(Map.Normalize()) << Base;
            EXPECT_EQ(Map.Size(), 0) << Base;
        }
    }

    struct SplitRange
    {
        const char *Name;
        std::vector<MapEntry> Given; // in the firmware's order
        std::vector<MapEntry> Want;
    };

    // A failing case shows its name, not its bytes.
    void PrintTo(const SplitRange &C, std::ostream *Out) { *Out << C.Name; }

    class MapSplit : public ::testing::TestWithParam<SplitRange>
    {
    };

    // The firmware may list one available range in pieces that meet or
    // overlap inside a page: the page there is usable all the same.
    TEST_P(MapSplit, JoinedBeforeAligning)
    {
        MemoryMapBuilder Map;
        for (const MapEntry &E : GetParam().Given)
            Map.AddFirmware(E.Base, E.Length, E.Type);
        Map.Normalize();
        EXPECT_TRUE(Same(Entries(Map), GetParam().Want)) << Show(Entries(Map));
        ExpectProtocolShape(Map);
    }

    INSTANTIATE_TEST_SUITE_P(
        Map, MapSplit,
        ::testing::Values(
            SplitRange{"Touching", {{0, 0x2901, USABLE}, {0x2901, 0x9fc00 - 0x2901, USABLE}}, {{0x1000, 0x9e000, USABLE}}},
            SplitRange{"Overlapping", {{0x100000, 0x80800, USABLE}, {0x180400, 0x7fc00, USABLE}}, {{0x100000, 0x100000, USABLE}}},
            SplitRange{"ThreeOutOfOrder",
                       {{0x102345, 0xfdcbb, USABLE}, {0x100000, 0x800, USABLE}, {0x100800, 0x1b45, USABLE}},
                       {{0x100000, 0x100000, USABLE}}},
            SplitRange{"OneInsideAnother", {{0x100000, 0x100000, USABLE}, {0x150123, 0x333, USABLE}},
                       {{0x100000, 0x100000, USABLE}}},
            // Joined or not, what else the firmware names wins over usable.
            SplitRange{"ReservedOverTheJoin",
                       {{0x100000, 0x80800, USABLE}, {0x180100, 0x100, RESERVED}, {0x180800, 0x7f800, USABLE}},
                       {{0x100000, 0x80000, USABLE}, {0x180100, 0x100, RESERVED}, {0x181000, 0x7f000, USABLE}}},
            SplitRange{"ApartByLessThanAPage", {{0x100000, 0x80800, USABLE}, {0x180900, 0x7f700, USABLE}},
                       {{0x100000, 0x80000, USABLE}, {0x181000, 0x7f000, USABLE}}}),
        NamedCase());

    // An entry at the very end of the address space has no byte that fits:
    // it is dropped, never handed over with length 0.
    TEST(LoaderMemoryMap, TopOfAddressSpaceNeverEmpties)
    {
        std::vector<uint8_t> Buffer = MultibootMap({{20, 0x100000, 0x100000, 1},
                                                    {20, ~0ull, 0x1000, 2},
                                                    {20, ~0ull, 1, 1},
                                                    {20, 0xfffffffffffff000, 0x2000, 2}});
        MemoryMapBuilder Map;
        ReadMultibootMap(Buffer.data(), uint32_t(Buffer.size()), Map);
        Map.Normalize();
        for (const MapEntry &E : Entries(Map))
        {
            EXPECT_NE(E.Length, 0u) << Show(Entries(Map));
        }
        EXPECT_TRUE(Same(Entries(Map), {{0x100000, 0x100000, USABLE}, {0xfffffffffffff000, 0xfff, RESERVED}}))
            << Show(Entries(Map));
    }

    TEST(LoaderMemoryMap, ClaimsCarveUsableAndMerge)
    {
        MemoryMapBuilder Map;
        AddQemuMap(Map);
        Map.Claim(0x100000, 0x3d6c8, RECLAIMABLE);   // the loader, rounded up to 0x13e000
        Map.Claim(0x13f000, 0x32000, KERNEL);        // the kernel file
        Map.Claim(0x171000, 60, KERNEL);             // a module right after it: kept apart
        Map.Claim(0x13e000, 0x1000, RECLAIMABLE);    // fills the hole: joins the loader's
        std::vector<MapEntry> All = Entries(Map);
        EXPECT_TRUE(Same(std::vector<MapEntry>(All.begin() + 3, All.begin() + 7),
                         {{0x100000, 0x3f000, RECLAIMABLE},
                          {0x13f000, 0x32000, KERNEL},
                          {0x171000, 0x1000, KERNEL},
                          {0x172000, 0xfe6e000, USABLE}}))
            << Show(Entries(Map));
        ExpectProtocolShape(Map);
    }

    TEST(LoaderMemoryMap, AllocatesTopDownInsideItsWindow)
    {
        MemoryMapBuilder Map;
        AddQemuMap(Map);
        uint64_t A = Map.Allocate(0x2345, RECLAIMABLE, MiB, 4 * GiB);
        EXPECT_EQ(A, 0xffe0000u - 0x3000); // whole pages, at the top of RAM
        uint64_t B = Map.Allocate(4096, RECLAIMABLE, MiB, 4 * GiB);
        EXPECT_EQ(B, A - 0x1000);
        // One region for both.
        int Reclaimable = 0;
        for (const MapEntry &E : Entries(Map))
            Reclaimable += E.Type == RECLAIMABLE;
        EXPECT_EQ(Reclaimable, 1);

        // A ceiling keeps it low, a floor keeps it out of low memory.
        EXPECT_EQ(Map.Allocate(4096, RECLAIMABLE, MiB, 0x200000), 0x1ff000u);
        EXPECT_EQ(Map.Allocate(0x9e000, RECLAIMABLE, 0, MiB), 0x1000u);
        EXPECT_EQ(Map.Allocate(4096, RECLAIMABLE, 0, MiB), 0u); // low memory is all taken now
        ExpectProtocolShape(Map);
    }

    TEST(LoaderMemoryMap, NoFitFailsAndChangesNothing)
    {
        MemoryMapBuilder Map;
        AddQemuMap(Map);
        std::vector<MapEntry> Before = Entries(Map);
        EXPECT_EQ(Map.Allocate(0x10000000, KERNEL, MiB, 4 * GiB), 0u); // 256 MiB in a 255 MiB region
        EXPECT_EQ(Map.Allocate(0, KERNEL, MiB, 4 * GiB), 0u);
        EXPECT_TRUE(Same(Entries(Map), Before));
        EXPECT_NE(Map.Allocate(0xfee0000, KERNEL, MiB, 4 * GiB), 0u); // exactly the region
    }

    // As the loader uses it: what is already in memory is claimed first (the
    // loader, the modules, the framebuffer), then allocations follow.
    TEST(LoaderMemoryMap, KeepsShapeOverManyClaims)
    {
        std::mt19937_64 Random(12345);
        MemoryMapBuilder Map;
        AddQemuMap(Map);
        for (int i = 0; i < 100; i++)
            Map.Claim(0x100000 + Random() % 0xf000000, Random() % 0x40000 + 1, Random() % 2 ? KERNEL : FRAMEBUFFER);
        Map.Claim(0x100000, 0x3e000, RECLAIMABLE);
        int Allocated = 0;
        for (int i = 0; i < 300; i++)
        {
            uint64_t Size = (Random() % 64 + 1) * 4096 - Random() % 4096;
            Allocated += Map.Allocate(Size, Random() % 2 ? RECLAIMABLE : KERNEL, MiB, 4 * GiB) != 0;
        }
        EXPECT_EQ(Allocated, 300);
        EXPECT_FALSE(Map.Full());
        ExpectProtocolShape(Map);
    }

    TEST(LoaderMemoryMap, FramebufferOutsideRamIsAnEntry)
    {
        MemoryMapBuilder Map;
        AddQemuMap(Map);
        Map.Claim(0xfd000000, 1024 * 768 * 4, FRAMEBUFFER);
        std::vector<MapEntry> E = Entries(Map);
        ASSERT_EQ(E.size(), 8u);
        EXPECT_EQ(E[5].Base, 0xfd000000u);
        EXPECT_EQ(E[5].Type, FRAMEBUFFER);
        ExpectProtocolShape(Map);
    }

    TEST(LoaderMemoryMap, FillersFillGapsToAnExactCount)
    {
        for (int Wanted : {256, 257, 1024})
        {
            MemoryMapBuilder Map;
            AddQemuMap(Map);
            uint64_t GapBase, GapLength;
            ASSERT_TRUE(Map.LargestGap(4 * GiB, GapBase, GapLength));
            EXPECT_EQ(GapBase, 0x10000000u); // top of RAM up to the BIOS area at 0xfffc0000
            EXPECT_EQ(GapLength, 0xfffc0000u - 0x10000000);
            std::vector<MapEntry> Before = Entries(Map);
            ASSERT_TRUE(Map.AddFiller(Wanted - Map.Size(), RESERVED, 4 * GiB, 0x1000, 0x100));
            EXPECT_EQ(Map.Size(), Wanted);
            std::vector<MapEntry> After = Entries(Map);
            for (size_t i = 1; i < After.size(); i++)
            {
                EXPECT_LE(After[i - 1].End(), After[i].Base) << "overlap at " << i;
            }
            for (const MapEntry &E : After)
            {
                bool Original = false;
                for (const MapEntry &B : Before)
                    Original = Original || (B.Base == E.Base && B.Length == E.Length && B.Type == E.Type);
                if (!Original)
                {
                    EXPECT_EQ(E.Type, RESERVED);
                    EXPECT_GE(E.Base, GapBase);
                    EXPECT_LE(E.End(), GapBase + GapLength);
                }
            }
        }
    }

    TEST(LoaderMemoryMap, FillersShrinkIntoASmallGapOrRefuse)
    {
        MemoryMapBuilder Map;
        Map.AddFirmware(0x1000, 0x9e000, USABLE);
        Map.AddFirmware(0xa0000, 0x100, RESERVED); // the only gap: [0xa0100, 0xb0000)
        Map.AddFirmware(0xb0000, 0x10000, RESERVED);
        Map.Normalize();
        ASSERT_TRUE(Map.AddFiller(100, 9, 0xc0000, 0x1000, 0x100));
        EXPECT_EQ(Map.Size(), 103);
        for (int i = 0; i < Map.Size(); i++)
            if (Map[i].Type == 9)
            {
                EXPECT_GE(Map[i].Base, 0xa0100u);
                EXPECT_LE(Map[i].End(), 0xb0000u);
                EXPECT_GT(Map[i].Length, 0u);
            }
        MemoryMapBuilder Tight;
        Tight.AddFirmware(0x1000, 0x1000, USABLE);
        Tight.AddFirmware(0x2000, 0x10, RESERVED);
        Tight.AddFirmware(0x2020, 0x10, RESERVED);
        Tight.Normalize();
        EXPECT_FALSE(Tight.AddFiller(5, 1, 0x2030, 0x1000, 0x100)); // 16 bytes of room
    }

    TEST(LoaderMemoryMap, ReadsTheMultibootMapBySizeFields)
    {
        std::vector<uint8_t> Buffer = MultibootMap({{20, 0, 0x9fc00, 1}, {28, 0x100000, 0x100000, 1}, {20, 0xf0000, 0x10000, 2}});
        MemoryMapBuilder Map;
        EXPECT_EQ(ReadMultibootMap(Buffer.data(), uint32_t(Buffer.size()), Map), 3);
        Map.Normalize();
        EXPECT_TRUE(Same(Entries(Map), {{0x1000, 0x9e000, USABLE}, {0xf0000, 0x10000, RESERVED}, {0x100000, 0x100000, USABLE}}))
            << Show(Entries(Map));

        // A cut-off last entry and a size too small to hold an entry end the walk.
        MemoryMapBuilder Cut;
        EXPECT_EQ(ReadMultibootMap(Buffer.data(), uint32_t(Buffer.size() - 1), Cut), 2);
        std::vector<uint8_t> Bad = MultibootMap({{20, 0x100000, 0x1000, 1}, {8, 0, 0, 0}});
        MemoryMapBuilder Short;
        EXPECT_EQ(ReadMultibootMap(Bad.data(), uint32_t(Bad.size()), Short), 1);
    }
}
