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
            // The driver's state outlives a test; a fresh boot has it clear.
            SerialDriver = {};
        }
        // And the tests after these find a driver as on a fresh boot, not a
        // COM1 that one of these left dead.
        void TearDown() override { SerialDriver = {}; }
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
    EXPECT_TRUE(SerialDriver.serialports[1]);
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
            EXPECT_EQ(SerialDriver.serialports[j], j <= i) << "port " << i << " flag " << j;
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

TEST_F(UartTest, FaultyPortReportedFirstAndUsed)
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
    EXPECT_TRUE(SerialDriver.serialports[0]);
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
    EXPECT_TRUE(SerialDriver.serialports[1] && SerialDriver.serialports[2]);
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

// A real UART takes a character time to bring the byte round in loopback;
// the check waits for data ready, and only an echo that never comes in time
// is a fault.
TEST_F(UartTest, TheLoopbackCheckWaitsForALateEcho)
{
    struct Case
    {
        unsigned Delay;
        bool Faulty;
    };
    const Case Cases[] = {{0, false}, {1, false}, {5, false}, {9000, false}, {20000, true}};
    for (const Case &C : Cases)
    {
        SCOPED_TRACE(C.Delay);
        FakeHardware::Reset();
        SerialDriver = {};
        FakeHardware::SetLoopbackDelay(0x2F8, C.Delay);
        UART Port(COM2);
        EXPECT_EQ(FakeHardware::SerialOutput().find("Serial port 0x2f8 is faulty.") != std::string::npos, C.Faulty);
        EXPECT_TRUE(SerialDriver.serialports[1]);
    }
}

namespace
{
    size_t StatusReads(uint16_t Base)
    {
        const auto &Reads = FakeHardware::PortReads();
        return static_cast<size_t>(std::count(Reads.begin(), Reads.end(), uint16_t(Base + 5)));
    }

    class Heard : public Events
    {
    public:
        std::string Sent;
        Heard(SerialPorts Port) : Events(Port) {}
        void OnSent(uint8_t Char) override { Sent.push_back(static_cast<char>(Char)); }
    };
}

// A transmitter that never becomes ready costs one bounded wait per boot:
// that byte and every later one are dropped, and listeners still hear them.
TEST_F(UartTest, ADeadPortDropsItsBytesAfterOneWait)
{
    FakeHardware::SetDeadUart(0x2F8, true);
    UART Port(COM2);
    Heard Listener(COM2);
    const size_t Before = StatusReads(0x2F8);
    Port.Write('a');
    const size_t OneWait = StatusReads(0x2F8) - Before;
    EXPECT_GT(OneWait, 1000000u) << "a sound port may be slow; the bound is generous";
    EXPECT_LT(OneWait, 10000000u);
    EXPECT_TRUE(SerialDriver.DeadPorts[1]);
    Port.Write('b');
    UART(COM2).Write('c');
    EXPECT_EQ(StatusReads(0x2F8) - Before, OneWait) << "later writes return at once";
    EXPECT_EQ(CountOf(FakeHardware::PortWrites(), {0x2F8, 'a'}), 0u);
    EXPECT_EQ(FakeHardware::SerialOutput(0x2F8), "");
    EXPECT_EQ(Listener.Sent, "abc");
    EXPECT_FALSE(SerialDriver.DeadPorts[0]) << "only that port is dead";
}

// COM1 dead from the start: the log, its fault report included, comes back
// after one wait instead of hanging the machine at its first byte.
TEST_F(UartTest, ADeadComOneNeverHangsTheLog)
{
    FakeHardware::SetDeadUart(0x3F8, true);
    Heard Listener(COM1);
    SysDbgWriteLine(DebugLevelInfo, "first.cpp", 1, "f", "first line");
    SysDbgWriteLine(DebugLevelInfo, "first.cpp", 2, "f", "second line");
    EXPECT_TRUE(SerialDriver.DeadPorts[0]);
    EXPECT_LT(StatusReads(0x3F8), 3000000u);
    EXPECT_NE(Listener.Sent.find("Serial port 0x3f8 is faulty.\nINFO |first.cpp->f:1: first line\n"), std::string::npos)
        << Listener.Sent;
    EXPECT_NE(Listener.Sent.find("INFO |first.cpp->f:2: second line\n"), std::string::npos);
}

// The exception report's last line: sent as Write sends, heard by no
// listener, and a port that programs nothing on the way.
TEST_F(UartTest, SendingWithoutListenersReachesOnlyThePort)
{
    UART(COM1).Write('x');
    Heard Listener(COM1), Everyone(COMNULL);
    const size_t Before = FakeHardware::PortWrites().size();
    SendWithoutListeners(COM1, 'a');
    SendWithoutListeners(COM1, 'b');
    EXPECT_EQ(FakeHardware::SerialOutput(), "xab");
    EXPECT_EQ(std::vector<PortAccess>(FakeHardware::PortWrites().begin() + Before, FakeHardware::PortWrites().end()),
              (std::vector<PortAccess>{{0x3F8, 'a'}, {0x3F8, 'b'}}));
    EXPECT_EQ(Listener.Sent, "");
    EXPECT_EQ(Everyone.Sent, "");
    // No COM port: nothing touched.
    SendWithoutListeners(COMNULL, 'c');
    SendWithoutListeners(static_cast<SerialPorts>(0x80), 'c');
    EXPECT_EQ(FakeHardware::PortWrites().size(), Before + 2);
}

TEST_F(UartTest, SendingWithoutListenersToADeadPortWaitsOnce)
{
    FakeHardware::SetDeadUart(0x3F8, true);
    SendWithoutListeners(COM1, 'a');
    const size_t OneWait = StatusReads(0x3F8);
    EXPECT_GT(OneWait, 1000000u);
    EXPECT_LT(OneWait, 10000000u);
    EXPECT_TRUE(SerialDriver.DeadPorts[0]);
    SendWithoutListeners(COM1, 'b');
    EXPECT_EQ(StatusReads(0x3F8), OneWait) << "later bytes are dropped at once";
    EXPECT_EQ(FakeHardware::SerialOutput(), "");
}
