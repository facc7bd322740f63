// Serial listeners: who hears which byte, in what order, and a registry that
// changes while it is being walked.
#include <gtest/gtest.h>

#include <string>

#include <FakeHardware.hpp>
#include <debug.hpp>
#include <uart.hpp>

using namespace UniversalAsynchronousReceiverTransmitter;

namespace
{
    std::string Trace; // what every listener heard, tagged with its name

    class Recorder : public Events
    {
    public:
        char Name;
        std::string Sent;
        std::string Received;

        Recorder(SerialPorts Port, char Name) : Events(Port), Name(Name) {}
        virtual ~Recorder() {}

        void OnSent(uint8_t Char) override
        {
            Sent.push_back(static_cast<char>(Char));
            Trace.push_back(Name);
        }
        void OnReceived(uint8_t Char) override { Received.push_back(static_cast<char>(Char)); }
    };

    class ListenerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            FakeHardware::Reset();
            Trace.clear();
        }
    };
}

TEST_F(ListenerTest, RegistryStartsEmptyAndListenersLeaveIt)
{
    EXPECT_EQ(RegisteredEvents.size(), 0u);
    EXPECT_EQ(RegisteredEvents.begin(), RegisteredEvents.end());
    {
        Recorder Gone(COM1, 'g');
        EXPECT_EQ(RegisteredEvents.size(), 1u);
    }
    EXPECT_EQ(RegisteredEvents.size(), 0u);
    UART(COM1).Write('x');
    EXPECT_EQ(Trace, ""); // a destroyed listener is not called
}

TEST_F(ListenerTest, ListenersHearTheirPortOrEveryPort)
{
    Recorder One(COM1, '1');
    Recorder Two(COM2, '2');
    Recorder All(COMNULL, '*');
    UART(COM1).Write('a');
    UART(COM2).Write('b');
    FakeHardware::QueueUartInput(0x3F8, "c");
    EXPECT_EQ(UART(COM1).Read(), 'c');
    EXPECT_EQ(One.Sent, "a");
    EXPECT_EQ(One.Received, "c");
    EXPECT_EQ(Two.Sent, "b");
    EXPECT_EQ(Two.Received, "");
    EXPECT_EQ(All.Sent, "ab");
    EXPECT_EQ(All.Received, "c");
    EXPECT_EQ(One.GetRegisteredPort(), COM1);
    EXPECT_EQ(All.GetRegisteredPort(), COMNULL);
}

TEST_F(ListenerTest, ComOneListenerHearsTheWholeLog)
{
    Recorder Log(COM1, 'l');
    SysDbgWriteLine(DebugLevelInfo, "f.cpp", 3, "g", "heard");
    EXPECT_EQ(Log.Sent, "INFO |f.cpp->g:3: heard\n");
    EXPECT_EQ(Log.Sent, FakeHardware::SerialOutput());
}

TEST_F(ListenerTest, CalledInOrderOfConstruction)
{
    Recorder A(COM1, 'a'), B(COMNULL, 'b'), C(COM1, 'c');
    UART(COM1).Write('x');
    EXPECT_EQ(Trace, "abc");
}

TEST_F(ListenerTest, DestroyingTheMiddleKeepsTheOthersInOrder)
{
    Recorder A(COM1, 'a');
    auto *B = new Recorder(COM1, 'b');
    Recorder C(COM1, 'c');
    delete B;
    ASSERT_EQ(RegisteredEvents.size(), 2u);
    EXPECT_EQ(RegisteredEvents[0], static_cast<Events *>(&A));
    EXPECT_EQ(RegisteredEvents[1], static_cast<Events *>(&C));
    UART(COM1).Write('x');
    EXPECT_EQ(Trace, "ac");
}

namespace
{
    // Registers a new listener from its first notification. With five in the
    // registry, the sixth moves it to a new buffer mid-walk.
    class Spawner : public Recorder
    {
    public:
        Recorder *Child = nullptr;
        Spawner(SerialPorts Port, char Name) : Recorder(Port, Name) {}
        void OnSent(uint8_t Char) override
        {
            Recorder::OnSent(Char);
            if (!Child)
                Child = new Recorder(COM1, 'n');
        }
    };

    // Leaves the registry from inside its own notification.
    class Leaver : public Recorder
    {
    public:
        Leaver(SerialPorts Port, char Name) : Recorder(Port, Name) {}
        void OnSent(uint8_t Char) override
        {
            Trace.push_back(Name);
            (void)Char;
            delete this;
        }
    };
}

TEST_F(ListenerTest, RegisteringDuringTheWalkIsSafe)
{
    Recorder A(COM1, 'a'), B(COM1, 'b'), C(COM1, 'c');
    Spawner S(COM1, 's');
    Recorder E(COM1, 'e');
    ASSERT_EQ(RegisteredEvents.size(), 5u);
    UART(COM1).Write('x'); // under ASan a walk over the released buffer fails here
    EXPECT_EQ(Trace, "abcse");
    ASSERT_NE(S.Child, nullptr);
    EXPECT_EQ(RegisteredEvents.size(), 6u);
    Trace.clear();
    UART(COM1).Write('y');
    EXPECT_EQ(Trace, "abcsen");
    delete S.Child;
}

TEST_F(ListenerTest, LeavingDuringTheWalkSkipsNobody)
{
    Recorder A(COM1, 'a');
    new Leaver(COM1, 'l');
    Recorder C(COM1, 'c');
    UART(COM1).Write('x');
    EXPECT_EQ(Trace, "alc");
    Trace.clear();
    UART(COM1).Write('y');
    EXPECT_EQ(Trace, "ac");
}

namespace
{
    // From its notification, destroys the listener registered before it and
    // then itself: the one after it has moved down two places.
    class TakesTwo : public Recorder
    {
    public:
        Recorder *Before = nullptr;
        TakesTwo(SerialPorts Port, char Name) : Recorder(Port, Name) {}
        void OnSent(uint8_t) override
        {
            Trace.push_back(Name);
            delete Before;
            delete this;
        }
    };
}

TEST_F(ListenerTest, LeavingWithAnEarlierListenerSkipsNobody)
{
    auto *A = new Recorder(COM1, 'a');
    auto *B = new TakesTwo(COM1, 'b');
    auto *C = new Recorder(COM1, 'c');
    B->Before = A;
    UART(COM1).Write('x');
    EXPECT_EQ(Trace, "abc");
    EXPECT_EQ(C->Sent, "x");
    ASSERT_EQ(RegisteredEvents.size(), 1u);
    EXPECT_EQ(RegisteredEvents[0], static_cast<Events *>(C));
    delete C;
}

namespace
{
    // Writes one byte to the log's port from its notification: it is told of
    // that byte too, from inside its own call.
    class Echoes : public Recorder
    {
    public:
        Echoes(SerialPorts Port, char Name) : Recorder(Port, Name) {}
        void OnSent(uint8_t Char) override
        {
            Recorder::OnSent(Char);
            if (Char == 'x')
                UART(COM1).Write('y');
        }
    };
}

TEST_F(ListenerTest, LeavingInNestedWalkSkipsNobody)
{
    Recorder A(COM1, 'a');
    Echoes E(COM1, 'e');
    auto *L = new Leaver(COM1, 'l'); // leaves at the inner walk's byte
    Recorder C(COM1, 'c');
    (void)L;
    UART(COM1).Write('x');
    // Outer walk: a, e (inner walk for 'y': a, e, l leaves, c), then c.
    EXPECT_EQ(Trace, "aeaelcc");
    EXPECT_EQ(C.Sent, "yx");
    EXPECT_EQ(RegisteredEvents.size(), 3u);
}
