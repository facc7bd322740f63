// Where every CPU exception lands: one report, then a halt for good. A
// fault while the report is being written must not start another report
// (it would fault the same way, round and round), so it gets one fixed line.
#include <cpu.hpp>
#include <debug.hpp>
#include <io.hpp>
#include <uart.hpp>

#include "ExceptionReport.hpp"

namespace
{
    constexpr uint64_t NmiVector = 2;

    volatile bool Reporting = false;
    // Set once the report is whole. What comes after it is no fault inside
    // it: an NMI then (a watchdog, a button) meets a stopped machine whose
    // report is already out.
    volatile bool Reported = false;

    // Straight to the port, past the formatter the first report may have
    // faulted in; the line feed first ends whatever line was cut off.
    void WriteReentryLine()
    {
        static const char Line[] = "\nCPU exception inside the exception report; halting.\n";
        UniversalAsynchronousReceiverTransmitter::UART Port(UniversalAsynchronousReceiverTransmitter::COM1);
        for (const char *c = Line; *c; c++)
            Port.Write(static_cast<uint8_t>(*c));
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
        if (Reported && Frame->Vector == NmiVector)
        {
            // Halting in the handler keeps further NMIs blocked: one line
            // however many arrive.
            KLog(DebugLevelWarning, "NMI after the exception report; ignored.");
            CPU::HaltForever();
        }
        WriteReentryLine();
        CPU::HaltForever();
    }
    Reporting = true;
    WriteExceptionReport(*Frame, Control, KernelSymbols());
    Reported = true;
    CPU::Interrupts(CPU::Disable);
    CPU::HaltForever();
}
