/*
 * Turns a byte stream into glyph pixels on a framebuffer, and keeps the cells of the lower rows as
 * text so that they can be redrawn without reading video memory. A surface has to pass Undrawable
 * before Start, and Start has to run before Put. Each byte goes through Emit, which draws it or
 * moves the cursor; NextRow clears one row ahead, and Jump takes over on the last row. Drawn
 * records how far each row may differ from background, so that clearing touches no more pixels
 * than it must.
 */
#include "TextConsole.hpp"

namespace
{
    // Pixels need not be aligned: a pitch may be any number of bytes.
    typedef uint32_t __attribute__((may_alias, aligned(1))) UnalignedPixel;

    uint32_t Channel(uint8_t Value, uint8_t Size, uint8_t Shift)
    {
        // Fits lets an empty mask have a shift of 32, which would be undefined on a 32-bit value.
        if (Size == 0)
            return 0;
        // Shifting 1u by 32 is undefined, so a full-width mask is spelled out.
        const uint32_t Max = Size >= 32 ? 0xFFFFFFFFu : (1u << Size) - 1;
        // Adding 127 rounds to nearest: 170 in a 5-bit channel is (170 * 31 + 127) / 255 = 21. The
        // product needs 64 bits for wide masks.
        return static_cast<uint32_t>((static_cast<uint64_t>(Value) * Max + 127) / 255) << Shift;
    }

    bool Fits(uint8_t Size, uint8_t Shift, uint16_t Bits) { return Size <= 32 && Shift + Size <= Bits; }

    // A 24-bit pixel, low byte first, as a 32-bit one lies in memory.
    void Store24(uint8_t *At, uint32_t Pixel)
    {
        At[0] = static_cast<uint8_t>(Pixel);
        At[1] = static_cast<uint8_t>(Pixel >> 8);
        At[2] = static_cast<uint8_t>(Pixel >> 16);
    }
}

const char *TextConsole::Undrawable(const FramebufferSurface &Surface, const GlyphTable &Font, uint64_t Top)
{
    if (Surface.Base == nullptr)
        return "it has no address";
    if (Surface.MemoryModel != FRAMEBUFFER_MODEL_RGB)
        return "its memory model is not RGB";
    if (Surface.BitsPerPixel != 24 && Surface.BitsPerPixel != 32)
        return "only 24 and 32 bits per pixel are drawn";
    if (!Fits(Surface.RedMaskSize, Surface.RedMaskShift, Surface.BitsPerPixel) ||
        !Fits(Surface.GreenMaskSize, Surface.GreenMaskShift, Surface.BitsPerPixel) ||
        !Fits(Surface.BlueMaskSize, Surface.BlueMaskShift, Surface.BitsPerPixel))
        return "a colour mask lies outside the pixel";
    // Dividing the pitch avoids a product of width and pixel size that could overflow. The depth
    // check above ensures the divisor is 3 or 4.
    if (Surface.Pitch / (Surface.BitsPerPixel / 8) < Surface.Width)
        return "its pitch is shorter than a line of pixels";
    // Height is compared with Top first, so the subtraction cannot wrap.
    if (Surface.Width < Font.Width || Surface.Height < Top || Surface.Height - Top < Font.Height)
        return "it has no room for one line of text";
    return nullptr;
}

uint32_t TextConsole::Encode(const FramebufferSurface &Surface, Rgb Colour)
{
    return Channel(Colour.Red, Surface.RedMaskSize, Surface.RedMaskShift) |
           Channel(Colour.Green, Surface.GreenMaskSize, Surface.GreenMaskShift) |
           Channel(Colour.Blue, Surface.BlueMaskSize, Surface.BlueMaskShift);
}

