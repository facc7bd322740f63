#include "UefiMap.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    uint64_t TypeFromUefi(uint32_t UefiType)
    {
        switch (UefiType)
        {
        case EfiConventionalMemory:
        // Nothing of the firmware's boot services outlives ExitBootServices.
        case EfiBootServicesCode:
        case EfiBootServicesData:
            return LIMINE_MEMMAP_USABLE;
        case EfiLoaderCode:
        case EfiLoaderData:
            return LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE;
        case EfiACPIReclaimMemory:
            return LIMINE_MEMMAP_ACPI_RECLAIMABLE;
        case EfiACPIMemoryNVS:
            return LIMINE_MEMMAP_ACPI_NVS;
        case EfiUnusableMemory:
            return LIMINE_MEMMAP_BAD_MEMORY;
        default:
            // Runtime services, the firmware's reservations, its memory-mapped
            // I/O (the flash, q35's configuration window), and types this
            // loader does not know: the kernel must keep its hands off.
            return LIMINE_MEMMAP_RESERVED;
        }
    }

    bool IsRam(uint32_t UefiType)
    {
        switch (UefiType)
        {
        case EfiLoaderCode:
        case EfiLoaderData:
        case EfiBootServicesCode:
        case EfiBootServicesData:
        case EfiRuntimeServicesCode:
        case EfiRuntimeServicesData:
        case EfiConventionalMemory:
        case EfiACPIReclaimMemory:
        case EfiACPIMemoryNVS:
            return true;
        default:
            return false;
        }
    }

    bool FitsAddressSpace(const EFI_MEMORY_DESCRIPTOR &D)
    {
        // Bytes from the start to the top of the address space, less one:
        // a range may end exactly at 2^64.
        uint64_t Room = ~0ull - D.PhysicalStart;
        return D.NumberOfPages <= Room / EFI_PAGE_SIZE + (Room % EFI_PAGE_SIZE == EFI_PAGE_SIZE - 1);
    }

    bool ReadUefiMap(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize, MemoryMapBuilder &Map)
    {
        bool Memory = false;
        bool Readable = ForEachDescriptor(Buffer, Size, DescriptorSize, [&](const EFI_MEMORY_DESCRIPTOR &D) {
            if (!D.NumberOfPages || !FitsAddressSpace(D))
                return;
            Memory = Memory || IsRam(D.Type);
            Map.AddFirmware(D.PhysicalStart, D.NumberOfPages * EFI_PAGE_SIZE, TypeFromUefi(D.Type));
        });
        if (!Readable || !Memory || Map.Full())
            return false;
        Map.Normalize();
        return !Map.Full();
    }

    uint64_t TopOfLowRam(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize)
    {
        constexpr uint64_t FOUR_GIB = 4ull << 30;
        uint64_t Top = 0;
        ForEachDescriptor(Buffer, Size, DescriptorSize, [&](const EFI_MEMORY_DESCRIPTOR &D) {
            if (!IsRam(D.Type) || !FitsAddressSpace(D))
                return;
            uint64_t End = D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE;
            if (End <= FOUR_GIB && End > Top)
                Top = End;
        });
        return Top;
    }
}
