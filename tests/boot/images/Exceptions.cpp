// A test image: the kernel's own units behind an entry of its own, which
// raises the CPU exception the kernel command line names and so ends in the
// exception report. The cases that need no memory run before memory
// initialisation, under the bootloader's tables; the page cases run on the
// kernel's own page table.
#include <boot/binfo.hpp>
#include <console.hpp>
#include <cpu.hpp>
#include <debug.hpp>
#include <io.hpp>
#include <kernel.hpp>
#include <memory.hpp>
#include <stacks.hpp>
#include <string.hpp>
#include <uart.hpp>

// What the kernel's top-level unit would supply. Weak, as in the other test
// image.
EXTERNC __attribute__((weak)) int putchar(int c) { return c; }

// Each case is a plain-named function the report's backtrace must name.
// noinline and volatile keep the faulting access where it is written.
#define FAULT_CASE EXTERNC __attribute__((noinline)) void

FAULT_CASE case_divide_error()
{
    volatile int Dividend = 1, Zero = 0;
    volatile int Quotient = Dividend / Zero;
    (void)Quotient;
}

FAULT_CASE case_invalid_opcode() { __builtin_trap(); }

FAULT_CASE case_breakpoint()
{
    asm volatile("int3");
}

FAULT_CASE case_non_canonical()
{
    volatile uint64_t *Address = reinterpret_cast<volatile uint64_t *>(0x8000000000000000);
    (void)*Address;
}

// A COM1 listener whose OnSent writes to page 0: the first byte of the
// report faults again, inside the report. The fault's address is a label the
// case logs, so the test can tie the fixed line's RIP to it.
EXTERNC const char listener_fault_site[];

namespace
{
    class FaultingListener : public UniversalAsynchronousReceiverTransmitter::Events
    {
    public:
        FaultingListener() : Events(UniversalAsynchronousReceiverTransmitter::COM1) {}
        // noinline: the label may be defined only once.
        __attribute__((noinline)) void OnSent(uint8_t) override
        {
            asm volatile(".global listener_fault_site\nlistener_fault_site:\n\tmovb $1, 0" ::: "memory");
        }
    };
}

FAULT_CASE case_report_fault()
{
    KLog(DebugLevelTrace, "A COM1 listener faults at %#lx",
         static_cast<unsigned long>(reinterpret_cast<uint64_t>(listener_fault_site)));
    // On the stack: the case never comes back to take it down.
    FaultingListener Listener;
    KLog(DebugLevelTrace, "Heard by a listener that faults");
}

// Three calls deep, the innermost overwrites the middle frame's link to the
// outer one: the walk finds the innermost's callers up to the outer
// function, then a frame pointer into unmapped memory.
EXTERNC __attribute__((noinline)) void case_broken_chain_inner()
{
    uint64_t *Inner = static_cast<uint64_t *>(__builtin_frame_address(0));
    uint64_t *Middle = reinterpret_cast<uint64_t *>(Inner[0]);
    Middle[0] = 0x0000700000000000;
    __builtin_trap();
}

// Work after each call keeps it a call, not a jump.
static volatile int AfterCall;

EXTERNC __attribute__((noinline)) void case_broken_chain_middle()
{
    case_broken_chain_inner();
    AfterCall = 1;
}

FAULT_CASE case_broken_chain()
{
    case_broken_chain_middle();
    AfterCall = 2;
}

// RIP 0 lies in no function; the return address the call pushed names the
// caller.
FAULT_CASE case_null_call()
{
    void (*volatile Null)() = nullptr;
    Null();
    AfterCall = 3;
}

FAULT_CASE case_null_read()
{
    volatile uint64_t *volatile Null = nullptr;
    (void)*Null;
}

FAULT_CASE case_null_write()
{
    volatile uint64_t *volatile Null = nullptr;
    *Null = 1;
}

// Not volatile: a volatile object would go to the writable data.
static const uint64_t ReadOnly = 1;

FAULT_CASE case_read_only_write()
{
    KLog(DebugLevelTrace, "Writing to %p", static_cast<const void *>(&ReadOnly));
    // Through a pointer the compiler cannot see through: a store to a
    // const object would otherwise be dropped.
    volatile uint64_t *volatile Target = const_cast<uint64_t *>(&ReadOnly);
    *Target = 2;
}

// A recursion with no end in sight, far deeper than any stack holds.
EXTERNC __attribute__((noinline)) uint64_t case_stack_overflow_recurse(uint64_t Depth)
{
    static volatile uint64_t Limit = ~0ULL;
    volatile uint64_t Pad[32];
    Pad[0] = Depth;
    if (Depth == Limit)
        return 0;
    // Adding after the call keeps it from becoming a jump.
    return case_stack_overflow_recurse(Depth + 1) + Pad[0];
}

