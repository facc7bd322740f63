/*
 * Keeps pointers to the memory-map entries that proved readable and answers look-ups from them.
 * The entries are not copied, so the loader's map must stay mapped and unchanged. Init tests each
 * pointer through PageTables::Readable before following it, so PageTables::Init has to run first.
 * Until Init has taken entries, Count is 0 and both look-ups return -1.
 */
#include <Memmap.hpp>
#include <PageTables.hpp>

namespace
{
    const limine_memmap_entry *Entries[Memmap::MaxEntries];
    uint64_t Taken;
    const char *Why = "";
}

namespace Memmap
{
    void Init(limine_memmap_response *Response)
    {
        Taken = 0;
        if (!Response || !PageTables::Readable(reinterpret_cast<uint64_t>(Response), sizeof(*Response)))
            return;
        uint64_t Count = Response->entry_count;
        if (Count > MaxEntries)
        {
            Why = "more entries than the probe reads";
            Count = MaxEntries;
        }
        if (Count && !PageTables::Readable(reinterpret_cast<uint64_t>(Response->entries), Count * sizeof(void *)))
        {
            Why = "entry pointer array unreadable";
            return;
        }
        for (uint64_t i = 0; i < Count; i++)
        {
            const limine_memmap_entry *E = Response->entries[i];
            if (!PageTables::Readable(reinterpret_cast<uint64_t>(E), sizeof(*E)))
            {
                // Entries taken before this one stay usable.
                Why = "an entry is unreadable";
                return;
            }
            Entries[Taken++] = E;
        }
    }

    uint64_t Count() { return Taken; }
    const limine_memmap_entry &Entry(uint64_t Index) { return *Entries[Index]; }
    const char *Problem() { return Why; }

    int64_t TypeOf(uint64_t Physical)
    {
        for (uint64_t i = 0; i < Taken; i++)
            if (Physical >= Entries[i]->base && Physical - Entries[i]->base < Entries[i]->length)
                return static_cast<int64_t>(Entries[i]->type);
        return -1;
    }

    int64_t Holding(uint64_t Type, uint64_t Base, uint64_t Length)
    {
        for (uint64_t i = 0; i < Taken; i++)
        {
            const limine_memmap_entry &E = *Entries[i];
            // Subtracting rather than adding up the ends avoids wrap-around. With base 0x100000
            // and length 0x5000, asking for 0x3000 bytes at 0x102000 fits exactly, as 0x5000 -
            // 0x2000 is 0x3000.
            if (E.type == Type && Base >= E.base && Base - E.base <= E.length && Length <= E.length - (Base - E.base))
                return static_cast<int64_t>(i);
        }
        return -1;
    }
}
