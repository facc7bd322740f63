// The heap front end: the whole-page back-end's arithmetic and its limits,
// calloc's promise, no back-end at all, and the global operators (reached
// under host_ names, see tests/CMakeLists.txt).
#include "CaseNames.hpp"
#include <cstring>
#include <vector>

#include <Mortar.hpp>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The kernel's operators carry their own names here, so a plain new in this test, such as the one
// that builds the segment heap, is still the host's and never enters the heap being tested.
EXTERNC void *host_operator_new(size_t Size);
EXTERNC void *host_operator_new_array(size_t Size);
EXTERNC void host_operator_delete(void *Pointer);
EXTERNC void host_operator_delete_array(void *Pointer);
EXTERNC void host_operator_delete_sized(void *Pointer, size_t Size);
EXTERNC void host_operator_delete_array_sized(void *Pointer, size_t Size);

namespace
{

    // Starts each test on a fresh 64 MiB page allocator with the whole-page back-end chosen.
    // Derived fixtures switch to another back-end afterwards.
    class HeapFrontEnd : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FakeHardware::Reset();
            HostArena::StartKernelAllocator(64 * MiB);
            SetHeapAllocatorTypeForTesting(Pages);
            // The second reset drops whatever starting the allocator logged, so tests can match
            // the messages exactly or expect none.
            FakeHardware::Reset();
        }

        // Looks the block up in the page allocator's own map, indexed by address divided by page
        // size. PageOffset steps to later pages of the same block: a block at 0x200000 with offset
        // 1 reads entry 513.
        static bool Taken(void *Block, uint64_t PageOffset = 0)
        {
            return Memory::PhysicalTestAccess::Pages(KernelAllocator)[Addr(Block) / Page + PageOffset];
        }
        static uint64_t Used() { return KernelAllocator.GetUsedMemory(); }
    };
}

struct SizeCase
{
    // The size asked for and the number of whole pages it must take.
    uint64_t Bytes, Pages;
};

// Keeps CTest's names readable: without it they carry a byte dump of the case.
void PrintTo(const SizeCase &C, std::ostream *Out)
{
    *Out << C.Bytes << " bytes";
}

