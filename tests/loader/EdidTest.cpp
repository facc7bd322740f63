/*
 * Builds EDID base blocks byte by byte and checks what PreferredMode reads from them. Block makes
 * a good block without a checksum and Seal adds it, so a test that edits bytes has to seal again
 * afterwards unless a wrong checksum is its point. Good blocks must give their width and height,
 * and broken ones must return false and leave the caller's DisplayMode untouched.
 */
#include "CaseNames.hpp"
#include "Edid.hpp"
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace Loader;

namespace
{
    // A base block as QEMU's standard VGA offers it: 1280x800 preferred.
    std::vector<uint8_t> Block(uint16_t Width = 1280, uint16_t Height = 800)
    {
        std::vector<uint8_t> B(EDID_SIZE, 0);
        const uint8_t Header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
        std::memcpy(B.data(), Header, 8);
        B[18] = 1, B[19] = 4; // version 1.4
        uint8_t *T = B.data() + 54;
        T[0] = 0x40, T[1] = 0x1f; // pixel clock 80 MHz
        // Each size is 12 bits: the low byte stands alone and the top four bits share a byte with
        // the blanking's high bits. 1280 is 0x500, so T[2] is 0x00 and T[4] is 0x5a.
        T[2] = uint8_t(Width), T[4] = uint8_t((Width >> 8) << 4 | 0x0a);
        T[5] = uint8_t(Height), T[7] = uint8_t((Height >> 8) << 4 | 0x03);
        return B;
    }

    // Makes all bytes of the block sum to 0 modulo 256. The last byte is left out of the sum, so
    // sealing a block a second time works.
    void Seal(std::vector<uint8_t> &B)
    {
        uint8_t Sum = 0;
        for (size_t i = 0; i + 1 < EDID_SIZE; i++)
            Sum = uint8_t(Sum + B[i]);
        B[EDID_SIZE - 1] = uint8_t(-Sum);
    }

    TEST(Edid, ThePreferredTimingIsTheMode)
    {
        for (auto [W, H] : {std::pair<uint16_t, uint16_t>{1280, 800}, {1920, 1080}, {640, 480}, {4095, 2160}})
        {
            std::vector<uint8_t> B = Block(W, H);
            Seal(B);
            DisplayMode M{};
            ASSERT_TRUE(PreferredMode(B.data(), M)) << W << "x" << H;
            EXPECT_EQ(M.Width, W);
            EXPECT_EQ(M.Height, H);
        }
    }

    struct RefusalCase
    {
        const char *Name;
        std::function<void(std::vector<uint8_t> &)> Break;
    };

    // A failing case shows its name, not its bytes.
    void PrintTo(const RefusalCase &C, std::ostream *Out) { *Out << C.Name; }

    class EdidRefusal : public ::testing::TestWithParam<RefusalCase>
    {
    };

    // A refused block leaves the caller's mode alone: it is the fallback
    // the loader asks the card for next.
    TEST_P(EdidRefusal, KeepsTheFallback)
    {
        std::vector<uint8_t> B = Block();
        Seal(B);
        GetParam().Break(B);
        DisplayMode M{1024, 768};
        EXPECT_FALSE(PreferredMode(B.data(), M));
        EXPECT_EQ(M.Width, 1024);
        EXPECT_EQ(M.Height, 768);
    }

    // Cases that edit a field seal again, so the checksum cannot be the reason for the refusal.
    // AllZero needs no seal, as zeros already sum to 0. NoWidth and NoHeight clear only the high
    // nibble of the shared byte and keep the blanking bits.
    INSTANTIATE_TEST_SUITE_P(
        Edid, EdidRefusal,
        ::testing::Values(
            RefusalCase{"AllZero", [](std::vector<uint8_t> &B) { std::fill(B.begin(), B.end(), 0); }},
            RefusalCase{"Header", [](std::vector<uint8_t> &B) { B[3] = 0; Seal(B); }},
            RefusalCase{"Checksum", [](std::vector<uint8_t> &B) { B[100] ^= 1; }},
            RefusalCase{"DescriptorFirst", [](std::vector<uint8_t> &B) { B[54] = B[55] = 0; Seal(B); }},
            RefusalCase{"NoWidth", [](std::vector<uint8_t> &B) { B[56] = 0; B[58] &= 0x0f; Seal(B); }},
            RefusalCase{"NoHeight", [](std::vector<uint8_t> &B) { B[59] = 0; B[61] &= 0x0f; Seal(B); }},
            RefusalCase{"NoWidthNoHeight", [](std::vector<uint8_t> &B) { B[56] = B[59] = 0; B[58] &= 0x0f; B[61] &= 0x0f; Seal(B); }}),
        NamedCase());

    class EdidClock : public ::testing::TestWithParam<uint16_t>
    {
    };

    // Only a clock of 0 marks a display descriptor; one zero byte of a
    // non-zero clock does not.
    TEST_P(EdidClock, OneZeroByteIsATiming)
    {
        std::vector<uint8_t> B = Block(1920, 1080);
        // The clock is little-endian: 0x1E00 has a zero low byte at 54, 0x001E a zero high byte at
        // 55.
        B[54] = uint8_t(GetParam()), B[55] = uint8_t(GetParam() >> 8);
        Seal(B);
        DisplayMode M{1024, 768};
        ASSERT_TRUE(PreferredMode(B.data(), M));
        EXPECT_EQ(M.Width, 1920);
        EXPECT_EQ(M.Height, 1080);
    }

    INSTANTIATE_TEST_SUITE_P(Edid, EdidClock, ::testing::Values(uint16_t(0x1E00), uint16_t(0x001E)),
                             [](const ::testing::TestParamInfo<uint16_t> &Info) {
                                 char Name[16];
                                 snprintf(Name, sizeof(Name), "Clock%04X", unsigned(Info.param));
                                 return std::string(Name);
                             });
}
