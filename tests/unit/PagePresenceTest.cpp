// Presence in a page table walked from CR3: what the backtrace asks before
// it reads a word. The tables are built in host memory; only their entries
// are read, never the pages they map.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <arch/amd64/PagePresence.hpp>

#include "CaseNames.hpp"
#include "HostPageTables.hpp"

namespace
{
    constexpr uint64_t Small = 0x0000000040201000;     // a 4 KiB page
    constexpr uint64_t Large = 0x0000000080400000;     // a 2 MiB page
    constexpr uint64_t Huge = 0x0000004000000000;      // a 1 GiB page
    constexpr uint64_t HighHalf = 0xffff800000001000;  // shares its indices with a non-canonical address
    constexpr uint64_t Top = 0xfffffffffffff000;       // the last page there is
    constexpr uint64_t PairFirst = 0x0000000050000000; // two pages in a row
    constexpr uint64_t Missing = 0x0000000060000000;   // absent, as is the page below; the two around them present

    class PagePresenceTest : public ::testing::Test
    {
    protected:
        HostPageTables Tables;

        void SetUp() override
        {
            Tables.Map(Small);
            Tables.Map(Large, HostPageTables::Page2M);
            Tables.Map(Huge, HostPageTables::Page1G);
            Tables.Map(HighHalf);
            Tables.Map(Top);
            Tables.Map(0);
            Tables.Map(PairFirst);
            Tables.Map(PairFirst + 0x1000);
            Tables.Map(Missing - 0x2000);
            Tables.Map(Missing + 0x1000);
        }

        PagePresence Active() const { return PagePresence(Tables.Cr3()); }
    };

    struct RangeCase
    {
        const char *Name;
        uint64_t Address;
        uint64_t Size;
        bool Held;
    };

    void PrintTo(const RangeCase &C, std::ostream *Out) { *Out << C.Name; }

    class PagePresenceRanges : public PagePresenceTest, public ::testing::WithParamInterface<RangeCase>
    {
    };
}

