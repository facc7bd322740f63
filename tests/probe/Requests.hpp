#pragma once
// The requests the probe carries: the nine the kernel uses and the direct
// map's. Volatile, because the loader writes them behind the compiler's back.
#include <boot/protocols/limine.hpp>

extern volatile limine_entry_point_request EntryPointRequest;
extern volatile limine_bootloader_info_request BootloaderInfoRequest;
extern volatile limine_terminal_request TerminalRequest;
extern volatile limine_framebuffer_request FramebufferRequest;
extern volatile limine_memmap_request MemmapRequest;
extern volatile limine_kernel_address_request KernelAddressRequest;
extern volatile limine_rsdp_request RsdpRequest;
extern volatile limine_kernel_file_request KernelFileRequest;
extern volatile limine_module_request ModuleRequest;
extern volatile limine_hhdm_request HhdmRequest;

#ifdef PROBE_BASE_REVISION
extern volatile uint64_t BaseRevisionTag[3];
#endif
