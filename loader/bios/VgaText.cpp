/*
 * Fills the text screen with one message, a 16-bit store per cell with the colour in the high
 * byte.
 */
#include "VgaText.hpp"

namespace Loader
{
    uint64_t ShowVgaTextLine(volatile uint16_t *Cells, const char *Text, uint64_t Length)
    {
        constexpr uint64_t ALL = VGA_TEXT_COLUMNS * VGA_TEXT_ROWS;
        constexpr uint16_t BLANK = uint16_t(VGA_TEXT_GREY) << 8 | ' ';
        for (uint64_t i = 0; i < ALL; i++)
            Cells[i] = BLANK;
        // One cell stays free so that the returned index is still on the screen: 2000 bytes show
        // 1999.
        uint64_t Shown = Length < ALL ? Length : ALL - 1;
        for (uint64_t i = 0; i < Shown; i++)
        {
            uint8_t Byte = uint8_t(Text[i]);
            Cells[i] = uint16_t(VGA_TEXT_GREY) << 8 | (Byte >= 0x20 && Byte < 0x7f ? Byte : '?');
        }
        return Shown;
    }
}
