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

namespace SysDbg
{
    void Write(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
        __attribute__((format(printf, 5, 6)));
    void WriteLine(DebugLevel Level, const char *File, int Line, const char *Function, const char *Format, ...)
        __attribute__((format(printf, 5, 6)));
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
