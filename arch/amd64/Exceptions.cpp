// Where every CPU exception lands: one report, then a halt for good. A
// fault while the report is being written must not start another report
// (it would fault the same way, round and round), so it gets one fixed line.
#include <console.hpp>
#include <cpu.hpp>
#include <io.hpp>
#include <uart.hpp>

#include "ExceptionReport.hpp"

namespace
{
    volatile bool Reporting = false;
    // The screen gets the line once: a fault in the console lands here again.
    volatile bool LineOnScreen = false;

    // Straight to the port, past the formatter the first report may have
    // faulted in; the line feed first ends whatever line was cut off.
    void WriteReentryLine()
    {
        static const char Line[] = "\nCPU exception inside the exception report; halting.\n";
        UniversalAsynchronousReceiverTransmitter::UART Port(UniversalAsynchronousReceiverTransmitter::COM1);
        for (const char *c = Line; *c; c++)
            Port.Write(static_cast<uint8_t>(*c));
        if (!LineOnScreen)
        {
            LineOnScreen = true;
            Console::PutDirect(Line, sizeof(Line) - 1);
        }
    }
}

EXTERNC [[noreturn]] void exception_dispatch(CPU::ExceptionFrame *Frame)
{
    // The control registers first, before anything here could fault and
    // replace CR2.
    const ControlRegisters Control{Instructions::ReadCR0(), Instructions::ReadCR2(), Instructions::ReadCR3(),
                                   Instructions::ReadCR4()};
    if (Reporting)
    {
        WriteReentryLine();
        CPU::HaltForever();
    }
    Reporting = true;
    WriteExceptionReport(*Frame, Control, KernelSymbols());
    CPU::Interrupts(CPU::Disable);
    CPU::HaltForever();
}
