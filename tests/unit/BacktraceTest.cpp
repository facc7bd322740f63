// The frame-pointer walk over frames built in host memory, whose pages a
// host page table marks present: it follows the chain and stops before
// reading a frame it must not touch.
#include "CaseNames.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstdlib>
#include <vector>

#include <arch/amd64/Backtrace.hpp>

#include "HostPageTables.hpp"

namespace
{
    const char Names[] = "code";
    const KernelSymbol Code[] = {{0xffffffff80000000, 0x10000, 0}};
    const SymbolTable Symbols{Code, 1, Names};

    constexpr uint64_t InCode(uint64_t Offset) { return 0xffffffff80000000 + Offset; }

    // Frames in two pages of their own: frame i at Words[2 i] holds the
    // next frame pointer, then the return address. Only the pages Map is
    // given are present; the rest stay readable to the host, so a walk that
    // reads them anyway finds frames there instead of crashing.
    struct Chain
    {
        static constexpr size_t WordsPerPage = 512;
        uint64_t *Words = static_cast<uint64_t *>(std::aligned_alloc(4096, 2 * 4096));

        Chain() { std::fill(Words, Words + 2 * WordsPerPage, 0); }
        ~Chain() { std::free(Words); }
        Chain(const Chain &) = delete;
        Chain &operator=(const Chain &) = delete;

        uint64_t At(int Frame) const { return reinterpret_cast<uint64_t>(&Words[2 * Frame]); }
        void Set(int Frame, uint64_t Next, uint64_t Return)
        {
            Words[2 * Frame] = Next;
            Words[2 * Frame + 1] = Return;
        }
        uint64_t FirstPage() const { return reinterpret_cast<uint64_t>(Words); }
        uint64_t SecondPage() const { return FirstPage() + 4096; }
    };

    struct Walked
    {
        std::vector<uint64_t> Returns;
        FrameWalk::Stop Stop;
        uint64_t StoppedAt;
    };

    // At most Limit frames: a looping chain never ends by itself.
    Walked Walk(uint64_t FramePointer, const PagePresence &Memory, size_t Limit = 32)
    {
        FrameWalk W(FramePointer, Symbols, Memory);
        Walked Out;
        uint64_t Return;
        while (Out.Returns.size() < Limit && W.Next(Return))
            Out.Returns.push_back(Return);
        Out.Stop = W.Stopped();
        Out.StoppedAt = W.FramePointer();
        return Out;
    }

    class BacktraceTest : public ::testing::Test
    {
    protected:
        Chain C;
        HostPageTables Tables;

        void SetUp() override { Tables.Map(C.FirstPage()); }
        Walked Walk(uint64_t FramePointer, size_t Limit = 32)
        {
            return ::Walk(FramePointer, PagePresence(Tables.Cr3()), Limit);
        }
    };

    using ::testing::ElementsAre;
}

TEST_F(BacktraceTest, FollowsTheChainAndStopsOnANullFrame)
{
    C.Set(0, C.At(1), InCode(0x10));
    C.Set(1, C.At(2), InCode(0x20));
    C.Set(2, 0, InCode(0x30));
    const Walked W = Walk(C.At(0));
    EXPECT_THAT(W.Returns, ElementsAre(InCode(0x10), InCode(0x20), InCode(0x30)));
    EXPECT_EQ(W.Stop, FrameWalk::Stop::Chain);
}

TEST_F(BacktraceTest, ANullFramePointerGivesNothing)
{
    const Walked W = Walk(0);
    EXPECT_TRUE(W.Returns.empty());
    EXPECT_EQ(W.Stop, FrameWalk::Stop::Chain);
}

struct BadFrameCase
{
    const char *What;
    uint64_t Next;
};

void PrintTo(const BadFrameCase &C, std::ostream *Out) { *Out << C.What; }

class BacktraceStops : public BacktraceTest, public ::testing::WithParamInterface<BadFrameCase>
{
};

