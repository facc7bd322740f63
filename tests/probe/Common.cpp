/*
 * Turns addresses and strings from the loader into report text. A virtual address is translated
 * through the page tables before its memory map type is looked up, and string bytes are read only
 * after their page is found readable, so a bad pointer becomes a line in the report and not a
 * fault.
 */
#include <Memmap.hpp>
#include <PageTables.hpp>
#include <Probe.hpp>

namespace Probe
{
    using namespace Report;

    const char *Where(uint64_t Address)
    {
        if (Address == 0)
            return "null";
        if (Address >= KernelBase)
            return "kernel";
        // Comparing the distance from the base avoids adding base and span, which could overflow.
        if (Address >= DirectMapBase && Address - DirectMapBase < DirectMapSpan)
            return "hhdm";
        // Below 2^47 is the lower canonical half. The answer goes by the value alone; no page
        // table is consulted.
        if (Address < (1ull << 47))
            return "physical";
        return "other";
    }

    void PutMemType(uint64_t Physical)
    {
        int64_t Type = Memmap::TypeOf(Physical);
        if (Type < 0)
            Put("none");
        else
            Put(Dec{static_cast<uint64_t>(Type)});
    }

    void PutMemTypeOfVirtual(uint64_t Virtual)
    {
        PageTables::Translation T = PageTables::Translate(Virtual);
        // An address without a translation is told apart from a mapped one that no map entry
        // covers, which prints none.
        if (!T.Mapped)
            Put("unmapped");
        else
            PutMemType(T.Physical);
    }

    void PutBacking(const char *Key, uint64_t Virtual)
    {
        Put(Key), Put(".memtype="), PutMemTypeOfVirtual(Virtual), Put('\n');
    }

    void ReportString(const char *Key, const char *Text)
    {
        constexpr uint64_t Limit = 8192;   // longest string looked at
        constexpr uint64_t Shown = 1024;   // longest string printed
        uint64_t Address = reinterpret_cast<uint64_t>(Text);
        if (!Text)
        {
            Line(Key, "=(null)");
            return;
        }
        uint64_t Length = 0;
        // Stays so if the loop runs into Limit; a terminator clears it.
        const char *Stop = "unterminated";
        while (Length < Limit)
        {
            // Checked before the byte is read, at the first byte and at each page start: a string
            // at 0x1ff0 is checked at 0x1ff0, 0x2000, 0x3000.
            if ((Length == 0 || (Address + Length) % Page == 0) && !PageTables::Readable(Address + Length, 1))
            {
                Stop = "unreadable";
                break;
            }
            if (!Text[Length])
            {
                Stop = nullptr;
                break;
            }
            Length++;
        }
        Put(Key);
        Put('=');
        for (uint64_t i = 0; i < Length && i < Shown; i++)
        {
            unsigned char C = static_cast<unsigned char>(Text[i]);
            if (C >= 0x20 && C < 0x7f)
                Put(static_cast<char>(C));
            else
            {
                Put("\\x");
                Put("0123456789abcdef"[C >> 4]);
                Put("0123456789abcdef"[C & 15]);
            }
        }
        if (Length > Shown)
            Put("...");
        if (Stop)
            Line(" (", Stop, ")");
        else
            Put('\n');
        // The bytes counted before the stop, not those printed: a string of 3000 shows 1024 and
        // reports 3000.
        Line(Key, ".length=", Dec{Length});
        Line(Key, ".where=", Where(Address));
    }
}
