/*
 * Drives the machine directly through ports, memory-mapped registers and privileged instructions.
 * Refuse is the way out on failure: it sends its line to the terminal port, then to a registered
 * firmware handler, then to the serial port and the screen, and halts. The remaining functions
 * find and set up the display, mask interrupts and query or switch on paging features. Most
 * devices here use an index and data pair, so the register must be selected before its value is
 * read or written.
 */
#include "Hardware.hpp"
#include "RefusalScreen.hpp"

namespace Loader::Hardware
{
    namespace
    {
        constexpr uint16_t COM1 = 0x3F8;
        constexpr uint16_t PCI_ADDRESS = 0xCF8, PCI_DATA = 0xCFC;
        constexpr uint16_t VBE_INDEX = 0x1CE, VBE_DATA = 0x1CF;
        constexpr uint64_t IO_APIC_BASE = 0xFEC00000;
        constexpr uint16_t CRTC_INDEX = 0x3D4, CRTC_DATA = 0x3D5;

        // The handler Refuse tries before the serial port; null means there is none.
        FirmwareRefusal Through;

        // While the divisor latch bit is set, the first two ports hold the baud divisor: 115200 /
        // 3 = 38400. Writing 0x03 to the line control port also clears that bit, so that later
        // writes to COM1 send characters.
        void SerialSetUp()
        {
            Out8(COM1 + 1, 0x00); // no interrupts
            Out8(COM1 + 3, 0x80); // divisor latch
            Out8(COM1 + 0, 3);    // 38400 baud
            Out8(COM1 + 1, 0);
            Out8(COM1 + 3, 0x03); // 8N1
            Out8(COM1 + 2, 0xC7);
            Out8(COM1 + 4, 0x0B);
        }

        void SerialPut(char c)
        {
            // Waits for the transmitter to be empty, but gives up after 100000 tries so that an
            // absent or stuck port cannot stop a refusal.
            for (int Tries = 0; Tries < 100000 && !(In8(COM1 + 5) & 0x20); Tries++)
                asm volatile("pause");
            Out8(COM1, uint8_t(c));
        }

        uint32_t PciRead(unsigned Bus, unsigned Device, unsigned Function, unsigned Offset)
        {
            // Bit 31 enables the access, and the offset is cut to a multiple of four: bus 0,
            // device 2, function 0, offset 0x10 gives 0x80001010.
            Out32(PCI_ADDRESS, 0x80000000u | Bus << 16 | Device << 11 | Function << 8 | (Offset & 0xFC));
            return In32(PCI_DATA);
        }

        void VbeWrite(uint16_t Index, uint16_t Value)
        {
            Out16(VBE_INDEX, Index);
            Out16(VBE_DATA, Value);
        }

        uint16_t VbeRead(uint16_t Index)
        {
            Out16(VBE_INDEX, Index);
            return In16(VBE_DATA);
        }

        // Offset 0 selects a register and 0x10 accesses its value. The address is used as a
        // pointer directly, so this range must be mapped at its physical address.
        volatile uint32_t *IoApic(unsigned Offset) { return reinterpret_cast<volatile uint32_t *>(IO_APIC_BASE + Offset); }

        void Cpuid(uint32_t Leaf, uint32_t &A, uint32_t &B, uint32_t &C, uint32_t &D)
        {
            asm volatile("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(0));
        }
    }

    void HaltForever()
    {
        // With interrupts off, a non-maskable one can still end hlt, hence the loop.
        for (;;)
            asm volatile("cli; hlt");
    }

    void RefuseThroughFirmware(FirmwareRefusal Handler) { Through = Handler; }

    void Refuse(const Message &Line)
    {
        OutBytes(TERMINAL_PORT, Line.CString(), Line.Length());
        Out8(TERMINAL_PORT, '\n');
        // If the handler returns, the refusal carries on to the serial port and the screen.
        if (FirmwareRefusal Handler = Through)
        {
            Through = nullptr; // a refusal inside the handler halts
            Handler(Line);
        }
        SerialSetUp();
        // The firmware may have left COM1 mid-line.
        SerialPut('\n');
        for (uint64_t i = 0; i < Line.Length(); i++)
            SerialPut(Line.CString()[i]);
        SerialPut('\n');
        ShowRefusal(Line);
        HaltForever();
    }

