// The liballoc-compatible allocator and its hooks over the host arena, with
// the real page-frame manager behind liballoc_alloc and liballoc_free.
#include "CaseNames.hpp"
#include "LiveBlocks.hpp"
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <liballoc_1_1.hpp>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;

// The kit's calls to its four host hooks reach these first (the test binary
// is linked with --wrap for each), so a test can see the order of lock,
// unlock and page runs, and whether the lock was held at each.
EXTERNC int __real_liballoc_lock();
EXTERNC int __real_liballoc_unlock();
// Under --wrap the linker binds this name to the kit's own hook, while calls to liballoc_alloc
// from other objects, this test's included, arrive at __wrap_liballoc_alloc first.
EXTERNC void *__real_liballoc_alloc(size_t Pages);
EXTERNC int __real_liballoc_free(void *Address, size_t Pages);

namespace HookTrace
{
    struct Run
    {
        uint64_t Address, Pages;
    };
    // Gates the text trace in Calls. Runs is written whether or not this is set, so a test can ask
    // where a block came from without starting a recording.
    bool Recording = false;
    bool RefuseRuns = false; // liballoc_alloc answers null without asking for frames
    std::vector<std::string> Calls;
    std::vector<std::pair<Run, bool>> Runs; // in call order; true: taken, false: given back

    // Forgets the page runs as well as the calls, so blocks taken before Start are unknown to
    // InAHeldRun afterwards.
    void Start()
    {
        Calls.clear();
        Runs.clear();
        Recording = true;
    }

    // Hands back a copy. Calls itself keeps its lines until the next Start, because SetUp does not
    // clear it.
    std::vector<std::string> Stop()
    {
        Recording = false;
        return Calls;
    }

    // The leading space lets the answer be appended as it stands: "alloc 16" becomes "alloc 16
    // held".
    std::string Held() { return liballocLock.IsHeld() ? " held" : " unheld"; }
}

EXTERNC int __wrap_liballoc_lock()
{
    // The state is read before the real lock is taken, so it tells what the caller found. On a
    // nested lock the wrapper answers 0 without touching the lock. The inner unlock then frees it
    // and the outer one is traced as "unlock while free", so a test sees the wrong order instead
    // of hanging.
    if (HookTrace::Recording)
    {
        const bool Twice = liballocLock.IsHeld();
        HookTrace::Calls.push_back(Twice ? "lock while held" : "lock");
        if (Twice)
            return 0; // taking it again would spin for ever
    }
    return __real_liballoc_lock();
}

EXTERNC int __wrap_liballoc_unlock()
{
    // Recorded ahead of the real unlock, since the lock would read as free in either case
    // afterwards.
    if (HookTrace::Recording)
        HookTrace::Calls.push_back(liballocLock.IsHeld() ? "unlock" : "unlock while free");
    return __real_liballoc_unlock();
}

EXTERNC void *__wrap_liballoc_alloc(size_t Pages)
{
    // Sampled before frames are requested, so the trace shows the lock as the kit left it. If the
    // page-frame manager halts, the exception leaves this function here and neither Calls nor Runs
    // gains an entry.
    const std::string Held = HookTrace::Held();
    void *Run = HookTrace::RefuseRuns ? nullptr : __real_liballoc_alloc(Pages);
    if (HookTrace::Recording)
        HookTrace::Calls.push_back("alloc " + std::to_string(Pages) + Held);
    // A refused or failed request is entered too, with address 0.
    HookTrace::Runs.push_back({{MemoryTest::Addr(Run), Pages}, true});
    return Run;
}

EXTERNC int __wrap_liballoc_free(void *Address, size_t Pages)
{
    if (HookTrace::Recording)
        HookTrace::Calls.push_back("free " + std::to_string(Pages) + HookTrace::Held());
    // Entered as a separate event and not by removing the earlier one, because the same frames may
    // be taken again later. The order of the entries tells which state is current.
    HookTrace::Runs.push_back({{MemoryTest::Addr(Address), Pages}, false});
    return __real_liballoc_free(Address, Pages);
}

namespace
{

    constexpr const char *KitFile = "lib/liballoc_1_1.cpp";

    class LiballocKit : public ::testing::Test
    {
    protected:
        uint64_t Baseline = 0;

        // Tests that loop over cases call this again by hand to give each case an empty heap, so
        // it must reset whatever a case can leave behind. Baseline is read once the page-frame
        // manager is up, which keeps the manager's own frames out of PagesTaken. The serial output
        // is cleared last, so start-up messages do not show up in the log that a test reads.
        void SetUp() override
        {
            FakeHardware::Reset();
            HostArena::StartKernelAllocator(256 * MiB);
            Liballoc::ResetForTesting();
            HookTrace::Recording = false;
            HookTrace::RefuseRuns = false;
            HookTrace::Runs.clear();
            Baseline = KernelAllocator.GetUsedMemory();
            FakeHardware::ClearSerialOutput();
        }

        // Counts pages above Baseline. The subtraction is unsigned, so a use below Baseline would
        // show as a huge number and not as a negative one.
        uint64_t PagesTaken() { return (KernelAllocator.GetUsedMemory() - Baseline) / Page; }

        // The messages of the kit's own lines, each checked to be at Trace.
        std::vector<std::string> KitTexts()
        {
            std::vector<std::string> Texts;
            for (const LogLine &L : Log())
                if (L.File == KitFile)
                {
                    EXPECT_EQ(L.Level, "TRACE") << L.Message;
                    Texts.push_back(L.Message);
                }
            return Texts;
        }
    };

    TEST_F(LiballocKit, HooksTakeAndGiveFrames)
    {
        void *Run = liballoc_alloc(16);
        ASSERT_TRUE(HostArena::Contains(Addr(Run), 16 * Page));
        EXPECT_EQ(Addr(Run) % Page, 0u);
        EXPECT_EQ(PagesTaken(), 16u);
        std::memset(Run, 0xCC, 16 * Page); // ours to write

        EXPECT_EQ(liballoc_free(Run, 16), 0);
        EXPECT_EQ(PagesTaken(), 0u);
        // Asking again for the same size and getting the same address shows that the frames really
        // were released, which the count alone would not prove.
        EXPECT_EQ(liballoc_alloc(16), Run) << "the same frames are free again";

        EXPECT_EQ(liballoc_lock(), 0);
        EXPECT_TRUE(liballocLock.IsHeld());
        EXPECT_EQ(liballoc_unlock(), 0);
        EXPECT_FALSE(liballocLock.IsHeld());
    }

