#pragma once
// The display's EDID (the 128-byte base block): whether it is one, and the
// mode it prefers (its first detailed timing).
#include <stdint.h>

namespace Loader
{
    constexpr uint64_t EDID_SIZE = 128;

    struct DisplayMode
    {
        uint16_t Width, Height;
    };

    // False when Block (EDID_SIZE bytes) has no EDID header, a bad checksum
    // or no preferred timing; Mode is then left as it was.
    bool PreferredMode(const uint8_t *Block, DisplayMode &Mode);
}