// The walk reads the bad pointer's frame neither for its return address nor
// for the next link: any read would crash this test.
TEST_P(BacktraceStops, BeforeReading)
{
    C.Set(0, C.At(1), InCode(0x10));
    C.Set(1, GetParam().Next, InCode(0x20));
    const Walked W = Walk(C.At(0));
    EXPECT_THAT(W.Returns, ElementsAre(InCode(0x10), InCode(0x20))) << GetParam().What;
    EXPECT_EQ(W.Stop, FrameWalk::Stop::Unreadable);
    EXPECT_EQ(W.StoppedAt, GetParam().Next);
}

INSTANTIATE_TEST_SUITE_P(Bad, BacktraceStops,
                         ::testing::Values(BadFrameCase{"misaligned", 0x00007f0000000004},
                                           BadFrameCase{"misaligned by one", 0xffffffff80001001},
                                           BadFrameCase{"non-canonical", 0x0000800000000000},
                                           BadFrameCase{"non-canonical high", 0xfff0000000001000},
                                           BadFrameCase{"slot non-canonical", 0x00007ffffffffff8},
                                           BadFrameCase{"canonical, never mapped", 0x0000700000000000}),
                         [](const auto &Info) { return CaseName(Info.param.What); });

// A frame on a page the host can read but the table leaves out: a walk that
// checks only the address's form reads it and finds one more frame there.
TEST_F(BacktraceTest, StopsAtAFrameOnAnAbsentPage)
{
    uint64_t *Beyond = &C.Words[Chain::WordsPerPage];
    Beyond[0] = 0;
    Beyond[1] = InCode(0x40);
    C.Set(0, C.At(1), InCode(0x10));
    C.Set(1, C.SecondPage(), InCode(0x20));
    const Walked W = Walk(C.At(0));
    EXPECT_THAT(W.Returns, ElementsAre(InCode(0x10), InCode(0x20)));
    EXPECT_EQ(W.Stop, FrameWalk::Stop::Unreadable);
    EXPECT_EQ(W.StoppedAt, C.SecondPage());
}

// The frame's last word of the present page holds the link, the return
// address lies on the next, absent page.
TEST_F(BacktraceTest, StopsAtAReturnSlotOnAnAbsentPage)
{
    const uint64_t Straddling = C.SecondPage() - 8;
    C.Words[Chain::WordsPerPage - 1] = 0;
    C.Words[Chain::WordsPerPage] = InCode(0x40);
    C.Set(0, Straddling, InCode(0x10));
    EXPECT_THAT(Walk(C.At(0)).Returns, ElementsAre(InCode(0x10)));
    // With the second page present the same frame is read.
    Tables.Map(C.SecondPage());
    EXPECT_THAT(Walk(C.At(0)).Returns, ElementsAre(InCode(0x10), InCode(0x40)));
}

// A frame at the last aligned word: its return address's slot would be
// address 0. Both pages are present (a table that maps page 0), so only the
// wrap keeps the walk from reading there.
TEST(BacktraceWrapTest, TopOfTheAddressSpaceIsNotRead)
{
    HostPageTables Tables;
    Tables.Map(0xfffffffffffff000);
    Tables.Map(0);
    const PagePresence Memory(Tables.Cr3());
    ASSERT_TRUE(Memory.Present(0xfffffffffffffff8));
    ASSERT_TRUE(Memory.Present(0));
    const Walked W = Walk(0xfffffffffffffff8, Memory);
    EXPECT_TRUE(W.Returns.empty());
    EXPECT_EQ(W.Stop, FrameWalk::Stop::Unreadable);
}

