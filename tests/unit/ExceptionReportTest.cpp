// The exception report formatted from a saved state, and the handler around
// it: one report, then a halt with interrupts off; a fault inside the report
// gets one fixed line instead of a second report, and a fault inside that
// line only the halt.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <HostArena.hpp>
#include <arch/amd64/ExceptionReport.hpp>
#include <console.hpp>
#include <stacks.hpp>
#include <debug.hpp>
#include <uart.hpp>

#include "CaseNames.hpp"
#include "HostPageTables.hpp"
#include "LogRecords.hpp"

using ::testing::ElementsAre;

// Host-only (tests/host/HostExceptions.cpp): forgets that a report began.
void ResetExceptionReportForTesting();

namespace
{
    const char Names[] = "kernel_entry\0init_limine\0Memory::Physical::RequestPage";
    const KernelSymbol Entries[] = {
        {0xffffffff80000100, 0x100, 25}, {0xffffffff80001234 - 0x44, 0x100, 0}, {0xffffffff80002000, 0x300, 13}};
    const SymbolTable Table{Entries, 3, Names};

    class ExceptionReport : public ::testing::Test
    {
    protected:
        // Two frames, then the bootloader's null.
        alignas(16) uint64_t Frames[4] = {};
        CPU::ExceptionFrame F = {};
        // Where the report may read: the frames' pages only, at first.
        HostPageTables Tables;

        void SetUp() override
        {
            FakeHardware::Reset();
            ResetExceptionReportForTesting();
            Tables.MapRange(Frames, sizeof(Frames));
            Instructions::WriteCR3(Tables.Cr3());
            Frames[0] = reinterpret_cast<uint64_t>(&Frames[2]);
            Frames[1] = 0xffffffff80002123; // inside init_limine
            Frames[2] = 0;
            Frames[3] = 0xffffffff80002000 + 0x300; // the end of init_limine: its last call
            F = {0xf15, 0xf14, 0xf13, 0xf12, 0xf11, 0xf10, 0xf9, 0xf8, reinterpret_cast<uint64_t>(&Frames[0]),
                 0xd1, 0x51, 0xd0, 0xc0, 0xb0, 0xa0, 14, 0x2,
                 0xffffffff80001234, 0x28, 0x10046, 0xffff800000070000, 0x30};
        }

        // What CR2 held when the exception struck.
        uint64_t Cr2 = 0;

        std::vector<std::string> Report()
        {
            WriteExceptionReport(F, ControlRegisters{0x80010011, Cr2, 0x13e000, 0x20}, Table, PagePresence(Tables.Cr3()));
            return LogRecords::MessagesAt("ERROR");
        }
    };

    std::string Hex16(uint64_t Value)
    {
        char Text[24];
        std::snprintf(Text, sizeof(Text), "0x%016lx", static_cast<unsigned long>(Value));
        return Text;
    }
}

TEST_F(ExceptionReport, APageFaultInFull)
{
    const std::string Rbp = Hex16(F.Rbp);
    EXPECT_THAT(Report(),
                ElementsAre("CPU exception 14 #PF (page fault) at 0xffffffff80001234 <kernel_entry+0x44>, error code 0x2 "
                            "(not present, write, supervisor)",
                            "CR2 0x0000000000000000",
                            "RAX 0x00000000000000a0 RBX 0x00000000000000b0 RCX 0x00000000000000c0 RDX 0x00000000000000d0",
                            "RSI 0x0000000000000051 RDI 0x00000000000000d1 RBP " + Rbp + " RSP 0xffff800000070000",
                            "R8  0x00000000000000f8 R9  0x00000000000000f9 R10 0x0000000000000f10 R11 0x0000000000000f11",
                            "R12 0x0000000000000f12 R13 0x0000000000000f13 R14 0x0000000000000f14 R15 0x0000000000000f15",
                            "RSP 0xffff800000070000 RFLAGS 0x0000000000010046 CS 0x28 SS 0x30 CR0 0x0000000080010011 "
                            "CR3 0x000000000013e000 CR4 0x0000000000000020",
                            "Backtrace:", "  0xffffffff80001234 <kernel_entry+0x44>",
                            "  0xffffffff80002123 <init_limine+0x123>", "  0xffffffff80002300 <init_limine+0x300>"));
    for (const LogRecords::LogLine &L : LogRecords::Log())
        EXPECT_EQ(L.Function, "WriteExceptionReport");
}

