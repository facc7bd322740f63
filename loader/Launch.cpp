/*
 * Takes a kernel file from its checks to its first instruction: the ELF is judged, its segments
 * are copied into one run, its requests are looked up in that copy, page tables are built and the
 * CPU jumps. PlaceKernel has to run before BuildKernelTables, because the mapping rules depend on
 * the base revision answered in the loaded image. EnterKernel in turn needs the two roots and the
 * no-execute flag that come out of the tables. A failed check ends in a refusal that does not
 * return, so later steps rely on the earlier ones having passed.
 */
#include "Launch.hpp"
#include "AddressSpace.hpp"
#include "BaseRevision.hpp"
#include "Hardware.hpp"
#include "MemoryPlan.hpp"
#include "TerminalScreen.hpp"
#include "TerminalWrite.hpp"
#include <TextConsole.hpp>

extern "C"
{
    extern const uint64_t loader_gdt[];
    [[noreturn]] void loader_enter_kernel(uint64_t EntryCr3, uint64_t Gdtr, uint64_t StackPointer, uint64_t Entry,
                                          uint16_t HandedGdtLimit, uint64_t Cr3);
}

extern const GlyphTable ConsoleFont;

namespace Loader
{
    namespace
    {
        // The operand of lgdt: a 2-byte limit with the 8-byte base directly behind it. Unpacked,
        // six bytes of padding would sit between them and the CPU would read a wrong base.
        struct [[gnu::packed]] DescriptorTableRegister
        {
            uint16_t Limit;
            uint64_t Base;
        } Gdtr;
        static_assert(sizeof(DescriptorTableRegister) == 10);

        // The page-table builder's way to reach a table it allocated: physical addresses are
        // usable as they are here, so no offset is added and the context goes unused.
        void *AccessPhysical(void *, uint64_t Physical) { return At<void>(Physical); }
    }

    void Refuse(const char *Line)
    {
        Message M;
        M.Add(Line);
        Hardware::Refuse(M);
    }

    void CheckKernelGiven(int FileCount)
    {
        if (!FileCount)
            Refuse("loader: no kernel module given (the first module is the kernel)");
    }

    void CheckModulesToRepeat(const LoaderOptions &Options, int FileCount)
    {
        // The kernel is counted too, so modules=3 with one file is refused, while modules=0
        // passes.
        if (Options.HasModules && Options.Modules && FileCount < 2)
            Refuse("loader: modules=N needs at least one module to repeat");
    }

    void CheckKernel(const uint8_t *File, uint64_t Size, KernelLayout &Kernel)
    {
        ElfCheckResult Check = CheckKernelFile(File, Size, Kernel);
        if (Check.Verdict == ElfVerdict::Fit)
            return;
        Message Error;
        DescribeElfCheck(Check, Error);
        Hardware::Refuse(Error);
    }

    void LoadKernel(const KernelLayout &Kernel, const uint8_t *File, uint64_t Physical)
    {
        // Only FileSize bytes of a segment are copied below, so its zero-initialised tail and the
        // gaps between segments get their zeros here.
        FillBytes(At<void>(Physical), 0, Kernel.Span());
        for (int i = 0; i < Kernel.SegmentCount; i++)
        {
            const KernelSegment &S = Kernel.Segments[i];
            CopyBytes(At<uint8_t>(Physical + (S.VirtualAddress - Kernel.VirtualBase)), File + S.FileOffset, S.FileSize);
        }
    }

    uint64_t ChooseEntry(const KernelLayout &Kernel, const FoundRequests &Requests, const LoaderOptions &Options,
                         const uint8_t *Image)
    {
        uint64_t Entry = Kernel.Entry;
        const char *Source = "ELF entry";
        if (Requests.Has(Request::EntryPoint) && !Options.Withheld(Answer::EntryPoint))
        {
            // Read from the loaded image, so the scan must already have filled Requests.
            CopyBytes(&Entry, Image + Requests.At(Request::EntryPoint) + 48, 8);
            Source = "entry-point request's entry";
        }
        // Tested after the choice, so that an address from either source is covered.
        if (!Kernel.IsExecutable(Entry))
        {
            Message M;
            M.Add("loader: kernel's ").Add(Source).Add(" ").AddHex(Entry).Add(" is not in an executable segment");
            Hardware::Refuse(M);
        }
        return Entry;
    }