TEST_P(PagePresenceRanges, Held)
{
    EXPECT_EQ(Active().Holds(GetParam().Address, GetParam().Size), GetParam().Held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PagePresenceRanges,
    ::testing::Values(RangeCase{"SmallPageStart", Small, 8, true}, RangeCase{"SmallPageEnd", Small + 0xff8, 8, true},
                      RangeCase{"PastSmallPage", Small + 0x1000, 8, false},
                      RangeCase{"BeforeSmallPage", Small - 8, 8, false},
                      RangeCase{"InsideLargePage", Large + 0x1ffff8, 8, true},
                      RangeCase{"PastLargePage", Large + 0x200000, 8, false},
                      RangeCase{"InsideHugePage", Huge + 0x3ffffff8, 8, true},
                      RangeCase{"PastHugePage", Huge + 0x40000000, 8, false},
                      // A frame whose two words lie on two pages.
                      RangeCase{"StraddlesIntoAbsentPage", Small + 0xff8, 16, false},
                      RangeCase{"StraddlesTwoPresentPages", PairFirst + 0xff8, 16, true},
                      RangeCase{"AbsentPageInTheMiddle", Missing - 0x1008, 0x2010, false},
                      // The alias of a mapped higher-half page.
                      RangeCase{"NonCanonical", HighHalf & 0x0000ffffffffffff, 8, false},
                      RangeCase{"HigherHalf", HighHalf, 8, true},
                      // Page 0 and the last page are both present, yet a
                      // range past the top does not wrap onto page 0.
                      RangeCase{"RunsPastTheTop", 0xfffffffffffffff8, 16, false},
                      RangeCase{"EndsAtTheTop", 0xfffffffffffffff0, 16, true},
                      // One byte is read on its own page only; an empty
                      // range has no byte to read, wherever it lies.
                      RangeCase{"OneByteOnAPresentPage", Small + 0xfff, 1, true},
                      RangeCase{"OneByteOnAnAbsentPage", Missing, 1, false},
                      RangeCase{"OneBytePastAPresentPage", Small + 0x1000, 1, false},
                      RangeCase{"OneByteBeforeAPresentPage", Small - 1, 1, false},
                      RangeCase{"EmptyOnAPresentPage", Small, 0, true},
                      RangeCase{"EmptyOnAnAbsentPage", Missing, 0, true},
                      RangeCase{"EmptyAtTheTop", 0xffffffffffffffff, 0, true}),
    NamedCase());

TEST(PagePresenceTest, AnAbsentEntryAtAnyLevelHidesThePage)
{
    for (int Level = 0; Level < 4; Level++)
    {
        HostPageTables T;
        T.Map(Small);
        ASSERT_TRUE(PagePresence(T.Cr3()).Present(Small));
        T.ClearPresent(Small, Level);
        EXPECT_FALSE(PagePresence(T.Cr3()).Present(Small)) << "level " << Level;
    }
}

TEST(PagePresenceTest, NoTableNoPage)
{
    EXPECT_FALSE(PagePresence(0).Holds(Small, 8));
    EXPECT_FALSE(PagePresence(0x18).Present(0));
}

namespace
{
    // A map of three entries above 4 GiB: a usable one, a reserved one, and
    // a framebuffer ending on a page's middle.
    const BootInfo::MemoryInfo ThreeEntries = {
        {{reinterpret_cast<void *>(0x100000000), 0x10000, Usable},
         {reinterpret_cast<void *>(0x200000000), 0x10000, Reserved},
         {reinterpret_cast<void *>(0x300000000), 0x1800, Framebuffer}},
        3,
        0x21800};

    struct WindowCase
    {
        const char *Name;
        bool UnderKernelTable;
        uint64_t Frame;
        bool Shown;
    };

    void PrintTo(const WindowCase &C, std::ostream *Out) { *Out << C.Name; }

    class PagePresenceWindow : public ::testing::TestWithParam<WindowCase>
    {
    };

    constexpr uint64_t KernelRoot = 0x163000;
}

// Under the kernel's table the direct map holds the pages below the memory
// total and nothing else; under a bootloader's, the first 4 GiB and the
// entries of memory it maps there.
TEST_P(PagePresenceWindow, Shows)
{
    const WindowExtent Extent{KernelRoot, 0x8000000, &ThreeEntries};
    const WindowCase &C = GetParam();
    EXPECT_EQ(Extent.Shows(C.UnderKernelTable ? KernelRoot : 0x2000, C.Frame), C.Shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PagePresenceWindow,
    ::testing::Values(WindowCase{"KernelBelowTheTotal", true, 0x7fff000, true},
                      WindowCase{"KernelPageZero", true, 0, true},
                      WindowCase{"KernelAtTheTotal", true, 0x8000000, false},
                      WindowCase{"KernelFarPast", true, 0x00007ff000000000, false},
                      // Above the total but inside the bootloader's window:
                      // not mapped by the kernel's table.
                      WindowCase{"KernelUsableAbove4G", true, 0x100000000, false},
                      WindowCase{"BootLast4GPage", false, 0xfffff000, true},
                      WindowCase{"BootAbove4GInNoEntry", false, 0x180000000, false},
                      WindowCase{"BootUsableFirst", false, 0x100000000, true},
                      WindowCase{"BootUsableLast", false, 0x10000f000, true},
                      WindowCase{"BootPastUsable", false, 0x100010000, false},
                      WindowCase{"BootReserved", false, 0x200000000, false},
                      WindowCase{"BootFramebufferWholePage", false, 0x300000000, true},
                      WindowCase{"BootFramebufferHalfPage", false, 0x300001000, false}),
    NamedCase());

TEST(PagePresenceWindowTest, WithoutTheMapOnlyTheFirst4GiB)
{
    const WindowExtent Early{};
    EXPECT_TRUE(Early.Shows(0x2000, 0xfffff000));
    EXPECT_FALSE(Early.Shows(0x2000, 0x100000000));
}

// A table entry whose frame the window does not show is never read: the walk
// answers "absent" before it. The entry names a real table here, so a walk
// that read it anyway would find the page present.
TEST(PagePresenceWindowTest, AFrameOutsideTheWindowIsNeverRead)
{
    HostPageTables T;
    T.Map(Small);
    const uint64_t Root = T.Cr3() & ~0xfffULL;
    const uint64_t Next = reinterpret_cast<Memory::PageTable *>(Root)->Entries[(Small >> 39) & 0x1FF].GetAddress() << 12;
    ASSERT_GE(Next, 1ULL << 32) << "the host put the next table where the first 4 GiB show it";
    // The root shown, the table it names not.
    const BootInfo::MemoryInfo OnlyTheRoot = {{{reinterpret_cast<void *>(Root), 0x1000, Usable}}, 1, 0x1000};
    ASSERT_TRUE(PagePresence(T.Cr3()).Present(Small));
    EXPECT_FALSE(PagePresence(T.Cr3(), WindowExtent{0, 0, &OnlyTheRoot}).Present(Small));
    EXPECT_FALSE(PagePresence(T.Cr3(), WindowExtent{0, 0, &OnlyTheRoot}).Holds(Small, 8));
}
