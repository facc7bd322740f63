/*
 * Runs the screen writer on ordinary vectors in place of video memory and checks the cells it
 * leaves. A cell holds the character in its low byte and the colours in its high byte. The
 * returned value is the cursor's cell, counted from the top left.
 */
#include "VgaText.hpp"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Loader;

namespace
{
    constexpr uint64_t CELLS = VGA_TEXT_COLUMNS * VGA_TEXT_ROWS;

    std::string Row(const std::vector<uint16_t> &Cells, uint64_t Number)
    {
        std::string Out;
        for (uint64_t i = 0; i < VGA_TEXT_COLUMNS; i++)
            Out += char(Cells[Number * VGA_TEXT_COLUMNS + i] & 0xff);
        return Out;
    }

    // What the BIOS left (a boot message, its colours) goes; the line is
    // grey on black from the first cell and wraps at the last column.
    TEST(LoaderVgaText, TheLineReplacesTheWholeScreen)
    {
        std::vector<uint16_t> Cells(CELLS + 1, 0x1f41); // one past the screen, to see it untouched
        // 8 + 80 + 3 = 91 characters: 80 fill row 0, and the other 11 leave 69 blanks in row 1.
        std::string Line = "loader: " + std::string(80, 'x') + "end";
        uint64_t Cursor = ShowVgaTextLine(Cells.data(), Line.data(), Line.size());
        EXPECT_EQ(Cursor, Line.size());
        EXPECT_EQ(Row(Cells, 0), "loader: " + std::string(72, 'x'));
        EXPECT_EQ(Row(Cells, 1), std::string(8, 'x') + "end" + std::string(69, ' '));
        for (uint64_t i = 0; i < CELLS; i++)
        {
            EXPECT_EQ(Cells[i] >> 8, VGA_TEXT_GREY) << i;
            if (i >= Line.size())
            {
                EXPECT_EQ(Cells[i] & 0xff, ' ') << i;
            }
        }
        EXPECT_EQ(Cells[CELLS], 0x1f41);
    }

    TEST(LoaderVgaText, AnOverlongLineLeavesTheLastCell)
    {
        // The spare cell stays 0 only if the writer stops at the screen's end.
        std::vector<uint16_t> Cells(CELLS + 1, 0);
        std::string Line(CELLS + 50, 'y');
        EXPECT_EQ(ShowVgaTextLine(Cells.data(), Line.data(), Line.size()), CELLS - 1);
        EXPECT_EQ(Cells[CELLS - 2] & 0xff, 'y');
        EXPECT_EQ(Cells[CELLS - 1] & 0xff, ' ');
        EXPECT_EQ(Cells[CELLS], 0);
    }

    TEST(LoaderVgaText, BytesWithoutAGlyphShowAsQuestionMarks)
    {
        std::vector<uint16_t> Cells(CELLS, 0);
        // The literal is split because b is a hex digit and would be read as part of \xff. The
        // length 5 leaves out the terminator.
        const char Line[] = "a\x01\x7f\xff" "b";
        ShowVgaTextLine(Cells.data(), Line, 5);
        EXPECT_EQ(Row(Cells, 0).substr(0, 5), "a???b");
    }
}
