// The loader's run, from the multiboot hand-off to the jump into the kernel.
// It runs identity-mapped in the first 4 GiB (the trampoline's tables), so a
// physical address below 4 GiB is its own pointer here.
#include "AddressSpace.hpp"
#include "BaseRevision.hpp"
#include "Edid.hpp"
#include "ElfCheck.hpp"
#include "Hardware.hpp"
#include "Launch.hpp"
#include "MemoryMap.hpp"
#include "MemoryPlan.hpp"
#include "Multiboot.hpp"
#include "Options.hpp"
#include "RefusalScreen.hpp"
#include "RequestScan.hpp"
#include "Responses.hpp"
#include "Rsdp.hpp"
#include "TerminalWrite.hpp"
#include <boot/protocols/limine.hpp>

extern "C"
{
    extern const uint8_t _loader_start[], _loader_end[];
    extern uint64_t boot_pdpt[512]; // Entry.S: the identity map's GiBs
    [[noreturn]] void loader_main(uint32_t Magic, uint32_t InformationAddress);
}

using namespace Loader;

namespace
{
    // Without a display's preferred mode, the mode every VGA can show.
    constexpr DisplayMode FALLBACK_MODE = {1024, 768};

    // The plan has a place for each module given.
    constexpr int MAX_GIVEN_MODULES = MAX_PLANNED_MODULES;
    constexpr uint64_t MAX_STRING = 1024;

    // Everything read from the multiboot record is copied here first, so the
    // record's memory is free to reuse.
    char CommandLine[4096];
    struct GivenModule
    {
        uint64_t Start, Size;
        char String[MAX_STRING];
    } Given[MAX_GIVEN_MODULES];
    int GivenCount;
    uint8_t FirmwareMap[8192];
    uint8_t Edid[EDID_SIZE];
    VideoMode VideoModes[MAX_VIDEO_MODES];
    uint32_t FirmwareMapLength;

    // Nothing runs static constructors here: these must be constant-initialised.
    constinit MemoryMapBuilder Map;
    constinit LoaderOptions Options{};
    constinit KernelLayout Kernel{};
    constinit FoundRequests Requests{};
    constinit BootModule Modules[MAX_GIVEN_MODULES]{};
    constinit Placed Loaded[MAX_GIVEN_MODULES]{};

    // Copies a NUL-terminated string of the multiboot record; a string that
    // does not fit is refused rather than cut, as a cut option or path would
    // silently change what the loader does.
    void CopyString(uint32_t Physical, char *Out, uint64_t Room, const char *What)
    {
        uint64_t i = 0;
        if (Physical)
            for (const char *From = At<const char>(Physical); From[i]; i++)
            {
                if (i + 1 == Room)
                {
                    Message M;
                    M.Add("loader: ").Add(What).Add(" is longer than ").AddDecimal(Room - 1).Add(" characters");
                    Hardware::Refuse(M);
                }
                Out[i] = From[i];
            }
        Out[i] = 0;
    }

    void ReadMultiboot(uint32_t Magic, uint32_t InformationAddress)
    {
        if (Magic != MULTIBOOT_BOOT_MAGIC)
        {
            Message M;
            M.Add("loader: not started by a multiboot loader (magic ").AddHex(Magic).Add(")");
            Hardware::Refuse(M);
        }
        const auto *Info = At<const MultibootInfo>(InformationAddress);
        if (Info->Flags & MULTIBOOT_INFO_CMDLINE)
            CopyString(Info->Cmdline, CommandLine, sizeof(CommandLine), "the command line");
        if (Info->Flags & MULTIBOOT_INFO_MODULES)
        {
            if (Info->ModuleCount > MAX_GIVEN_MODULES)
            {
                Message M;
                M.Add("loader: more than ").AddDecimal(MAX_GIVEN_MODULES).Add(" modules given");
                Hardware::Refuse(M);
            }
            const auto *List = At<const MultibootModule>(Info->ModuleAddress);
            for (uint32_t i = 0; i < Info->ModuleCount; i++)
            {
                Message Error;
                if (!MultibootModuleSize(List[i], i, Given[i].Size, Error))
                    Hardware::Refuse(Error);
                Given[i].Start = List[i].Start;
                CopyString(List[i].String, Given[i].String, MAX_STRING, "a module's name and command line");
            }
            GivenCount = int(Info->ModuleCount);
        }
        if (!(Info->Flags & MULTIBOOT_INFO_MEMORY_MAP) || !Info->MemoryMapLength)
            Refuse("loader: the firmware gave no memory map");
        if (Info->MemoryMapLength > sizeof(FirmwareMap))
            Refuse("loader: the firmware's memory map is larger than 8 KiB");
        FirmwareMapLength = Info->MemoryMapLength;
        CopyBytes(FirmwareMap, At<const uint8_t>(Info->MemoryMapAddress), FirmwareMapLength);
    }