TEST_F(ExceptionReport, AVectorWithoutErrorCodeSaysNothingOfOne)
{
    F.Vector = 6;
    F.ErrorCode = 0;
    EXPECT_EQ(Report().front(), "CPU exception 6 #UD (invalid opcode) at 0xffffffff80001234 <kernel_entry+0x44>");
}

namespace
{
    // Fills the stack the report is about to use with bytes other than
    // zero: its buffers start with what a former call left there.
    __attribute__((noinline)) void DirtyTheStack()
    {
        volatile char Dirt[16384];
        for (size_t i = 0; i < sizeof(Dirt); i++)
            Dirt[i] = '\x7f';
    }

    struct NoFieldsCase
    {
        const char *Name;
        uint64_t Vector;
        const char *Line;
    };

    void PrintTo(const NoFieldsCase &C, std::ostream *Out) { *Out << C.Name; }

    class NoFieldCodes : public ExceptionReport, public ::testing::WithParamInterface<NoFieldsCase>
    {
    };
}

// A code whose description is empty gets no parentheses, over a stack that
// does not happen to hold zeros.
TEST_P(NoFieldCodes, NoParentheses)
{
    F.Vector = GetParam().Vector;
    F.ErrorCode = 0;
    DirtyTheStack();
    EXPECT_EQ(Report().front(), std::string("CPU exception ") + GetParam().Line +
                                    " at 0xffffffff80001234 <kernel_entry+0x44>, error code 0x0");
}

INSTANTIATE_TEST_SUITE_P(Table, NoFieldCodes,
                         ::testing::Values(NoFieldsCase{"GeneralProtection", 13, "13 #GP (general protection)"},
                                           NoFieldsCase{"InvalidTss", 10, "10 #TS (invalid TSS)"},
                                           NoFieldsCase{"StackSegment", 12, "12 #SS (stack-segment fault)"},
                                           NoFieldsCase{"ControlProtection", 21, "21 #CP (control protection)"},
                                           NoFieldsCase{"DoubleFault", 8, "8 #DF (double fault)"},
                                           NoFieldsCase{"AlignmentCheck", 17, "17 #AC (alignment check)"}),
                         NamedCase());

TEST_F(ExceptionReport, UnknownAddressStillWalks)
{
    F.Rip = 0x1000;
    std::vector<std::string> Lines = Report();
    EXPECT_EQ(Lines.front(), "CPU exception 14 #PF (page fault) at 0x0000000000001000 <unknown>, error code 0x2 "
                             "(not present, write, supervisor)");
    EXPECT_THAT(std::vector<std::string>(Lines.end() - 3, Lines.end()),
                ElementsAre("  0x0000000000001000 <unknown>", "  0xffffffff80002123 <init_limine+0x123>",
                            "  0xffffffff80002300 <init_limine+0x300>"));
}

TEST_F(ExceptionReport, NoFramePointerOnlyTheFault)
{
    F.Rbp = 0;
    std::vector<std::string> Lines = Report();
    EXPECT_EQ(Lines.back(), "  0xffffffff80001234 <kernel_entry+0x44>");
    EXPECT_EQ(Lines[Lines.size() - 2], "Backtrace:");
}

