#pragma once
// Where the loader keeps its own memory under OVMF, laid out as a Limine
// 4.x bootloader's hand-overs show it at every size recorded, on the
// default machine and on q35, with OVMF as flash or as -bios: one block
// ending a fixed distance below the top of RAM under 4 GiB, the kernel file
// at its foot; the kernel right below the block, and a few pages right
// below the kernel; one more piece at a fixed depth below the top of RAM.
// The rest of what such a bootloader keeps comes top-down from the firmware.
// So the kernel meets the same split free runs from us as from it.
#include <stdint.h>

namespace Loader
{
    // The block's end below the top of RAM under 4 GiB.
    constexpr uint64_t UEFI_LOW_BLOCK_GAP = 0x5f8b000;
    // The block above the kernel file: the responses, the stack, working memory.
    constexpr uint64_t UEFI_BLOCK_ABOVE_FILE = 0x420000;
    // Right below the kernel (3 to 11 pages from boot to boot, 4 the most common).
    constexpr uint64_t UEFI_BELOW_KERNEL = 0x4000;
    // The piece's start below the top of RAM, and its size (12 to 30 pages
    // from boot to boot, 17 the most common).
    constexpr uint64_t UEFI_PIECE_DEPTH = 0x446b000, UEFI_PIECE_SIZE = 0x11000;

    // What such a bootloader's terminal keeps: a copy of the framebuffer and
    // its own records, measured from its hand-overs at 1280x800 (GOP), at
    // 800x600 (ramfb) and without a display, where it has no terminal.
    constexpr uint64_t UEFI_TERMINAL_RECORDS = 0x71000;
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

    // The layout below TopOfRam for a kernel file of FileSize bytes, a
    // kernel image of KernelSpan bytes, and Working bytes of working memory
    // beyond the block's own needs (Reserved: the responses and the stack,
    // which the block holds above the file), Terminal bytes of it for the
    // terminal. Sizes are whole pages.
    UefiLowPlan PlanUefiLowMemory(uint64_t TopOfRam, uint64_t FileSize, uint64_t KernelSpan, uint64_t Reserved,
                                  uint64_t Working, uint64_t Terminal = UEFI_RECORDED_TERMINAL);
}