// Uses nothing but the surface passed in, so it can run before Start. Bytes between the end of a
// line's pixels and the next pitch step are left alone.
void TextConsole::Clear(const FramebufferSurface &Surface)
{
    const uint64_t Bytes = Surface.Width * (Surface.BitsPerPixel / 8);
    uint8_t *Line = Surface.Base;
    for (uint64_t y = 0; y < Surface.Height; y++, Line += Surface.Pitch)
        for (uint64_t x = 0; x < Bytes; x++)
            Line[x] = 0;
}

void TextConsole::Start(const FramebufferSurface &On, const GlyphTable &With, uint64_t Margin)
{
    Surface = On;
    Font = With;
    Top = Margin;
    BytesPerPixel = Surface.BitsPerPixel / 8;
    ColumnCount = Surface.Width / Font.Width;
    if (ColumnCount > MaxColumns)
        ColumnCount = MaxColumns;
    RowCount = (Surface.Height - Top) / Font.Height;
    if (RowCount > MaxRows)
        RowCount = MaxRows;
    Row = Column = 0;
    // At most half the rows are kept, so the rows redrawn at the top never overlap their sources.
    // A 1024x768 surface with an 8x16 font and no margin has 128 columns and 48 rows; the buffer
    // could hold 512 rows, so 24 are kept, from row 24 on.
    KeptRows = RowCount / 2 < TextCells / ColumnCount ? RowCount / 2 : TextCells / ColumnCount;
    FirstKept = RowCount - KeptRows;
    Palette[static_cast<uint8_t>(Ink::Text)] = Encode(Surface, ConsoleColour::Text);
    Palette[static_cast<uint8_t>(Ink::Error)] = Encode(Surface, ConsoleColour::Error);
    Palette[static_cast<uint8_t>(Ink::Warning)] = Encode(Surface, ConsoleColour::Warning);
    Palette[static_cast<uint8_t>(Ink::Fixme)] = Encode(Surface, ConsoleColour::Fixme);
    // Has to come before the ClearRow calls, which trust Drawn and would skip a row marked as
    // empty.
    for (uint64_t r = 0; r < RowCount; r++)
        Drawn[r] = WholeRow;
    ClearRow(0);
    if (RowCount > 1)
        ClearRow(1);
}

void TextConsole::Put(uint8_t Byte, Ink With)
{
    Emit(Byte, static_cast<uint8_t>(With));
}

void TextConsole::Emit(uint8_t Byte, uint8_t Colour)
{
    if (Byte == '\n')
    {
        NextRow();
        return;
    }
    if (Byte == '\t')
    {
        // The cells passed over are background already: a row is cleared
        // before the cursor enters it.
        uint64_t Stop = (Column / 8 + 1) * 8;
        Column = Stop < ColumnCount ? Stop : ColumnCount;
        return;
    }
    // Wrapping waits for the next glyph, so a line feed right after a full row moves down one row,
    // not two.
    if (Column == ColumnCount)
        NextRow();
    DrawGlyph(Row, Column, Byte, Palette[Colour]);
    // An 'A' in the error ink is stored as 0x241. The added one keeps even byte 0 apart from an
    // empty cell.
    if (Row >= FirstKept)
        TextOf(Row)[Column] = static_cast<TextCell>((Colour + 1) << ColourShift | Byte);
    Column++;
    // Cells skipped by a tab are included once a glyph follows them; their text cells are still
    // zero.
    if (Drawn[Row] != WholeRow && Drawn[Row] < Column)
        Drawn[Row] = static_cast<uint16_t>(Column);
}

void TextConsole::NextRow()
{
    Column = 0;
    if (Row + 1 == RowCount)
    {
        Jump();
        return;
    }
    // The row entered here was cleared a step earlier, by Start, by the previous NextRow or by
    // Jump.
    Row++;
    if (Row + 1 < RowCount)
        ClearRow(Row + 1);
}