    // The page-frame manager halts inside a request it cannot meet; at that
    // moment both locks are held, the kit's on the outside.
    TEST_F(LiballocKit, RunsAreTakenUnderTheKitsLock)
    {
        bool KitLockHeld = false, FrameLockHeld = false;
        // The two locks are sampled inside the halt hook because the halt leaves the kit by an
        // exception, and what matters is who held them at that moment.
        FakeHardware::SetHaltHook([&] {
            KitLockHeld = liballocLock.IsHeld();
            FrameLockHeld = Memory::PhysicalTestAccess::LockHeld(KernelAllocator);
        });
        // A failing run request tries every free page as a start: leave only a
        // few free so the search stays short.
        for (uint64_t Left = KernelAllocator.GetFreeMemory() / Page; Left > 64; Left--)
            ASSERT_NE(KernelAllocator.RequestPage(), nullptr);
        // 1 TiB is far beyond the 256 MiB given to the manager, yet well below the size at which
        // the kit refuses by itself. With the 80 bytes of headers it comes to 268435457 pages, so
        // the request does reach liballoc_alloc and the manager halts on it.
        EXPECT_THROW(kliballoc_malloc(1ULL << 40), FakeHardware::Halted);
        EXPECT_TRUE(KitLockHeld);
        EXPECT_TRUE(FrameLockHeld);
        EXPECT_THAT(MessagesAt("ERROR"), ::testing::ElementsAre(::testing::StartsWith("Out of memory!")));
    }

    // Every entry point takes the lock on entry and gives it back on every
    // way out; page runs come and go while it is held; realloc, calloc and
    // a zero-size malloc give it back before they call another entry point,
    // so it is never taken twice.
    TEST_F(LiballocKit, EntryPointsHoldTheLockOnce)
    {
        struct Case
        {
            const char *What;
            // Runs before HookTrace::Start, so the locks and runs of the preparation do not appear
            // in the expected Calls.
            std::function<void *()> Before; // not recorded; its result is P
            std::function<void(void *)> Act;
            std::vector<std::string> Calls;
        };
        const std::vector<std::string> Plain = {"lock", "unlock"};
        const std::vector<std::string> TakesARun = {"lock", "alloc 16 held", "unlock"};
        const std::vector<std::string> GivesARunBack = {"lock", "free 16 held", "unlock"};
        // Returns the second of two blocks. The first stays live in the same run, so freeing the
        // returned one cannot empty the run and no page run goes back.
        auto Two = [] {
            kliballoc_malloc(100);
            return kliballoc_malloc(100);
        };
        // The block is alone in its run, so releasing it also gives back the 16 pages. This is the
        // counterpart of Two.
        auto One = [] { return kliballoc_malloc(100); };
        auto None = []() -> void * { return nullptr; };
        // A is taken by value, so the shared sequences Plain, TakesARun and GivesARunBack stay
        // unchanged while longer ones are built from them.
        auto Join = [](std::vector<std::string> A, const std::vector<std::string> &B) {
            A.insert(A.end(), B.begin(), B.end());
            return A;
        };
        // A sequence of several lock and unlock pairs shows one entry point calling others. A
        // realloc that moves within the run gives three pairs: its own look at the block, the
        // malloc of the new block and the free of the old one. For 40000 bytes the middle pair
        // takes a run, since 40080 bytes with headers need 10 pages and are raised to 16, and the
        // last pair gives the emptied old run back.
        const Case Cases[] = {
            {"malloc, first run", None, [](void *) { kliballoc_malloc(10); }, TakesARun},
            {"malloc of 0 retries with 1", None, [](void *) { kliballoc_malloc(0); }, Join(Plain, TakesARun)},
            {"calloc", None, [](void *) { kliballoc_calloc(4, 8); }, TakesARun},
            {"free, run stays", Two, [](void *P) { kliballoc_free(P); }, Plain},
            {"free, run goes back", One, [](void *P) { kliballoc_free(P); }, GivesARunBack},
            {"free of null", None, [](void *) { kliballoc_free(nullptr); }, Plain},
            {"free of a bad pointer", One, [](void *P) { kliballoc_free(static_cast<char *>(P) + 3); }, Plain},
            {"second free", Two,
             [](void *P) {
                 kliballoc_free(P);
                 kliballoc_free(P);
             },
             Join(Plain, Plain)},
            {"realloc within the block", One, [](void *P) { kliballoc_realloc(P, 50); }, Plain},
            {"realloc of null", None, [](void *) { kliballoc_realloc(nullptr, 10); }, TakesARun},
            {"realloc to 0", One, [](void *P) { kliballoc_realloc(P, 0); }, GivesARunBack},
            {"realloc of a bad pointer", One, [](void *P) { kliballoc_realloc(static_cast<char *>(P) + 3, 500); },
             Plain},
            {"realloc that moves within the run", Two, [](void *P) { kliballoc_realloc(P, 500); },
             Join(Plain, Join(Plain, Plain))},
            // The new block needs a run of its own; the old run empties.
            {"realloc that moves to a new run", One, [](void *P) { kliballoc_realloc(P, 40000); },
             Join(Plain, Join(TakesARun, GivesARunBack))},
        };
        for (const Case &C : Cases)
        {
            SCOPED_TRACE(C.What);
            // A fresh heap per case is needed for the expected runs: a block left by the case
            // before would keep a run alive, and "alloc 16" would be missing from the trace.
            SetUp();
            void *P = C.Before();
            HookTrace::Start();
            C.Act(P);
            EXPECT_EQ(HookTrace::Stop(), C.Calls);
            EXPECT_FALSE(liballocLock.IsHeld());
        }
    }

    // The block at Address came from a run the kit holds: taken through
    // liballoc_alloc and not given back since.
    ::testing::AssertionResult InAHeldRun(uint64_t Address)
    {
        // Walks from the newest event back, and the first one whose range covers the address
        // decides. When a run was taken, given back and taken again at the same frames, the last
        // event says taken and the block counts as held. Searching from the oldest would stop at
        // an outdated entry.
        for (auto Entry = HookTrace::Runs.rbegin(); Entry != HookTrace::Runs.rend(); ++Entry)
        {
            const HookTrace::Run &R = Entry->first;
            if (Address >= R.Address && Address < R.Address + R.Pages * Page)
            {
                if (Entry->second)
                    return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure() << std::hex << Address << " lies in the run at " << R.Address
                                                     << ", which went back through liballoc_free";
            }
        }
        return ::testing::AssertionFailure() << std::hex << Address << " lies in no run the kit took";
    }

