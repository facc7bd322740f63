// The segment heap over the host arena, with the real page-frame manager
// and mapper underneath and the heap in HostArena's heap window: its layout
// after each kind of request, growth by pages, merging, the guard, misuse,
// and a long random sequence checked against the tiling invariants.
#include "LiveBlocks.hpp"
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <MortarTestAccess.hpp>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;

namespace
{
    using Access = Mortar::AllocatorV1TestAccess;
    using Segment = Access::Segment;

    // Expected addresses below are offsets from this one. The constructor maps 32 pages from here,
    // 0x20000 bytes, but the segment list at first covers only the lower 16, so the heap's end
    // starts at Base + 0x10000.
    constexpr uint64_t Base = HostArena::HeapWindow;
    // Bytes a segment's header takes in front of its payload. It enters each expected length: a
    // 0x10000-byte heap held as one segment has 65536 - 32 = 65504 payload bytes, and cutting a
    // segment in two costs another 32.
    constexpr uint64_t Header = 32;


    // A segment reduced to what the layout tests compare. It holds no address or links, so equal
    // lists alone do not prove that the segments touch; ExpectTiled() checks that part.
    struct Seg
    {
        uint64_t Length;
        bool Free;
        bool operator==(const Seg &) const = default;
    };

    // GoogleTest finds this through the argument's namespace and prints a mismatch as {112, used}
    // instead of raw bytes, so it has to stay in the same namespace as Seg.
    std::ostream &operator<<(std::ostream &Out, const Seg &S)
    {
        return Out << "{" << S.Length << (S.Free ? ", free}" : ", used}");
    }

    // The last-level entry that maps Virtual in the kernel table, if any.
    std::optional<uint64_t> Entry(uint64_t Virtual)
    {
        // TablePath stops after the first absent entry, so fewer than four entries means an upper
        // table is missing. The fourth is pushed whether present or not, which is why its P bit
        // needs its own test.
        const std::vector<uint64_t> Path = TablePath(KernelPageTable, Virtual);
        if (Path.size() < 4 || !(Path[3] & Memory::PTFlag::P))
            return std::nullopt;
        return Path[3];
    }

    // The shift drops the 12 flag bits and the mask keeps 40 bits of frame number, so the high
    // attribute bits go too: an entry 0x123003 gives 0x123000. An unmapped address gives 0, so
    // several unmapped pages in a set of frames collapse into one and make the set too small.
    uint64_t FrameOf(uint64_t Virtual) { return (Entry(Virtual).value_or(0) >> 12 & 0xFFFFFFFFFF) << 12; }

    // Gives a test a heap in three stages: SetUp() prepares the machine, Make() constructs the
    // heap, and Fresh() constructs it and drops the constructor's log. Tests that loop over cases
    // call SetUp() again themselves to start each case from the same state.
    class MortarHeap : public ::testing::Test
    {
    protected:
        // Null until Make() or a test's own placement new sets it; SetUp() alone does not build a
        // heap.
        Mortar::AllocatorV1 *Heap = nullptr;
        // Raw bytes, so the fixture runs neither constructor nor destructor for the heap. A test
        // may therefore fill them with dirt first, build a heap over an old one, or call the
        // destructor by hand without a second run at teardown.
        alignas(Mortar::AllocatorV1) unsigned char Storage[sizeof(Mortar::AllocatorV1)];

        // The heap's constructor takes frames from KernelAllocator and maps them through
        // KernelPageTable, so both must be in place before Make() runs.
        void SetUp() override
        {
            FakeHardware::Reset();
            HostArena::StartKernelAllocator(64 * MiB);
            HostArena::FreshKernelPageTable();
            HostArena::FreshHeapWindow();
        }

        // Built in place and never destroyed, as the kernel keeps its one.
        void Make(bool UserMode = false, bool SMAP = false)
        {
            Heap = new (Storage) Mortar::AllocatorV1(At(Base), UserMode, SMAP);
        }

        // The constructor logs one TRACE line for each of its 32 pages. Clearing after Make() lets
        // a test claim that later calls log nothing.
        void Fresh()
        {
            Make();
            FakeHardware::ClearSerialOutput();
        }

        // Follows the Next links from the heap's start until a null one and checks nothing on the
        // way, so it needs an intact list.
        std::vector<Seg> Segments()
        {
            std::vector<Seg> List;
            for (Segment *S = At<Segment>(Access::Start(*Heap)); S; S = S->Next)
                List.push_back({S->Length, S->IsFree});
            return List;
        }

        // Holds only for a pointer the heap handed out, whose header lies directly before it; for
        // other addresses the result is no header at all.
        Segment *HeaderOf(void *Block) { return At<Segment>(Addr(Block) - Header); }

        // Everything the layout promises, checked in one walk.
        void ExpectTiled()
        {
            // A failed ASSERT below leaves only this function and the calling test runs on, so a
            // caller that must stop has to ask HasFailure() itself.
            const uint64_t Start = Access::Start(*Heap), End = Access::End(*Heap);
            uint64_t Expected = Start, Sum = 0;
            Segment *Previous = nullptr;
            for (Segment *S = At<Segment>(Start); S; S = S->Next)
            {
                ASSERT_EQ(Addr(S), Expected) << "a gap or overlap before this segment";
                ASSERT_EQ(S->Length % 16, 0u);
                ASSERT_GE(S->Length, 16u);
                // Last has to mirror the Next link just followed: it is null for the first segment
                // and the segment visited before for the others.
                ASSERT_EQ(S->Last, Previous);
                if (Previous)
                {
                    ASSERT_FALSE(Previous->IsFree && S->IsFree) << "two free neighbours were not joined";
                }
                Sum += Header + S->Length;
                Expected = Addr(S) + Header + S->Length;
                // The link is compared with the computed address before the loop steps through it,
                // so a stray Next ends the walk here rather than being read as a header.
                if (S->Next)
                {
                    ASSERT_EQ(Addr(S->Next), Expected);
                }
                ASSERT_LE(Expected, End);
                Previous = S;
            }
            // The segments are known to touch by now, so this shows that the final one reaches the
            // heap's end: 32 + 65504 = 0x10000 for a fresh heap.
            EXPECT_EQ(Sum, End - Start);
            EXPECT_EQ(Access::Last(*Heap), Previous);
        }
    };

