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

    bool ReadUefiMap(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize, MemoryMapBuilder &Map,
                     uint64_t FramebufferBase, uint64_t FramebufferSize)
    {
        // The framebuffer's exact bytes, wherever the firmware has them: a
        // range it lists as anything but free memory keeps its type around
        // them (OVMF reserves 3 MiB for a framebuffer in RAM), and free
        // memory beside them starts at the next page, as Normalize makes it.
        uint64_t FramebufferEnd = FramebufferBase + FramebufferSize;
        bool Memory = false;
        bool Readable = ForEachDescriptor(Buffer, Size, DescriptorSize, [&](const EFI_MEMORY_DESCRIPTOR &D) {
            if (!D.NumberOfPages || !FitsAddressSpace(D))
                return;
            Memory = Memory || IsRam(D.Type);
            uint64_t Type = TypeFromUefi(D.Type), Base = D.PhysicalStart, End = Base + D.NumberOfPages * EFI_PAGE_SIZE;
            if (Type == LIMINE_MEMMAP_USABLE || !FramebufferSize || FramebufferEnd <= Base || (End && End <= FramebufferBase))
            {
                Map.AddFirmware(Base, End - Base, Type);
                return;
            }
            if (Base < FramebufferBase)
                Map.AddFirmware(Base, FramebufferBase - Base, Type);
            if (!End || FramebufferEnd < End)
                Map.AddFirmware(FramebufferEnd, End - FramebufferEnd, Type);
        });
        if (FramebufferSize)
            Map.AddFirmware(FramebufferBase, FramebufferSize, LIMINE_MEMMAP_FRAMEBUFFER);
        if (!Readable || !Memory || Map.Full())
            return false;
        // Normalised, a map of page 0 alone has nothing left.
        return Map.Normalize() && !Map.Full();
    }

    FirmwareFree MeasureFreeMemory(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize)
    {
        constexpr uint64_t FOUR_GIB = 4ull << 30;
        FirmwareFree Free{};
        uint64_t RunEnd = 0, RunLength = 0;
        ForEachDescriptor(Buffer, Size, DescriptorSize, [&](const EFI_MEMORY_DESCRIPTOR &D) {
            uint64_t End = D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE;
            if (D.Type != EfiConventionalMemory || !FitsAddressSpace(D) || End > FOUR_GIB)
                return;
            Free.Below4G += End - D.PhysicalStart;
            if (End - D.PhysicalStart > RunLength)
            {
                RunLength = End - D.PhysicalStart;
                RunEnd = End;
            }
        });
        ForEachDescriptor(Buffer, Size, DescriptorSize, [&](const EFI_MEMORY_DESCRIPTOR &D) {
            if (RunLength && D.PhysicalStart == RunEnd && D.Type != EfiConventionalMemory && FitsAddressSpace(D))
                Free.AboveLargestRun = D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE;
        });
        return Free;
    }
}
