/*
 * Port I/O and privileged instructions land here on the host: each call updates or answers from
 * one process-wide State, which tests prepare and inspect through the FakeHardware functions. A
 * port read takes a byte scripted for that port first, then asks the UART model if the port lies
 * in a COM range, and otherwise gives 0xFF. A port write is logged, then passed to the model.
 * State outlives a single test, so Reset has to run between tests that must not see each other's
 * traffic.
 */
#include "FakeHardware.hpp"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <io.hpp>

namespace
{
    // One UART, driven by two register bits: Lcr bit 7 hides the data register, and Mcr bit 4
    // swaps the outside world (Input, Output) for the Loopback queue.
    struct UartModel
    {
        uint8_t Lcr = 0;
        uint8_t Mcr = 0;
        bool Faulty = false;
        bool Dead = false;
        unsigned EchoDelay = 0;  // line-status reads before an echo arrives
        unsigned EchoPending = 0; // of those, still to come
        std::deque<uint8_t> Loopback;
        std::deque<uint8_t> Input;
        std::string Output;
    };

    struct State
    {
        std::recursive_mutex Mutex; // the lock tests run real threads
        std::vector<FakeHardware::PortAccess> Writes;
        std::vector<uint16_t> Reads;
        std::map<uint16_t, std::deque<uint8_t>> Script;
        std::function<void()> HaltHook;
        // Keyed by base port. An entry appears with default values at first touch, so a UART needs
        // no setup.
        std::map<uint16_t, UartModel> Uarts;
        std::vector<uint64_t> Cr3;
        std::vector<uint64_t> Invlpg;
        // Counts each flush, while the Invlpg list is trimmed.
        uint64_t InvlpgTotal = 0;
        uint64_t Pauses = 0, Halts = 0, Stacs = 0, Clacs = 0;
        bool Interrupts = false;
        uint64_t Cr0 = 0, Cr2 = 0, Cr4 = 0;
        Instructions::DescriptorTableRegister Gdt{}, Idt{};
        uint16_t TaskRegister = 0;
        FakeHardware::SegmentSelectors Segments{};
    };

    // Outside State: the quiet ports' path must cost next to nothing.
    bool QuietPorts = false;

    // A function-local static is built at first use, so callers running during static
    // initialisation find it ready.
    State &S()
    {
        static State State;
        return State;
    }

    const uint16_t ComBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x5F8, 0x4F8, 0x5E8, 0x4E8};

    UartModel *UartAt(uint16_t Port, uint16_t &Offset)
    {
        // Port 0x3FD matches base 0x3F8 and gives offset 5, the line status. The pointer returned
        // holds until Reset clears the map.
        for (uint16_t Base : ComBases)
            if (Port >= Base && Port < Base + 8)
            {
                Offset = Port - Base;
                return &S().Uarts[Base];
            }
        return nullptr;
    }

    void UartWrite(UartModel &U, uint16_t Offset, uint8_t Value)
    {
        bool Dlab = U.Lcr & 0x80;
        switch (Offset)
        {
        case 0:
            // With bit 7 of Lcr set, offset 0 is the baud divisor, so the byte must not show up as
            // output.
            if (Dlab)
                break;
            if (U.Mcr & 0x10)
            {
                // A faulty or dead UART swallows the byte, so a loopback probe finds no echo.
                if (!U.Faulty && !U.Dead)
                {
                    U.Loopback.push_back(Value);
                    // Each loopback write restarts the delay, which holds back the whole queue and
                    // not just this byte.
                    U.EchoPending = U.EchoDelay;
                }
            }
            else
                U.Output.push_back(static_cast<char>(Value));
            break;
        case 3:
            U.Lcr = Value;
            break;
        case 4:
            U.Mcr = Value;
            break;
        default:
            break;
        }
    }

    uint8_t UartRead(UartModel &U, uint16_t Offset)
    {
        bool Loop = U.Mcr & 0x10;
        std::deque<uint8_t> &Rx = Loop ? U.Loopback : U.Input;
        const bool EchoOnItsWay = Loop && U.EchoPending > 0;
        switch (Offset)
        {
        case 0:
            if (U.Lcr & 0x80)
                return 0;
            // An empty queue reads as 0 without waiting. Reading data early does not shorten the
            // delay; only line-status reads count it down.
            if (Rx.empty() || EchoOnItsWay)
                return 0;
            {
                uint8_t Value = Rx.front();
                Rx.pop_front();
                return Value;
            }
        case 3:
            return U.Lcr;
        case 4:
            return U.Mcr;
        case 5:
            // Transmitter never empty, unlike a faulty UART, which still reports 0x60 and merely
            // loses its echo.
            if (U.Dead)
                return 0x00;
            if (EchoOnItsWay)
            {
                // With an EchoDelay of 2, two polls give 0x60 and the third gives 0x61, data
                // ready.
                U.EchoPending--;
                return 0x60;
            }
            return 0x60 | (Rx.empty() ? 0 : 1);
        default:
            return 0;
        }
    }
}

