/*
 * Decodes the firmware's VBE blocks by byte offset. The version ReadVbeInfo gives must go on to
 * ReadVbeMode, where it picks which fields hold the pitch and colour masks.
 */
#include "Vbe.hpp"
#include "Bytes.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint16_t SUPPORTED = 1u << 0, GRAPHICS = 1u << 4, LINEAR = 1u << 7;
        constexpr uint8_t DIRECT_COLOUR = 6;
        // From VBE 3.0 on, a linear framebuffer's pitch and masks have
        // fields of their own.
        constexpr uint16_t VERSION_3 = 0x300;

        uint16_t U16(const uint8_t *Block, int Offset)
        {
            uint16_t Value;
            CopyBytes(&Value, Block + Offset, 2);
            return Value;
        }
    }

    bool ReadVbeInfo(const uint8_t *Block, uint16_t &Version, uint32_t &ModeList)
    {
        if (Block[0] != 'V' || Block[1] != 'E' || Block[2] != 'S' || Block[3] != 'A')
            return false;
        Version = U16(Block, 4);
        // Still segment:offset here: 0xC0001234 becomes 0xC1234 through RealModeAddress.
        CopyBytes(&ModeList, Block + 14, 4);
        return true;
    }

    bool ReadVbeMode(const uint8_t *Block, uint16_t Version, VideoMode &Mode)
    {
        uint16_t Attributes = U16(Block, 0);
        // All three bits must be set; one missing rejects the mode before Mode is touched.
        if ((Attributes & (SUPPORTED | GRAPHICS | LINEAR)) != (SUPPORTED | GRAPHICS | LINEAR) ||
            Block[27] != DIRECT_COLOUR)
            return false;
        bool Linear = Version >= VERSION_3;
        Mode.Width = U16(Block, 18);
        Mode.Height = U16(Block, 20);
        Mode.BitsPerPixel = Block[25];
        // Version 0x200 reads the pitch at 16 and the masks at 31; 0x300 reads them at 50 and 54.
        Mode.Pitch = U16(Block, Linear ? 50 : 16);
        const uint8_t *Masks = Block + (Linear ? 54 : 31);
        Mode.RedSize = Masks[0];
        Mode.RedShift = Masks[1];
        Mode.GreenSize = Masks[2];
        Mode.GreenShift = Masks[3];
        Mode.BlueSize = Masks[4];
        Mode.BlueShift = Masks[5];
        // A zero here rejects the mode although Mode is already filled, so a caller may use it
        // only on true.
        return Mode.Width && Mode.Height && Mode.BitsPerPixel && Mode.Pitch;
    }
}