    uint64_t AllocatePageTable(void *)
    {
        uint64_t Page = AllocateLoaderPage(Map);
        if (Page)
            FillBytes(At<void>(Page), 0, SMALL_PAGE);
        return Page;
    }

    // Entry.S maps the first 4 GiB: a module placed above gets its GiBs
    // mapped too, with 2 MiB pages in tables of the loader's memory.
    void Reach(uint64_t Base, uint64_t Size)
    {
        for (uint64_t Gib = Base >> 30; Gib < AlignUp(Base + Size, HUGE_PAGE) >> 30; Gib++)
        {
            if (boot_pdpt[Gib] & PTE_PRESENT)
                continue;
            uint64_t Page = AllocatePageTable(nullptr);
            if (!Page)
                Refuse("loader: out of memory for the page tables");
            uint64_t *Directory = At<uint64_t>(Page);
            for (uint64_t i = 0; i < 512; i++)
                Directory[i] = ((Gib << 30) + i * LARGE_PAGE) | PTE_PRESENT | PTE_WRITABLE | PTE_LARGE;
            boot_pdpt[Gib] = Page | PTE_PRESENT | PTE_WRITABLE;
        }
    }

    void RefuseShortOfMemory(const MemoryPlan &Plan)
    {
        Message M;
        // Places are taken in order: the kernel file found room, the kernel none.
        if (Plan.KernelFile && !Plan.Kernel)
            M.Add("loader: kernel image of ").AddDecimal(Plan.MissingSize >> 10).Add(" KiB is larger than memory allows");
        else
            M.Add("loader: out of memory for ").Add(Plan.Missing).Add(" (").AddDecimal(Plan.MissingSize >> 10).Add(" KiB)");
        Hardware::Refuse(M);
    }

    uint64_t LocateRsdp()
    {
        uint16_t EbdaSegment = *At<volatile uint16_t>(0x40E);
        uint64_t Ebda = uint64_t(EbdaSegment) << 4;
        bool EbdaUsable = Ebda >= 0x400 && Ebda + EBDA_WINDOW_SIZE <= 0xA0000;
        return FindRsdp(EbdaUsable ? At<const uint8_t>(Ebda) : nullptr, Ebda, At<const uint8_t>(BIOS_AREA_BASE), BIOS_AREA_BASE);
    }

    bool Listed(const FramebufferMode &Mode)
    {
        for (uint64_t i = 0; i < Mode.ModeCount; i++)
        {
            const VideoMode &M = Mode.Modes[i];
            if (M.Width == Mode.Width && M.Height == Mode.Height && M.Pitch == Mode.Pitch && M.BitsPerPixel == Mode.BitsPerPixel &&
                M.RedSize == Mode.RedSize && M.RedShift == Mode.RedShift && M.GreenSize == Mode.GreenSize &&
                M.GreenShift == Mode.GreenShift && M.BlueSize == Mode.BlueSize && M.BlueShift == Mode.BlueShift)
                return true;
        }
        return false;
    }