    // The older of two runs empties and goes back while the newer stays:
    // the chain must drop it without losing the newer one, and nothing may
    // be carved from it afterwards.
    TEST_F(LiballocKit, ARunThatIsNotTheNewestGoesBackCleanly)
    {
        // Two such blocks need 64 + 2 * (16 + 32768) = 65632 bytes, 96 more than a run of 16 pages
        // has. A therefore lives in the older run alone, and freeing it empties that run.
        void *A = kliballoc_malloc(32 * KiB);
        void *B = kliballoc_malloc(32 * KiB);
        ASSERT_EQ(Liballoc::ReadStatistics().Runs, 2u) << "two 32 KiB blocks do not share a 64 KiB run";
        kliballoc_free(A);
        EXPECT_EQ(Liballoc::ReadStatistics().Runs, 1u);
        EXPECT_EQ(PagesTaken(), 16u);

        // B's run has 65536 - 64 - 16 - 32768 = 32688 bytes left. C takes 28688 of them with its
        // header, leaving 4000, so D needs a new run. That gives the two runs and 32 pages
        // expected below. A block carved from the returned run would fail the InAHeldRun check.
        void *C = kliballoc_malloc(28 * KiB);
        void *D = kliballoc_malloc(28 * KiB);
        ASSERT_NE(C, nullptr);
        ASSERT_NE(D, nullptr);
        for (void *Block : {B, C, D})
            EXPECT_TRUE(InAHeldRun(Addr(Block)));
        // Both blocks are written to their last byte before anything is freed, so a block that
        // overlaps a neighbour's header would upset the frees that follow.
        std::memset(C, 0xC1, 28 * KiB);
        std::memset(D, 0xD1, 28 * KiB);
        EXPECT_EQ(Liballoc::ReadStatistics().Runs, 2u);
        EXPECT_EQ(PagesTaken(), 32u);

        // Every run still in the chain is found again and can empty.
        for (void *Block : {B, C, D})
            kliballoc_free(Block);
        const Liballoc::Statistics S = Liballoc::ReadStatistics();
        EXPECT_EQ(S.Runs, 0u);
        EXPECT_EQ(S.SystemBytes, 0u);
        EXPECT_EQ(PagesTaken(), 0u);
        EXPECT_THAT(KitTexts(), ::testing::IsEmpty());
        // And the chain is usable afresh.
        void *E = kliballoc_malloc(100);
        EXPECT_TRUE(InAHeldRun(Addr(E)));
        kliballoc_free(E);
    }

    // A large block's run holds its two headers too; for sizes within a few
    // KiB of 2^64 the page count would wrap to a small run. Those are null,
    // with no run asked for.
    TEST_F(LiballocKit, PageCountOverflowGivesNull)
    {
        // The run header takes 64 bytes and the block header 16. For a size of 2^64 - 1, adding
        // these 80 wraps to 79, which rounds up to a single page and would pass for an ordinary
        // 16-page run. A size of 2^64 - 1 - 80 survives that addition but wraps when it is rounded
        // up to a page. The last value in the list is one byte more than the size accepted in
        // TheLargestRequestIsAskedOfTheHost.
        const uint64_t Headers = 64 + 16;
        for (uint64_t Size : {~0ULL, ~0ULL - 15, ~0ULL - Headers + 1, ~0ULL - Headers, ~0ULL - 4095,
                              ~0ULL - Page - Headers + 1})
        {
            SCOPED_TRACE(Size);
            SetUp();
            HookTrace::Start();
            EXPECT_EQ(kliballoc_malloc(Size), nullptr);
            // A realloc of null goes straight to malloc, so it adds one lock and unlock pair to
            // the trace, and the size check applies to it in the same way.
            EXPECT_EQ(kliballoc_realloc(nullptr, Size), nullptr);
            EXPECT_EQ(HookTrace::Stop(), (std::vector<std::string>{"lock", "unlock", "lock", "unlock"}))
                << "no run is asked for";
            EXPECT_EQ(PagesTaken(), 0u);
            EXPECT_EQ(Liballoc::ReadStatistics().Runs, 0u);
            EXPECT_THAT(KitTexts(), ::testing::Contains(::testing::StartsWith("liballoc: WARNING: PREFIX(malloc)(")));
        }
    }

    // The largest request the kit takes is asked of the host, for the page
    // count its run needs; here the host has no such run.
    TEST_F(LiballocKit, TheLargestRequestIsAskedOfTheHost)
    {
        // With the headers and the rounding this is (2^64 - 2) / 4096, so the hook is asked for
        // 2^52 - 1 pages. One byte more is refused before the hook is reached.
        const uint64_t Largest = ~0ULL - Page - 64 - 16;
        // The real page-frame manager halts on a request it cannot meet and does not return null.
        // The refusal in the wrapper is what lets the kit's own handling of a null run be seen.
        // SetUp switches it off again.
        HookTrace::RefuseRuns = true;
        HookTrace::Start();
        EXPECT_EQ(kliballoc_malloc(Largest), nullptr);
        EXPECT_EQ(HookTrace::Stop(), (std::vector<std::string>{"lock", "alloc " + std::to_string((Largest + 64 + 16 + Page - 1) / Page) + " held", "unlock"}));
        // The text names liballoc_alloc and not PREFIX(malloc), which tells a refusal by the host
        // from the kit's own size check.
        EXPECT_THAT(KitTexts(), ::testing::Contains(::testing::StartsWith("liballoc: WARNING: liballoc_alloc(")));
    }

