// The console's drawing over a memory framebuffer: pixel formats and pitch,
// the last column and row, line feeds, tabs, wrapping, the jump past the
// last row, the row cleared ahead and the inks. The font is a small one of the test's own, 5x3, so
// the screen's width is not a multiple of a cell; one more, 12 pixels wide,
// has two bytes to a glyph row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <TextConsole.hpp>

#include "CaseNames.hpp"

namespace
{
    constexpr uint32_t GW = 5, GH = 3;
    constexpr uint8_t Sentinel = 0xEE;

    // Every glyph's rows differ from every other glyph's, and none is empty.
    struct TestFont
    {
        uint8_t Bits[256 * GH];
        GlyphTable Table;
        TestFont() : Table{GW, GH, 1, Bits}
        {
            for (int b = 0; b < 256; b++)
                for (uint32_t y = 0; y < GH; y++)
                    Bits[b * GH + y] = static_cast<uint8_t>(((b * 3 + y * 11 + 1) % 31 + 1) << 3);
        }
        bool On(uint8_t Byte, uint32_t x, uint32_t y) const { return Bits[Byte * GH + y] & (0x80 >> x); }
    };

    struct Format
    {
        const char *Name;
        uint16_t Bpp;
        uint8_t RS, RH, GS, GH_, BS, BH; // size and shift of each mask
        uint32_t Grey, Red;              // the pixels, worked out by hand
    };

    void PrintTo(const Format &F, std::ostream *Out) { *Out << F.Name; }

    const Format Formats[] = {
        {"Xrgb8888", 32, 8, 16, 8, 8, 8, 0, 0x00AAAAAA, 0x00FF5555},
        {"Bgrx8888", 32, 8, 8, 8, 16, 8, 24, 0xAAAAAA00, 0x5555FF00},
        {"Rgb888", 24, 8, 16, 8, 8, 8, 0, 0x00AAAAAA, 0x00FF5555},
        {"Xrgb2101010", 32, 10, 20, 10, 10, 10, 0, 0x2AAAAAAA, 0x3FF55555},
        {"Rgb565In24", 24, 5, 11, 6, 5, 5, 0, 0x0000AD55, 0x0000FAAA},
    };

    // A framebuffer in memory, with bytes past each line's pixels (a pitch
    // wider than the width) and rows below the last cell row.
    class Screen
    {
    public:
        FramebufferSurface Surface{};
        std::vector<uint8_t> Memory;
        TextConsole Console{};
        TestFont Font;
        uint64_t Top;

        Screen(const Format &F, uint64_t Width = 23, uint64_t Height = 11, uint64_t ExtraPitch = 7, uint64_t Top = 0)
            : Top(Top)
        {
            Surface.Width = Width;
            Surface.Height = Height;
            Surface.BitsPerPixel = F.Bpp;
            Surface.Pitch = Width * (F.Bpp / 8) + ExtraPitch;
            Surface.MemoryModel = FRAMEBUFFER_MODEL_RGB;
            Surface.RedMaskSize = F.RS;
            Surface.RedMaskShift = F.RH;
            Surface.GreenMaskSize = F.GS;
            Surface.GreenMaskShift = F.GH_;
            Surface.BlueMaskSize = F.BS;
            Surface.BlueMaskShift = F.BH;
            // One byte more than the pixels need: a write past the last one shows.
            Memory.assign(Surface.Pitch * (Height - 1) + Width * (F.Bpp / 8) + 1, Sentinel);
            Surface.Base = Memory.data();
        }

        void Start() { Console.Start(Surface, Font.Table, Top); }
        void Write(const std::string &Text, Ink With = Ink::Text)
        {
            for (char c : Text)
                Console.Put(static_cast<uint8_t>(c), With);
        }

