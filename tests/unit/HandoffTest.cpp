// The hand-off itself, init_limine with the request objects it carries: the
// first line, the levels of its lines, the order of its checks and the
// terminal it writes to. Its unit is compiled into this test (and left out
// of the host library) so the file-local requests can be given responses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeBootResponses.hpp"
#include "LogRecords.hpp"
#include <FakeHardware.hpp>

// The hand-off's call into the kernel lands here instead.
#define kernel_entry handoff_test_kernel_entry
// The console is started and given the screen by name; its drawing has
// its own tests.
#define StartBootConsole handoff_test_start_console
#define EndOfTerminalTexts handoff_test_end_of_terminal_texts
#include <arch/amd64/Limine.cpp>
#undef kernel_entry
#undef StartBootConsole
#undef EndOfTerminalTexts

#include <HostArena.hpp>

namespace
{
    // Thrown where the kernel would start, after the record was copied.
    struct Entered
    {
    };
    BootInfo EnteredWith;
    // Whether the page walk's window was given the record's memory map by
    // the time the kernel was entered.
    bool WindowHadTheRecordsMap;

    struct WrittenText
    {
        limine_terminal *Terminal;
        std::string Text;
    };
    std::vector<WrittenText> TerminalWrites;

    // What the console was started with, and how far the hand-off was then.
    struct ConsoleStart
    {
        BootConsole Settings;
        size_t TerminalWrites, SerialLines;
    };
    std::vector<ConsoleStart> ConsoleStarts;

    // How far the hand-off was when it said no terminal text can come.
    struct Progress
    {
        size_t TerminalWrites, SerialLines;
    };
    std::vector<Progress> TerminalEnds;

    void RecordTerminalWrite(limine_terminal *Terminal, const char *Text, uint64_t Length)
    {
        TerminalWrites.push_back({Terminal, std::string(Text, Length)});
    }

    enum class Outcome
    {
        Halted,
        Entered
    };

    class Handoff : public ::testing::Test, protected FakeBootResponses
    {
    protected:
        // Two terminals, so a write to any but the first shows.
        limine_terminal Terminals[2]{};
        limine_terminal *TerminalList[2] = {&Terminals[0], &Terminals[1]};
        limine_terminal_response TerminalResponse{0, 2, TerminalList, RecordTerminalWrite};

        void SetUp() override
        {
            FakeHardware::Reset();
            TerminalWrites.clear();
            ConsoleStarts.clear();
            TerminalEnds.clear();
            HostArena::WindowSet = 0;
            BaseRevision.revision = 2;
            std::memset(&EnteredWith, 0, sizeof(EnteredWith));
            WindowHadTheRecordsMap = false;
            WindowBefore = PhysicalWindowExtent();
            BootloaderInfoRequest.response = &Bootloader;
            TerminalRequest.response = &TerminalResponse;
            FramebufferRequest.response = &FramebufferResponse;
            MemmapRequest.response = &MemmapResponse;
            KernelAddressRequest.response = &KernelAddress;
            RsdpRequest.response = &RsdpResponse;
            KernelFileRequest.response = &KernelFileResponse;
            ModuleRequest.response = &ModuleResponse;
        }

        WindowExtent WindowBefore{};

        // The requests outlive the fixture's responses.
        void TearDown() override
        {
            // The record the window was given is gone with init_limine's frame.
            PhysicalWindowExtent() = WindowBefore;
            BootloaderInfoRequest.response = nullptr;
            TerminalRequest.response = nullptr;
            FramebufferRequest.response = nullptr;
            MemmapRequest.response = nullptr;
            KernelAddressRequest.response = nullptr;
            RsdpRequest.response = nullptr;
            KernelFileRequest.response = nullptr;
            ModuleRequest.response = nullptr;
            HhdmRequest.response = nullptr;
        }

        static Outcome Run()
        {
            try
            {
                init_limine();
            }
            catch (const FakeHardware::Halted &)
            {
                return Outcome::Halted;
            }
            catch (const Entered &)
            {
                return Outcome::Entered;
            }
            ADD_FAILURE() << "init_limine returned";
            return Outcome::Halted;
        }

