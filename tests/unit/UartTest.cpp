// The serial driver on the fake bus: programming, the port check, polling.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <FakeHardware.hpp>
#include <debug.hpp>
#include <uart.hpp>

using namespace UniversalAsynchronousReceiverTransmitter;
using FakeHardware::PortAccess;

namespace
{
    class UartTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FakeHardware::Reset();
            // The driver's flags outlive a test; a fresh boot has them clear.
            for (volatile bool &Programmed : serialports)
                Programmed = false;
        }
    };

    std::vector<PortAccess> Programming(uint16_t Base)
    {
        return {{uint16_t(Base + 1), 0x00}, {uint16_t(Base + 3), 0x80}, {uint16_t(Base + 0), 0x03},
                {uint16_t(Base + 1), 0x00}, {uint16_t(Base + 3), 0x03}, {uint16_t(Base + 2), 0xC7},
                {uint16_t(Base + 4), 0x0B}, {uint16_t(Base + 4), 0x1E}, {uint16_t(Base + 0), 0xAE},
                {uint16_t(Base + 4), 0x0F}};
    }

    size_t CountOf(const std::vector<PortAccess> &Writes, PortAccess Access)
    {
        return static_cast<size_t>(std::count(Writes.begin(), Writes.end(), Access));
    }
}

TEST_F(UartTest, FirstConstructionProgramsThePortInOrder)
{
    UART Port(COM2);
    EXPECT_EQ(Port.Port, COM2);
    EXPECT_EQ(FakeHardware::PortWrites(), Programming(0x2F8));
    EXPECT_TRUE(serialports[1]);
    // A sound port passes the check: nothing is reported.
    EXPECT_EQ(FakeHardware::SerialOutput(0x3F8), "");
}

TEST_F(UartTest, EveryPortHasItsOwnFlag)
{
    const SerialPorts Ports[] = {COM1, COM2, COM3, COM4, COM5, COM6, COM7, COM8};
    for (int i = 0; i < 8; i++)
    {
        FakeHardware::Reset();
        UART Port(Ports[i]);
        EXPECT_EQ(FakeHardware::PortWrites(), Programming(static_cast<uint16_t>(Ports[i]))) << i;
        for (int j = 0; j < 8; j++)
            EXPECT_EQ(serialports[j], j <= i) << "port " << i << " flag " << j;
    }
}

TEST_F(UartTest, SecondConstructionTouchesNoPort)
{
    UART First(COM1);
    size_t Writes = FakeHardware::PortWrites().size();
    size_t Reads = FakeHardware::PortReads().size();
    UART Second(COM1);
    EXPECT_EQ(FakeHardware::PortWrites().size(), Writes);
    EXPECT_EQ(FakeHardware::PortReads().size(), Reads);
}

TEST_F(UartTest, NullPortTouchesNothing)
{
    UART None(COMNULL);
    EXPECT_EQ(None.Port, COMNULL);
    None.Write('x');
    EXPECT_EQ(None.Read(), 0);
    EXPECT_TRUE(FakeHardware::PortWrites().empty());
    EXPECT_TRUE(FakeHardware::PortReads().empty());
}

// The fault report's counter is a static of the driver's constructor, zero
// only once per process: the three tests below each need a process of their
// own, as CTest gives every test.
TEST_F(UartTest, FaultyPortIsReportedBeforeTheFirstLineAndUsedAllTheSame)
{
    FakeHardware::SetFaultyUart(0x3F8, true);
    SysDbgWriteLine(DebugLevelInfo, "first.cpp", 1, "f", "first line");
    auto Lines = FakeHardware::SerialLines();
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0].rfind("WARN |arch/UniversalAsynchronousReceiverTransmitter.cpp->UART:", 0), 0u) << Lines[0];
    EXPECT_EQ(Lines[0].substr(Lines[0].size() - 30), ": Serial port 0x3f8 is faulty.");
    EXPECT_EQ(Lines[1], "INFO |first.cpp->f:1: first line");
    // The report itself programmed COM1 once more; after that it is marked.
    EXPECT_EQ(CountOf(FakeHardware::PortWrites(), {0x3FB, 0x80}), 2u);
    EXPECT_TRUE(serialports[0]);
}

TEST_F(UartTest, FaultIsReportedOnceAcrossPorts)
{
    FakeHardware::SetFaultyUart(0x2F8, true);
    FakeHardware::SetFaultyUart(0x3E8, true);
    FakeHardware::SetFaultyUart(0x3F8, true);
    UART Second(COM2);
    UART Third(COM3);
    UART First(COM1);
    std::string Log = FakeHardware::SerialOutput();
    EXPECT_NE(Log.find("Serial port 0x2f8 is faulty."), std::string::npos) << Log;
    EXPECT_EQ(std::count(Log.begin(), Log.end(), '\n'), 1);
    EXPECT_TRUE(serialports[1] && serialports[2]);
}

TEST_F(UartTest, NoiseOnTheLineIsAFailedCheck)
{
    // The byte read back in loopback is not the one sent.
    FakeHardware::QueueRead(0x2F8, 0x55);
    UART Port(COM2);
    EXPECT_NE(FakeHardware::SerialOutput().find("Serial port 0x2f8 is faulty."), std::string::npos);
}

TEST_F(UartTest, WriteWaitsForTheTransmitter)
{
    UART Port(COM1);
    FakeHardware::QueueRead(0x3FD, 0xDF); // every status bit but "transmitter empty"
    FakeHardware::QueueRead(0x3FD, 0xDF);
    size_t Before = FakeHardware::PortReads().size();
    Port.Write('k');
    const auto &Reads = FakeHardware::PortReads();
    EXPECT_EQ(Reads.size() - Before, 3u);
    EXPECT_EQ(FakeHardware::PortWrites().back(), (PortAccess{0x3F8, 'k'}));
    EXPECT_EQ(FakeHardware::SerialOutput(), "k");
}

TEST_F(UartTest, ReadWaitsForData)
{
    UART Port(COM2);
    FakeHardware::QueueRead(0x2FD, 0xFE); // every status bit but "data ready"
    FakeHardware::QueueUartInput(0x2F8, "r");
    size_t Before = FakeHardware::PortReads().size();
    EXPECT_EQ(Port.Read(), 'r');
    EXPECT_EQ(FakeHardware::PortReads().size() - Before, 3u); // status twice, then data
}
