#pragma once
// The report of a CPU exception on the debug log, at level Error: vector,
// where it struck, the decoded error code, CR2, the registers and a
// backtrace. It allocates nothing and takes no lock.
#include <cpu.hpp>
#include <types.hpp>

#include "PagePresence.hpp"
#include "Symbols.hpp"

struct ControlRegisters
{
    uint64_t Cr0, Cr2, Cr3, Cr4;
};

// "#PF" and "page fault" for 14; reserved vectors have a name of their own.
const char *ExceptionMnemonic(uint64_t Vector);
const char *ExceptionName(uint64_t Vector);
// Whether the CPU pushes an error code for the vector.
bool HasErrorCode(uint64_t Vector);
// Writes the meaning of Code for Vector into Text ("not present, write,
// supervisor"), cut to fit Size; empty when the code carries no fields.
void DescribeErrorCode(uint64_t Vector, uint64_t Code, char *Text, size_t Size);

// The backtrace's longest list, the faulting address included: deep enough
// for any call path of this kernel, short enough that a looping chain ends
// the report quickly. A longer one ends in a line that says it was cut.
constexpr size_t BacktraceDepth = 16;

// Memory is what the backtrace may read: the stack's frames and, when RIP
// lies in no function (a call through a null pointer), the return address
// at RSP.
void WriteExceptionReport(const CPU::ExceptionFrame &Frame, const ControlRegisters &Control, const SymbolTable &Symbols,
                          const PagePresence &Memory);
