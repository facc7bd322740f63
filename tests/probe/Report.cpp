/*
 * Sends report text to the COM1 serial port by polling, with no interrupts or software buffer.
 * Strings and numbers all go through Put(char), so Init must set up the port before the first
 * output.
 */
#include <Cpu.hpp>
#include <Report.hpp>

namespace
{
    constexpr uint16_t COM1 = 0x3F8;
    constexpr uint8_t TransmitterEmpty = 0x20;
}

namespace Report
{
    void Init()
    {
        Cpu::Out(COM1 + 1, 0x00); // no interrupts
        Cpu::Out(COM1 + 3, 0x80); // divisor latch on
        // The divisor is 3, as 115200 / 3 = 38400. While the latch is on, offsets 0 and 1 hold its
        // low and high bytes.
        Cpu::Out(COM1 + 0, 0x03); // 38400 baud
        Cpu::Out(COM1 + 1, 0x00);
        Cpu::Out(COM1 + 3, 0x03); // 8N1, latch off
        Cpu::Out(COM1 + 2, 0xC7); // FIFOs on and cleared
        Cpu::Out(COM1 + 4, 0x03); // DTR, RTS
    }

    void Put(char Char)
    {
        while (!(Cpu::In(COM1 + 5) & TransmitterEmpty))
            ;
        Cpu::Out(COM1, static_cast<uint8_t>(Char));
    }

    void Put(const char *Text)
    {
        while (*Text)
            Put(*Text++);
    }

    void Put(Hex Value)
    {
        Put("0x");
        int Shift = 60;
        // Stopping at shift 0 keeps one digit, so 0 prints as 0x0.
        while (Shift > 0 && !((Value.Value >> Shift) & 0xF))
            Shift -= 4;
        for (; Shift >= 0; Shift -= 4)
            Put("0123456789abcdef"[(Value.Value >> Shift) & 0xF]);
    }

    void Put(Dec Value)
    {
        // Twenty digits hold the largest value, 18446744073709551615.
        char Digits[20];
        int Count = 0;
        do
        {
            Digits[Count++] = static_cast<char>('0' + Value.Value % 10);
            Value.Value /= 10;
        } while (Value.Value);
        while (Count)
            Put(Digits[--Count]);
    }

    void Put(Bit Value) { Put(Value.Value ? '1' : '0'); }
    void Put(YesNo Value) { Put(Value.Value ? "yes" : "no"); }
}
