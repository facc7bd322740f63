/*
 * Defines the objects through which the kernel asks a Limine bootloader for data; the loader finds
 * them in the image and stores a response pointer in those it answers. Each starts with a null
 * response, so an unanswered request still reads as null when the reports look at it.
 */
#include <Entry.hpp>
#include <Requests.hpp>

// used keeps objects that nothing in this file reads, and the 8-byte alignment is the step at
// which the loader scans for request magic.
#define PROBE_REQUEST __attribute__((used, section(".requests"), aligned(8)))

PROBE_REQUEST volatile limine_entry_point_request EntryPointRequest = {
    LIMINE_ENTRY_POINT_REQUEST, 0, nullptr, probe_request_entry};
PROBE_REQUEST volatile limine_bootloader_info_request BootloaderInfoRequest = {
    LIMINE_BOOTLOADER_INFO_REQUEST, 0, nullptr};
// The last null is the callback: the probe wants no terminal events.
PROBE_REQUEST volatile limine_terminal_request TerminalRequest = {
    LIMINE_TERMINAL_REQUEST, 0, nullptr, nullptr};
PROBE_REQUEST volatile limine_framebuffer_request FramebufferRequest = {
    LIMINE_FRAMEBUFFER_REQUEST, 0, nullptr};
PROBE_REQUEST volatile limine_memmap_request MemmapRequest = {
    LIMINE_MEMMAP_REQUEST, 0, nullptr};
PROBE_REQUEST volatile limine_kernel_address_request KernelAddressRequest = {
    LIMINE_KERNEL_ADDRESS_REQUEST, 0, nullptr};
PROBE_REQUEST volatile limine_rsdp_request RsdpRequest = {
    LIMINE_RSDP_REQUEST, 0, nullptr};
PROBE_REQUEST volatile limine_kernel_file_request KernelFileRequest = {
    LIMINE_KERNEL_FILE_REQUEST, 0, nullptr};
PROBE_REQUEST volatile limine_module_request ModuleRequest = {
    LIMINE_MODULE_REQUEST, 0, nullptr};
PROBE_REQUEST volatile limine_hhdm_request HhdmRequest = {
    LIMINE_HHDM_REQUEST, 0, nullptr};

#ifdef PROBE_BASE_REVISION
// The base-revision tag, in the loaded writable data: a bootloader that
// grants the revision zeroes the third word.
__attribute__((used, aligned(8))) volatile uint64_t BaseRevisionTag[3] = {
    LIMINE_BASE_REVISION_MAGIC_0, LIMINE_BASE_REVISION_MAGIC_1, PROBE_BASE_REVISION};
#endif
