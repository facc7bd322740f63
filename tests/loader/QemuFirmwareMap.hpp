#pragma once
// The firmware's map of QEMU at -m 256M on the default CPU model, as the
// loader reads it from multiboot: tests add what they need, then normalise.
#include "MemoryMap.hpp"

inline Loader::MemoryMapBuilder QemuFirmwareMap()
{
    Loader::MemoryMapBuilder Map;
    Map.AddFirmware(0, 0x9fc00, 0);
    Map.AddFirmware(0x9fc00, 0x400, 1);
    Map.AddFirmware(0xf0000, 0x10000, 1);
    Map.AddFirmware(0x100000, 0xfee0000, 0);
    Map.AddFirmware(0xffe0000, 0x20000, 1);
    Map.AddFirmware(0xfffc0000, 0x40000, 1);
    Map.AddFirmware(0xfd00000000, 0x300000000, 1);
    return Map;
}
