#pragma once
// The firmware's memory map as the kernel gets it from a Limine 4.x
// bootloader under UEFI: boot-services memory is free once the loader has
// left them, the loader's own memory is bootloader-reclaimable, runtime
// services and the firmware's reservations stay reserved, and memory-mapped
// I/O is no memory at all.
#include "Bytes.hpp"
#include "MemoryMap.hpp"
#include <efi.h>

namespace Loader
{
    // No entry in the protocol's map.
    constexpr uint64_t UEFI_TYPE_LEFT_OUT = ~0ull;

    // A UEFI memory type to the protocol's, or UEFI_TYPE_LEFT_OUT.
    uint64_t TypeFromUefi(uint32_t UefiType);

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
    // DescriptorSize apart) to Map as firmware entries, then normalises it.
    // False when the buffer holds no memory at all or the map overflowed.
    bool ReadUefiMap(const uint8_t *Buffer, uint64_t Size, uint64_t DescriptorSize, MemoryMapBuilder &Map);
}
