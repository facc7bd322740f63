// The liballoc-compatible allocator and its hooks over the host arena, with
// the real page-frame manager behind liballoc_alloc and liballoc_free.
#include "LiveBlocks.hpp"
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <liballoc_1_1.hpp>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;

namespace
{

    constexpr const char *KitFile = "lib/liballoc_1_1.cpp";

    class LiballocKit : public ::testing::Test
    {
    protected:
        uint64_t Baseline = 0;

        void SetUp() override
        {
            FakeHardware::Reset();
            HostArena::StartKernelAllocator(256 * MiB);
            Liballoc::ResetForTesting();
            Baseline = KernelAllocator.GetUsedMemory();
            FakeHardware::ClearSerialOutput();
        }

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

    TEST_F(LiballocKit, TheHooksTakeAndGiveBackContiguousFramesAndWorkTheLock)
    {
        void *Run = liballoc_alloc(16);
        ASSERT_TRUE(HostArena::Contains(Addr(Run), 16 * Page));
        EXPECT_EQ(Addr(Run) % Page, 0u);
        EXPECT_EQ(PagesTaken(), 16u);
        std::memset(Run, 0xCC, 16 * Page); // ours to write

        EXPECT_EQ(liballoc_free(Run, 16), 0);
        EXPECT_EQ(PagesTaken(), 0u);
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
        FakeHardware::SetHaltHook([&] {
            KitLockHeld = liballocLock.IsHeld();
            FrameLockHeld = Memory::PhysicalTestAccess::LockHeld(KernelAllocator);
        });
        // A failing run request tries every free page as a start: leave only a
        // few free so the search stays short.
        for (uint64_t Left = KernelAllocator.GetFreeMemory() / Page; Left > 64; Left--)
            ASSERT_NE(KernelAllocator.RequestPage(), nullptr);
        EXPECT_THROW(kliballoc_malloc(1ULL << 40), FakeHardware::Halted);
        EXPECT_TRUE(KitLockHeld);
        EXPECT_TRUE(FrameLockHeld);
        EXPECT_THAT(MessagesAt("ERROR"), ::testing::ElementsAre(::testing::StartsWith("Out of memory!")));
    }

    TEST_F(LiballocKit, FreeHookOfNothingStillAnswersZero)
    {
        EXPECT_EQ(liballoc_free(nullptr, 16), 0);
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
        void *Held = kliballoc_malloc(176);
        void *A = kliballoc_malloc(4096);
        void *B = kliballoc_malloc(4096);
        kliballoc_free(A);
        EXPECT_EQ(kliballoc_malloc(4096), A);
        kliballoc_free(B);
        kliballoc_free(A);
        EXPECT_EQ(kliballoc_malloc(4090), A) << "the last freed comes first";
        EXPECT_EQ(kliballoc_malloc(4000), B);
        kliballoc_free(Held);
    }

    // The boot-time self-test's heap checks, with its four held blocks.
    TEST_F(LiballocKit, AProbeReturnsToItsAddressAfterEachSelfTestChurn)
    {
        uint64_t Pages = 0;
        ASSERT_NO_FATAL_FAILURE(ExpectProbeReturnsAfterSelfTestChurns(
            [](uint64_t Size) { return kliballoc_malloc(Size); }, [](void *P) { kliballoc_free(P); },
            [&](const char *Name) {
                if (Pages == 0)
                    Pages = PagesTaken();
                EXPECT_EQ(PagesTaken(), Pages) << Name << ": the churn must not keep pages";
            }));
    }

