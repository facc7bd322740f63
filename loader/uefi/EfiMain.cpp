// The loader as a UEFI application: the firmware layer. It reads its files
// from the volume it was started from, takes the display from GOP and the
// RSDP from the configuration table, has the firmware allocate everything it
// hands over (top-down, as the firmware places loader data), builds the
// kernel's tables, leaves boot services with the final map, and enters the
// kernel the way the multiboot build does. UEFI identity-maps memory, so a
// physical address is its own pointer here.
#include "AddressSpace.hpp"
#include "FirmwareRefusal.hpp"
#include "GopModes.hpp"
#include "Hardware.hpp"
#include "Launch.hpp"
#include "LoaderConfig.hpp"
#include "MemoryPlan.hpp"
#include "RefusalScreen.hpp"
#include "Responses.hpp"
#include "TerminalWrite.hpp"
#include "UefiFiles.hpp"
#include "Series.hpp"
#include "UefiMap.hpp"
#include "UefiPlacement.hpp"
#include <boot/protocols/limine.hpp>
#include <efi.h>

extern "C"
{
    EFI_STATUS efi_main(EFI_HANDLE Image, EFI_SYSTEM_TABLE *System);
}

using namespace Loader;

namespace
{
    constexpr uint64_t RECLAIMABLE = LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
    constexpr uint64_t KERNEL = LIMINE_MEMMAP_KERNEL_AND_MODULES;
    constexpr uint64_t PAGE = EFI_PAGE_SIZE;

    // Every response but the memory map's, in one arena of the low block.
    constexpr uint64_t RESPONSE_ARENA_SIZE = 256 * 1024;

    constexpr int MAX_GIVEN_MODULES = MAX_CONFIG_FILES;
    // The modules and the kernel.
    constexpr int MAX_ALLOCATIONS = MAX_GIVEN_MODULES + 1;
    // What a Limine 4.x bootloader keeps of its own under OVMF beyond what
    // this loader allocates by name (its image, its terminal's buffers, its
    // working data). Our own image counts towards it; the terminal's part
    // follows the framebuffer.
    constexpr uint64_t UEFI_BOOTLOADER_WORKING_MEMORY = SERIES4_UEFI.WorkingMemory;

    EFI_BOOT_SERVICES *Boot;
    EFI_HANDLE ImageHandle;

    // What the firmware allocated for the kernel and modules (type 6): the
    // rest of its loader data is bootloader-reclaimable as it stands.
    Placed Allocations[MAX_ALLOCATIONS];
    int AllocationCount;

    VideoMode VideoModes[MAX_VIDEO_MODES];

    char Config[MAX_LOADER_CONFIG_SIZE + 1]; // and a NUL
    uint8_t FirmwareMap[64 * 1024];

    // The map the tables are built from (before leaving boot services), and
    // the one handed over (after).
    constinit MemoryMapBuilder TablesMap, Map;
    constinit LoaderOptions Options{};
    constinit KernelLayout Kernel{};
    constinit FoundRequests Requests{};
    constinit BootModule Modules[MAX_GIVEN_MODULES]{};

    [[noreturn]] void RefuseStatus(const char *What, EFI_STATUS Status)
    {
        Message M;
        M.Add("loader: ").Add(What).Add(" failed (UEFI status ").AddHex(Status).Add(")");
        Hardware::Refuse(M);
    }

    void ReadFirmwareMap(UINTN &Size, UINTN &Key, UINTN &DescriptorSize);

    // Calls Visit with each descriptor of the firmware's map as it stands.
    template <typename F>
    void ForEachFirmwareDescriptor(F Visit)
    {
        UINTN Size, Key, DescriptorSize;
        ReadFirmwareMap(Size, Key, DescriptorSize);
        ForEachDescriptor(FirmwareMap, Size, DescriptorSize, Visit);
    }

    // The top of the highest free firmware range that holds Pages, in all of
    // memory; 0 when none does.
    uint64_t HighestFree(uint64_t Pages)
    {
        uint64_t Best = 0;
        ForEachFirmwareDescriptor([&](const EFI_MEMORY_DESCRIPTOR &D) {
            if (D.Type == EfiConventionalMemory && D.NumberOfPages >= Pages &&
                D.PhysicalStart + (D.NumberOfPages - Pages) * PAGE > Best)
                Best = D.PhysicalStart + (D.NumberOfPages - Pages) * PAGE;
        });
        return Best;
    }

