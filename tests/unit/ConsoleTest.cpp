// The kernel's one console: what the log wrote before it started, the word
// that turns it off, the framebuffer it cannot draw, and the font table the
// build made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <FakeHardware.hpp>
#include <console.hpp>
#include <uart.hpp>

void ResetConsoleForTesting();
extern const GlyphTable ConsoleFont;

namespace
{
    constexpr uint8_t Sentinel = 0xEE;
    constexpr uint32_t Grey = 0x00AAAAAA;

    class ConsoleTest : public ::testing::Test
    {
    protected:
        // Eight cells by three rows of the build's font, 32 bpp.
        std::vector<uint8_t> Memory = std::vector<uint8_t>(64 * 4 * 48, Sentinel);
        FramebufferSurface Surface{Memory.data(), 64, 48, 64 * 4, 32, FRAMEBUFFER_MODEL_RGB, 8, 16, 8, 8, 8, 0};

        void SetUp() override
        {
            FakeHardware::Reset();
            UniversalAsynchronousReceiverTransmitter::SerialDriver = {};
            ResetConsoleForTesting();
        }
        void TearDown() override { ResetConsoleForTesting(); }

        static void Write(const char *Text) { Console::PutDirect(Text, strlen(Text)); }

        uint32_t Pixel(uint64_t x, uint64_t y) const
        {
            uint32_t Value;
            std::memcpy(&Value, &Memory[y * Surface.Pitch + x * 4], 4);
            return Value;
        }
        bool CellIs(uint64_t Row, uint64_t Column, uint8_t Byte) const
        {
            for (uint32_t y = 0; y < ConsoleFont.Height; y++)
                for (uint32_t x = 0; x < ConsoleFont.Width; x++)
                {
                    const bool On = ConsoleFont.Glyphs[(Byte * ConsoleFont.Height + y) * ConsoleFont.BytesPerRow + x / 8] &
                                    (0x80 >> (x % 8));
                    if (Pixel(Column * ConsoleFont.Width + x, Row * ConsoleFont.Height + y) != (On ? Grey : 0))
                        return false;
                }
            return true;
        }
        bool Untouched() const
        {
            for (uint8_t b : Memory)
                if (b != Sentinel)
                    return false;
            return true;
        }
    };
}

TEST_F(ConsoleTest, WhatTheLogWroteBeforeTheStartIsDrawnThen)
{
    ASSERT_EQ(ConsoleFont.Width, 8u);
    ASSERT_EQ(ConsoleFont.Height, 16u);
    Write("ab\nc");
    EXPECT_TRUE(Untouched());
    Console::Start(&Surface, true, Console::Sharing::Alone);
    EXPECT_TRUE(CellIs(0, 0, 'a'));
    EXPECT_TRUE(CellIs(0, 1, 'b'));
    EXPECT_TRUE(CellIs(1, 0, 'c'));
    Write("d");
    EXPECT_TRUE(CellIs(1, 1, 'd'));
    EXPECT_TRUE(FakeHardware::SerialLines().empty());
}

TEST_F(ConsoleTest, TurnedOffItNeverDraws)
{
    Write("before\n");
    Console::Start(&Surface, false, Console::Sharing::Alone);
    Write("after\n");
    EXPECT_TRUE(Untouched());
    EXPECT_TRUE(FakeHardware::SerialOutput().empty());
}

TEST_F(ConsoleTest, WithoutAFramebufferItSaysNothing)
{
    Console::Start(nullptr, true, Console::Sharing::Alone);
    Write("after\n");
    EXPECT_TRUE(FakeHardware::SerialOutput().empty());
}

// One Warning line on COM1 names the format and the reason; the screen and
// the console get nothing, that line included.
TEST_F(ConsoleTest, AFramebufferItCannotDrawGetsOneWarning)
{
    Surface.BitsPerPixel = 16;
    Write("before\n");
    Console::Start(&Surface, true, Console::Sharing::Alone);
    Write("after\n");
    std::vector<std::string> Lines = FakeHardware::SerialLines();
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0].rfind("WARN |core/Console.cpp->Start:", 0), 0u) << Lines[0];
    EXPECT_NE(Lines[0].find(": No console: framebuffer 0 (64x48, 16 bpp, pitch 256, memory model 1) cannot be "
                            "drawn: only 24 and 32 bits per pixel are drawn."),
              std::string::npos)
        << Lines[0];
    EXPECT_TRUE(Untouched());
}

TEST_F(ConsoleTest, OnlyTheFirstStartCounts)
{
    Console::Start(&Surface, false, Console::Sharing::Alone);
    Console::Start(&Surface, true, Console::Sharing::Alone);
    Write("x");
    EXPECT_TRUE(Untouched());
}

