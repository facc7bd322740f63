#pragma once
// The terminal the kernel writes to (the loader image only): its text goes
// to port 0xE9, the tests' copy, and onto the framebuffer its record names.
// The code and its state form one block, [loader_terminal_start,
// loader_terminal_end), which the multiboot build copies to low memory as
// it is: the kernel calls it after the loader's image is free memory.
#include <stdint.h>

struct limine_terminal;

extern "C"
{
    extern const uint8_t loader_terminal_start[], loader_terminal_end[];
    void loader_terminal_write(limine_terminal *Terminal, const char *Text, uint64_t Length);
}

namespace Loader
{
    // The font (8x16, one byte per pixel row), the display's address the
    // terminal draws at (0: none) and the cursor at the first cell; before
    // the block is copied.
    void StartTerminal(const uint8_t *Glyphs, uint64_t DisplayAddress);
}