    // Pages of loader data from the firmware at Address (or, for
    // AllocateMaxAddress, top-down below it); 0 when the firmware has none.
    uint64_t Take(EFI_ALLOCATE_TYPE How, EFI_PHYSICAL_ADDRESS Address, uint64_t Pages, uint64_t Type)
    {
        if (Type == KERNEL && AllocationCount == MAX_ALLOCATIONS)
            Refuse("loader: too many allocations");
        if (Boot->AllocatePages(How, EfiLoaderData, Pages, &Address) != EFI_SUCCESS)
            return 0;
        RecordAllocation(Address, Pages);
        if (Type == KERNEL)
            Allocations[AllocationCount++] = {Address, Pages * PAGE};
        return Address;
    }

    // An empty file still gets a page, and so an address.
    uint64_t PagesFor(uint64_t Size) { return Size ? (Size + PAGE - 1) / PAGE : 1; }

    // Size bytes of loader data from the firmware, top-down as its allocator
    // places it below 4 GiB, or (Anywhere) at the top of all memory, where
    // a Limine 4.x bootloader loads modules; 0 when the firmware has none.
    uint64_t Allocate(uint64_t Size, uint64_t Type, bool Anywhere = false)
    {
        uint64_t Pages = PagesFor(Size);
        if (!Anywhere)
            return Take(AllocateMaxAddress, 0xFFFFFFFF, Pages, Type);
        uint64_t Address = HighestFree(Pages);
        return Address ? Take(AllocateAddress, Address, Pages, Type) : 0;
    }

    [[noreturn]] void RefuseOutOfMemory(const char *What, uint64_t Size)
    {
        Message M;
        M.Add("loader: out of memory for ").Add(What).Add(" (").AddDecimal(Size >> 10).Add(" KiB)");
        Hardware::Refuse(M);
    }

    uint64_t AllocateOrRefuse(uint64_t Size, uint64_t Type, const char *What, bool Anywhere = false)
    {
        uint64_t Address = Allocate(Size, Type, Anywhere);
        if (!Address)
            RefuseOutOfMemory(What, Size);
        return Address;
    }

    struct LowBlock
    {
        uint64_t Base, Responses, Stack, KernelFile;
    };

    // Where a Limine 4.x bootloader has its pages and the firmware's map
    // says they are free: anywhere else the kernel would meet another map.
    void TakeAtOrRefuse(const UefiRange &At, uint64_t Type, const char *What)
    {
        if (Take(AllocateAddress, At.Base, At.Size / PAGE, Type))
            return;
        Message M;
        M.Add("loader: the firmware's memory at ").AddHex(At.Base).Add(" is not free for ").Add(What).Add(" (")
            .AddDecimal(At.Size >> 10).Add(" KiB), where a Limine 4.x bootloader places it");
        Hardware::Refuse(M);
    }

    // The layout for a kernel of KernelSpan bytes, measured from RAM alone.
    struct WorkingMemory
    {
        uint64_t Bytes, Terminal;
    };

    // Where the next page table goes: right below the last one.
    uint64_t NextTablePage;

    // The firmware's free memory as the loader found it, before any
    // allocation of its own.
    FirmwareFree StartingFree;

    UefiLowPlan PlanLowMemory(uint64_t FileSize, uint64_t KernelSpan, WorkingMemory Working)
    {
        UefiLowPlan Plan = PlanUefiLowMemory(UefiBlockEnd(StartingFree.Below4G), StartingFree.AboveLargestRun, FileSize,
                                             KernelSpan, RESPONSE_ARENA_SIZE + KERNEL_STACK_SIZE, Working.Bytes,
                                             Working.Terminal);
        // The whole layout, as the kernel's size is known only once its file is read.
        if (!Plan.Fits)
            RefuseOutOfMemory("the kernel file, the kernel and the bootloader's working memory",
                              UEFI_BLOCK_BELOW_FREE + Plan.Block.Size + Plan.Kernel.Size + Plan.BelowKernel.Size);
        return Plan;
    }

