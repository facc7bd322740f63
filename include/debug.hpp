#pragma once
// The levelled debug log on COM1. Every line starts with a prefix naming the
// level, the source file, the function and the line of the call site.
#include <types.hpp>

enum DebugLevel : uint32_t
{
    DebugLevelNone = 0,
    DebugLevelError = 1,
    DebugLevelWarning = 2,
    DebugLevelInfo = 3,
    DebugLevelDebug = 4,
    DebugLevelTrace = 5,
    DebugLevelFixme = 6
};

// The word that starts a line of each level, five characters each so the
// prefixes line up, and the bar after it. The console colours a line by the
// same word and bar.
constexpr size_t DEBUG_LEVEL_WORD_LENGTH = 5;
constexpr char DEBUG_LEVEL_BAR = '|';
constexpr const char *DebugLevelWord(DebugLevel Level)
{
    switch (Level)
    {
    case DebugLevelError:
        return "ERROR";
    case DebugLevelWarning:
        return "WARN ";
    case DebugLevelInfo:
        return "INFO ";
    case DebugLevelDebug:
        return "DEBUG";
    case DebugLevelTrace:
        return "TRACE";
    case DebugLevelFixme:
        return "FIXME";
    default:
        return "UNKNW";
    }
}

namespace SysDbg
{
    void Write(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
        __attribute__((format(printf, 5, 6)));
    void WriteLine(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
        __attribute__((format(printf, 5, 6)));
    // Ends the log's line if one is half written, as a line that interrupts
    // it needs.
    void EndCutLine();
}

EXTERNC void SysDbgWrite(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
    __attribute__((format(printf, 5, 6)));
EXTERNC void SysDbgWriteLine(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
    __attribute__((format(printf, 5, 6)));

// One log line from the call site: fills in file, line and function.
#define KLog(Level, Format, ...) SysDbg::WriteLine(Level, __FILE__, __LINE__, __FUNCTION__, Format, ##__VA_ARGS__)
// The same through the plain-named twin, for the units that log through it
// (the hand-off, the serial driver, the formatter, the stack guard, the kit).
#define KLogPlain(Level, Format, ...) SysDbgWriteLine(Level, __FILE__, __LINE__, __FUNCTION__, Format, ##__VA_ARGS__)