        static std::string TerminalText()
        {
            std::string Text;
            for (const WrittenText &W : TerminalWrites)
                Text += W.Text;
            return Text;
        }
    };
}

void handoff_test_start_console(const BootInfo &Record)
{
    ConsoleStarts.push_back({ReadBootConsole(Record), TerminalWrites.size(),
                             FakeHardware::SerialLines().size()});
}

void handoff_test_end_of_terminal_texts() { TerminalEnds.push_back({TerminalWrites.size(), FakeHardware::SerialLines().size()}); }

EXTERNC [[noreturn]] void handoff_test_kernel_entry(BootInfo *Info)
{
    std::memcpy(&EnteredWith, Info, sizeof(BootInfo));
    WindowHadTheRecordsMap = PhysicalWindowExtent().BootMap == &Info->Memory;
    throw Entered{};
}

TEST_F(Handoff, NamesBootloaderAndHandsTheRecord)
{
    ASSERT_EQ(Run(), Outcome::Entered);
    std::vector<std::string> Lines = FakeHardware::SerialLines();
    ASSERT_FALSE(Lines.empty());
    EXPECT_EQ(Lines.front().rfind("INFO |arch/amd64/Limine.cpp->init_limine:", 0), 0u) << Lines.front();
    EXPECT_NE(Lines.front().find(": Bootloader: KernelLoader 0.1"), std::string::npos) << Lines.front();
    EXPECT_STREQ(EnteredWith.Bootloader.Name, "KernelLoader");
    EXPECT_EQ(EnteredWith.Memory.Entries, 3u);
    // A report's page walk under the bootloader's tables reads them where
    // this map says the window shows memory.
    EXPECT_TRUE(WindowHadTheRecordsMap);
}

// Every line of a normal hand-off, in order, at its own level.
TEST_F(Handoff, EachLineHasItsLevel)
{
    ASSERT_EQ(Run(), Outcome::Entered);
    const struct
    {
        const char *Level, *Start;
    } Expected[] = {
        {"INFO ", "Bootloader: KernelLoader 0.1"},
        {"INFO ", "Base revision 2 not granted."},
        {"DEBUG", "Framebuffer 0: 1024x768 32 bpp"},
        {"DEBUG", "More info:"},
        {"DEBUG", "Module 0:"},
        {"TRACE", "RSDP: "},
        {"TRACE", "Kernel physical address: 0x000000001ff00000"},
        {"TRACE", "Kernel virtual address: 0xffffffff80000000"},
    };
    std::vector<LogRecords::LogLine> Log = LogRecords::Log();
    ASSERT_EQ(Log.size(), std::size(Expected));
    for (size_t i = 0; i < Log.size(); i++)
    {
        EXPECT_EQ(Log[i].Level, Expected[i].Level) << Log[i].Message;
        EXPECT_EQ(Log[i].Message.rfind(Expected[i].Start, 0), 0u) << Log[i].Message;
    }
}

TEST_F(Handoff, WritesGoToTheFirstTerminal)
{
    KernelAddressRequest.response = nullptr; // a refusal writes a second text
    ASSERT_EQ(Run(), Outcome::Halted);
    ASSERT_EQ(TerminalWrites.size(), 2u);
    for (const WrittenText &W : TerminalWrites)
        EXPECT_EQ(W.Terminal, &Terminals[0]) << W.Text;
    EXPECT_EQ(TerminalWrites[0].Text, std::string("Please wait... "));
    EXPECT_EQ(TerminalWrites[1].Text, std::string("No kernel address available"));
}

// The checks in the order they run; each row withholds one response.
struct CheckRow
{
    const char *Name;
    void (*Withhold)();
    const char *Level;    // of the one line that reports it
    const char *Log;      // that line's message
    const char *Terminal; // all the terminal got
};

