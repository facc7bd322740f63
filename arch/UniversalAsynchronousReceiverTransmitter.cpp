// The serial port driver and the walk that tells listeners about each byte.
#include <uart.hpp>

#include <debug.hpp>
#include <io.hpp>

namespace UniversalAsynchronousReceiverTransmitter
{
    DriverState SerialDriver;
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
        // A port read takes about a microsecond on a PC, so this bounds the
        // wait for the transmitter at about two seconds: ten byte times at
        // 50 baud, the slowest rate, and thousands at ours. Only a dead
        // port ever gets there.
        constexpr uint32_t TransmitterPolls = 1u << 21;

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

        // An endless wait here would stop the machine at its first log byte,
        // fault reports included.
        void Send(SerialPorts Port, int Flag, uint8_t Char)
        {
            if (SerialDriver.DeadPorts[Flag])
                return;
            uint32_t Polls = 0;
            while (!(In(Port, LineStatus) & LineStatusTransmitterEmpty) && ++Polls < TransmitterPolls)
                ;
            if (Polls < TransmitterPolls)
                Out(Port, Data, Char);
            else
                SerialDriver.DeadPorts[Flag] = true;
        }

        // A notification walk in progress. Walks nest when a listener writes
        // from its own notification; the innermost is first in the chain.
        struct Walk
        {
            uint64_t Next; // registry index of the next listener to tell
            uint64_t End;  // one past the last one registered when it began
            Walk *Outer;
        };
        Walk *Walks = nullptr;

        // Keeps its walk in the chain for one scope, on every way out.
        class WalkInProgress
        {
        public:
            Walk Position;

            WalkInProgress() : Position{0, RegisteredEvents.size(), Walks} { Walks = &Position; }
            ~WalkInProgress() { Walks = Position.Outer; }
            WalkInProgress(const WalkInProgress &) = delete;
            WalkInProgress &operator=(const WalkInProgress &) = delete;
        };

        // The registry lost its element at Index: every walk moves with it,
        // so none skips or repeats a listener.
        void Removed(uint64_t Index)
        {
            for (Walk *W = Walks; W; W = W->Outer)
            {
                if (Index < W->Next)
                    W->Next--;
                if (Index < W->End)
                    W->End--;
            }
        }

        // Listeners that register during the walk are not told of this byte.
        // The registry is read afresh at every step, so a listener that
        // registers (the buffer may move) or leaves during a call never
        // makes the walk read a released buffer.
        void Notify(SerialPorts Port, uint8_t Char, bool Sent)
        {
            WalkInProgress Walk;
            while (Walk.Position.Next < Walk.Position.End)
            {
                Events *Listener = RegisteredEvents[Walk.Position.Next++];
                SerialPorts Heard = Listener->GetRegisteredPort();
                if (Heard == Port || Heard == COMNULL)
                {
                    if (Sent)
                        Listener->OnSent(Char);
                    else
                        Listener->OnReceived(Char);
                }
            }
        }
    }

    UART::UART(SerialPorts Port)
    {
        this->Port = Port;
        int Flag = FlagIndex(Port);
        if (Flag < 0 || SerialDriver.serialports[Flag])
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
        if (!EchoesInLoopback(Port) && SerialDriver.once++ == 0)
            KLogPlain(DebugLevelWarning, "Serial port %#lx is faulty.", static_cast<unsigned long>(Port));

        Out(Port, ModemControl, 0x0F); // normal operation
        SerialDriver.serialports[Flag] = true;
    }

    void SendWithoutListeners(SerialPorts Port, uint8_t Char)
    {
        int Flag = FlagIndex(Port);
        if (Flag >= 0)
            Send(Port, Flag, Char);
    }

    void UART::Write(uint8_t Char)
    {
        int Flag = FlagIndex(Port);
        if (Flag < 0)
            return;
        Send(Port, Flag, Char);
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

    // A listener whose registration failed is not in the registry, and its
    // leaving changes nothing.
    Events::~Events()
    {
        for (uint64_t i = 0; i < RegisteredEvents.size(); i++)
            if (RegisteredEvents[i] == this)
            {
                RegisteredEvents.remove(i);
                Removed(i);
                return;
            }
    }

    void Events::OnSent(uint8_t) {}
    void Events::OnReceived(uint8_t) {}
}
