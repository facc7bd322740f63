#pragma once
// Our declarations of the boot protocol's requests and responses (base
// revision 0). The bytes are what a real bootloader reads and writes, so
// every layout below is pinned by static_asserts. Shared by the kernel, the
// probe kernel and the boot loader stand-in; all of them are x86-64, so a
// pointer is a plain 64-bit C pointer.
#include <stddef.h>
#include <stdint.h>

// The first two identifier words, the same in every request.
#define LIMINE_COMMON_MAGIC_0 0xc7b1dd30df4c8b88
#define LIMINE_COMMON_MAGIC_1 0x0a82e883a194f07b
#define LIMINE_COMMON_MAGIC LIMINE_COMMON_MAGIC_0, LIMINE_COMMON_MAGIC_1

// Whole identifiers, written as brace lists so a request reads
// { .id = LIMINE_ENTRY_POINT_REQUEST, .revision = 0, ... }.
#define LIMINE_BOOTLOADER_INFO_REQUEST { LIMINE_COMMON_MAGIC, 0xf55038d8e2a1202f, 0x279426fcf5f59740 }
#define LIMINE_TERMINAL_REQUEST { LIMINE_COMMON_MAGIC, 0xc8ac59310c2b0844, 0xa68d0c7265d38878 }
#define LIMINE_FRAMEBUFFER_REQUEST { LIMINE_COMMON_MAGIC, 0x9d5827dcd881dd75, 0xa3148604f6fab11b }
#define LIMINE_MEMMAP_REQUEST { LIMINE_COMMON_MAGIC, 0x67cf3d9d378a806f, 0xe304acdfc50c3c62 }
#define LIMINE_ENTRY_POINT_REQUEST { LIMINE_COMMON_MAGIC, 0x13d86c035a1cd3e1, 0x2b0caa89d8f3026a }
#define LIMINE_KERNEL_FILE_REQUEST { LIMINE_COMMON_MAGIC, 0xad97e90e83f1ed67, 0x31eb5d1c5ff23b69 }
#define LIMINE_MODULE_REQUEST { LIMINE_COMMON_MAGIC, 0x3e7e279702be32af, 0xca1c4f3bd1280cee }
#define LIMINE_RSDP_REQUEST { LIMINE_COMMON_MAGIC, 0xc5e77b6b397e7b43, 0x27637845accdcf3c }
#define LIMINE_KERNEL_ADDRESS_REQUEST { LIMINE_COMMON_MAGIC, 0x71ba76863cc55f63, 0xb2644a48c516a487 }
#define LIMINE_HHDM_REQUEST { LIMINE_COMMON_MAGIC, 0x48dcf1cb8ad2b852, 0x63984e959a98244b }

// Memory-map entry types.
#define LIMINE_MEMMAP_USABLE 0
#define LIMINE_MEMMAP_RESERVED 1
#define LIMINE_MEMMAP_ACPI_RECLAIMABLE 2
#define LIMINE_MEMMAP_ACPI_NVS 3
#define LIMINE_MEMMAP_BAD_MEMORY 4
#define LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE 5
#define LIMINE_MEMMAP_KERNEL_AND_MODULES 6
#define LIMINE_MEMMAP_FRAMEBUFFER 7

// Framebuffer memory models.
#define LIMINE_FRAMEBUFFER_RGB 1

// File media types.
#define LIMINE_MEDIA_TYPE_GENERIC 0
#define LIMINE_MEDIA_TYPE_OPTICAL 1
#define LIMINE_MEDIA_TYPE_TFTP 2

struct limine_uuid
{
    uint32_t a;
    uint16_t b;
    uint16_t c;
    uint8_t d[8];
};

struct limine_file
{
    uint64_t revision;
    void *address;
    uint64_t size;
    char *path;
    char *cmdline;
    uint32_t media_type;
    uint32_t unused;
    uint32_t tftp_ip;
    uint32_t tftp_port;
    uint32_t partition_index;
    uint32_t mbr_disk_id;
    limine_uuid gpt_disk_uuid;
    limine_uuid gpt_part_uuid;
    limine_uuid part_uuid;
};

// Bootloader info

struct limine_bootloader_info_response
{
    uint64_t revision;
    char *name;
    char *version;
};

struct limine_bootloader_info_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_bootloader_info_response *response;
};

// Framebuffer

struct limine_framebuffer
{
    void *address;
    uint64_t width;
    uint64_t height;
    uint64_t pitch;
    uint16_t bpp;
    uint8_t memory_model;
    uint8_t red_mask_size;
    uint8_t red_mask_shift;
    uint8_t green_mask_size;
    uint8_t green_mask_shift;
    uint8_t blue_mask_size;
    uint8_t blue_mask_shift;
    uint8_t unused[7];
    uint64_t edid_size;
    void *edid;
};

