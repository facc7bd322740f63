#pragma once
// Answers the requests found in the kernel image. Every structure, array and
// string goes into an arena of bootloader-reclaimable memory (the caller
// decides which response goes to which), and every pointer handed over is a
// direct-map address (the terminal's write aside).
#include "MemoryMap.hpp"
#include "Options.hpp"
#include "RequestScan.hpp"
#include "Vbe.hpp"

namespace Loader
{
    class Arena
    {
        uint8_t *Base;
        uint64_t Physical;
        uint64_t Size;
        uint64_t Used = 0;
        bool Overflow = false;

    public:
        static constexpr uint64_t Alignment = 16;

        Arena(void *Memory, uint64_t PhysicalAddress, uint64_t Bytes)
            : Base(static_cast<uint8_t *>(Memory)), Physical(PhysicalAddress), Size(Bytes) {}

        // Zero-filled, Alignment-aligned; null (and Overflowed) when full.
        void *Take(uint64_t Bytes);
        // A NUL-terminated copy.
        char *Copy(Text Piece);
        // The direct-map address of a pointer into the arena; 0 for null.
        uint64_t Handed(const void *Pointer) const;
        bool Overflowed() const { return Overflow; }
    };

    struct BootModule
    {
        uint64_t Physical;
        uint64_t Size;
        Text Name;    // the file name as given
        Text Cmdline;
    };

    struct FramebufferMode
    {
        bool Present;
        uint64_t Physical;
        uint64_t Width, Height, Pitch;
        uint16_t BitsPerPixel;
        // The protocol's memory model, and where each colour lies in a pixel.
        uint8_t MemoryModel;
        uint8_t RedSize, RedShift, GreenSize, GreenShift, BlueSize, BlueShift;
        uint64_t EdidPhysical, EdidSize; // the display's EDID, when it offers one
        const VideoMode *Modes;          // every mode the firmware offers
        uint64_t ModeCount;
    };

    // The mode's depth, memory model and masks, as a layout gives them.
    inline void SetPixelLayout(FramebufferMode &Mode, const PixelLayout &Layout)
    {
        Mode.BitsPerPixel = Layout.BitsPerPixel;
        Mode.MemoryModel = Layout.MemoryModel;
        Mode.RedSize = Layout.RedSize;
        Mode.RedShift = Layout.RedShift;
        Mode.GreenSize = Layout.GreenSize;
        Mode.GreenShift = Layout.GreenShift;
        Mode.BlueSize = Layout.BlueSize;
        Mode.BlueShift = Layout.BlueShift;
    }

    struct HandOff
    {
        const LoaderOptions *Options;
        uint8_t *Image; // the loaded kernel, as the loader addresses it
        const FoundRequests *Requests;
        Text KernelCmdline;
        BootModule KernelFile;
        const BootModule *Modules;
        int ModuleCount;
        FramebufferMode Framebuffer;
        uint64_t RsdpPhysical; // 0 when the firmware has none
        uint64_t KernelPhysical;
        uint64_t KernelVirtual;
        uint64_t TerminalWrite; // physical
        // Whether a terminal is handed over without a framebuffer, in the
        // firmware's text mode (BIOS); without one (UEFI without GOP) there
        // is nothing for a terminal to write to.
        bool TextModeTerminal;
    };

    extern const char *const BOOTLOADER_NAME;
    extern const char *const BOOTLOADER_VERSION;

    // Everything but the memory map, which waits until nothing more is
    // allocated. False (with the refusal line) when an arena is too small.
    // The terminal's and framebuffer's records go to Display, the rest to
    // Memory, as a bootloader answers them before and after the modules.
    bool AnswerRequests(const HandOff &Hand, Arena &Memory, Arena &Display, Message &Error);
    inline bool AnswerRequests(const HandOff &Hand, Arena &Memory, Message &Error)
    {
        return AnswerRequests(Hand, Memory, Memory, Error);
    }

    // Adds the entries the options ask for (the unknown type, the padding to
    // an exact count) to Map and answers the memory-map request with it.
    bool AnswerMemmap(const HandOff &Hand, Arena &Memory, MemoryMapBuilder &Map, Message &Error);
}