    TEST_F(MortarHeap, FreshHeapIsOneFreeSegment)
    {
        // Taken before Make(), because the constructor itself uses up the frames being counted.
        const uint64_t UsedBefore = KernelAllocator.GetUsedMemory();
        FakeHardware::ClearSerialOutput();
        Make();

        EXPECT_EQ(Access::Start(*Heap), Base);
        EXPECT_EQ(Access::End(*Heap), Base + 0x10000);
        // One segment over the lower 16 pages: 0x10000 - 32 = 65504. The 16 pages above are mapped
        // but belong to no segment yet.
        EXPECT_EQ(Segments(), (std::vector<Seg>{{65504, true}}));
        EXPECT_EQ(Addr(Access::Last(*Heap)), Base);
        ExpectTiled();
        // The 32 pages and the three tables below the top one that reach them.
        EXPECT_EQ(KernelAllocator.GetUsedMemory() - UsedBefore, (32 + 3) * Page);

        const std::vector<LogLine> Lines = Log();
        // Has to be an ASSERT, since the loop below indexes Lines up to 31.
        ASSERT_EQ(Lines.size(), 32u);
        std::set<uint64_t> Frames;
        for (uint64_t i = 0; i < 32; i++)
        {
            const uint64_t Position = Base + i * Page;
            const auto E = Entry(Position);
            ASSERT_TRUE(E.has_value()) << "page " << i << " not mapped";
            // Comparing all 12 low bits, not just the two expected, also shows that the US bit is
            // absent when UserMode is false.
            EXPECT_EQ(*E & 0xFFF, Memory::PTFlag::P | Memory::PTFlag::RW);
            const uint64_t Frame = FrameOf(Position);
            Frames.insert(Frame);
            char Text[128];
            std::snprintf(Text, sizeof(Text), "Preallocate Heap Memory (%#llx-%#llx [%#llx])...",
                          static_cast<unsigned long long>(Position), static_cast<unsigned long long>(Position + Page),
                          static_cast<unsigned long long>(Frame));
            EXPECT_EQ(Lines[i].Level, "TRACE");
            EXPECT_EQ(Lines[i].Function, "AllocatorV1");
            EXPECT_EQ(Lines[i].Message, Text);
        }
        // A set drops duplicates, so 32 entries mean that no two pages share a frame.
        EXPECT_EQ(Frames.size(), 32u);
        EXPECT_FALSE(Entry(Base + 32 * Page).has_value());
    }

    TEST_F(MortarHeap, UserModeMapsThePagesUserAccessible)
    {
        Make(true);
        for (uint64_t i = 0; i < 32; i++)
            EXPECT_EQ(Entry(Base + i * Page).value_or(0) & 0xFFF,
                      Memory::PTFlag::P | Memory::PTFlag::RW | Memory::PTFlag::US);
        // The request moves the heap's end to Base + 0x22000. Page 0x21000 lies past the
        // constructor's 32, so its flags show that growth applies the user mode too.
        Heap->Malloc(70000);
        EXPECT_EQ(Entry(Base + 0x21000).value_or(0) & 0xFFF, Memory::PTFlag::P | Memory::PTFlag::RW | Memory::PTFlag::US);
    }

    struct FreshCase
    {
        uint64_t Size;
        std::vector<Seg> After;
    };

    // Requests are rounded up to 16 bytes with a minimum of 16, and the rest becomes a free
    // segment after paying for its own header: 100 becomes 112 and leaves 65504 - 112 - 32 =
    // 65360. When the rest could not hold a header and some payload, the block keeps it: 65488
    // leaves 16 bytes, so the whole 65504 is handed out.
    TEST_F(MortarHeap, FirstRequestCutsFirstSegment)
    {
        const FreshCase Cases[] = {
            {0, {{16, false}, {65456, true}}},
            {1, {{16, false}, {65456, true}}},
            {16, {{16, false}, {65456, true}}},
            {17, {{32, false}, {65440, true}}},
            {100, {{112, false}, {65360, true}}},
            {65504, {{65504, false}}},       // exact fit
            {65488, {{65504, false}}},       // the rest would have no payload
            {65456, {{65456, false}, {16, true}}},
        };
        for (const FreshCase &C : Cases)
        {
            SCOPED_TRACE("Malloc(" + std::to_string(C.Size) + ")");
            // Without a restart the next row would cut the rest left by the previous one, and the
            // expected lists would not apply.
            SetUp();
            Fresh();
            void *Block = Heap->Malloc(C.Size);
            EXPECT_EQ(Addr(Block), Base + Header);
            EXPECT_EQ(Segments(), C.After);
            EXPECT_EQ(Access::End(*Heap), Base + 0x10000) << "nothing should be mapped";
            ExpectTiled();
            EXPECT_THAT(Log(), ::testing::IsEmpty());
        }
    }