void TextConsole::Jump()
{
    // Each kept row was cleared before the cursor entered it, so its
    // Drawn count is exact: its text ends there.
    for (uint64_t r = 0; r < KeptRows; r++)
    {
        const TextCell *Cells = TextOf(FirstKept + r);
        const uint16_t Length = Drawn[FirstKept + r];
        // An empty cell is drawn as background, over what the row held.
        for (uint64_t c = 0; c < Length; c++)
            DrawGlyph(r, c, static_cast<uint8_t>(Cells[c]), Cells[c] ? Palette[(Cells[c] >> ColourShift) - 1] : 0);
        ClearRow(r, Length);
        // ClearRow returns early when the row held no more than Length cells, so the count is
        // raised here.
        Drawn[r] = Length;
    }
    // Runs only after the redraw, because ClearRow also zeroes the text cells the redraw reads.
    for (uint64_t r = KeptRows; r < RowCount; r++)
        ClearRow(r);
    Row = KeptRows;
}

void TextConsole::Fill(uint8_t *Line, uint64_t Pixels, uint32_t Pixel)
{
    // Three-byte pixels are stored bytewise, since a 32-bit store would spill into the next pixel.
    if (BytesPerPixel == 4)
        for (uint64_t x = 0; x < Pixels; x++)
            reinterpret_cast<UnalignedPixel *>(Line)[x] = Pixel;
    else
        for (uint64_t x = 0; x < Pixels; x++, Line += 3)
            Store24(Line, Pixel);
}

void TextConsole::ClearRow(uint64_t Which, uint64_t From)
{
    if (Drawn[Which] <= From)
        return;
    const uint64_t Left = From * Font.Width;
    // An unknown row is cleared to the surface's edge, a known one only as far as it was drawn.
    // With 8-pixel glyphs, Drawn 10 and From 4 clear pixels 32 to 79.
    const uint64_t Right = Drawn[Which] == WholeRow ? Surface.Width : Drawn[Which] * uint64_t(Font.Width);
    uint8_t *Line = Surface.Base + (Top + Which * Font.Height) * Surface.Pitch + Left * BytesPerPixel;
    for (uint32_t y = 0; y < Font.Height; y++, Line += Surface.Pitch)
        Fill(Line, Right - Left, 0);
    // The text cells must follow the pixels, or the next Jump could bring back old text.
    if (Which >= FirstKept)
    {
        const uint64_t Cells = Drawn[Which] == WholeRow ? ColumnCount : Drawn[Which];
        for (uint64_t c = From; c < Cells; c++)
            TextOf(Which)[c] = 0;
    }
    Drawn[Which] = static_cast<uint16_t>(From);
}

// Writes every pixel of the cell, background included, so old content needs no clearing first.
// Pattern and Leftmost have 32 bits, which limits a glyph row to four bytes.
void TextConsole::DrawGlyph(uint64_t AtRow, uint64_t AtColumn, uint8_t Byte, uint32_t Pixel)
{
    const uint8_t *Bits = Font.Glyphs + uint64_t(Byte) * Font.Height * Font.BytesPerRow;
    uint8_t *Line = Surface.Base + (Top + AtRow * Font.Height) * Surface.Pitch + AtColumn * Font.Width * BytesPerPixel;
    // Two bytes per row give 0x8000; a 12-pixel glyph then tests down to 0x0010 and ignores the
    // four padding bits.
    const uint32_t Leftmost = 1u << (Font.BytesPerRow * 8 - 1);
    for (uint32_t y = 0; y < Font.Height; y++, Line += Surface.Pitch)
    {
        uint32_t Pattern = 0;
        for (uint32_t b = 0; b < Font.BytesPerRow; b++)
            Pattern = Pattern << 8 | *Bits++;
        if (BytesPerPixel == 4)
            for (uint32_t x = 0; x < Font.Width; x++)
                reinterpret_cast<UnalignedPixel *>(Line)[x] = Pattern & (Leftmost >> x) ? Pixel : 0;
        else
        {
            uint8_t *At = Line;
            for (uint32_t x = 0; x < Font.Width; x++, At += 3)
                Store24(At, Pattern & (Leftmost >> x) ? Pixel : 0);
        }
    }
}