// The kernel's own stacks run off their ends into their guard pages. The
// #PF cannot be delivered on a stack whose pointer lies in the guard, so the
// CPU raises a double fault, reported from the double fault's own stack.
// The entry stack is the one kernel_entry runs on.
FAULT_CASE case_entry_stack_overflow() { case_stack_overflow_recurse(0); }

namespace
{
    void RecurseOnThisStack(void *) { case_stack_overflow_recurse(0); }
}

FAULT_CASE case_startup_stack_overflow()
{
    Instructions::CallOnStack(reinterpret_cast<void *>(KernelStackBounds(KernelStackId::Startup).Top),
                              RecurseOnThisStack, nullptr);
}

// The double fault's own stack runs off its end while it reports the entry
// stack's overflow: the report's first byte sets off a recursion there. The
// #PF of that cannot be delivered either, and the second double fault,
// inside the report, ends in the one fixed line. Once only, so that the line
// itself gets through.
namespace
{
    class OverflowOnFirstByte : public UniversalAsynchronousReceiverTransmitter::Events
    {
        bool Armed = true;

    public:
        OverflowOnFirstByte() : Events(UniversalAsynchronousReceiverTransmitter::COM1) {}
        void OnSent(uint8_t) override
        {
            if (!Armed)
                return;
            Armed = false;
            case_stack_overflow_recurse(0);
        }
    };
}

FAULT_CASE case_double_fault_stack_overflow()
{
    new OverflowOnFirstByte;
    case_stack_overflow_recurse(0);
}

// Waits, halted, for the monitor's NMI or machine check, with the stack
// pointer at the entry stack's lowest byte: the handler can push nothing
// there, so it runs only if its gate moves it to its own stack.
FAULT_CASE case_wait_on_guard()
{
    KLog(DebugLevelTrace, "Waiting for an NMI or a machine check");
    asm volatile("movq %0, %%rsp\n1:\n\thlt\n\tjmp 1b"
                 :
                 : "r"(KernelStackBounds(KernelStackId::Entry).Bottom)
                 : "memory");
}

// A COM1 listener that raises an NMI or a machine check through its gate at
// the report's first byte: an event while the report is being written.
namespace
{
    template <int Vector> class EventOnFirstByte : public UniversalAsynchronousReceiverTransmitter::Events
    {
        bool Armed = true;

    public:
        EventOnFirstByte() : Events(UniversalAsynchronousReceiverTransmitter::COM1) {}
        void OnSent(uint8_t) override
        {
            if (!Armed)
                return;
            Armed = false;
            asm volatile("int %0" : : "i"(Vector) : "memory");
        }
    };

    template <int Vector> void RaiseInsideTheReport()
    {
        // On the stack: the case never comes back to take it down.
        EventOnFirstByte<Vector> Listener;
        case_invalid_opcode();
    }
}

FAULT_CASE case_nmi_inside_report() { RaiseInsideTheReport<2>(); }
FAULT_CASE case_machine_check_inside_report() { RaiseInsideTheReport<18>(); }

// Waits, halted, for the monitor's NMI with a log line half written.
FAULT_CASE case_wait_mid_line()
{
    KLog(DebugLevelTrace, "Waiting mid-line for an NMI");
    SysDbg::Write(DebugLevelTrace, __FILE__, __LINE__, __FUNCTION__, "half a line");
    asm volatile("1:\n\thlt\n\tjmp 1b" ::: "memory");
}

// A #SS raised with a stack pointer no push can use: the CPU can deliver it
// only on a stack of its own. A push through a non-canonical RSP raises it
// on a CPU, but an emulator may raise #GP there instead, so the case loads
// SS from a descriptor it marked not present, after it made RSP
// non-canonical.
FAULT_CASE case_bad_rsp()
{
    struct __attribute__((packed))
    {
        uint16_t Limit;
        uint64_t Base;
    } Gdtr;
    static_assert(sizeof(Gdtr) == 10);
    asm volatile("sgdt %0" : "=m"(Gdtr));
    constexpr uint16_t Data16 = 0x10;
    constexpr uint64_t Present = 1ULL << 47;
    volatile uint64_t &Descriptor = reinterpret_cast<volatile uint64_t *>(Gdtr.Base)[Data16 / 8];
    Descriptor = Descriptor & ~Present;
    asm volatile("movabs $0x8000000000000000, %%rax\n\tmovq %%rax, %%rsp\n\tmovw %0, %%ss"
                 :
                 : "r"(Data16)
                 : "rax", "memory");
}

// A top-level entry of the kernel's table that names a frame far past the
// memory the window shows, and a frame pointer under it: the walk must ask
// before it reads that frame.
FAULT_CASE case_wild_table_entry()
{
    constexpr uint64_t WildFrame = 0x00007ff000000000;
    constexpr uint64_t UnderIt = 0x0000008000000000; // the top level's entry 1
    Memory::PageTable *Root = reinterpret_cast<Memory::PageTable *>(Instructions::ReadCR3() & ~0xFFFULL);
    Root->Entries[1].Value.raw = WildFrame | Memory::PTFlag::P | Memory::PTFlag::RW;
    KLog(DebugLevelTrace, "Entry 1 of the top table names frame %#lx", static_cast<unsigned long>(WildFrame));
    asm volatile("movq %0, %%rbp\n\tud2" : : "r"(UnderIt) : "memory");
}

