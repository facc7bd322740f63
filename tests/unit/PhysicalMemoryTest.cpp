// The page-frame manager over the host arena: Init's bookkeeping, the two
// searches, the per-page rules and their warnings, out of memory.
#include "CaseNames.hpp"
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;
using Access = Memory::PhysicalTestAccess;
using HostArena::MapEntry;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace
{

    class PhysicalMemory : public ::testing::Test
    {
    protected:
        Memory::Physical P;

        void SetUp() override
        {
            FakeHardware::Reset();
            HostArena::Map();
            HostArena::Wipe();
        }

        void Init(std::initializer_list<MapEntry> Map)
        {
            BootInfo &Info = HostArena::FreshBootInfo();
            HostArena::FillMemoryMap(Info, Map);
            P.Init(&Info);
        }

        // A bitmap at the arena's start whose bits read Pattern ('1' set),
        // padded with set bits to whole bytes; total and counters to match.
        void HandMade(const std::string &Pattern, uint64_t Index = 0)
        {
            uint64_t Bytes = (Pattern.size() + 7) / 8;
            Bitmap &B = Access::Pages(P);
            B.Buffer = reinterpret_cast<uint8_t *>(HostArena::Start);
            B.Size = Bytes;
            uint64_t Set = 0;
            for (uint64_t i = 0; i < Bytes * 8; i++)
            {
                bool Taken = i >= Pattern.size() || Pattern[i] == '1';
                B.Set(i, Taken);
                Set += Taken;
            }
            Access::SetCounters(P, Bytes * 8 * Page, (Bytes * 8 - Set) * Page, 0, Set * Page);
            Access::Index(P) = Index;
        }

        std::string Bits(uint64_t From, uint64_t Count)
        {
            std::string Text;
            for (uint64_t i = From; i < From + Count; i++)
                Text += Access::Pages(P)[i] ? '1' : '0';
            return Text;
        }

        // Hands out single pages until the manager halts for want of one.
        std::vector<uint64_t> Exhaust()
        {
            std::vector<uint64_t> Got;
            for (;;)
            {
                try
                {
                    Got.push_back(Addr(P.RequestPage()));
                }
                catch (const FakeHardware::Halted &)
                {
                    return Got;
                }
            }
        }

        uint64_t ClearBitsBelow(uint64_t Limit)
        {
            uint64_t Clear = 0;
            for (uint64_t i = 0; i < Limit; i++)
                Clear += !Access::Pages(P)[i];
            return Clear;
        }
    };


    // 200 MiB in all, the bitmap at the arena's start.
    const std::initializer_list<MapEntry> Map200 = {{0, 0x100000, Reserved}, {0x100000, 199 * MiB, Usable}};
}

TEST_F(PhysicalMemory, FourEntryMapCountsAndHands)
{
    Init(SmallMap);

    EXPECT_THAT(Messages(), ElementsAre("Largest free memory segment: (nil) (512KB)",
                                        "Largest free memory segment: " + Ptr(0x100000) + " (64512KB)",
                                        "Initializing Bitmap (" + Ptr(0x100000) + " 4KB)",
                                        "Trying to reserve null address.", "Trying to reserve null address.",
                                        "Trying to unreserve null address.", "Trying to unreserve null address.",
                                        "Trying to reserve null address.", "Trying to reserve null address."));
    // Each pair: the range operation's warning, then page 0's own.
    std::vector<std::string> Warners;
    for (const LogLine &L : Log())
        if (L.Level == "WARN ")
            Warners.push_back(L.Function);
    EXPECT_THAT(Warners, ElementsAre("ReservePages", "ReservePage", "UnreservePages", "UnreservePage", "ReservePages",
                                     "ReservePage"));
    for (const LogLine &L : Log())
        EXPECT_EQ(L.File, "core/Memory/PhysicalMemoryManager.cpp");
    EXPECT_EQ(Addr(Access::Pages(P).Buffer), 0x100000u);
    EXPECT_EQ(Access::Pages(P).Size, 4096u);
    // The page at the total counts: 0x4100 pages and one.
    EXPECT_EQ(P.GetTotalMemory(), 0x4101000u);
    EXPECT_EQ(P.GetFreeMemory(), 66052096u);
    EXPECT_EQ(P.GetReservedMemory(), 2101248u);
    EXPECT_EQ(P.GetUsedMemory(), 8192u);
    EXPECT_EQ(Bits(255, 4), "1110"); // the bitmap's page and the one after it
    EXPECT_EQ(Addr(P.RequestPage()), 0x102000u);
}

TEST_F(PhysicalMemory, ReserveAll200MiBLeavesNoneFree)
{
    // Init's reserve on its own: 51201 pages, one more than the total
    // holds, and the counters start at exactly that many.
    Access::Pages(P) = {8192, reinterpret_cast<uint8_t *>(HostArena::Start)};
    Access::SetCounters(P, 51201 * Page, 51201 * Page, 0, 0);
    Access::ReservePages(P, nullptr, 200 * MiB / Page + 1);

    EXPECT_EQ(P.GetFreeMemory(), 0u);
    EXPECT_EQ(P.GetReservedMemory(), 209719296u);
    EXPECT_EQ(Bits(51199, 3), "110");
    ExpectCountersAddUp(P);
}