TEST_F(ExceptionReport, ReportsOnceThenHalts)
{
    FakeHardware::SetInterruptsEnabled(true);
    FakeHardware::SetControlRegisters(0x80010011, 0xdead000, 0x20);
    bool InterruptsAtHalt = true;
    FakeHardware::SetHaltHook([&] { InterruptsAtHalt = CPU::Interrupts(CPU::Check); });
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    EXPECT_FALSE(InterruptsAtHalt);
    std::vector<std::string> Lines = LogRecords::MessagesAt("ERROR");
    ASSERT_GE(Lines.size(), 2u);
    EXPECT_EQ(Lines[0].rfind("CPU exception 14 #PF", 0), 0u);
    EXPECT_EQ(Lines[1], "CR2 0x000000000dead000");
}

// The fixed line names the fault inside the report and the report's own
// fault, with the CR2 it was reported with: the reason for the report is
// not lost with it.
TEST_F(ExceptionReport, AFaultInsideTheReportGetsOneFixedLine)
{
    FakeHardware::SetControlRegisters(0x80010011, 0xdead000, 0x20);
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    FakeHardware::ClearSerialOutput();
    // The report was cut short by a second exception, mid-line.
    F.Vector = 13;
    F.Rip = 0xffffffff800021f0;
    FakeHardware::SetControlRegisters(0x80010011, 0xbad000, 0x20);
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    EXPECT_EQ(FakeHardware::SerialOutput(),
              "\nCPU exception inside the exception report: vector 13 at 0xffffffff800021f0, CR2 0x0000000000bad000; "
              "first vector 14 at "
              "0xffffffff80001234, CR2 0x000000000dead000; halting.\n");
}

// A report starts on a line of its own: a line the exception cut off is
// ended first, and a log at a line's start gets no empty line.
TEST_F(ExceptionReport, AReportStartsOnALineOfItsOwn)
{
    SysDbg::WriteLine(DebugLevelTrace, "Kernel.cpp", 1, "kernel_entry", "whole");
    SysDbg::Write(DebugLevelTrace, "Kernel.cpp", 2, "kernel_entry", "half a li");
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    const std::string Out = FakeHardware::SerialOutput();
    EXPECT_EQ(Out.rfind("TRACE|Kernel.cpp->kernel_entry:1: whole\nTRACE|Kernel.cpp->kernel_entry:2: half a li\nERROR|", 0),
              0u)
        << Out;

    ResetExceptionReportForTesting();
    FakeHardware::ClearSerialOutput();
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    EXPECT_EQ(FakeHardware::SerialOutput().rfind("ERROR|", 0), 0u) << FakeHardware::SerialOutput();
}

namespace
{
    // A page the table marks present but the host cannot read: reading it
    // faults as a frame the CPU cannot reach would, and the fault leaves the
    // report at once.
    sigjmp_buf AfterTheFault;

    void LeaveTheReport(int) { siglongjmp(AfterTheFault, 1); }

    struct UnreadablePage
    {
        void *Page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        struct sigaction Before = {};

        UnreadablePage()
        {
            struct sigaction Handler = {};
            Handler.sa_handler = LeaveTheReport;
            sigemptyset(&Handler.sa_mask);
            sigaction(SIGSEGV, &Handler, &Before);
        }
        ~UnreadablePage()
        {
            sigaction(SIGSEGV, &Before, nullptr);
            munmap(Page, 4096);
        }
        uint64_t Address() const { return reinterpret_cast<uint64_t>(Page); }
    };

    constexpr uint64_t Unmapped = 0x0000700000000000;

    std::vector<std::string> Backtrace(const std::vector<std::string> &Lines)
    {
        auto Heading = std::find(Lines.begin(), Lines.end(), "Backtrace:");
        return Heading == Lines.end() ? std::vector<std::string>{} : std::vector<std::string>(Heading + 1, Lines.end());
    }
}

