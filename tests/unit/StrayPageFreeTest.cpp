// Frees and locks the page-frame manager must refuse: a page it never hands
// out, an address inside a page, a page past the memory total. A refusal
// changes no bit, no counter and not the hint.
#include "CaseNames.hpp"
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;
using Access = Memory::PhysicalTestAccess;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace
{
    // The image inside the large Usable entry, as a loader that kept it
    // there would leave it; the kernel locks its pages at start-up.
    constexpr uint64_t ImageBase = 0x2000000;
    // SmallMap's first free page once the bitmap and the page after it are
    // locked: the page a first request hands out.
    constexpr uint64_t FirstHandedOut = 0x102000;

    struct State
    {
        std::vector<uint8_t> Bits;
        uint64_t Free, Used, Reserved, Hint;
        bool operator==(const State &) const = default;
    };

    class StrayPageFree : public ::testing::Test
    {
    protected:
        Memory::Physical P;

        void SetUp() override
        {
            BootInfo *Info = FreshStartUp();
            HostArena::FillMemoryMap(*Info, SmallMap);
            Info->Kernel.PhysicalBase = At(ImageBase);
            P.Init(Info);
            for (uint64_t Page = ImageBase; Page < ImageBase + 0x12000; Page += MemoryTest::Page)
                P.LockPage(At(Page));
            ASSERT_EQ(Addr(P.RequestPage()), FirstHandedOut);
            FakeHardware::ClearSerialOutput();
        }

        State Now()
        {
            const Bitmap &B = Access::Pages(P);
            return {std::vector<uint8_t>(B.Buffer, B.Buffer + B.Size), P.GetFreeMemory(), P.GetUsedMemory(),
                    P.GetReservedMemory(), Access::Index(P)};
        }
    };

    struct RefusalCase
    {
        const char *Name;
        std::function<void(Memory::Physical &)> Call;
        std::string Warning;
    };

    void PrintTo(const RefusalCase &C, std::ostream *Out) { *Out << C.Name; }

    class StrayFrees : public StrayPageFree, public ::testing::WithParamInterface<RefusalCase>
    {
    };

    const std::string NotHandedOut = ": not a page the allocator hands out.";
}

TEST_P(StrayFrees, Refused)
{
    const State Before = Now();
    GetParam().Call(P);
    EXPECT_THAT(MessagesAt("WARN "), ElementsAre(GetParam().Warning));
    EXPECT_EQ(Messages().size(), 1u);
    EXPECT_TRUE(Now() == Before);
    ExpectCountersAddUp(P);
    // Page 1 was the page a stray free used to hand out next.
    EXPECT_EQ(Addr(P.RequestPage()), FirstHandedOut + Page);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrayFrees,
    ::testing::Values(
        // Page 1 lies in the map's first Usable entry, but inside the first MiB.
        RefusalCase{"InsideAReservedPage", [](auto &P) { P.FreePage(At(0x1234)); }, "Refusing to free " + Ptr(0x1234) + NotHandedOut},
        RefusalCase{"UsableFirstMiB", [](auto &P) { P.FreePage(At(0x1000)); }, "Refusing to free " + Ptr(0x1000) + NotHandedOut},
        RefusalCase{"ReservedByTheMap", [](auto &P) { P.FreePage(At(0x80000)); }, "Refusing to free " + Ptr(0x80000) + NotHandedOut},
        RefusalCase{"KernelAndModules", [](auto &P) { P.FreePage(At(0x4000000)); },
                    "Refusing to free " + Ptr(0x4000000) + NotHandedOut},
        // SmallMap's total is 0x4100000 bytes: the first page past it.
        RefusalCase{"PastTheTotal", [](auto &P) { P.FreePage(At(0x4100000)); }, "Refusing to free " + Ptr(0x4100000) + NotHandedOut},
        RefusalCase{"BitmapStorage", [](auto &P) { P.FreePage(At(0x100000)); }, "Refusing to free " + Ptr(0x100000) + NotHandedOut},
        RefusalCase{"KernelImage", [](auto &P) { P.FreePage(At(ImageBase + 0x11000)); },
                    "Refusing to free " + Ptr(ImageBase + 0x11000) + NotHandedOut},
        RefusalCase{"InnerPointer", [](auto &P) { P.FreePage(At(FirstHandedOut + 16)); },
                    "Refusing to free " + Ptr(FirstHandedOut + 16) + ": not the start of a page."},
        RefusalCase{"InnerPointerRun", [](auto &P) { P.FreePages(At(FirstHandedOut + 16), 1); },
                    "Refusing to free " + Ptr(FirstHandedOut + 16) + " (1 pages): not the start of a page."},
        // A run is refused whole: its first page, which is handed out,
        // stays taken with the rest.
        RefusalCase{"RunIntoTheImage", [](auto &P) { P.FreePages(At(FirstHandedOut), ImageBase / Page); },
                    "Refusing to free " + Ptr(FirstHandedOut) + " (" + std::to_string(ImageBase / Page) + " pages): " +
                        Ptr(ImageBase) + " is not a page the allocator hands out."}),
    NamedCase());

TEST_F(StrayPageFree, PagesItHandsOutStillGoBack)
{
    // The page after the bitmap is locked by start-up, not storage: it may
    // go back like any other.
    P.FreePage(At(0x101000));
    P.FreePage(At(FirstHandedOut));
    void *Run = P.RequestPages(3);
    P.FreePages(Run, 3);
    EXPECT_THAT(Messages(), ::testing::IsEmpty());
    EXPECT_EQ(Addr(P.RequestPage()), 0x101000u);
    EXPECT_EQ(P.GetUsedMemory(), 2 * Page + 18 * Page); // the bitmap's page, the one just taken, the image
    ExpectCountersAddUp(P);
}

// Pages past the memory total are uncounted: a lock must leave them as the
// free and unreserve do, or Free loses a page that was never in it.
TEST(PageLock, StopsAtTheMemoryTotal)
{
    struct
    {
        const char *Name;
        std::function<void(Memory::Physical &)> Lock;
        const char *Bits;
        uint64_t FreePages;
    } const Cases[] = {
        {"LockPage", [](auto &P) { P.LockPage(At(6 * Page)); }, "00000000", 5},
        {"LockPageAtTheTotal", [](auto &P) { P.LockPage(At(5 * Page)); }, "00000000", 5},
        {"LockPageBelow", [](auto &P) { P.LockPage(At(4 * Page)); }, "00001000", 4},
        {"LockPages", [](auto &P) { P.LockPages(At(3 * Page), 5); }, "00011000", 3},
    };
    for (const auto &C : Cases)
    {
        FakeHardware::Reset();
        uint8_t Store[1] = {0};
        Memory::Physical P;
        Access::Pages(P) = {1, Store};
        Access::SetCounters(P, 4 * Page + 1, 5 * Page, 0, 0); // pages 0 to 4 are counted
        C.Lock(P);
        std::string Bits;
        for (int i = 0; i < 8; i++)
            Bits += Access::Pages(P)[i] ? '1' : '0';
        EXPECT_EQ(Bits, C.Bits) << C.Name;
        EXPECT_EQ(P.GetFreeMemory(), C.FreePages * Page) << C.Name;
        EXPECT_EQ(P.GetUsedMemory(), (5 - C.FreePages) * Page) << C.Name;
    }
}