TEST_F(PhysicalMemory, Init200MiBKeepsTailOut)
{
    Init(Map200);

    EXPECT_EQ(Access::Pages(P).Size, 8192u); // 65536 bits: 256 MiB of addresses
    EXPECT_EQ(P.GetUsedMemory(), (8192 / Page + 1) * Page);
    // Page 51200, at the total, stays reserved; the bits past it stay clear.
    EXPECT_EQ(Bits(51199, 3), "010");
    EXPECT_EQ(P.GetReservedMemory(), 257 * Page);
    ExpectCountersAddUp(P);
}

TEST_F(PhysicalMemory, FirstOfEqualLargestWins)
{
    Init({{0, 0x100000, Reserved},
          {0x100000, 0, Usable},
          {0x200000, 8 * MiB, Usable},
          {0x1000000, 8 * MiB, Usable}});

    std::vector<std::string> Largest;
    for (const std::string &M : Messages())
        if (M.rfind("Largest free memory segment", 0) == 0)
            Largest.push_back(M);
    EXPECT_THAT(Largest, ElementsAre("Largest free memory segment: " + Ptr(0x200000) + " (8192KB)"));
    EXPECT_EQ(Addr(Access::Pages(P).Buffer), 0x200000u);
}

TEST_F(PhysicalMemory, FirstMiBIsReservedWhateverTheMapSays)
{
    Init({{0, 0x1000, Reserved}, {0x1000, 0x9e000, Usable}, {0x9f000, 0x61000, Reserved}, {0x100000, 63 * MiB, Usable}});

    EXPECT_EQ(Bits(0, 257), std::string(256, '1') + "1"); // the bitmap's page follows at 1 MiB
    // Only the bitmap's page and the one after it are in use; reserved are
    // the first MiB and the page at the total.
    EXPECT_EQ(P.GetUsedMemory(), 2 * Page);
    EXPECT_EQ(P.GetReservedMemory(), 257 * Page);
    ExpectCountersAddUp(P);
}

struct WholePagesCase
{
    const char *Name;
    std::vector<MapEntry> Map;
    uint64_t Total; // bytes: the pages Init reserves first, as the bitmap holds them
};

void PrintTo(const WholePagesCase &C, std::ostream *Out)
{
    *Out << C.Name;
}

class WholePages : public PhysicalMemory, public ::testing::WithParamInterface<WholePagesCase>
{
};

