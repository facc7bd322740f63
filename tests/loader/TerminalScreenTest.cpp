#include "TerminalScreen.hpp"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace Loader;

namespace
{
    struct GridCase
    {
        uint64_t Width, Height, Margin;
        TerminalGrid Grid;
    };

    TEST(TerminalGrid, WholeCellsCentredInsideTheMargin)
    {
        const GridCase Cases[] = {
            {1280, 800, 0, {142, 50, 1, 0}},  // the recorded 4.x terminal
            {800, 600, 0, {88, 37, 4, 4}},    // spare pixels split on both sides
            {1024, 768, 0, {113, 48, 3, 0}},
            {1920, 1080, 0, {213, 67, 1, 4}},
            {640, 480, 0, {71, 30, 0, 0}},
            {1280, 800, 64, {128, 42, 64, 64}},
            {800, 600, 64, {74, 29, 67, 68}},
            {800, 600, 1, {88, 37, 4, 4}},    // a margin the spare pixels already hold
            {800, 600, 5, {87, 36, 8, 12}},
            {1280, 800, 390, {55, 1, 392, 392}},
            {1280, 800, 393, {0, 0, 0, 0}},   // no whole row left: no grid at all
            {800, 600, 400, {0, 0, 0, 0}},
            {8, 600, 0, {0, 0, 0, 0}},
        };
        for (const GridCase &C : Cases)
        {
            TerminalGrid G = TerminalGridFor(C.Width, C.Height, C.Margin);
            std::string Name = std::to_string(C.Width) + "x" + std::to_string(C.Height) + " margin " + std::to_string(C.Margin);
            EXPECT_EQ(G.Columns, C.Grid.Columns) << Name;
            EXPECT_EQ(G.Rows, C.Grid.Rows) << Name;
            EXPECT_EQ(G.Left, C.Grid.Left) << Name;
            EXPECT_EQ(G.Top, C.Grid.Top) << Name;
        }
    }

    // The write takes its counts from a record the kernel holds: counts
    // that do not fit the screen draw nothing rather than past its end.
    TEST(TerminalGrid, CountsThatDoNotFitAreRefused)
    {
        struct
        {
            uint64_t Columns, Rows;
            bool Fits;
        } Cases[] = {
            {142, 50, true}, {1, 1, true}, {143, 50, false}, {142, 51, false}, {0, 50, false}, {142, 0, false},
            {1ull << 61, 50, false}, // 9 times it wraps to a small number
            {142, ~0ull, false},
        };
        for (const auto &C : Cases)
        {
            TerminalGrid G{7, 7, 7, 7};
            EXPECT_EQ(CentredGrid(1280, 800, C.Columns, C.Rows, G), C.Fits) << C.Columns << "x" << C.Rows;
        }
    }

    constexpr uint32_t UNTOUCHED = 0x12345678, TEXT = 0x00aaaaaa, BACK = 0x00000001;

    // A framebuffer with pixels to spare at the end of each line, so that a
    // step by width instead of pitch shows.
    struct ScreenFixture : testing::Test
    {
        static constexpr uint64_t Width = 100, Height = 70, PitchPixels = 128;
        std::vector<uint32_t> Pixels = std::vector<uint32_t>(PitchPixels * Height, UNTOUCHED);
        TerminalSurface Surface{reinterpret_cast<uint8_t *>(Pixels.data()), PitchPixels * 4, TEXT, BACK};
        TerminalGrid Grid = TerminalGridFor(Width, Height, 0); // 11x4 cells at (0, 3)
        std::unique_ptr<TerminalScreen> Screen = std::make_unique<TerminalScreen>();
        uint8_t Font[TERMINAL_FONT_SIZE] = {};

        void SetUp() override
        {
            // 'A' fills its 8 pixels; 'L' is its leftmost and rightmost
            // pixel; 'T' only its top line.
            for (uint64_t Line = 0; Line < TERMINAL_CELL_HEIGHT; Line++)
            {
                Font['A' * TERMINAL_CELL_HEIGHT + Line] = 0xff;
                Font['L' * TERMINAL_CELL_HEIGHT + Line] = 0x81;
            }
            Font['T' * TERMINAL_CELL_HEIGHT] = 0xff;
            Screen->SetFont(Font);
            Screen->Home();
        }

        void Write(const std::string &Text) { Screen->Write(Surface, Grid, Text.data(), Text.size()); }
        uint32_t At(uint64_t X, uint64_t Y) const { return Pixels[Y * PitchPixels + X]; }
        // The pixel of a cell, X and Y inside it.
        uint32_t InCell(uint64_t Row, uint64_t Column, uint64_t X, uint64_t Y) const
        {
            return At(Grid.Left + Column * TERMINAL_CELL_WIDTH + X, Grid.Top + Row * TERMINAL_CELL_HEIGHT + Y);
        }
    };

