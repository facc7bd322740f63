#pragma once
// Where the console starts during the hand-off: framebuffer 0 as the
// bootloader handed it over (under the bootloader's direct map), sharing the
// screen with the terminal when there is one, unless the command line turns
// it off.
#include <TextConsole.hpp>
#include <boot/protocols/limine.hpp>

struct BootConsole
{
    bool HasFramebuffer;
    FramebufferSurface Surface;
    bool Wanted;
    // The terminal's text may be on the screen: the console waits for it.
    bool WithTerminal;
};

// Any response may be absent or unchecked: the console can start on every
// way out of the hand-off, refusals included. Terminal is null when there
// is none.
BootConsole ReadBootConsole(const limine_terminal_response *Terminal, const limine_framebuffer_response *Framebuffer,
                            const limine_kernel_file_response *KernelFile);

void StartBootConsole(const limine_terminal_response *Terminal, const limine_framebuffer_response *Framebuffer,
                      const limine_kernel_file_response *KernelFile);

// The hand-off's checks passed: no terminal text can come any more, so the
// console may take the screen.
void EndOfTerminalTexts();
