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
        case EfiMemoryMappedIO:
        case EfiMemoryMappedIOPortSpace:
            return UEFI_TYPE_LEFT_OUT;
        default:
            // Runtime services, the firmware's reservations, and types this
            // loader does not know: the kernel must keep its hands off.
            return LIMINE_MEMMAP_RESERVED;
        }
    }

    bool ReadUefiMap(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize, MemoryMapBuilder &Map)
    {
        bool Readable = ForEachDescriptor(Buffer, Size, DescriptorSize, [&](const EFI_MEMORY_DESCRIPTOR &D) {
            uint64_t Type = TypeFromUefi(D.Type);
            if (Type == UEFI_TYPE_LEFT_OUT || !D.NumberOfPages)
                return;
            // A page count whose byte length wraps is a broken descriptor.
            if (D.NumberOfPages > (~0ull - D.PhysicalStart) / EFI_PAGE_SIZE)
                return;
            Map.AddFirmware(D.PhysicalStart, D.NumberOfPages * EFI_PAGE_SIZE, Type);
        });
        if (!Readable || !Map.Size() || Map.Full())
            return false;
        // Normalised, a map of page 0 alone has nothing left.
        return Map.Normalize() && !Map.Full();
    }
}
