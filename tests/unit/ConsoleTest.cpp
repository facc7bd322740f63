// The kernel's one console: what the log wrote before it started, the word
// that turns it off, the framebuffer it cannot draw, and the font table the
// build made.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "HostPageTables.hpp"
#include <FakeHardware.hpp>
#include <console.hpp>
#include <debug.hpp>
#include <io.hpp>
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
        // The active page table: the console draws only on pixels it maps.
        HostPageTables Tables;

        void SetUp() override
        {
            FakeHardware::Reset();
            UniversalAsynchronousReceiverTransmitter::SerialDriver = {};
            ResetConsoleForTesting();
            Tables.MapRange(Memory.data(), Memory.size());
            Instructions::WriteCR3(Tables.Cr3());
        }
        void TearDown() override { ResetConsoleForTesting(); }

        static void Write(const char *Text) { Console::PutPlainText(Text, strlen(Text)); }

        uint32_t Pixel(uint64_t x, uint64_t y) const
        {
            uint32_t Value;
            std::memcpy(&Value, &Memory[y * Surface.Pitch + x * 4], 4);
            return Value;
        }
        bool CellIs(uint64_t Row, uint64_t Column, uint8_t Byte, uint32_t Colour = Grey) const
        {
            for (uint32_t y = 0; y < ConsoleFont.Height; y++)
                for (uint32_t x = 0; x < ConsoleFont.Width; x++)
                {
                    const bool On = ConsoleFont.Glyphs[(Byte * ConsoleFont.Height + y) * ConsoleFont.BytesPerRow + x / 8] &
                                    (0x80 >> (x % 8));
                    if (Pixel(Column * ConsoleFont.Width + x, Row * ConsoleFont.Height + y) != (On ? Colour : 0))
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

// Pixels the active table does not map all of, or that run past the top of
// the address space, are never written: one Warning line on COM1 instead,
// and the console stays off.
TEST_F(ConsoleTest, PixelsItCannotReachGetOneWarning)
{
    const uint64_t Base = reinterpret_cast<uint64_t>(Memory.data());
    const uint64_t Last = Base + Memory.size() - 1;
    struct Case
    {
        const char *Name;
        uint64_t Unmapped; // the page left out of the table, or 0
        uint64_t Pitch, Height;
        const char *Why;
    } const Cases[] = {
        {"first page", Base, 256, 48, "is not mapped"},
        {"last page", Last, 256, 48, "is not mapped"},
        {"pitch times height wraps", 0, 1ULL << 60, 48, "runs past the top of the address space"},
        {"base plus the span wraps", 0, ~0ULL / 48, 48, "runs past the top of the address space"},
    };
    for (const Case &C : Cases)
    {
        SetUp();
        HostPageTables Partial;
        Partial.MapRange(Memory.data(), Memory.size());
        if (C.Unmapped)
            Partial.ClearPresent(C.Unmapped, HostPageTables::Page4K);
        Instructions::WriteCR3(Partial.Cr3());
        FramebufferSurface S = Surface;
        S.Pitch = C.Pitch;
        S.Height = C.Height;
        Write("before\n");
        Console::Start(&S, true, Console::Sharing::Alone);
        Write("after\n");
        std::vector<std::string> Lines = FakeHardware::SerialLines();
        ASSERT_EQ(Lines.size(), 1u) << C.Name;
        EXPECT_EQ(Lines[0].rfind("WARN |core/Console.cpp->Reachable:", 0), 0u) << Lines[0];
        char Expected[160];
        std::snprintf(Expected, sizeof Expected, ": No console: framebuffer 0 at 0x%016llx (pitch %ld, height %ld) %s.",
                      static_cast<unsigned long long>(Base), static_cast<long>(C.Pitch), static_cast<long>(C.Height), C.Why);
        EXPECT_NE(Lines[0].find(Expected), std::string::npos) << C.Name << ": " << Lines[0];
        EXPECT_TRUE(Untouched()) << C.Name;
    }
}

// After the switch to the kernel's table the pixels are reached at another
// address: one that table does not map turns the console off with one line;
// one it does map carries on drawing there.
TEST_F(ConsoleTest, TheMoveChecksThePixelsAgain)
{
    std::vector<uint8_t> Elsewhere(Memory.size(), Sentinel);
    Console::Start(&Surface, true, Console::Sharing::Alone);
    Console::MoveTo(Elsewhere.data());
    Write("x");
    std::vector<std::string> Lines = FakeHardware::SerialLines();
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_NE(Lines[0].find(": No console on the kernel's page table: framebuffer 0 at "), std::string::npos) << Lines[0];
    EXPECT_NE(Lines[0].find(" (pitch 256, height 48) is not mapped."), std::string::npos) << Lines[0];
    EXPECT_EQ(std::count(Elsewhere.begin(), Elsewhere.end(), Sentinel), static_cast<long>(Elsewhere.size()));
    // Off for good: a later move onto mapped pixels draws nothing either.
    Tables.MapRange(Elsewhere.data(), Elsewhere.size());
    Console::MoveTo(Elsewhere.data());
    Write("y");
    EXPECT_EQ(std::count(Elsewhere.begin(), Elsewhere.end(), Sentinel), static_cast<long>(Elsewhere.size()));

    SetUp();
    std::fill(Memory.begin(), Memory.end(), Sentinel);
    Tables.MapRange(Elsewhere.data(), Elsewhere.size());
    Console::Start(&Surface, true, Console::Sharing::Alone);
    Console::MoveTo(Elsewhere.data());
    Write("z");
    EXPECT_TRUE(FakeHardware::SerialLines().empty());
    Memory = Elsewhere;
    EXPECT_TRUE(CellIs(0, 0, 'z'));
}

// A console refused at its start stays off after the move, even onto
// pixels the kernel's table maps.
TEST_F(ConsoleTest, RefusedAtTheStartItStaysOffAfterTheMove)
{
    HostPageTables Empty;
    Instructions::WriteCR3(Empty.Cr3());
    Console::Start(&Surface, true, Console::Sharing::Alone);
    Instructions::WriteCR3(Tables.Cr3());
    Console::MoveTo(Memory.data());
    Write("after\n");
    EXPECT_EQ(FakeHardware::SerialLines().size(), 1u);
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

namespace
{
    // A framebuffer whose pages fault on a write once armed, and a fault
    // handler that does what the exception report does: write a line to the
    // log, which comes back into the console, then never return to the
    // drawing that faulted.
    sigjmp_buf AfterTheFault;
    volatile sig_atomic_t Faults;

    void ReportTheFault(int)
    {
        Faults = Faults + 1;
        if (Faults == 1)
            SysDbg::WriteLine(DebugLevelError, "ExceptionReport.cpp", 1, "WriteExceptionReport", "drawing faulted");
        siglongjmp(AfterTheFault, 1);
    }

    struct FaultingFramebuffer
    {
        static constexpr size_t Size = 64 * 4 * 48;
        static constexpr size_t Mapped = (Size + 4095) / 4096 * 4096;
        uint8_t *Pixels = static_cast<uint8_t *>(mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        struct sigaction Before = {};

        FaultingFramebuffer()
        {
            struct sigaction Handler = {};
            Handler.sa_handler = ReportTheFault;
            // A fault inside the handler comes back to it, as a fault
            // inside the report comes back to the kernel's.
            Handler.sa_flags = SA_NODEFER;
            sigemptyset(&Handler.sa_mask);
            sigaction(SIGSEGV, &Handler, &Before);
            Faults = 0;
        }
        ~FaultingFramebuffer()
        {
            sigaction(SIGSEGV, &Before, nullptr);
            munmap(Pixels, Mapped);
        }
        void Arm() { mprotect(Pixels, Mapped, PROT_READ); }
        void Disarm() { mprotect(Pixels, Mapped, PROT_READ | PROT_WRITE); }
    };
}

// The report of a fault in the drawing comes back into the console: the
// console turns itself off then, so the report reaches COM1 whole, and never
// draws again.
TEST_F(ConsoleTest, AFaultWhileDrawingTurnsTheConsoleOff)
{
    FaultingFramebuffer Fb;
    ASSERT_NE(Fb.Pixels, MAP_FAILED);
    Surface.Base = Fb.Pixels;
    Tables.MapRange(Fb.Pixels, FaultingFramebuffer::Size);
    Console::Start(&Surface, true, Console::Sharing::Alone);
    Fb.Arm();
    if (sigsetjmp(AfterTheFault, 1) == 0)
        Write("x");
    Fb.Disarm();
    EXPECT_EQ(Faults, 1);
    EXPECT_EQ(FakeHardware::SerialOutput(), "ERROR|ExceptionReport.cpp->WriteExceptionReport:1: drawing faulted\n");

    std::memset(Fb.Pixels, Sentinel, FaultingFramebuffer::Size);
    if (sigsetjmp(AfterTheFault, 1) == 0)
        Write("after\n");
    EXPECT_EQ(Faults, 1);
    for (size_t i = 0; i < FaultingFramebuffer::Size; i++)
        ASSERT_EQ(Fb.Pixels[i], Sentinel) << "byte " << i;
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
    Tables.MapRange(Memory.data(), Memory.size());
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

// What the log hands the console: the level word and bar that open a line in
// the level's colour, all else grey; a level word inside a line, or on a line
// a message runs on to, opens nothing. The screen is eight cells wide, so
// "ERROR|f-" fills row 0.
TEST_F(ConsoleTest, TheLogColoursTheWordThatOpensALine)
{
    const struct
    {
        DebugLevel Level;
        uint32_t Colour;
    } Levels[] = {
        {DebugLevelError, 0xFF5555}, {DebugLevelWarning, 0xFFFF55}, {DebugLevelFixme, 0xFF55FF},
        {DebugLevelInfo, Grey},      {DebugLevelDebug, Grey},       {DebugLevelTrace, Grey},
    };
    for (const auto &L : Levels)
    {
        ResetConsoleForTesting();
        Console::Start(&Surface, true, Console::Sharing::Alone);
        // No line feed: on three rows it would clear row 0, the row ahead.
        SysDbg::Write(L.Level, "f", 1, "g", "m");
        const std::string Row0 = std::string(DebugLevelWord(L.Level)) + "|f-";
        for (uint64_t c = 0; c < 8; c++)
            EXPECT_TRUE(CellIs(0, c, static_cast<uint8_t>(Row0[c]), c < 6 ? L.Colour : Grey)) << Row0 << " cell " << c;
        EXPECT_TRUE(CellIs(1, 0, '>'));
        SysDbg::EndCutLine();
    }

    const struct
    {
        const char *Name;
        void (*Log)();
    } Plain[] = {
        {"a word inside a line",
         [] {
             SysDbg::Write(DebugLevelInfo, "f", 1, "g", "ab");
             SysDbg::Write(DebugLevelError, "f", 1, "g", "%s", "");
         }},
        {"a message's next line", [] { SysDbg::Write(DebugLevelInfo, "f", 1, "g", "ab\nERROR|x\n"); }},
    };
    for (const auto &P : Plain)
    {
        ResetConsoleForTesting();
        Console::Start(&Surface, true, Console::Sharing::Alone);
        P.Log();
        // "INFO |f->g:1: ab" fills rows 0 and 1; what is under test starts
        // row 2, the last, and the line going on past it jumps that row to
        // the top, its inks kept.
        for (uint64_t c = 0; c < 6; c++)
            EXPECT_TRUE(CellIs(0, c, static_cast<uint8_t>("ERROR|"[c]))) << P.Name << " cell " << c;
        SysDbg::EndCutLine();
    }
}

// Before the start the early buffer keeps each byte's ink; the level words
// it can keep are bounded (128 runs, core/Console.cpp), and once one is lost
// nothing after it is drawn either, so no line shows with a wrong colour.
TEST_F(ConsoleTest, TheEarlyBufferKeepsTheInk)
{
    SysDbg::Write(DebugLevelWarning, "f", 1, "g", "m");
    Console::Start(&Surface, true, Console::Sharing::Alone);
    for (uint64_t c = 0; c < 8; c++)
        EXPECT_TRUE(CellIs(0, c, static_cast<uint8_t>("WARN |f-"[c]), c < 6 ? 0xFFFF55 : Grey)) << c;
    SysDbg::EndCutLine();

    for (const auto &[Lines, Shown] : {std::pair{128, true}, std::pair{129, false}})
    {
        ResetConsoleForTesting();
        for (int i = 0; i < Lines; i++)
            SysDbg::WriteLine(DebugLevelWarning, "f", 1, "g", "%s", "");
        Write("Z");
        Console::Start(&Surface, true, Console::Sharing::Alone);
        bool Found = false;
        for (uint64_t Row = 0; Row < 3; Row++)
            for (uint64_t Column = 0; Column < 8; Column++)
                Found = Found || CellIs(Row, Column, 'Z');
        EXPECT_EQ(Found, Shown) << Lines << " lines";
    }
}
