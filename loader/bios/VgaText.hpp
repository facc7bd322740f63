#pragma once
// The BIOS's text screen: 80x25 cells of a character and its colour at
// 0xb8000, where a refusal shows before a video mode is set.
#include <stdint.h>

namespace Loader
{
    constexpr uint64_t VGA_TEXT_BUFFER = 0xb8000;
    constexpr uint64_t VGA_TEXT_COLUMNS = 80, VGA_TEXT_ROWS = 25;
    // Grey on black, as the BIOS writes.
    constexpr uint8_t VGA_TEXT_GREY = 0x07;

    // The whole screen blank, then Text from the top-left, wrapping at the
    // last column; a byte without a glyph of its own shows as '?'. The cell
    // after the text, where the cursor goes.
    uint64_t ShowVgaTextLine(volatile uint16_t *Cells, const char *Text, uint64_t Length);
}
