#pragma once
// The PC serial ports (8250/16550 UARTs), programmed on first use and
// driven by polling, and the listeners that hear every byte on a port.
#include <types.hpp>
#include <vector.hpp>

namespace UniversalAsynchronousReceiverTransmitter
{
    // Each value is the port's base I/O address.
    enum SerialPorts : uint32_t
    {
        COMNULL = 0, // no port; for listeners, every port
        COM1 = 0x3F8,
        COM2 = 0x2F8,
        COM3 = 0x3E8,
        COM4 = 0x2E8,
        COM5 = 0x5F8,
        COM6 = 0x4F8,
        COM7 = 0x5E8,
        COM8 = 0x4E8
    };
    static_assert(sizeof(SerialPorts) == 4);

    // What the driver keeps for the rest of the boot, all in one place. All
    // zero is a fresh boot: no constructor runs in the kernel.
    struct DriverState
    {
        // One flag per port, COM1 to COM8 in that order: set once the port
        // is programmed, never cleared.
        volatile bool serialports[8];
        // Ports whose transmitter never became ready: writes to them are
        // dropped at once, so a dead port costs one wait per boot.
        volatile bool DeadPorts[8];
        // Failed port checks; only the first is reported.
        int32_t once;
    };
    extern DriverState SerialDriver;

    // Cheap to make and drop; callers create one per use. An object for
    // COMNULL (or for an address that is no COM port) touches no port:
    // Write drops the byte and Read gives 0, and no listener hears of them.
    class UART
    {
    public:
        SerialPorts Port;

        UART(SerialPorts Port = COMNULL);
        ~UART() {}
        // Waits for the transmitter, sends, then tells the listeners. On a
        // port that stays busy past the bound the byte is dropped and the
        // port marked dead; the listeners still hear it.
        void Write(uint8_t Char);
        // Waits for a byte, tells the listeners, returns it.
        uint8_t Read();
    };

    // Waits for the transmitter as Write does, sends, and tells no
    // listener: for the exception report's last line, which must not run
    // listener code (a listener may be what faulted). Touches no port that
    // is no COM port or is marked dead, and programs none.
    void SendWithoutListeners(SerialPorts Port, uint8_t Char);

    // A listener hears every byte sent or received on its port (COMNULL:
    // on every port). It registers by being constructed and leaves by being
    // destroyed; only derived classes make them.
    class Events
    {
    protected:
        SerialPorts Port;

        Events(SerialPorts Port);
        ~Events();

    public:
        SerialPorts GetRegisteredPort() { return Port; }
        virtual void OnSent(uint8_t Char);
        virtual void OnReceived(uint8_t Char);
    };

    // In registration order; does not own the listeners. Zero-filled is
    // empty, which is all it ever gets at boot.
    extern Vector<Events *> RegisteredEvents;
}