namespace FakeHardware
{
    void Reset()
    {
        std::lock_guard Guard(S().Mutex);
        State &St = S();
        St.Writes.clear();
        St.Reads.clear();
        St.Script.clear();
        St.HaltHook = nullptr;
        // Drops the faults and delays set on each UART along with its queues and output.
        St.Uarts.clear();
        St.Cr3.clear();
        St.Invlpg.clear();
        St.InvlpgTotal = St.Pauses = St.Halts = St.Stacs = St.Clacs = 0;
        St.Interrupts = false;
        QuietPorts = false;
        St.Cr0 = St.Cr2 = St.Cr4 = 0;
        St.Gdt = St.Idt = {};
        St.TaskRegister = 0;
        St.Segments = {};
    }

    // These hand out the live vectors without the lock: later port traffic shows up in them and
    // can invalidate iterators.
    const std::vector<PortAccess> &PortWrites() { return S().Writes; }
    const std::vector<uint16_t> &PortReads() { return S().Reads; }

    // Bytes go out one per read, in the order queued, and take precedence over the UART model,
    // whose own state they leave alone.
    void QueueRead(uint16_t Port, uint8_t Value)
    {
        std::lock_guard Guard(S().Mutex);
        S().Script[Port].push_back(Value);
    }

    // Base has to be one of ComBases; any other value makes an entry that no port access reaches.
    void SetFaultyUart(uint16_t Base, bool Faulty)
    {
        std::lock_guard Guard(S().Mutex);
        S().Uarts[Base].Faulty = Faulty;
    }

    void SetDeadUart(uint16_t Base, bool Dead)
    {
        std::lock_guard Guard(S().Mutex);
        S().Uarts[Base].Dead = Dead;
    }

    // Takes effect at the next loopback write; an echo already on its way keeps its old count.
    void SetLoopbackDelay(uint16_t Base, unsigned Polls)
    {
        std::lock_guard Guard(S().Mutex);
        S().Uarts[Base].EchoDelay = Polls;
    }

    void QueueUartInput(uint16_t Base, const std::string &Bytes)
    {
        std::lock_guard Guard(S().Mutex);
        for (char C : Bytes)
            S().Uarts[Base].Input.push_back(static_cast<uint8_t>(C));
    }

    std::string SerialOutput(uint16_t Base)
    {
        std::lock_guard Guard(S().Mutex);
        return S().Uarts[Base].Output;
    }

    // Splits at newlines and drops them: "a\n\nb" gives "a", "" and "b". A final newline adds no
    // empty line, and text without one still counts as a line.
    std::vector<std::string> SerialLines(uint16_t Base)
    {
        std::vector<std::string> Lines;
        std::string Out = SerialOutput(Base);
        size_t Start = 0;
        while (Start < Out.size())
        {
            size_t End = Out.find('\n', Start);
            if (End == std::string::npos)
            {
                Lines.push_back(Out.substr(Start));
                break;
            }
            Lines.push_back(Out.substr(Start, End - Start));
            Start = End + 1;
        }
        return Lines;
    }

    // Registers, queued input and faults stay as they are.
    void ClearSerialOutput()
    {
        std::lock_guard Guard(S().Mutex);
        for (auto &Entry : S().Uarts)
            Entry.second.Output.clear();
    }

    const std::vector<uint64_t> &Cr3Writes() { return S().Cr3; }
    uint64_t InvlpgCount() { return S().InvlpgTotal; }
    const std::vector<uint64_t> &InvlpgAddresses() { return S().Invlpg; }
    // Atomic, to match Pause, which spinning threads may call at the same time without the mutex.
    uint64_t PauseCount() { return __atomic_load_n(&S().Pauses, __ATOMIC_SEQ_CST); }
    uint64_t HaltCount() { return S().Halts; }
    void SetHaltHook(std::function<void()> Hook) { S().HaltHook = std::move(Hook); }
    uint64_t StacCount() { return S().Stacs; }
    uint64_t ClacCount() { return S().Clacs; }
    void SetInterruptsEnabled(bool Enabled) { S().Interrupts = Enabled; }
    void SetQuietPorts(bool Quiet) { QuietPorts = Quiet; }

    void SetControlRegisters(uint64_t Cr0, uint64_t Cr2, uint64_t Cr4)
    {
        S().Cr0 = Cr0;
        S().Cr2 = Cr2;
        S().Cr4 = Cr4;
    }
    Instructions::DescriptorTableRegister LoadedGdt() { return S().Gdt; }
    Instructions::DescriptorTableRegister LoadedIdt() { return S().Idt; }
    uint16_t LoadedTaskRegister() { return S().TaskRegister; }
    SegmentSelectors LoadedSegments() { return S().Segments; }
}