const CheckRow Checks[] = {
    {"Framebuffer", [] { FramebufferRequest.response = nullptr; }, "ERROR", "No framebuffer available [(nil);0]",
     "Please wait... No framebuffer available"},
    {"Memmap", [] { MemmapRequest.response = nullptr; }, "ERROR", "No memory map available [(nil);0]",
     "Please wait... No memory map available"},
    {"KernelAddress", [] { KernelAddressRequest.response = nullptr; }, "ERROR", "No kernel address available [(nil)]",
     "Please wait... No kernel address available"},
    {"Rsdp", [] { RsdpRequest.response = nullptr; }, "ERROR", "No RSDP address available [(nil);(nil)]",
     "Please wait... No RSDP address available"},
    {"KernelFile", [] { KernelFileRequest.response = nullptr; }, "ERROR", "No kernel file available [(nil);(nil)]",
     "Please wait... No kernel file available"},
    {"Modules", [] { ModuleRequest.response = nullptr; }, "ERROR", "No module information available [(nil);0]",
     "Please wait... No module information available"},
};

struct CheckPair
{
    size_t First, Later;
};

void PrintTo(const CheckPair &P, std::ostream *Out)
{
    *Out << Checks[P.First].Name << " before " << Checks[P.Later].Name;
}

std::vector<CheckPair> AllPairs()
{
    std::vector<CheckPair> Pairs;
    for (size_t i = 0; i < std::size(Checks); i++)
        for (size_t j = i + 1; j < std::size(Checks); j++)
            Pairs.push_back({i, j});
    return Pairs;
}

class HandoffOrder : public Handoff, public ::testing::WithParamInterface<CheckPair>
{
};

// With two responses missing, only the one checked first is reported.
TEST_P(HandoffOrder, EarlierWins)
{
    const CheckRow &First = Checks[GetParam().First];
    Checks[GetParam().Later].Withhold();
    First.Withhold();
    ASSERT_EQ(Run(), Outcome::Halted);

    std::vector<LogRecords::LogLine> Log = LogRecords::Log();
    ASSERT_EQ(Log.size(), 3u); // the bootloader line, the revision line and the report
    EXPECT_EQ(Log[2].Level, First.Level);
    EXPECT_EQ(Log[2].Function, "init_limine");
    EXPECT_EQ(Log[2].Message, First.Log);
    EXPECT_EQ(TerminalText(), First.Terminal);
}

INSTANTIATE_TEST_SUITE_P(Table, HandoffOrder, ::testing::ValuesIn(AllPairs()), [](const auto &Info) {
    return std::string(Checks[Info.param.First].Name) + "_" + Checks[Info.param.Later].Name;
});

// The console starts as soon as a framebuffer is there, waiting while the
// terminal may still get a text; once every check passed it may take the
// screen, before the record's lines are written.
TEST_F(Handoff, TheConsoleWaitsForTheChecks)
{
    ASSERT_EQ(Run(), Outcome::Entered);
    ASSERT_EQ(ConsoleStarts.size(), 1u);
    const ConsoleStart &Start = ConsoleStarts[0];
    EXPECT_EQ(Start.TerminalWrites, 1u);
    EXPECT_EQ(Start.SerialLines, 2u);
    ASSERT_TRUE(Start.Settings.HasFramebuffer);
    const FramebufferSurface &S = Start.Settings.Surface;
    // The address as handed over: the bootloader's direct map is in force.
    EXPECT_EQ(reinterpret_cast<uint64_t>(S.Base), FramebufferBase);
    ExpectFirstFakeFramebufferLayout(S);
    EXPECT_TRUE(Start.Settings.WithTerminal);
    EXPECT_TRUE(Start.Settings.Wanted);
    ASSERT_EQ(TerminalEnds.size(), 1u);
    EXPECT_EQ(TerminalEnds[0].TerminalWrites, 1u);
    EXPECT_EQ(TerminalEnds[0].SerialLines, 2u);
}

