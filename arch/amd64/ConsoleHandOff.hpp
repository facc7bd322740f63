#pragma once
// Where the console starts during the hand-off: framebuffer 0 as the
// bootloader handed it over (under the bootloader's direct map), below the
// terminal's text, unless the command line turns it off.
#include <TextConsole.hpp>
#include <boot/protocols/limine.hpp>

struct BootConsole
{
    bool HasFramebuffer;
    FramebufferSurface Surface;
    uint64_t Top;
    bool Wanted;
};

// Any response may be absent or unchecked: the console can start on every
// way out of the hand-off, refusals included.
BootConsole ReadBootConsole(const limine_bootloader_info_response *Bootloader, const limine_terminal_response *Terminal,
                            const limine_framebuffer_response *Framebuffer, const limine_kernel_file_response *KernelFile);

void StartBootConsole(const limine_bootloader_info_response *Bootloader, const limine_terminal_response *Terminal,
                      const limine_framebuffer_response *Framebuffer, const limine_kernel_file_response *KernelFile);
