/*
 * Turns a stream of bytes into glyphs on a framebuffer of 32-bit pixels, keeping the font, the
 * cursor and the escape state between calls. CentredGrid and TerminalGridFor work out where the
 * cells lie; Write then takes the bytes through the escape filter and the control codes and hands
 * what is left to DrawCell, while NextRow moves down or scrolls. Surface and grid come in with
 * each call and are not kept, so Write first checks the cursor against the grid. Scrolling reads
 * the pixels back from the framebuffer, as no copy of the text is held.
 */
#include "TerminalScreen.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint64_t TAB = 8;
        constexpr char ESCAPE = 0x1b;
        enum : uint8_t
        {
            NO_ESCAPE,
            AFTER_ESCAPE,  // ESC seen
            IN_SEQUENCE,   // ESC [ seen: parameters until a final byte
        };

        uint32_t *PixelRow(const TerminalSurface &Surface, uint64_t Y)
        {
            return reinterpret_cast<uint32_t *>(Surface.Base + Y * Surface.Pitch);
        }
    }

    bool CentredGrid(uint64_t Width, uint64_t Height, uint64_t Columns, uint64_t Rows, TerminalGrid &Grid)
    {
        // Checked by division: a record's counts may be anything.
        if (!Columns || !Rows || Columns > Width / TERMINAL_CELL_WIDTH || Rows > Height / TERMINAL_CELL_HEIGHT)
            return false;
        // An odd remainder leaves its extra pixel at the right or bottom: 99 columns on 1024
        // pixels leave 133, so Left is 66.
        Grid = {Columns, Rows, (Width - TERMINAL_CELL_WIDTH * Columns) / 2, (Height - TERMINAL_CELL_HEIGHT * Rows) / 2};
        return true;
    }

    TerminalGrid TerminalGridFor(uint64_t Width, uint64_t Height, uint64_t Margin)
    {
        // Compared before subtracting, as the unsigned difference would wrap. A margin that takes
        // the whole screen gives 0 cells, which CentredGrid refuses; 1024x768 with a margin of 64
        // gives 896 / 9 = 99 columns and 640 / 16 = 40 rows.
        uint64_t Columns = Width > 2 * Margin ? (Width - 2 * Margin) / TERMINAL_CELL_WIDTH : 0;
        uint64_t Rows = Height > 2 * Margin ? (Height - 2 * Margin) / TERMINAL_CELL_HEIGHT : 0;
        TerminalGrid Grid{};
        if (!CentredGrid(Width, Height, Columns, Rows, Grid))
            return {0, 0, 0, 0};
        return Grid;
    }

    void TerminalScreen::SetFont(const uint8_t *Glyphs)
    {
        for (uint64_t i = 0; i < TERMINAL_FONT_SIZE; i++)
            Font[i] = Glyphs[i];
    }

    void TerminalScreen::Home()
    {
        Row = Column = 0;
        Escape = NO_ESCAPE;
    }

    void TerminalScreen::DrawCell(const TerminalSurface &Surface, const TerminalGrid &Grid, uint8_t Byte)
    {
        uint64_t X = Grid.Left + Column * TERMINAL_CELL_WIDTH, Y = Grid.Top + Row * TERMINAL_CELL_HEIGHT;
        for (uint64_t Line = 0; Line < TERMINAL_CELL_HEIGHT; Line++)
        {
            uint32_t *Pixels = PixelRow(Surface, Y + Line) + X;
            uint8_t Bits = Font[Byte * TERMINAL_CELL_HEIGHT + Line];
            for (uint64_t i = 0; i < TERMINAL_CELL_WIDTH; i++)
                Pixels[i] = i < TERMINAL_GLYPH_WIDTH && (Bits << i & 0x80) ? Surface.Foreground : Surface.Background;
        }
    }

    void TerminalScreen::NextRow(const TerminalSurface &Surface, const TerminalGrid &Grid)
    {
        Column = 0;
        if (Row + 1 < Grid.Rows)
        {
            Row++;
            return;
        }
        // Every row up by one, the last one blank.
        uint64_t Width = Grid.Columns * TERMINAL_CELL_WIDTH;
        uint64_t Last = Grid.Top + (Grid.Rows - 1) * TERMINAL_CELL_HEIGHT;
        // From the top down: each line's source lies 16 lines below it, so going up would
        // overwrite lines before they are read.
        for (uint64_t Y = Grid.Top; Y < Last; Y++)
        {
            uint32_t *To = PixelRow(Surface, Y) + Grid.Left;
            const uint32_t *From = PixelRow(Surface, Y + TERMINAL_CELL_HEIGHT) + Grid.Left;
            for (uint64_t i = 0; i < Width; i++)
                To[i] = From[i];
        }
        for (uint64_t Y = Last; Y < Last + TERMINAL_CELL_HEIGHT; Y++)
        {
            uint32_t *To = PixelRow(Surface, Y) + Grid.Left;
            for (uint64_t i = 0; i < Width; i++)
                To[i] = Surface.Background;
        }
    }

    void TerminalScreen::Write(const TerminalSurface &Surface, const TerminalGrid &Grid, const char *Text, uint64_t Length)
    {
        // Column equal to Columns is valid: the row is full and its wrap still pending.
        if (Row >= Grid.Rows || Column > Grid.Columns)
            Row = Column = 0; // a grid smaller than before
        for (uint64_t i = 0; i < Length; i++)
        {
            uint8_t Byte = uint8_t(Text[i]);
            if (Escape == AFTER_ESCAPE)
            {
                Escape = Byte == '[' ? IN_SEQUENCE : NO_ESCAPE;
                continue;
            }
            if (Escape == IN_SEQUENCE)
            {
                // Parameter bytes lie below 0x40, so they are swallowed until a final byte. The
                // state outlives the call, so a sequence split over two writes is still skipped
                // whole.
                if (Byte >= 0x40 && Byte <= 0x7e)
                    Escape = NO_ESCAPE;
                continue;
            }
            switch (Byte)
            {
            case ESCAPE:
                Escape = AFTER_ESCAPE;
                break;
            case '\n':
                NextRow(Surface, Grid);
                break;
            case '\r':
                Column = 0;
                break;
            case '\b':
                if (Column)
                    Column--;
                break;
            case '\t':
                // Columns 0 to 7 go to 8; the clamp below keeps a tab from wrapping.
                Column = (Column / TAB + 1) * TAB;
                if (Column >= Grid.Columns)
                    Column = Grid.Columns - 1;
                break;
            default:
                if (Byte < 0x20 || Byte == 0x7f)
                    break; // other controls move nothing
                // The wrap waits for the next glyph, so a line feed right after a full row leaves
                // no empty row.
                if (Column == Grid.Columns)
                    NextRow(Surface, Grid);
                DrawCell(Surface, Grid, Byte);
                Column++;
            }
        }
    }
}
