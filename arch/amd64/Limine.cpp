// The hand-off from a Limine-protocol bootloader: the requests the image
// carries, the checks of what came back, and the call into the kernel.
#include <boot/binfo.hpp>
#include <boot/protocols/limine.hpp>
#include <cpu.hpp>
#include <debug.hpp>
#include <io.hpp>
#include <kernel.hpp>
#include <memory.hpp>
#include <stackguard.hpp>
#include <types.hpp>

#include "BootRecord.hpp"
#include "ConsoleHandOff.hpp"
#include "DescriptorTables.hpp"
#include "PagePresence.hpp"

EXTERNC [[noreturn]] void init_limine();

// The bootloader finds these by their identifiers in the loaded image and
// fills in the responses before entry; no code writes them, so they are
// volatile (never assumed to keep their initial null) and kept explicitly.
// no_reorder holds them in this order in the section.
#define BOOT_REQUEST __attribute__((used, no_reorder, section(".requests"))) static volatile

BOOT_REQUEST limine_entry_point_request EntryPointRequest = {
    .id = LIMINE_ENTRY_POINT_REQUEST, .revision = 0, .response = nullptr, .entry = limine_entry};
BOOT_REQUEST limine_bootloader_info_request BootloaderInfoRequest = {
    .id = LIMINE_BOOTLOADER_INFO_REQUEST, .revision = 0, .response = nullptr};
BOOT_REQUEST limine_terminal_request TerminalRequest = {
    .id = LIMINE_TERMINAL_REQUEST, .revision = 0, .response = nullptr, .callback = nullptr};
BOOT_REQUEST limine_framebuffer_request FramebufferRequest = {
    .id = LIMINE_FRAMEBUFFER_REQUEST, .revision = 0, .response = nullptr};
BOOT_REQUEST limine_memmap_request MemmapRequest = {.id = LIMINE_MEMMAP_REQUEST, .revision = 0, .response = nullptr};
BOOT_REQUEST limine_kernel_address_request KernelAddressRequest = {
    .id = LIMINE_KERNEL_ADDRESS_REQUEST, .revision = 0, .response = nullptr};
BOOT_REQUEST limine_rsdp_request RsdpRequest = {.id = LIMINE_RSDP_REQUEST, .revision = 0, .response = nullptr};
BOOT_REQUEST limine_kernel_file_request KernelFileRequest = {
    .id = LIMINE_KERNEL_FILE_REQUEST, .revision = 0, .response = nullptr};
BOOT_REQUEST limine_module_request ModuleRequest = {.id = LIMINE_MODULE_REQUEST, .revision = 0, .response = nullptr};
BOOT_REQUEST limine_hhdm_request HhdmRequest = {.id = LIMINE_HHDM_REQUEST, .revision = 0, .response = nullptr};

#undef BOOT_REQUEST

// Asks for base revision 2; a bootloader that grants it zeroes the third
// word. Writable data, as the bootloader writes it.
__attribute__((used, aligned(8))) static volatile limine_base_revision BaseRevision = {
    .id = {LIMINE_BASE_REVISION_MAGIC_0, LIMINE_BASE_REVISION_MAGIC_1}, .revision = 2};

namespace
{
    // The texts go out without their terminators.
    constexpr char PleaseWait[] = "Please wait... ";
    static_assert(sizeof(PleaseWait) - 1 == 15);

    // Null when there is none: the later series hand over no terminal.
    void TerminalWrite(limine_terminal_response *Terminal, const char *Text, uint64_t Length)
    {
        if (Terminal)
            Terminal->write(Terminal->terminals[0], Text, Length);
    }

    // Shows the short text of a failed check on the terminal, if any (the
    // Error line is on the screen already), and stops.
    template <size_t N>
    [[noreturn]] void Refuse(limine_terminal_response *Terminal, const char (&Text)[N])
    {
        TerminalWrite(Terminal, Text, N - 1);
        CPU::HaltForever();
    }
}