// The counters count whole pages, the page at the total included, so free
// memory is exactly the free pages: never below zero, 0 when none is left.
TEST_P(WholePages, FreeToExhaustion)
{
    const WholePagesCase &C = GetParam();
    BootInfo &Info = HostArena::FreshBootInfo();
    HostArena::FillMemoryMap(Info, C.Map);
    P.Init(&Info);
    EXPECT_EQ(P.GetTotalMemory(), C.Total);
    const uint64_t Limit = std::min<uint64_t>(Info.Memory.Size / Page + (Info.Memory.Size % Page != 0), Access::Pages(P).Size * 8);
    EXPECT_EQ(P.GetFreeMemory(), ClearBitsBelow(Limit) * Page);
    ExpectCountersAddUp(P);

    FakeHardware::ClearSerialOutput();
    Exhaust();
    EXPECT_EQ(P.GetFreeMemory(), 0u);
    EXPECT_EQ(P.GetUsedMemory() + P.GetReservedMemory(), C.Total);
    EXPECT_THAT(MessagesAt("ERROR"), ElementsAre("Out of memory! (Free: 0MB; Used: " + std::to_string(P.GetUsedMemory() >> 20) +
                                                 "MB; Reserved: " + std::to_string(P.GetReservedMemory() >> 20) + "MB)"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WholePages,
    ::testing::Values(WholePagesCase{"SizeAPageMultiple", {Map200}, 51201 * Page},
                      WholePagesCase{"SizeNotAPageMultiple",
                                     {{0, MiB, Reserved}, {MiB, 16 * MiB, Usable}, {17 * MiB, 0xC00, Reserved}},
                                     (17 * MiB / Page + 1) * Page},
                      // 4 GiB: the bitmap's 2^20 bits end at the page at the
                      // total, so there is no bit to reserve for it.
                      WholePagesCase{"BitmapEndsAtTheTotal",
                                     {{0, MiB, Reserved}, {MiB, 8 * MiB, Usable}, {9 * MiB, 4 * GiB - 9 * MiB, Reserved}},
                                     4 * GiB}),
    NamedCase());

TEST_F(PhysicalMemory, RequestFreeRequestReturnsTheSamePageOrRun)
{
    Init(SmallMap);
    void *First = P.RequestPage();
    void *Second = P.RequestPage();
    EXPECT_NE(First, Second);
    EXPECT_EQ(Access::Index(P), Addr(Second) / Page);
    P.FreePage(Second);
    EXPECT_EQ(P.RequestPage(), Second);

    for (uint64_t Count : {1, 3, 17})
    {
        void *Run = P.RequestPages(Count);
        EXPECT_EQ(Addr(Run) % Page, 0u);
        EXPECT_EQ(Bits(Addr(Run) / Page, Count), std::string(Count, '1'));
        P.FreePages(Run, Count);
        EXPECT_EQ(Bits(Addr(Run) / Page, Count), std::string(Count, '0'));
        EXPECT_EQ(P.RequestPages(Count), Run) << Count;
    }
    ExpectCountersAddUp(P);
}

TEST_F(PhysicalMemory, BlockedRunStepsCountPlusOne)
{
    // p = 4: p, p+1 free, p+2 taken, p+3..p+6 free.
    HandMade("1111" "001" "0000" "11111", 4);
    EXPECT_EQ(Addr(P.RequestPages(3)), 8 * Page); // p + 4, not the lowest run at p + 3
    EXPECT_EQ(Access::Index(P), 4u);
    EXPECT_EQ(Bits(7, 5), "01111");
}

// A search that reaches the end tries once more from page 0, as if the hint
// had been 0 there, so no request runs dry while a fitting page is free.
TEST_F(PhysicalMemory, HintAboveAFreePageStillFindsIt)
{
    HandMade("01001111");

    EXPECT_EQ(Addr(P.RequestPages(2)), 8192u);
    EXPECT_EQ(Access::Index(P), 2u);
    EXPECT_EQ(Addr(P.RequestPage()), 0u); // behind the hint, found by the second search
    EXPECT_EQ(Access::Index(P), 0u);
    EXPECT_EQ(Bits(0, 8), "11111111");
    EXPECT_THAT(Messages(), ElementsAre("Trying to lock null address."));
}

struct WrapCase
{
    const char *Name;
    const char *Pattern;
    uint64_t Hint;
    uint64_t Count;     // 0: RequestPage
    uint64_t Page;      // returned
    uint64_t HintAfter; // the start of the inner search that found a run
};

void PrintTo(const WrapCase &C, std::ostream *Out)
{
    *Out << C.Name;
}

class SearchWrap : public PhysicalMemory, public ::testing::WithParamInterface<WrapCase>
{
};

TEST_P(SearchWrap, SecondSearchFromZero)
{
    const WrapCase &C = GetParam();
    HandMade(C.Pattern, C.Hint);
    void *Got = C.Count ? P.RequestPages(C.Count) : P.RequestPage();
    EXPECT_EQ(Addr(Got), C.Page * Page);
    EXPECT_EQ(Access::Index(P), C.HintAfter);
    EXPECT_EQ(Bits(C.Page, C.Count ? C.Count : 1), std::string(C.Count ? C.Count : 1, '1'));
    EXPECT_THAT(Messages(), IsEmpty());
    ExpectCountersAddUp(P);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SearchWrap,
    ::testing::Values(WrapCase{"PageBelowTheHint", "10111111" "11111111", 12, 0, 1, 1},
                      WrapCase{"BelowAWordTaken", "1111111111111111111111111111111111111111111111111111111111101111"
                                                             "1111111111111111111111111111111111111111111111111111111111111111",
                               100, 0, 59, 59},
                      WrapCase{"RunBelowTheHint", "10011010" "11111111", 5, 2, 1, 1},
                      // 2..4 straddle the hint: the second search's runs may
                      // reach past where the first began.
                      WrapCase{"RunAcrossTheHint", "11000111", 3, 3, 2, 2},
                      // The second search keeps the skip pattern: 5, not the
                      // lowest run at 4, and the hint on the search's start.
                      WrapCase{"RunBySkipPattern", "10010000" "11111111", 9, 3, 5, 1}),
    NamedCase());

// A true exhaustion looks as it always did, whatever the hint: the address
// past the bitmap's reach, the figures, the halt.
TEST_F(PhysicalMemory, NothingFreeEndsPastBitmap)
{
    for (uint64_t Hint : {0, 3, 8})
    {
        HandMade("01010101", Hint);
        FakeHardware::ClearSerialOutput();
        EXPECT_THROW(P.RequestPages(2), FakeHardware::Halted) << Hint;
        EXPECT_THAT(Messages(), ElementsAre(Ptr(8 * Page), "Out of memory! (Free: 0MB; Used: 0MB; Reserved: 0MB)")) << Hint;
        EXPECT_EQ(Access::Index(P), 8u);

        HandMade("11111111", Hint);
        FakeHardware::ClearSerialOutput();
        EXPECT_THROW(P.RequestPage(), FakeHardware::Halted) << Hint;
        EXPECT_THAT(MessagesAt("FIXME"), ElementsAre(Ptr(8 * Page))) << Hint;
        EXPECT_EQ(Access::Index(P), 8u);
    }
}

// The searches step over whole words and bytes of taken pages; a lone free
// page anywhere around those boundaries must still be found.
TEST_F(PhysicalMemory, ALoneFreePageIsFoundWhereverItSits)
{
    for (uint64_t Position : {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 200, 255})
    {
        std::string Pattern(256, '1');
        Pattern[Position] = '0';
        HandMade(Pattern, 0);
        EXPECT_EQ(Addr(P.RequestPage()), Position * Page) << Position;
        HandMade(Pattern, 0);
        EXPECT_EQ(Addr(P.RequestPages(1)), Position * Page) << Position;
    }
    // Past the total, even inside a word the search reads whole.
    std::string Pattern(256, '1');
    Pattern[75] = '0';
    HandMade(Pattern, 0);
    Access::SetCounters(P, 70 * Page, 0, 0, 70 * Page);
    EXPECT_THROW(P.RequestPage(), FakeHardware::Halted);
    EXPECT_THAT(MessagesAt("FIXME"), ElementsAre(Ptr(256 * Page)));
}

TEST_F(PhysicalMemory, ZeroPagesGivesAFreePage)
{
    HandMade("11010000");
    EXPECT_EQ(Addr(P.RequestPages(0)), 2 * Page);
    EXPECT_EQ(Bits(2, 1), "0");
    EXPECT_THAT(Messages(), ElementsAre("Trying to lock 0 pages."));
}

struct RangeCase
{
    const char *Name;
    std::function<void(Memory::Physical &)> Call;
    std::vector<std::string> Warnings;
    const char *BitsAfter; // of the pages "00001111" before the call
};

// Keeps CTest's names readable: without it they carry a byte dump of the case.
void PrintTo(const RangeCase &C, std::ostream *Out)
{
    *Out << C.Name;
}

class PageRanges : public PhysicalMemory, public ::testing::WithParamInterface<RangeCase>
{
};

TEST_P(PageRanges, WarnAndActAsStated)
{
    HandMade("00001111");
    GetParam().Call(P);
    EXPECT_THAT(MessagesAt("WARN "), ElementsAreArray(GetParam().Warnings));
    EXPECT_EQ(Messages().size(), GetParam().Warnings.size());
    EXPECT_EQ(Bits(0, 8), GetParam().BitsAfter);
    ExpectCountersAddUp(P);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageRanges,
    ::testing::Values(
        RangeCase{"FreePagesNullZero", [](auto &P) { P.FreePages(nullptr, 0); }, {"Null pointerZero count passed to FreePages."}, "00001111"},
        RangeCase{"FreePagesZero", [](auto &P) { P.FreePages(At(5 * Page), 0); }, {"Zero count passed to FreePages."}, "00001111"},
        RangeCase{"FreePagesNull", [](auto &P) { P.FreePages(nullptr, 2); }, {"Null pointer passed to FreePages."}, "00001111"},
        RangeCase{"FreePagesRange", [](auto &P) { P.FreePages(At(4 * Page), 2); }, {}, "00000011"},
        RangeCase{"FreePageNull", [](auto &P) { P.FreePage(nullptr); }, {"Null pointer passed to FreePage."}, "00001111"},
        RangeCase{"LockPagesZero", [](auto &P) { P.LockPages(At(Page), 0); }, {"Trying to lock 0 pages."}, "00001111"},
        RangeCase{"LockPagesNull", [](auto &P) { P.LockPages(nullptr, 2); },
                  {"Trying to lock null address.", "Trying to lock null address."}, "11001111"},
        RangeCase{"LockPagesNullZero", [](auto &P) { P.LockPages(nullptr, 0); }, {"Trying to lock null address0 pages."}, "00001111"},
        RangeCase{"LockPageNull", [](auto &P) { P.LockPage(nullptr); }, {"Trying to lock null address."}, "10001111"},
        RangeCase{"ReservePagesNullZero", [](auto &P) { Access::ReservePages(P, nullptr, 0); },
                  {"Trying to reserve null address0 pages."}, "00001111"},
        RangeCase{"ReservePagesNull", [](auto &P) { Access::ReservePages(P, nullptr, 1); },
                  {"Trying to reserve null address.", "Trying to reserve null address."}, "10001111"},
        RangeCase{"ReservePageNull", [](auto &P) { Access::ReservePage(P, nullptr); },
                  {"Trying to reserve null address."}, "10001111"},
        RangeCase{"UnreservePagesZero", [](auto &P) { Access::UnreservePages(P, At(4 * Page), 0); },
                  {"Trying to unreserve 0 pages."}, "00001111"},
        RangeCase{"UnreservePageNull", [](auto &P) { Access::UnreservePage(P, nullptr); },
                  {"Trying to unreserve null address."}, "00001111"}),
    NamedCase());

TEST_F(PhysicalMemory, FreeingReservedCountsAsUsed)
{
    Init(SmallMap);
    P.RequestPage();
    uint64_t Free = P.GetFreeMemory(), Used = P.GetUsedMemory(), Reserved = P.GetReservedMemory();
    // A usable page reserved after start-up: the map's reserved pages are
    // never freed at all.
    Access::ReservePage(P, At(0x200000));
    Free -= Page, Reserved += Page;
    Access::Index(P) = 0x300;
    P.FreePage(At(0x200000));
    EXPECT_EQ(Bits(0x200, 1), "0");
    EXPECT_EQ(P.GetFreeMemory(), Free + Page);
    EXPECT_EQ(P.GetUsedMemory(), Used - Page);
    EXPECT_EQ(P.GetReservedMemory(), Reserved);
    EXPECT_EQ(Access::Index(P), 0x200u);
}

TEST_F(PhysicalMemory, FreeingTwiceChangesNothingTheSecondTime)
{
    Init(SmallMap);
    void *Page1 = P.RequestPage();
    P.FreePage(Page1);
    FakeHardware::ClearSerialOutput();
    uint64_t Free = P.GetFreeMemory(), Used = P.GetUsedMemory(), Index = Access::Index(P);
    P.FreePage(Page1);
    EXPECT_EQ(P.GetFreeMemory(), Free);
    EXPECT_EQ(P.GetUsedMemory(), Used);
    EXPECT_EQ(Access::Index(P), Index);
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(PhysicalMemory, OutOfMemoryLogsAndHalts)
{
    Init(Map200);
    const uint64_t FreePages = ClearBitsBelow(51200);
    FakeHardware::ClearSerialOutput();
    bool HeldAtHalt = false;
    FakeHardware::SetHaltHook([&] { HeldAtHalt = Access::LockHeld(P); });

    std::vector<uint64_t> Got = Exhaust();
    EXPECT_TRUE(HeldAtHalt);
    EXPECT_EQ(FakeHardware::HaltCount(), 1u);
    std::set<uint64_t> Distinct(Got.begin(), Got.end());
    EXPECT_EQ(Distinct.size(), FreePages);
    EXPECT_LT(*Distinct.rbegin(), 200 * MiB);

    // Init counts the page at the total as reserved, never as free, and
    // counts it in the total too: nothing free is left, and none below.
    std::string Expected = "Out of memory! (Free: " + std::to_string(P.GetFreeMemory() >> 20) +
                           "MB; Used: " + std::to_string(P.GetUsedMemory() >> 20) +
                           "MB; Reserved: " + std::to_string(P.GetReservedMemory() >> 20) + "MB)";
    EXPECT_EQ(P.GetFreeMemory(), 0u);
    std::vector<LogLine> Lines = Log();
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0].Level, "FIXME");
    EXPECT_EQ(Lines[0].Message, Ptr(0x10000000)); // page 65536: the bitmap's end
    EXPECT_EQ(Lines[1].Level, "ERROR");
    EXPECT_EQ(Lines[1].Message, Expected);
    EXPECT_EQ(Lines[1].Message, "Out of memory! (Free: 0MB; Used: 199MB; Reserved: 1MB)");
    EXPECT_EQ(Lines[1].File, "core/Memory/PhysicalMemoryManager.cpp");
}

TEST_F(PhysicalMemory, OutOfMemoryForARunAsksToSwapTheRunOnce)
{
    HandMade("01010101");
    FakeHardware::SetHaltHook([&] { EXPECT_TRUE(Access::LockHeld(P)); });
    EXPECT_THROW(P.RequestPages(2), FakeHardware::Halted);
    std::vector<LogLine> Lines = Log();
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0].Level, "FIXME");
    EXPECT_EQ(Lines[0].Message, Ptr(8 * Page));
    EXPECT_EQ(Lines[1].Message, "Out of memory! (Free: 0MB; Used: 0MB; Reserved: 0MB)");
}

