// The frame-pointer walk over frames built in an array: it follows the
// chain and stops before reading a frame it must not touch.
#include "CaseNames.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include <arch/amd64/Backtrace.hpp>

namespace
{
    const char Names[] = "code";
    const KernelSymbol Code[] = {{0xffffffff80000000, 0x10000, 0}};
    const SymbolTable Symbols{Code, 1, Names};

    constexpr uint64_t InCode(uint64_t Offset) { return 0xffffffff80000000 + Offset; }

    // Frames in one array: frame i at Words[2 i] holds the next frame
    // pointer, then the return address.
    struct Chain
    {
        alignas(16) uint64_t Words[16] = {};

        uint64_t At(int Frame) { return reinterpret_cast<uint64_t>(&Words[2 * Frame]); }
        void Set(int Frame, uint64_t Next, uint64_t Return)
        {
            Words[2 * Frame] = Next;
            Words[2 * Frame + 1] = Return;
        }
    };

    std::vector<uint64_t> Walk(uint64_t FramePointer, size_t Capacity = 8)
    {
        std::vector<uint64_t> Out(Capacity, 0xdead);
        Out.resize(WalkFrames(FramePointer, Symbols, Out.data(), Capacity));
        return Out;
    }

    using ::testing::ElementsAre;
}

TEST(BacktraceTest, FollowsTheChainAndStopsOnANullFrame)
{
    Chain C;
    C.Set(0, C.At(1), InCode(0x10));
    C.Set(1, C.At(2), InCode(0x20));
    C.Set(2, 0, InCode(0x30));
    EXPECT_THAT(Walk(C.At(0)), ElementsAre(InCode(0x10), InCode(0x20), InCode(0x30)));
}

TEST(BacktraceTest, ANullFramePointerGivesNothing)
{
    EXPECT_TRUE(Walk(0).empty());
}

struct BadFrameCase
{
    const char *What;
    uint64_t Next;
};

class BacktraceStops : public ::testing::TestWithParam<BadFrameCase>
{
};

// The walk reads the bad pointer's frame neither for its return address nor
// for the next link: any read would crash this test.
TEST_P(BacktraceStops, BeforeReading)
{
    Chain C;
    C.Set(0, C.At(1), InCode(0x10));
    C.Set(1, GetParam().Next, InCode(0x20));
    EXPECT_THAT(Walk(C.At(0)), ElementsAre(InCode(0x10), InCode(0x20))) << GetParam().What;
}

INSTANTIATE_TEST_SUITE_P(Bad, BacktraceStops,
                         ::testing::Values(BadFrameCase{"misaligned", 0x00007f0000000004},
                                           BadFrameCase{"misaligned by one", 0xffffffff80001001},
                                           BadFrameCase{"non-canonical", 0x0000800000000000},
                                           BadFrameCase{"non-canonical high", 0xfff0000000001000},
                                           BadFrameCase{"slot past canonical", 0x00007ffffffffff8}),
                         [](const auto &Info) { return CaseName(Info.param.What); });

TEST(BacktraceTest, StopsAtAReturnAddressOutsideTheCode)
{
    Chain C;
    C.Set(0, C.At(1), InCode(0x10));
    C.Set(1, C.At(2), 0); // the return address the bootloader pushed
    C.Set(2, 0, InCode(0x30));
    EXPECT_THAT(Walk(C.At(0)), ElementsAre(InCode(0x10)));
    C.Set(1, C.At(2), 0x100000); // somewhere in the bootloader
    EXPECT_THAT(Walk(C.At(0)), ElementsAre(InCode(0x10)));
}

// A call that ends a function: its return address is the first byte after
// it, which is still the caller's call.
TEST(BacktraceTest, AReturnAddressJustPastTheCodeStillCounts)
{
    Chain C;
    C.Set(0, 0, InCode(0x10000));
    EXPECT_THAT(Walk(C.At(0)), ElementsAre(InCode(0x10000)));
}

TEST(BacktraceTest, ALoopingChainStopsAtTheCapacity)
{
    Chain C;
    C.Set(0, C.At(0), InCode(0x10));
    EXPECT_EQ(Walk(C.At(0), 5), std::vector<uint64_t>(5, InCode(0x10)));
}

TEST(BacktraceTest, CanonicalAddresses)
{
    EXPECT_TRUE(IsCanonical(0));
    EXPECT_TRUE(IsCanonical(0x00007fffffffffff));
    EXPECT_FALSE(IsCanonical(0x0000800000000000));
    EXPECT_FALSE(IsCanonical(0xffff7fffffffffff));
    EXPECT_TRUE(IsCanonical(0xffff800000000000));
    EXPECT_TRUE(IsCanonical(~0ULL));
}
