#pragma once
// The kernel's formatter: printf conversions with their POSIX meaning,
// written one character at a time through a caller-supplied function.
// No state, no allocation, no floating-point instructions: a floating-point
// conversion prints a warning on the debug log instead of its value and
// steps over the value's argument as the x86-64 calling convention placed it.
#include <types.hpp>

// Called once per produced character, in order, with the caller's Arg.
typedef void (*FormatOutput)(char Character, void *Arg);

EXTERNC int fctprintf(FormatOutput Out, void *Arg, const char *Format, ...) __attribute__((format(printf, 3, 4)));
EXTERNC int vfctprintf(FormatOutput Out, void *Arg, const char *Format, va_list Args);

// The console family writes to putchar, which the kernel discards. The
// trailing underscore keeps the host C library's own printf family intact.
EXTERNC int printf_(const char *Format, ...) __attribute__((format(printf, 1, 2)));
EXTERNC int vprintf_(const char *Format, va_list Args);
// Writes the whole result and a NUL; the caller's buffer must be big enough.
EXTERNC int sprintf_(char *Buffer, const char *Format, ...) __attribute__((format(printf, 2, 3)));
// Writes at most Count - 1 characters and a NUL (nothing when Count is 0);
// returns the length the whole result would have.
EXTERNC int snprintf_(char *Buffer, size_t Count, const char *Format, ...) __attribute__((format(printf, 3, 4)));
EXTERNC int vsnprintf_(char *Buffer, size_t Count, const char *Format, va_list Args);
