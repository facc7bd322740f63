#include "ConsoleHandOff.hpp"

#include <boot/stand_in_loader.hpp>
#include <console.hpp>
#include <string.hpp>

namespace
{
    // Our own loader writes the terminal to port 0xE9: none of it is on the
    // screen, so the console has the screen from its top row.
    bool TerminalOnScreen(const limine_bootloader_info_response *Bootloader)
    {
        return !(Bootloader && Bootloader->name && strcmp(Bootloader->name, STAND_IN_LOADER_NAME) == 0);
    }
}

BootConsole ReadBootConsole(const limine_bootloader_info_response *Bootloader, const limine_terminal_response *Terminal,
                            const limine_framebuffer_response *Framebuffer, const limine_kernel_file_response *KernelFile)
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
    // The terminal's text ("Please wait... " and any refusal) is one row.
    const limine_terminal *Shown =
        Terminal && Terminal->terminal_count && Terminal->terminals ? Terminal->terminals[0] : nullptr;
    if (First && Shown && Shown->rows && TerminalOnScreen(Bootloader))
        Settings.Top = First->height / Shown->rows;
    const char *CommandLine = KernelFile && KernelFile->kernel_file ? KernelFile->kernel_file->cmdline : nullptr;
    Settings.Wanted = !(CommandLine && strstr(CommandLine, NO_CONSOLE_WORD));
    return Settings;
}

void StartBootConsole(const limine_bootloader_info_response *Bootloader, const limine_terminal_response *Terminal,
                      const limine_framebuffer_response *Framebuffer, const limine_kernel_file_response *KernelFile)
{
    const BootConsole Settings = ReadBootConsole(Bootloader, Terminal, Framebuffer, KernelFile);
    Console::Start(Settings.HasFramebuffer ? &Settings.Surface : nullptr, Settings.Top, Settings.Wanted);
}
