#include "UefiPlacement.hpp"
#include <gtest/gtest.h>

using namespace Loader;

namespace
{
    constexpr uint64_t RESERVED_IN_BLOCK = 0x50000; // the responses' arena and the stack

    bool Same(const UefiRange &A, const UefiRange &B) { return A.Base == B.Base && A.Size == B.Size; }

    // Where the block ends, from the firmware's free memory below 4 GiB as
    // the loader finds it, against the block end of each recording.
    TEST(LoaderUefiPlacement, TheBlockEndsWhereTheRecordingsShow)
    {
        const std::pair<uint64_t, uint64_t> Cases[] = {
            {0xd081000, 0xa075000},   // pc 256M
            {0xd072000, 0xa075000},   // pc 256M, another boot
            {0xcf7d000, 0x9f75000},   // q35 256M
            {0xd474000, 0xa475000},   // pc 256M -cpu max
            {0xcd8c000, 0x9d75000},   // pc 256M ramfb
            {0x5081000, 0x2075000},   // pc 128M
            {0x3d074000, 0x3a075000}, // pc 1G
            {0x3cf70000, 0x39f75000}, // q35 1G
            {0xbd073000, 0xba075000}, // pc 4G
            {0x7cf7d000, 0x79f75000}, // q35 4G
            {UEFI_BLOCK_BELOW_FREE, 0},
        };
        for (auto [Free, End] : Cases)
            EXPECT_EQ(UefiBlockEnd(Free), End) << std::hex << Free;
    }

    // The hand-overs recorded under OVMF: the kernel file's entry, the
    // kernel's, the pages below it and the piece, as each report shows them
    // (those whose boot-to-boot sizes are the common ones).
    TEST(LoaderUefiPlacement, TheLayoutIsTheRecordedOne)
    {
        struct Case
        {
            const char *Name;
            uint64_t Free, PieceBase, FileSize, Span;
            UefiRange Block, Kernel, BelowKernel;
        } Cases[] = {
            {"pc-256M", 0xd081000, 0xbb95000, 196720, 0x38000, {0x9c24000, 0x451000}, {0x9bec000, 0x38000},
             {0x9be8000, 0x4000}},
            {"q35-256M", 0xcf7d000, 0xbb95000, 196720, 0x38000, {0x9b24000, 0x451000}, {0x9aec000, 0x38000},
             {0x9ae8000, 0x4000}},
            {"pc-256M-cpu-max", 0xd474000, 0xbf95000, 196720, 0x38000, {0xa024000, 0x451000}, {0x9fec000, 0x38000},
             {0x9fe8000, 0x4000}},
            {"pc-128M", 0x5081000, 0x3b95000, 196720, 0x38000, {0x1c24000, 0x451000}, {0x1bec000, 0x38000},
             {0x1be8000, 0x4000}},
            {"pc-4G", 0xbd073000, 0xbbb95000, 196720, 0x38000, {0xb9c24000, 0x451000}, {0xb9bec000, 0x38000},
             {0xb9be8000, 0x4000}},
            // a file a page smaller: the block shrinks from below
            {"current 256M", 0xd081000, 0xbb95000, 196440, 0x38000, {0x9c25000, 0x450000}, {0x9bed000, 0x38000},
             {0x9be9000, 0x4000}},
        };
        for (const Case &C : Cases)
        {
            UefiLowPlan P =
                PlanUefiLowMemory(UefiBlockEnd(C.Free), C.PieceBase, C.FileSize, C.Span, RESERVED_IN_BLOCK, 0x4e3000);
            ASSERT_TRUE(P.Fits) << C.Name;
            EXPECT_TRUE(Same(P.Block, C.Block)) << C.Name << std::hex << " " << P.Block.Base << "+" << P.Block.Size;
            EXPECT_TRUE(Same(P.Kernel, C.Kernel)) << C.Name << std::hex << " " << P.Kernel.Base;
            EXPECT_TRUE(Same(P.BelowKernel, C.BelowKernel)) << C.Name << std::hex << " " << P.BelowKernel.Base;
            EXPECT_TRUE(Same(P.Piece, {C.PieceBase, UEFI_PIECE_SIZE})) << C.Name << std::hex << " " << P.Piece.Base;
        }
    }