// A mode the display can show: listed by revision-1 framebuffer responses.
struct limine_video_mode
{
    uint64_t pitch;
    uint64_t width;
    uint64_t height;
    uint16_t bpp;
    uint8_t memory_model;
    uint8_t red_mask_size;
    uint8_t red_mask_shift;
    uint8_t green_mask_size;
    uint8_t green_mask_shift;
    uint8_t blue_mask_size;
    uint8_t blue_mask_shift;
};

// What a framebuffer record of a revision-1 response holds after the
// revision-0 fields (at offset sizeof(limine_framebuffer)).
struct limine_framebuffer_modes
{
    uint64_t mode_count;
    limine_video_mode **modes;
};

struct limine_framebuffer_response
{
    uint64_t revision;
    uint64_t framebuffer_count;
    limine_framebuffer **framebuffers;
};

struct limine_framebuffer_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_framebuffer_response *response;
};

// Terminal

struct limine_terminal
{
    uint64_t columns;
    uint64_t rows;
    limine_framebuffer *framebuffer;
};

typedef void (*limine_terminal_write)(limine_terminal *terminal, const char *text, uint64_t length);
typedef void (*limine_terminal_callback)(limine_terminal *terminal, uint64_t type, uint64_t a, uint64_t b, uint64_t c);

struct limine_terminal_response
{
    uint64_t revision;
    uint64_t terminal_count;
    limine_terminal **terminals;
    limine_terminal_write write; // a physical address
};

struct limine_terminal_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_terminal_response *response;
    limine_terminal_callback callback;
};

// Memory map

struct limine_memmap_entry
{
    uint64_t base;
    uint64_t length;
    uint64_t type;
};

struct limine_memmap_response
{
    uint64_t revision;
    uint64_t entry_count;
    limine_memmap_entry **entries;
};

struct limine_memmap_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_memmap_response *response;
};

// Entry point

typedef void (*limine_entry_point)(void);

struct limine_entry_point_response
{
    uint64_t revision;
};

struct limine_entry_point_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_entry_point_response *response;
    limine_entry_point entry;
};

// Kernel file

struct limine_kernel_file_response
{
    uint64_t revision;
    limine_file *kernel_file;
};

struct limine_kernel_file_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_kernel_file_response *response;
};

// Modules (revision 0: no internal modules)

struct limine_module_response
{
    uint64_t revision;
    uint64_t module_count;
    limine_file **modules;
};

struct limine_module_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_module_response *response;
};

// RSDP

struct limine_rsdp_response
{
    uint64_t revision;
    void *address;
};

struct limine_rsdp_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_rsdp_response *response;
};

// Kernel address

struct limine_kernel_address_response
{
    uint64_t revision;
    uint64_t physical_base;
    uint64_t virtual_base;
};

struct limine_kernel_address_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_kernel_address_response *response;
};

// Higher-half direct map

struct limine_hhdm_response
{
    uint64_t revision;
    uint64_t offset;
};

struct limine_hhdm_request
{
    uint64_t id[4];
    uint64_t revision;
    limine_hhdm_response *response;
};

// Base-revision tag: the image asks for a revision of the protocol; a
// bootloader that grants it sets the third word to 0, one that does not
// know the revision leaves it as it was.
#define LIMINE_BASE_REVISION_MAGIC_0 0xf9562b2d5c95a6c8
#define LIMINE_BASE_REVISION_MAGIC_1 0x6a7b384944536bdc

struct limine_base_revision
{
    uint64_t id[2];
    uint64_t revision;
};

// The layouts, as a real bootloader of the series lays them out.
static_assert(sizeof(void *) == 8, "the protocol's pointers are 64 bits wide");

static_assert(sizeof(limine_uuid) == 16);
static_assert(offsetof(limine_uuid, b) == 4 && offsetof(limine_uuid, c) == 6 && offsetof(limine_uuid, d) == 8);

static_assert(sizeof(limine_file) == 112);
static_assert(offsetof(limine_file, address) == 8);
static_assert(offsetof(limine_file, size) == 16);
static_assert(offsetof(limine_file, path) == 24);
static_assert(offsetof(limine_file, cmdline) == 32);
static_assert(offsetof(limine_file, media_type) == 40);
static_assert(offsetof(limine_file, unused) == 44);
static_assert(offsetof(limine_file, tftp_ip) == 48);
static_assert(offsetof(limine_file, tftp_port) == 52);
static_assert(offsetof(limine_file, partition_index) == 56);
static_assert(offsetof(limine_file, mbr_disk_id) == 60);
static_assert(offsetof(limine_file, gpt_disk_uuid) == 64);
static_assert(offsetof(limine_file, gpt_part_uuid) == 80);
static_assert(offsetof(limine_file, part_uuid) == 96);