// Host tests call init_limine themselves, on their own stack.
EXTERNC void limine_entry() { std::abort(); }

// Entry V is FakeStubAddress(V), so a test can work out the expected value from the vector number.
EXTERNC const uint64_t exception_entry_table[32] = {
#define STUB(V) FakeHardware::FakeStubAddress(V)
    STUB(0),  STUB(1),  STUB(2),  STUB(3),  STUB(4),  STUB(5),  STUB(6),  STUB(7),  STUB(8),  STUB(9),  STUB(10),
    STUB(11), STUB(12), STUB(13), STUB(14), STUB(15), STUB(16), STUB(17), STUB(18), STUB(19), STUB(20), STUB(21),
    STUB(22), STUB(23), STUB(24), STUB(25), STUB(26), STUB(27), STUB(28), STUB(29), STUB(30), STUB(31),
#undef STUB
};

EXTERNC uint8_t inportb(uint16_t Port)
{
    // Checked before the lock and the log, so a quiet read leaves no trace in PortReads and uses
    // up no scripted byte.
    if (QuietPorts)
        return 0x60; // every port's line status: transmitter empty
    std::lock_guard Guard(S().Mutex);
    State &St = S();
    St.Reads.push_back(Port);
    auto Scripted = St.Script.find(Port);
    // A used-up queue stays in the map, so it must be tested for emptiness before the read falls
    // through to the UART.
    if (Scripted != St.Script.end() && !Scripted->second.empty())
    {
        uint8_t Value = Scripted->second.front();
        Scripted->second.pop_front();
        return Value;
    }
    uint16_t Offset = 0;
    if (UartModel *U = UartAt(Port, Offset))
        return UartRead(*U, Offset);
    return 0xFF; // nothing on the bus
}

EXTERNC void outportb(uint16_t Port, uint8_t Data)
{
    if (QuietPorts)
        return;
    std::lock_guard Guard(S().Mutex);
    // Logged before the model sees it, so writes that the model ignores are recorded too.
    S().Writes.push_back({Port, Data});
    uint16_t Offset = 0;
    if (UartModel *U = UartAt(Port, Offset))
        UartWrite(*U, Offset, Data);
}

namespace Instructions
{
    void Hlt()
    {
        // The count goes up before the hook runs, so the hook sees this halt included. The throw
        // then carries control out of a caller that would halt forever; a hook that throws itself
        // leaves first.
        S().Halts++;
        if (S().HaltHook)
            S().HaltHook();
        throw FakeHardware::Halted{};
    }
    void Pause() { __atomic_add_fetch(&S().Pauses, 1, __ATOMIC_SEQ_CST); }
    void Cli() { S().Interrupts = false; }
    void Sti() { S().Interrupts = true; }
    // Bit 1 of RFLAGS always reads as 1; 0x200 is the interrupt flag.
    uint64_t ReadFlags() { return 0x2 | (S().Interrupts ? 0x200 : 0); }
    void WriteCR3(uint64_t Value) { S().Cr3.push_back(Value); }
    void WriteCR4(uint64_t Value) { S().Cr4 = Value; }
    void Invlpg(void *VirtualAddress)
    {
        State &St = S();
        St.InvlpgTotal++;
        // Keeps the list bounded when large ranges are mapped: at 4096 entries the oldest 2048 go,
        // so the newest 2048 at least are still there. The 4097th flush leaves 2049 entries.
        if (St.Invlpg.size() >= 4096)
            St.Invlpg.erase(St.Invlpg.begin(), St.Invlpg.begin() + 2048);
        St.Invlpg.push_back(reinterpret_cast<uint64_t>(VirtualAddress));
    }
    void Stac() { S().Stacs++; }
    void Clac() { S().Clacs++; }
    // The host keeps its own stack.
    void CallOnStack(void *, void (*Function)(void *), void *Argument) { Function(Argument); }
    uint64_t ReadCR0() { return S().Cr0; }
    uint64_t ReadCR2() { return S().Cr2; }
    // The last value written, or 0 before any write; the whole history stays available through
    // Cr3Writes.
    uint64_t ReadCR3() { return S().Cr3.empty() ? 0 : S().Cr3.back(); }
    uint64_t ReadCR4() { return S().Cr4; }
    void LoadGdt(const DescriptorTableRegister &Register) { S().Gdt = Register; }
    void LoadIdt(const DescriptorTableRegister &Register) { S().Idt = Register; }
    void LoadTaskRegister(uint16_t Selector) { S().TaskRegister = Selector; }
    void LoadSegments(uint16_t CodeSelector, uint16_t DataSelector) { S().Segments = {CodeSelector, DataSelector}; }
}
