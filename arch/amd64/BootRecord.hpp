#pragma once
// Turns the bootloader's responses into the boot information record.
// Kept apart from the hand-off's checks and halts so it runs on the host.
#include <boot/binfo.hpp>
#include <boot/protocols/limine.hpp>

// The responses the record is built from. All but BootloaderInfo must be
// present and non-empty (the hand-off checks that first); an absent
// BootloaderInfo leaves the record's Bootloader empty.
struct BootResponses
{
    limine_bootloader_info_response *BootloaderInfo;
    limine_framebuffer_response *Framebuffer;
    limine_memmap_response *Memmap;
    limine_kernel_address_response *KernelAddress;
    limine_rsdp_response *Rsdp;
    limine_kernel_file_response *KernelFile;
    limine_module_response *Modules;
    // Where the bootloader's direct map starts: the framebuffer, module and
    // RSDP addresses lie in it.
    uint64_t DirectMap;
};

// What the console starts from, before the hand-off's other checks: any of
// them may be absent (Framebuffer and Terminal may be empty too).
struct ConsoleResponses
{
    limine_framebuffer_response *Framebuffer;
    limine_terminal_response *Terminal;
    limine_kernel_file_response *KernelFile;
    uint64_t DirectMap;
};

// Clears Record and takes the framebuffers and the HandOff part from
// Responses, logging nothing: the console is not started yet.
void BeginBootRecord(const ConsoleResponses &Responses, BootInfo &Record);
// Fills the rest of a record BeginBootRecord began, from the same
// framebuffer response, logging what it takes, the framebuffers too.
void BuildBootRecord(const BootResponses &Responses, BootInfo &Record);
