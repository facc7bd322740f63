// Retyping parts of the loader's map: every entry of the old type in the
// range changes, neighbours of one mergeable type become one entry, and an
// empty range changes nothing.
#include "MemoryMap.hpp"
#include "CaseNames.hpp"
#include "MapChecks.hpp"
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace
{
    struct RetypeCase
    {
        const char *Name;
        std::vector<MapEntry> Claims; // on usable [0x100000, 0x1000000)
        // Retype works on [Base, Base + Length) and changes From into To.
        uint64_t Base, Length, From, To;
        // The whole map afterwards in order of base, usable entries included, so a change outside
        // the range fails the case too.
        std::vector<MapEntry> Want;
    };

    // A failing case shows its name, not its bytes.
    void PrintTo(const RetypeCase &C, std::ostream *Out) { *Out << C.Name; }

    class MapRetype : public ::testing::TestWithParam<RetypeCase>
    {
    };

    TEST_P(MapRetype, ChangesWhatItCovers)
    {
        const RetypeCase &C = GetParam();
        MemoryMapBuilder Map;
        Map.AddFirmware(0x100000, 0xf00000, USABLE);
        Map.Normalize();
        // The claims come after Normalize, since they carve their ranges out of the usable entry
        // it made.
        for (const MapEntry &E : C.Claims)
            Map.Claim(E.Base, E.Length, E.Type);
        Map.Retype(C.Base, C.Length, C.From, C.To);
        EXPECT_TRUE(Same(Entries(Map), C.Want)) << Show(Entries(Map));
        ExpectProtocolShape(Map);
    }

    // A kernel and a module right behind it: two entries of one type that
    // never merge.
    const std::vector<MapEntry> TwoKernelEntries = {{0x200000, 0x10000, KERNEL}, {0x210000, 0x1000, KERNEL}};
    // The map as TwoKernelEntries leaves it, for the cases where Retype must do nothing. The last
    // entry runs from 0x211000 to the end of usable memory: 0x1000000 - 0x211000 = 0xdef000.
    const std::vector<MapEntry> Untouched = {{0x100000, 0x100000, USABLE},
                                             {0x200000, 0x10000, KERNEL},
                                             {0x210000, 0x1000, KERNEL},
                                             {0x211000, 0xdef000, USABLE}};

    // PartsOfBoth ends at 0x210800, inside the second kernel entry's only page, and that whole
    // page changes; the first entry splits at 0x208000, and the two framebuffer pieces stay apart
    // although they meet. In MergesWithReclaimable three entries become one of 0x10000 + 0x10000 +
    // 0x8000 = 0x28000 bytes. OnlyTheOldType reaches into usable memory on both sides, which keeps
    // its type. EmptyOffAPage would change the page at 0x204000 if the empty range were rounded
    // out to whole pages, and EmptyInUsable names the type that is really there, so only the zero
    // length can stop the change.
    INSTANTIATE_TEST_SUITE_P(
        Map, MapRetype,
        ::testing::Values(
            RetypeCase{"BothNeighbours", TwoKernelEntries, 0x200000, 0x11000, KERNEL, FRAMEBUFFER,
                       {{0x100000, 0x100000, USABLE},
                        {0x200000, 0x10000, FRAMEBUFFER},
                        {0x210000, 0x1000, FRAMEBUFFER},
                        {0x211000, 0xdef000, USABLE}}},
            RetypeCase{"PartsOfBoth", TwoKernelEntries, 0x208000, 0x8800, KERNEL, FRAMEBUFFER,
                       {{0x100000, 0x100000, USABLE},
                        {0x200000, 0x8000, KERNEL},
                        {0x208000, 0x8000, FRAMEBUFFER},
                        {0x210000, 0x1000, FRAMEBUFFER},
                        {0x211000, 0xdef000, USABLE}}},
            RetypeCase{"MergesIntoUsable", TwoKernelEntries, 0x200000, 0x11000, KERNEL, USABLE,
                       {{0x100000, 0xf00000, USABLE}}},
            RetypeCase{"MergesWithReclaimable",
                       {{0x1f0000, 0x10000, RECLAIMABLE}, {0x200000, 0x10000, KERNEL}, {0x210000, 0x8000, RECLAIMABLE}},
                       0x200000, 0x10000, KERNEL, RECLAIMABLE,
                       {{0x100000, 0xf0000, USABLE}, {0x1f0000, 0x28000, RECLAIMABLE}, {0x218000, 0xde8000, USABLE}}},
            RetypeCase{"OnlyTheOldType", TwoKernelEntries, 0x1f0000, 0x30000, KERNEL, RECLAIMABLE,
                       {{0x100000, 0x100000, USABLE}, {0x200000, 0x11000, RECLAIMABLE}, {0x211000, 0xdef000, USABLE}}},
            RetypeCase{"EmptyInsideAnEntry", TwoKernelEntries, 0x204000, 0, KERNEL, USABLE, Untouched},
            RetypeCase{"EmptyOffAPage", TwoKernelEntries, 0x204800, 0, KERNEL, USABLE, Untouched},
            RetypeCase{"EmptyInUsable", TwoKernelEntries, 0x150000, 0, USABLE, RECLAIMABLE, Untouched}),
        NamedCase());
}
