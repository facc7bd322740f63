#include "UefiPlacement.hpp"
#include <gtest/gtest.h>

using namespace Loader;

namespace
{
    constexpr uint64_t RESERVED_IN_BLOCK = 0x50000; // the responses' arena and the stack

    bool Same(const UefiRange &A, const UefiRange &B) { return A.Base == B.Base && A.Size == B.Size; }

    // The hand-overs recorded under OVMF: the kernel file's entry, the
    // kernel's, the pages below it and the piece, as each report shows them
    // (those whose boot-to-boot sizes are the common ones).
    TEST(LoaderUefiPlacement, TheLayoutIsTheRecordedOne)
    {
        struct Case
        {
            const char *Name;
            uint64_t TopOfRam, FileSize, Span;
            UefiRange Block, Kernel, BelowKernel, Piece;
        } Cases[] = {
            {"pc-256M", 0x10000000, 196720, 0x38000, {0x9c24000, 0x451000}, {0x9bec000, 0x38000},
             {0x9be8000, 0x4000}, {0xbb95000, 0x11000}},
            {"pc-128M", 0x8000000, 196720, 0x38000, {0x1c24000, 0x451000}, {0x1bec000, 0x38000},
             {0x1be8000, 0x4000}, {0x3b95000, 0x11000}},
            {"pc-4G", 0xc0000000, 196720, 0x38000, {0xb9c24000, 0x451000}, {0xb9bec000, 0x38000},
             {0xb9be8000, 0x4000}, {0xbbb95000, 0x11000}},
            // a file a page smaller: the block shrinks from below
            {"current 256M", 0x10000000, 196440, 0x38000, {0x9c25000, 0x450000}, {0x9bed000, 0x38000},
             {0x9be9000, 0x4000}, {0xbb95000, 0x11000}},
        };
        for (const Case &C : Cases)
        {
            UefiLowPlan P = PlanUefiLowMemory(C.TopOfRam, C.FileSize, C.Span, RESERVED_IN_BLOCK, 0x4e3000);
            ASSERT_TRUE(P.Fits) << C.Name;
            EXPECT_TRUE(Same(P.Block, C.Block)) << C.Name << std::hex << " " << P.Block.Base << "+" << P.Block.Size;
            EXPECT_TRUE(Same(P.Kernel, C.Kernel)) << C.Name << std::hex << " " << P.Kernel.Base;
            EXPECT_TRUE(Same(P.BelowKernel, C.BelowKernel)) << C.Name << std::hex << " " << P.BelowKernel.Base;
            EXPECT_TRUE(Same(P.Piece, C.Piece)) << C.Name << std::hex << " " << P.Piece.Base;
        }
    }

    // What is kept in all is what the working memory says, wherever it lies:
    // the kernel gets no more free memory from the layout than without it.
    TEST(LoaderUefiPlacement, TheWorkingMemoryIsKeptWhole)
    {
        for (uint64_t Working : {uint64_t(0x4e3000), uint64_t(0x3e5000), uint64_t(0x3e6000)})
        {
            UefiLowPlan P = PlanUefiLowMemory(0x10000000, 0x31000, 0x38000, RESERVED_IN_BLOCK, Working);
            ASSERT_TRUE(P.Fits);
            EXPECT_EQ(P.Block.Size - 0x31000 - RESERVED_IN_BLOCK + P.BelowKernel.Size + P.Piece.Size + P.Rest, Working)
                << std::hex << Working;
        }
        // Less working memory than the layout's pieces: they stay as they are.
        UefiLowPlan P = PlanUefiLowMemory(0x10000000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x1000);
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
        UefiLowPlan Full = PlanUefiLowMemory(0x10000000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000);
        uint64_t Terminal = UefiTerminalMemory(800 * 600 * 4), Less = UEFI_RECORDED_TERMINAL - Terminal;
        UefiLowPlan Small = PlanUefiLowMemory(0x10000000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000 - Less, Terminal);
        ASSERT_TRUE(Small.Fits);
        EXPECT_EQ(Small.Block.Size, Full.Block.Size - Less);
        EXPECT_EQ(Small.Block.Base + Small.Block.Size, Full.Block.Base + Full.Block.Size);
        EXPECT_EQ(Small.Rest, Full.Rest);
        // No terminal: the block holds the file, the responses and the stack.
        UefiLowPlan None = PlanUefiLowMemory(0x10000000, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000 - UEFI_RECORDED_TERMINAL, 0);
        EXPECT_EQ(None.Block.Size, 0x31000u + RESERVED_IN_BLOCK);
    }

    // Too little RAM for the layout is no layout at all, not another one:
    // below the kernel's pages there must be a page of RAM left.
    TEST(LoaderUefiPlacement, TooLittleRamDoesNotFit)
    {
        constexpr uint64_t Least = UEFI_LOW_BLOCK_GAP + 0x451000 + 0x38000 + 0x4000 + 0x1000;
        for (uint64_t Top : {uint64_t(0), uint64_t(0x4000000), Least - 0x1000})
            EXPECT_FALSE(PlanUefiLowMemory(Top, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000).Fits) << std::hex << Top;
        UefiLowPlan P = PlanUefiLowMemory(Least, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000);
        EXPECT_TRUE(P.Fits);
        EXPECT_EQ(P.BelowKernel.Base, 0x1000u);
        // Without room, the sizes still say what was needed.
        P = PlanUefiLowMemory(0, 0x31000, 0x38000, RESERVED_IN_BLOCK, 0x4e3000);
        EXPECT_EQ(P.Block.Size + P.Kernel.Size + P.BelowKernel.Size, 0x48d000u);
    }
}