        uint64_t Bytes() const { return Surface.BitsPerPixel / 8; }
        uint32_t Pixel(uint64_t x, uint64_t y) const
        {
            uint32_t Value = 0;
            for (uint64_t i = 0; i < Bytes(); i++)
                Value |= uint32_t(Memory[y * Surface.Pitch + x * Bytes() + i]) << (8 * i);
            return Value;
        }

        // Empty string: the cell matches; else what differs.
        std::string Cell(uint64_t Row, uint64_t Column, uint8_t Byte, uint32_t Colour) const
        {
            for (uint32_t y = 0; y < GH; y++)
                for (uint32_t x = 0; x < GW; x++)
                {
                    const uint32_t Want = Font.On(Byte, x, y) ? Colour : 0;
                    const uint32_t Got = Pixel(Column * GW + x, Top + Row * GH + y);
                    if (Want != Got)
                        return "cell " + std::to_string(Row) + "," + std::to_string(Column) + " pixel " +
                               std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(Got) +
                               " instead of " + std::to_string(Want);
                }
            return "";
        }
        bool Blank(uint64_t Row, uint64_t Column) const
        {
            for (uint32_t y = 0; y < GH; y++)
                for (uint32_t x = 0; x < GW; x++)
                    if (Pixel(Column * GW + x, Top + Row * GH + y) != 0)
                        return false;
            return true;
        }
    };

    class TextConsoleFormats : public ::testing::TestWithParam<Format>
    {
    };
}

TEST_P(TextConsoleFormats, ScaledToMasks)
{
    Screen S(GetParam());
    EXPECT_EQ(TextConsole::Encode(S.Surface, ConsoleColour::Text), GetParam().Grey);
    EXPECT_EQ(TextConsole::Encode(S.Surface, ConsoleColour::Error), GetParam().Red);
    EXPECT_EQ(TextConsole::Encode(S.Surface, {0, 0, 0}), 0u);
}

// The last cell of the last row, on a screen whose width and height are not
// whole cells and whose pitch is wider than its pixels: the glyph is there
// in full, and nothing past the pixels of a line or below the last cell row
// is written.
TEST_P(TextConsoleFormats, LastCellOnly)
{
    Screen S(GetParam());
    S.Start();
    ASSERT_EQ(S.Console.Columns(), 4u);
    ASSERT_EQ(S.Console.Rows(), 3u);
    S.Write("\n\nabcX");
    EXPECT_EQ(S.Cell(2, 3, 'X', GetParam().Grey), "");
    EXPECT_EQ(S.Cell(2, 0, 'a', GetParam().Grey), "");
    for (uint64_t y = 0; y < S.Surface.Height; y++)
        for (uint64_t i = S.Surface.Width * S.Bytes(); i < S.Surface.Pitch; i++)
        {
            if (y * S.Surface.Pitch + i < S.Memory.size())
            {
                ASSERT_EQ(S.Memory[y * S.Surface.Pitch + i], Sentinel) << "line " << y << " byte " << i;
            }
        }
    // Rows 9 and 10 are below the last whole cell row; row 2 was never
    // cleared ahead, so its cells are all the text wrote there.
    for (uint64_t y = 9; y < 11; y++)
        for (uint64_t x = 0; x < S.Surface.Width; x++)
            ASSERT_EQ(S.Memory[y * S.Surface.Pitch + x * S.Bytes()], Sentinel) << x << "," << y;
    EXPECT_EQ(S.Memory.back(), Sentinel);
}

TEST_P(TextConsoleFormats, ErrorIsRed)
{
    Screen S(GetParam(), 50, 6);
    S.Start();
    S.Write("ERROR|", Ink::Error);
    S.Write("x");
    for (int c = 0; c < 6; c++)
        EXPECT_EQ(S.Cell(0, c, "ERROR|"[c], GetParam().Red), "") << c;
    EXPECT_EQ(S.Cell(0, 6, 'x', GetParam().Grey), "");
}

INSTANTIATE_TEST_SUITE_P(Table, TextConsoleFormats, ::testing::ValuesIn(Formats), NamedCase());