    TEST_F(MortarHeap, GrowthJoinsTheFreeTail)
    {
        Fresh();
        // The first page past the heap's initial end, already mapped by the constructor. Its frame
        // is noted so that the test can show growth kept it rather than mapping a new one over it.
        const uint64_t Preallocated = FrameOf(Base + 0x10000);
        const uint64_t UsedBefore = KernelAllocator.GetUsedMemory();

        void *Block = Heap->Malloc(70000);

        EXPECT_EQ(Addr(Block), Base + Header);
        EXPECT_EQ(Access::End(*Heap), Base + 0x22000);
        // The first 16 of the 18 pages are the constructor's upper half, in
        // use as they were mapped: only two fresh frames are taken.
        EXPECT_EQ(KernelAllocator.GetUsedMemory() - UsedBefore, 2 * Page);
        // 70000 rounds up to 18 pages, 73728 bytes. Joined to the free 65504 this gives 65504 +
        // 73728 = 139232 bytes, since the new header is absorbed; taking 70000 and a header of 32
        // leaves 69200.
        EXPECT_EQ(Segments(), (std::vector<Seg>{{70000, false}, {69200, true}}));
        ExpectTiled();
        EXPECT_EQ(FrameOf(Base + 0x10000), Preallocated);
        EXPECT_TRUE(Entry(Base + 0x21000).has_value());
        EXPECT_FALSE(Entry(Base + 0x22000).has_value());
        EXPECT_THAT(Log(), ::testing::IsEmpty()) << "growth logs nothing";
    }

    TEST_F(MortarHeap, PageRequestBehindABlockGrowsTwice)
    {
        Fresh();
        // An exact fit leaves no free tail, so growth has nothing to join at first.
        Heap->Malloc(65504);
        const uint64_t UsedBefore = KernelAllocator.GetUsedMemory();

        // 4096 bytes round to one page, but that page holds only 4096 - 32 = 4064 payload bytes.
        // The request still does not fit and a second page is added: 4064 + 32 + 4064 = 8160.
        void *Block = Heap->Malloc(4096);

        EXPECT_EQ(Addr(Block), Base + 0x10000 + Header);
        EXPECT_EQ(Access::End(*Heap), Base + 0x12000);
        EXPECT_EQ(KernelAllocator.GetUsedMemory() - UsedBefore, 0u) << "both pages were mapped by the constructor";
        // 8160 = two one-page segments joined; the block is split from it.
        EXPECT_EQ(Segments(), (std::vector<Seg>{{65504, false}, {4096, false}, {8160 - 4096 - Header, true}}));
        ExpectTiled();
    }

    TEST_F(MortarHeap, FreeBetweenFreesLeavesOne)
    {
        Fresh();
        void *A = Heap->Malloc(100);
        void *B = Heap->Malloc(200);
        void *C = Heap->Malloc(300);
        void *D = Heap->Malloc(400);
        // A and C are separated by B, and D keeps C from the free tail, so neither free has a free
        // neighbour to join.
        Heap->Free(A);
        Heap->Free(C);
        EXPECT_EQ(Segments(), (std::vector<Seg>{{112, true}, {208, false}, {304, true}, {400, false}, {65504 - 112 - 208 - 304 - 400 - 4 * Header, true}}));

        // B now has a free neighbour on each side. Both joins give back a header: 112 + 208 + 304
        // + 2 x 32 = 688.
        Heap->Free(B);
        EXPECT_EQ(Segments(), (std::vector<Seg>{{112 + 208 + 304 + 2 * Header, true}, {400, false}, {64352, true}}));
        ExpectTiled();

        Heap->Free(D);
        EXPECT_EQ(Segments(), (std::vector<Seg>{{65504, true}}));
        EXPECT_EQ(Addr(Access::Last(*Heap)), Base);
    }

    TEST_F(MortarHeap, FreeingAllRestoresOneSegment)
    {
        Fresh();
        std::vector<void *> Blocks;
        // Each size is 8 short of a multiple of 16. Rounded and with their headers the 40 blocks
        // take 134080 bytes, more than the initial 65536, so the merges below also cross places
        // where the heap grew.
        for (int i = 0; i < 40; i++)
            Blocks.push_back(Heap->Malloc(3000 + i * 16));
        ASSERT_GT(Access::End(*Heap), Base + 0x10000);
        // Freeing the even blocks first leaves a used block between the holes. Each free in the
        // second loop then has to join in both directions, and the last one takes in the tail.
        for (size_t i = 0; i < Blocks.size(); i += 2)
            Heap->Free(Blocks[i]);
        for (size_t i = 1; i < Blocks.size(); i += 2)
            Heap->Free(Blocks[i]);
        EXPECT_EQ(Segments(), (std::vector<Seg>{{Access::End(*Heap) - Base - Header, true}}));
        ExpectTiled();
    }

    TEST_F(MortarHeap, LastSegmentFollowsSplitsAndMergesAtTheTop)
    {
        Fresh();
        void *A = Heap->Malloc(100);
        EXPECT_EQ(Addr(Access::Last(*Heap)), Base + Header + 112) << "the split-off rest is last";
        Heap->Free(A);
        EXPECT_EQ(Addr(Access::Last(*Heap)), Base) << "the rest was absorbed";

        // A free last segment is joined by the next growth...
        A = Heap->Malloc(60000);
        ASSERT_TRUE(Access::Last(*Heap)->IsFree);
        const uint64_t TailLength = Access::Last(*Heap)->Length;
        // The tail holds 65504 - 60000 - 32 = 5472 bytes, too few for 8000. Two pages join it to
        // 5472 + 8192 = 13664, which leaves 5632 after the block and its header.
        Heap->Malloc(8000);
        EXPECT_EQ(Segments(), (std::vector<Seg>{{60000, false}, {8000, false}, {TailLength + 8192 - 8000 - Header, true}}))
            << "growth appended behind the free tail and joined it";
        ExpectTiled();

        // ...a last segment in use is not.
        Heap->Malloc(Access::Last(*Heap)->Length);
        ASSERT_FALSE(Access::Last(*Heap)->IsFree);
        const uint64_t End = Access::End(*Heap);
        void *Grown = Heap->Malloc(10000);
        EXPECT_EQ(Addr(Grown), End + Header);
        // Three pages, 12288 bytes, form a segment of their own, so two headers are paid here, the
        // block's and the rest's: 12288 - 10000 - 64 = 2224.
        EXPECT_EQ(Segments().back(), (Seg{12288 - 10000 - 2 * Header, true}));
        ExpectTiled();
    }