// What does not fit in the early buffer (4096 bytes, core/Console.cpp) is
// not kept, and nothing past it is written: the buffer's last byte is the
// last one drawn, and none of the bytes after it shows.
TEST_F(ConsoleTest, TheEarlyBufferIsBounded)
{
    constexpr size_t EarlyCapacity = 4096;
    std::string Text(EarlyCapacity - 1, 'a');
    Text += 'c';
    Text += std::string(100000, 'b');
    Write(Text.c_str());
    Console::Start(&Surface, true, Console::Sharing::Alone);
    // 4096 glyphs are 512 rows of eight on a screen of three: the last one
    // ends row 1.
    EXPECT_TRUE(CellIs(1, 7, 'c'));
    EXPECT_TRUE(CellIs(0, 0, 'a'));
    for (uint64_t Row = 0; Row < 3; Row++)
        for (uint64_t Column = 0; Column < 8; Column++)
            EXPECT_FALSE(CellIs(Row, Column, 'b')) << "cell " << Row << "," << Column;
}

// Byte XX is U+00XX's glyph; the C0 and C1 controls and DEL, which the
// font does not map, share its replacement glyph.
TEST(ConsoleFontTable, UnmappedBytesShareOneGlyph)
{
    const size_t Size = ConsoleFont.Height * ConsoleFont.BytesPerRow;
    auto Glyph = [&](int b) { return std::string(reinterpret_cast<const char *>(ConsoleFont.Glyphs) + b * Size, Size); };
    for (int b : {0x00, 0x01, 0x0d, 0x1b, 0x1f, 0x7f, 0x80, 0x9f})
        EXPECT_EQ(Glyph(b), Glyph(0x01)) << b;
    EXPECT_NE(Glyph(0x01), Glyph(' '));
    EXPECT_EQ(Glyph(' '), std::string(Size, '\0'));
    for (int b : {int('A'), int('a'), int('|'), int('~'), 0xa0, 0xe9, 0xff})
        EXPECT_NE(Glyph(b), Glyph(0x01)) << b;
    EXPECT_NE(Glyph('A'), Glyph('a'));
    EXPECT_NE(Glyph(0xe9), Glyph('e'));
}

// With a terminal the screen stays as the bootloader left it until the
// console takes it: then every pixel is cleared, the margins right of and
// below the grid too, and the log so far is drawn from the top.
TEST_F(ConsoleTest, WithATerminalItWaitsThenTakesTheWholeScreen)
{
    Memory.assign(70 * 4 * 50, Sentinel);
    Surface = {Memory.data(), 70, 50, 70 * 4, 32, FRAMEBUFFER_MODEL_RGB, 8, 16, 8, 8, 8, 0};
    Write("ab");
    Console::Start(&Surface, true, Console::Sharing::WithTerminal);
    Write("c\nd");
    EXPECT_TRUE(Untouched());
    Console::TakeScreen();
    EXPECT_TRUE(CellIs(0, 0, 'a'));
    EXPECT_TRUE(CellIs(0, 1, 'b'));
    EXPECT_TRUE(CellIs(0, 2, 'c'));
    EXPECT_TRUE(CellIs(1, 0, 'd'));
    for (uint64_t y = 0; y < 50; y++)
        for (uint64_t x = 0; x < 70; x++)
        {
            if (x >= 64 || y >= 48)
            {
                ASSERT_EQ(Pixel(x, y), 0u) << x << "," << y;
            }
        }
    Write("e");
    EXPECT_TRUE(CellIs(1, 1, 'e'));
}

// Taking the screen is for a console that waits for a terminal: one that
// draws already, is off, or never started is left as it is, and a second
// call changes nothing.
TEST_F(ConsoleTest, TakingTheScreenChangesNothingElse)
{
    const struct
    {
        const char *Name;
        bool Start, Wanted;
        Console::Sharing With;
        bool TakeFirst;
    } Rows[] = {
        {"alone", true, true, Console::Sharing::Alone, false},
        {"taken before", true, true, Console::Sharing::WithTerminal, true},
        {"off", true, false, Console::Sharing::WithTerminal, false},
        {"not started", false, true, Console::Sharing::WithTerminal, false},
    };
    for (const auto &Row : Rows)
    {
        ResetConsoleForTesting();
        Memory.assign(Memory.size(), Sentinel);
        if (Row.Start)
            Console::Start(&Surface, Row.Wanted, Row.With);
        if (Row.TakeFirst)
            Console::TakeScreen();
        Write("x");
        const std::vector<uint8_t> Before = Memory;
        Console::TakeScreen();
        EXPECT_EQ(Memory, Before) << Row.Name;
    }
}
