#pragma once
// The names of the kernel's own functions, for backtraces: a table sorted by
// address that the image's second link step adds (tools/symbol-table.py).
#include <types.hpp>

// One function: where it starts, how long it is and where its name lies in
// the table's name block. The generator writes exactly this layout.
struct KernelSymbol
{
    uint64_t Start;
    uint32_t Size;
    uint32_t Name;
};
static_assert(sizeof(KernelSymbol) == 16);
static_assert(__builtin_offsetof(KernelSymbol, Size) == 8 && __builtin_offsetof(KernelSymbol, Name) == 12);

class SymbolTable
{
public:
    const KernelSymbol *Entries = nullptr; // sorted by Start, no overlaps
    uint64_t Count = 0;
    const char *Names = nullptr;

    struct Match
    {
        const char *Name; // null: no function holds the address
        uint64_t Offset;  // from the function's start
    };

    // The function whose code holds Address, found by binary search.
    Match Find(uint64_t Address) const;
};

// The image's own table; empty in an image linked without one.
SymbolTable KernelSymbols();