    TEST_F(MortarHeap, CallocRaisesToSixteenAndClears)
    {
        struct Case
        {
            uint64_t Count, Size, Bytes;
        };
        // An element size below 16 is raised to 16 before multiplying: 10 x 1 gives 160 bytes and
        // 16 x 15 gives 256, while 3 x 32 stays 96.
        for (const Case &C : {Case{10, 1, 160}, Case{3, 32, 96}, Case{1, 0, 16}, Case{16, 15, 256}})
        {
            SCOPED_TRACE(std::to_string(C.Count) + " x " + std::to_string(C.Size));
            SetUp();
            Fresh();
            // Freed dirt at the start of the heap makes the next block land on nonzero bytes;
            // without it, memory that was zero anyway would pass for cleared.
            void *Dirty = Heap->Malloc(512);
            std::memset(Dirty, 0xA5, 512);
            Heap->Free(Dirty);

            uint8_t *Block = static_cast<uint8_t *>(Heap->Calloc(C.Count, C.Size));
            ASSERT_EQ(Addr(Block), Addr(Dirty));
            EXPECT_EQ(HeaderOf(Block)->Length, C.Bytes);
            EXPECT_EQ(std::vector<uint8_t>(Block, Block + C.Bytes), std::vector<uint8_t>(C.Bytes, 0));
            // The 32 bytes behind the block are the header of the split-off rest, so the first
            // byte that can still show the dirt lies after them. The largest case reads offset 256
            // + 32 = 288, inside the 512 dirtied.
            EXPECT_EQ(Block[C.Bytes + Header], 0xA5) << "cleared past the block";
        }
    }

    // Growth through the constructor's upper half and past it: every page
    // there keeps the frame the constructor logged, each page past it gets
    // one fresh frame, and no frame is ever taken twice for one page.
    TEST_F(MortarHeap, GrowthTakesFramesPastPrealloc)
    {
        struct Case
        {
            uint64_t First, Then; // two requests on a fresh heap
            uint64_t End;         // HeapEnd after them, from the base
        };
        // The second request is rounded to pages behind a full first segment: 16 takes one page,
        // 65000 takes 16 and ends exactly at the mapped limit, and 200000 takes 49, so the end is
        // 0x10000 + 0x31000 = 0x41000. The 70000 row grows on its first request and makes no
        // second one.
        const Case Cases[] = {{65504, 16, 0x11000}, {65504, 65000, 0x20000}, {70000, 0, 0x22000},
                              {65504, 200000, 0x41000}};
        for (const Case &C : Cases)
        {
            SCOPED_TRACE(std::to_string(C.First) + ", " + std::to_string(C.Then));
            SetUp();
            Fresh();
            std::vector<uint64_t> Frames;
            for (uint64_t Offset = 0; Offset < 0x20000; Offset += Page)
                Frames.push_back(FrameOf(Base + Offset));
            const uint64_t UsedBefore = KernelAllocator.GetUsedMemory();

            ASSERT_NE(Heap->Malloc(C.First), nullptr);
            if (C.Then)
            {
                ASSERT_NE(Heap->Malloc(C.Then), nullptr);
            }

            ASSERT_EQ(Access::End(*Heap), Base + C.End);
            // Only pages past the constructor's 0x20000 bytes cost a frame: an end of 0x41000
            // gives 0x21000 / 0x1000 = 33. The name hides the fixture's Fresh() for the rest of
            // this loop body.
            const uint64_t Fresh = C.End > 0x20000 ? (C.End - 0x20000) / Page : 0;
            EXPECT_EQ(KernelAllocator.GetUsedMemory() - UsedBefore, Fresh * Page);
            for (uint64_t i = 0; i < Frames.size(); i++)
                EXPECT_EQ(FrameOf(Base + i * Page), Frames[i]) << "page " << i;
            std::set<uint64_t> Distinct;
            for (uint64_t Offset = 0; Offset < C.End; Offset += Page)
                Distinct.insert(FrameOf(Base + Offset));
            EXPECT_EQ(Distinct.size(), C.End / Page);
            ExpectTiled();
        }
    }

    // Nothing may rely on the heap's pages or the object's own storage being
    // zero: the kernel's RAM need not start so. Here both start 0x01 (a flag
    // left as the storage held it reads a plain true), then 0xFF.
    TEST_F(MortarHeap, TheConstructorWritesAllItReadsOverDirtyMemory)
    {
        for (auto [Smap, Dirt] : {std::pair{false, 0x01}, {true, 0x01}, {false, 0xFF}, {true, 0xFF}})
        {
            SCOPED_TRACE(testing::Message() << Smap << " over " << Dirt);
            // The STAC and CLAC counts below are absolute, so they hold in later rows only because
            // the fake hardware is reset here.
            SetUp();
            std::memset(At(Base), Dirt, 0x20000);
            std::memset(Storage, Dirt, sizeof(Storage));
            // Built directly instead of through Make() to keep the dirtying and the construction
            // visibly next to each other; the dirt has to be in place before the constructor runs.
            Heap = new (Storage) Mortar::AllocatorV1(At(Base), false, Smap);
            // The guard opens before SMAP is known: no STAC, whatever the
            // flag's storage held.
            EXPECT_EQ(FakeHardware::StacCount(), 0u);
            EXPECT_EQ(FakeHardware::ClacCount(), Smap ? 1u : 0u);
            const Segment *First = At<Segment>(Base);
            EXPECT_EQ(First->Next, nullptr);
            EXPECT_EQ(First->Last, nullptr);
            EXPECT_TRUE(First->IsFree);
            EXPECT_EQ(Access::Last(*Heap), First);
            EXPECT_EQ(Segments(), (std::vector<Seg>{{65504, true}}));
            // Growth reaches the upper 16 pages, which were dirtied too, so this also shows that a
            // new segment's header is written in full.
            void *Block = Heap->Malloc(70000);
            EXPECT_EQ(Addr(Block), Base + Header);
            EXPECT_EQ(Segments(), (std::vector<Seg>{{70000, false}, {69200, true}}));
            ExpectTiled();
        }
    }

