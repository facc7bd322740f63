#pragma once
// GOP's video modes as the framebuffer response's mode list describes them.
#include "Vbe.hpp"
#include <efi.h>

namespace Loader
{
    // One mode's information (QueryMode's record) as a video mode: the
    // pitch from the pixels per scan line, the colour layout from the pixel
    // format. False for a mode the kernel cannot draw on: no framebuffer
    // (blt only), an unknown format, colour masks that are no runs of bits,
    // or no pixels.
    bool VideoModeFromGop(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info, VideoMode &Mode);
}
