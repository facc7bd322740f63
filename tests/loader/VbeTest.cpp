#include "CaseNames.hpp"
#include "Vbe.hpp"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace Loader;

namespace
{
    void Put16(std::vector<uint8_t> &Block, int Offset, uint16_t Value) { std::memcpy(&Block[Offset], &Value, 2); }

    // A mode information block as a VBE 3.0 firmware fills it: 1024x768 at
    // 32 bpp, direct colour, a linear framebuffer, banked pitch 4096 and a
    // linear one of 4352, banked masks unlike the linear ones.
    std::vector<uint8_t> ModeBlock(uint16_t Attributes = 0x9B, uint8_t Model = 6)
    {
        std::vector<uint8_t> B(VBE_MODE_INFO_SIZE);
        Put16(B, 0, Attributes);
        Put16(B, 16, 4096);
        Put16(B, 18, 1024);
        Put16(B, 20, 768);
        B[25] = 32;
        B[27] = Model;
        const uint8_t Banked[6] = {8, 0, 8, 8, 8, 16}, Linear[6] = {8, 16, 8, 8, 8, 0};
        std::memcpy(&B[31], Banked, 6);
        Put16(B, 50, 4352);
        std::memcpy(&B[54], Linear, 6);
        return B;
    }

    TEST(LoaderVbe, TheControllerBlockGivesVersionAndModeList)
    {
        std::vector<uint8_t> B(VBE_INFO_SIZE);
        std::memcpy(B.data(), "VESA", 4);
        Put16(B, 4, 0x300);
        const uint32_t List = 0xc0001234;
        std::memcpy(&B[14], &List, 4);
        uint16_t Version = 0;
        uint32_t Got = 0;
        ASSERT_TRUE(ReadVbeInfo(B.data(), Version, Got));
        EXPECT_EQ(Version, 0x300);
        EXPECT_EQ(RealModeAddress(Got), 0xc1234u); // segment 0xc000, offset 0x1234
        std::memcpy(B.data(), "VBE2", 4); // the request, unanswered
        EXPECT_FALSE(ReadVbeInfo(B.data(), Version, Got));
    }

    TEST(LoaderVbe, PitchAndMasksFromTheLinearFields)
    {
        VideoMode M{};
        ASSERT_TRUE(ReadVbeMode(ModeBlock().data(), 0x300, M));
        EXPECT_EQ(M.Width, 1024u);
        EXPECT_EQ(M.Height, 768u);
        EXPECT_EQ(M.BitsPerPixel, 32);
        EXPECT_EQ(M.Pitch, 4352u);
        EXPECT_EQ(M.RedShift, 16);
        EXPECT_EQ(M.BlueShift, 0);
        // Before VBE 3.0 only the banked fields exist.
        ASSERT_TRUE(ReadVbeMode(ModeBlock().data(), 0x200, M));
        EXPECT_EQ(M.Pitch, 4096u);
        EXPECT_EQ(M.RedShift, 0);
        EXPECT_EQ(M.BlueShift, 16);
    }

    struct Refused
    {
        const char *Name;
        uint16_t Attributes;
        uint8_t Model;
    };

    class LoaderVbeRefuses : public testing::TestWithParam<Refused>
    {
    };

    // No kernel can be handed these as a framebuffer.
    TEST_P(LoaderVbeRefuses, Mode)
    {
        VideoMode M{};
        EXPECT_FALSE(ReadVbeMode(ModeBlock(GetParam().Attributes, GetParam().Model).data(), 0x300, M));
    }

    INSTANTIATE_TEST_SUITE_P(Kinds, LoaderVbeRefuses,
                             testing::Values(Refused{"Unsupported", 0x9A, 6}, Refused{"Text", 0x8B, 6},
                                             Refused{"BankedOnly", 0x1B, 6}, Refused{"Palette", 0x9B, 4},
                                             Refused{"Planar", 0x9B, 3}),
                             NamedCase());
}