// The console draws through a framebuffer mapping that faults: the pixels
// were mapped when the console checked them at its start, and the case takes
// their pages away afterwards. The report's own log comes back into the
// console, which turns itself off then, so the report reaches COM1 whole.
uint64_t PhysicalMemoryWindow();

namespace
{
    const BootInfo *Record;

    void TakeAwayPage(uint64_t Address)
    {
        const uint64_t Window = PhysicalMemoryWindow();
        uint64_t Table = Instructions::ReadCR3() & ~0xFFFULL;
        for (int Level = 3; Level >= 0; Level--)
        {
            auto *Entries = reinterpret_cast<Memory::PageTable *>(Table + Window)->Entries;
            Memory::PageDirectoryEntry &Entry = Entries[(Address >> (12 + 9 * Level)) & 511];
            if (!(Entry.Value.raw & Memory::PTFlag::P))
                return;
            if (Level == 0 || (Level < 3 && (Entry.Value.raw & Memory::PTFlag::PS)))
            {
                Entry.Value.raw &= ~static_cast<uint64_t>(Memory::PTFlag::P);
                return;
            }
            Table = Entry.Value.raw & 0x000ffffffffff000ULL;
        }
    }
}

FAULT_CASE case_console_fault()
{
    const BootInfo::FramebufferInfo &Fb = Record->Framebuffer[0];
    const uint64_t Start = reinterpret_cast<uint64_t>(Fb.BaseAddress) + PhysicalMemoryWindow();
    for (uint64_t Page = Start & ~0xFFFULL; Page < Start + Fb.Pitch * Fb.Height; Page += 0x1000)
        TakeAwayPage(Page);
    Instructions::WriteCR3(Instructions::ReadCR3());
    KLog(DebugLevelTrace, "Drawing through an unmapped framebuffer");
    AfterCall = 4;
}

// The word just below every guard page: nothing writes it but this image,
// before any case, and a test reads it back at the end.
namespace
{
    constexpr uint64_t BelowGuardCanary = 0xcafef00dd15ea5e5;

    void WriteCanaries()
    {
        for (size_t i = 0; i < KernelStackCount; i++)
            *reinterpret_cast<volatile uint64_t *>(KernelStackBounds(static_cast<KernelStackId>(i)).Guard - 8) =
                BelowGuardCanary;
        KLog(DebugLevelTrace, "Canary %#lx below every guard page", static_cast<unsigned long>(BelowGuardCanary));
    }
}

namespace
{
    struct Case
    {
        const char *Word;
        void (*Raise)();
        bool OnKernelTable;
    };

    const Case Cases[] = {
        {"divide-error", case_divide_error, false},
        {"invalid-opcode", case_invalid_opcode, false},
        {"breakpoint", case_breakpoint, false},
        {"non-canonical", case_non_canonical, false},
        {"report-fault", case_report_fault, true},
        {"null-read", case_null_read, true},
        {"null-write", case_null_write, true},
        {"read-only-write", case_read_only_write, true},
        {"stack-overflow", case_entry_stack_overflow, true},
        {"stack-overflow-boot-tables", case_entry_stack_overflow, false},
        {"startup-stack-overflow", case_startup_stack_overflow, true},
        {"startup-stack-overflow-boot-tables", case_startup_stack_overflow, false},
        {"double-fault-stack-overflow", case_double_fault_stack_overflow, true},
        {"wait-on-guard", case_wait_on_guard, true},
        {"broken-chain", case_broken_chain, false},
        {"null-call", case_null_call, true},
        {"nmi-inside-report", case_nmi_inside_report, true},
        {"machine-check-inside-report", case_machine_check_inside_report, true},
        {"wait-mid-line", case_wait_mid_line, true},
        {"bad-rsp", case_bad_rsp, true},
        {"wild-table-entry", case_wild_table_entry, true},
        {"console-fault", case_console_fault, false},
    };
}

EXTERNC [[noreturn]] void kernel_entry(BootInfo *Info)
{
    WriteCanaries();
    Record = Info;
    const char *Word = Info->Kernel.CommandLine;
    for (const Case &C : Cases)
    {
        if (strcmp(Word, C.Word) != 0)
            continue;
        if (C.OnKernelTable)
            InitializeMemoryManagement(Info);
        KLog(DebugLevelTrace, "Raising %s", C.Word);
        C.Raise();
        KLog(DebugLevelError, "The case %s came back", C.Word);
        CPU::HaltForever();
    }
    KLog(DebugLevelError, "Unknown case \"%s\"", Word);
    CPU::HaltForever();
}