    // The block, before the kernel's size is known: the file at its foot,
    // then the responses and the stack.
    LowBlock AllocateLowBlock(uint64_t FileSize, WorkingMemory Working)
    {
        UefiLowPlan Plan = PlanLowMemory(FileSize, PAGE, Working);
        TakeAtOrRefuse(Plan.Block, RECLAIMABLE, "the kernel file and the bootloader's working memory");
        uint64_t Responses = Plan.Block.Base + PagesFor(FileSize) * PAGE;
        return {Plan.Block.Base, Responses, Responses + RESPONSE_ARENA_SIZE, Plan.Block.Base};
    }

    // The kernel right below the block, and the rest of the layout.
    uint64_t AllocateKernel(uint64_t FileSize, uint64_t Span, WorkingMemory Working)
    {
        UefiLowPlan Plan = PlanLowMemory(FileSize, Span, Working);
        TakeAtOrRefuse(Plan.Kernel, KERNEL, "the kernel");
        TakeAtOrRefuse(Plan.BelowKernel, RECLAIMABLE, "the bootloader's working memory");
        TakeAtOrRefuse(Plan.Piece, RECLAIMABLE, "the bootloader's working memory");
        if (Plan.Rest)
            AllocateOrRefuse(Plan.Rest, RECLAIMABLE, "the bootloader's working memory");
        NextTablePage = Plan.BelowKernel.Base;
        return Plan.Kernel.Base;
    }

    // The end of the highest RAM under 4 GiB the firmware describes: its
    // I/O windows, reserved entries of the map as they are, are no RAM.
    uint64_t TopOfLowMemory()
    {
        uint64_t Top = 0;
        ForEachFirmwareDescriptor([&](const EFI_MEMORY_DESCRIPTOR &D) {
            uint64_t End = D.PhysicalStart + D.NumberOfPages * PAGE;
            if (D.Type != EfiMemoryMappedIO && D.Type != EfiMemoryMappedIOPortSpace && End <= (4ull << 30) && End > Top)
                Top = End;
        });
        return Top;
    }

    // Size bytes that end Gap below the top of RAM under 4 GiB, where the
    // series stood in for keeps them, when that memory is free; else
    // top-down.
    uint64_t AllocateBelowTop(uint64_t Size, uint64_t Gap, const char *What)
    {
        uint64_t Top = TopOfLowMemory();
        EFI_PHYSICAL_ADDRESS Base = Top > Gap + Size ? Top - Gap - Size : 0;
        if (Base && Take(AllocateAddress, Base, Size / PAGE, RECLAIMABLE))
            return Base;
        return AllocateOrRefuse(Size, RECLAIMABLE, What);
    }

    // A later series reads the kernel file into a block of its own
    // (Series.cpp), with the rest of its working memory right below it; its
    // kernel and page tables come top-down from the firmware.
    LowBlock AllocateLaterSeriesBlock(uint64_t FileSize, uint64_t Working, const SeriesFacts &Series)
    {
        uint64_t FileBlock = PagesFor(FileSize) * PAGE + Series.UefiFileExtra;
        uint64_t Rest = RESPONSE_ARENA_SIZE + KERNEL_STACK_SIZE + AlignUp(Working, PAGE);
        uint64_t File = AllocateBelowTop(FileBlock, Series.UefiFileGap, "the kernel file");
        uint64_t Base = AllocateBelowTop(Rest, Series.UefiFileGap + FileBlock, "the bootloader's working memory");
        return {Base, Base, Base + RESPONSE_ARENA_SIZE, File};
    }

    // The page tables grow down from below the kernel's pages, as a Limine
    // 4.x bootloader's do: with 1 GiB pages its framebuffer's GiB in small
    // pages is 4 MiB of tables there. 0 when the page below is not free.
    // A later series' come top-down from the firmware.
    uint64_t AllocatePageTable(void *)
    {
        if (!NextTablePage)
        {
            uint64_t Page = Allocate(PAGE, RECLAIMABLE);
            if (Page)
                FillBytes(At<void>(Page), 0, PAGE);
            return Page;
        }
        if (NextTablePage <= PAGE || !Take(AllocateAddress, NextTablePage - PAGE, 1, RECLAIMABLE))
            return 0;
        NextTablePage -= PAGE;
        FillBytes(At<void>(NextTablePage), 0, PAGE);
        return NextTablePage;
    }

