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

    // Whether a bootloader's terminal may have text on the screen.
    enum class Sharing : uint8_t
    {
        Alone,
        WithTerminal
    };

    // Starts on Surface, or, when the command line turned the console off,
    // never does. Alone, it draws from the top at once; with a terminal it
    // keeps the log as before the start until TakeScreen. Null Surface:
    // there is no framebuffer (the hand-off reports that itself). A
    // framebuffer that cannot be drawn gets one Warning line. Only the
    // first call counts.
    void Start(const FramebufferSurface *Surface, bool Wanted, Sharing With);
    // No terminal text can come any more (the hand-off's checks passed, or a
    // CPU exception is being reported): a console waiting for the terminal
    // clears the whole screen and draws from its top. Otherwise nothing.
    void TakeScreen();
    // The framebuffer's pixels through the kernel's own map, after the switch.
    void MoveTo(void *Base);
}

// The kernel command line word that turns the console off.
constexpr char NO_CONSOLE_WORD[] = "noconsole";
