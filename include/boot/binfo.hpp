#pragma once
// The boot information record: everything the kernel knows about the
// machine, gathered once from the bootloader. Addresses are physical unless
// a field says otherwise.
#include <types.hpp>

enum MemoryType : uint32_t
{
    Usable = 0,
    Reserved = 1,
    ACPIReclaimable = 2,
    ACPINVS = 3,
    BadMemory = 4,
    BootloaderReclaimable = 5,
    KernelAndModules = 6,
    Framebuffer = 7,
    Unknown = 8
};

constexpr int MAX_FRAMEBUFFERS = 16;
constexpr int MAX_MEMORY_ENTRIES = 256;
constexpr int MAX_MODULES = 16;
constexpr int MAX_PATH_LENGTH = 256;        // with the terminator
constexpr int MAX_VERSION_LENGTH = 64;      // with the terminator

struct BootInfo
{
    struct FramebufferInfo
    {
        void *BaseAddress;
        uint64_t Width;
        uint64_t Height;
        uint64_t Pitch;
        uint16_t BitsPerPixel;
        uint8_t MemoryModel;
        uint8_t RedMaskSize;
        uint8_t RedMaskShift;
        uint8_t GreenMaskSize;
        uint8_t GreenMaskShift;
        uint8_t BlueMaskSize;
        uint8_t BlueMaskShift;
        void *ExtendedDisplayIdentificationData; // as handed over: a direct-map address
        uint64_t EDIDSize;
    } Framebuffer[MAX_FRAMEBUFFERS];

    struct MemoryInfo
    {
        struct MemoryEntryInfo
        {
            void *BaseAddress;
            uint64_t Length;
            MemoryType Type;
        } Entry[MAX_MEMORY_ENTRIES];
        uint64_t Entries; // valid elements of Entry
        uint64_t Size;    // sum of the lengths of the valid entries, all types
    } Memory;

    struct ModuleInfo
    {
        void *Address;
        char Path[MAX_PATH_LENGTH];
        char CommandLine[MAX_PATH_LENGTH];
        uint64_t Size;
    } Modules[MAX_MODULES];

    // The ACPI root system description pointer, revision-2 layout.
    struct RSDPInfo
    {
        uint8_t Signature[8];
        uint8_t Checksum;
        uint8_t OEMID[6];
        uint8_t Revision;
        uint32_t RSDTAddress;
        uint32_t Length;
        uint64_t XSDTAddress;
        uint8_t ExtendedChecksum;
        uint8_t Reserved[3];
    } __attribute__((packed)) *RSDP;

    struct KernelInfo
    {
        void *PhysicalBase;
        void *VirtualBase;
        char CommandLine[MAX_PATH_LENGTH];
        uint64_t Size;
    } Kernel;

    struct BootloaderInfo
    {
        char Name[MAX_PATH_LENGTH];
        char Version[MAX_VERSION_LENGTH];
    } Bootloader;
};

static_assert(sizeof(MemoryType) == 4);
static_assert(sizeof(BootInfo::FramebufferInfo) == 64);
static_assert(offsetof(BootInfo::FramebufferInfo, BitsPerPixel) == 32);
static_assert(offsetof(BootInfo::FramebufferInfo, BlueMaskShift) == 40);
static_assert(offsetof(BootInfo::FramebufferInfo, ExtendedDisplayIdentificationData) == 48);
static_assert(sizeof(BootInfo::MemoryInfo::MemoryEntryInfo) == 24);
static_assert(sizeof(BootInfo::ModuleInfo) == 528);
static_assert(sizeof(BootInfo::RSDPInfo) == 36);
static_assert(offsetof(BootInfo::RSDPInfo, OEMID) == 9);
static_assert(offsetof(BootInfo::RSDPInfo, RSDTAddress) == 16);
static_assert(offsetof(BootInfo::RSDPInfo, XSDTAddress) == 24);
static_assert(offsetof(BootInfo::RSDPInfo, ExtendedChecksum) == 32);
// The kernel entry keeps its copy in four pages.
static_assert(sizeof(BootInfo) <= 4 * PAGE_SIZE, "BootInfo must fit in four pages");