    TEST_F(MortarHeap, CallocOverflowGivesNull)
    {
        Fresh();
        const std::vector<Seg> Before = Segments();
        // The second needs the raise to 16 to overflow.
        for (auto [Count, Size] : {std::pair<uint64_t, uint64_t>{1ULL << 60, 32}, {1ULL << 61, 1}, {~0ULL, ~0ULL}})
        {
            EXPECT_EQ(Heap->Calloc(Count, Size), nullptr) << Count << " x " << Size;
            EXPECT_EQ(Segments(), Before);
        }
        EXPECT_EQ(Access::End(*Heap), Base + 0x10000);
    }

    TEST_F(MortarHeap, ReallocOfNullZeroFills)
    {
        Fresh();
        // Null with size 0 gives null and takes no block, unlike Malloc(0), which hands out 16
        // bytes.
        EXPECT_EQ(Heap->Realloc(nullptr, 0), nullptr);
        EXPECT_EQ(Segments(), (std::vector<Seg>{{65504, true}}));

        void *Dirty = Heap->Malloc(2000);
        std::memset(Dirty, 0x5A, 2000);
        Heap->Free(Dirty);
        uint8_t *Block = static_cast<uint8_t *>(Heap->Realloc(nullptr, 100));
        ASSERT_EQ(Addr(Block), Addr(Dirty));
        // The new block has 16 bytes for each byte asked for: 100 x 16 = 1600. All of them are
        // checked for zero, and the 2000 dirty bytes cover that range.
        EXPECT_EQ(HeaderOf(Block)->Length, 1600u);
        EXPECT_EQ(std::vector<uint8_t>(Block, Block + 1600), std::vector<uint8_t>(1600, 0));
    }

    TEST_F(MortarHeap, ReallocCopiesIntoANewBlockAndKeepsTheOldOne)
    {
        Fresh();
        uint8_t *P = static_cast<uint8_t *>(Heap->Malloc(64));
        // Values start at 1, so a copied byte cannot be mistaken for a cleared one.
        for (int i = 0; i < 64; i++)
            P[i] = static_cast<uint8_t>(i + 1);

        // The size 8 is raised to 16, which gives a copy of 16 bytes and a block of 16 x 16 = 256;
        // the 240 bytes behind the copy are zero.
        uint8_t *Q = static_cast<uint8_t *>(Heap->Realloc(P, 8));
        ASSERT_NE(Q, nullptr);
        EXPECT_NE(Q, P);
        EXPECT_EQ(HeaderOf(Q)->Length, 256u);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(Q[i], i + 1);
        EXPECT_EQ(std::vector<uint8_t>(Q + 16, Q + 256), std::vector<uint8_t>(240, 0));
        EXPECT_FALSE(HeaderOf(P)->IsFree) << "the old block stays allocated";
        EXPECT_EQ(P[63], 64);
        ExpectTiled();
    }

    TEST_F(MortarHeap, ReallocCopiesOnlyTheOldBlock)
    {
        Fresh();
        uint8_t *P = static_cast<uint8_t *>(Heap->Malloc(16));
        std::memset(P, 0x11, 16);
        // A neighbour whose header and bytes must not leak into the copy.
        uint8_t *Neighbour = static_cast<uint8_t *>(Heap->Malloc(64));
        std::memset(Neighbour, 0x22, 64);

        uint8_t *Q = static_cast<uint8_t *>(Heap->Realloc(P, 64));
        ASSERT_NE(Q, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(Q, Q + 16), std::vector<uint8_t>(16, 0x11));
        // 64 asked for gives 64 x 16 = 1024 bytes. Only the old block's 16 are copied; copying 64
        // would bring in the neighbour's 32-byte header and its first 0x22 bytes.
        EXPECT_EQ(std::vector<uint8_t>(Q + 16, Q + 1024), std::vector<uint8_t>(1008, 0));
    }

    TEST_F(MortarHeap, ReallocAtTopReadsNothingPast)
    {
        // With P at the top, the new block's header follows P directly: a
        // copy of the new size would bring that header into the copy.
        Fresh();
        uint8_t *P = static_cast<uint8_t *>(Heap->Malloc(65504));
        std::memset(P, 0x33, 65504);
        uint8_t *Q = static_cast<uint8_t *>(Heap->Realloc(P, 70000));
        ASSERT_NE(Q, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(Q, Q + 65504), std::vector<uint8_t>(65504, 0x33));
        // Copying 70000 bytes would read 70000 - 65504 = 4496 past P, beginning with the new
        // block's own header.
        EXPECT_EQ(std::vector<uint8_t>(Q + 65504, Q + 70000), std::vector<uint8_t>(70000 - 65504, 0));
    }