    // What is kept in all is what the working memory says, wherever it lies:
    // the kernel gets no more free memory from the layout than without it.
    TEST(LoaderUefiPlacement, TheWorkingMemoryIsKeptWhole)
    {
        for (uint64_t Working : {uint64_t(0x4e3000), uint64_t(0x3e5000), uint64_t(0x3e6000)})
        {
            UefiLowPlan P = PlanUefiLowMemory(0xa075000, 0xbb95000, 0x31000, 0x38000, RESERVED_IN_BLOCK, Working);
            ASSERT_TRUE(P.Fits);
            EXPECT_EQ(P.Block.Size - 0x31000 - RESERVED_IN_BLOCK + P.BelowKernel.Size + P.Piece.Size + P.Rest, Working)
                << std::hex << Working;
        }
        // Less working memory than the layout's pieces: they stay as they are.
        UefiLowPlan P = PlanUefiLowMemory(0xa075000, 0xbb95000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x1000);
        EXPECT_EQ(P.Rest, 0u);
        EXPECT_EQ(P.Block.Size, 0x451000u);
    }

    // The terminal keeps a copy of the framebuffer and its records: a smaller
    // framebuffer, or none, leaves the kernel as much more memory, taken
    // from the block (ramfb's 800x600 and no display, as recorded).
    TEST(LoaderUefiPlacement, TheTerminalFollowsTheFramebuffer)
    {
        EXPECT_EQ(UEFI_RECORDED_TERMINAL, 0x459000u);
        EXPECT_EQ(UefiTerminalMemory(800 * 600 * 4), 0x1d5000u + UEFI_TERMINAL_RECORDS);
        EXPECT_EQ(UefiTerminalMemory(0), 0u);
        UefiLowPlan Full = PlanUefiLowMemory(0xa075000, 0xbb95000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000);
        uint64_t Terminal = UefiTerminalMemory(800 * 600 * 4), Less = UEFI_RECORDED_TERMINAL - Terminal;
        UefiLowPlan Small = PlanUefiLowMemory(0xa075000, 0xbb95000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000 - Less, Terminal);
        ASSERT_TRUE(Small.Fits);
        EXPECT_EQ(Small.Block.Size, Full.Block.Size - Less);
        EXPECT_EQ(Small.Block.Base + Small.Block.Size, Full.Block.Base + Full.Block.Size);
        EXPECT_EQ(Small.Rest, Full.Rest);
        // No terminal: the block holds the file, the responses and the stack.
        UefiLowPlan None = PlanUefiLowMemory(0xa075000, 0xbb95000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000 - UEFI_RECORDED_TERMINAL, 0);
        EXPECT_EQ(None.Block.Size, 0x31000u + RESERVED_IN_BLOCK);
    }

    // Too little RAM for the layout is no layout at all, not another one:
    // below the kernel's pages there must be a page of RAM left, and the
    // piece must lie above the block.
    TEST(LoaderUefiPlacement, TooLittleRamDoesNotFit)
    {
        constexpr uint64_t Least = 0x451000 + 0x38000 + 0x4000 + 0x1000;
        for (uint64_t End : {uint64_t(0), uint64_t(0x400000), Least - 0x1000})
            EXPECT_FALSE(PlanUefiLowMemory(End, 0xbb95000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000).Fits)
                << std::hex << End;
        EXPECT_FALSE(PlanUefiLowMemory(0xa075000, 0xa074000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000).Fits);
        EXPECT_FALSE(PlanUefiLowMemory(0xa075000, 0, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000).Fits);
        UefiLowPlan P = PlanUefiLowMemory(Least, 0xbb95000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000);
        EXPECT_TRUE(P.Fits);
        EXPECT_EQ(P.BelowKernel.Base, 0x1000u);
        // Without room, the sizes still say what was needed.
        P = PlanUefiLowMemory(0, 0xbb95000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000);
        EXPECT_EQ(P.Block.Size + P.Kernel.Size + P.BelowKernel.Size, 0x48d000u);
    }
}