static_assert(sizeof(limine_bootloader_info_response) == 24);
static_assert(offsetof(limine_bootloader_info_response, name) == 8);
static_assert(offsetof(limine_bootloader_info_response, version) == 16);

static_assert(sizeof(limine_framebuffer) == 64);
static_assert(sizeof(limine_framebuffer_modes) == 16 && offsetof(limine_framebuffer_modes, modes) == 8);
static_assert(offsetof(limine_video_mode, bpp) == 24 && offsetof(limine_video_mode, memory_model) == 26);
static_assert(offsetof(limine_video_mode, blue_mask_shift) == 32);
static_assert(offsetof(limine_framebuffer, width) == 8);
static_assert(offsetof(limine_framebuffer, height) == 16);
static_assert(offsetof(limine_framebuffer, pitch) == 24);
static_assert(offsetof(limine_framebuffer, bpp) == 32);
static_assert(offsetof(limine_framebuffer, memory_model) == 34);
static_assert(offsetof(limine_framebuffer, red_mask_size) == 35);
static_assert(offsetof(limine_framebuffer, red_mask_shift) == 36);
static_assert(offsetof(limine_framebuffer, green_mask_size) == 37);
static_assert(offsetof(limine_framebuffer, green_mask_shift) == 38);
static_assert(offsetof(limine_framebuffer, blue_mask_size) == 39);
static_assert(offsetof(limine_framebuffer, blue_mask_shift) == 40);
static_assert(offsetof(limine_framebuffer, unused) == 41);
static_assert(offsetof(limine_framebuffer, edid_size) == 48);
static_assert(offsetof(limine_framebuffer, edid) == 56);
static_assert(sizeof(limine_framebuffer_response) == 24);
static_assert(offsetof(limine_framebuffer_response, framebuffer_count) == 8);
static_assert(offsetof(limine_framebuffer_response, framebuffers) == 16);

static_assert(sizeof(limine_terminal) == 24);
static_assert(offsetof(limine_terminal, rows) == 8);
static_assert(offsetof(limine_terminal, framebuffer) == 16);
static_assert(sizeof(limine_terminal_response) == 32);
static_assert(offsetof(limine_terminal_response, terminal_count) == 8);
static_assert(offsetof(limine_terminal_response, terminals) == 16);
static_assert(offsetof(limine_terminal_response, write) == 24);

static_assert(sizeof(limine_memmap_entry) == 24);
static_assert(offsetof(limine_memmap_entry, length) == 8);
static_assert(offsetof(limine_memmap_entry, type) == 16);
static_assert(sizeof(limine_memmap_response) == 24);
static_assert(offsetof(limine_memmap_response, entry_count) == 8);
static_assert(offsetof(limine_memmap_response, entries) == 16);

static_assert(sizeof(limine_entry_point_response) == 8);
static_assert(sizeof(limine_kernel_file_response) == 16);
static_assert(offsetof(limine_kernel_file_response, kernel_file) == 8);
static_assert(sizeof(limine_module_response) == 24);
static_assert(offsetof(limine_module_response, module_count) == 8);
static_assert(offsetof(limine_module_response, modules) == 16);
static_assert(sizeof(limine_rsdp_response) == 16);
static_assert(offsetof(limine_rsdp_response, address) == 8);
static_assert(sizeof(limine_kernel_address_response) == 24);
static_assert(offsetof(limine_kernel_address_response, physical_base) == 8);
static_assert(offsetof(limine_kernel_address_response, virtual_base) == 16);
static_assert(sizeof(limine_hhdm_response) == 16);
static_assert(offsetof(limine_hhdm_response, offset) == 8);
static_assert(sizeof(limine_base_revision) == 24 && offsetof(limine_base_revision, revision) == 16);

// Every request: id, revision, response, then its own fields.
#define LIMINE_REQUEST_HEAD_LAYOUT(type)                   \
    static_assert(offsetof(type, id) == 0);                \
    static_assert(offsetof(type, revision) == 32);         \
    static_assert(offsetof(type, response) == 40)
LIMINE_REQUEST_HEAD_LAYOUT(limine_bootloader_info_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_terminal_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_framebuffer_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_memmap_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_entry_point_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_kernel_file_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_module_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_rsdp_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_kernel_address_request);
LIMINE_REQUEST_HEAD_LAYOUT(limine_hhdm_request);
#undef LIMINE_REQUEST_HEAD_LAYOUT
static_assert(offsetof(limine_terminal_request, callback) == 48 && sizeof(limine_terminal_request) == 56);
static_assert(offsetof(limine_entry_point_request, entry) == 48 && sizeof(limine_entry_point_request) == 56);
static_assert(sizeof(limine_bootloader_info_request) == 48);
static_assert(sizeof(limine_module_request) == 48);