namespace
{
    const Format &Xrgb = Formats[0];

    // What a run of text leaves in the cells, written as rows of characters
    // ('.' an empty cell), and which cells carry which colour.
    struct LayoutCase
    {
        const char *Name;
        const char *Text;
        std::vector<std::string> Rows; // of a screen 10 cells wide, as many rows as there are here
    };

    void PrintTo(const LayoutCase &C, std::ostream *Out) { *Out << C.Name; }

    const LayoutCase Layouts[] = {
        {"LineFeedStartsTheNextRow", "ab\ncd", {"ab........", "cd........", "..........", ".........."}},
        {"TabToNextMultipleOfEight", "a\tb\t\tc", {"a.......b.", "c.........", "..........", ".........."}},
        {"TabAtAStopGoesToTheNextOne", "abcdefgh\tx", {"abcdefgh..", "x.........", "..........", ".........."}},
        // A tab that would pass the last column stops there; the next glyph
        // opens the next row.
        {"TabNearTheEndStopsAtTheEnd", "abcdefghi\tX", {"abcdefghi.", "X.........", "..........", ".........."}},
        {"LongLineWraps", "0123456789abc", {"0123456789", "abc.......", "..........", ".........."}},
        {"ExactWidthTakesOneRow", "0123456789\nx", {"0123456789", "x.........", "..........", ".........."}},
        // Past the last row the lower half goes to the top and the log goes
        // on below it; the rest of the screen is empty.
        {"FullScreenJumps", "r0\nr1\nr2\nr3\nnew", {"r2........", "r3........", "new.......", ".........."}},
        // A row's old text is gone after the jump, however little the kept
        // line drawn over it holds.
        {"JumpClearsALongerRow", "0123456789\n1\n2\nab\ncd\nx",
         {"2.........", "ab........", "cd........", "x........."}},
        {"WrapOnTheLastRowJumps", "r0\nr1\nr2\n0123456789ab", {"r2........", "0123456789", "ab........", ".........."}},
        // The tab's gap in a row that held a longer line before the last
        // jump: none of that line comes back with the next one.
        {"TabGapsStayEmpty", "r0\nr1\nabcdefghij\nx\na\tb\nc\nd",
         {"a.......b.", "c.........", "d.........", ".........."}},
        {"EveryJumpKeepsTheOrder", "1\n2\n3\n4\n5\n6\n7\n8", {"5.........", "6.........", "7.........", "8........."}},
        {"OneRowKeepsNothing", "ab\ncd", {"cd........"}},
        {"TwoRowsKeepOne", "a\nb\nc", {"b.........", "c........."}},
        {"FiveRowsKeepTwo", "1\n2\n3\n4\n5\n6", {"4.........", "5.........", "6.........", "..........", ".........."}},
        {"ControlBytesAreGlyphs", "a\rb\x01", {"a\rb\x01......", "..........", "..........", ".........."}},
    };

    class TextConsoleLayout : public ::testing::TestWithParam<LayoutCase>
    {
    };
}

TEST_P(TextConsoleLayout, Cells)
{
    const uint64_t Rows = GetParam().Rows.size();
    Screen S(Xrgb, 50, Rows * GH, 0);
    // As a bootloader leaves a screen it has set up: black.
    std::fill(S.Memory.begin(), S.Memory.end(), 0);
    S.Start();
    ASSERT_EQ(S.Console.Columns(), 10u);
    ASSERT_EQ(S.Console.Rows(), Rows);
    S.Write(GetParam().Text);
    for (uint64_t r = 0; r < Rows; r++)
        for (uint64_t c = 0; c < 10; c++)
        {
            const char Want = GetParam().Rows[r][c];
            if (Want == '.')
                EXPECT_TRUE(S.Blank(r, c)) << "cell " << r << "," << c;
            else
                EXPECT_EQ(S.Cell(r, c, static_cast<uint8_t>(Want), Xrgb.Grey), "");
        }
}

