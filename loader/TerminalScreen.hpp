#pragma once
// The terminal's text on the framebuffer, as a Limine 4.x terminal draws it:
// cells of 9x16 pixels, each glyph in the left 8 pixels of its cell, the
// grid centred on the screen. Under BIOS this code and its state are copied
// into the low block and called there by the kernel, after the loader's
// image is free memory: it must reach nothing outside its own object files
// (no inline function of a shared header, no library call, only
// RIP-relative data), see TerminalWrite.cpp.
#include <stddef.h>
#include <stdint.h>

namespace Loader
{
    constexpr uint64_t TERMINAL_CELL_WIDTH = 9, TERMINAL_CELL_HEIGHT = 16, TERMINAL_GLYPH_WIDTH = 8;
    // The text's level in each colour channel, on black.
    constexpr uint8_t TERMINAL_GREY = 0xaa;
    // One glyph per byte value, one byte per pixel row, leftmost pixel in the top bit.
    constexpr uint64_t TERMINAL_FONT_SIZE = 256 * TERMINAL_CELL_HEIGHT;

    struct TerminalGrid
    {
        uint64_t Columns, Rows;
        uint64_t Left, Top; // the first cell's top-left pixel
    };

    // The grid of a Width x Height screen that keeps Margin pixels free on
    // each side, centred in what the whole cells leave over.
    TerminalGrid TerminalGridFor(uint64_t Width, uint64_t Height, uint64_t Margin);
    // Columns x Rows cells centred on the screen; false when they do not fit.
    bool CentredGrid(uint64_t Width, uint64_t Height, uint64_t Columns, uint64_t Rows, TerminalGrid &Grid);

    struct TerminalSurface
    {
        uint8_t *Base;
        uint64_t Pitch;
        uint32_t Foreground, Background; // pixel values of 32 bits
    };

    // A cursor over the grid. Zero-filled storage is a valid start (top-left,
    // no font: cells are drawn blank until SetFont).
    class TerminalScreen
    {
        uint8_t Font[TERMINAL_FONT_SIZE];
        uint64_t Row, Column;
        // Where an escape sequence stands: it is skipped, not drawn.
        uint8_t Escape;

        void DrawCell(const TerminalSurface &Surface, const TerminalGrid &Grid, uint8_t Byte);
        void NextRow(const TerminalSurface &Surface, const TerminalGrid &Grid);

    public:
        void SetFont(const uint8_t *Glyphs);
        void Home();
        // Text from the cursor on: a line feed starts the next row, a
        // carriage return the row's first cell, a tab the next multiple of
        // 8 columns, a glyph past the last column the next row; past the
        // last row, the grid scrolls up by one.
        void Write(const TerminalSurface &Surface, const TerminalGrid &Grid, const char *Text, uint64_t Length);
        uint64_t CursorRow() const { return Row; }
        uint64_t CursorColumn() const { return Column; }
    };
}