    // Runs are searched newest first, but an older run with room is still
    // found: a small block goes there rather than into a third run.
    TEST_F(LiballocKit, AnOlderRunWithRoomServesASmallBlock)
    {
        uint8_t *First = static_cast<uint8_t *>(kliballoc_malloc(32 * KiB));
        ASSERT_NE(First, nullptr);
        // Going back over the two headers gives the start of the run. This holds because First is
        // the first block carved from it.
        const uint64_t FirstRun = Addr(First) - 64 - 16;
        void *Second = kliballoc_malloc(32 * KiB); // does not fit the first run's rest
        ASSERT_EQ(Liballoc::ReadStatistics().Runs, 2u);
        // Fill the second run to its last byte: 32688 bytes in three blocks
        // with their headers.
        std::vector<void *> Filler = {kliballoc_malloc(28 * KiB), kliballoc_malloc(3584), kliballoc_malloc(384)};
        ASSERT_EQ(Liballoc::ReadStatistics().Runs, 2u);
        for (void *Block : Filler)
            EXPECT_FALSE(Addr(Block) >= FirstRun && Addr(Block) < FirstRun + 16 * Page) << "went to the newer run";

        // The newest run has nothing left: with headers the fillers took 28688 + 3600 + 400 =
        // 32688 bytes, all that Second had left over. The first run still has 32688 bytes free, so
        // the search must go past the full run to find room there.
        void *Small = kliballoc_malloc(16);
        EXPECT_GE(Addr(Small), FirstRun);
        EXPECT_LT(Addr(Small), FirstRun + 16 * Page);
        EXPECT_EQ(Liballoc::ReadStatistics().Runs, 2u);
        EXPECT_EQ(PagesTaken(), 32u);

        for (void *Block : Filler)
            kliballoc_free(Block);
        for (void *Block : {Small, Second, static_cast<void *>(First)})
            kliballoc_free(Block);
        EXPECT_EQ(Liballoc::ReadStatistics().Runs, 0u);
        EXPECT_EQ(PagesTaken(), 0u);
        EXPECT_THAT(KitTexts(), ::testing::IsEmpty());
    }

    // Pages is the size of the run expected for a block of Size bytes, both headers included.
    struct LargePagesCase
    {
        size_t Size;
        uint64_t Pages;
    };

    // GoogleTest finds this by the type's namespace and prints the size in failure messages
    // instead of the bytes of the struct.
    void PrintTo(const LargePagesCase &C, std::ostream *Out) { *Out << C.Size; }

    class LiballocLargeRun : public LiballocKit, public ::testing::WithParamInterface<LargePagesCase>
    {
    };

    // A large block's run holds a run header (64 bytes), a block header (16)
    // and the block: a block ending on a page boundary takes no extra page.
    TEST_P(LiballocLargeRun, TakesItsPages)
    {
        HookTrace::Start();
        void *Block = kliballoc_malloc(GetParam().Size);
        ASSERT_NE(Block, nullptr);
        // Touches the last byte of the block, so a run that is one page short would not go
        // unnoticed.
        std::memset(Block, 0xEE, GetParam().Size);
        EXPECT_EQ(HookTrace::Stop(), (std::vector<std::string>{"lock", "alloc " + std::to_string(GetParam().Pages) + " held", "unlock"}));
        EXPECT_EQ(PagesTaken(), GetParam().Pages);
        kliballoc_free(Block);
        EXPECT_EQ(PagesTaken(), 0u);
    }

    // The sizes come in pairs around a page boundary. 65456 + 80 is 65536, exactly 16 pages, while
    // 65457 + 80 is one byte more and needs 17.
    INSTANTIATE_TEST_SUITE_P(Kit, LiballocLargeRun,
                             ::testing::Values(LargePagesCase{16 * Page - 80, 16}, LargePagesCase{16 * Page - 79, 17},
                                               LargePagesCase{17 * Page - 80, 17}, LargePagesCase{17 * Page - 79, 18},
                                               LargePagesCase{25 * Page - 80, 25}),
                             [](const ::testing::TestParamInfo<LargePagesCase> &Info) {
                                 // GoogleTest needs a unique name for each case, so no two entries
                                 // may have the same Size.
                                 return "Size" + std::to_string(Info.param.Size);
                             });

    struct CorruptRunOffset
    {
        const char *Name;
        // The offset written into a large block's header, from the header
        // and a small block that may hold a forged run header.
        std::function<uint32_t(uint64_t Header, uint8_t *Small)> Offset;
    };

    void PrintTo(const CorruptRunOffset &C, std::ostream *Out) { *Out << C.Name; }

    class LiballocCorruptLarge : public LiballocKit, public ::testing::WithParamInterface<CorruptRunOffset>
    {
    };

    // A large block's header names its run by offset; a wrong offset is a
    // bad free, whatever lies where it points.
    TEST_P(LiballocCorruptLarge, IsABadFree)
    {
        // The two blocks lie in separate runs. The small one doubles as writable memory of 256
        // bytes, enough for a forged 64-byte run header.
        uint8_t *Small = static_cast<uint8_t *>(kliballoc_malloc(256));
        uint8_t *Large = static_cast<uint8_t *>(kliballoc_malloc(40000));
        ASSERT_NE(Small, nullptr);
        ASSERT_NE(Large, nullptr);
        // The offset is unsigned and counts backwards from the block header, so it can only reach
        // memory below the large block.
        ASSERT_GT(Addr(Large), Addr(Small)) << "the forged run lies below the block";
        const uint64_t Header = Addr(Large) - 16;
        // A reference into the live header: assigning to it changes what the kit reads on the next
        // free. The value 64 checked next means that the block header directly follows its run
        // header, and it guards against a changed layout.
        uint32_t &RunOffset = *reinterpret_cast<uint32_t *>(Header + 12);
        ASSERT_EQ(RunOffset, 64u);
        const uint32_t Kept = RunOffset;
        RunOffset = GetParam().Offset(Header, Small);
        // Taken after the damage and before the free, so that the refused free can be shown to
        // have moved no pages.
        const uint64_t Pages = PagesTaken();

        kliballoc_free(Large);
        const std::vector<std::string> Texts = KitTexts();
        ASSERT_EQ(Texts.size(), 1u);
        EXPECT_THAT(Texts[0], ::testing::StartsWith("liballoc: ERROR: Bad PREFIX(free)( "));
        EXPECT_EQ(PagesTaken(), Pages) << "no run went back";
        EXPECT_EQ(Liballoc::ReadStatistics().Runs, 2u);
        EXPECT_EQ(Liballoc::ReadStatistics().Errors, 1u);

        // With the true offset back, the same block can be freed normally. That it then goes back
        // completely shows that the refused free changed nothing in the heap.
        RunOffset = Kept;
        kliballoc_free(Large);
        kliballoc_free(Small);
        EXPECT_EQ(PagesTaken(), 0u);
    }

