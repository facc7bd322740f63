#pragma once
// Finds the protocol requests in a loaded kernel image: 32-byte identifiers
// on 8-byte alignment. The first request of each kind counts.
#include <stdint.h>

namespace Loader
{
    enum class Request
    {
        BootloaderInfo,
        Terminal,
        Framebuffer,
        Memmap,
        EntryPoint,
        KernelFile,
        Module,
        Rsdp,
        KernelAddress,
        Hhdm,
        Count
    };

    struct FoundRequests
    {
        uint64_t Offset[int(Request::Count)]; // from the image's start
        bool Present[int(Request::Count)];

        bool Has(Request R) const { return Present[int(R)]; }
        uint64_t At(Request R) const { return Offset[int(R)]; }
    };

    // Bytes a request of this kind occupies (the identifier and its fields).
    uint64_t RequestSize(Request R);

    void ScanRequests(const uint8_t *Image, uint64_t Size, FoundRequests &Found);
}
