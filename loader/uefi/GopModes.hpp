#pragma once
// GOP's video modes as the framebuffer response's mode list describes them.
#include "Responses.hpp"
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

    // GOP's current mode, its pixels at Base, as the framebuffer handed over:
    // in any format VideoModeFromGop describes, with that mode's masks. Not
    // Present for a mode it refuses or no framebuffer address.
    FramebufferMode FramebufferFromGop(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info, uint64_t Base);
}
