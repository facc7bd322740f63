#pragma once
// The framebuffer console: every byte the debug log sends to COM1, drawn on
// framebuffer 0. Until it starts, what the log writes is kept in a bounded
// buffer in the image and drawn when it does. It takes no lock and never
// allocates; a fault while it draws turns it off for good.
#include <TextConsole.hpp>
#include <debug.hpp>

namespace Console
{
    // One byte of the log, in the colour of Level (Error, Warning and Fixme
    // have their own; every other level is plain text). The log's sink.
    void Put(uint8_t Byte, DebugLevel Level);
    // Length bytes of Text as plain text, each as Put takes it: no lock, no
    // allocation, one pass. The exception fallback's way onto the screen; a
    // fault inside is the fallback's to halt.
    void PutPlainText(const char *Text, size_t Length);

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
    // framebuffer that cannot be drawn, or whose pixels the active page
    // table does not all map, gets one Warning line and no console. Only the
    // first call counts.
    void Start(const FramebufferSurface *Surface, bool Wanted, Sharing With);
    // No terminal text can come any more (the hand-off's checks passed, or a
    // CPU exception is being reported): a console waiting for the terminal
    // clears the whole screen and draws from its top. Otherwise nothing.
    void TakeScreen();
    // The framebuffer's pixels through the kernel's own map, after the
    // switch: checked again, and the console turns off with one Warning line
    // when that map lacks any of them.
    void MoveTo(void *Base);
}
