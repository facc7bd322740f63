/*
 * Steps through the EBDA window and then the BIOS area and returns the physical address of the
 * first candidate whose signature and checksums hold, or 0.
 */
#include "Rsdp.hpp"
#include "Bytes.hpp"

namespace Loader
{
    namespace
    {
        constexpr uint64_t REVISION_0_SIZE = 20;
        constexpr uint64_t REVISION_2_MIN_SIZE = 36;

        bool SumsToZero(const uint8_t *Bytes, uint64_t Count)
        {
            // The sum is kept to 8 bits: 0xF0 and 0x10 add up to 0x100, which counts as zero.
            uint8_t Sum = 0;
            for (uint64_t i = 0; i < Count; i++)
                Sum = uint8_t(Sum + Bytes[i]);
            return Sum == 0;
        }

        uint64_t Search(const uint8_t *Window, uint64_t Physical, uint64_t Size)
        {
            for (uint64_t Offset = 0; Offset + REVISION_0_SIZE <= Size; Offset += 16)
                if (IsValidRsdp(Window + Offset, Size - Offset))
                    return Physical + Offset;
            return 0;
        }
    }

    bool IsValidRsdp(const uint8_t *Candidate, uint64_t Available)
    {
        if (Available < REVISION_0_SIZE || !SameBytes(Candidate, "RSD PTR ", 8) || !SumsToZero(Candidate, REVISION_0_SIZE))
            return false;
        // Byte 15 is the revision; below 2 the 20-byte checksum is all there is.
        if (Candidate[15] < 2)
            return true;
        if (Available < REVISION_2_MIN_SIZE)
            return false;
        uint32_t Length;
        CopyBytes(&Length, Candidate + 20, 4);
        // Length comes from the candidate itself, so it is bounded before that many bytes are
        // summed.
        return Length >= REVISION_2_MIN_SIZE && Length <= Available && SumsToZero(Candidate, Length);
    }

    uint64_t FindRsdp(const uint8_t *Ebda, uint64_t EbdaPhysical, const uint8_t *BiosArea, uint64_t BiosAreaPhysical)
    {
        if (Ebda)
            if (uint64_t Found = Search(Ebda, EbdaPhysical, EBDA_WINDOW_SIZE))
                return Found;
        return Search(BiosArea, BiosAreaPhysical, BIOS_AREA_SIZE);
    }
}
