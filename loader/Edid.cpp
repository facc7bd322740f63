#include "Edid.hpp"
#include "Bytes.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint8_t HEADER[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
        constexpr uint64_t FIRST_TIMING = 54;
    }

    bool PreferredMode(const uint8_t *Block, DisplayMode &Mode)
    {
        if (!SameBytes(Block, HEADER, sizeof(HEADER)))
            return false;
        uint8_t Sum = 0;
        for (uint64_t i = 0; i < EDID_SIZE; i++)
            Sum = uint8_t(Sum + Block[i]);
        if (Sum)
            return false;
        const uint8_t *T = Block + FIRST_TIMING;
        // A zero pixel clock marks a display descriptor, not a timing.
        if (!T[0] && !T[1])
            return false;
        // The caller's mode is its fallback: it keeps it unless this one is whole.
        const uint16_t Width = uint16_t(T[2] | (T[4] >> 4) << 8);
        const uint16_t Height = uint16_t(T[5] | (T[7] >> 4) << 8);
        if (!Width || !Height)
            return false;
        Mode = {Width, Height};
        return true;
    }
}
