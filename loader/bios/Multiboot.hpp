#pragma once
// What QEMU's multiboot-1 start hands the loader.
#include "MemoryMap.hpp"
#include "Text.hpp"
#include <stddef.h>
#include <stdint.h>

namespace Loader
{
    constexpr uint32_t MULTIBOOT_BOOT_MAGIC = 0x2BADB002;
    constexpr uint32_t MULTIBOOT_INFO_CMDLINE = 1u << 2;
    constexpr uint32_t MULTIBOOT_INFO_MODULES = 1u << 3;
    constexpr uint32_t MULTIBOOT_INFO_MEMORY_MAP = 1u << 6;

    struct MultibootInfo
    {
        uint32_t Flags;
        uint32_t MemoryLower;
        uint32_t MemoryUpper;
        uint32_t BootDevice;
        uint32_t Cmdline;
        uint32_t ModuleCount;
        uint32_t ModuleAddress;
        uint32_t Symbols[4];
        uint32_t MemoryMapLength;
        uint32_t MemoryMapAddress;
    };
    static_assert(offsetof(MultibootInfo, Cmdline) == 16 && offsetof(MultibootInfo, ModuleCount) == 20);
    static_assert(offsetof(MultibootInfo, ModuleAddress) == 24 && offsetof(MultibootInfo, MemoryMapLength) == 44);
    static_assert(offsetof(MultibootInfo, MemoryMapAddress) == 48);

    struct MultibootModule
    {
        uint32_t Start;
        uint32_t End;
        uint32_t String;
        uint32_t Reserved;
    };
    static_assert(sizeof(MultibootModule) == 16);

    // A module's size, or false with the refusal line when its end lies
    // below its start (Index counts from 0, the kernel file's).
    bool MultibootModuleSize(const MultibootModule &Module, uint32_t Index, uint64_t &Size, Message &Error);

    // Feeds the firmware's map (Length bytes of size-prefixed entries) to
    // Map. Returns how many entries were read; a truncated or malformed
    // tail ends the walk.
    int ReadMultibootMap(const uint8_t *Buffer, uint32_t Length, MemoryMapBuilder &Map);
}
