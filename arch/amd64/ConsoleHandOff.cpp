/*
 * Turns the begun boot record into the console's start: ReadBootConsole only gathers settings,
 * StartBootConsole passes them to Console::Start, and EndOfTerminalTexts, called later, has the
 * console take the screen.
 */
#include "ConsoleHandOff.hpp"

#include <console.hpp>

BootConsole ReadBootConsole(const BootInfo &Record)
{
    BootConsole Settings{};
    // With no framebuffer Surface stays zeroed and HasFramebuffer false, and StartBootConsole then
    // passes null in its place.
    if (Record.HandOff.Framebuffers)
    {
        const BootInfo::FramebufferInfo &First = Record.Framebuffer[0];
        Settings.HasFramebuffer = true;
        // The record's base address lacks the direct map's offset, so it is added here to get a
        // usable pointer.
        Settings.Surface = {reinterpret_cast<uint8_t *>(reinterpret_cast<uint64_t>(First.BaseAddress) + Record.HandOff.DirectMap),
                            First.Width, First.Height, First.Pitch, First.BitsPerPixel, First.MemoryModel,
                            First.RedMaskSize, First.RedMaskShift, First.GreenMaskSize, First.GreenMaskShift,
                            First.BlueMaskSize, First.BlueMaskShift};
    }
    Settings.WithTerminal = Record.HandOff.Terminal;
    Settings.Wanted = !(Record.HandOff.Options & BootOptionNoConsole);
    return Settings;
}

void StartBootConsole(const BootInfo &Record)
{
    const BootConsole Settings = ReadBootConsole(Record);
    Console::Start(Settings.HasFramebuffer ? &Settings.Surface : nullptr, Settings.Wanted,
                   Settings.WithTerminal ? Console::Sharing::WithTerminal : Console::Sharing::Alone);
}

void EndOfTerminalTexts() { Console::TakeScreen(); }
