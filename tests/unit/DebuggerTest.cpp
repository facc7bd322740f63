// The log line: prefix, message and line end, as COM1 receives them.
#include <gtest/gtest.h>

#include <string>

#include <FakeHardware.hpp>
#include <debug.hpp>
#include <uart.hpp>

namespace
{
    class DebuggerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FakeHardware::Reset();
            // The driver's state outlives a test; a fresh boot has it clear.
            UniversalAsynchronousReceiverTransmitter::SerialDriver = {};
        }
    };
}

TEST_F(DebuggerTest, LineIsPrefixMessageAndOneLineFeed)
{
    SysDbg::WriteLine(DebugLevelTrace, "Kernel.cpp", 42, "kernel_entry", "Hello, World!");
    EXPECT_EQ(FakeHardware::SerialOutput(), "TRACE|Kernel.cpp->kernel_entry:42: Hello, World!\n");
}

TEST_F(DebuggerTest, LevelWords)
{
    // Values 1 to 6 have words of their own; 0, 7 and the largest value show that both sides of
    // that range give UNKNW. Each word is five characters wide, with WARN and INFO padded by a
    // space.
    struct
    {
        uint32_t Level;
        const char *Word;
    } Cases[] = {{0, "UNKNW"}, {1, "ERROR"}, {2, "WARN "}, {3, "INFO "}, {4, "DEBUG"},
                 {5, "TRACE"}, {6, "FIXME"}, {7, "UNKNW"}, {0xFFFFFFFF, "UNKNW"}};
    for (const auto &Case : Cases)
    {
        FakeHardware::ClearSerialOutput();
        SysDbgWriteLine(static_cast<DebugLevel>(Case.Level), "f.cpp", 1, "g", "m");
        EXPECT_EQ(FakeHardware::SerialOutput(), std::string(Case.Word) + "|f.cpp->g:1: m\n") << Case.Level;
    }
}

TEST_F(DebuggerTest, AllFourEntryPointsFormatTheSame)
{
    // Write adds no line feed, so the first two messages run straight into the next prefix. Only
    // the WriteLine forms end the line.
    SysDbg::Write(DebugLevelInfo, "a.cpp", 1, "f", "%d-%s", 1, "x");
    SysDbgWrite(DebugLevelInfo, "a.cpp", 2, "f", "%d-%s", 2, "y");
    SysDbg::WriteLine(DebugLevelInfo, "a.cpp", 3, "f", "%d-%s", 3, "z");
    SysDbgWriteLine(DebugLevelError, "a.cpp", 4, "f", "%#lx", 0x3f8UL);
    EXPECT_EQ(FakeHardware::SerialOutput(), "INFO |a.cpp->f:1: 1-xINFO |a.cpp->f:2: 2-yINFO |a.cpp->f:3: 3-z\n"
                                            "ERROR|a.cpp->f:4: 0x3f8\n");
}

TEST_F(DebuggerTest, InnerLineFeedStartsABareLine)
{
    // The prefix is written once per call, not once per line, so the text after the inner line
    // feed stands alone.
    SysDbgWriteLine(DebugLevelDebug, "b.cpp", 9, "h", "Module %d:\nPath: %s", 0, "/boot/x");
    auto Lines = FakeHardware::SerialLines();
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0], "DEBUG|b.cpp->h:9: Module 0:");
    EXPECT_EQ(Lines[1], "Path: /boot/x");
    EXPECT_EQ(FakeHardware::SerialOutput().find('\r'), std::string::npos);
}

TEST_F(DebuggerTest, CallSiteMacroFillsFileLineAndFunction)
{
    // The KLog call must stay on the line directly below this one, or the expected number is
    // wrong. TestBody is the method name GoogleTest gives the body of a test.
    int Line = __LINE__ + 1;
    KLog(DebugLevelInfo, "here %d", 5);
    EXPECT_EQ(FakeHardware::SerialOutput(),
              "INFO |tests/unit/DebuggerTest.cpp->TestBody:" + std::to_string(Line) + ": here 5\n");
}

TEST_F(DebuggerTest, FirstCharacterProgramsComOneThenOnlyWrites)
{
    // This relies on the driver state cleared in SetUp; with a port already set up, the first
    // write would be a character.
    SysDbgWriteLine(DebugLevelInfo, "c.cpp", 1, "f", "ab");
    const auto &Writes = FakeHardware::PortWrites();
    ASSERT_FALSE(Writes.empty());
    EXPECT_EQ(Writes.front(), (FakeHardware::PortAccess{0x3F9, 0x00}));
    // Writing 0x80 to 0x3FB turns on the divisor latch, a step of programming the port. Seeing it
    // once for a whole line shows that later characters do not repeat the setup.
    size_t LatchOn = 0;
    for (const auto &W : Writes)
        if (W == FakeHardware::PortAccess{0x3FB, 0x80})
            LatchOn++;
    EXPECT_EQ(LatchOn, 1u);
    EXPECT_EQ(FakeHardware::SerialOutput(), "INFO |c.cpp->f:1: ab\n");
}