// The frame two up links to a page the table maps but reading faults.
// Whatever happens there, the frames found before it are already on the log.
TEST_F(ExceptionReport, FramesArePrintedAsTheyAreFound)
{
    UnreadablePage Trap;
    ASSERT_NE(Trap.Page, MAP_FAILED);
    Tables.Map(Trap.Address());
    Frames[2] = Trap.Address();
    volatile bool Faulted = false;
    if (sigsetjmp(AfterTheFault, 1) == 0)
        Report();
    else
        Faulted = true;
    EXPECT_TRUE(Faulted);
    EXPECT_THAT(Backtrace(LogRecords::MessagesAt("ERROR")),
                ElementsAre("  0xffffffff80001234 <kernel_entry+0x44>", "  0xffffffff80002123 <init_limine+0x123>",
                            "  0xffffffff80002300 <init_limine+0x300>"));
}

TEST_F(ExceptionReport, AWalkStoppedAtAnUnreadableFrameSaysSo)
{
    Frames[2] = Unmapped;
    EXPECT_THAT(Backtrace(Report()),
                ElementsAre("  0xffffffff80001234 <kernel_entry+0x44>", "  0xffffffff80002123 <init_limine+0x123>",
                            "  0xffffffff80002300 <init_limine+0x300>",
                            "  (frame pointer 0x0000700000000000 cannot be read: backtrace ends)"));
}

// A call through a null pointer: RIP is 0, the callee built no frame, and
// only the return address at RSP names the caller. RBP is still the
// caller's, so the walk goes on from its callers.
struct CallerCase
{
    const char *Name;
    uint64_t Rip;
    uint64_t AtRsp;
    bool RspMapped;
    bool Named;
};

void PrintTo(const CallerCase &C, std::ostream *Out) { *Out << C.Name; }

class ExceptionReportCaller : public ExceptionReport, public ::testing::WithParamInterface<CallerCase>
{
};

TEST_P(ExceptionReportCaller, Rsp)
{
    const CallerCase &C = GetParam();
    alignas(16) static uint64_t Stack[2];
    Stack[0] = C.AtRsp;
    if (C.RspMapped)
        Tables.MapRange(Stack, sizeof(Stack));
    F.Rip = C.Rip;
    F.Rsp = reinterpret_cast<uint64_t>(&Stack[0]);
    std::vector<std::string> Lines = Backtrace(Report());
    ASSERT_EQ(Lines.size(), C.Named ? 4u : 3u);
    if (C.Named)
    {
        EXPECT_EQ(Lines[1], "  0xffffffff80001260 <kernel_entry+0x70> (return address at RSP)");
    }
    EXPECT_EQ(Lines.back(), "  0xffffffff80002300 <init_limine+0x300>");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExceptionReportCaller,
    ::testing::Values(CallerCase{"NullCall", 0, 0xffffffff80001260, true, true},
                      CallerCase{"RspNotMapped", 0, 0xffffffff80001260, false, false},
                      CallerCase{"RspHoldsNoReturnAddress", 0, 0x1234, true, false},
                      CallerCase{"RipInAFunction", 0xffffffff80001234, 0xffffffff80001260, true, false}),
    NamedCase());

// A misaligned RSP is no call's: nothing is read there.
TEST_F(ExceptionReport, NoCallerFromAMisalignedRsp)
{
    alignas(16) static uint8_t Stack[32];
    const uint64_t Return = 0xffffffff80001260;
    std::memcpy(Stack + 4, &Return, sizeof(Return));
    Tables.MapRange(Stack, sizeof(Stack));
    F.Rip = 0;
    F.Rsp = reinterpret_cast<uint64_t>(Stack + 4);
    EXPECT_EQ(Backtrace(Report()).size(), 3u);
    std::memcpy(Stack, &Return, sizeof(Return));
    F.Rsp = reinterpret_cast<uint64_t>(Stack);
    FakeHardware::ClearSerialOutput();
    EXPECT_EQ(Backtrace(Report()).size(), 4u);
}

namespace
{
    // A chain of Length frames in a page of its own, each returning into
    // init_limine, the last linking to null.
    struct LongChain
    {
        alignas(4096) uint64_t Words[512] = {};
        uint64_t Build(int Length)
        {
            for (int i = 0; i < Length; i++)
            {
                Words[2 * i] = i + 1 < Length ? reinterpret_cast<uint64_t>(&Words[2 * (i + 1)]) : 0;
                Words[2 * i + 1] = 0xffffffff80002010 + i;
            }
            return reinterpret_cast<uint64_t>(&Words[0]);
        }
    };
}

