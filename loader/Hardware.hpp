#pragma once
// The loader's own hardware access (the loader image only).
#include "Text.hpp"
#include "Vbe.hpp"

namespace Loader::Hardware
{
    inline uint8_t In8(uint16_t Port)
    {
        uint8_t Value;
        asm volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
        return Value;
    }
    // QEMU's debug console (-debugcon): the terminal's copy that tests read.
    constexpr uint16_t TERMINAL_PORT = 0xE9;

    inline void Out8(uint16_t Port, uint8_t Value) { asm volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }
    inline uint16_t In16(uint16_t Port)
    {
        uint16_t Value;
        asm volatile("inw %1, %0" : "=a"(Value) : "Nd"(Port));
        return Value;
    }
    inline void Out16(uint16_t Port, uint16_t Value) { asm volatile("outw %0, %1" : : "a"(Value), "Nd"(Port)); }
    inline uint32_t In32(uint16_t Port)
    {
        uint32_t Value;
        asm volatile("inl %1, %0" : "=a"(Value) : "Nd"(Port));
        return Value;
    }
    inline void Out32(uint16_t Port, uint32_t Value) { asm volatile("outl %0, %1" : : "a"(Value), "Nd"(Port)); }
    // Count bytes to one port. Always inlined: the terminal's copied block
    // (TerminalWrite.hpp) may call nothing outside itself.
    [[gnu::always_inline]] inline void OutBytes(uint16_t Port, const char *Bytes, uint64_t Count)
    {
        asm volatile("cld; rep outsb" : "+S"(Bytes), "+c"(Count) : "d"(Port) : "memory");
    }

    // One line (a '\n' is added) on port 0xE9 and COM1 and on the screen
    // (RefusalScreen.hpp), then a halt for good; or, while a firmware
    // handler is set, the line to port 0xE9 and then the handler's, which
    // gives the machine back to the firmware.
    [[noreturn]] void Refuse(const Message &Line);
    using FirmwareRefusal = void (*)(const Message &Line);
    // Null: the loader owns the machine, and refusals halt it.
    void RefuseThroughFirmware(FirmwareRefusal Handler);
    // The BIOS text screen's cursor at a cell (row * 80 + column).
    void PlaceTextCursor(uint64_t Cell);
    [[noreturn]] void HaltForever();

    // The VGA PCI device 1234:1111: its framebuffer (BAR0) and its MMIO
    // window (BAR2, 0 when it has none), or false.
    bool FindVga(uint64_t &Framebuffer, uint64_t &Mmio);
    // A linear mode through the Bochs VBE interface.
    bool SetVbeMode(uint16_t Width, uint16_t Height, uint16_t BitsPerPixel);

    // The BIOS's services (RealModeCalls.cpp, the multiboot build only).
    // Puts the real-mode trampoline in low memory; before any firmware call.
    void InstallRealMode();
    // The firmware's linear direct-colour modes, in its order, asked of its
    // VBE interface (4F00 for the list, 4F01 for each mode) by real-mode
    // calls: how many were stored in Out (at most Room).
    int ListVbeModes(VideoMode *Out, int Room);

    // Legacy PIC and IO APIC inputs off.
    void MaskInterruptControllers();

    bool HasNoExecute();
    // 1 GiB pages.
    bool HasHugePages();
    void EnableNoExecute();
    // The physical address in CR3: the tables the loader runs on.
    uint64_t PagingRoot();
}