    LoadedKernel PlaceKernel(const KernelLayout &Kernel, const uint8_t *File, uint64_t Physical,
                             const LoaderOptions &Options, FoundRequests &Requests)
    {
        LoadKernel(Kernel, File, Physical);
        uint8_t *Image = At<uint8_t>(Physical);
        ScanRequests(Image, Kernel.Span(), Requests);
        const SeriesFacts &Series = SeriesOf(Options.Series);
        // Revisions 1 and later take away the identity map and the direct
        // map's cover of what is not memory above 4 GiB.
        bool Revision0 = AnswerBaseRevision(Image, Kernel.Span(), Series) == 0;
        MappingRules Rules{Revision0, Revision0, Series.DirectMapLowLargePage};
        return {Image, ChooseEntry(Kernel, Requests, Options, Image), Rules};
    }

    KernelTables BuildKernelTables(uint64_t (*AllocatePage)(void *), const MemoryMapBuilder &Map,
                                   const KernelLayout &Kernel, uint64_t KernelPhysical, MappingRules Rules)
    {
        CpuPaging Paging{Hardware::HasNoExecute(), Hardware::HasHugePages()};
        PageTableBuilder Tables({AllocatePage, &AccessPhysical, nullptr});
        // Failed() tells an exhausted allocator from a layout that cannot be mapped.
        if (!BuildAddressSpace(Tables, Map, Kernel, KernelPhysical, Paging, Rules))
            Refuse(Tables.Failed() ? "loader: out of memory for the page tables" : "loader: the kernel's address space could not be built");
        uint64_t Root = Tables.RootPhysical(), EntryRoot = Root;
        if (!Rules.Identity)
        {
            // The kernel's tables leave the lowest 512 GiB, where the
            // loader runs, unmapped: the copy lends it the loader's own.
            EntryRoot = AllocatePage(nullptr);
            if (!EntryRoot)
                Refuse("loader: out of memory for the page tables");
            CopyBytes(At<void>(EntryRoot), At<const void>(Root), SMALL_PAGE);
            // Only the copy changes; Root keeps its first entry as built. The mask drops CR3's
            // flag bits to leave a plain address.
            At<uint64_t>(EntryRoot)[0] = At<const uint64_t>(Hardware::PagingRoot() & PTE_ADDRESS)[0];
        }
        return {Root, EntryRoot, Paging.NoExecute};
    }

    const uint8_t *TerminalGlyphs()
    {
        bool Fits = ConsoleFont.Width == TERMINAL_GLYPH_WIDTH && ConsoleFont.Height == TERMINAL_CELL_HEIGHT &&
                    ConsoleFont.BytesPerRow == 1;
        return Fits ? ConsoleFont.Glyphs : nullptr;
    }

    void StartTerminalScreen(const FramebufferMode &Display)
    {
        const uint8_t *Glyphs = TerminalGlyphs();
        if (!Glyphs)
            Refuse("loader: the console font's glyphs are not 8x16 pixels, the terminal's cells");
        StartTerminal(Glyphs, Display.Present ? Display.Physical + DIRECT_MAP_OFFSET : 0);
    }

    void ClearTerminalScreen(const HandOff &Hand)
    {
        const FramebufferMode &Mode = Hand.Framebuffer;
        if (!Mode.Present || !Hand.Requests->Has(Request::Terminal) || Hand.Options->Withheld(Answer::Terminal))
            return;
        // Row by row, since Pitch may exceed the visible bytes: 1024 pixels at 32 bits clear 4096
        // bytes of each row, whatever the pitch.
        for (uint64_t Y = 0; Y < Mode.Height; Y++)
            FillBytes(At<uint8_t>(Mode.Physical + Y * Mode.Pitch), 0, Mode.Width * (Mode.BitsPerPixel / 8));
    }

    void EnterKernel(const KernelEntry &Where)
    {
        CopyBytes(At<void>(Where.Gdt), loader_gdt, GDT_PROTOCOL_SIZE);
        Hardware::MaskInterruptControllers();
        // Must precede the switch to the new tables: until the feature is on, bit 63 of an entry
        // is reserved and using one that sets it faults.
        if (Where.NoExecute)
            Hardware::EnableNoExecute();
        uint64_t StackTop = Where.Stack + KERNEL_STACK_SIZE - 8;
        *At<uint64_t>(StackTop) = 0; // the return address
        Gdtr = {uint16_t(GDT_PROTOCOL_SIZE - 1), Where.Gdt + DIRECT_MAP_OFFSET};
        // Three entries give 24 bytes and a limit of 23; zero falls back to the full size.
        uint64_t HandedSize = Where.HandedGdtEntries ? Where.HandedGdtEntries * sizeof(uint64_t) : GDT_PROTOCOL_SIZE;
        loader_enter_kernel(Where.EntryCr3, uint64_t(&Gdtr) + DIRECT_MAP_OFFSET, StackTop + DIRECT_MAP_OFFSET,
                            Where.Entry, uint16_t(HandedSize - 1), Where.Cr3);
    }
}
