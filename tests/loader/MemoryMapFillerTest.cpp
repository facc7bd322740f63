// The filler entries the loader's options put into a gap of its map: all
// of them or none, 16-byte aligned, inside the gap, touching nothing.
#include "MemoryMap.hpp"
#include "CaseNames.hpp"
#include "MapChecks.hpp"
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace
{
    // A type that no entry of MapWithGap has, so the test can tell the fillers from the entries
    // that were there before by type alone.
    constexpr uint64_t FILLER = 9;

    struct FillerCase
    {
        const char *Name;
        uint64_t GapBase, GapLength; // the map's only gap
        int Wanted;
        // What AddFiller should return; when false, the map must also come out unchanged.
        bool Fits;
    };

    // A failing case shows its name, not its bytes.
    void PrintTo(const FillerCase &C, std::ostream *Out) { *Out << C.Name; }

    class MapFiller : public ::testing::TestWithParam<FillerCase>
    {
    };

    // Usable [0x1000, 0x2000), reserved up to the gap, then one reserved page
    // after it; the ceiling is that page's end.
    MemoryMapBuilder MapWithGap(uint64_t GapBase, uint64_t GapLength, uint64_t &Ceiling)
    {
        MemoryMapBuilder Map;
        Map.AddFirmware(0x1000, 0x1000, USABLE);
        // At 0x2000 the usable page already ends where the gap begins, and this entry would be
        // empty. A GapBase of 0x2008 gives 8 reserved bytes, which puts the start of the gap off a
        // 16-byte boundary.
        if (GapBase > 0x2000)
            Map.AddFirmware(0x2000, GapBase - 0x2000, RESERVED);
        Map.AddFirmware(GapBase + GapLength, 0x1000, RESERVED);
        Map.Normalize();
        // Nothing is left between the last entry and the ceiling, so fillers cannot go above the
        // gap under test.
        Ceiling = GapBase + GapLength + 0x1000;
        return Map;
    }

    TEST_P(MapFiller, FillsTheGapOrRefuses)
    {
        const FillerCase &C = GetParam();
        uint64_t Ceiling;
        MemoryMapBuilder Map = MapWithGap(C.GapBase, C.GapLength, Ceiling);
        const std::vector<MapEntry> Before = Entries(Map);
        EXPECT_EQ(Map.AddFiller(C.Wanted, FILLER, Ceiling, 0x1000, 0x100), C.Fits);
        if (!C.Fits)
        {
            EXPECT_TRUE(Same(Entries(Map), Before)) << "a refusal adds nothing\n" << Show(Entries(Map));
            return;
        }
        std::vector<MapEntry> Kept, Fillers;
        for (const MapEntry &E : Entries(Map))
            (E.Type == FILLER ? Fillers : Kept).push_back(E);
        // Splitting by type keeps the map's order, so this also catches an old entry that was
        // moved, resized or merged with a filler.
        EXPECT_TRUE(Same(Kept, Before)) << Show(Entries(Map));
        // The clamp keeps a negative count from turning into a huge size_t. The assertion stops
        // the test before the checks below could pass on too few fillers.
        ASSERT_EQ(Fillers.size(), size_t(C.Wanted > 0 ? C.Wanted : 0));
        for (const MapEntry &E : Fillers)
        {
            EXPECT_EQ(E.Base % 16, 0u) << Show(Fillers);
            EXPECT_GT(E.Length, 0u);
            EXPECT_GE(E.Base, C.GapBase);
            EXPECT_LE(E.End(), C.GapBase + C.GapLength) << Show(Fillers);
        }
        std::vector<MapEntry> All = Entries(Map);
        // This runs over old entries and fillers together, in the map's own order: an entry may
        // start where the one before it ends, but no earlier.
        for (size_t i = 1; i < All.size(); i++)
        {
            EXPECT_LE(All[i - 1].End(), All[i].Base) << "overlap at " << i << "\n" << Show(All);
        }
    }

    // Five fillers need five 16-byte steps.
    constexpr uint64_t Five = 5 * 16;

    // The tight cases turn on the bytes lost before the first 16-byte boundary. OffSixteenTight
    // loses 8 from 0x2008 to 0x2010 and has 80 left, just enough for five; OffSixteenShort loses
    // 12 from 0x2004 and has 79 left, so all five are refused. One ends at 0x2020, which leaves 16
    // bytes from 0x2010.
    INSTANTIATE_TEST_SUITE_P(Map, MapFiller,
                             ::testing::Values(FillerCase{"Zero", 0x2000, 0x1000, 0, true},
                                               FillerCase{"ZeroWithoutAGap", 0x2000, 0, 0, true},
                                               FillerCase{"NoGap", 0x2000, 0, 1, false},
                                               FillerCase{"Roomy", 0x2000, 0xfe000, 100, true},
                                               FillerCase{"OffSixteen", 0x2008, 0xfdff8, 100, true},
                                               FillerCase{"OffSixteenTight", 0x2008, 8 + Five, 5, true},
                                               FillerCase{"OffSixteenShort", 0x2004, 12 + Five - 1, 5, false},
                                               FillerCase{"Exact", 0x2010, Five, 5, true},
                                               FillerCase{"OneByteShort", 0x2010, Five - 1, 5, false},
                                               FillerCase{"Uneven", 0x2003, 0x1001, 7, true},
                                               FillerCase{"One", 0x2001, 0x1f, 1, true}),
                             NamedCase());
}
