// Fills the boot information record from the bootloader's responses.
#include "BootRecord.hpp"

#include "BootOptions.hpp"

#include <debug.hpp>

namespace
{
    // Framebuffers, modules and the RSDP arrive as direct-map addresses
    // (mod 2^64).
    void *ToPhysical(const void *DirectMapped, uint64_t DirectMap)
    {
        return reinterpret_cast<void *>(reinterpret_cast<uint64_t>(DirectMapped) - DirectMap);
    }

    // Cuts the text to fit, always terminated; a null text is empty.
    void CopyString(char *Field, size_t FieldSize, const char *Text)
    {
        size_t i = 0;
        if (Text)
            for (; i + 1 < FieldSize && Text[i] != '\0'; i++)
                Field[i] = Text[i];
        Field[i] = '\0';
    }

    template <size_t N>
    void CopyString(char (&Field)[N], const char *Text)
    {
        CopyString(Field, N, Text);
    }

    void Clear(BootInfo &Record)
    {
        unsigned char *Bytes = reinterpret_cast<unsigned char *>(&Record);
        for (size_t i = 0; i < sizeof(Record); i++)
            Bytes[i] = 0;
    }

    MemoryType TypeOf(uint64_t ProtocolType)
    {
        return ProtocolType <= LIMINE_MEMMAP_FRAMEBUFFER ? static_cast<MemoryType>(ProtocolType) : Unknown;
    }

    uint32_t FramebuffersTaken(const limine_framebuffer_response &Response)
    {
        return Response.framebuffer_count < MAX_FRAMEBUFFERS ? static_cast<uint32_t>(Response.framebuffer_count)
                                                            : MAX_FRAMEBUFFERS;
    }

    void CopyFramebuffers(const limine_framebuffer_response &Response, uint64_t DirectMap, BootInfo &Record)
    {
        Record.HandOff.Framebuffers = FramebuffersTaken(Response);
        for (uint32_t i = 0; i < Record.HandOff.Framebuffers; i++)
        {
            const limine_framebuffer &From = *Response.framebuffers[i];
            BootInfo::FramebufferInfo &To = Record.Framebuffer[i];
            To.BaseAddress = ToPhysical(From.address, DirectMap);
            To.Width = From.width;
            To.Height = From.height;
            To.Pitch = From.pitch;
            To.BitsPerPixel = From.bpp;
            To.MemoryModel = From.memory_model;
            To.RedMaskSize = From.red_mask_size;
            To.RedMaskShift = From.red_mask_shift;
            To.GreenMaskSize = From.green_mask_size;
            To.GreenMaskShift = From.green_mask_shift;
            To.BlueMaskSize = From.blue_mask_size;
            To.BlueMaskShift = From.blue_mask_shift;
            To.ExtendedDisplayIdentificationData = From.edid;
            To.EDIDSize = From.edid_size;
        }
    }

    // Their lines, from what BeginBootRecord copied: the log names them
    // once every check has passed, as it names the rest.
    void TakeFramebuffers(const limine_framebuffer_response &Response, const BootInfo &Record)
    {
        for (uint64_t i = 0; i < Response.framebuffer_count; i++)
        {
            if (i == MAX_FRAMEBUFFERS)
            {
                KLogPlain(DebugLevelWarning, "Too many framebuffers, skipping the rest...");
                break;
            }
            const BootInfo::FramebufferInfo &To = Record.Framebuffer[i];
            KLogPlain(DebugLevelDebug, "Framebuffer %d: %dx%d %d bpp", static_cast<int>(i), static_cast<int>(To.Width),
                    static_cast<int>(To.Height), To.BitsPerPixel);
            KLogPlain(DebugLevelDebug,
                    "More info:\nAddress: %p\nPitch: %ld\nMemoryModel: %d\nRedMaskSize: %d\nRedMaskShift: %d\n"
                    "GreenMaskSize: %d\nGreenMaskShift: %d\nBlueMaskSize: %d\nBlueMaskShift: %d\nEDID: %p\n"
                    "EDIDSize: %d",
                    To.BaseAddress, To.Pitch, To.MemoryModel, To.RedMaskSize, To.RedMaskShift, To.GreenMaskSize,
                    To.GreenMaskShift, To.BlueMaskSize, To.BlueMaskShift, To.ExtendedDisplayIdentificationData,
                    static_cast<int>(To.EDIDSize));
        }
    }