    // An offset of 0 makes the block header pose as the run header, 80 points 16 bytes below the
    // start of the run, and 0x7ffffff0 points nearly 2 GiB below the block. The last case points
    // at memory that looks like a run, so implausible contents alone cannot give it away.
    INSTANTIATE_TEST_SUITE_P(
        Kit, LiballocCorruptLarge,
        ::testing::Values(CorruptRunOffset{"Zero", [](uint64_t, uint8_t *) { return 0u; }},
                          CorruptRunOffset{"PastTheRunHeader", [](uint64_t, uint8_t *) { return 80u; }},
                          CorruptRunOffset{"FarOutside", [](uint64_t, uint8_t *) { return 0x7ffffff0u; }},
                          // A copy of the block's own run header, made roomy
                          // enough to hold the block, in the small block.
                          CorruptRunOffset{"OntoAForgedRun",
                                           [](uint64_t Header, uint8_t *Small) {
                                               std::memcpy(Small, reinterpret_cast<void *>(Header - 64), 64);
                                               const uint64_t Offset = Header - Addr(Small);
                                               // Carved reaches from the forged header to the end
                                               // of the large block, and Pages is enough to cover
                                               // it. If the two runs are adjacent, Offset is 65536
                                               // + 64 - 80 = 65520, Carved is 105536 and Pages is
                                               // 26. The block then lies within the bounds that the
                                               // forged header claims.
                                               const uint64_t Carved = Offset + 16 + 40000, Pages = Carved / Page + 1;
                                               std::memcpy(Small + 24, &Pages, 8);
                                               std::memcpy(Small + 32, &Carved, 8);
                                               return static_cast<uint32_t>(Offset);
                                           }}),
        NamedCase());

    TEST_F(LiballocKit, FreeHookOfNothingStillAnswersZero)
    {
        EXPECT_EQ(liballoc_free(nullptr, 16), 0);
        // Here the address is real but the count is zero. The hook answers 0 in both cases
        // although the page-frame manager takes nothing back, so its return value does not tell
        // whether frames were released.
        EXPECT_EQ(liballoc_free(At(HostArena::Start + 0x100000), 0), 0);
        EXPECT_EQ(MessagesAt("WARN ").size(), 2u) << "the page-frame manager reports both";
        EXPECT_EQ(PagesTaken(), 0u);
    }

    TEST_F(LiballocKit, EveryRunHoldsAtLeastSixteenPages)
    {
        struct Case
        {
            size_t Size;
            uint64_t Pages;
        };
        // Large blocks: a run header, a block header and the block, rounded up.
        const Case Cases[] = {{1, 16}, {4096, 16}, {32768, 16}, {40000, 16}, {65536, 17}, {100000, 25}};
        // 40080 bytes with headers would fit in 10 pages and get 16, the minimum. 65536 + 80
        // passes 16 pages by the headers alone and gets 17, and 100080 bytes round up to 25.
        for (const Case &C : Cases)
        {
            SCOPED_TRACE(C.Size);
            void *Block = kliballoc_malloc(C.Size);
            ASSERT_NE(Block, nullptr);
            std::memset(Block, 0xEE, C.Size);
            EXPECT_EQ(PagesTaken(), C.Pages);
            EXPECT_EQ(Liballoc::ReadStatistics().SystemBytes, C.Pages * Page);
            kliballoc_free(Block);
            EXPECT_EQ(PagesTaken(), 0u);
        }
    }

    TEST_F(LiballocKit, SmallBlocksShareOneRunUntilItIsFull)
    {
        std::vector<void *> Blocks;
        for (int i = 0; i < 100; i++)
            Blocks.push_back(kliballoc_malloc(16 + i * 7));
        EXPECT_EQ(PagesTaken(), 16u);
        EXPECT_EQ(Liballoc::ReadStatistics().Runs, 1u);
        // Forty of these need at least 80640 bytes with headers, more than the rest of the first
        // run, but both groups together still fit in two runs.
        for (int i = 0; i < 40; i++)
            Blocks.push_back(kliballoc_malloc(2000));
        EXPECT_EQ(PagesTaken(), 32u) << "a second run once the first is used up";
        for (void *B : Blocks)
            kliballoc_free(B);
    }

    TEST_F(LiballocKit, ARunWhoseBlocksAreAllFreedGoesBackAtOnce)
    {
        void *A = kliballoc_malloc(100);
        void *B = kliballoc_malloc(3000);
        // 50000 bytes fit in a run of 16 pages but not in what A and B leave together with their
        // headers in use and reserved space, so this block gets a run of its own.
        void *Big = kliballoc_malloc(50000);
        EXPECT_EQ(PagesTaken(), 32u);

        kliballoc_free(Big);
        EXPECT_EQ(PagesTaken(), 16u);
        kliballoc_free(A);
        EXPECT_EQ(PagesTaken(), 16u) << "B still lives in the run";
        kliballoc_free(B);
        EXPECT_EQ(PagesTaken(), 0u);
        const Liballoc::Statistics S = Liballoc::ReadStatistics();
        EXPECT_EQ(S.Runs, 0u);
        EXPECT_EQ(S.SystemBytes, 0u);
        EXPECT_EQ(S.InUseBytes, 0u);

        // Nothing of the old run lingers on a free list: new blocks come
        // from a fresh run and are usable.
        void *C = kliballoc_malloc(100);
        EXPECT_EQ(PagesTaken(), 16u);
        std::memset(C, 1, 100);
        kliballoc_free(C);
        EXPECT_EQ(PagesTaken(), 0u);
    }

    TEST_F(LiballocKit, AFreedBlockIsWhatTheNextRequestOfItsSizeGets)
    {
        // Keeps the run from emptying. Without it, freeing the other blocks would give the run
        // back, and the test would be about fresh runs and not about the order of freed blocks.
        void *Held = kliballoc_malloc(176);
        void *A = kliballoc_malloc(4096);
        void *B = kliballoc_malloc(4096);
        kliballoc_free(A);
        EXPECT_EQ(kliballoc_malloc(4096), A);
        kliballoc_free(B);
        // B was freed first and A after it, so A comes out first and B second. The requests for
        // 4090 and 4000 bytes show that a freed block of 4096 also serves slightly smaller sizes.
        kliballoc_free(A);
        EXPECT_EQ(kliballoc_malloc(4090), A) << "the last freed comes first";
        EXPECT_EQ(kliballoc_malloc(4000), B);
        kliballoc_free(Held);
    }