    // GetMemoryMap into FirmwareMap; refused when it does not fit.
    void ReadFirmwareMap(UINTN &Size, UINTN &Key, UINTN &DescriptorSize)
    {
        Size = sizeof(FirmwareMap);
        UINT32 Version;
        EFI_STATUS Status = Boot->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(FirmwareMap), &Key,
                                               &DescriptorSize, &Version);
        if (Status != EFI_SUCCESS)
            RefuseStatus("GetMemoryMap", Status);
    }

    bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return SameBytes(&A, &B, sizeof(EFI_GUID)); }

    uint64_t LocateRsdp(EFI_SYSTEM_TABLE *System)
    {
        EFI_GUID Acpi20 = ACPI_20_TABLE_GUID, Acpi10 = ACPI_TABLE_GUID;
        uint64_t Found = 0;
        for (UINTN i = 0; i < System->NumberOfTableEntries; i++)
        {
            const EFI_CONFIGURATION_TABLE &T = System->ConfigurationTable[i];
            if (SameGuid(T.VendorGuid, Acpi20))
                return uint64_t(T.VendorTable);
            if (SameGuid(T.VendorGuid, Acpi10))
                Found = uint64_t(T.VendorTable);
        }
        return Found;
    }

    // Every mode GOP offers that the kernel could draw on, in GOP's order
    // (QueryMode for each number), as a Limine 4.x bootloader lists them.
    uint64_t ListGopModes(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop)
    {
        uint64_t Stored = 0;
        for (UINT32 Number = 0; Number < Gop->Mode->MaxMode && Stored < MAX_VIDEO_MODES; Number++)
        {
            UINTN Size = 0;
            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
            if (Gop->QueryMode(Gop, Number, &Size, &Info) != EFI_SUCCESS || !Info)
                continue;
            // A shorter record than the one we read is not one.
            if (Size >= sizeof(*Info) && VideoModeFromGop(*Info, VideoModes[Stored]))
                Stored++;
            Boot->FreePool(Info);
        }
        return Stored;
    }

    // The mode GOP is in: the firmware starts the display in its preferred
    // mode, as a Limine 4.x bootloader leaves it.
    FramebufferMode TakeFramebuffer()
    {
        FramebufferMode Mode{};
        EFI_GUID GopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
        EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
        if (Boot->LocateProtocol(&GopGuid, nullptr, reinterpret_cast<void **>(&Gop)) != EFI_SUCCESS || !Gop ||
            !Gop->Mode || !Gop->Mode->Info)
            return Mode;
        Mode = FramebufferFromGop(*Gop->Mode->Info, Gop->Mode->FrameBufferBase);
        if (!Mode.Present)
            return Mode;
        Mode.Modes = VideoModes;
        Mode.ModeCount = ListGopModes(Gop);
        return Mode;
    }

    // The map in FirmwareMap (Size bytes) as the protocol's, with the
    // framebuffer, which the firmware lists as I/O, as reserved RAM or not
    // at all.
    void ReadMap(UINTN Size, UINTN DescriptorSize, const FramebufferMode &Framebuffer, MemoryMapBuilder &Into)
    {
        uint64_t Bytes = Framebuffer.Present ? Framebuffer.Pitch * Framebuffer.Height : 0;
        if (!ReadUefiMap(FirmwareMap, Size, DescriptorSize, Into, Framebuffer.Physical, Bytes))
        {
            Message Line;
            DescribeUnreadMap(Into, Line);
            Hardware::Refuse(Line);
        }
    }

    // Leaves boot services with the final map in FirmwareMap. The map may
    // change once between reading it and leaving (the firmware's own
    // events), so a stale key earns one more reading.
    void ExitBootServices(UINTN &Size, UINTN &DescriptorSize, const FramebufferMode &Framebuffer)
    {
        // A failed attempt may already have stopped the firmware's services.
        StopReturningToFirmware();
        ShowRefusalsOnFramebuffer(Framebuffer, Options.HasTermMargin ? Options.TermMargin : 0);
        for (int Tries = 0;; Tries++)
        {
            UINTN Key;
            ReadFirmwareMap(Size, Key, DescriptorSize);
            EFI_STATUS Status = Boot->ExitBootServices(ImageHandle, Key);
            if (Status == EFI_SUCCESS)
                return;
            if (Tries == 2)
                RefuseStatus("ExitBootServices", Status);
        }
    }
}

