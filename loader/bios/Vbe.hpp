#pragma once
// The firmware's video modes as its VBE interface describes them: the
// controller's information block (function 4F00) with the list of mode
// numbers, and one mode's information block (function 4F01).
#include <stdint.h>

namespace Loader
{
    constexpr uint64_t VBE_INFO_SIZE = 512, VBE_MODE_INFO_SIZE = 256;
    constexpr uint16_t VBE_MODE_LIST_END = 0xFFFF;
    constexpr uint16_t VBE_SUCCESS = 0x004F;

    struct VideoMode
    {
        uint64_t Pitch, Width, Height;
        uint16_t BitsPerPixel;
        uint8_t RedSize, RedShift, GreenSize, GreenShift, BlueSize, BlueShift;
    };
    // The most modes the loader lists to the kernel, under either firmware.
    constexpr int MAX_VIDEO_MODES = 256;

    // The VBE version and the real-mode address (segment:offset) of the
    // mode number list. False when Block (VBE_INFO_SIZE bytes) is no
    // controller information block.
    bool ReadVbeInfo(const uint8_t *Block, uint16_t &Version, uint32_t &ModeList);

    // A mode shown through a linear framebuffer in direct colour, from its
    // information block (VBE_MODE_INFO_SIZE bytes). False for any other
    // kind (unsupported, text, palette or planar, banked only): such modes
    // cannot be handed to a kernel as a framebuffer.
    bool ReadVbeMode(const uint8_t *Block, uint16_t Version, VideoMode &Mode);

    // The physical address a real-mode segment:offset pointer names.
    inline uint64_t RealModeAddress(uint32_t FarPointer)
    {
        return (uint64_t(FarPointer >> 16) << 4) + (FarPointer & 0xFFFF);
    }
}
