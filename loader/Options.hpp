#pragma once
// The loader's command line: the kernel's command line, then " -- ", then
// options that make the loader misbehave in one chosen way each.
#include "Selectors.h"
#include "Text.hpp"

namespace Loader
{
    // The responses an option can name.
    enum class Answer
    {
        BootloaderInfo,
        Terminal,
        Framebuffer,
        Memmap,
        EntryPoint,
        KernelAddress,
        Rsdp,
        KernelFile,
        Module,
        Hhdm,
        Count
    };

    // Upper limits of the counted options, so the responses fit their memory.
    constexpr uint64_t MAX_MEMMAP_ENTRIES_OPTION = 1024;
    constexpr uint64_t MAX_MODULES_OPTION = 64;
    constexpr uint64_t MAX_FRAMEBUFFERS_OPTION = 64;
    constexpr uint64_t MAX_TERM_MARGIN_OPTION = 1024;
    constexpr uint64_t MAX_REFUSAL_WAIT_OPTION = 600;
    // The descriptors of the GDT a bootloader of this series hands over.
    constexpr uint64_t GDT_ENTRIES = GDT_PROTOCOL_SIZE / 8;

    // The exact lengths of the over-long strings.
    constexpr uint64_t LONG_BOOTLOADER_NAME_LENGTH = 300;
    constexpr uint64_t LONG_BOOTLOADER_VERSION_LENGTH = 100;
    constexpr uint64_t LONG_CMDLINE_LENGTH = 300;
    constexpr uint64_t LONG_MODULE_PATH_LENGTH = 300;
    constexpr uint64_t LONG_MODULE_CMDLINE_LENGTH = 300;

    // The pixel format fb-format= asks the display for; Firmware leaves the
    // loader's own choice.
    enum class PixelFormat
    {
        Firmware,
        Rgb888,  // 24 bits: red at 16, green at 8, blue at 0
        Rgb565,  // 16 bits: red at 11, green at 5, blue at 0
        Indexed8 // 8 bits through the palette: no colour masks
    };

    // How a pixel of a format is laid out, as the protocol describes it.
    struct PixelLayout
    {
        uint16_t BitsPerPixel;
        uint8_t MemoryModel;
        uint8_t RedSize, RedShift, GreenSize, GreenShift, BlueSize, BlueShift;
    };
    // A palette mode is no model the protocol names: anything but RGB.
    constexpr uint8_t FRAMEBUFFER_MODEL_PALETTE = 0;
    // The layout the display's VBE interface gives each format; Firmware is
    // the loader's own 32-bit choice.
    PixelLayout LayoutOf(PixelFormat Format);

    struct LoaderOptions
    {
        bool Withhold[int(Answer::Count)];
        bool ZeroCount[int(Answer::Count)];
        bool NullRsdpAddress;
        bool NullKernelFile;
        bool MemmapUnknownType;
        bool HasMemmapEntries;
        uint64_t MemmapEntries;
        bool HasModules;
        uint64_t Modules;
        bool HasFramebuffers;
        uint64_t Framebuffers;
        // The GDT handed over ends after this many descriptors (its limit
        // says so); the segment registers are loaded from the whole table.
        bool HasGdtEntries;
        uint64_t GdtEntries;
        // Pixels the terminal's grid keeps free on each side of the screen.
        bool HasTermMargin;
        uint64_t TermMargin;
        // Seconds a refusal under UEFI stays on the screen before the loader
        // returns to the firmware.
        bool HasRefusalWait;
        uint64_t RefusalWait;
        bool LongBootloaderName;
        bool LongBootloaderVersion;
        bool LongCmdline;
        bool LongModulePath;
        bool LongModuleCmdline;
        // Framebuffer 0's address handed over as this, the map unchanged.
        bool HasFramebufferAddress;
        uint64_t FramebufferAddress;
        PixelFormat Format;
        // The bootloader series to hand over as (series=N; 0: the default).
        uint64_t Series;

        bool Withheld(Answer A) const { return Withhold[int(A)]; }
        bool Zeroed(Answer A) const { return ZeroCount[int(A)]; }
    };

    struct SplitCommandLine
    {
        Text Kernel;  // trimmed
        Text Options; // the words after "--"
    };

    // Whole is the multiboot command line. When it starts with the loader's
    // own file name (QEMU puts it there), SkipFirstWord drops that word.
    SplitCommandLine SplitLoaderCommandLine(Text Whole, bool SkipFirstWord);

    // False with the refusal line in Error when an option is not understood.
    bool ParseLoaderOptions(Text Options, LoaderOptions &Result, Message &Error);

    struct ModuleString
    {
        Text File;    // the file name as given
        Text Cmdline; // the words after it, trimmed
    };
    ModuleString ParseModuleString(Text Whole);

    // Writes Base, then (for command lines, when Base is not empty) a blank,
    // then "0123456789" repeated, to exactly Length characters plus a NUL.
    // Base longer than Length is cut. Out must hold Length + 1 bytes.
    void MakeLongString(Text Base, uint64_t Length, bool SeparateWithBlank, char *Out);
}