    // The boot-time self-test's heap checks, with its four held blocks.
    TEST_F(LiballocKit, ProbeReturnsAfterEachChurn)
    {
        uint64_t Pages = 0;
        ASSERT_NO_FATAL_FAILURE(ExpectProbeReturnsAfterSelfTestChurns(
            [](uint64_t Size) { return kliballoc_malloc(Size); }, [](void *P) { kliballoc_free(P); },
            [&](const char *Name) {
                // The first call stores the page count and later calls compare with it. Zero can
                // stand for "not set yet" because the held blocks keep at least one run.
                if (Pages == 0)
                    Pages = PagesTaken();
                EXPECT_EQ(PagesTaken(), Pages) << Name << ": the churn must not keep pages";
            }));
    }

    TEST_F(LiballocKit, AnEmptyHeapGivesTheProbeItsAddressBackToo)
    {
        void *First = kliballoc_malloc(4096);
        kliballoc_free(First);
        // With no live block, each round takes a run of 17 pages and gives it back. The final
        // request then carves its block at the same place in a new run at the same frames.
        for (int i = 0; i < 64; i++)
            kliballoc_free(kliballoc_malloc(65536));
        EXPECT_EQ(kliballoc_malloc(4096), First) << "the emptied run came back at the same frames";
    }

    struct ReallocCase
    {
        const char *What;
        size_t From, To;
        bool Same;
    };

    TEST_F(LiballocKit, ReallocKeepsOrMovesTheBlock)
    {
        // What counts is the size last requested, not the room in the block: 100 to 110 moves even
        // though both fall in one class. A smaller or equal size keeps the address, also for a
        // large block, where 70000 to 40000 stays in its run.
        const ReallocCase Cases[] = {
            {"shrink", 100, 50, true},
            {"same size", 100, 100, true},
            {"grow within the class", 100, 110, false},
            {"grow to another class", 100, 5000, false},
            {"small to large", 3000, 70000, false},
            {"large shrink", 70000, 40000, true},
            {"large grow", 40000, 70000, false},
        };
        for (const ReallocCase &C : Cases)
        {
            SCOPED_TRACE(C.What);
            uint8_t *Old = static_cast<uint8_t *>(kliballoc_malloc(C.From));
            // The byte values repeat only after 256 positions, so content copied from a shifted
            // place is noticed, which a constant fill would hide.
            for (size_t i = 0; i < C.From; i++)
                Old[i] = static_cast<uint8_t>(i * 7 + 1);
            uint8_t *New = static_cast<uint8_t *>(kliballoc_realloc(Old, C.To));
            ASSERT_NE(New, nullptr);
            EXPECT_EQ(New == Old, C.Same);
            const size_t Kept = std::min(C.From, C.To);
            for (size_t i = 0; i < Kept; i++)
                ASSERT_EQ(New[i], static_cast<uint8_t>(i * 7 + 1)) << i;
            std::memset(New, 0x77, C.To);
            // The count follows the requested size, without headers or rounding, and shows that
            // the old block is no longer counted after a move.
            EXPECT_EQ(Liballoc::ReadStatistics().InUseBytes, C.To);
            if (!C.Same)
            {
                // The old block was released: it is the next block of its size.
                void *Again = kliballoc_malloc(C.From);
                EXPECT_EQ(Again, Old);
                kliballoc_free(Again);
            }
            kliballoc_free(New);
            EXPECT_EQ(PagesTaken(), 0u);
        }
        EXPECT_THAT(KitTexts(), ::testing::IsEmpty());
    }

    TEST_F(LiballocKit, ReallocAfterAShrinkKeepsOnlyTheShrunkContent)
    {
        void *Held = kliballoc_malloc(16);
        uint8_t *P = static_cast<uint8_t *>(kliballoc_malloc(100));
        std::memset(P, 0x41, 100);
        // The shrink stays in place but records 50 as the size of the block. Growing to 100 again
        // therefore moves it, and just the first 50 bytes are certain to be copied.
        ASSERT_EQ(kliballoc_realloc(P, 50), P);
        uint8_t *Q = static_cast<uint8_t *>(kliballoc_realloc(P, 100));
        ASSERT_NE(Q, P) << "the block now holds 50 bytes of the caller's";
        EXPECT_EQ(std::vector<uint8_t>(Q, Q + 50), std::vector<uint8_t>(50, 0x41));
        kliballoc_free(Q);
        kliballoc_free(Held);
    }

    TEST_F(LiballocKit, ReallocOfNullAllocatesAndToZeroFrees)
    {
        void *P = kliballoc_realloc(nullptr, 300);
        ASSERT_NE(P, nullptr);
        std::memset(P, 1, 300);
        EXPECT_EQ(PagesTaken(), 16u);
        EXPECT_EQ(kliballoc_realloc(P, 0), nullptr);
        EXPECT_EQ(PagesTaken(), 0u) << "the block and so its run were released";
        // A size of zero takes the free path even for null and takes no run. This differs from a
        // malloc of 0, which returns a real block of 1 byte.
        EXPECT_EQ(kliballoc_realloc(nullptr, 0), nullptr);
        EXPECT_EQ(PagesTaken(), 0u);
    }

    TEST_F(LiballocKit, CallocClearsAndRefusesOverflow)
    {
        // Keeps the run alive, so the dirty block goes to the free list with its 0xA5 bytes and
        // calloc gets that very block. The zeros checked below are then calloc's work and not
        // those of untouched memory.
        void *Held = kliballoc_malloc(16);
        void *Dirty = kliballoc_malloc(160);
        std::memset(Dirty, 0xA5, 160);
        kliballoc_free(Dirty);
        uint8_t *Block = static_cast<uint8_t *>(kliballoc_calloc(10, 16));
        ASSERT_EQ(Block, Dirty);
        EXPECT_EQ(std::vector<uint8_t>(Block, Block + 160), std::vector<uint8_t>(160, 0));
        kliballoc_free(Block);

        const uint64_t Used = KernelAllocator.GetUsedMemory();
        // The product 2^62 * 8 is 2^65, which wraps to 0, so without a check a tiny block would be
        // returned for a huge request. The second product wraps to 2^64 - 2 instead.
        EXPECT_EQ(kliballoc_calloc(1ULL << 62, 8), nullptr);
        EXPECT_EQ(kliballoc_calloc(~0ULL, 2), nullptr);
        EXPECT_EQ(KernelAllocator.GetUsedMemory(), Used);
        EXPECT_EQ(Liballoc::ReadStatistics().InUseBytes, 16u);
        kliballoc_free(Held);
    }

