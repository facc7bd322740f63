// Compiled position-independent and without the stack protector: the
// block runs wherever it is copied, with the loader's image gone.
#include "TerminalWrite.hpp"
#include "Hardware.hpp"
#include "TerminalScreen.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {

        TerminalScreen Screen;
        // Where the loader's display is, through the direct map: the record
        // the kernel holds may name another address (fb-address=), and the
        // terminal still draws on the screen.
        uint8_t *Display;

        uint32_t Channel(uint8_t Value, uint8_t Size, uint8_t Shift)
        {
            return Size > 8 || Shift > 24 ? 0 : uint32_t(Value >> (8 - Size)) << Shift;
        }

        // The record's framebuffer as 32-bit pixels, or false when the
        // terminal cannot be drawn there.
        bool SurfaceOf(const limine_framebuffer *F, TerminalSurface &Surface)
        {
            if (!F || !Display || F->bpp != 32 || F->memory_model != LIMINE_FRAMEBUFFER_RGB || F->pitch < F->width * 4)
                return false;
            Surface.Base = Display;
            Surface.Pitch = F->pitch;
            Surface.Foreground = Channel(TERMINAL_GREY, F->red_mask_size, F->red_mask_shift) |
                                 Channel(TERMINAL_GREY, F->green_mask_size, F->green_mask_shift) |
                                 Channel(TERMINAL_GREY, F->blue_mask_size, F->blue_mask_shift);
            Surface.Background = 0;
            return true;
        }
    }

    void StartTerminal(const uint8_t *Glyphs, uint64_t DisplayAddress)
    {
        Display = reinterpret_cast<uint8_t *>(DisplayAddress);
        Screen.SetFont(Glyphs);
        Screen.Home();
    }
}

using namespace Loader;

void loader_terminal_write(limine_terminal *Terminal, const char *Text, uint64_t Length)
{
    Hardware::OutBytes(Hardware::TERMINAL_PORT, Text, Length);
    TerminalSurface Surface;
    TerminalGrid Grid;
    if (Terminal && SurfaceOf(Terminal->framebuffer, Surface) &&
        CentredGrid(Terminal->framebuffer->width, Terminal->framebuffer->height, Terminal->columns, Terminal->rows, Grid))
        Screen.Write(Surface, Grid, Text, Length);
}
