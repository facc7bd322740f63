/*
 * Puts a refusal message on whichever display was chosen beforehand. One of the ShowRefusals
 * functions picks the destination and, for a framebuffer, stores its mode and text grid;
 * ShowRefusal then draws there. The choice is shared state, so a later call replaces an earlier
 * one.
 */
#include "RefusalScreen.hpp"
#include "Hardware.hpp"
#include "Launch.hpp"
#include "TerminalScreen.hpp"
#include "VgaText.hpp"

namespace Loader
{
    namespace
    {
        enum class Where
        {
            // Must stay first: Shown starts zeroed, so a refusal before any choice is dropped.
            Nowhere,
            VgaText,
            Framebuffer,
        } Shown;

        FramebufferMode Screen;
        TerminalGrid Grid;
        TerminalScreen Drawer;
        // The framebuffers this loader sets up or takes are 8:8:8 at 16, 8, 0.
        constexpr uint32_t GREY = uint32_t(TERMINAL_GREY) << 16 | uint32_t(TERMINAL_GREY) << 8 | TERMINAL_GREY;

        void OnFramebuffer(const Message &Line)
        {
            // Cleared row by row because Pitch may be larger than the Width * 4 bytes of visible
            // pixels.
            for (uint64_t Y = 0; Y < Screen.Height; Y++)
                FillBytes(At<uint8_t>(Screen.Physical + Y * Screen.Pitch), 0, Screen.Width * 4);
            // A font the terminal could not take is not there to draw with.
            const uint8_t *Glyphs = TerminalGlyphs();
            if (!Glyphs)
                return;
            Drawer.SetFont(Glyphs);
            Drawer.Home();
            TerminalSurface Surface{At<uint8_t>(Screen.Physical), Screen.Pitch, GREY, 0};
            Drawer.Write(Surface, Grid, Line.CString(), Line.Length());
            Drawer.Write(Surface, Grid, "\n", 1);
        }
    }

    void ShowRefusalsInVgaText() { Shown = Where::VgaText; }
    void ShowRefusalsNowhere() { Shown = Where::Nowhere; }

    void ShowRefusalsOnFramebuffer(const FramebufferMode &Mode, uint64_t TermMargin)
    {
        // The framebuffers this loader sets up or takes are 32-bit 8:8:8.
        if (!Mode.Present || Mode.BitsPerPixel != 32)
            return ShowRefusalsNowhere();
        Screen = Mode;
        Grid = TerminalGridFor(Mode.Width, Mode.Height, TermMargin);
        if (!Grid.Columns)
            Grid = TerminalGridFor(Mode.Width, Mode.Height, 0); // the margin is what was refused
        // No columns even without a margin means the mode cannot hold the text grid, so nothing is
        // drawn.
        Shown = Grid.Columns ? Where::Framebuffer : Where::Nowhere;
    }

    void ShowRefusal(const Message &Line)
    {
        if (Shown == Where::VgaText)
            Hardware::PlaceTextCursor(ShowVgaTextLine(At<volatile uint16_t>(VGA_TEXT_BUFFER), Line.CString(), Line.Length()));
        else if (Shown == Where::Framebuffer)
            OnFramebuffer(Line);
    }
}