// Whether the console shares the screen follows from what was handed over,
// never from the bootloader's name.
TEST_F(Handoff, TheConsoleSharesTheScreenOnlyWithATerminal)
{
    const struct
    {
        const char *Name;
        bool Withhold, ZeroCount, WithTerminal;
    } Rows[] = {
        {"KernelLoader", false, false, true},
        {"Another Loader", false, false, true},
        {"KernelLoader", true, false, false},
        {"Another Loader", false, true, false},
    };
    for (const auto &Row : Rows)
    {
        ConsoleStarts.clear();
        Bootloader.name = Keep(Row.Name);
        TerminalResponse.terminal_count = Row.ZeroCount ? 0 : 2;
        TerminalRequest.response = Row.Withhold ? nullptr : &TerminalResponse;
        ASSERT_EQ(Run(), Outcome::Entered) << Row.Name;
        ASSERT_EQ(ConsoleStarts.size(), 1u);
        EXPECT_EQ(ConsoleStarts[0].Settings.WithTerminal, Row.WithTerminal) << Row.Name << Row.Withhold << Row.ZeroCount;
    }
}

TEST_F(Handoff, NoConsoleWordAnywhereTurnsItOff)
{
    for (const char *Line : {"noconsole", "mortarv1 noconsole", "liballoc11 noconsole x"})
    {
        ConsoleStarts.clear();
        KernelFile.cmdline = Keep(Line);
        ASSERT_EQ(Run(), Outcome::Entered);
        ASSERT_EQ(ConsoleStarts.size(), 1u) << Line;
        EXPECT_FALSE(ConsoleStarts[0].Settings.Wanted) << Line;
    }
    KernelFile.cmdline = Keep("NoConsole");
    ConsoleStarts.clear();
    ASSERT_EQ(Run(), Outcome::Entered);
    EXPECT_TRUE(ConsoleStarts.at(0).Settings.Wanted);
    // Without the kernel file there is no command line to turn it off.
    KernelFileRequest.response = nullptr;
    ConsoleStarts.clear();
    ASSERT_EQ(Run(), Outcome::Halted);
    EXPECT_TRUE(ConsoleStarts.at(0).Settings.Wanted);
}

// A refusal after the framebuffer's check starts the console before its
// Error line; the screen stays the terminal's, as no check passed. Without
// a framebuffer it never starts.
TEST_P(HandoffOrder, Console)
{
    const CheckRow &First = Checks[GetParam().First];
    Checks[GetParam().Later].Withhold();
    First.Withhold();
    ASSERT_EQ(Run(), Outcome::Halted);
    EXPECT_TRUE(TerminalEnds.empty());
    if (GetParam().First < 1)
    {
        EXPECT_TRUE(ConsoleStarts.empty());
        return;
    }
    ASSERT_EQ(ConsoleStarts.size(), 1u);
    EXPECT_EQ(ConsoleStarts[0].TerminalWrites, 1u);
    EXPECT_EQ(ConsoleStarts[0].SerialLines, 2u);
    EXPECT_TRUE(ConsoleStarts[0].Settings.HasFramebuffer);
    EXPECT_TRUE(ConsoleStarts[0].Settings.WithTerminal);
}

// Without a terminal (none, or a response with no terminal in it) the
// hand-off warns and goes on: every refusal is its Error line alone, and a
// boot with everything else there enters the kernel.
class NoTerminal : public Handoff, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        Handoff::SetUp();
        if (GetParam())
            TerminalResponse.terminal_count = 0;
        else
            TerminalRequest.response = nullptr;
    }
};

TEST_P(NoTerminal, RefusalIsTheErrorLineAlone)
{
    for (const CheckRow &Check : Checks)
    {
        SetUp();
        Check.Withhold();
        ASSERT_EQ(Run(), Outcome::Halted) << Check.Name;
        std::vector<LogRecords::LogLine> Log = LogRecords::Log();
        ASSERT_EQ(Log.size(), 4u) << Check.Name;
        EXPECT_EQ(Log[2].Level, "WARN ");
        EXPECT_EQ(Log[2].Message, "No terminal available.");
        EXPECT_EQ(Log[3].Level, Check.Level);
        EXPECT_EQ(Log[3].Message, Check.Log);
        EXPECT_TRUE(TerminalWrites.empty()) << Check.Name;
        EXPECT_TRUE(TerminalEnds.empty()) << Check.Name;
    }
}