EFI_STATUS efi_main(EFI_HANDLE Image, EFI_SYSTEM_TABLE *System)
{
    ImageHandle = Image;
    Boot = System->BootServices;
    ReturnToFirmwareOnRefusal(System, Image);
    // The firmware's five-minute watchdog would reset a kernel that runs long.
    Boot->SetWatchdogTimer(0, 0, 0, nullptr);

    {
        UINTN Size, Key, DescriptorSize;
        ReadFirmwareMap(Size, Key, DescriptorSize);
        StartingFree = MeasureFreeMemory(FirmwareMap, Size, DescriptorSize);
    }
    UefiVolume Volume;
    if (!Volume.Open(Boot, Image))
        Refuse("loader: the volume the loader was started from cannot be read");
    uint64_t ConfigSize = 0;
    Message Error;
    if (!Volume.SizeOf(Text::Of(LOADER_CONFIG_FILE), ConfigSize))
        Refuse("loader: no /loader.txt on the loader's volume");
    if (!CheckLoaderConfigSize(ConfigSize, Error))
        Hardware::Refuse(Error);
    if (!Volume.ReadInto(LOADER_CONFIG_FILE, Config, ConfigSize, ConfigSize))
        Refuse("loader: /loader.txt on the loader's volume cannot be read");
    Config[ConfigSize] = 0;
    LoaderConfig Setup;
    if (!ParseLoaderConfig(Text{Config, ConfigSize}, Setup, Error))
        Hardware::Refuse(Error);

    SplitCommandLine Line = SplitLoaderCommandLine(Setup.CommandLine, false);
    bool Parsed = ParseLoaderOptions(Line.Options, Options, Error);
    // The words before a bad one count for its refusal too.
    if (Options.HasRefusalWait)
        SetRefusalWait(Options.RefusalWait);
    if (!Parsed || !CheckLoaderConfigNamesKernel(Setup, Error))
        Hardware::Refuse(Error);
    // The loader leaves GOP in the mode the firmware chose, and OVMF's are
    // all 32-bit: there is no mode of another format to set.
    if (Options.Format != PixelFormat::Firmware)
        Refuse("loader: fb-format= needs the BIOS display; under UEFI the firmware's pixel format is kept");
    CheckKernelGiven(Setup.FileCount);

    // The kernel file is the loader's own memory; modules are the kernel's.
    uint64_t Loaded[MAX_GIVEN_MODULES], Sizes[MAX_GIVEN_MODULES];
    LowBlock Block{};
    // The display first: the working memory follows its terminal.
    FramebufferMode Framebuffer = TakeFramebuffer();
    uint64_t Terminal = UefiTerminalMemory(Framebuffer.Present ? Framebuffer.Pitch * Framebuffer.Height : 0);
    uint64_t Kept = UEFI_BOOTLOADER_WORKING_MEMORY - UEFI_RECORDED_TERMINAL + Terminal;
    uint64_t OwnImage = AlignUp(Volume.ImageSize(), PAGE);
    WorkingMemory Working{Kept > OwnImage ? Kept - OwnImage : 0, Terminal};
    Text KernelFileName;
    for (int i = 0; i < Setup.FileCount; i++)
    {
        ModuleString Parsed = ParseModuleString(Setup.Files[i]);
        auto Unreadable = [&] {
            Message M;
            M.Add("loader: cannot read ").Add(Parsed.File).Add(" from the loader's volume");
            Hardware::Refuse(M);
        };
        uint64_t Size;
        if (!Volume.SizeOf(Parsed.File, Size))
            Unreadable();
        if (i)
            Loaded[i] = AllocateOrRefuse(Size, KERNEL, "a module", true);
        else
        {
            const SeriesFacts &Series = SeriesOf(Options.Series);
            if (Series.UefiFileGap)
                Block = AllocateLaterSeriesBlock(
                    Size, Working.Bytes > Series.UefiKeepsLess ? Working.Bytes - Series.UefiKeepsLess : 0, Series);
            else
                Block = AllocateLowBlock(Size, Working);
            Loaded[i] = Block.KernelFile;
        }
        Sizes[i] = Size;
        uint64_t Read;
        if (!Volume.ReadInto(Parsed.File, At<void>(Loaded[i]), Size, Read) || Read != Size)
            Unreadable();
        if (i)
            Modules[i - 1] = {Loaded[i], Size, Parsed.File, Parsed.Cmdline};
        else
            KernelFileName = Parsed.File;
    }
    Volume.CloseFiles();

    const uint8_t *KernelFile = At<const uint8_t>(Loaded[0]);
    CheckKernel(KernelFile, Sizes[0], Kernel);
    CheckModulesToRepeat(Options, Setup.FileCount);

    uint64_t KernelPhysical = SeriesOf(Options.Series).UefiFileGap
                                  ? AllocateOrRefuse(Kernel.Span(), KERNEL, "the kernel")
                                  : AllocateKernel(Sizes[0], Kernel.Span(), Working);
    LoadedKernel InPlace = PlaceKernel(Kernel, KernelFile, KernelPhysical, Options, Requests);

    uint64_t Gdt = AllocateOrRefuse(PAGE, RECLAIMABLE, "the GDT");
    // So that the kernel gets no more free memory than from the series.
    if (!InPlace.Rules.Identity)
        AllocateOrRefuse(SeriesOf(Options.Series).UefiKeepsWithoutIdentity, RECLAIMABLE, "the bootloader's working memory");

    HandOff Hand{};
    Hand.Options = &Options;
    Hand.Image = InPlace.Image;
    Hand.Requests = &Requests;
    Hand.KernelCmdline = Line.Kernel;
    Hand.KernelFile = {Loaded[0], Sizes[0], KernelFileName, Line.Kernel};
    Hand.Modules = Modules;
    Hand.ModuleCount = Setup.FileCount - 1;
    Hand.Framebuffer = Framebuffer;
    Hand.RsdpPhysical = LocateRsdp(System);
    Hand.KernelPhysical = KernelPhysical;
    Hand.KernelVirtual = Kernel.VirtualBase;
    // The terminal's code stays in the loader's image, which the map keeps
    // as bootloader-reclaimable.
    StartTerminalScreen(Hand.Framebuffer);
    Hand.TerminalWrite = uint64_t(&loader_terminal_write);

    Arena Memory(At<void>(Block.Responses), Block.Responses, RESPONSE_ARENA_SIZE);
    if (!AnswerRequests(Hand, Memory, Error))
        Hardware::Refuse(Error);
    ClearTerminalScreen(Hand);

    // The tables cover the regions of the map as it stands; leaving boot
    // services frees memory but moves no region's bounds.
    UINTN Size, Key, DescriptorSize;
    ReadFirmwareMap(Size, Key, DescriptorSize);
    ReadMap(Size, DescriptorSize, Hand.Framebuffer, TablesMap);
    KernelTables Tables = BuildKernelTables(&AllocatePageTable, TablesMap, Kernel, KernelPhysical, InPlace.Rules);

    ExitBootServices(Size, DescriptorSize, Hand.Framebuffer);
    // The framebuffer, claimed first, is I/O memory, none of which the
    // firmware allocates: no page is both it and an allocation.
    ReadMap(Size, DescriptorSize, Hand.Framebuffer, Map);
    for (int i = 0; i < AllocationCount; i++)
        Map.Retype(Allocations[i].Base, Allocations[i].Size, RECLAIMABLE, KERNEL);
    if (!AnswerMemmap(Hand, Memory, Map, Error))
        Hardware::Refuse(Error);

    EnterKernel({Tables.Root, Tables.EntryRoot, Gdt, Block.Stack, InPlace.Entry, Tables.NoExecute, HandedGdtEntries(Options)});
}
