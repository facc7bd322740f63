// The kernel's one framebuffer console, fed by the debug log.
#include <console.hpp>

#include <debug.hpp>
#include <framebuffer_span.hpp>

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
    FramebufferSurface Shown; // the surface Screen draws on, where it is reached now
    // Set while a byte is being drawn: a byte that arrives then comes from
    // a fault inside the drawing, and the console must not draw again.
    volatile bool Busy;

    // The hand-off writes a few lines before the console can start; more
    // than this is not kept.
    constexpr size_t EarlyCapacity = 4096;
    uint8_t Early[EarlyCapacity];
    size_t EarlyLength;

    // The early bytes not in text ink, as runs: only a line's level word and
    // bar are, so a few runs cover the hand-off's lines where an ink per
    // byte would cost a page more of the image. Once the runs are used up,
    // the early buffer keeps nothing more either.
    struct InkRun
    {
        uint16_t Start;
        uint8_t Length;
        Ink With;
    };
    static_assert(sizeof(InkRun) == 4 && EarlyCapacity <= 0xFFFF);
    constexpr size_t EarlyRunCapacity = 128;
    InkRun EarlyRuns[EarlyRunCapacity];
    size_t EarlyRunCount;
    bool EarlyClosed; // a byte was lost: none after it is kept

    void Keep(uint8_t Byte, Ink With)
    {
        if (EarlyClosed || EarlyLength == EarlyCapacity)
            return;
        if (With != Ink::Text)
        {
            InkRun *Last = EarlyRunCount ? &EarlyRuns[EarlyRunCount - 1] : nullptr;
            if (Last && Last->With == With && Last->Start + Last->Length == EarlyLength && Last->Length < 0xFF)
                Last->Length++;
            else if (EarlyRunCount == EarlyRunCapacity)
            {
                EarlyClosed = true;
                return;
            }
            else
                EarlyRuns[EarlyRunCount++] = {static_cast<uint16_t>(EarlyLength), 1, With};
        }
        Early[EarlyLength++] = Byte;
    }

    Ink InkOf(DebugLevel Level)
    {
        switch (Level)
        {
        case DebugLevelError:
            return Ink::Error;
        case DebugLevelWarning:
            return Ink::Warning;
        case DebugLevelFixme:
            return Ink::Fixme;
        default:
            return Ink::Text;
        }
    }

    // A framebuffer address the bootloader or the kernel's table does not
    // map would fault in the first pixel drawn and end the boot: every page
    // of the pixels is checked before any is written. False, with one
    // Warning line (the console already off), when one is missing.
    bool Reachable(const FramebufferSurface &Surface, const char *When)
    {
        const char *Why = FramebufferSpanUnreachable(reinterpret_cast<uint64_t>(Surface.Base), Surface.Pitch, Surface.Height);
        if (Why)
            KLog(DebugLevelWarning, "No console%s: framebuffer 0 at %p (pitch %ld, height %ld) %s.", When,
                 static_cast<void *>(Surface.Base), static_cast<long>(Surface.Pitch), static_cast<long>(Surface.Height), Why);
        return !Why;
    }
}

namespace Console
{
    static void Draw(uint8_t Byte, Ink With)
    {
        switch (State)
        {
        case ConsoleState::Waiting:
        case ConsoleState::Held:
            Keep(Byte, With);
            return;
        case ConsoleState::Drawing:
            if (Busy)
            {
                State = ConsoleState::Off;
                return;
            }
            Busy = true;
            Screen.Put(Byte, With);
            Busy = false;
            return;
        case ConsoleState::Off:
            return;
        }
    }

    void Put(uint8_t Byte, DebugLevel Level) { Draw(Byte, InkOf(Level)); }

    void PutPlainText(const char *Text, size_t Length)
    {
        for (size_t i = 0; i < Length; i++)
            Draw(static_cast<uint8_t>(Text[i]), Ink::Text);
    }

    // Draws from the screen's top, what the log wrote so far first.
    static void Begin()
    {
        Screen.Start(Shown, ConsoleFont, 0);
        State = ConsoleState::Drawing;
        const size_t Length = EarlyLength;
        size_t Run = 0;
        for (size_t i = 0; i < Length; i++)
        {
            while (Run < EarlyRunCount && EarlyRuns[Run].Start + EarlyRuns[Run].Length <= i)
                Run++;
            const bool Inked = Run < EarlyRunCount && EarlyRuns[Run].Start <= i;
            Draw(Early[i], Inked ? EarlyRuns[Run].With : Ink::Text);
        }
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
        if (!Reachable(*Surface, ""))
            return;
        Shown = *Surface;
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
        TextConsole::Clear(Shown);
        Begin();
    }

    void MoveTo(void *Base)
    {
        const ConsoleState Was = State;
        if (Was != ConsoleState::Drawing && Was != ConsoleState::Held)
            return;
        Shown.Base = static_cast<uint8_t *>(Base);
        State = ConsoleState::Off;
        if (!Reachable(Shown, " on the kernel's page table"))
            return;
        if (Was == ConsoleState::Drawing)
            Screen.MoveTo(Shown.Base);
        State = Was;
    }
}
