// Address-to-name lookups over the table the second link step adds.
#include "Symbols.hpp"

// Weak, so the first link, which has no table yet, still links: there
// they are null and the table is empty. The first link exists only to be
// read for its addresses, and nothing in the table moves a function.
EXTERNC const KernelSymbol kernel_symbols[] __attribute__((weak));
EXTERNC const uint64_t kernel_symbol_count __attribute__((weak));
EXTERNC const char kernel_symbol_names[] __attribute__((weak));

SymbolTable::Match SymbolTable::Find(uint64_t Address) const
{
    // The first entry that starts above Address; the one before it is the
    // only candidate.
    uint64_t Low = 0, High = Count;
    while (Low < High)
    {
        const uint64_t Middle = Low + (High - Low) / 2;
        if (Entries[Middle].Start <= Address)
            Low = Middle + 1;
        else
            High = Middle;
    }
    if (Low == 0)
        return {nullptr, 0};
    const KernelSymbol &Candidate = Entries[Low - 1];
    const uint64_t Offset = Address - Candidate.Start;
    if (Offset >= Candidate.Size)
        return {nullptr, 0};
    return {Names + Candidate.Name, Offset};
}

SymbolTable KernelSymbols()
{
    if (&kernel_symbol_count == nullptr || kernel_symbols == nullptr || kernel_symbol_names == nullptr)
        return {};
    return {kernel_symbols, kernel_symbol_count, kernel_symbol_names};
}
