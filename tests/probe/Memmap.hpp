#pragma once
// The loader's memory map, checked once for readability, for type look-ups.
#include <boot/protocols/limine.hpp>
#include <stdint.h>

namespace Memmap
{
    constexpr uint64_t MaxEntries = 4096;

    // Takes the entries that can be read; Problem() says why any were not.
    void Init(limine_memmap_response *Response);
    uint64_t Count();
    const limine_memmap_entry &Entry(uint64_t Index);
    const char *Problem();

    // Type of the first entry holding Physical, or -1.
    int64_t TypeOf(uint64_t Physical);
    // Index of an entry of Type that holds all of [Base, Base + Length), or -1.
    int64_t Holding(uint64_t Type, uint64_t Base, uint64_t Length);
}
