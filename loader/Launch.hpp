#pragma once
// The loader's steps that are the same under either firmware: the kernel
// checked, copied into place, given its tables and entered. Loader image
// only: it runs with physical memory addressed as it is (identity mapped).
#include "AddressSpace.hpp"
#include "ElfCheck.hpp"
#include "MemoryMap.hpp"
#include "Options.hpp"
#include "RequestScan.hpp"
#include "Responses.hpp"

namespace Loader
{
    // The empty asm hides the address from the compiler, which would take a
    // low constant one for a null pointer's neighbourhood.
    template <typename T>
    T *At(uint64_t Physical)
    {
        asm("" : "+r"(Physical));
        return reinterpret_cast<T *>(Physical);
    }

    [[noreturn]] void Refuse(const char *Line);

    // FileCount counts the files given, the kernel's first. Refuses a start
    // with none.
    void CheckKernelGiven(int FileCount);
    // Refuses a modules=N with no module but the kernel file to repeat.
    void CheckModulesToRepeat(const LoaderOptions &Options, int FileCount);

    // Refuses a file that is not a kernel this loader can load.
    void CheckKernel(const uint8_t *File, uint64_t Size, KernelLayout &Kernel);

    // Copies the segments into one physically contiguous, zero-filled run.
    void LoadKernel(const KernelLayout &Kernel, const uint8_t *File, uint64_t Physical);

    // The entry-point request's entry unless withheld, else the ELF entry;
    // refused when it is not in an executable segment.
    uint64_t ChooseEntry(const KernelLayout &Kernel, const FoundRequests &Requests, const LoaderOptions &Options,
                         const uint8_t *Image);

    struct LoadedKernel
    {
        uint8_t *Image; // the loaded kernel, as the loader addresses it
        uint64_t Entry;
        MappingRules Rules; // the series' and the base revision's
    };

    // The kernel loaded at Physical, its requests found, its base-revision
    // tag answered and its entry chosen.
    LoadedKernel PlaceKernel(const KernelLayout &Kernel, const uint8_t *File, uint64_t Physical,
                             const LoaderOptions &Options, FoundRequests &Requests);

    struct KernelTables
    {
        uint64_t Root; // physical
        // The root the jump into the kernel starts on: Root, or where the
        // kernel's tables have no identity map, a copy of it that also
        // holds the loader's own.
        uint64_t EntryRoot;
        bool NoExecute; // the tables use the no-execute bit
    };

    // The kernel's address space over the regions of Map, built for this
    // CPU and these rules in zero-filled pages from AllocatePage; refused
    // when it cannot be.
    KernelTables BuildKernelTables(uint64_t (*AllocatePage)(void *), const MemoryMapBuilder &Map,
                                   const KernelLayout &Kernel, uint64_t KernelPhysical, MappingRules Rules);

    struct KernelEntry
    {
        uint64_t Cr3;
        uint64_t EntryCr3;
        uint64_t Gdt;   // physical: where the GDT is copied to
        uint64_t Stack; // physical: the kernel's stack, KERNEL_STACK_SIZE bytes
        uint64_t Entry;
        bool NoExecute; // the tables use the no-execute bit
        // How many of the GDT's descriptors its limit shows the kernel (0:
        // all); the segment registers are loaded from the whole table.
        uint64_t HandedGdtEntries;
    };

    // The gdt-entries option's count, or 0 for the whole table.
    inline uint64_t HandedGdtEntries(const LoaderOptions &Options)
    {
        return Options.HasGdtEntries ? Options.GdtEntries : 0;
    }

    // The console's glyph table as the terminal's font, or null when its
    // glyphs do not fit the terminal's cells.
    const uint8_t *TerminalGlyphs();
    // The terminal's font from the console's glyph table, the display it
    // draws on, its cursor at the first cell; refused when the table's
    // glyphs do not fit its cells.
    void StartTerminalScreen(const FramebufferMode &Display);
    // A terminal handed over starts on a blank screen, whatever the
    // firmware left there.
    void ClearTerminalScreen(const HandOff &Hand);

    // Interrupt controllers masked, the GDT copied, a zero return address
    // pushed, and into the kernel.
    [[noreturn]] void EnterKernel(const KernelEntry &At);
}