    // The position is split over two 8-bit registers: cell 160 writes 0xA0, then 0x00.
    void PlaceTextCursor(uint64_t Cell)
    {
        Out8(CRTC_INDEX, 0x0F);
        Out8(CRTC_DATA, uint8_t(Cell));
        Out8(CRTC_INDEX, 0x0E);
        Out8(CRTC_DATA, uint8_t(Cell >> 8));
    }

    bool FindVga(uint64_t &Framebuffer, uint64_t &Mmio)
    {
        for (unsigned Bus = 0; Bus < 256; Bus++)
            for (unsigned Device = 0; Device < 32; Device++)
            {
                uint32_t Id = PciRead(Bus, Device, 0, 0);
                if ((Id & 0xFFFF) == 0xFFFF)
                    continue;
                // The header type is the third byte of this word, and its top bit says that
                // functions 1 to 7 may exist.
                bool MultiFunction = (PciRead(Bus, Device, 0, 0x0C) >> 16) & 0x80;
                for (unsigned Function = 0; Function < (MultiFunction ? 8u : 1u); Function++)
                {
                    Id = PciRead(Bus, Device, Function, 0);
                    if (Id != (0x1111u << 16 | 0x1234u))
                        continue;
                    // The low four bits of a memory base address register are flags, not address.
                    // Both outputs are written even when a zero framebuffer address makes the
                    // result false.
                    Framebuffer = PciRead(Bus, Device, Function, 0x10) & ~0xFu;
                    Mmio = PciRead(Bus, Device, Function, 0x18) & ~0xFu;
                    return Framebuffer != 0;
                }
            }
        return false;
    }

    bool SetVbeMode(uint16_t Width, uint16_t Height, uint16_t BitsPerPixel)
    {
        uint16_t Id = VbeRead(0);
        if (Id < 0xB0C0 || Id > 0xB0C5)
            return false;
        VbeWrite(4, 0);
        VbeWrite(1, Width);
        VbeWrite(2, Height);
        VbeWrite(3, BitsPerPixel);
        VbeWrite(4, 0x41);
        // Reading the values back shows whether the device took the mode as asked.
        return VbeRead(1) == Width && VbeRead(2) == Height && VbeRead(3) == BitsPerPixel;
    }

    void MaskInterruptControllers()
    {
        Out8(0x21, 0xFF);
        Out8(0xA1, 0xFF);
        *IoApic(0) = 1; // version register
        uint32_t Version = *IoApic(0x10);
        if (Version == 0xFFFFFFFF)
            return; // none there
        // The version register holds the index of the last input, so 0x17 there means 24 inputs.
        // Each has two 32-bit registers starting at 0x10, and bit 16 of the first masks it; the
        // other bits are written back as read.
        unsigned Inputs = ((Version >> 16) & 0xFF) + 1;
        for (unsigned i = 0; i < Inputs; i++)
        {
            *IoApic(0) = 0x10 + 2 * i;
            *IoApic(0x10) = *IoApic(0x10) | (1u << 16);
        }
    }

    namespace
    {
        // A bit of CPUID 0x80000001's EDX.
        bool ExtendedFeature(int Bit)
        {
            uint32_t A, B, C, D;
            Cpuid(0x80000000, A, B, C, D);
            // Leaf 0x80000000 reports the highest extended leaf, so a CPU without the next one
            // answers false rather than with unrelated data.
            if (A < 0x80000001)
                return false;
            Cpuid(0x80000001, A, B, C, D);
            return D & (1u << Bit);
        }
    }

    bool HasNoExecute() { return ExtendedFeature(20); }
    bool HasHugePages() { return ExtendedFeature(26); }

    uint64_t PagingRoot()
    {
        uint64_t Root;
        asm volatile("mov %%cr3, %0" : "=r"(Root));
        return Root;
    }

    // Call it only when HasNoExecute is true, as setting this bit on a CPU without the feature
    // faults. Until it is set, a page table entry with the no-execute bit counts as malformed and
    // faults on access.
    void EnableNoExecute()
    {
        uint32_t Low, High;
        asm volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(0xC0000080));
        Low |= 1u << 11;
        asm volatile("wrmsr" : : "a"(Low), "d"(High), "c"(0xC0000080));
    }
}
