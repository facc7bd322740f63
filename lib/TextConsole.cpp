#include "TextConsole.hpp"

namespace
{
    // Pixels need not be aligned: a pitch may be any number of bytes.
    typedef uint32_t __attribute__((may_alias, aligned(1))) UnalignedPixel;

    uint32_t Channel(uint8_t Value, uint8_t Size, uint8_t Shift)
    {
        if (Size == 0)
            return 0;
        const uint32_t Max = Size >= 32 ? 0xFFFFFFFFu : (1u << Size) - 1;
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
    if (Surface.Pitch / (Surface.BitsPerPixel / 8) < Surface.Width)
        return "its pitch is shorter than a line of pixels";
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
    InkPixel[static_cast<uint8_t>(Ink::Text)] = Encode(Surface, ConsoleColour::Text);
    InkPixel[static_cast<uint8_t>(Ink::Error)] = Encode(Surface, ConsoleColour::Error);
    InkPixel[static_cast<uint8_t>(Ink::Warning)] = Encode(Surface, ConsoleColour::Warning);
    InkPixel[static_cast<uint8_t>(Ink::Fixme)] = Encode(Surface, ConsoleColour::Fixme);
    for (uint64_t r = 0; r < RowCount; r++)
        Drawn[r] = WholeRow;
    ClearRow(0);
    ClearRow(RowAfter(0));
}

void TextConsole::Put(uint8_t Byte, Ink With)
{
    Emit(Byte, InkPixel[static_cast<uint8_t>(With)]);
}

void TextConsole::Emit(uint8_t Byte, uint32_t Pixel)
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
    if (Column == ColumnCount)
        NextRow();
    DrawGlyph(Byte, Pixel);
    Column++;
    if (Drawn[Row] != WholeRow && Drawn[Row] < Column)
        Drawn[Row] = static_cast<uint16_t>(Column);
}

void TextConsole::NextRow()
{
    Row = RowAfter(Row);
    Column = 0;
    ClearRow(RowAfter(Row));
}

void TextConsole::Fill(uint8_t *Line, uint64_t Pixels, uint32_t Pixel)
{
    if (BytesPerPixel == 4)
        for (uint64_t x = 0; x < Pixels; x++)
            reinterpret_cast<UnalignedPixel *>(Line)[x] = Pixel;
    else
        for (uint64_t x = 0; x < Pixels; x++, Line += 3)
            Store24(Line, Pixel);
}

void TextConsole::ClearRow(uint64_t Which)
{
    if (Drawn[Which] == 0)
        return;
    const uint64_t Pixels = Drawn[Which] == WholeRow ? Surface.Width : Drawn[Which] * uint64_t(Font.Width);
    uint8_t *Line = Surface.Base + (Top + Which * Font.Height) * Surface.Pitch;
    for (uint32_t y = 0; y < Font.Height; y++, Line += Surface.Pitch)
        Fill(Line, Pixels, 0);
    Drawn[Which] = 0;
}

void TextConsole::DrawGlyph(uint8_t Byte, uint32_t Pixel)
{
    const uint8_t *Bits = Font.Glyphs + uint64_t(Byte) * Font.Height * Font.BytesPerRow;
    uint8_t *Line = Surface.Base + (Top + Row * Font.Height) * Surface.Pitch + Column * Font.Width * BytesPerPixel;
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