TEST_F(BacktraceTest, StopsAtAReturnAddressOutsideTheCode)
{
    C.Set(0, C.At(1), InCode(0x10));
    C.Set(1, C.At(2), 0); // the return address the bootloader pushed
    C.Set(2, 0, InCode(0x30));
    EXPECT_THAT(Walk(C.At(0)).Returns, ElementsAre(InCode(0x10)));
    EXPECT_EQ(Walk(C.At(0)).Stop, FrameWalk::Stop::Chain);
    C.Set(1, C.At(2), 0x100000); // somewhere in the bootloader
    EXPECT_THAT(Walk(C.At(0)).Returns, ElementsAre(InCode(0x10)));
}

// A call that ends a function: its return address is the first byte after
// it, which is still the caller's call.
TEST_F(BacktraceTest, AReturnAddressJustPastTheCodeStillCounts)
{
    C.Set(0, 0, InCode(0x10000));
    EXPECT_THAT(Walk(C.At(0)).Returns, ElementsAre(InCode(0x10000)));
}

// Once stopped, the walk stays stopped, whatever has changed since: Next
// answers false and leaves the return address as it was.
TEST_F(BacktraceTest, AStoppedWalkStaysStopped)
{
    struct Case
    {
        const char *Name;
        uint64_t Return;  // frame 1's return address
        uint64_t Next;    // frame 1's link
        FrameWalk::Stop Why;
    } const Cases[] = {
        {"NullLink", InCode(0x20), 0, FrameWalk::Stop::Chain},
        {"ReturnOutsideTheCode", 0x100000, C.At(2), FrameWalk::Stop::Chain},
        {"AbsentPage", InCode(0x20), C.SecondPage(), FrameWalk::Stop::Unreadable},
    };
    for (const Case &K : Cases)
    {
        C.Set(0, C.At(1), InCode(0x10));
        C.Set(1, K.Next, K.Return);
        C.Set(2, 0, InCode(0x30));
        C.Words[Chain::WordsPerPage] = 0;
        C.Words[Chain::WordsPerPage + 1] = InCode(0x40);
        HostPageTables Fresh;
        Fresh.Map(C.FirstPage());
        const PagePresence Memory(Fresh.Cr3());
        FrameWalk W(C.At(0), Symbols, Memory);
        uint64_t Return = 0;
        while (W.Next(Return))
        {
        }
        ASSERT_EQ(W.Stopped(), K.Why) << K.Name;
        const uint64_t StoppedAt = W.FramePointer();
        // What stopped it is put right: a walk that looked again would go on.
        C.Set(1, C.At(2), InCode(0x20));
        Fresh.Map(C.SecondPage());
        for (int Again = 0; Again < 2; Again++)
        {
            uint64_t Untouched = 0x5a5a5a5a5a5a5a5a;
            EXPECT_FALSE(W.Next(Untouched)) << K.Name;
            EXPECT_EQ(Untouched, 0x5a5a5a5a5a5a5a5aULL) << K.Name;
            EXPECT_EQ(W.Stopped(), K.Why) << K.Name;
            EXPECT_EQ(W.FramePointer(), StoppedAt) << K.Name;
        }
    }
}

// The walk has no depth of its own: the report's limit ends a loop.
TEST_F(BacktraceTest, ALoopingChainGoesOnUntilTheCallerStops)
{
    C.Set(0, C.At(0), InCode(0x10));
    const Walked W = Walk(C.At(0), 100);
    EXPECT_EQ(W.Returns, std::vector<uint64_t>(100, InCode(0x10)));
    EXPECT_EQ(W.Stop, FrameWalk::Stop::None);
}

TEST(BacktraceCanonicalTest, CanonicalAddresses)
{
    EXPECT_TRUE(IsCanonical(0));
    EXPECT_TRUE(IsCanonical(0x00007fffffffffff));
    EXPECT_FALSE(IsCanonical(0x0000800000000000));
    EXPECT_FALSE(IsCanonical(0xffff7fffffffffff));
    EXPECT_TRUE(IsCanonical(0xffff800000000000));
    EXPECT_TRUE(IsCanonical(~0ULL));
}
