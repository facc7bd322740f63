// The serial port driver and the walk that tells listeners about each byte.
#include <uart.hpp>

#include <debug.hpp>
#include <io.hpp>

namespace UniversalAsynchronousReceiverTransmitter
{
    volatile bool serialports[8];
    Vector<Events *> RegisteredEvents;

    namespace
    {
        enum Register : uint16_t
        {
            Data = 0,             // divisor low byte while the latch is on
            InterruptEnable = 1,  // divisor high byte while the latch is on
            FifoControl = 2,
            LineControl = 3,
            ModemControl = 4,
            LineStatus = 5
        };

        constexpr uint8_t LineStatusDataReady = 0x01;
        constexpr uint8_t LineStatusTransmitterEmpty = 0x20;
        constexpr uint8_t ModemControlLoopback = 0x1E; // loopback, OUT1, OUT2, RTS
        constexpr uint8_t ProbeByte = 0xAE;
        // Loopback takes one character time to come round on a real UART
        // (about 260 us at 38400 baud); this bounds the wait far above that.
        constexpr int LoopbackPolls = 10000;

        const SerialPorts FlagOrder[8] = {COM1, COM2, COM3, COM4, COM5, COM6, COM7, COM8};

        // The port's slot in serialports, or -1 when it names no COM port.
        int FlagIndex(SerialPorts Port)
        {
            for (int i = 0; i < 8; i++)
                if (FlagOrder[i] == Port)
                    return i;
            return -1;
        }

        void Out(SerialPorts Port, Register Offset, uint8_t Value)
        {
            outportb(static_cast<uint16_t>(static_cast<uint16_t>(Port) + Offset), Value);
        }

        uint8_t In(SerialPorts Port, Register Offset)
        {
            return inportb(static_cast<uint16_t>(static_cast<uint16_t>(Port) + Offset));
        }

        // Sends a byte to itself through loopback; a sound port gives it back.
        bool EchoesInLoopback(SerialPorts Port)
        {
            Out(Port, ModemControl, ModemControlLoopback);
            Out(Port, Data, ProbeByte);
            for (int i = 0; i < LoopbackPolls && !(In(Port, LineStatus) & LineStatusDataReady); i++)
                ;
            return In(Port, Data) == ProbeByte;
        }

        // Listeners that register during the walk are not told of this byte.
        // The registry is re-read at every step, so a listener that registers
        // (the buffer may move) or leaves during its call never makes the
        // walk read a released buffer.
        void Notify(SerialPorts Port, uint8_t Char, bool Sent)
        {
            uint64_t Remaining = RegisteredEvents.size();
            uint64_t Index = 0;
            while (Remaining > 0 && Index < RegisteredEvents.size())
            {
                Events *Listener = RegisteredEvents[Index];
                Remaining--;
                SerialPorts Heard = Listener->GetRegisteredPort();
                if (Heard == Port || Heard == COMNULL)
                {
                    if (Sent)
                        Listener->OnSent(Char);
                    else
                        Listener->OnReceived(Char);
                }
                // If this listener or one before it left, the next one has
                // moved into this index.
                if (Index < RegisteredEvents.size() && RegisteredEvents[Index] == Listener)
                    Index++;
            }
        }
    }

    UART::UART(SerialPorts Port)
    {
        this->Port = Port;
        int Flag = FlagIndex(Port);
        if (Flag < 0 || serialports[Flag])
            return;

        Out(Port, InterruptEnable, 0x00);
        Out(Port, LineControl, 0x80); // divisor latch on
        Out(Port, Data, 0x03);        // 115200 / 3 = 38400 baud
        Out(Port, InterruptEnable, 0x00);
        Out(Port, LineControl, 0x03); // 8N1, latch off
        Out(Port, FifoControl, 0xC7); // FIFOs on and cleared, 14-byte trigger
        Out(Port, ModemControl, 0x0B);

        // Counted before the report: the report programs COM1 again through
        // the log, and that pass must not report a second time.
        static int32_t once = 0;
        if (!EchoesInLoopback(Port) && once++ == 0)
            KLogPlain(DebugLevelWarning, "Serial port %#lx is faulty.", static_cast<unsigned long>(Port));

        Out(Port, ModemControl, 0x0F); // normal operation
        serialports[Flag] = true;
    }

    void UART::Write(uint8_t Char)
    {
        if (FlagIndex(Port) < 0)
            return;
        while (!(In(Port, LineStatus) & LineStatusTransmitterEmpty))
            ;
        Out(Port, Data, Char);
        Notify(Port, Char, true);
    }

    uint8_t UART::Read()
    {
        if (FlagIndex(Port) < 0)
            return 0;
        while (!(In(Port, LineStatus) & LineStatusDataReady))
            ;
        uint8_t Char = In(Port, Data);
        Notify(Port, Char, false);
        return Char;
    }

    Events::Events(SerialPorts Port)
    {
        this->Port = Port;
        RegisteredEvents.push_back(this);
    }

    Events::~Events()
    {
        for (uint64_t i = 0; i < RegisteredEvents.size(); i++)
            if (RegisteredEvents[i] == this)
            {
                RegisteredEvents.remove(i);
                return;
            }
    }

    void Events::OnSent(uint8_t) {}
    void Events::OnReceived(uint8_t) {}
}
