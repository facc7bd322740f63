// Where every CPU exception lands: one report, then a halt for good. A
// fault while the report is being written must not start another report
// (it would fault the same way, round and round), so it gets one fixed line
// naming it and the report's own fault, and a fault while that line is
// written gets nothing but the halt. An NMI or a machine check is no fault
// of the report's: after a whole report it gets one Warning line, during one
// the fixed line names it for what it is.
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
    constexpr uint64_t MachineCheckVector = 18;

    // What the report is about, kept for the fixed line of a fault inside it.
    struct Fault
    {
        uint64_t Vector, Rip, Cr2;
    };
    // One slot per vector, filled only while no report is under way and
    // before its address is published: an event between the two finds no
    // report, writes its own and never returns to the one it interrupted.
    Fault Faults[32];
    // The report under way, null before the first: taken in one atomic
    // step, so that of two events only one writes a report.
    const Fault *Reporting = nullptr;
    // Set before the fallback line's first byte: whatever faults from then
    // on, at any depth and in any sink, lands here again and only halts.
    volatile bool InFallback = false;
    // Set once the report is whole. What comes after it is no fault inside
    // it: an NMI then (a watchdog, a button) meets a stopped machine whose
    // report is already out.
    volatile bool Reported = false;

    // The asynchronous events, by the name the log gives them; null for a
    // fault of the code that ran.
    const char *EventName(uint64_t Vector)
    {
        if (Vector == NmiVector)
            return "NMI";
        if (Vector == MachineCheckVector)
            return "Machine check";
        return nullptr;
    }

    // The line is put together by hand: the formatter may be what the
    // report faulted in.
    class FallbackLine
    {
        // Zeroed, and Put writes only at Length, below the last byte: the
        // byte at Length is always still a terminator.
        char Text[192] = {};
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

    // The one line that bypasses the log's sinks: the log's path to COM1
    // runs through the port's listeners, and a listener may be what
    // faulted. So straight to COM1's data register, bounded as the driver's
    // wait is, and then to the screen. The line feed first ends whatever
    // line was cut off.
    void WriteFallbackLine(const CPU::ExceptionFrame &Frame, uint64_t Cr2, const Fault &First)
    {
        FallbackLine Line;
        const char *Event = EventName(Frame.Vector);
        Line << "\n" << (Event ? Event : "CPU exception") << (Event ? " during" : " inside")
             << " the exception report: vector ";
        Line.Decimal(Frame.Vector) << " at 0x";
        Line.Hex16(Frame.Rip) << ", CR2 0x";
        Line.Hex16(Cr2) << "; first vector ";
        Line.Decimal(First.Vector) << " at 0x";
        Line.Hex16(First.Rip) << ", CR2 0x";
        Line.Hex16(First.Cr2) << "; halting.\n";
        for (const char *c = *Line; *c; c++)
            UniversalAsynchronousReceiverTransmitter::SendWithoutListeners(UniversalAsynchronousReceiverTransmitter::COM1,
                                                                            static_cast<uint8_t>(*c));
        // The screen next, after COM1 has the line, directly and never
        // through a listener. It needs no guard of its own: a fault in it
        // finds InFallback set and halts.
        Console::PutPlainText(*Line, Line.Size());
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
    const Fault *First = __atomic_load_n(&Reporting, __ATOMIC_SEQ_CST);
    if (First == nullptr)
    {
        Fault &Mine = Faults[Frame->Vector % (sizeof(Faults) / sizeof(Faults[0]))];
        Mine = {Frame->Vector, Frame->Rip, Control.Cr2};
        __atomic_compare_exchange_n(&Reporting, &First, &Mine, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    if (First != nullptr)
    {
        const char *Event = EventName(Frame->Vector);
        if (Reported && Event)
        {
            // Halting in the handler keeps further NMIs blocked: one line
            // however many arrive.
            KLog(DebugLevelWarning, "%s after the exception report; ignored.", Event);
            Stop();
        }
        InFallback = true;
        WriteFallbackLine(*Frame, Control.Cr2, *First);
        Stop();
    }
    // A report glued onto a half-written line would hide its first word.
    SysDbg::EndCutLine();
    // The report must be seen: a console still waiting for the terminal
    // takes the screen now.
    Console::TakeScreen();
    WriteExceptionReport(*Frame, Control, KernelSymbols(), PagePresence(Control.Cr3));
    Reported = true;
    Stop();
}