    TEST_F(MortarHeap, RoundingOverflowGivesNull)
    {
        Fresh();
        Heap->Malloc(100);
        const std::vector<Seg> Before = Segments();
        const uint64_t UsedBefore = KernelAllocator.GetUsedMemory();
        // 2^64 - 1 and - 15 fail the rounding to 16; 2^64 - 16 and - 4095 the rounding to pages.
        const uint64_t Sizes[] = {~0ULL, ~0ULL - 14, ~0ULL - 15, ~0ULL - 4094};
        for (uint64_t Size : Sizes)
        {
            EXPECT_EQ(Heap->Malloc(Size), nullptr) << std::hex << Size;
            EXPECT_EQ(Segments(), Before);
            EXPECT_EQ(Access::End(*Heap), Base + 0x10000);
            EXPECT_EQ(KernelAllocator.GetUsedMemory(), UsedBefore) << "no frame may be taken";
            // The rest split off behind the 112-byte block must still be last; a failed request
            // may not move the record of the last segment.
            EXPECT_EQ(Addr(Access::Last(*Heap)), Base + Header + 112);
        }
        EXPECT_THAT(Log(), ::testing::IsEmpty());
    }

    TEST_F(MortarHeap, FreeOfNullDoesNothing)
    {
        Fresh();
        Heap->Malloc(100);
        const std::vector<Seg> Before = Segments();
        Heap->Free(nullptr);
        EXPECT_EQ(Segments(), Before);
        EXPECT_THAT(Log(), ::testing::IsEmpty());
    }

    // A free of anything but a live block's payload must write nothing: not
    // into the block it points inside, not into the caller's stack.
    TEST_F(MortarHeap, StrayFreesAreRefusedAndWriteNothing)
    {
        Fresh();
        char *A = static_cast<char *>(Heap->Malloc(64));
        char *B = static_cast<char *>(Heap->Malloc(64));
        char *C = static_cast<char *>(Heap->Malloc(64));
        Heap->Free(B); // a free block between two taken ones: not joined
        std::memset(A, 0, 64);
        std::memset(C, 0, 64);
        // A's payload made to look like a header whose links point back at
        // nothing: an inner pointer past it must still be refused.
        const uint64_t End = Access::End(*Heap);
        alignas(16) char OnTheStack[64] = {};
        // The header would begin 32 bytes before each address. For Base + 16 that is below the
        // heap, for the heap's end it is inside the free tail's payload, and the address past the
        // heap is mapped memory that no segment covers yet. B has a real header and gets the other
        // message.
        struct
        {
            const char *Name;
            void *Address;
            const char *Why;
        } const Cases[] = {
            {"inside a block", A + 32, "not a block of the heap"},
            {"inside a block, unaligned", A + 8, "not a block of the heap"},
            {"a stack address", OnTheStack + 32, "not a block of the heap"},
            {"no room for a header", At(Base + 16), "not a block of the heap"},
            {"the heap's end", At(End), "not a block of the heap"},
            {"past the heap", At(End + 0x1000), "not a block of the heap"},
            {"a freed block", B, "the block is already free"},
        };
        for (const auto &Case : Cases)
        {
            FakeHardware::ClearSerialOutput();
            // Both copies are taken right before the call, so any byte written by the refused free
            // shows up, including a changed flag or link in a header.
            const std::vector<uint8_t> Heap0(At<uint8_t>(Base), At<uint8_t>(End));
            const std::vector<char> Stack0(OnTheStack, OnTheStack + sizeof(OnTheStack));
            Heap->Free(Case.Address);
            EXPECT_THAT(MessagesAt("WARN "),
                        ::testing::ElementsAre("Refusing to free " + Ptr(Addr(Case.Address)) + ": " + Case.Why + "."))
                << Case.Name;
            EXPECT_EQ(Messages().size(), 1u) << Case.Name;
            EXPECT_TRUE(std::vector<uint8_t>(At<uint8_t>(Base), At<uint8_t>(End)) == Heap0) << Case.Name;
            EXPECT_TRUE(std::vector<char>(OnTheStack, OnTheStack + sizeof(OnTheStack)) == Stack0) << Case.Name;
        }
        ExpectTiled();
        // The live blocks still go back, and the heap is one segment again.
        FakeHardware::ClearSerialOutput();
        Heap->Free(A);
        Heap->Free(C);
        EXPECT_THAT(Log(), ::testing::IsEmpty());
        EXPECT_EQ(Segments(), (std::vector<Seg>{{65504, true}}));
    }

    // A header's links are read only once they lie in the heap, and count
    // only when they link back.
    TEST_F(MortarHeap, AHeaderWhoseLinksDoNotHoldIsRefused)
    {
        Fresh();
        char *A = static_cast<char *>(Heap->Malloc(64));
        char *B = static_cast<char *>(Heap->Malloc(64));
        Heap->Malloc(64);
        // B has neighbours on both sides and is neither the first nor the last segment, so both of
        // its links are set and each can be damaged on its own.
        Segment *H = HeaderOf(B);
        Segment *const Next = H->Next, *const Last = H->Last;
        // Each row damages one link and keeps the other valid. HeaderOf(A) lies in the heap, but
        // its own Last is null, not B; the header after B also lies in the heap, but its Next
        // leads to the tail, not to B.
        struct
        {
            const char *Name;
            Segment *Next, *Last;
        } const Cases[] = {
            {"next outside the heap", At<Segment>(0x1000), Last},
            {"last outside the heap", Next, At<Segment>(Base - 0x1000)},
            {"next not linking back", HeaderOf(A), Last},
            {"last not linking back", Next, Next},
            {"no last, not the first", Next, nullptr},
            {"no next, not the last", nullptr, Last},
        };
        for (const auto &Case : Cases)
        {
            FakeHardware::ClearSerialOutput();
            H->Next = Case.Next, H->Last = Case.Last;
            Heap->Free(B);
            EXPECT_THAT(MessagesAt("WARN "), ::testing::ElementsAre("Refusing to free " + Ptr(Addr(B)) + ": not a block of the heap."))
                << Case.Name;
            EXPECT_FALSE(H->IsFree) << Case.Name;
        }
        // The links must be whole again before the real free, which joins nothing here as both
        // neighbours are in use, and before ExpectTiled() walks them.
        H->Next = Next, H->Last = Last;
        Heap->Free(B);
        EXPECT_TRUE(H->IsFree);
        ExpectTiled();
    }