    // The display's preferred mode, as its EDID says, at 32 bits per pixel
    // or in the format fb-format= asks for. QEMU's standard VGA offers the
    // EDID at the start of its MMIO window.
    FramebufferMode SetUpFramebuffer()
    {
        const PixelLayout Layout = LayoutOf(Options.Format);
        FramebufferMode Mode{};
        uint64_t Physical, Mmio;
        if (!Hardware::FindVga(Physical, Mmio))
            return Mode;
        DisplayMode Wanted = FALLBACK_MODE;
        bool HasEdid = false;
        if (Mmio)
        {
            const volatile uint8_t *Window = At<const volatile uint8_t>(Mmio);
            for (uint64_t i = 0; i < EDID_SIZE; i++)
                Edid[i] = Window[i];
            HasEdid = PreferredMode(Edid, Wanted);
        }
        if (!Hardware::SetVbeMode(Wanted.Width, Wanted.Height, Layout.BitsPerPixel))
        {
            Wanted = FALLBACK_MODE;
            if (!Hardware::SetVbeMode(Wanted.Width, Wanted.Height, Layout.BitsPerPixel))
            {
                // A format asked for and not set would be a test that
                // silently tries the default.
                if (Options.Format != PixelFormat::Firmware)
                    Refuse("loader: the display sets no mode of the format fb-format= names");
                return Mode;
            }
        }
        Mode.Present = true;
        Mode.Physical = Physical;
        Mode.Width = Wanted.Width;
        Mode.Height = Wanted.Height;
        SetPixelLayout(Mode, Layout);
        Mode.Pitch = uint64_t(Wanted.Width) * (Layout.BitsPerPixel / 8);
        Mode.EdidSize = HasEdid ? EDID_SIZE : 0;
        Mode.Modes = VideoModes;
        Mode.ModeCount = uint64_t(Hardware::ListVbeModes(VideoModes, MAX_VIDEO_MODES));
        // The firmware lists every direct-colour mode it offers (its palette
        // modes it lists too, but not as framebuffers): a format asked for
        // that the list lacks at this size is not a mode the firmware has.
        if (Options.Format != PixelFormat::Firmware && Layout.MemoryModel == LIMINE_FRAMEBUFFER_RGB && !Listed(Mode))
            Refuse("loader: the firmware lists no mode of the format fb-format= names at the display's size");
        return Mode;
    }
}