// The list holds the faulting address and BacktraceDepth - 1 callers; a
// longer chain ends in a line saying it was cut, one that fits does not.
TEST_F(ExceptionReport, AChainPastTheDepthEndsInACutLine)
{
    auto Chain = std::make_unique<LongChain>();
    Tables.MapRange(Chain->Words, sizeof(Chain->Words));
    F.Rbp = Chain->Build(BacktraceDepth - 1);
    std::vector<std::string> Lines = Backtrace(Report());
    ASSERT_EQ(Lines.size(), BacktraceDepth);
    EXPECT_EQ(Lines.back(), "  0xffffffff8000201e <init_limine+0x1e>");

    FakeHardware::ClearSerialOutput();
    F.Rbp = Chain->Build(BacktraceDepth);
    Lines = Backtrace(Report());
    ASSERT_EQ(Lines.size(), BacktraceDepth + 1);
    EXPECT_EQ(Lines[BacktraceDepth - 1], "  0xffffffff8000201e <init_limine+0x1e>");
    EXPECT_EQ(Lines.back(), "  (backtrace cut at 16 frames)");
}

// A frame that links to itself, under a null call: the caller's line counts
// toward the depth too.
TEST_F(ExceptionReport, ALoopingChainIsCutAtTheDepth)
{
    Frames[0] = reinterpret_cast<uint64_t>(&Frames[0]);
    std::vector<std::string> Lines = Backtrace(Report());
    ASSERT_EQ(Lines.size(), BacktraceDepth + 1);
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "  0xffffffff80002123 <init_limine+0x123>"),
              static_cast<long>(BacktraceDepth - 1));
    EXPECT_EQ(Lines.back(), "  (backtrace cut at 16 frames)");
}

namespace
{
    class Hears : public UniversalAsynchronousReceiverTransmitter::Events
    {
    public:
        std::string Sent;
        Hears() : Events(UniversalAsynchronousReceiverTransmitter::COM1) {}
        void OnSent(uint8_t Char) override { Sent.push_back(static_cast<char>(Char)); }
    };
}

// A listener may be what faulted: the fixed line reaches the port and no
// listener, and names the second exception, not the first.
TEST_F(ExceptionReport, TheFixedLineTellsNoListener)
{
    Hears Listener;
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    ASSERT_FALSE(Listener.Sent.empty()) << "the report itself goes through the log";
    Listener.Sent.clear();
    FakeHardware::ClearSerialOutput();
    F.Vector = 6;
    F.Rip = 0xffffffff800021f0;
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    EXPECT_EQ(FakeHardware::SerialOutput(),
              "\nCPU exception inside the exception report: vector 6 at 0xffffffff800021f0, CR2 0x0000000000000000; "
              "first vector 14 at "
              "0xffffffff80001234, CR2 0x0000000000000000; halting.\n");
    EXPECT_EQ(Listener.Sent, "");
}

// A fault while the fixed line is written (in the port's code, or in any
// sink after it) writes nothing more and halts with interrupts off.
TEST_F(ExceptionReport, AFaultInsideTheFixedLineOnlyHalts)
{
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    FakeHardware::ClearSerialOutput();
    FakeHardware::SetInterruptsEnabled(true);
    bool InterruptsAtHalt = true;
    FakeHardware::SetHaltHook([&] { InterruptsAtHalt = CPU::Interrupts(CPU::Check); });
    const size_t WritesBefore = FakeHardware::PortWrites().size();
    for (int Again = 0; Again < 3; Again++)
        EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    EXPECT_EQ(FakeHardware::SerialOutput(), "");
    EXPECT_EQ(FakeHardware::PortWrites().size(), WritesBefore);
    EXPECT_FALSE(InterruptsAtHalt);
}