EXTERNC [[noreturn]] void init_limine()
{
    // First of all: every function called from here on compares its canary.
    stack_guard_start();
    // Then, before anything that could fault: the bootloader leaves the IDT
    // undefined, so until here any fault is a triple fault and a silent
    // reset. Nothing is logged before it.
    InstallExceptionHandling();

    // Every revision maps physical memory at the offset it hands over; none
    // but revision 0 is sure to map it at its own address. Without the
    // response, at the place revision 0 promises (where the exception report
    // looks until here).
    limine_hhdm_response *Hhdm = HhdmRequest.response;
    const uint64_t DirectMap = Hhdm ? Hhdm->offset : DIRECT_MAP_BASE;
    SetPhysicalMemoryWindow(DirectMap);

    limine_bootloader_info_response *Bootloader = BootloaderInfoRequest.response;
    KLogPlain(DebugLevelInfo, "Bootloader: %s %s", Bootloader ? Bootloader->name : nullptr,
               Bootloader ? Bootloader->version : nullptr);
    if (BaseRevision.revision == 0)
        KLogPlain(DebugLevelInfo, "Base revision 2 granted.");
    else
        KLogPlain(DebugLevelInfo, "Base revision 2 not granted.");

    // The later series have no terminal: the boot goes on without one, its
    // refusals on COM1 and the screen alone.
    limine_terminal_response *Terminal = TerminalRequest.response;
    if (!Terminal || Terminal->terminal_count == 0)
    {
        KLogPlain(DebugLevelWarning, "No terminal available.");
        Terminal = nullptr;
    }
    TerminalWrite(Terminal, PleaseWait, sizeof(PleaseWait) - 1);

    // The record lives in this frame, on the entry stack; kernel_entry never
    // comes back. The console starts from its first part.
    BootInfo Record;
    limine_framebuffer_response *Framebuffer = FramebufferRequest.response;
    BeginBootRecord({Framebuffer, Terminal, KernelFileRequest.response, DirectMap}, Record);
    if (!Framebuffer || Framebuffer->framebuffer_count == 0)
    {
        KLogPlain(DebugLevelError, "No framebuffer available [%p;%ld]", static_cast<void *>(Framebuffer),
                   Framebuffer ? Framebuffer->framebuffer_count : 0);
        Refuse(Terminal, "No framebuffer available");
    }
    // The screen can be reached from here, through the bootloader's direct
    // map. Without a terminal the log so far and all after it, refusals
    // too, is drawn; with one the console waits until no terminal text can
    // come. The kernel file, with the word that turns the console off, is
    // not checked yet; without it the console is on.
    StartBootConsole(Record);

    limine_memmap_response *Memmap = MemmapRequest.response;
    if (!Memmap || Memmap->entry_count == 0)
    {
        KLogPlain(DebugLevelError, "No memory map available [%p;%ld]", static_cast<void *>(Memmap),
                   Memmap ? Memmap->entry_count : 0);
        Refuse(Terminal, "No memory map available");
    }

    limine_kernel_address_response *KernelAddress = KernelAddressRequest.response;
    if (!KernelAddress)
    {
        KLogPlain(DebugLevelError, "No kernel address available [%p]", static_cast<void *>(KernelAddress));
        Refuse(Terminal, "No kernel address available");
    }

    limine_rsdp_response *Rsdp = RsdpRequest.response;
    if (!Rsdp || !Rsdp->address)
    {
        KLogPlain(DebugLevelError, "No RSDP address available [%p;%p]", static_cast<void *>(Rsdp),
                   Rsdp ? Rsdp->address : nullptr);
        Refuse(Terminal, "No RSDP address available");
    }

    limine_kernel_file_response *KernelFile = KernelFileRequest.response;
    if (!KernelFile || !KernelFile->kernel_file)
    {
        KLogPlain(DebugLevelError, "No kernel file available [%p;%p]", static_cast<void *>(KernelFile),
                   KernelFile ? static_cast<void *>(KernelFile->kernel_file) : nullptr);
        Refuse(Terminal, "No kernel file available");
    }

    limine_module_response *Modules = ModuleRequest.response;
    if (!Modules || Modules->module_count == 0)
    {
        KLogPlain(DebugLevelError, "No module information available [%p;%ld]", static_cast<void *>(Modules),
                   Modules ? Modules->module_count : 0);
        Refuse(Terminal, "No module information available");
    }

    // Every check passed: the terminal gets nothing more.
    EndOfTerminalTexts();

    BuildBootRecord({Bootloader, Framebuffer, Memmap, KernelAddress, Rsdp, KernelFile, Modules, DirectMap}, Record);
    // Where the bootloader's tables may lie, for a report's page walk.
    PhysicalWindowExtent().BootMap = &Record.Memory;
    kernel_entry(&Record);
}
