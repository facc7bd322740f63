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

    // One line (a '\n' is added) on COM1 and on port 0xE9, then a halt for good.
    [[noreturn]] void Refuse(const Message &Line);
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