    struct MisuseCase
    {
        const char *What;
        // Does the misuse; returns the values the text must name (the block
        // given, or the magics met), in their order.
        std::function<std::vector<uint64_t>()> Run;
        // The whole of the one line the kit writes, as a regular expression;
        // each HEX stands for the next returned value in the kit's %x.
        std::string Text;
        // The values expected of the kit's three counters after the one misuse. They start at zero
        // in each case because SetUp resets the kit.
        uint64_t Warnings, Errors, Overruns;
    };

    std::string WithValues(std::string Pattern, const std::vector<uint64_t> &Values)
    {
        for (uint64_t Value : Values)
        {
            char Hex[20];
            // The cast keeps the low 32 bits, as the kit's %x does, so an address above 4 GiB is
            // matched by its lower half.
            std::snprintf(Hex, sizeof(Hex), "%x", static_cast<unsigned>(Value));
            const size_t At = Pattern.find("HEX");
            if (At == std::string::npos)
                break;
            // The digits put in are lower case and cannot contain "HEX", so the next search finds
            // the next placeholder. Two values fill the two places from left to right.
            Pattern.replace(At, 3, Hex);
        }
        return Pattern;
    }

    TEST_F(LiballocKit, MisuseIsReportedAndHarmless)
    {
        const std::string Caller = "[0-9a-f]+";
        const MisuseCase Cases[] = {
            {"alloc of 0",
             [] {
                 // A malloc of 0 warns but still returns a block, which has to be freed for the
                 // byte and page counts to come back to zero.
                 kliballoc_free(kliballoc_malloc(0));
                 return std::vector<uint64_t>{};
             },
             "liballoc: WARNING: alloc\\( 0 \\) called from " + Caller, 1, 0, 0},
            {"free of null",
             [] {
                 kliballoc_free(nullptr);
                 return std::vector<uint64_t>{};
             },
             "liballoc: WARNING: PREFIX\\(free\\)\\( NULL \\) called from " + Caller, 1, 0, 0},
            {"second free",
             [] {
                 // Holds the run, so the second free finds a header marked as freed. If P were
                 // alone, the first free would have given back the pages that hold it.
                 void *Keep = kliballoc_malloc(64);
                 void *P = kliballoc_malloc(64);
                 kliballoc_free(P);
                 kliballoc_free(P);
                 kliballoc_free(Keep);
                 return std::vector<uint64_t>{Addr(P)};
             },
             "liballoc: ERROR: multiple PREFIX\\(free\\)\\(\\) attempt on HEX from " + Caller + "\\.", 0, 1, 0},
            {"free inside a block",
             [] {
                 uint8_t *P = static_cast<uint8_t *>(kliballoc_malloc(256));
                 // The bytes in front of P + 64 are where the kit looks for a header. Clearing
                 // them makes sure that nothing left in memory passes for one.
                 std::memset(P, 0, 256);
                 kliballoc_free(P + 64);
                 kliballoc_free(P);
                 return std::vector<uint64_t>{Addr(P + 64)};
             },
             "liballoc: ERROR: Bad PREFIX\\(free\\)\\( HEX \\) called from " + Caller, 0, 1, 0},
            {"free of a misaligned pointer",
             [] {
                 uint8_t *P = static_cast<uint8_t *>(kliballoc_malloc(256));
                 kliballoc_free(P + 3);
                 kliballoc_free(P);
                 return std::vector<uint64_t>{Addr(P + 3)};
             },
             "liballoc: ERROR: Bad PREFIX\\(free\\)\\( HEX \\) called from " + Caller, 0, 1, 0},
            {"overrun into the next header",
             [] {
                 uint8_t *A = static_cast<uint8_t *>(kliballoc_malloc(16));
                 uint8_t *B = static_cast<uint8_t *>(kliballoc_malloc(16));
                 EXPECT_EQ(B, A + 32) << "B's header follows A";
                 // The four bytes after A are the start of B's header, the magic that the kit
                 // checks. Flipping one of them leaves the other three right, which is what the
                 // kit reports as a possible overrun and not as a bad pointer.
                 const uint32_t Live = *reinterpret_cast<uint32_t *>(A + 16);
                 A[16] ^= 0xFF; // one byte past A
                 const uint32_t Damaged = *reinterpret_cast<uint32_t *>(A + 16);
                 kliballoc_free(B);
                 // A second XOR with the same value restores the magic. B can then be freed
                 // properly, which the checks for zero bytes and pages after the case depend on.
                 A[16] ^= 0xFF;
                 kliballoc_free(B);
                 kliballoc_free(A);
                 return std::vector<uint64_t>{Damaged, Live};
             },
             "liballoc: ERROR: Possible 1-3 byte overrun for magic HEX != HEX", 0, 0, 1},
        };
        for (const MisuseCase &C : Cases)
        {
            SCOPED_TRACE(C.What);
            SetUp();
            const std::vector<uint64_t> Values = C.Run();
            const std::vector<std::string> Texts = KitTexts();
            ASSERT_EQ(Texts.size(), 1u);
            EXPECT_THAT(Texts[0], ::testing::MatchesRegex(WithValues(C.Text, Values)));
            const Liballoc::Statistics S = Liballoc::ReadStatistics();
            EXPECT_EQ(S.Warnings, C.Warnings);
            EXPECT_EQ(S.Errors, C.Errors);
            EXPECT_EQ(S.PossibleOverruns, C.Overruns);
            EXPECT_EQ(S.InUseBytes, 0u);
            EXPECT_EQ(PagesTaken(), 0u) << "the real blocks went back all the same";
            EXPECT_FALSE(liballocLock.IsHeld());
        }
    }

