// The kernel's one framebuffer console, fed by the debug log.
#include <console.hpp>

#include <debug.hpp>

extern const GlyphTable ConsoleFont;

namespace
{
    // Zero-filled storage is Waiting: the log may write before anything is set.
    // Held: started, but the screen is the terminal's until TakeScreen.
    enum class ConsoleState : uint8_t
    {
        Waiting,
        Held,
        Drawing,
        Off
    };

    ConsoleState State;
    TextConsole Screen;
    FramebufferSurface Pending;
    // Set while a byte is being drawn: a byte that arrives then comes from
    // a fault inside the drawing, and the console must not draw again.
    volatile bool Busy;

    // The hand-off writes a few lines before the console can start; more
    // than this is not kept.
    constexpr size_t EarlyCapacity = 4096;
    uint8_t Early[EarlyCapacity];
    size_t EarlyLength;
}

namespace Console
{
    void Put(uint8_t Byte)
    {
        switch (State)
        {
        case ConsoleState::Waiting:
        case ConsoleState::Held:
            if (EarlyLength < EarlyCapacity)
                Early[EarlyLength++] = Byte;
            return;
        case ConsoleState::Drawing:
            if (Busy)
            {
                State = ConsoleState::Off;
                return;
            }
            Busy = true;
            Screen.Put(Byte);
            Busy = false;
            return;
        case ConsoleState::Off:
            return;
        }
    }

    void PutDirect(const char *Text, size_t Length)
    {
        for (size_t i = 0; i < Length; i++)
            Put(static_cast<uint8_t>(Text[i]));
    }

    // Draws from the screen's top, what the log wrote so far first.
    static void Begin()
    {
        Screen.Start(Pending, ConsoleFont, 0);
        State = ConsoleState::Drawing;
        for (size_t i = 0; i < EarlyLength; i++)
            Put(Early[i]);
    }

    void Start(const FramebufferSurface *Surface, bool Wanted, Sharing With)
    {
        if (State != ConsoleState::Waiting)
            return;
        // Off before the warning, so that line goes to COM1 alone.
        State = ConsoleState::Off;
        if (!Surface || !Wanted)
            return;
        if (const char *Why = TextConsole::Undrawable(*Surface, ConsoleFont, 0))
        {
            KLog(DebugLevelWarning, "No console: framebuffer 0 (%dx%d, %d bpp, pitch %ld, memory model %d) cannot be drawn: %s.",
                 static_cast<int>(Surface->Width), static_cast<int>(Surface->Height), Surface->BitsPerPixel,
                 static_cast<long>(Surface->Pitch), Surface->MemoryModel, Why);
            return;
        }
        Pending = *Surface;
        if (With == Sharing::WithTerminal)
        {
            State = ConsoleState::Held;
            return;
        }
        Begin();
    }

    void TakeScreen()
    {
        if (State != ConsoleState::Held)
            return;
        // Off while clearing: after a fault in it the console never draws.
        State = ConsoleState::Off;
        TextConsole::Clear(Pending);
        Begin();
    }

    void MoveTo(void *Base)
    {
        if (State == ConsoleState::Drawing)
            Screen.MoveTo(static_cast<uint8_t *>(Base));
    }
}
