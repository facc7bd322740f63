#pragma once
// The framebuffer console: every byte the debug log sends to COM1, drawn on
// framebuffer 0. Until it starts, what the log writes is kept in a bounded
// buffer in the image and drawn when it does. It takes no lock and never
// allocates; a fault while it draws turns it off for good.
#include <TextConsole.hpp>

namespace Console
{
    // One byte of the log, just before it goes to COM1.
    void Put(uint8_t Byte);
    // The exception fallback's line, straight onto the screen: no lock, no
    // allocation, one pass over Text. A fault inside is the fallback's to halt.
    void PutDirect(const char *Text, size_t Length);

    // Starts drawing on Surface below Top, or, when the command line turned
    // the console off, never does. Null Surface: there is no framebuffer
    // (the hand-off reports that itself). A framebuffer that cannot be drawn,
    // or whose pixels the active page table does not all map, gets one
    // Warning line and no console. Only the first call counts.
    void Start(const FramebufferSurface *Surface, uint64_t Top, bool Wanted);
    // The framebuffer's pixels through the kernel's own map, after the
    // switch: checked again, and the console turns off with one Warning line
    // when that map lacks any of them.
    void MoveTo(void *Base);
}

// The kernel command line word that turns the console off.
constexpr char NO_CONSOLE_WORD[] = "noconsole";
