// A test image: the kernel's boot hand-off, then only the mapping every
// boot of the kernel must do, done as plainly as it can be: [0, Memory.Size)
// at its own address and again in the direct map, 4 KiB leaves, a walk from
// the top table and one INVLPG for every page. Boot benchmarks time the
// kernel's mapping phase against the span between this image's two lines.
#include <boot/binfo.hpp>
#include <cpu.hpp>
#include <debug.hpp>
#include <io.hpp>
#include <memory.hpp>
#include <stacks.hpp>
#include <string.hpp>

// What the kernel's top-level unit would supply.
EXTERNC int putchar(int c) { return c; }

namespace
{
    constexpr uint64_t Present = 1, Writable = 2;
    constexpr uint64_t FrameMask = 0x000FFFFFFFFFF000;
    // Tables come from Usable memory above the first MiB, in map order,
    // and are never given back.
    constexpr uint64_t LowMemoryEnd = 0x100000;

    struct TableSource
    {
        const BootInfo::MemoryInfo *Map;
        uint64_t Entry = 0, Next = 0, End = 0, Taken = 0;

        __attribute__((noinline)) uint64_t *Take()
        {
            while (Next + PAGE_SIZE > End)
            {
                if (Entry == Map->Entries)
                {
                    KLog(DebugLevelError, "Floor: no memory left for page tables");
                    CPU::HaltForever();
                }
                const auto &E = Map->Entry[Entry++];
                const uint64_t Base = reinterpret_cast<uint64_t>(E.BaseAddress);
                if (E.Type != Usable || Base + E.Length <= LowMemoryEnd)
                    continue;
                Next = (Base < LowMemoryEnd ? LowMemoryEnd : Base + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
                End = (Base + E.Length) & ~(PAGE_SIZE - 1);
            }
            auto *Table = reinterpret_cast<uint64_t *>(Next);
            Next += PAGE_SIZE;
            Taken++;
            memset(Table, 0, PAGE_SIZE);
            return Table;
        }
    };

    // One 4 KiB leaf: the walk from the top, a table made where one is missing.
    inline __attribute__((always_inline)) void MapPage(uint64_t *Top, TableSource &Source, uint64_t Virtual,
                                                       uint64_t Physical)
    {
        uint64_t *Level = Top;
        for (int Shift = 39; Shift > 12; Shift -= 9)
        {
            uint64_t &Entry = Level[(Virtual >> Shift) & 511];
            if (!(Entry & Present)) [[unlikely]]
                Entry = reinterpret_cast<uint64_t>(Source.Take()) | Present | Writable;
            Level = reinterpret_cast<uint64_t *>(Entry & FrameMask);
        }
        Level[(Virtual >> 12) & 511] = (Physical & FrameMask) | Present | Writable;
        Instructions::Invlpg(reinterpret_cast<void *>(Virtual));
    }
}

EXTERNC [[noreturn]] void kernel_entry(BootInfo *Info)
{
    const uint64_t Size = Info->Memory.Size;
    KLog(DebugLevelTrace, "Floor: mapping [0, %#lx) twice", static_cast<unsigned long>(Size));
    TableSource Source{&Info->Memory};
    uint64_t *Top = Source.Take();
    for (uint64_t t = 0; t < Size; t += PAGE_SIZE)
    {
        MapPage(Top, Source, t, t);
        MapPage(Top, Source, DIRECT_MAP_BASE + t, t);
    }
    // The image too, so the code still runs once CR3 names these tables.
    const KernelImageLayout Image = KernelImageBounds();
    const uint64_t PhysicalBase = reinterpret_cast<uint64_t>(Info->Kernel.PhysicalBase);
    for (uint64_t k = Image.Start; k < Image.End; k += PAGE_SIZE)
        if (!IsStackGuardPage(k))
            MapPage(Top, Source, k, PhysicalBase + (k - Image.Start));
    KLog(DebugLevelTrace, "Floor: mapped %lu pages twice, %lu KiB of tables",
         static_cast<unsigned long>((Size + PAGE_SIZE - 1) / PAGE_SIZE), static_cast<unsigned long>(Source.Taken * 4));
    Instructions::WriteCR3(reinterpret_cast<uint64_t>(Top));
    CPU::HaltForever();
}
