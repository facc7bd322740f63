#pragma once
// The firmware's memory map as the kernel gets it from a Limine 4.x
// bootloader under UEFI: boot-services memory is free once the loader has
// left them, the loader's own memory is bootloader-reclaimable, runtime
// services, the firmware's reservations and its memory-mapped I/O stay
// reserved.
#include "Bytes.hpp"
#include "MemoryMap.hpp"
#include <efi.h>

namespace Loader
{
    // A UEFI memory type to the protocol's.
    uint64_t TypeFromUefi(uint32_t UefiType);

    // Whether a UEFI type is memory (free, the firmware's, the loader's or
    // ACPI's), not a reservation or I/O.
    bool IsRam(uint32_t UefiType);

    // Whether a descriptor's pages end at or below the top of the address
    // space; one that runs past it is broken.
    bool FitsAddressSpace(const EFI_MEMORY_DESCRIPTOR &D);

    // Calls Visit with each descriptor of a GetMemoryMap buffer (Size bytes,
    // each DescriptorSize apart). False, visiting none, when DescriptorSize
    // is less than a descriptor: no firmware's map is laid out so.
    template <typename F>
    bool ForEachDescriptor(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize, F Visit)
    {
        if (DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR))
            return false;
        for (uint64_t Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize)
        {
            // Copied: the buffer is bytes at the firmware's stride, not an array.
            EFI_MEMORY_DESCRIPTOR D;
            CopyBytes(&D, Buffer + Offset, sizeof(D));
            Visit(D);
        }
        return true;
    }

    // Adds every descriptor of a GetMemoryMap buffer (Size bytes, each
    // DescriptorSize apart) to Map as firmware entries, and the framebuffer
    // (FramebufferSize 0: none) as one of its exact bytes, then normalises
    // it. False when the buffer holds no memory at all or the map overflowed.
    bool ReadUefiMap(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize, MemoryMapBuilder &Map,
                     uint64_t FramebufferBase = 0, uint64_t FramebufferSize = 0);

    // What the firmware's map says of its free memory when the loader
    // starts: its conventional memory below 4 GiB, and the end of the
    // firmware's range right above its largest free run there (0: none).
    // Reserved windows and I/O count for neither.
    struct FirmwareFree
    {
        uint64_t Below4G, AboveLargestRun;
    };
    FirmwareFree MeasureFreeMemory(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize);
}