    // Zeros written over the next header cut the list short: growth would
    // land past the walk's end every time. The walk's end must be the last
    // segment, or the heap stops with its Error line.
    TEST_F(MortarHeap, AListCutShortStopsWithAnError)
    {
        Fresh();
        char *A = static_cast<char *>(Heap->Malloc(64));
        Heap->Malloc(64);
        Heap->Malloc(64);
        // A's payload is exactly 64 bytes, so this is the header of the second block. Once zeroed
        // it reads as a used segment of length 0 without a Next, and the walk ends there while the
        // heap's last segment lies further on.
        const uint64_t Cut = Addr(A) + 64;
        std::memset(At(Cut), 0, Header); // a zero-byte overrun of A
        const uint64_t Used = KernelAllocator.GetUsedMemory();
        FakeHardware::ClearSerialOutput();
        EXPECT_THROW(Heap->Malloc(16), FakeHardware::Halted);
        EXPECT_THAT(MessagesAt("ERROR"), ::testing::ElementsAre("The heap's segment list is broken: its walk ends at " + Ptr(Cut) +
                                                                ", not at the last segment " + Ptr(Addr(Access::Last(*Heap))) + "."));
        EXPECT_EQ(KernelAllocator.GetUsedMemory(), Used) << "no page may be taken for it";
    }

    TEST_F(MortarHeap, UnsetHeapReportsAndStaysAlone)
    {
        Fresh();
        void *Block = Heap->Malloc(100);
        const std::vector<Seg> Before = Segments();
        Access::Forget(*Heap);

        // Each of the four calls must report once under its own name. Realloc may not reach Calloc
        // first, or the list below would hold a fifth line.
        EXPECT_EQ(Heap->Malloc(16), nullptr);
        Heap->Free(Block);
        EXPECT_EQ(Heap->Calloc(1, 16), nullptr);
        EXPECT_EQ(Heap->Realloc(Block, 16), nullptr);

        std::vector<std::pair<std::string, std::string>> Seen;
        for (const LogLine &L : Log())
            Seen.push_back({L.Level + " " + L.Function, L.Message});
        const std::string Text = "Memory allocation not initialized yet!";
        EXPECT_EQ(Seen, (std::vector<std::pair<std::string, std::string>>{
                            {"ERROR Malloc", Text}, {"ERROR Free", Text}, {"ERROR Calloc", Text}, {"ERROR Realloc", Text}}));
        EXPECT_FALSE(HeaderOf(Block)->IsFree);
        // Read at Base itself, not through Segments(), whose walk begins at the start held by the
        // heap object. The value is the 112 of the block taken before.
        EXPECT_EQ(*reinterpret_cast<Muint64_t *>(Base), Before[0].Length);
    }

    TEST_F(MortarHeap, SmapBracketsEveryOperation)
    {
        Make(false, true);
        // The constructor opens its guard before SMAP is known, so only the CLAC runs.
        EXPECT_EQ(FakeHardware::StacCount(), 0u);
        EXPECT_EQ(FakeHardware::ClacCount(), 1u);

        void *P = nullptr;
        struct Step
        {
            const char *What;
            std::function<void()> Run;
            uint64_t Pairs; // nested calls open their own pair
        };
        // The order matters, as the steps share P: Malloc sets it, Free releases it, Calloc sets
        // it anew and Realloc reads it. The destructor comes last. Calloc opens a second pair
        // through the nested allocation, and Realloc a third on top of those.
        const Step Steps[] = {
            {"Malloc", [&] { P = Heap->Malloc(100); }, 1},
            // Growth retries within the call: no nested pair.
            {"Malloc with growth twice", [&] { Heap->Malloc(65504 - 144); Heap->Malloc(4096); }, 1 + 1},
            {"Free", [&] { Heap->Free(P); }, 1},
            {"Calloc", [&] { P = Heap->Calloc(2, 16); }, 2},
            {"Realloc", [&] { Heap->Realloc(P, 8); }, 3},
            {"Free of null", [&] { Heap->Free(nullptr); }, 1},
            {"destructor", [&] { Heap->~AllocatorV1(); }, 1},
        };
        for (const Step &S : Steps)
        {
            const uint64_t Stac = FakeHardware::StacCount(), Clac = FakeHardware::ClacCount();
            S.Run();
            EXPECT_EQ(FakeHardware::StacCount() - Stac, S.Pairs) << S.What;
            EXPECT_EQ(FakeHardware::ClacCount() - Clac, S.Pairs) << S.What;
        }
    }

    TEST_F(MortarHeap, WithoutSmapNoStacOrClacRuns)
    {
        Make();
        void *P = Heap->Malloc(70000);
        Heap->Realloc(P, 100);
        Heap->Free(P);
        Heap->~AllocatorV1();
        EXPECT_EQ(FakeHardware::StacCount(), 0u);
        EXPECT_EQ(FakeHardware::ClacCount(), 0u);
    }

