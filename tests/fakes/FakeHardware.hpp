#pragma once
// The host build's side of the instruction seam. Port writes are recorded in
// order; port reads come from a script, else from a small 16550 model at
// every COM base (so the log works out of the box); CR3 writes and INVLPG
// are recorded; HLT throws Halted so tests can leave an endless halt loop.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <io.hpp>

namespace FakeHardware
{
    // Thrown by the fake HLT. Halting paths end in for (;;) CPU::Halt();
    // a test catches this to see that the code reached a halt.
    struct Halted
    {
    };

    struct PortAccess
    {
        uint16_t Port;
        uint8_t Value;
        bool operator==(const PortAccess &) const = default;
    };

    // Back to power-on: no records, no script, UART models cleared,
    // interrupts disabled, halting throws.
    void Reset();

    const std::vector<PortAccess> &PortWrites();
    const std::vector<uint16_t> &PortReads();
    // The next read of Port returns Value (queued per port, in order).
    void QueueRead(uint16_t Port, uint8_t Value);
    // Makes the UART model at Base never echo in loopback (a faulty port).
    void SetFaultyUart(uint16_t Base, bool Faulty);
    // Makes the UART model at Base dead: its line status never reports the
    // transmitter ready (nor data), and it echoes nothing.
    void SetDeadUart(uint16_t Base, bool Dead);
    // The loopback echo of the UART model at Base arrives only after this
    // many line-status reads; until then no data is ready.
    void SetLoopbackDelay(uint16_t Base, unsigned Polls);
    // Bytes queued for the UART model at Base to receive (Read()).
    void QueueUartInput(uint16_t Base, const std::string &Bytes);

    // Every byte written to the data register of the UART at Base while its
    // divisor latch was off and loopback was off: what a terminal shows.
    std::string SerialOutput(uint16_t Base = 0x3F8);
    // Lines of SerialOutput split at '\n' (a trailing partial line included).
    std::vector<std::string> SerialLines(uint16_t Base = 0x3F8);
    void ClearSerialOutput();

    const std::vector<uint64_t> &Cr3Writes();
    uint64_t InvlpgCount();
    const std::vector<uint64_t> &InvlpgAddresses(); // the most recent 4096 only
    uint64_t PauseCount();
    uint64_t HaltCount();
    // Runs at each HLT just before Halted is thrown, while the halting code's
    // state (held locks, say) is still in place. Reset() removes it.
    void SetHaltHook(std::function<void()> Hook);
    uint64_t StacCount();
    uint64_t ClacCount();
    void SetInterruptsEnabled(bool Enabled);
    // For benchmarks: port reads answer "transmitter empty" and writes are
    // dropped, nothing recorded, so the log costs what the kernel's own code
    // costs and not the model's bookkeeping. Reset() turns it off.
    void SetQuietPorts(bool Quiet);

    // What the fake CR0, CR2 and CR4 read; CR3 reads the last value written,
    // CR4 too once written.
    void SetControlRegisters(uint64_t Cr0, uint64_t Cr2, uint64_t Cr4);
    // What LGDT, LIDT and LTR were last given.
    Instructions::DescriptorTableRegister LoadedGdt();
    Instructions::DescriptorTableRegister LoadedIdt();
    uint16_t LoadedTaskRegister();
    // What LoadSegments was last given (zero: never called).
    struct SegmentSelectors
    {
        uint16_t Code, Data;
    };
    SegmentSelectors LoadedSegments();
    // Where the fake exception entry table says vector V's stub is.
    constexpr uint64_t FakeStubAddress(int Vector) { return 0xffffffff80100000 + 16 * static_cast<uint64_t>(Vector); }
}
