#pragma once
// A refusal while boot services run: the line on the firmware's console,
// "returning to the firmware in N s", the pause, every page the loader took
// given back, and the image's exit with EFI_LOAD_ERROR, so that the boot
// manager goes on to its next entry. After boot services are left, a
// refusal halts (RefusalScreen.hpp).
#include "Bytes.hpp"
#include <efi.h>

namespace Loader
{
    constexpr uint64_t DEFAULT_REFUSAL_WAIT = 10; // seconds

    void ReturnToFirmwareOnRefusal(EFI_SYSTEM_TABLE *System, EFI_HANDLE Image);
    void SetRefusalWait(uint64_t Seconds);
    // Pages the loader took from the firmware, to give back on a refusal.
    void RecordAllocation(uint64_t Base, uint64_t Pages);
    // From the first attempt to leave boot services on, the firmware's
    // services are no longer there to return to.
    void StopReturningToFirmware();
}