TEST_F(PhysicalMemory, UnsetManagerIsOutOfMemory)
{
    EXPECT_THROW(P.RequestPage(), FakeHardware::Halted);
    EXPECT_THAT(MessagesAt("FIXME"), ElementsAre("(nil)"));
}

TEST_F(PhysicalMemory, HugeRunEndsInOutOfMemory)
{
    HandMade("00000000");
    EXPECT_THROW(P.RequestPages(~0ULL), FakeHardware::Halted);
    EXPECT_THAT(MessagesAt("ERROR"), ::testing::SizeIs(1));
}

TEST_F(PhysicalMemory, SwapPlaceholdersSayFalse)
{
    EXPECT_FALSE(P.SwapPages(At(0x5000), 3));
    EXPECT_FALSE(P.SwapPages(At(0x5000), 0));
    EXPECT_FALSE(P.UnswapPages(At(0x6000), 2));
    EXPECT_FALSE(P.UnswapPage(At(0x7000)));
    EXPECT_THAT(MessagesAt("FIXME"), ElementsAre(Ptr(0x5000), Ptr(0x6000), Ptr(0x7000)));
}

// The kernel maps only [0, total), so a Usable entry lying above the
// total but inside the bitmap's last storage page must not be handed out.
TEST_F(PhysicalMemory, PagesPastTotalNeverFree)
{
    Init({{0, 0x100000, Reserved}, {0x100000, 63 * MiB, Usable}, {100 * MiB, 1 * MiB, Usable}});
    ASSERT_EQ(P.GetTotalMemory(), 65 * MiB + Page);
    ASSERT_EQ(Access::Pages(P).Size * 8 * Page, 128 * MiB); // 100 MiB lies inside the bitmap's reach
    ExpectCountersAddUp(P);

    const uint64_t FreeBelowTotal = ClearBitsBelow(65 * MiB / Page);
    std::vector<uint64_t> Got = Exhaust();
    EXPECT_EQ(Got.size(), FreeBelowTotal);
    for (uint64_t A : Got)
        ASSERT_LT(A, 65 * MiB);
    EXPECT_THAT(MessagesAt("FIXME"), ElementsAre(Ptr(128 * MiB)));
    ExpectCountersAddUp(P);
}

