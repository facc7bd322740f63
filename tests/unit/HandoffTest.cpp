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
// The console is started by name; its drawing has its own tests.
#define StartBootConsole handoff_test_start_console
#include <arch/amd64/Limine.cpp>
#undef kernel_entry
#undef StartBootConsole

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

void handoff_test_start_console(const limine_bootloader_info_response *Bootloader,
                                const limine_terminal_response *Terminal,
                                const limine_framebuffer_response *Framebuffer,
                                const limine_kernel_file_response *KernelFile)
{
    ConsoleStarts.push_back({ReadBootConsole(Bootloader, Terminal, Framebuffer, KernelFile), TerminalWrites.size(),
                             FakeHardware::SerialLines().size()});
}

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
    {"Terminal", [] { TerminalRequest.response = nullptr; }, "WARN ", "No terminal available.", ""},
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
    ASSERT_EQ(Log.size(), 2u); // the bootloader line and the report
    EXPECT_EQ(Log[1].Level, First.Level);
    EXPECT_EQ(Log[1].Function, "init_limine");
    EXPECT_EQ(Log[1].Message, First.Log);
    EXPECT_EQ(TerminalText(), First.Terminal);
}

INSTANTIATE_TEST_SUITE_P(Table, HandoffOrder, ::testing::ValuesIn(AllPairs()), [](const auto &Info) {
    return std::string(Checks[Info.param.First].Name) + "_" + Checks[Info.param.Later].Name;
});

// The console starts as soon as a framebuffer is there, so everything after
// the first line is drawn as it is written.
TEST_F(Handoff, TheConsoleStartsOnFramebufferZeroOnceItIsThere)
{
    Bootloader.name = Keep("Another Loader");
    Terminals[0].rows = 48;
    ASSERT_EQ(Run(), Outcome::Entered);
    ASSERT_EQ(ConsoleStarts.size(), 1u);
    const ConsoleStart &Start = ConsoleStarts[0];
    EXPECT_EQ(Start.TerminalWrites, 1u);
    EXPECT_EQ(Start.SerialLines, 1u);
    ASSERT_TRUE(Start.Settings.HasFramebuffer);
    const FramebufferSurface &S = Start.Settings.Surface;
    // The address as handed over: the bootloader's direct map is in force.
    EXPECT_EQ(reinterpret_cast<uint64_t>(S.Base), FramebufferBase);
    ExpectFirstFakeFramebufferLayout(S);
    // One terminal row, 768 / 48 pixels, stays the terminal's.
    EXPECT_EQ(Start.Settings.Top, 16u);
    EXPECT_TRUE(Start.Settings.Wanted);
}

TEST_F(Handoff, UnderOurLoaderTheConsoleHasTheScreenFromTheTop)
{
    Terminals[0].rows = 48;
    ASSERT_EQ(Run(), Outcome::Entered);
    ASSERT_EQ(ConsoleStarts.size(), 1u);
    EXPECT_EQ(ConsoleStarts[0].Settings.Top, 0u);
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

// A refusal after the framebuffer's check reaches the screen: the console
// is drawing before its Error line. Without a terminal or a framebuffer it
// never starts.
TEST_P(HandoffOrder, Console)
{
    const CheckRow &First = Checks[GetParam().First];
    Checks[GetParam().Later].Withhold();
    First.Withhold();
    ASSERT_EQ(Run(), Outcome::Halted);
    if (GetParam().First < 2)
    {
        EXPECT_TRUE(ConsoleStarts.empty());
        return;
    }
    ASSERT_EQ(ConsoleStarts.size(), 1u);
    EXPECT_EQ(ConsoleStarts[0].TerminalWrites, 1u);
    EXPECT_EQ(ConsoleStarts[0].SerialLines, 1u);
    EXPECT_TRUE(ConsoleStarts[0].Settings.HasFramebuffer);
}