void loader_main(uint32_t Magic, uint32_t InformationAddress)
{
    ShowRefusalsInVgaText();
    ReadMultiboot(Magic, InformationAddress);

    // QEMU starts the command line with the loader's own file name.
    SplitCommandLine Line = SplitLoaderCommandLine(Text::Of(CommandLine), true);
    Message Error;
    if (!ParseLoaderOptions(Line.Options, Options, Error))
        Hardware::Refuse(Error);
    CheckKernelGiven(GivenCount);
    const GivenModule &KernelModule = Given[0];
    const uint8_t *KernelFile = At<const uint8_t>(KernelModule.Start);
    uint64_t KernelFileSize = KernelModule.Size;
    CheckKernel(KernelFile, KernelFileSize, Kernel);
    CheckModulesToRepeat(Options, GivenCount);

    if (!ReadMultibootMap(FirmwareMap, FirmwareMapLength, Map) || Map.Full())
    {
        DescribeUnreadMap(Map, Error);
        Hardware::Refuse(Error);
    }
    // A map whose only memory is page 0, or less than a page, is none.
    if (!Map.Normalize())
        Refuse("loader: the firmware's memory map is empty");
    Hardware::InstallRealMode();
    FramebufferMode Framebuffer = SetUpFramebuffer();
    if (Framebuffer.Present)
        ShowRefusalsOnFramebuffer(Framebuffer, Options.HasTermMargin ? Options.TermMargin : 0);
    for (int i = 0; i < GivenCount; i++)
        Loaded[i] = {Given[i].Start, Given[i].Size};
    MemoryNeeds Needs{{uint64_t(_loader_start), uint64_t(_loader_end - _loader_start)}, Loaded, GivenCount,
                      {Framebuffer.Physical, Framebuffer.Present ? Framebuffer.Pitch * Framebuffer.Height : 0},
                      Kernel.Span(), uint64_t(loader_terminal_end - loader_terminal_start)};
    // The series lays out memory by the revision the kernel will be booted under.
    const SeriesFacts &Series = SeriesOf(Options.Series);
    Needs.Layout = Series.Bios;
    Needs.Revision = BaseRevisionOf(KernelFile, KernelFileSize, Series);
    MemoryPlan Plan = PlanMemory(Map, Needs);
    if (Plan.Missing)
        RefuseShortOfMemory(Plan);

    // The kernel file lives in the loader's memory from here on, as a
    // bootloader reads it into its own; the modules move to their places.
    CopyBytes(At<void>(Plan.KernelFile), KernelFile, KernelFileSize);
    for (int i = 1; i < GivenCount; i++)
    {
        Reach(Plan.Modules[i - 1], Loaded[i].Size);
        CopyBytes(At<void>(Plan.Modules[i - 1]), At<const uint8_t>(Loaded[i].Base), Loaded[i].Size);
    }
    ReleaseFirstCopies(Map, Needs);
    KernelFile = At<const uint8_t>(Plan.KernelFile);
    // The terminal's code outlives the loader's image.
    StartTerminalScreen(Framebuffer);
    CopyBytes(At<void>(Plan.TerminalCode), loader_terminal_start, Needs.TerminalSize);

    if (Framebuffer.EdidSize)
    {
        CopyBytes(At<void>(Plan.Edid), Edid, EDID_SIZE);
        Framebuffer.EdidPhysical = Plan.Edid;
    }

    uint64_t KernelPhysical = Plan.Kernel;
    LoadedKernel InPlace = PlaceKernel(Kernel, KernelFile, KernelPhysical, Options, Requests);

    for (int i = 1; i < GivenCount; i++)
    {
        ModuleString Parsed = ParseModuleString(Text::Of(Given[i].String));
        Modules[i - 1] = {Plan.Modules[i - 1], Loaded[i].Size, Parsed.File, Parsed.Cmdline};
    }
    HandOff Hand{};
    Hand.Options = &Options;
    Hand.Image = InPlace.Image;
    Hand.Requests = &Requests;
    Hand.KernelCmdline = Line.Kernel;
    Hand.KernelFile = {Plan.KernelFile, KernelFileSize, ParseModuleString(Text::Of(KernelModule.String)).File, Line.Kernel};
    Hand.Modules = Modules;
    Hand.ModuleCount = GivenCount - 1;
    Hand.Framebuffer = Framebuffer;
    Hand.RsdpPhysical = LocateRsdp();
    Hand.KernelPhysical = KernelPhysical;
    Hand.KernelVirtual = Kernel.VirtualBase;
    Hand.TerminalWrite = Plan.TerminalCode + uint64_t(reinterpret_cast<const uint8_t *>(&loader_terminal_write) - loader_terminal_start);
    Hand.TextModeTerminal = true;

    Arena Responses(At<void>(Plan.EarlyResponses), Plan.EarlyResponses, EARLY_RESPONSES_SIZE);
    Arena Display(At<void>(Plan.LateResponses), Plan.LateResponses, LATE_RESPONSES_SIZE);
    if (!AnswerRequests(Hand, Responses, Display, Error))
        Hardware::Refuse(Error);
    ClearTerminalScreen(Hand);

    KernelTables Tables = BuildKernelTables(&AllocatePageTable, Map, Kernel, KernelPhysical, InPlace.Rules);

    // Last, so that the map shows every allocation above.
    uint64_t StorageSize;
    uint64_t Storage = AllocateMemmapStorage(Map, Options, StorageSize);
    if (!Storage)
        Refuse("loader: out of memory for the memory map");
    SealTopBlock(Map, Plan);
    ReleaseLoaderImage(Map, Needs);
    Arena MapStorage(At<void>(Storage), Storage, StorageSize);
    if (!AnswerMemmap(Hand, MapStorage, Map, Error))
        Hardware::Refuse(Error);

    EnterKernel({Tables.Root, Tables.EntryRoot, Plan.Gdt, Plan.Stack, InPlace.Entry, Tables.NoExecute, HandedGdtEntries(Options)});
}
