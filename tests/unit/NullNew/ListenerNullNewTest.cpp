// A listener whose registration fails because the registry cannot grow:
// it is never told of a byte, and destroying it touches nothing.
#include <gtest/gtest.h>

#include <string>

#include <FakeHardware.hpp>
#include <uart.hpp>

using namespace UniversalAsynchronousReceiverTransmitter;

extern bool HeapExhausted;

namespace
{
    std::string Trace;

    class Recorder : public Events
    {
    public:
        char Name;
        Recorder(SerialPorts Port, char Name) : Events(Port), Name(Name) {}
        virtual ~Recorder() {}
        void OnSent(uint8_t) override { Trace.push_back(Name); }
    };

    // Destroys another listener from inside a walk.
    class Destroyer : public Recorder
    {
    public:
        Recorder *Victim = nullptr;
        Destroyer() : Recorder(COM1, 'd') {}
        void OnSent(uint8_t Char) override
        {
            Recorder::OnSent(Char);
            delete Victim;
            Victim = nullptr;
        }
    };
}

TEST(ListenerNullNew, UnregisteredIsNeverTold)
{
    FakeHardware::Reset();
    SerialDriver = {};
    Trace.clear();
    {
        Recorder A(COM1, 'a'), B(COM1, 'b');
        Destroyer D;
        Recorder C(COM1, 'c'), E(COM1, 'e');
        ASSERT_EQ(RegisteredEvents.size(), 5u);
        ASSERT_EQ(RegisteredEvents.capacity(), 5u) << "full: the next listener needs a new buffer";
        HeapExhausted = true;
        D.Victim = new Recorder(COM1, 'u'); // a plain new: only the registry's buffer is an array
        HeapExhausted = false;
        ASSERT_EQ(RegisteredEvents.size(), 5u) << "the registry could not grow";

        // D destroys the listener that never registered in mid-walk; the walk
        // goes on to C and E as if nothing happened.
        UART(COM1).Write('1');
        EXPECT_EQ(Trace, "abdce");
        EXPECT_EQ(D.Victim, nullptr);
        ASSERT_EQ(RegisteredEvents.size(), 5u);
        const Events *Order[] = {&A, &B, &D, &C, &E};
        for (uint64_t i = 0; i < 5; i++)
            EXPECT_EQ(RegisteredEvents[i], Order[i]) << i;
    }
    EXPECT_EQ(RegisteredEvents.size(), 0u);
}
