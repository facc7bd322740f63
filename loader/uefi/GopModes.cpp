/*
 * Turns the firmware's description of a graphics mode into the loader's own records.
 * VideoModeFromGop works out the pixel size, colour layout and pitch, and refuses what it cannot
 * express. FramebufferFromGop goes through it and adds the address, so both accept the same
 * formats. Nothing is kept between calls.
 */
#include "GopModes.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        // A mask's run of set bits as (size, shift); false when the set bits
        // are not one run.
        bool MaskRun(uint32_t Mask, uint8_t &Size, uint8_t &Shift)
        {
            Size = Shift = 0;
            // An empty mask passes as a run of size 0. Without this return the next loop would
            // never end, as zero has no set bit to stop at.
            if (!Mask)
                return true;
            while (!(Mask & 1))
            {
                Mask >>= 1;
                Shift++;
            }
            while (Mask & 1)
            {
                Mask >>= 1;
                Size++;
            }
            // Bits left over lie beyond a gap: 0xFF00 gives size 8, shift 8 and leaves 0, while
            // 0xF0F leaves 0xF0 and fails.
            return Mask == 0;
        }

        // 32-bit pixels, a byte per colour and one left over.
        void EightBitsEach(VideoMode &Mode, uint8_t RedShift, uint8_t BlueShift)
        {
            Mode.BitsPerPixel = 32;
            Mode.RedSize = Mode.GreenSize = Mode.BlueSize = 8;
            Mode.RedShift = RedShift;
            Mode.GreenShift = 8;
            Mode.BlueShift = BlueShift;
        }

        uint16_t HighestBit(uint32_t Bits)
        {
            // Counts the bits up to and including the top set one, not its index: 0x00FFFFFF gives
            // 24, and 0 gives 0.
            uint16_t Count = 0;
            for (; Bits; Bits >>= 1)
                Count++;
            return Count;
        }
    }

    bool VideoModeFromGop(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info, VideoMode &Mode)
    {
        Mode = {};
        switch (Info.PixelFormat)
        {
        case PixelRedGreenBlueReserved8BitPerColor:
            EightBitsEach(Mode, 0, 16);
            break;
        case PixelBlueGreenRedReserved8BitPerColor:
            EightBitsEach(Mode, 16, 0);
            break;
        case PixelBitMask:
        {
            const EFI_PIXEL_BITMASK &M = Info.PixelInformation;
            uint8_t ReservedSize, ReservedShift;
            if (!MaskRun(M.RedMask, Mode.RedSize, Mode.RedShift) ||
                !MaskRun(M.GreenMask, Mode.GreenSize, Mode.GreenShift) ||
                !MaskRun(M.BlueMask, Mode.BlueSize, Mode.BlueShift) ||
                !MaskRun(M.ReservedMask, ReservedSize, ReservedShift))
                return false;
            // Whole bytes: a pitch is counted in them.
            uint16_t Bits = HighestBit(M.RedMask | M.GreenMask | M.BlueMask | M.ReservedMask);
            // Masks that reach bit 14 need 15 bits, and (15 + 7) / 8 * 8 makes that 16.
            Mode.BitsPerPixel = uint16_t((Bits + 7) / 8 * 8);
            // MaskRun lets an empty mask through, which is fine for the reserved bits but not for
            // a colour.
            if (!Mode.RedSize || !Mode.GreenSize || !Mode.BlueSize)
                return false;
            break;
        }
        default:
            return false;
        }
        Mode.Width = Info.HorizontalResolution;
        Mode.Height = Info.VerticalResolution;
        // A scan line may be longer than the visible width: 1376 pixels per line at 32 bits make
        // 5504 bytes, even if only 1366 are shown.
        Mode.Pitch = uint64_t(Info.PixelsPerScanLine) * (Mode.BitsPerPixel / 8);
        return Mode.Width && Mode.Height && Info.PixelsPerScanLine >= Info.HorizontalResolution;
    }

    FramebufferMode FramebufferFromGop(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info, uint64_t Base)
    {
        FramebufferMode Mode{};
        VideoMode Current;
        // On failure the caller gets the zeroed Mode, with Present still false.
        if (!VideoModeFromGop(Info, Current) || !Base)
            return Mode;
        Mode.Present = true;
        Mode.Physical = Base;
        Mode.Width = Current.Width;
        Mode.Height = Current.Height;
        Mode.Pitch = Current.Pitch;
        SetPixelLayout(Mode, {Current.BitsPerPixel, LIMINE_FRAMEBUFFER_RGB, Current.RedSize, Current.RedShift,
                              Current.GreenSize, Current.GreenShift, Current.BlueSize, Current.BlueShift});
        return Mode;
    }
}