    TEST_F(ScreenFixture, GlyphsFillTheLeftEightPixelsOfTheirCell)
    {
        ASSERT_EQ(Grid.Columns, 11u);
        ASSERT_EQ(Grid.Rows, 4u);
        ASSERT_EQ(Grid.Top, 3u);
        Write("AL");
        for (uint64_t Y = 0; Y < TERMINAL_CELL_HEIGHT; Y++)
        {
            for (uint64_t X = 0; X < 8; X++)
                EXPECT_EQ(InCell(0, 0, X, Y), TEXT) << "A at " << X << "," << Y;
            EXPECT_EQ(InCell(0, 0, 8, Y), BACK) << "the spacing pixel, line " << Y;
            EXPECT_EQ(InCell(0, 1, 0, Y), TEXT);
            EXPECT_EQ(InCell(0, 1, 7, Y), TEXT);
            for (uint64_t X = 1; X < 7; X++)
                EXPECT_EQ(InCell(0, 1, X, Y), BACK) << "L at " << X << "," << Y;
            EXPECT_EQ(InCell(0, 1, 8, Y), BACK);
        }
        // Nothing but the two cells is touched: not the rows above the grid,
        // not the cell after, not the line past them.
        uint64_t Touched = 0;
        for (uint64_t Y = 0; Y < Height; Y++)
            for (uint64_t X = 0; X < PitchPixels; X++)
                if (At(X, Y) != UNTOUCHED)
                {
                    Touched++;
                    EXPECT_TRUE(Y >= 3 && Y < 19 && X < 18) << X << "," << Y;
                }
        EXPECT_EQ(Touched, 2 * TERMINAL_CELL_WIDTH * TERMINAL_CELL_HEIGHT);
    }

    struct CursorCase
    {
        const char *Text;
        uint64_t Row, Column;
    };

    TEST_F(ScreenFixture, ControlsMoveTheCursor)
    {
        const CursorCase Cases[] = {
            {"", 0, 0},
            {"Please", 0, 6},
            {"ab\ncd", 1, 2},          // a line feed starts the next row
            {"abc\rd", 0, 1},
            {"abc\b\bd", 0, 2},
            {"\b", 0, 0},
            {"a\tb", 0, 9},            // tab to column 8
            {"abcdefghi\t", 0, 10},    // a tab past the last stop stays on the row
            {"abcdefghijk", 0, 11},    // the row full, the cursor after it
            {"abcdefghijkl", 1, 1},    // the next glyph wraps
            {"\x1b[1;31mab\x1b[0m", 0, 2}, // escape sequences draw nothing
            {"a\x01\x7f" "b", 0, 2},   // nor other controls
            {"1\n2\n3\n4\n5", 3, 1},   // the last row stays the last
        };
        for (const CursorCase &C : Cases)
        {
            Screen->Home();
            Write(C.Text);
            EXPECT_EQ(Screen->CursorRow(), C.Row) << C.Text;
            EXPECT_EQ(Screen->CursorColumn(), C.Column) << C.Text;
        }
    }

    TEST_F(ScreenFixture, EscapeSequencesAndControlsLeaveNoPixel)
    {
        Write("\x1b[1;31m\x1b" "c\x01\t\r");
        for (uint32_t Pixel : Pixels)
            ASSERT_EQ(Pixel, UNTOUCHED);
    }

    TEST_F(ScreenFixture, PastTheLastRowTheGridScrollsUp)
    {
        Write("T\nA\nL\nA\nT");
        // Row 0 now holds what row 1 had ('A'), the last row the new 'T'.
        EXPECT_EQ(InCell(0, 0, 3, 5), TEXT);
        EXPECT_EQ(InCell(1, 0, 3, 5), BACK);  // 'L' inside
        EXPECT_EQ(InCell(1, 0, 0, 5), TEXT);
        EXPECT_EQ(InCell(3, 0, 3, 0), TEXT);  // 'T' top line
        EXPECT_EQ(InCell(3, 0, 3, 5), BACK);
        // The scroll keeps to the grid's pixels.
        for (uint64_t Y = 0; Y < Grid.Top; Y++)
            EXPECT_EQ(At(0, Y), UNTOUCHED) << Y;
        EXPECT_EQ(At(Grid.Columns * TERMINAL_CELL_WIDTH, Grid.Top), UNTOUCHED);
    }
}
