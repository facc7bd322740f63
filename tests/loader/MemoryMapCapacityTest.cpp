// The loader's map at its capacity. The builders live on the heap, sized
// exactly, so that under ASan a write or read past the entries is caught.
#include "MemoryMap.hpp"
#include "CaseNames.hpp"
#include "MapChecks.hpp"
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{
    constexpr int Capacity = MemoryMapBuilder::Capacity;

    // Capacity entries that nothing merges: usable pages with a reserved
    // page between each two.
    std::unique_ptr<MemoryMapBuilder> FullMap()
    {
        auto Map = std::make_unique<MemoryMapBuilder>();
        for (int i = 0; i < Capacity; i++)
            Map->AddFirmware(0x100000 + uint64_t(i) * 0x3000, i % 2 ? 0x1000 : 0x2000, i % 2 ? RESERVED : USABLE);
        Map->Normalize();
        return Map;
    }

    TEST(MapCapacity, ExactlyCapacityEntriesIsNotFull)
    {
        std::unique_ptr<MemoryMapBuilder> Map = FullMap();
        EXPECT_EQ(Map->Size(), Capacity);
        EXPECT_FALSE(Map->Full());
        ExpectProtocolShape(*Map);
    }

    TEST(MapCapacity, OneMoreIsFullAndChangesNothing)
    {
        std::unique_ptr<MemoryMapBuilder> Map = FullMap();
        const std::vector<MapEntry> Before = Entries(*Map);
        Map->AddFirmware(0x10000000, 0x1000, RESERVED);
        EXPECT_TRUE(Map->Full());
        EXPECT_EQ(Map->Size(), Capacity);
        EXPECT_TRUE(Same(Entries(*Map), Before));
    }

    struct FullMapCase
    {
        const char *Name;
        std::function<bool(MemoryMapBuilder &)> Act; // true when it reported success
        bool Fits; // the result still has at most Capacity entries
    };

    // A failing case shows its name, not its bytes.
    void PrintTo(const FullMapCase &C, std::ostream *Out) { *Out << C.Name; }

    class MapOnFull : public ::testing::TestWithParam<FullMapCase>
    {
    };

    // Whatever an operation does to a full map, it stays inside the array,
    // keeps the map sorted and either fits or says the map is full.
    TEST_P(MapOnFull, StaysInsideTheArray)
    {
        std::unique_ptr<MemoryMapBuilder> Map = FullMap();
        const bool Succeeded = GetParam().Act(*Map);
        EXPECT_LE(Map->Size(), Capacity);
        EXPECT_EQ(Map->Full(), !GetParam().Fits);
        EXPECT_EQ(Succeeded, GetParam().Fits);
        for (int i = 1; i < Map->Size(); i++)
        {
            EXPECT_LE((*Map)[i - 1].Base, (*Map)[i].Base) << i;
        }
    }

    // The highest usable entry of FullMap.
    constexpr uint64_t TopUsable = 0x100000 + uint64_t(Capacity - 2) * 0x3000;

    INSTANTIATE_TEST_SUITE_P(
        Map, MapOnFull,
        ::testing::Values(
            // A whole entry changes type in place.
            FullMapCase{"AllocateAWholeEntry",
                        [](MemoryMapBuilder &M) { return M.Allocate(0x2000, RECLAIMABLE, 0, ~0ull) == TopUsable; }, true},
            // Part of an entry: it splits in two.
            FullMapCase{"AllocatePartOfAnEntry",
                        [](MemoryMapBuilder &M) { return M.Allocate(0x1000, RECLAIMABLE, 0, ~0ull) != 0; }, false},
            FullMapCase{"ClaimInsideAnEntry",
                        [](MemoryMapBuilder &M) {
                            M.Claim(0x100000 + 0x1000, 0x10, KERNEL);
                            return !M.Full();
                        },
                        false},
            FullMapCase{"RetypeAWholeEntry",
                        [](MemoryMapBuilder &M) {
                            M.Retype(0x100000, 0x2000, USABLE, RECLAIMABLE);
                            return !M.Full();
                        },
                        true},
            FullMapCase{"RetypeInsideAnEntry",
                        [](MemoryMapBuilder &M) {
                            M.Retype(0x106000 + 0x1000, 0x10, USABLE, RECLAIMABLE);
                            return !M.Full();
                        },
                        false}),
        NamedCase());

    // Joining the pieces of one range removes entries from a full map.
    TEST(MapCapacity, PiecesOfAFullMapJoinInsideTheArray)
    {
        auto Map = std::make_unique<MemoryMapBuilder>();
        for (int i = 0; i < Capacity; i++)
            Map->AddFirmware(0x100000 + uint64_t(i) * 0x1800, 0x1800, USABLE);
        ASSERT_EQ(Map->Size(), Capacity);
        Map->Normalize();
        EXPECT_FALSE(Map->Full());
        EXPECT_TRUE(Same(Entries(*Map), {{0x100000, uint64_t(Capacity) * 0x1800, USABLE}})) << Show(Entries(*Map));
    }
}
