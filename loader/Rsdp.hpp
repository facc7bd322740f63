#pragma once
// Finds the ACPI root system description pointer: "RSD PTR " on a 16-byte
// boundary in the first KiB of the EBDA, else in 0xE0000-0xFFFFF, with its
// checksums right.
#include <stdint.h>

namespace Loader
{
    constexpr uint64_t BIOS_AREA_BASE = 0xE0000;
    constexpr uint64_t BIOS_AREA_SIZE = 0x20000;
    constexpr uint64_t EBDA_WINDOW_SIZE = 1024;

    // True when the bytes at Candidate (Available of them readable) hold a
    // valid RSDP of revision 0, or of revision 2 with its extended checksum.
    bool IsValidRsdp(const uint8_t *Candidate, uint64_t Available);

    // Each window is a pointer to the bytes and their physical address; a
    // null Ebda skips that window. Returns the physical address, or 0.
    uint64_t FindRsdp(const uint8_t *Ebda, uint64_t EbdaPhysical, const uint8_t *BiosArea, uint64_t BiosAreaPhysical);
}
