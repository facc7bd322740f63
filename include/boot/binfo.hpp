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

// The kernel's boot options, as bits of the record's HandOff.Options; the
// hand-off's one table (arch/amd64/BootOptions.cpp) names the word of each.
enum BootOption : uint32_t
{
    BootOptionNoConsole = 1u << 0,  // no framebuffer console
    BootOptionMortarV1 = 1u << 1,   // the heap on the Mortar back-end
    BootOptionLiballoc11 = 1u << 2, // the heap on liballoc 1.1 (when not Mortar)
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

    // Taken first in the hand-off, with the framebuffers, because the console
    // starts from them before the remaining checks: where the bootloader's
    // direct map starts (the console reaches framebuffer 0 through it until
    // memory start-up), the command line's options (the console's is needed
    // before memory start-up), how many entries Framebuffer holds, and
    // whether the bootloader's terminal may have text on the screen.
    struct HandOffInfo
    {
        uint64_t DirectMap;
        uint32_t Options; // BootOption bits
        uint32_t Framebuffers;
        bool Terminal;
    } HandOff;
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
static_assert(sizeof(BootInfo::HandOffInfo) == 24);
static_assert(offsetof(BootInfo::HandOffInfo, Options) == 8);
static_assert(offsetof(BootInfo::HandOffInfo, Framebuffers) == 12);
static_assert(offsetof(BootInfo::HandOffInfo, Terminal) == 16);
// The kernel entry keeps its copy in four pages.
static_assert(sizeof(BootInfo) <= 4 * PAGE_SIZE, "BootInfo must fit in four pages");
