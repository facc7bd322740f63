// A test image: the kernel's own units behind an entry of its own that
// writes the log lines a screen must get right: tabs, bytes the font has no
// glyph for, lines longer than the screen, and the coloured level words. It
// runs memory start-up first, so they are drawn through the kernel's map.
#include <boot/binfo.hpp>
#include <cpu.hpp>
#include <debug.hpp>
#include <kernel.hpp>
#include <memory.hpp>

// What the kernel's top-level unit would supply.
EXTERNC __attribute__((weak)) int putchar(int c) { return c; }

namespace
{
    // Digits, so a cell drawn in the wrong place shows.
    void Digits(char *Text, int Length)
    {
        for (int i = 0; i < Length; i++)
            Text[i] = static_cast<char>('0' + i % 10);
        Text[Length] = '\0';
    }
}

EXTERNC [[noreturn]] void kernel_entry(BootInfo *Info)
{
    InitializeMemoryManagement(Info);
    const int Columns = static_cast<int>(Info->Framebuffer[0].Width / 8);
    // The prefix of a line from here is 41 characters.
    const int Prefix = 41;
    static char Text[1024];

    KLog(DebugLevelTrace, "Tabs:\tone\ttwo\t\tthree, a\tb");
    KLog(DebugLevelTrace, "No glyph: [\x01][\x08][\x0d][\x1b][\x7f][\x80][\x9f] glyphs: [\xa0][\xe9][\xff][~]");
    Digits(Text, 2 * Columns + 17);
    KLog(DebugLevelTrace, "Longer than the screen: %s", Text);
    // Ends in the last column: the line feed goes to the next row, no
    // empty row between.
    Digits(Text, Columns - Prefix);
    KLog(DebugLevelTrace, "%s", Text);
    // A tab three columns before the end stops at the end; the next
    // character opens the next row.
    Digits(Text, Columns - Prefix - 3);
    KLog(DebugLevelTrace, "%s\tX", Text);
    KLog(DebugLevelError, "An Error line");
    KLog(DebugLevelWarning, "A Warning line");
    KLog(DebugLevelFixme, "A Fixme line");
    KLog(DebugLevelInfo, "An Info line, then one at Debug");
    KLog(DebugLevelDebug, "Two lines in one message:\nERROR|is not a level word here,\nnor is ERROR| here");
    CPU::HaltForever();
}
