// The levelled debug log. Nothing is buffered and nothing is kept: each
// character goes to the sinks as soon as it is formatted, so the log works
// before memory, locks or any set-up exist. A line is formatted once, and
// each byte handed to every sink in turn with the level it is drawn in.
#include <debug.hpp>

#include <console.hpp>
#include <printf.hpp>
#include <uart.hpp>

namespace
{
    // Set while COM1's last byte from the log was other than a line feed;
    // zero-filled storage is the start of a line.
    volatile bool MidLine;

    // A sink takes one byte of the log and the level it carries: the line's
    // level for the level word and bar that open a line, DebugLevelNone for
    // everything else (the place, the message, a line that a message runs
    // on to). A sink is a plain function: the list is fixed at build time.
    typedef void (*LogSink)(uint8_t Byte, DebugLevel Level);

    void PortSink(uint8_t Byte, DebugLevel)
    {
        // Before the port: a listener that faults on this byte leaves the
        // line cut where COM1 shows it.
        MidLine = Byte != '\n';
        UniversalAsynchronousReceiverTransmitter::UART(UniversalAsynchronousReceiverTransmitter::COM1).Write(Byte);
    }

    // The screen before the port: a listener that faults on a byte must not
    // keep off the screen what COM1 shows.
    constexpr LogSink Sinks[] = {Console::Put, PortSink};

    void Emit(char c, DebugLevel Level)
    {
        for (LogSink Sink : Sinks)
            Sink(static_cast<uint8_t>(c), Level);
    }

    void Plain(char c, void *) { Emit(c, DebugLevelNone); }

    void WritePrefix(DebugLevel Level, const char *File, int Line, const char *Function)
    {
        // A level word in the middle of a line opens none, and is plain.
        const DebugLevel Word = MidLine ? DebugLevelNone : Level;
        for (const char *c = DebugLevelWord(Level); *c; c++)
            Emit(*c, Word);
        Emit(DEBUG_LEVEL_BAR, Word);
        fctprintf(Plain, nullptr, "%s->%s:%d: ", File, Function, Line);
    }

    void WriteMessage(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format,
                      va_list Args, bool EndLine)
    {
        WritePrefix(Level, File, Line, Function);
        vfctprintf(Plain, nullptr, Format, Args);
        if (EndLine)
            Plain('\n', nullptr);
    }
}

namespace SysDbg
{
    void EndCutLine()
    {
        if (MidLine)
            Plain('\n', nullptr);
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
