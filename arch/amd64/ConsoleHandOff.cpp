#include "ConsoleHandOff.hpp"

#include <console.hpp>
#include <string.hpp>

BootConsole ReadBootConsole(const limine_terminal_response *Terminal, const limine_framebuffer_response *Framebuffer,
                            const limine_kernel_file_response *KernelFile)
{
    BootConsole Settings{};
    const limine_framebuffer *First =
        Framebuffer && Framebuffer->framebuffer_count && Framebuffer->framebuffers ? Framebuffer->framebuffers[0] : nullptr;
    if (First)
    {
        Settings.HasFramebuffer = true;
        Settings.Surface = {static_cast<uint8_t *>(First->address), First->width, First->height, First->pitch,
                           First->bpp, First->memory_model, First->red_mask_size, First->red_mask_shift,
                           First->green_mask_size, First->green_mask_shift, First->blue_mask_size,
                           First->blue_mask_shift};
    }
    // Where the terminal draws is not handed over, so no part of the
    // screen is known to be free of its text.
    Settings.WithTerminal = Terminal && Terminal->terminal_count;
    const char *CommandLine = KernelFile && KernelFile->kernel_file ? KernelFile->kernel_file->cmdline : nullptr;
    Settings.Wanted = !(CommandLine && strstr(CommandLine, NO_CONSOLE_WORD));
    return Settings;
}

void StartBootConsole(const limine_terminal_response *Terminal, const limine_framebuffer_response *Framebuffer,
                      const limine_kernel_file_response *KernelFile)
{
    const BootConsole Settings = ReadBootConsole(Terminal, Framebuffer, KernelFile);
    Console::Start(Settings.HasFramebuffer ? &Settings.Surface : nullptr, Settings.Wanted,
                   Settings.WithTerminal ? Console::Sharing::WithTerminal : Console::Sharing::Alone);
}

void EndOfTerminalTexts() { Console::TakeScreen(); }