    TEST_F(MortarHeap, TheDestructorOnlyLogsAndKeepsEveryPage)
    {
        Fresh();
        Heap->Malloc(70000);
        const uint64_t Used = KernelAllocator.GetUsedMemory();
        Heap->~AllocatorV1();
        EXPECT_EQ(MessagesAt("TRACE"), std::vector<std::string>{"Destructor not implemented yet."});
        EXPECT_EQ(KernelAllocator.GetUsedMemory(), Used);
        EXPECT_TRUE(Entry(Base).has_value());
        EXPECT_TRUE(Entry(Base + 0x21000).has_value());
    }

    // What the boot-time self-test relies on: after each churn the probe
    // lands where it did before, with four blocks held throughout.
    TEST_F(MortarHeap, ProbeReturnsAfterEachChurn)
    {
        Fresh();
        ASSERT_NO_FATAL_FAILURE(ExpectProbeReturnsAfterSelfTestChurns(
            [&](uint64_t Size) { return Heap->Malloc(Size); }, [&](void *P) { Heap->Free(P); },
            [&](const char *) { ExpectTiled(); }));
        // 65536 bytes are exactly 16 pages, which moves the end from 0x10000 to 0x20000; a higher
        // end would mean that freed space was not used again.
        EXPECT_EQ(Access::End(*Heap), Base + 0x20000) << "one growth for the 65536-byte churn, then reuse";
    }

    // Every operation of a repeatable random sequence keeps the tiling; blocks keep
    // their contents and never overlap.
    TEST_F(MortarHeap, RandomSequenceKeepsInvariants)
    {
        Fresh();
        // A fixed seed, so a failing step can be reached again.
        std::mt19937_64 Random(0x5e9a11ee);
        LiveBlocks Blocks;
        // Four kinds of size: tiny ones around the 16-byte rounding, including 0; small; up to
        // 4999; and one to three whole pages, either full or 32 short. With 4096 - 32 a page holds
        // the block exactly, while a full 4096 needs a second page when no free tail can be
        // joined.
        auto SizeFrom = [&]() -> uint64_t {
            switch (Random() % 4)
            {
            case 0:
                return Random() % 33;
            case 1:
                return Random() % 512;
            case 2:
                return Random() % 5000;
            default:
                return 4096 * (1 + Random() % 3) - Random() % 2 * 32;
            }
        };
        // The ASSERTs return from the lambda only, and the step goes on after a failure; the check
        // at the end of each step stops the sequence.
        auto Take = [&](void *Block, uint64_t Size, bool Zeroed) {
            ASSERT_NE(Block, nullptr);
            ASSERT_GE(HeaderOf(Block)->Length, Size);
            ASSERT_FALSE(HeaderOf(Block)->IsFree);
            ASSERT_NO_FATAL_FAILURE(TakeLiveBlock(Blocks, Random, Block, Size, Zeroed));
        };
        auto Intact = [&](uint64_t Address) { return LiveBlockIntact(Blocks, Address); };
        // Needs a block to choose from, as the remainder by zero is undefined; the first branch
        // takes over when Blocks is empty.
        auto Pick = [&]() { return std::next(Blocks.begin(), Random() % Blocks.size()); };

        for (int Step = 0; Step < 3000; Step++)
        {
            const uint64_t Op = Random() % 10;
            if (Op < 4 || Blocks.empty())
            {
                const uint64_t Size = SizeFrom();
                Take(Heap->Malloc(Size), Size, false);
            }
            else if (Op < 5)
            {
                const uint64_t Count = 1 + Random() % 8, Size = Random() % 300;
                // The zeroed size expected is the raised one: 3 elements of 5 bytes count as 3 x
                // 16 = 48.
                Take(Heap->Calloc(Count, Size), Count * (Size < 16 ? 16 : Size), true);
            }
            else if (Op < 6)
            {
                auto Old = Pick();
                ASSERT_TRUE(Intact(Old->first));
                // Copied out because these values are still needed after the new block is entered
                // in Blocks.
                const uint64_t Address = Old->first, OldSize = Old->second.Size;
                const uint8_t Fill = Old->second.Fill;
                const uint64_t Size = SizeFrom();
                uint8_t *New = static_cast<uint8_t *>(Heap->Realloc(At(Address), Size));
                ASSERT_NE(New, nullptr);
                // The copy covers the new size, at least 16, but no more than the old block: 8
                // asked for from 64 keeps 16 bytes, 5000 asked for from 100 keeps 100.
                const uint64_t Kept = std::min<uint64_t>(std::max<uint64_t>(Size, 16), OldSize);
                for (uint64_t i = 0; i < Kept; i++)
                    ASSERT_EQ(New[i], Fill) << "content lost at " << i;
                ASSERT_TRUE(Intact(Address)) << "the old block changed";
                // Entered while the old block is still live, so the two must not overlap. Only the
                // requested size is claimed, and the bytes are not expected to be zero since they
                // hold the copy.
                Take(New, Size, false);
                // The caller's part: the old block is not freed for it.
                Heap->Free(At(Address));
                Blocks.erase(Address);
            }
            else
            {
                auto Victim = Pick();
                // Checked before the block is given back, as this is the last moment its contents
                // are still the test's own.
                ASSERT_TRUE(Intact(Victim->first));
                Heap->Free(At(Victim->first));
                Blocks.erase(Victim);
            }
            ExpectTiled();
            if (HasFailure())
            {
                ADD_FAILURE() << "after step " << Step;
                return;
            }
        }
        // Blocks that were not picked again have gone unchecked since they were taken, so all
        // those left are compared before the first is freed.
        for (const auto &[Address, L] : Blocks)
            EXPECT_TRUE(Intact(Address));
        for (const auto &[Address, L] : Blocks)
            Heap->Free(At(Address));
        // With nothing live, the joins must leave one free segment over the whole grown heap, less
        // its single header.
        EXPECT_EQ(Segments(), (std::vector<Seg>{{Access::End(*Heap) - Base - Header, true}}));
    }
}
