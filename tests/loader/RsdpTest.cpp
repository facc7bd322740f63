/*
 * Builds RSDP images in two zeroed buffers that stand for the EBDA and BIOS windows, then checks
 * which physical address the search returns, 0 meaning none. Each test plants structures with
 * PutRsdp, which seals them through Seal, and may then damage them. Expected addresses are the
 * window's base plus the offset planted at, such as 0xe0000 + 0x100.
 */
#include "Rsdp.hpp"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace Loader;

namespace
{
    // Makes Count bytes sum to 0 modulo 256. The checksum byte is cleared first so that its old
    // value does not enter the sum: a sum of 0xf0 stores 0x10.
    void Seal(uint8_t *At, uint64_t Count, uint64_t ChecksumOffset)
    {
        At[ChecksumOffset] = 0;
        uint8_t Sum = 0;
        for (uint64_t i = 0; i < Count; i++)
            Sum = uint8_t(Sum + At[i]);
        At[ChecksumOffset] = uint8_t(-Sum);
    }

    // Needs 24 writable bytes for revision 0, and at least 36 from revision 2 on, as byte 32 is
    // written even when Length is smaller.
    void PutRsdp(uint8_t *At, uint8_t Revision, uint32_t Length = 36)
    {
        std::memcpy(At, "RSD PTR ", 8);
        std::memcpy(At + 9, "BOCHS ", 6);
        At[15] = Revision;
        std::memcpy(At + 20, &Length, 4);
        // Must come before the extended seal, whose sum includes byte 8.
        Seal(At, 20, 8);
        if (Revision >= 2)
            Seal(At, Length, 32);
    }

    struct Windows
    {
        std::vector<uint8_t> Ebda = std::vector<uint8_t>(EBDA_WINDOW_SIZE, 0);
        std::vector<uint8_t> Bios = std::vector<uint8_t>(BIOS_AREA_SIZE, 0);
        uint64_t Find() { return FindRsdp(Ebda.data(), 0x9fc00, Bios.data(), BIOS_AREA_BASE); }
    };

    TEST(RsdpSearch, FindsRevisionsZeroAndTwo)
    {
        Windows W;
        PutRsdp(&W.Bios[0x159d0], 0);
        EXPECT_EQ(W.Find(), 0xf59d0u);
        Windows Two;
        PutRsdp(&Two.Bios[0x100], 2);
        EXPECT_EQ(Two.Find(), 0xe0100u);
    }

    TEST(RsdpSearch, TheEbdaComesFirst)
    {
        Windows W;
        PutRsdp(&W.Bios[0x100], 0);
        PutRsdp(&W.Ebda[0x20], 0);
        EXPECT_EQ(W.Find(), 0x9fc20u);
        EXPECT_EQ(FindRsdp(nullptr, 0, W.Bios.data(), BIOS_AREA_BASE), 0xe0100u); // no EBDA
    }

    TEST(RsdpSearch, SkipsWhatIsNotAValidRsdp)
    {
        struct Case
        {
            const char *Name;
            void (*Spoil)(uint8_t *);
        };
        // Each spoiler breaks one rule: the extended checksum case keeps its first 20 bytes valid,
        // and the length of 20 still sums to zero.
        const Case Cases[] = {
            {"checksum", [](uint8_t *R) { R[8]++; }},
            {"signature", [](uint8_t *R) { R[7] = '!'; }},
            {"extended checksum", [](uint8_t *R) { PutRsdp(R, 2); R[32]++; }},
            {"length below 36", [](uint8_t *R) { PutRsdp(R, 2, 20); }},
            {"length past the window", [](uint8_t *R) {
                 PutRsdp(R, 2);
                 // Patched in after sealing, since PutRsdp would itself sum 1 MiB, past the
                 // buffer.
                 uint32_t Huge = 0x100000;
                 std::memcpy(R + 20, &Huge, 4);
             }},
        };
        for (const Case &C : Cases)
        {
            Windows W;
            PutRsdp(&W.Bios[0x200], 0);
            C.Spoil(&W.Bios[0x200]);
            EXPECT_EQ(W.Find(), 0u) << C.Name;
            // A valid one further on is still found.
            PutRsdp(&W.Bios[0x400], 0);
            EXPECT_EQ(W.Find(), 0xe0400u) << C.Name;
        }
        // 0x208 is a multiple of 8 but not of 16, the RSDP's alignment.
        Windows Misaligned;
        PutRsdp(&Misaligned.Bios[0x208], 0);
        EXPECT_EQ(Misaligned.Find(), 0u);
    }

    TEST(RsdpSearch, ACandidateAtTheWindowsEndIsNotReadPastIt)
    {
        Windows W;
        PutRsdp(&W.Bios[BIOS_AREA_SIZE - 32], 0); // revision 0 needs only 20 of the 32 bytes left
        EXPECT_EQ(W.Find(), BIOS_AREA_BASE + BIOS_AREA_SIZE - 32);
        uint8_t Two[36] = {};
        PutRsdp(Two, 2);
        EXPECT_TRUE(IsValidRsdp(Two, 36));
        EXPECT_FALSE(IsValidRsdp(Two, 35)); // its length runs past what may be read
        EXPECT_FALSE(IsValidRsdp(Two, 19));
    }
}
