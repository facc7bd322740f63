#pragma once
// Where the loader keeps its own memory under OVMF, laid out as a Limine
// 4.x bootloader's hand-overs show it at every size recorded, on the
// default machine and on q35, with OVMF as flash or as -bios, with -cpu max
// and with ramfb: one block, the kernel file at its foot, ending where the
// firmware's free memory below 4 GiB puts it; the kernel right below the
// block, and a few pages right below the kernel; one more piece right above
// the firmware's range that ends its largest free run. The rest of what
// such a bootloader keeps comes top-down from the firmware. So the kernel
// meets the same split free runs from us as from it.
#include "Series.hpp"

#include <stdint.h>

namespace Loader
{
    // The block's end, from the firmware's free memory under 4 GiB. The rule
    // is read off the recordings, not known from that bootloader.
    constexpr uint64_t UEFI_BLOCK_BELOW_FREE = SERIES4_UEFI.BlockBelowFree, UEFI_BLOCK_END_STEP = SERIES4_UEFI.BlockEndStep,
                       UEFI_BLOCK_END_OFFSET = SERIES4_UEFI.BlockEndOffset;
    constexpr uint64_t UefiBlockEnd(uint64_t FreeBelow4G)
    {
        return FreeBelow4G > UEFI_BLOCK_BELOW_FREE
                   ? ((FreeBelow4G - UEFI_BLOCK_BELOW_FREE) & ~(UEFI_BLOCK_END_STEP - 1)) + UEFI_BLOCK_END_OFFSET
                   : 0;
    }
    constexpr uint64_t UEFI_BLOCK_ABOVE_FILE = SERIES4_UEFI.BlockAboveFile;
    constexpr uint64_t UEFI_BELOW_KERNEL = SERIES4_UEFI.BelowKernel;
    constexpr uint64_t UEFI_PIECE_SIZE = SERIES4_UEFI.PieceSize;

    // What such a bootloader's terminal keeps: a copy of the framebuffer and
    // its own records; nothing without a display, where it has no terminal.
    constexpr uint64_t UEFI_TERMINAL_RECORDS = SERIES4_UEFI.TerminalRecords;
    constexpr uint64_t UefiTerminalMemory(uint64_t FramebufferBytes)
    {
        return FramebufferBytes ? ((FramebufferBytes + 0xfff) & ~0xfffull) + UEFI_TERMINAL_RECORDS : 0;
    }
    // The terminal at 1280x800, which the block's size below was read with:
    // a smaller terminal makes the block smaller by as much.
    constexpr uint64_t UEFI_RECORDED_TERMINAL = UefiTerminalMemory(1280 * 800 * 4);

    struct UefiRange
    {
        uint64_t Base, Size;
    };

    struct UefiLowPlan
    {
        UefiRange Block, Kernel, BelowKernel, Piece;
        // Working memory still to take, top-down from the firmware.
        uint64_t Rest;
        // False when RAM is too small for the layout: then only the sizes are.
        bool Fits;
    };

    // The layout below BlockEnd, with the piece at PieceBase, for a kernel file of FileSize bytes, a
    // kernel image of KernelSpan bytes, and Working bytes of working memory
    // beyond the block's own needs (Reserved: the responses and the stack,
    // which the block holds above the file), Terminal bytes of it for the
    // terminal. Sizes are whole pages.
    UefiLowPlan PlanUefiLowMemory(uint64_t BlockEnd, uint64_t PieceBase, uint64_t FileSize, uint64_t KernelSpan,
                                  uint64_t Reserved, uint64_t Working, uint64_t Terminal = UEFI_RECORDED_TERMINAL);
}
