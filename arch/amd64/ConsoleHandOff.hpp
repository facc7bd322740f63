#pragma once
// Where the console starts during the hand-off: framebuffer 0 of the record
// (under the bootloader's direct map), sharing the screen with the terminal
// when there is one, unless the command line turns it off.
#include <TextConsole.hpp>
#include <boot/binfo.hpp>

struct BootConsole
{
    bool HasFramebuffer;
    FramebufferSurface Surface;
    bool Wanted;
    // The terminal's text may be on the screen: the console waits for it.
    bool WithTerminal;
};

// From a record that BeginBootRecord began, framebuffer 0 reached through
// the bootloader's direct map. Only that part of the record need be there:
// the console can start on every way out of the hand-off, refusals included.
BootConsole ReadBootConsole(const BootInfo &Record);

void StartBootConsole(const BootInfo &Record);

// The hand-off's checks passed: no terminal text can come any more, so the
// console may take the screen.
void EndOfTerminalTexts();