INSTANTIATE_TEST_SUITE_P(Table, TextConsoleLayout, ::testing::ValuesIn(Layouts), NamedCase());

// Each byte in the ink it comes with, wherever it falls in a line: the
// console reads no meaning into the text itself.
TEST(TextConsole, EachByteInItsOwnInk)
{
    Screen S(Xrgb, 100, 30, 0);
    S.Start();
    const uint32_t Grey = Xrgb.Grey, Red = 0xFF5555, Yellow = 0xFFFF55, Magenta = 0xFF55FF;
    const struct
    {
        const char *Text;
        Ink With;
        uint32_t Pixel;
    } Pieces[] = {
        {"WARN |", Ink::Warning, Yellow}, {"a", Ink::Text, Grey}, {"ERROR|", Ink::Text, Grey},
        {"e", Ink::Error, Red},           {"FIXME|", Ink::Fixme, Magenta},
    };
    uint64_t Column = 0;
    for (const auto &P : Pieces)
        S.Write(P.Text, P.With);
    for (const auto &P : Pieces)
        for (size_t c = 0; c < strlen(P.Text); c++, Column++)
            EXPECT_EQ(S.Cell(0, Column, static_cast<uint8_t>(P.Text[c]), P.Pixel), "") << P.Text << " cell " << c;
}

// The rows drawn again keep each cell's ink, a level word split over two
// rows of a narrow screen included.
TEST(TextConsole, InksSurviveTheJump)
{
    const uint32_t Red = 0xFF5555, Yellow = 0xFFFF55, Magenta = 0xFF55FF;
    struct Piece
    {
        const char *Text;
        Ink With;
    };
    struct Row
    {
        const char *Text;
        uint32_t Colour;
        size_t Coloured; // cells from the left in Colour, grey after
    };
    const struct
    {
        uint64_t Width;
        std::vector<Piece> Pieces;
        std::vector<Row> Rows;
    } Cases[] = {
        {50,
         {{"r0\nr1\n", Ink::Text}, {"WARN |", Ink::Warning}, {"a\n", Ink::Text}, {"ERROR|", Ink::Error},
          {"b\n", Ink::Text}, {"FIXME|", Ink::Fixme}, {"c", Ink::Text}},
         {{"WARN |a", Yellow, 6}, {"ERROR|b", Red, 6}, {"FIXME|c", Magenta, 6}}},
        {23, {{"a\nb\n", Ink::Text}, {"ERROR|", Ink::Error}, {"x\n", Ink::Text}}, {{"ERRO", Red, 4}, {"R|x", Red, 2}}},
    };
    for (const auto &C : Cases)
    {
        Screen S(Xrgb, C.Width, 4 * GH, 0);
        S.Start();
        for (const Piece &P : C.Pieces)
            S.Write(P.Text, P.With);
        for (size_t r = 0; r < C.Rows.size(); r++)
            for (size_t c = 0; c < strlen(C.Rows[r].Text); c++)
                EXPECT_EQ(S.Cell(r, c, static_cast<uint8_t>(C.Rows[r].Text[c]),
                                 c < C.Rows[r].Coloured ? C.Rows[r].Colour : Xrgb.Grey),
                          "")
                    << "width " << C.Width << " row " << r;
    }
}

// Nothing is held back: a byte is on the screen once it is put, even a line's
// first one.
TEST(TextConsole, ABytePutIsDrawnAtOnce)
{
    Screen S(Xrgb, 50, 12, 0);
    S.Start();
    S.Write("E", Ink::Error);
    EXPECT_EQ(S.Cell(0, 0, 'E', 0xFF5555), "");
    S.Write("\nW", Ink::Warning);
    EXPECT_EQ(S.Cell(1, 0, 'W', 0xFFFF55), "");
}