namespace
{
    struct GuardCase
    {
        const char *Name;
        uint64_t Vector;
        KernelStackId Stack;
        int64_t FromGuard; // CR2, from the stack's guard page
        const char *Line;  // the line after CR2; null: none
    };

    class ExceptionReportGuards : public ExceptionReport, public ::testing::WithParamInterface<GuardCase>
    {
    protected:
        void SetUp() override
        {
            ExceptionReport::SetUp();
            HostArena::ResetStacks();
        }
    };
}

// A fault in a guard page names the stack that ran off its end, on the line
// after CR2; an address just outside the page, or a CR2 that no page fault
// set, names none.
TEST_P(ExceptionReportGuards, Name)
{
    const GuardCase &C = GetParam();
    F.Vector = C.Vector;
    const StackBounds Stack = KernelStackBounds(C.Stack);
    Cr2 = Stack.Guard + C.FromGuard;
    const std::vector<std::string> Lines = Report();
    ASSERT_GE(Lines.size(), 3u);
    EXPECT_EQ(Lines[1].rfind("CR2 ", 0), 0u);
    if (C.Line)
        EXPECT_EQ(Lines[2], C.Line);
    else
        EXPECT_EQ(Lines[2].rfind("RAX ", 0), 0u) << Lines[2];
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExceptionReportGuards,
    ::testing::Values(
        GuardCase{"PageFaultStartUp", 14, KernelStackId::Startup, 0xff8, "stack overflow: guard page of the start-up stack"},
        GuardCase{"DoubleFaultStartUp", 8, KernelStackId::Startup, 0, "stack overflow: guard page of the start-up stack"},
        GuardCase{"DoubleFaultEntry", 8, KernelStackId::Entry, 0xfff, "stack overflow: guard page of the entry stack"},
        GuardCase{"DoubleFaultDoubleFault", 8, KernelStackId::DoubleFault, 0x800,
                  "stack overflow: guard page of the double-fault stack"},
        GuardCase{"PageFaultNmi", 14, KernelStackId::Nmi, 0x10, "stack overflow: guard page of the NMI stack"},
        GuardCase{"DoubleFaultMachineCheck", 8, KernelStackId::MachineCheck, 0xff0,
                  "stack overflow: guard page of the machine-check stack"},
        GuardCase{"DoubleFaultStackFault", 8, KernelStackId::StackFault, 0x100,
                  "stack overflow: guard page of the stack-fault stack"},
        GuardCase{"TheStacksOwnLowestByte", 14, KernelStackId::Entry, 0x1000, nullptr},
        GuardCase{"TheWordBelowTheGuard", 14, KernelStackId::Entry, -8, nullptr},
        GuardCase{"StaleCr2", 6, KernelStackId::Entry, 0x800, nullptr}),
    NamedCase());

namespace
{
    // The two events no code of the report causes, by vector and by the
    // name the log gives them.
    struct EventCase
    {
        const char *Name;
        uint64_t Vector;
        const char *Event;
    };

    void PrintTo(const EventCase &C, std::ostream *Out) { *Out << C.Name; }

    class ReportEvents : public ExceptionReport, public ::testing::WithParamInterface<EventCase>
    {
    };

    // Raises an event at the report's first byte on COM1: one while the
    // report is being written.
    class EventInsideTheReport : public UniversalAsynchronousReceiverTransmitter::Events
    {
    public:
        CPU::ExceptionFrame Event{};
        bool Raised = false;

        explicit EventInsideTheReport(uint64_t Vector) : Events(UniversalAsynchronousReceiverTransmitter::COM1)
        {
            Event.Vector = Vector;
            Event.Rip = 0xffffffff80002050;
        }
        void OnSent(uint8_t) override
        {
            if (Raised)
                return;
            Raised = true;
            exception_dispatch(&Event);
        }
    };
}