TEST_P(NoTerminal, GoesOnIntoTheKernel)
{
    ASSERT_EQ(Run(), Outcome::Entered);
    EXPECT_TRUE(TerminalWrites.empty());
    std::vector<LogRecords::LogLine> Log = LogRecords::Log();
    ASSERT_GE(Log.size(), 4u);
    EXPECT_EQ(Log[2].Level, "WARN ");
    EXPECT_EQ(Log[2].Message, "No terminal available.");
    EXPECT_EQ(Log[3].Message.rfind("Framebuffer 0: ", 0), 0u) << Log[3].Message;
    EXPECT_EQ(EnteredWith.Memory.Entries, 3u);
    ASSERT_EQ(ConsoleStarts.size(), 1u);
    EXPECT_FALSE(ConsoleStarts[0].Settings.WithTerminal);
    EXPECT_EQ(ConsoleStarts[0].SerialLines, 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, NoTerminal, ::testing::Bool(),
                         [](const auto &Info) { return Info.param ? "CountZero" : "Withheld"; });

// The tag's third word as the hand-off finds it: 0 is granted, anything
// else (a bootloader that leaves it) is not.
TEST_F(Handoff, TheSecondLineSaysWhetherTheRevisionWasGranted)
{
    const struct
    {
        uint64_t ThirdWord;
        const char *Line;
    } Rows[] = {{0, "Base revision 2 granted."}, {2, "Base revision 2 not granted."}, {1, "Base revision 2 not granted."}};
    for (const auto &Row : Rows)
    {
        FakeHardware::Reset();
        BaseRevision.revision = Row.ThirdWord;
        ASSERT_EQ(Run(), Outcome::Entered);
        std::vector<LogRecords::LogLine> Log = LogRecords::Log();
        ASSERT_GE(Log.size(), 2u);
        EXPECT_EQ(Log[1].Level, "INFO ");
        EXPECT_EQ(Log[1].Message, Row.Line) << Row.ThirdWord;
    }
}

// The tag the image carries: the three words, 8-byte aligned, writable.
TEST(BaseRevisionTag, AsksForRevisionTwo)
{
    EXPECT_EQ(BaseRevision.id[0], 0xf9562b2d5c95a6c8u);
    EXPECT_EQ(BaseRevision.id[1], 0x6a7b384944536bdcu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&BaseRevision) % 8, 0u);
}

// The HHDM's offset converts the record's addresses and is where physical
// memory is seen until the kernel's own table; without the response, the
// place revision 0 promises.
TEST_F(Handoff, TheDirectMapIsWhereTheHhdmSaysOrTheDefault)
{
    const uint64_t Elsewhere = 0xffff900000000000;
    limine_hhdm_response Hhdm{0, Elsewhere};
    const struct
    {
        limine_hhdm_response *Response;
        uint64_t Offset;
    } Rows[] = {{nullptr, DIRECT_MAP_BASE}, {&Hhdm, Elsewhere}};
    for (const auto &Row : Rows)
    {
        HhdmRequest.response = Row.Response;
        Framebuffers[0].address = reinterpret_cast<void *>(Row.Offset + 0xfd000000);
        Files[0].address = reinterpret_cast<void *>(Row.Offset + 0x13ffff000);
        ASSERT_EQ(Run(), Outcome::Entered);
        EXPECT_EQ(HostArena::WindowSet, Row.Offset);
        EXPECT_EQ(reinterpret_cast<uint64_t>(EnteredWith.Framebuffer[0].BaseAddress), 0xfd000000u);
        EXPECT_EQ(reinterpret_cast<uint64_t>(EnteredWith.Modules[0].Address), 0x13ffff000u);
        EXPECT_EQ(reinterpret_cast<uint64_t>(EnteredWith.RSDP), reinterpret_cast<uint64_t>(&Rsdp) - Row.Offset);
    }
}