// Between jumps, drawing a line touches its own cells and the row ahead,
// nothing else: a screen redrawn per line would overwrite the marks left
// in other rows.
TEST(TextConsole, ALineTouchesOnlyItsRowAndTheRowAhead)
{
    Screen S(Xrgb, 50, 24, 0);
    S.Start();
    S.Write("r0\nr1\nr2\nr3\nr4\nr5\nr6\nr7\nr8\nr9\nrA");
    // The jump put r4 to r7 at the top, the cursor is on row 6 now; mark
    // rows 0 to 5, their text included.
    std::memset(S.Memory.data(), 0x11, 6 * GH * S.Surface.Pitch);
    S.Write("x\nnext");
    for (uint64_t y = 0; y < 6 * GH; y++)
        for (uint64_t x = 0; x < S.Surface.Width * 4; x++)
            ASSERT_EQ(S.Memory[y * S.Surface.Pitch + x], 0x11) << "line " << y << " byte " << x;
    EXPECT_EQ(S.Cell(6, 2, 'x', Xrgb.Grey), "");
    EXPECT_EQ(S.Cell(7, 0, 'n', Xrgb.Grey), "");
}

// The rows the jump draws again come from the console's own text, not from
// the pixels: what the screen shows below (video memory that reads back
// wrong, say) never reaches the top.
TEST(TextConsole, AJumpDrawsFromTheTextNotFromThePixels)
{
    Screen S(Xrgb, 50, 12, 0);
    S.Start();
    S.Write("r0\nr1\nab\ncd");
    for (uint64_t y = 2 * GH; y < 4 * GH; y++)
        std::memset(&S.Memory[y * S.Surface.Pitch], 0x11, S.Surface.Width * 4);
    S.Write("\n");
    for (uint64_t c = 0; c < 2; c++)
    {
        EXPECT_EQ(S.Cell(0, c, "ab"[c], Xrgb.Grey), "");
        EXPECT_EQ(S.Cell(1, c, "cd"[c], Xrgb.Grey), "");
    }
    for (uint64_t r = 0; r < 2; r++)
        for (uint64_t c = 2; c < 10; c++)
            EXPECT_TRUE(S.Blank(r, c)) << r << "," << c;
}

// A screen of more than MaxColumns x MaxRows cells draws in its top-left
// ones and jumps from there: nothing right of or below them is written,
// and the rows drawn again are whole.
TEST(TextConsole, LargerScreensDrawInTheirTopLeft)
{
    constexpr uint64_t MaxColumns = TextConsole::MaxColumns, MaxRows = TextConsole::MaxRows;
    Screen Wide(Xrgb, (MaxColumns + 2) * GW, 2 * GH, 0);
    Wide.Start();
    ASSERT_EQ(Wide.Console.Columns(), MaxColumns);
    Wide.Write("\n" + std::string(MaxColumns, 'x') + "y\n");
    // Row 1 filled the buffer's row, y wrapped and the jump kept its row.
    EXPECT_EQ(Wide.Cell(0, 0, 'y', Xrgb.Grey), "");
    EXPECT_TRUE(Wide.Blank(0, 1));
    Wide.Write(std::string(MaxColumns - 1, 'z') + "\n");
    EXPECT_EQ(Wide.Cell(0, MaxColumns - 2, 'z', Xrgb.Grey), "");
    for (uint64_t c : {MaxColumns - 1, MaxColumns, MaxColumns + 1})
        EXPECT_TRUE(Wide.Blank(0, c)) << c;

    Screen Tall(Xrgb, 2 * GW, (MaxRows + 2) * GH, 0);
    Tall.Start();
    ASSERT_EQ(Tall.Console.Rows(), MaxRows);
    for (uint64_t r = 0; r < MaxRows; r++)
        Tall.Write(std::string(1, static_cast<char>('A' + r % 26)) + "\n");
    for (uint64_t r = 0; r < MaxRows / 2; r++)
        ASSERT_EQ(Tall.Cell(r, 0, static_cast<uint8_t>('A' + (MaxRows / 2 + r) % 26), Xrgb.Grey), "") << r;
    EXPECT_TRUE(Tall.Blank(MaxRows / 2, 0));
    for (uint64_t i = MaxRows * GH * Tall.Surface.Pitch; i < Tall.Memory.size(); i++)
        ASSERT_EQ(Tall.Memory[i], Sentinel) << "byte " << i;
}