// After a whole report the machine is stopped and reported: the event then
// gets one line of its own, and never the line of a fault inside the report.
TEST_P(ReportEvents, AfterItOneWarning)
{
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    FakeHardware::ClearSerialOutput();
    CPU::ExceptionFrame Event{};
    Event.Vector = GetParam().Vector;
    EXPECT_THROW(exception_dispatch(&Event), FakeHardware::Halted);
    EXPECT_THAT(LogRecords::MessagesAt("WARN "),
                ElementsAre(std::string(GetParam().Event) + " after the exception report; ignored."));
    EXPECT_TRUE(LogRecords::MessagesAt("ERROR").empty());
    EXPECT_EQ(FakeHardware::SerialOutput().find("inside the exception report"), std::string::npos)
        << FakeHardware::SerialOutput();
    // A second one the same.
    EXPECT_THROW(exception_dispatch(&Event), FakeHardware::Halted);
    EXPECT_EQ(LogRecords::MessagesAt("WARN ").size(), 2u);
}

// During a report the event ends it with the fixed line, which names the
// event for what it is and keeps the report's own fault.
TEST_P(ReportEvents, DuringItFirstKept)
{
    FakeHardware::SetControlRegisters(0x80010011, 0xdead000, 0x20);
    EventInsideTheReport Listener(GetParam().Vector);
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    EXPECT_TRUE(Listener.Raised);
    const std::string Line = "\n" + std::string(GetParam().Event) + " during the exception report: vector " +
                             std::to_string(GetParam().Vector) +
                             " at 0xffffffff80002050, CR2 0x000000000dead000; first vector 14 at 0xffffffff80001234, "
                             "CR2 0x000000000dead000; "
                             "halting.\n";
    const std::string Out = FakeHardware::SerialOutput();
    EXPECT_EQ(Out.substr(Out.size() - std::min(Out.size(), Line.size())), Line) << Out;
    EXPECT_TRUE(LogRecords::MessagesAt("WARN ").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ReportEvents,
                         ::testing::Values(EventCase{"Nmi", 2, "NMI"}, EventCase{"MachineCheck", 18, "Machine check"}),
                         NamedCase());

// An NMI before any report is reported like any exception.
TEST_F(ExceptionReport, AnNmiBeforeAnyReportIsReported)
{
    F.Vector = 2;
    F.ErrorCode = 0;
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    const std::vector<std::string> Lines = LogRecords::MessagesAt("ERROR");
    ASSERT_FALSE(Lines.empty());
    EXPECT_EQ(Lines[0].rfind("CPU exception 2 NMI (non-maskable interrupt) at 0xffffffff80001234 ", 0), 0u) << Lines[0];
}

// Host-only (tests/host/HostConsole.cpp): the console as a fresh boot has it.
void ResetConsoleForTesting();

// A console still waiting for the terminal takes the screen when a CPU
// exception is reported: the screen is cleared and the report is drawn
// there (its last lines, on a screen this small).
TEST_F(ExceptionReport, AWaitingConsoleShowsTheReport)
{
    ResetConsoleForTesting();
    constexpr uint8_t Sentinel = 0xEE;
    std::vector<uint8_t> Pixels(64 * 4 * 48, Sentinel);
    const FramebufferSurface Surface{Pixels.data(), 64, 48, 64 * 4, 32, FRAMEBUFFER_MODEL_RGB, 8, 16, 8, 8, 8, 0};
    Tables.MapRange(Pixels.data(), Pixels.size());
    Console::Start(&Surface, true, Console::Sharing::WithTerminal);
    EXPECT_THROW(exception_dispatch(&F), FakeHardware::Halted);
    ResetConsoleForTesting();
    EXPECT_EQ(std::count(Pixels.begin(), Pixels.end(), Sentinel), 0);
    bool Text = false;
    for (size_t i = 0; i + 4 <= Pixels.size(); i += 4)
    {
        uint32_t Value;
        std::memcpy(&Value, &Pixels[i], 4);
        Text = Text || Value == 0x00AAAAAA;
    }
    EXPECT_TRUE(Text);
}
