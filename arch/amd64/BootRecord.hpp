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

// Clears Record and fills it from Responses, logging what it takes.
void BuildBootRecord(const BootResponses &Responses, BootInfo &Record);
