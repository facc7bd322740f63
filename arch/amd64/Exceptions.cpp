// Where every CPU exception lands: one report, then a halt for good. A
// fault while the report is being written must not start another report
// (it would fault the same way, round and round), so it gets one fixed line,
// and a fault while that line is written gets nothing but the halt.
#include <console.hpp>
#include <cpu.hpp>
#include <debug.hpp>
#include <io.hpp>
#include <uart.hpp>

#include "ExceptionReport.hpp"
#include "PagePresence.hpp"

namespace
{
    constexpr uint64_t NmiVector = 2;

    volatile bool Reporting = false;
    // Set before the fallback line's first byte: whatever faults from then
    // on, at any depth and in any sink, lands here again and only halts.
    volatile bool InFallback = false;
    // Set once the report is whole. What comes after it is no fault inside
    // it: an NMI then (a watchdog, a button) meets a stopped machine whose
    // report is already out.
    volatile bool Reported = false;

    // The line is put together by hand: the formatter may be what the
    // report faulted in.
    class FallbackLine
    {
        // Zeroed, and Put writes only at Length, below the last byte: the
        // byte at Length is always still a terminator.
        char Text[96] = {};
        size_t Length = 0;

        void Put(char c)
        {
            if (Length + 1 < sizeof(Text))
                Text[Length++] = c;
        }

    public:
        FallbackLine &operator<<(const char *Part)
        {
            while (*Part)
                Put(*Part++);
            return *this;
        }
        FallbackLine &Decimal(uint64_t Value)
        {
            char Digits[20];
            int Count = 0;
            do
                Digits[Count++] = static_cast<char>('0' + Value % 10);
            while ((Value /= 10) != 0);
            while (Count)
                Put(Digits[--Count]);
            return *this;
        }
        FallbackLine &Hex16(uint64_t Value)
        {
            for (int Shift = 60; Shift >= 0; Shift -= 4)
                Put("0123456789abcdef"[(Value >> Shift) & 0xF]);
            return *this;
        }
        const char *operator*() const { return Text; }
        size_t Size() const { return Length; }
    };

    // Straight to COM1's data register, bounded as the driver's wait is,
    // and to no listener: a listener may be what faulted. The line feed
    // first ends whatever line was cut off.
    void WriteFallbackLine(const CPU::ExceptionFrame &Frame)
    {
        FallbackLine Line;
        Line << "\nCPU exception inside the exception report: vector ";
        Line.Decimal(Frame.Vector) << " at 0x";
        Line.Hex16(Frame.Rip) << "; halting.\n";
        for (const char *c = *Line; *c; c++)
            UniversalAsynchronousReceiverTransmitter::SendWithoutListeners(UniversalAsynchronousReceiverTransmitter::COM1,
                                                                            static_cast<uint8_t>(*c));
        // The screen next, after COM1 has the line, directly and never
        // through a listener. It needs no guard of its own: a fault in it
        // finds InFallback set and halts.
        Console::PutDirect(*Line, Line.Size());
    }

    [[noreturn]] void Stop()
    {
        CPU::Interrupts(CPU::Disable);
        CPU::HaltForever();
    }
}

EXTERNC [[noreturn]] void exception_dispatch(CPU::ExceptionFrame *Frame)
{
    // The control registers first, before anything here could fault and
    // replace CR2.
    const ControlRegisters Control{Instructions::ReadCR0(), Instructions::ReadCR2(), Instructions::ReadCR3(),
                                   Instructions::ReadCR4()};
    if (InFallback)
        Stop();
    if (Reporting)
    {
        if (Reported && Frame->Vector == NmiVector)
        {
            // Halting in the handler keeps further NMIs blocked: one line
            // however many arrive.
            KLog(DebugLevelWarning, "NMI after the exception report; ignored.");
            Stop();
        }
        InFallback = true;
        WriteFallbackLine(*Frame);
        Stop();
    }
    Reporting = true;
    // The report must be seen: a console still waiting for the terminal
    // takes the screen now.
    Console::TakeScreen();
    WriteExceptionReport(*Frame, Control, KernelSymbols(), PagePresence(Control.Cr3));
    Reported = true;
    Stop();
}