    TEST_F(LiballocKit, AnEmptyHeapGivesTheProbeItsAddressBackToo)
    {
        void *First = kliballoc_malloc(4096);
        kliballoc_free(First);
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

    TEST_F(LiballocKit, ReallocKeepsTheBlockWhenItsSizeCoversTheNewOneAndMovesItOtherwise)
    {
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
            for (size_t i = 0; i < C.From; i++)
                Old[i] = static_cast<uint8_t>(i * 7 + 1);
            uint8_t *New = static_cast<uint8_t *>(kliballoc_realloc(Old, C.To));
            ASSERT_NE(New, nullptr);
            EXPECT_EQ(New == Old, C.Same);
            const size_t Kept = std::min(C.From, C.To);
            for (size_t i = 0; i < Kept; i++)
                ASSERT_EQ(New[i], static_cast<uint8_t>(i * 7 + 1)) << i;
            std::memset(New, 0x77, C.To);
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
        EXPECT_EQ(kliballoc_realloc(nullptr, 0), nullptr);
        EXPECT_EQ(PagesTaken(), 0u);
    }

    TEST_F(LiballocKit, CallocClearsOverOldDataAndRefusesAProductPastSixtyFourBits)
    {
        void *Held = kliballoc_malloc(16);
        void *Dirty = kliballoc_malloc(160);
        std::memset(Dirty, 0xA5, 160);
        kliballoc_free(Dirty);
        uint8_t *Block = static_cast<uint8_t *>(kliballoc_calloc(10, 16));
        ASSERT_EQ(Block, Dirty);
        EXPECT_EQ(std::vector<uint8_t>(Block, Block + 160), std::vector<uint8_t>(160, 0));
        kliballoc_free(Block);

        const uint64_t Used = KernelAllocator.GetUsedMemory();
        EXPECT_EQ(kliballoc_calloc(1ULL << 62, 8), nullptr);
        EXPECT_EQ(kliballoc_calloc(~0ULL, 2), nullptr);
        EXPECT_EQ(KernelAllocator.GetUsedMemory(), Used);
        EXPECT_EQ(Liballoc::ReadStatistics().InUseBytes, 16u);
        kliballoc_free(Held);
    }

    struct MisuseCase
    {
        const char *What;
        std::function<void()> Run;
        std::string Text; // the start of the one line the kit writes
        uint64_t Warnings, Errors, Overruns;
    };

    TEST_F(LiballocKit, MisuseIsReportedWithTheKitsTextsAndChangesNothing)
    {
        const MisuseCase Cases[] = {
            {"alloc of 0", [] { kliballoc_free(kliballoc_malloc(0)); }, "liballoc: WARNING: alloc( 0 ) called from ", 1, 0, 0},
            {"free of null", [] { kliballoc_free(nullptr); }, "liballoc: WARNING: PREFIX(free)( NULL ) called from ", 1, 0, 0},
            {"second free",
             [] {
                 void *Keep = kliballoc_malloc(64);
                 void *P = kliballoc_malloc(64);
                 kliballoc_free(P);
                 kliballoc_free(P);
                 kliballoc_free(Keep);
             },
             "liballoc: ERROR: multiple PREFIX(free)() attempt on ", 0, 1, 0},
            {"free inside a block",
             [] {
                 uint8_t *P = static_cast<uint8_t *>(kliballoc_malloc(256));
                 std::memset(P, 0, 256);
                 kliballoc_free(P + 64);
                 kliballoc_free(P);
             },
             "liballoc: ERROR: Bad PREFIX(free)( ", 0, 1, 0},
            {"free of a misaligned pointer",
             [] {
                 uint8_t *P = static_cast<uint8_t *>(kliballoc_malloc(256));
                 kliballoc_free(P + 3);
                 kliballoc_free(P);
             },
             "liballoc: ERROR: Bad PREFIX(free)( ", 0, 1, 0},
            {"overrun into the next header",
             [] {
                 uint8_t *A = static_cast<uint8_t *>(kliballoc_malloc(16));
                 uint8_t *B = static_cast<uint8_t *>(kliballoc_malloc(16));
                 ASSERT_EQ(B, A + 32) << "B's header follows A";
                 A[16] ^= 0xFF; // one byte past A
                 kliballoc_free(B);
                 A[16] ^= 0xFF;
                 kliballoc_free(B);
                 kliballoc_free(A);
             },
             "liballoc: ERROR: Possible 1-3 byte overrun for magic ", 0, 0, 1},
        };
        for (const MisuseCase &C : Cases)
        {
            SCOPED_TRACE(C.What);
            SetUp();
            C.Run();
            const std::vector<std::string> Texts = KitTexts();
            ASSERT_EQ(Texts.size(), 1u);
            EXPECT_THAT(Texts[0], ::testing::StartsWith(C.Text));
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
        ASSERT_EQ(Texts.size(), 14u);
        EXPECT_EQ(std::vector<std::string>(Texts.begin(), Texts.begin() + 7),
                  (std::vector<std::string>{"liballoc: WARNING: PREFIX(malloc)( -1 ) returning NULL.",
                                            "liballoc: ------ Memory data ---------------",
                                            "liballoc: System memory allocated: 65536 bytes",
                                            "liballoc: Memory in used (malloc'ed): 100 bytes",
                                            "liballoc: Warning count: 1",
                                            "liballoc: Error count: 0",
                                            "liballoc: Possible overruns: 0"}));
        EXPECT_EQ(Texts[11], "liballoc: Warning count: 2");
        EXPECT_EQ(PagesTaken(), 16u);
        kliballoc_free(Held);
    }

    // A seeded workload over every entry point: blocks are filled and
    // checked, never overlap, keep their content across realloc, and the
    // lock is free after every call.
    TEST_F(LiballocKit, ARandomWorkloadKeepsEveryBlockIntact)
    {
        std::mt19937_64 Random(0x11ba110c);
        LiveBlocks Blocks;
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
        auto Take = [&](void *Block, size_t Size, bool Zeroed) {
            ASSERT_NE(Block, nullptr);
            ASSERT_TRUE(HostArena::Contains(Addr(Block), Size));
            ASSERT_NO_FATAL_FAILURE(TakeLiveBlock(Blocks, Random, Block, Size, Zeroed));
        };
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
                const LiveBlock Was = Old->second;
                ASSERT_TRUE(Intact(Address));
                const size_t Size = SizeFrom();
                uint8_t *New = static_cast<uint8_t *>(kliballoc_realloc(At(Address), Size));
                ASSERT_NE(New, nullptr);
                for (size_t i = 0; i < std::min(Size, Was.Size); i++)
                    ASSERT_EQ(New[i], Was.Fill) << "content lost at " << i;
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
        EXPECT_EQ(Liballoc::ReadStatistics().InUseBytes, InUse);
        for (const auto &[Address, L] : Blocks)
            kliballoc_free(At(Address));
        EXPECT_EQ(PagesTaken(), 0u) << "every run went back";
        EXPECT_EQ(Liballoc::ReadStatistics().Runs, 0u);
        EXPECT_THAT(KitTexts(), ::testing::IsEmpty());
    }
}
