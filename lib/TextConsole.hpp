#pragma once
// Text on a linear framebuffer: a grid of glyph cells below a top margin,
// written byte by byte as a log arrives. A line feed moves to the next row,
// clearing the row ahead of the cursor over what the bootloader left. Past
// the last row the screen jumps: the lower half of the text is drawn again
// at the top from a text buffer of the console's own (video memory is slow
// to read back), the rest is cleared, and the log goes on below it, so the
// screen always reads top to bottom. Each byte comes with the ink it is
// drawn in. It allocates nothing and takes no lock.
#include <types.hpp>

// One glyph per byte value, rows of BytesPerRow bytes, most significant bit
// leftmost; made from a console font at build time.
struct GlyphTable
{
    uint32_t Width, Height, BytesPerRow;
    const uint8_t *Glyphs; // 256 * Height * BytesPerRow bytes
};

struct FramebufferSurface
{
    uint8_t *Base; // where the first pixel is reached now
    uint64_t Width, Height, Pitch;
    uint16_t BitsPerPixel;
    uint8_t MemoryModel;
    uint8_t RedMaskSize, RedMaskShift, GreenMaskSize, GreenMaskShift, BlueMaskSize, BlueMaskShift;
};

struct Rgb
{
    uint8_t Red, Green, Blue;
};

namespace ConsoleColour
{
    constexpr Rgb Text = {170, 170, 170};
    constexpr Rgb Error = {255, 85, 85};
    constexpr Rgb Warning = {255, 255, 85};
    constexpr Rgb Fixme = {255, 85, 255};
}

// What a byte is drawn in: the text colour, or one of the colours that
// mark a line's kind.
enum class Ink : uint8_t
{
    Text,
    Error,
    Warning,
    Fixme
};

constexpr uint8_t FRAMEBUFFER_MODEL_RGB = 1;

class TextConsole
{
public:
    // Larger screens draw in their top-left part.
    static constexpr uint64_t MaxRows = 1024, MaxColumns = 4096;
    // The text buffer's cells, 128 KiB of zero-filled storage: with the 8x16
    // font the lower half of a 5K screen (5120x2880, 640 columns by 90 rows
    // kept). A screen with more cells in its lower half keeps as many whole
    // rows as fit, an 8K one 68 of its 270, and so jumps further each time.
    static constexpr uint64_t TextCells = 64 * 1024;

    // Why the surface cannot hold text below Top, or null when it can.
    static const char *Undrawable(const FramebufferSurface &Surface, const GlyphTable &Font, uint64_t Top);
    // The surface's pixel for a colour, each channel scaled to its mask.
    static uint32_t Encode(const FramebufferSurface &Surface, Rgb Colour);
    // Every pixel of a drawable surface to background, the margins right
    // of and below the grid included.
    static void Clear(const FramebufferSurface &Surface);

    // Takes over a drawable surface below Top, clearing the first two rows.
    // Zero-filled storage is a valid state to start from.
    void Start(const FramebufferSurface &Surface, const GlyphTable &Font, uint64_t Top);
    // The same pixels, reached through another mapping.
    void MoveTo(uint8_t *Base) { Surface.Base = Base; }
    void Put(uint8_t Byte, Ink With);

    uint64_t Columns() const { return ColumnCount; }
    uint64_t Rows() const { return RowCount; }

private:
    // The whole row, including the pixels right of the last cell, may hold
    // something: nothing is known of what the bootloader left there.
    static constexpr uint16_t WholeRow = 0xFFFF;

    // A cell of the text buffer: the byte in the low half, its colour plus
    // one in the high half; zero is an empty cell.
    typedef uint16_t TextCell;
    static constexpr unsigned ColourShift = 8;

    FramebufferSurface Surface;
    GlyphTable Font;
    uint64_t Top, BytesPerPixel, ColumnCount, RowCount;
    uint64_t Row, Column;
    // The rows drawn again at the top after the last, and the first of them.
    uint64_t KeptRows, FirstKept;
    // A cell's colour is its ink's index here.
    uint32_t Palette[4]; // by Ink
    // Per row, how many cells from the left may be other than background.
    uint16_t Drawn[MaxRows];
    // The cells of the rows from FirstKept on, a row of ColumnCount after
    // another: only those are ever drawn again, so at most half a screen
    // is all the text there is to keep.
    TextCell Text[TextCells];

    TextCell *TextOf(uint64_t Which) { return Text + (Which - FirstKept) * ColumnCount; }
    void Emit(uint8_t Byte, uint8_t Colour);
    void NextRow();
    void Jump();
    // Cells From on of row Which back to background.
    void ClearRow(uint64_t Which, uint64_t From = 0);
    void DrawGlyph(uint64_t AtRow, uint64_t AtColumn, uint8_t Byte, uint32_t Pixel);
    void Fill(uint8_t *Line, uint64_t Pixels, uint32_t Pixel);
};