    TEST_F(LiballocKit, EachTextEndsWithItsOwnLineFeed)
    {
        kliballoc_free(nullptr);
        const std::string Output = FakeHardware::SerialOutput();
        const size_t At = Output.find("liballoc: WARNING: PREFIX(free)( NULL ) called from ");
        ASSERT_NE(At, std::string::npos);
        const size_t End = Output.find('\n', At);
        ASSERT_NE(End, std::string::npos);
        // One line feed belongs to the kit's text and the other ends the log line. The match below
        // shows that the caller's address runs right up to the first.
        EXPECT_EQ(Output.substr(End, 2), "\n\n");
        EXPECT_THAT(Output.substr(At, End - At), ::testing::MatchesRegex(".*called from [0-9a-f]+"));
    }

    TEST_F(LiballocKit, ATooLargeRequestReturnsNullWithTheSummary)
    {
        void *Held = kliballoc_malloc(100);
        EXPECT_EQ(kliballoc_malloc(~0ULL), nullptr);
        EXPECT_EQ(kliballoc_malloc(~0ULL - 4096), nullptr);
        EXPECT_FALSE(liballocLock.IsHeld());
        const std::vector<std::string> Texts = KitTexts();
        // Each refused request writes seven lines: the warning and a summary of six. The size 2^64
        // - 1 is printed as a signed number, hence -1, and the warning is counted before the
        // summary is written, so the first summary already shows 1.
        ASSERT_EQ(Texts.size(), 14u);
        EXPECT_EQ(std::vector<std::string>(Texts.begin(), Texts.begin() + 7),
                  (std::vector<std::string>{"liballoc: WARNING: PREFIX(malloc)( -1 ) returning NULL.",
                                            "liballoc: ------ Memory data ---------------",
                                            "liballoc: System memory allocated: 65536 bytes",
                                            "liballoc: Memory in used (malloc'ed): 100 bytes",
                                            "liballoc: Warning count: 1",
                                            "liballoc: Error count: 0",
                                            "liballoc: Possible overruns: 0"}));
        // Index 7 starts the second group, so 11 is its warning count.
        EXPECT_EQ(Texts[11], "liballoc: Warning count: 2");
        EXPECT_EQ(PagesTaken(), 16u);
        kliballoc_free(Held);
    }

    // A repeatable random workload over every entry point: blocks are filled and
    // checked, never overlap, keep their content across realloc, and the
    // lock is free after every call.
    TEST_F(LiballocKit, ARandomWorkloadKeepsEveryBlockIntact)
    {
        // The seed is fixed and the sequence of this generator is set by the C++ standard, so a
        // failing step number can be reached again.
        std::mt19937_64 Random(0x11ba110c);
        LiveBlocks Blocks;
        // Mixes tiny, small, medium and large blocks, up to 132767 bytes. The result is at least
        // 1, because a size of 0 would write a warning, or make realloc free the block, and the
        // end of the test expects neither.
        auto SizeFrom = [&]() -> size_t {
            switch (Random() % 8)
            {
            case 0:
                return 1 + Random() % 16;
            case 1:
            case 2:
            case 3:
                return 1 + Random() % 512;
            case 4:
            case 5:
                return 1 + Random() % 4096;
            case 6:
                return 1 + Random() % 33000;
            default:
                return 32768 + Random() % 100000;
            }
        };
        auto Intact = [&](uint64_t Address) { return LiveBlockIntact(Blocks, Address); };
        // An ASSERT in a lambda leaves just the lambda. The loop therefore looks at HasFailure
        // after each step to stop at the first broken block.
        auto Take = [&](void *Block, size_t Size, bool Zeroed) {
            ASSERT_NE(Block, nullptr);
            ASSERT_TRUE(HostArena::Contains(Addr(Block), Size));
            ASSERT_NO_FATAL_FAILURE(TakeLiveBlock(Blocks, Random, Block, Size, Zeroed));
        };
        // Needs at least one live block, or the remainder would divide by zero. The first branch
        // of the loop takes a block whenever there is none.
        auto Pick = [&]() { return std::next(Blocks.begin(), Random() % Blocks.size()); };

        for (int Step = 0; Step < 6000; Step++)
        {
            const uint64_t Op = Random() % 10;
            // Grow towards about 400 live blocks, then hover there.
            if (Blocks.empty() || (Op < 4 && Blocks.size() < 400) || (Op < 2))
            {
                const size_t Size = SizeFrom();
                Take(kliballoc_malloc(Size), Size, false);
            }
            else if (Op < 5)
            {
                const size_t Count = 1 + Random() % 10, Size = 1 + Random() % 400;
                Take(kliballoc_calloc(Count, Size), Count * Size, true);
            }
            else if (Op < 7)
            {
                auto Old = Pick();
                const uint64_t Address = Old->first;
                // Size and fill are copied out, since the entry is erased below and its iterator
                // is invalid from then on.
                const LiveBlock Was = Old->second;
                ASSERT_TRUE(Intact(Address));
                const size_t Size = SizeFrom();
                uint8_t *New = static_cast<uint8_t *>(kliballoc_realloc(At(Address), Size));
                ASSERT_NE(New, nullptr);
                for (size_t i = 0; i < std::min(Size, Was.Size); i++)
                    ASSERT_EQ(New[i], Was.Fill) << "content lost at " << i;
                // Must come before Take: a realloc that shrinks keeps the address, and the old
                // entry would clash with the new one.
                Blocks.erase(Address);
                Take(New, Size, false);
            }
            else
            {
                auto Victim = Pick();
                ASSERT_TRUE(Intact(Victim->first));
                kliballoc_free(At(Victim->first));
                Blocks.erase(Victim);
            }
            ASSERT_FALSE(liballocLock.IsHeld()) << "after step " << Step;
            if (HasFailure())
            {
                ADD_FAILURE() << "after step " << Step;
                return;
            }
        }
        uint64_t InUse = 0;
        for (const auto &[Address, L] : Blocks)
        {
            EXPECT_TRUE(Intact(Address));
            InUse += L.Size;
        }
        // Adds up the requested sizes, so headers and rounding in the kit's count would show as a
        // difference.
        EXPECT_EQ(Liballoc::ReadStatistics().InUseBytes, InUse);
        for (const auto &[Address, L] : Blocks)
            kliballoc_free(At(Address));
        EXPECT_EQ(PagesTaken(), 0u) << "every run went back";
        EXPECT_EQ(Liballoc::ReadStatistics().Runs, 0u);
        EXPECT_THAT(KitTexts(), ::testing::IsEmpty());
    }
}