class HeapFrontEndSizes : public HeapFrontEnd, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(HeapFrontEndSizes, PagesAreShiftPlusOne)
{
    const SizeCase &C = GetParam();
    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have different types and the braced list could not be looped over.
    for (auto Allocate : {+[](uint64_t n) { return HeapMalloc(n); }, +[](uint64_t n) { return HeapRealloc(nullptr, n); },
                          +[](uint64_t n) { return HeapCalloc(1, n); }})
    {
        // Read anew in each round, because the blocks of earlier rounds are not freed.
        uint64_t Before = Used();
        void *Block = Allocate(C.Bytes);
        EXPECT_EQ(Addr(Block) % Page, 0u);
        EXPECT_TRUE(HostArena::Contains(Addr(Block), C.Pages * Page));
        // The count is the size shifted right by 12, plus one. So 4095 gives 0 + 1 = 1 page, while
        // 4096 gives 1 + 1 = 2: an exact multiple gets one page more than it fills.
        EXPECT_EQ(Used() - Before, C.Pages * Page) << C.Bytes;
        for (uint64_t i = 0; i < C.Pages; i++)
            EXPECT_TRUE(Taken(Block, i));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HeapFrontEndSizes,
                         ::testing::Values(SizeCase{0, 1}, SizeCase{4095, 1}, SizeCase{4096, 2}, SizeCase{8192, 3}),
                         PrintedCaseName());

TEST_F(HeapFrontEnd, FreeGivesBackTheFirstPageOnly)
{
    void *Block = HeapMalloc(8192);
    // Taken after the allocation, so the three pages of the 8192-byte block are already counted
    // and the drop measured below is the free's alone.
    uint64_t Before = Used();
    HeapFree(Block);
    EXPECT_FALSE(Taken(Block, 0));
    EXPECT_TRUE(Taken(Block, 1));
    EXPECT_TRUE(Taken(Block, 2));
    EXPECT_EQ(Before - Used(), Page);
}

TEST_F(HeapFrontEnd, AFreedTwoPageBlockComesBackElsewhere)
{
    void *First = HeapMalloc(4096);
    HeapFree(First);
    void *Again = HeapMalloc(4096);
    EXPECT_NE(Again, First); // its second page is still taken
}

TEST_F(HeapFrontEnd, FreeingNullIsReportedAndChangesNothing)
{
    uint64_t Before = Used(), Free = KernelAllocator.GetFreeMemory();
    HeapFree(nullptr);
    EXPECT_THAT(MessagesAt("WARN "), ElementsAre("Null pointer passed to FreePage."));
    EXPECT_EQ(Used(), Before);
    EXPECT_EQ(KernelAllocator.GetFreeMemory(), Free);
}

TEST_F(HeapFrontEnd, ReallocIsAFreshBlockLeavingTheOldOneAsItWas)
{
    char *Old = static_cast<char *>(HeapMalloc(100));
    std::strcpy(Old, "payload");
    char *New = static_cast<char *>(HeapRealloc(Old, 200));
    EXPECT_NE(New, Old);
    EXPECT_TRUE(Taken(Old));
    EXPECT_STREQ(Old, "payload");
    // Compares eight bytes, the seven letters and the terminator. A string comparison could run
    // on, since nothing promises that the fresh page holds a terminator.
    EXPECT_NE(std::memcmp(New, "payload", 8), 0);
}

// Whole pages come back with whatever they held; calloc's block must still
// read zero.
TEST_F(HeapFrontEnd, CallocZeroFillsPagesThatHeldData)
{
    // Three pages, because the calloc below asks for 3 * 4000 = 12000 bytes, which is 2 + 1 = 3
    // pages and so fits the run just freed.
    void *Dirty = KernelAllocator.RequestPages(3);
    std::memset(Dirty, 0xCD, 3 * Page);
    KernelAllocator.FreePages(Dirty, 3);

    auto *Block = static_cast<uint8_t *>(HeapCalloc(3, 4000));
    // If other pages came back, the zero check would prove nothing, as they might never have held
    // data.
    ASSERT_EQ(Block, Dirty); // the same pages came back
    for (uint64_t i = 0; i < 12000; i++)
        ASSERT_EQ(Block[i], 0) << i;
}

// A product past 64 bits is a failure, not a small block that wrapped.
TEST_F(HeapFrontEnd, CallocOverflowWarnsAndGivesNull)
{
    uint64_t Before = Used();
    // The product is 2^66, whose low 64 bits are 0. Unchecked, it would look like a request for
    // zero bytes and get one page.
    EXPECT_EQ(HeapCalloc(1ULL << 33, 1ULL << 33), nullptr);
    EXPECT_EQ(HeapCalloc(~0ULL, 2), nullptr);
    EXPECT_THAT(MessagesAt("WARN "), ::testing::SizeIs(2));
    EXPECT_EQ(Used(), Before);
    // 2^23 bytes is 8 MiB, well inside the 64 MiB arena.
    EXPECT_NE(HeapCalloc(1ULL << 20, 1ULL << 3), nullptr); // large, but it fits
}

class HeapFrontEndWithout : public HeapFrontEnd, public ::testing::WithParamInterface<MemoryAllocatorType>
{
};

TEST_P(HeapFrontEndWithout, CallsRethrowAndGiveNull)
{
    SetHeapAllocatorTypeForTesting(GetParam());
    uint64_t Before = Used();
    EXPECT_EQ(HeapMalloc(16), nullptr);
    EXPECT_EQ(HeapCalloc(2, 8), nullptr);
    // The address is only a non-null value; no block was ever handed out there.
    EXPECT_EQ(HeapRealloc(reinterpret_cast<void *>(0x200000), 8), nullptr);
    HeapFree(reinterpret_cast<void *>(0x200000));
    EXPECT_EQ(host_operator_new(16), nullptr);
    const std::string Line = "__cxa_rethrow() triggered.";
    // One line for each of the five calls above, operator new included, which gives null here
    // instead of throwing.
    EXPECT_THAT(MessagesAt("FIXME"), ElementsAre(Line, Line, Line, Line, Line));
    EXPECT_EQ(Used(), Before);
}

INSTANTIATE_TEST_SUITE_P(Table, HeapFrontEndWithout,
                         ::testing::Values(None, static_cast<MemoryAllocatorType>(7)),
                         [](const auto &Info) { return Info.param == None ? "None" : "Type" + std::to_string(Info.param); });

TEST_F(HeapFrontEnd, OperatorsGoThroughTheFrontEnd)
{
    void *One = host_operator_new(16);
    void *Many = host_operator_new_array(5000);
    EXPECT_EQ(Addr(One) % Page, 0u);
    EXPECT_TRUE(Taken(Many, 1)); // 5000 bytes: two pages
    host_operator_delete(One);
    host_operator_delete_array(Many);
    EXPECT_FALSE(Taken(One));
    EXPECT_FALSE(Taken(Many));
    EXPECT_TRUE(Taken(Many, 1));
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(HeapFrontEnd, SizedDeleteIsTheUnsizedOneWhateverTheSize)
{
    for (auto Delete : {+[](void *P) { host_operator_delete_sized(P, 1); }, +[](void *P) { host_operator_delete_sized(P, 1 << 20); },
                        +[](void *P) { host_operator_delete_array_sized(P, 0); },
                        +[](void *P) { host_operator_delete_array_sized(P, ~0UL); }})
    {
        void *Block = host_operator_new(8192);
        // Each round leaves the block's second and third pages taken, so the baseline has to be
        // read again.
        uint64_t Before = Used();
        Delete(Block);
        EXPECT_FALSE(Taken(Block));
        EXPECT_TRUE(Taken(Block, 1));
        EXPECT_EQ(Before - Used(), Page);
    }
    // The size does not hide a null pointer: it gets the same warning as an unsized free.
    host_operator_delete_sized(nullptr, 64);
    EXPECT_THAT(MessagesAt("WARN "), ElementsAre("Null pointer passed to FreePage."));
}

// The other two back-ends get every call unchanged: blocks come from the
// segment heap's window or from liballoc's page runs in the arena, and both
// keep contents across a realloc, which the whole-page back-end does not.
class HeapFrontEndBackEnds : public HeapFrontEnd, public ::testing::WithParamInterface<MemoryAllocatorType>
{
protected:
    void SetUp() override
    {
        // The base comes first, since it starts the page allocator and selects whole pages. The
        // back-end is switched only once the segment heap exists.
        HeapFrontEnd::SetUp();
        if (GetParam() == MortarV1)
        {
            HostArena::FreshKernelPageTable();
            HostArena::FreshHeapWindow();
            MortarV1Allocator = new Mortar::AllocatorV1(SegmentHeapBase(), false, false);
        }
        SetHeapAllocatorTypeForTesting(GetParam());
        FakeHardware::Reset();
    }

    void TearDown() override { KeepMortarV1Allocator(); }

    bool FromBackEnd(void *Block, uint64_t Size)
    {
        if (GetParam() == MortarV1)
            return Addr(Block) >= HostArena::HeapWindow && Addr(Block) + Size <= HostArena::HeapWindow + HostArena::HeapWindowLength;
        // Whole-page blocks lie in the arena too but start on a page boundary, so an unaligned
        // address shows that liballoc served the call.
        return HostArena::Contains(Addr(Block), Size) && Addr(Block) % Page != 0;
    }
};

TEST_P(HeapFrontEndBackEnds, CallsReachIt)
{
    char *Block = static_cast<char *>(HeapMalloc(100));
    ASSERT_TRUE(FromBackEnd(Block, 100));
    std::strcpy(Block, "payload");

    auto *Zeroed = static_cast<uint8_t *>(HeapCalloc(10, 10));
    ASSERT_TRUE(FromBackEnd(Zeroed, 100));
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(Zeroed[i], 0);

    char *Grown = static_cast<char *>(HeapRealloc(Block, 3000));
    ASSERT_TRUE(FromBackEnd(Grown, 3000));
    EXPECT_STREQ(Grown, "payload");

    // Block is not freed as well, because the realloc already took it over.
    HeapFree(Grown);
    HeapFree(Zeroed);
    EXPECT_THAT(MessagesAt("WARN "), IsEmpty());
    EXPECT_THAT(MessagesAt("ERROR"), IsEmpty());
    EXPECT_THAT(MessagesAt("FIXME"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, HeapFrontEndBackEnds, ::testing::Values(MortarV1, liballoc11),
                         [](const auto &Info) { return std::string(Info.param == MortarV1 ? "MortarV1" : "liballoc11"); });