// A screen whose lower half holds more cells than the text buffer keeps
// as many whole rows as the buffer holds, the newest, and goes on below them.
TEST(TextConsole, ALowerHalfPastTheBufferKeepsTheRowsThatFit)
{
    constexpr uint64_t Columns = TextConsole::MaxColumns, Kept = TextConsole::TextCells / Columns;
    Screen S(Xrgb, Columns * GW, (2 * Kept + 2) * GH, 0);
    S.Start();
    ASSERT_EQ(S.Console.Rows(), 2 * Kept + 2);
    for (uint64_t r = 0; r < 2 * Kept + 2; r++)
        S.Write(std::string(1, static_cast<char>('A' + r % 26)) + std::string(Columns - 2, '-') + "z\n");
    for (uint64_t r = 0; r < Kept; r++)
    {
        ASSERT_EQ(S.Cell(r, 0, static_cast<uint8_t>('A' + (Kept + 2 + r) % 26), Xrgb.Grey), "") << r;
        ASSERT_EQ(S.Cell(r, Columns - 1, 'z', Xrgb.Grey), "") << r;
    }
    for (uint64_t r = Kept; r < 2 * Kept + 2; r++)
        ASSERT_TRUE(S.Blank(r, 0)) << r;
}

// Below the top margin only: the terminal's row keeps what it had.
TEST(TextConsole, TheTopMarginIsNeverWritten)
{
    Screen S(Xrgb, 50, 20, 0, 4);
    S.Start();
    S.Write("a\nb\nc\nd\ne\nf\ng\n");
    for (uint64_t y = 0; y < 4; y++)
        for (uint64_t x = 0; x < S.Surface.Pitch; x++)
            ASSERT_EQ(S.Memory[y * S.Surface.Pitch + x], Sentinel) << x << "," << y;
    EXPECT_EQ(S.Console.Rows(), 5u);
}

// Whatever the bootloader left in the first rows is cleared at the start,
// the pixels right of the last whole cell included, in every format: a
// 24-bit clear that stopped after one pixel would leave the rest.
TEST_P(TextConsoleFormats, StartClearsTwoRows)
{
    Screen S(GetParam(), 23, 11, 7);
    S.Start();
    for (uint64_t y = 0; y < 2 * GH; y++)
        for (uint64_t x = 0; x < S.Surface.Width; x++)
            ASSERT_EQ(S.Pixel(x, y), 0u) << x << "," << y;
    EXPECT_EQ(S.Pixel(0, 2 * GH), S.Bytes() == 4 ? 0xEEEEEEEEu : 0xEEEEEEu);
    for (uint64_t y = 0; y < 2 * GH; y++)
        for (uint64_t i = S.Surface.Width * S.Bytes(); i < S.Surface.Pitch; i++)
            ASSERT_EQ(S.Memory[y * S.Surface.Pitch + i], Sentinel) << "line " << y << " byte " << i;
}

// The row ahead of the cursor is cleared across the whole width when the
// cursor first comes near it, over what the bootloader left there.
TEST_P(TextConsoleFormats, RowAheadCleared)
{
    Screen S(GetParam(), 23, 11, 7);
    S.Start();
    ASSERT_EQ(S.Pixel(0, 2 * GH), S.Bytes() == 4 ? 0xEEEEEEEEu : 0xEEEEEEu);
    S.Write("a\n");
    for (uint64_t y = 2 * GH; y < 3 * GH; y++)
        for (uint64_t x = 0; x < S.Surface.Width; x++)
            ASSERT_EQ(S.Pixel(x, y), 0u) << x << "," << y;
    EXPECT_EQ(S.Cell(0, 0, 'a', GetParam().Grey), "");
    // Only its pixels: the bytes past a line's last pixel are not the row's.
    for (uint64_t y = 2 * GH; y < 3 * GH; y++)
        for (uint64_t i = S.Surface.Width * S.Bytes(); i < S.Surface.Pitch; i++)
            ASSERT_EQ(S.Memory[y * S.Surface.Pitch + i], Sentinel) << "line " << y << " byte " << i;
}

