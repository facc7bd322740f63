#include "Edid.hpp"
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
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
        T[2] = uint8_t(Width), T[4] = uint8_t((Width >> 8) << 4 | 0x0a);
        T[5] = uint8_t(Height), T[7] = uint8_t((Height >> 8) << 4 | 0x03);
        return B;
    }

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

    TEST(Edid, RefusesWhatIsNoEdidOrHasNoTiming)
    {
        const std::pair<const char *, std::function<void(std::vector<uint8_t> &)>> Cases[] = {
            {"all zero", [](std::vector<uint8_t> &B) { std::fill(B.begin(), B.end(), 0); }},
            {"header", [](std::vector<uint8_t> &B) { B[3] = 0; Seal(B); }},
            {"checksum", [](std::vector<uint8_t> &B) { B[100] ^= 1; }},
            {"display descriptor first", [](std::vector<uint8_t> &B) { B[54] = B[55] = 0; Seal(B); }},
            {"no width", [](std::vector<uint8_t> &B) { B[56] = 0; B[58] &= 0x0f; Seal(B); }},
        };
        for (const auto &[Name, Break] : Cases)
        {
            std::vector<uint8_t> B = Block();
            Seal(B);
            Break(B);
            DisplayMode M{};
            EXPECT_FALSE(PreferredMode(B.data(), M)) << Name;
        }
    }
}