    void TakeMemoryMap(const limine_memmap_response &Response, BootInfo &Record)
    {
        uint64_t i = 0;
        for (; i < Response.entry_count; i++)
        {
            if (i == MAX_MEMORY_ENTRIES)
            {
                KLogPlain(DebugLevelWarning, "Too many memory entries, skipping the rest...");
                break;
            }
            const limine_memmap_entry &From = *Response.entries[i];
            BootInfo::MemoryInfo::MemoryEntryInfo &To = Record.Memory.Entry[i];
            To.BaseAddress = reinterpret_cast<void *>(From.base);
            To.Length = From.length;
            To.Type = TypeOf(From.type);
            Record.Memory.Size += From.length;
        }
        Record.Memory.Entries = i;
    }

    void TakeModules(const limine_module_response &Response, uint64_t DirectMap, BootInfo &Record)
    {
        for (uint64_t i = 0; i < Response.module_count; i++)
        {
            if (i == MAX_MODULES)
            {
                KLogPlain(DebugLevelWarning, "Too many modules, skipping the rest...");
                break;
            }
            const limine_file &From = *Response.modules[i];
            BootInfo::ModuleInfo &To = Record.Modules[i];
            To.Address = ToPhysical(From.address, DirectMap);
            CopyString(To.Path, From.path);
            CopyString(To.CommandLine, From.cmdline);
            To.Size = From.size;
            KLogPlain(DebugLevelDebug, "Module %d:\nAddress: %p\nPath: %s\nCommand Line: %s\nSize: %ld",
                    static_cast<int>(i), To.Address, To.Path, To.CommandLine, To.Size);
        }
    }

    void TakeRsdp(const limine_rsdp_response &Response, uint64_t DirectMap, BootInfo &Record)
    {
        Record.RSDP = static_cast<BootInfo::RSDPInfo *>(ToPhysical(Response.address, DirectMap));
        // The bytes are read through the address as handed over: that is the
        // one the bootloader's page tables are sure to map.
        const BootInfo::RSDPInfo *Mapped = static_cast<const BootInfo::RSDPInfo *>(Response.address);
        KLogPlain(DebugLevelTrace, "RSDP: %p(%p) [Signature: %.8s] [OEM: %.6s]", Response.address,
                static_cast<void *>(Record.RSDP), reinterpret_cast<const char *>(Mapped->Signature),
                reinterpret_cast<const char *>(Mapped->OEMID));
    }

    void TakeKernel(const limine_kernel_address_response &Address, const limine_file &File, BootInfo &Record)
    {
        Record.Kernel.PhysicalBase = reinterpret_cast<void *>(Address.physical_base);
        Record.Kernel.VirtualBase = reinterpret_cast<void *>(Address.virtual_base);
        CopyString(Record.Kernel.CommandLine, File.cmdline);
        Record.Kernel.Size = File.size;
        KLogPlain(DebugLevelTrace, "Kernel physical address: %p", Record.Kernel.PhysicalBase);
        KLogPlain(DebugLevelTrace, "Kernel virtual address: %p", Record.Kernel.VirtualBase);
    }
}

void BeginBootRecord(const ConsoleResponses &Responses, BootInfo &Record)
{
    Clear(Record);
    Record.HandOff.DirectMap = Responses.DirectMap;
    if (Responses.Framebuffer && Responses.Framebuffer->framebuffers)
        CopyFramebuffers(*Responses.Framebuffer, Responses.DirectMap, Record);
    // The terminal's place on the screen is not handed over, so a terminal
    // at all means the console must wait for it.
    Record.HandOff.Terminal = Responses.Terminal && Responses.Terminal->terminal_count;
    // Without the kernel file there is no command line: no option is set.
    // The options are read from the record's copy, as far as it keeps the
    // line: a line is never read past its field.
    const limine_file *File = Responses.KernelFile ? Responses.KernelFile->kernel_file : nullptr;
    if (File)
        CopyString(Record.Kernel.CommandLine, File->cmdline);
    Record.HandOff.Options = ReadBootOptions(Record.Kernel.CommandLine);
}

void BuildBootRecord(const BootResponses &Responses, BootInfo &Record)
{
    TakeFramebuffers(*Responses.Framebuffer, Record);
    TakeMemoryMap(*Responses.Memmap, Record);
    TakeModules(*Responses.Modules, Responses.DirectMap, Record);
    TakeRsdp(*Responses.Rsdp, Responses.DirectMap, Record);
    TakeKernel(*Responses.KernelAddress, *Responses.KernelFile->kernel_file, Record);
    if (Responses.BootloaderInfo)
    {
        CopyString(Record.Bootloader.Name, Responses.BootloaderInfo->name);
        CopyString(Record.Bootloader.Version, Responses.BootloaderInfo->version);
    }
}