// A jump in every format: the kept row drawn over a longer one, whose
// cells past it are cleared from their first pixel, the rows below
// cleared, and nothing past a line's pixels written.
TEST_P(TextConsoleFormats, JumpRedraws)
{
    Screen S(GetParam(), 23, 11, 7);
    S.Start();
    S.Write("abcd\nwxyz\nqr\n");
    EXPECT_EQ(S.Cell(0, 0, 'q', GetParam().Grey), "");
    EXPECT_EQ(S.Cell(0, 1, 'r', GetParam().Grey), "");
    for (uint64_t r = 0; r < 3; r++)
        for (uint64_t c = r == 0 ? 2 : 0; c < 4; c++)
            EXPECT_TRUE(S.Blank(r, c)) << r << "," << c;
    for (uint64_t y = 0; y < 9; y++)
        for (uint64_t i = S.Surface.Width * S.Bytes(); i < S.Surface.Pitch; i++)
            ASSERT_EQ(S.Memory[y * S.Surface.Pitch + i], Sentinel) << "line " << y << " byte " << i;
}

TEST(TextConsole, MoveToDrawsThroughTheNewAddress)
{
    Screen S(Xrgb, 50, 12, 0);
    S.Start();
    std::vector<uint8_t> Other(S.Memory.size(), 0);
    S.Console.MoveTo(Other.data());
    S.Write("a");
    S.Memory.swap(Other);
    EXPECT_EQ(S.Cell(0, 0, 'a', Xrgb.Grey), "");
    EXPECT_TRUE(std::all_of(Other.begin() + 4 * GW, Other.begin() + 50 * 4, [](uint8_t b) { return b == 0; }));
}

namespace
{
    struct FormatCase
    {
        const char *Name;
        void (*Change)(FramebufferSurface &, uint64_t &Top);
        bool Drawable;
    };

    void PrintTo(const FormatCase &C, std::ostream *Out) { *Out << C.Name; }

    const FormatCase FormatCases[] = {
        {"Xrgb", [](FramebufferSurface &, uint64_t &) {}, true},
        {"NoAddress", [](FramebufferSurface &S, uint64_t &) { S.Base = nullptr; }, false},
        {"NotRgb", [](FramebufferSurface &S, uint64_t &) { S.MemoryModel = 0; }, false},
        {"SixteenBits", [](FramebufferSurface &S, uint64_t &) { S.BitsPerPixel = 16; }, false},
        {"EightBits", [](FramebufferSurface &S, uint64_t &) { S.BitsPerPixel = 8; }, false},
        {"TwentyFourBits", [](FramebufferSurface &S, uint64_t &) { S.BitsPerPixel = 24; S.BlueMaskShift = 0; }, true},
        {"MaskPastThePixel", [](FramebufferSurface &S, uint64_t &) { S.RedMaskShift = 25; }, false},
        {"MaskPast24Bits", [](FramebufferSurface &S, uint64_t &) { S.BitsPerPixel = 24; S.RedMaskShift = 24; }, false},
        {"PitchShorterThanALine", [](FramebufferSurface &S, uint64_t &) { S.Pitch = S.Width * 4 - 1; }, false},
        {"NarrowerThanAGlyph", [](FramebufferSurface &S, uint64_t &) { S.Width = GW - 1; }, false},
        {"NoRowBelowTheMargin", [](FramebufferSurface &S, uint64_t &Top) { Top = S.Height - GH + 1; }, false},
        {"OneRowBelowTheMargin", [](FramebufferSurface &S, uint64_t &Top) { Top = S.Height - GH; }, true},
        {"MarginPastTheScreen", [](FramebufferSurface &S, uint64_t &Top) { Top = S.Height + 1; }, false},
    };