TEST_F(PhysicalMemory, RunsAndFreesStopAtTheTotalToo)
{
    HandMade("00000000");
    Access::SetCounters(P, 4 * Page + 1, 5 * Page, 0, 0); // the page of the last byte counts
    Access::Pages(P).Set(6, true);
    EXPECT_THROW(P.RequestPages(6), FakeHardware::Halted);
    FakeHardware::Reset();
    P.FreePage(At(6 * Page)); // past the total: left as it is
    EXPECT_EQ(Bits(6, 1), "1");
    Access::Pages(P).Set(5, true); // the first page at the total
    P.FreePage(At(5 * Page));
    EXPECT_EQ(Bits(5, 1), "1");
    EXPECT_EQ(P.GetFreeMemory(), 5 * Page);
    Access::Index(P) = 0;
    EXPECT_EQ(Addr(P.RequestPages(5)), 0u);
}

struct TooSmallCase
{
    uint64_t UsableLength; // at 1 MiB, in a 1 GiB map: the bitmap is 32 KiB
    bool Halts;
};

void PrintTo(const TooSmallCase &C, std::ostream *Out)
{
    *Out << C.UsableLength << " bytes usable";
}

class BitmapRoom : public PhysicalMemory, public ::testing::WithParamInterface<TooSmallCase>
{
};

