#pragma once
// The firmware's map of QEMU on the default machine and CPU model, as the
// loader reads it from multiboot (measured at 128M, 256M, 1G and 4G): tests
// add what they need, then normalise.
#include "MemoryMap.hpp"
#include <vector>

// (base, length, multiboot type) in the firmware's order.
inline std::vector<Loader::MapEntry> QemuFirmwareEntries(uint64_t Ram = 256ull << 20)
{
    // From 3.5 GiB of RAM on, everything above 3 GiB moves above 4 GiB.
    uint64_t Low = Ram >= 0xe0000000 ? 0xc0000000 : Ram;
    std::vector<Loader::MapEntry> E = {
        {0, 0x9fc00, 1}, {0x9fc00, 0x400, 2}, {0xf0000, 0x10000, 2},
        {0x100000, Low - 0x20000 - 0x100000, 1}, {Low - 0x20000, 0x20000, 2}, {0xfffc0000, 0x40000, 2},
    };
    if (Ram > Low)
        E.push_back({4ull << 30, Ram - Low, 1});
    E.push_back({0xfd00000000, 0x300000000, 2}); // the CPU's HyperTransport hole
    return E;
}

inline Loader::MemoryMapBuilder QemuFirmwareMap(uint64_t Ram = 256ull << 20)
{
    Loader::MemoryMapBuilder Map;
    for (const Loader::MapEntry &E : QemuFirmwareEntries(Ram))
        Map.AddFirmware(E.Base, E.Length, Loader::TypeFromMultiboot(uint32_t(E.Type)));
    return Map;
}