    class TextConsoleDrawable : public ::testing::TestWithParam<FormatCase>
    {
    };
}

TEST_P(TextConsoleDrawable, Taken)
{
    Screen S(Xrgb, 50, 12, 0);
    uint64_t Top = 0;
    GetParam().Change(S.Surface, Top);
    const char *Why = TextConsole::Undrawable(S.Surface, S.Font.Table, Top);
    EXPECT_EQ(Why == nullptr, GetParam().Drawable) << (Why ? Why : "drawable");
}

INSTANTIATE_TEST_SUITE_P(Table, TextConsoleDrawable, ::testing::ValuesIn(FormatCases), NamedCase());

namespace
{
    // A font twelve pixels wide, two bytes per glyph row: the second byte's
    // high nibble is the glyph's last four columns. Every column of every
    // row differs between neighbouring glyphs.
    constexpr uint32_t WW = 12, WH = 4;
    struct WideFont
    {
        uint8_t Bits[256 * WH * 2];
        GlyphTable Table;
        WideFont() : Table{WW, WH, 2, Bits}
        {
            for (int b = 0; b < 256; b++)
                for (uint32_t y = 0; y < WH; y++)
                {
                    const uint32_t Row = ((b * 7 + y * 13 + 5) * 2654435761u >> 8) & 0xFFF;
                    Bits[(b * WH + y) * 2] = static_cast<uint8_t>(Row >> 4);
                    Bits[(b * WH + y) * 2 + 1] = static_cast<uint8_t>(Row << 4);
                }
        }
        bool On(uint8_t Byte, uint32_t x, uint32_t y) const
        {
            return Bits[(Byte * WH + y) * 2 + x / 8] & (0x80 >> (x % 8));
        }
    };
}

// Each glyph row is put together from its two bytes, most significant bit
// leftmost, in a 32-bit and a 24-bit format.
TEST(TextConsole, GlyphsWiderThanAByte)
{
    for (const Format *F : {&Formats[0], &Formats[2]})
    {
        WideFont Font;
        const uint64_t Bytes = F->Bpp / 8, Width = 3 * WW + 2, Height = 2 * WH;
        FramebufferSurface Surface{nullptr, Width, Height, Width * Bytes, F->Bpp, FRAMEBUFFER_MODEL_RGB, F->RS, F->RH,
                                   F->GS, F->GH_, F->BS, F->BH};
        std::vector<uint8_t> Memory(Surface.Pitch * Height, Sentinel);
        Surface.Base = Memory.data();
        TextConsole Console{};
        ASSERT_EQ(TextConsole::Undrawable(Surface, Font.Table, 0), nullptr);
        Console.Start(Surface, Font.Table, 0);
        ASSERT_EQ(Console.Columns(), 3u);
        for (char c : std::string("Az\x7f"))
            Console.Put(static_cast<uint8_t>(c), Ink::Text);
        const std::string Text = "Az\x7f";
        for (uint64_t Column = 0; Column < 3; Column++)
            for (uint32_t y = 0; y < WH; y++)
                for (uint32_t x = 0; x < WW; x++)
                {
                    uint32_t Got = 0;
                    for (uint64_t i = 0; i < Bytes; i++)
                        Got |= uint32_t(Memory[y * Surface.Pitch + (Column * WW + x) * Bytes + i]) << (8 * i);
                    const uint8_t Byte = static_cast<uint8_t>(Text[Column]);
                    ASSERT_EQ(Got, Font.On(Byte, x, y) ? F->Grey : 0u)
                        << F->Name << " cell " << Column << " pixel " << x << "," << y;
                }
    }
}