// The bitmap is only written where it and the page after it fit: clearing
// it must never write over memory that is not free.
TEST_P(BitmapRoom, HaltsBeforeWriting)
{
    const uint64_t Length = GetParam().UsableLength;
    uint8_t *Region = reinterpret_cast<uint8_t *>(HostArena::Start);
    std::memset(Region, 0xAB, 64 * KiB);
    auto Run = [&] {
        Init({{0, 0x100000, Reserved}, {0x100000, Length, Usable}, {0x100000 + Length, 1 * GiB - 0x100000 - Length, Reserved}});
    };
    if (!GetParam().Halts)
    {
        Run();
        EXPECT_EQ(Region[0], 0xFF); // the bitmap, pages 0 to 7 reserved
        EXPECT_THAT(MessagesAt("ERROR"), IsEmpty());
        return;
    }
    EXPECT_THROW(Run(), FakeHardware::Halted);
    EXPECT_EQ(Region[0], 0xAB);
    EXPECT_EQ(Region[32 * KiB - 1], 0xAB);
    std::vector<LogLine> Lines = Log();
    ASSERT_FALSE(Lines.empty());
    EXPECT_EQ(Lines.back().Level, "ERROR");
    EXPECT_THAT(MessagesAt("ERROR"), ::testing::SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(Table, BitmapRoom,
                         ::testing::Values(TooSmallCase{32 * KiB, true}, TooSmallCase{36 * KiB - 1, true},
                                           TooSmallCase{36 * KiB, false}),
                         PrintedCaseName());

TEST_F(PhysicalMemory, NoUsableEntryHaltsBeforeTouchingAnyMemory)
{
    // A write through the null base would fault the test process.
    EXPECT_THROW(Init({{0, 0x100000, Reserved}, {0x100000, 0, Usable}, {0x200000, 64 * MiB, Reserved}}),
                 FakeHardware::Halted);
    EXPECT_THAT(MessagesAt("ERROR"), ElementsAre("No usable memory in the memory map: nowhere to keep the page bitmap."));
    EXPECT_EQ(Access::Pages(P).Buffer, nullptr);
}

struct BitmapHomeCase
{
    const char *Name;
    std::vector<MapEntry> Map;
    uint64_t Home;                         // the bitmap's base; 0: Init halts
    std::vector<std::string> Messages;     // every line Init logs
};

void PrintTo(const BitmapHomeCase &C, std::ostream *Out)
{
    *Out << C.Name;
}

class BitmapHome : public PhysicalMemory, public ::testing::WithParamInterface<BitmapHomeCase>
{
};

// The largest Usable entry takes the bitmap, logged as it is found. But the
// kernel table maps [0, total) only, and the total is a sum of lengths: when
// the bitmap and the page after it would reach past the total, the largest
// entry that holds them below it takes them instead. The memory at 512 MiB
// lies in the arena, so choosing it fails here, not in a fault of the test
// process.
TEST_P(BitmapHome, Home)
{
    const BitmapHomeCase &C = GetParam();
    uint8_t *Above = reinterpret_cast<uint8_t *>(512 * MiB);
    std::memset(Above, 0xAB, 64 * KiB);
    BootInfo &Info = HostArena::FreshBootInfo();
    HostArena::FillMemoryMap(Info, C.Map);
    if (C.Home == 0)
        EXPECT_THROW(P.Init(&Info), FakeHardware::Halted);
    else
    {
        P.Init(&Info);
        EXPECT_EQ(Addr(Access::Pages(P).Buffer), C.Home);
        EXPECT_EQ(Bits(C.Home / Page, 2), "11");
        ExpectCountersAddUp(P);
    }
    EXPECT_EQ(Above[0], 0xAB);
    std::vector<std::string> Lines = Messages();
    std::vector<std::string> Expected = C.Messages;
    if (C.Home != 0)
        for (const char *Warning : {"Trying to reserve null address.", "Trying to reserve null address.",
                                    "Trying to reserve null address.", "Trying to reserve null address."})
            Expected.push_back(Warning);
    EXPECT_THAT(Lines, ElementsAreArray(Expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitmapHome,
    ::testing::Values(
        // The shape of an 8 GiB q35 map: the largest entry starts well
        // inside the total and ends past it.
        BitmapHomeCase{"StartsInsideEndsPastTotal",
                       {{0, MiB, Reserved}, {MiB, 4 * MiB, Usable}, {30 * MiB, 30 * MiB, Usable}},
                       30 * MiB,
                       {"Largest free memory segment: " + Ptr(MiB) + " (4096KB)",
                        "Largest free memory segment: " + Ptr(30 * MiB) + " (30720KB)",
                        "Initializing Bitmap (" + Ptr(30 * MiB) + " 4KB)"}},
        BitmapHomeCase{"LargestAboveTheTotal",
                       {{0, MiB, Reserved}, {MiB, 16 * MiB, Usable}, {512 * MiB, 32 * MiB, Usable}},
                       MiB,
                       {"Largest free memory segment: " + Ptr(MiB) + " (16384KB)",
                        "Largest free memory segment: " + Ptr(512 * MiB) + " (32768KB)",
                        "Initializing Bitmap (" + Ptr(MiB) + " 4KB)"}},
        // 37 MiB in all: the bitmap's page and the one after it end exactly
        // at the total, or one page past it.
        BitmapHomeCase{"EndsAtTheTotal",
                       {{0, MiB, Reserved}, {MiB, 4 * MiB, Usable}, {37 * MiB - 2 * Page, 32 * MiB, Usable}},
                       37 * MiB - 2 * Page,
                       {"Largest free memory segment: " + Ptr(MiB) + " (4096KB)",
                        "Largest free memory segment: " + Ptr(37 * MiB - 2 * Page) + " (32768KB)",
                        "Initializing Bitmap (" + Ptr(37 * MiB - 2 * Page) + " 4KB)"}},
        BitmapHomeCase{"NextPagePastTheTotal",
                       {{0, MiB, Reserved}, {MiB, 4 * MiB, Usable}, {37 * MiB - Page, 32 * MiB, Usable}},
                       MiB,
                       {"Largest free memory segment: " + Ptr(MiB) + " (4096KB)",
                        "Largest free memory segment: " + Ptr(37 * MiB - Page) + " (32768KB)",
                        "Initializing Bitmap (" + Ptr(MiB) + " 4KB)"}},
        BitmapHomeCase{"LargestEndsAtTheTotal",
                       {{0, MiB, Reserved}, {MiB, 4 * MiB, Usable}, {5 * MiB, 16 * MiB, Usable}},
                       5 * MiB,
                       {"Largest free memory segment: " + Ptr(MiB) + " (4096KB)",
                        "Largest free memory segment: " + Ptr(5 * MiB) + " (16384KB)",
                        "Initializing Bitmap (" + Ptr(5 * MiB) + " 4KB)"}},
        // Of equal lengths the first takes the bitmap, and only it is logged.
        BitmapHomeCase{"EqualLengthsTheFirst",
                       {{0, MiB, Reserved}, {MiB, 8 * MiB, Usable}, {9 * MiB, 8 * MiB, Usable}},
                       MiB,
                       {"Largest free memory segment: " + Ptr(MiB) + " (8192KB)",
                        "Initializing Bitmap (" + Ptr(MiB) + " 4KB)"}},
        BitmapHomeCase{"EqualLengthsBelowTheTotalTheFirst",
                       {{0, MiB, Reserved}, {MiB, 8 * MiB, Usable}, {9 * MiB, 8 * MiB, Usable},
                        {512 * MiB, 32 * MiB, Usable}},
                       MiB,
                       {"Largest free memory segment: " + Ptr(MiB) + " (8192KB)",
                        "Largest free memory segment: " + Ptr(512 * MiB) + " (32768KB)",
                        "Initializing Bitmap (" + Ptr(MiB) + " 4KB)"}},
        BitmapHomeCase{"OnlyOneWithinTooSmall",
                       {{0, MiB, Reserved}, {MiB, 4 * KiB, Usable}, {512 * MiB, 64 * MiB, Usable}},
                       0,
                       {"Largest free memory segment: " + Ptr(MiB) + " (4KB)",
                        "Largest free memory segment: " + Ptr(512 * MiB) + " (65536KB)",
                        "Initializing Bitmap (" + Ptr(MiB) + " 4KB)",
                        "The largest usable memory segment (4KB) is too small for the page bitmap (4KB and one page)."}},
        BitmapHomeCase{"NoneWithin",
                       {{0, MiB, Reserved}, {512 * MiB, 64 * MiB, Usable}},
                       0,
                       {"Largest free memory segment: " + Ptr(512 * MiB) + " (65536KB)", "Initializing Bitmap ((nil) 4KB)",
                        "The largest usable memory segment (0KB) is too small for the page bitmap (4KB and one page)."}},
        // Any length above the greatest so far is logged, a byte included.
        BitmapHomeCase{"OnlyEntryOneByte",
                       {{0, MiB, Reserved}, {MiB, 1, Usable}},
                       0,
                       {"Largest free memory segment: " + Ptr(MiB) + " (0KB)", "Initializing Bitmap ((nil) 4KB)",
                        "The largest usable memory segment (0KB) is too small for the page bitmap (4KB and one page)."}}),
    NamedCase());

struct SkipCase
{
    uint64_t Hint;
    uint64_t FreePage; // the only clear bit of 256; every bit below it is set
};

void PrintTo(const SkipCase &C, std::ostream *Out)
{
    *Out << "hint " << C.Hint << ", free " << C.FreePage;
}

class PhysicalMemorySkip : public PhysicalMemory, public ::testing::WithParamInterface<SkipCase>
{
};

// The searches step over taken words and bytes only from a word or byte
// boundary. A skip taken from an index inside a word or byte would jump
// past the free page (from 3, a word step lands on 67).
TEST_P(PhysicalMemorySkip, FindsTheFreePage)
{
    std::string Pattern(256, '1');
    Pattern[GetParam().FreePage] = '0';
    HandMade(Pattern, GetParam().Hint);
    EXPECT_EQ(Addr(P.RequestPage()), GetParam().FreePage * Page);
    EXPECT_EQ(Access::Index(P), GetParam().FreePage);
    HandMade(Pattern, GetParam().Hint);
    EXPECT_EQ(Addr(P.RequestPages(1)), GetParam().FreePage * Page);
    EXPECT_EQ(Access::Index(P), GetParam().FreePage);
}

INSTANTIATE_TEST_SUITE_P(Table, PhysicalMemorySkip,
                         ::testing::Values(SkipCase{3, 66}, SkipCase{3, 64}, SkipCase{1, 7}, SkipCase{5, 8}, SkipCase{5, 12},
                                           SkipCase{9, 71}, SkipCase{63, 127}, SkipCase{65, 130}, SkipCase{100, 191}),
                         PrintedCaseName());

// Page 255 is the first MiB's last page: a Usable entry across 1 MiB keeps
// it reserved and the page right after it free.
TEST_F(PhysicalMemory, TheFirstMiBReserveEndsExactlyAtPage255)
{
    Init({{0, 0xC0000, Reserved}, {0xC0000, 0xC0000, Usable}, {0x180000, 0x280000, Reserved}, {0x400000, 60 * MiB, Usable}});
    ASSERT_EQ(Addr(Access::Pages(P).Buffer), 0x400000u);
    EXPECT_EQ(Bits(192, 64), std::string(64, '1'));
    EXPECT_EQ(Bits(254, 4), "1100");
    EXPECT_EQ(Bits(256, 128), std::string(128, '0'));
    // The first MiB, the Reserved entry's 640 pages, the page at the total.
    EXPECT_EQ(P.GetReservedMemory(), (256 + 640 + 1) * Page);
    EXPECT_EQ(Addr(P.RequestPage()), 0x100000u);
    ExpectCountersAddUp(P);
}

struct FiguresCase
{
    const char *Name;
    uint64_t Count; // 0: RequestPage
};

void PrintTo(const FiguresCase &C, std::ostream *Out)
{
    *Out << C.Name;
}

class OutOfMemory : public PhysicalMemory, public ::testing::WithParamInterface<FiguresCase>
{
};

// Figures that differ, none a whole MiB: a counter swapped, another counter
// taken, a shift other than 20 or a rounding up all show.
TEST_P(OutOfMemory, FiguresInWholeMiB)
{
    std::string Pattern(4096, '1');
    if (GetParam().Count) // no run of two, though every other page is free
        for (uint64_t i = 0; i < Pattern.size(); i += 2)
            Pattern[i] = '0';
    HandMade(Pattern, 0);
    Access::SetCounters(P, 16 * MiB, 3 * MiB + 1023 * KiB, 7 * MiB + 512 * KiB, 2 * MiB + 4 * KiB);
    EXPECT_THROW(GetParam().Count ? P.RequestPages(GetParam().Count) : P.RequestPage(), FakeHardware::Halted);
    EXPECT_THAT(MessagesAt("ERROR"), ElementsAre("Out of memory! (Free: 3MB; Used: 2MB; Reserved: 7MB)"));
}

INSTANTIATE_TEST_SUITE_P(Table, OutOfMemory,
                         ::testing::Values(FiguresCase{"RequestPage", 0}, FiguresCase{"RequestPagesOfTwo", 2}),
                         NamedCase());

// Memory as whoever ran before left it: Init must clear the whole bitmap,
// the bits past the total included, not rely on zeroed pages.
TEST_F(PhysicalMemory, InitOnDirtyMemoryAsOnWiped)
{
    for (const auto &Map : {SmallMap, Map200}) // the last one's tail is checked below
    {
        HostArena::Wipe();
        FakeHardware::Reset();
        P = Memory::Physical();
        Init(Map);
        const std::vector<uint8_t> Clean(Access::Pages(P).Buffer, Access::Pages(P).Buffer + Access::Pages(P).Size);
        const std::vector<std::string> CleanLog = FakeHardware::SerialLines();
        const uint64_t Free = P.GetFreeMemory(), Used = P.GetUsedMemory(), Reserved = P.GetReservedMemory();

        std::memset(reinterpret_cast<void *>(HostArena::Start), 0xFF, 64 * MiB);
        FakeHardware::Reset();
        P = Memory::Physical();
        Init(Map);
        const std::vector<uint8_t> Dirty(Access::Pages(P).Buffer, Access::Pages(P).Buffer + Access::Pages(P).Size);
        EXPECT_TRUE(Dirty == Clean);
        EXPECT_EQ(FakeHardware::SerialLines(), CleanLog);
        EXPECT_EQ(P.GetFreeMemory(), Free);
        EXPECT_EQ(P.GetUsedMemory(), Used);
        EXPECT_EQ(P.GetReservedMemory(), Reserved);
    }
    EXPECT_EQ(Bits(51201, 65536 - 51201), std::string(65536 - 51201, '0')) << "200 MiB: the tail past the total";
}
