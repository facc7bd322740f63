// The levelled debug log on COM1. Nothing is buffered and nothing is kept:
// each character goes to the port as soon as it is formatted, so the log
// works before memory, locks or any set-up exist. The console draws each
// character just before it goes to the port.
#include <debug.hpp>

#include <console.hpp>
#include <printf.hpp>
#include <uart.hpp>

namespace
{
    // Set while the log's last byte was other than a line feed; zero-filled
    // storage is the start of a line.
    volatile bool MidLine;

    void uart_wrapper(char c, void *)
    {
        UniversalAsynchronousReceiverTransmitter::UART Port(UniversalAsynchronousReceiverTransmitter::COM1);
        // On the screen before the port's listeners hear it: a listener that
        // faults on this byte must not keep off the screen what COM1 shows.
        Console::Put(static_cast<uint8_t>(c));
        // Before the port: a listener that faults on this byte leaves the
        // line cut where COM1 shows it.
        MidLine = c != '\n';
        Port.Write(static_cast<uint8_t>(c));
    }

    void WritePrefix(DebugLevel Level, const char *File, int Line, const char *Function)
    {
        fctprintf(uart_wrapper, nullptr, "%s%c%s->%s:%d: ", DebugLevelWord(Level), DEBUG_LEVEL_BAR, File, Function,
                  Line);
    }

    void WriteMessage(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format,
                      va_list Args, bool EndLine)
    {
        WritePrefix(Level, File, Line, Function);
        vfctprintf(uart_wrapper, nullptr, Format, Args);
        if (EndLine)
            uart_wrapper('\n', nullptr);
    }
}

namespace SysDbg
{
    void EndCutLine()
    {
        if (MidLine)
            uart_wrapper('\n', nullptr);
    }

    void Write(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
    {
        va_list Args;
        va_start(Args, Format);
        WriteMessage(Level, File, Line, Function, Format, Args, false);
        va_end(Args);
    }

    void WriteLine(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
    {
        va_list Args;
        va_start(Args, Format);
        WriteMessage(Level, File, Line, Function, Format, Args, true);
        va_end(Args);
    }
}

EXTERNC void SysDbgWrite(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    WriteMessage(Level, File, Line, Function, Format, Args, false);
    va_end(Args);
}

EXTERNC void SysDbgWriteLine(DebugLevel Level, const char *File, int Line, const char *Function,
                             const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    WriteMessage(Level, File, Line, Function, Format, Args, true);
    va_end(Args);
}
