// The boot record built from a set of fake responses: what is copied, what
// is converted, the limits and the log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../../arch/amd64/BootRecord.hpp"
#include "FakeBootResponses.hpp"
#include <FakeHardware.hpp>

namespace
{
    // Builds a BootInfo from fake bootloader responses and checks both the record and the serial
    // log that building it leaves behind. A test first alters the inherited responses or the
    // fixture's own switches, then calls Build, which runs the two stages in order on the same
    // Record, and finally compares fields or counts log lines. The log gathers across builds, so a
    // test that builds twice and counts lines resets FakeHardware in between.
    class BootRecordTest : public ::testing::Test, protected FakeBootResponses
    {
    protected:
        // When false, Build hands over a null bootloader response.
        bool WithBootloader = true;
        // Both stages get this offset, so a test that changes it must also move the fake addresses
        // that are to be converted.
        uint64_t DirectMap = DIRECT_MAP_BASE;
        limine_terminal_response *Terminal = nullptr;

        // make_unique value-initialises the record, so a test that must prove a field was written
        // or cleared first fills it with 0xAB.
        std::unique_ptr<BootInfo> Record = std::make_unique<BootInfo>();

        void SetUp() override { FakeHardware::Reset(); }

        void Build()
        {
            // BeginBootRecord goes first because it writes the HandOff part, which BuildBootRecord
            // must then leave intact.
            BeginBootRecord({&FramebufferResponse, Terminal, &KernelFileResponse, DirectMap}, *Record);
            BuildBootRecord({WithBootloader ? &Bootloader : nullptr, &FramebufferResponse, &MemmapResponse,
                             &KernelAddress, &RsdpResponse, &KernelFileResponse, &ModuleResponse, DirectMap},
                            *Record);
        }

        // Counts lines, not occurrences: a line holding the text twice adds one. Zero therefore
        // proves that nothing logged since the last reset mentions it.
        size_t LinesContaining(const std::string &Text)
        {
            size_t Count = 0;
            for (const std::string &Line : FakeHardware::SerialLines())
                if (Line.find(Text) != std::string::npos)
                    Count++;
            return Count;
        }

        // Looks at the raw bytes, padding included, so it passes only where the memory itself was
        // cleared, not just the named members.
        template <class T>
        static bool AllZero(const T &Object)
        {
            const unsigned char *Bytes = reinterpret_cast<const unsigned char *>(&Object);
            for (size_t i = 0; i < sizeof(T); i++)
                if (Bytes[i] != 0)
                    return false;
            return true;
        }

        // The bytes of a string field after its terminator must be untouched.
        template <size_t N>
        static void ExpectField(const char (&Field)[N], const std::string &Expected)
        {
            // strnlen stops at N, so a field that lost its terminator shows up as a mismatch
            // instead of a read past the array.
            EXPECT_EQ(std::string(Field, strnlen(Field, N)), Expected);
            // Starting at Expected.size() takes in the terminator itself as well as the bytes
            // behind it.
            for (size_t i = Expected.size(); i < N; i++)
                ASSERT_EQ(Field[i], '\0') << "byte " << i;
        }
    };
}

// The three addresses come back by the direct map's own offset, whatever it
// is, and a module above 4 GiB keeps its high bits.
TEST_F(BootRecordTest, ConvertedByTheDirectMapsOffset)
{
    // In the second row the module is handed over at 0xffff90013ffff000 and must come back as
    // 0x13ffff000; subtracting a fixed base instead of the given offset would fail here.
    const struct
    {
        uint64_t DirectMap, Framebuffer, Module;
    } Rows[] = {
        {DIRECT_MAP_BASE, 0xfd000000, 0x13ffff000},
        {0xffff900000000000, 0xfd000000, 0x13ffff000},
        {0xffffa00000000000, 0x80000000, 0x200000},
    };
    for (const auto &Row : Rows)
    {
        // The first two rows log the same module address, so without this reset the second would
        // count two lines instead of one.
        FakeHardware::Reset();
        DirectMap = Row.DirectMap;
        Framebuffers[0].address = reinterpret_cast<void *>(Row.DirectMap + Row.Framebuffer);
        Files[0].address = reinterpret_cast<void *>(Row.DirectMap + Row.Module);
        Build();
        EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Framebuffer[0].BaseAddress), Row.Framebuffer);
        EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Modules[0].Address), Row.Module);
        // Rsdp lives in this process, below the direct map, so the unsigned subtraction wraps; the
        // result is only compared, never dereferenced.
        EXPECT_EQ(reinterpret_cast<uint64_t>(Record->RSDP), reinterpret_cast<uint64_t>(&Rsdp) - Row.DirectMap);
        char Line[64];
        snprintf(Line, sizeof(Line), "Address: 0x%016lx", Row.Module);
        EXPECT_EQ(LinesContaining(Line), 1u) << Line;
    }
}

TEST_F(BootRecordTest, ExactlyThreeAddressesAreConverted)
{
    Build();
    EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Framebuffer[0].BaseAddress), 0x00000000fd000000u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Modules[0].Address), 0x200000u);
    // DirectMapToPhysical takes no offset, so this expectation relies on DirectMap keeping its
    // default, DIRECT_MAP_BASE.
    EXPECT_EQ(reinterpret_cast<uint64_t>(Record->RSDP), DirectMapToPhysical(reinterpret_cast<uint64_t>(&Rsdp)));
    // Stored as handed over.
    EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Framebuffer[0].ExtendedDisplayIdentificationData),
              0xffff800000001000u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Memory.Entry[0].BaseAddress), 0x100000u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Kernel.PhysicalBase), 0x1ff00000u);
    EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Kernel.VirtualBase), 0xffffffff80000000u);
}

TEST_F(BootRecordTest, FieldsAreCopiedAndUnusedSlotsAreZero)
{
    memset(Record.get(), 0xAB, sizeof(BootInfo)); // the record is cleared first
    Build();
    const auto &F = Record->Framebuffer[0];
    ExpectFirstFakeFramebufferLayout(F);
    EXPECT_EQ(F.EDIDSize, 128u);
    // The fixture starts with one framebuffer, one module and three memory entries, so the unused
    // slots begin at 1, 1 and 3. A slot that was skipped would still hold 0xAB.
    for (int i = 1; i < MAX_FRAMEBUFFERS; i++)
        EXPECT_TRUE(AllZero(Record->Framebuffer[i])) << i;
    for (int i = 1; i < MAX_MODULES; i++)
        EXPECT_TRUE(AllZero(Record->Modules[i])) << i;
    // ASSERT ends the test at the first dirty entry rather than reporting a long run of them.
    for (int i = 3; i < MAX_MEMORY_ENTRIES; i++)
        ASSERT_TRUE(AllZero(Record->Memory.Entry[i])) << i;

    EXPECT_EQ(Record->Memory.Entries, 3u);
    // Size is the sum of the entry lengths, here 0x6000, not the highest address.
    EXPECT_EQ(Record->Memory.Size, 0x1000u + 0x2000u + 0x3000u);
    EXPECT_EQ(Record->Memory.Entry[2].Length, 0x3000u);
    ExpectField(Record->Modules[0].Path, "/boot-module-0.txt");
    ExpectField(Record->Modules[0].CommandLine, "arg0");
    EXPECT_EQ(Record->Modules[0].Size, 100u);
    ExpectField(Record->Kernel.CommandLine, "mortarv1");
    EXPECT_EQ(Record->Kernel.Size, 123456u);
    ExpectField(Record->Bootloader.Name, "KernelLoader");
    ExpectField(Record->Bootloader.Version, "0.1");
}

TEST_F(BootRecordTest, ForeignMemoryTypesBecomeUnknown)
{
    // The three default entries would otherwise take indices 0 to 2 and shift the types against
    // Expected.
    Entries.clear();
    EntryList.clear();
    // One entry per type, in order, so index i of the record answers for the i-th value. 0 to 7
    // have a counterpart; 8, 9 and 0x1234 do not and must not be stored as raw numbers.
    for (uint64_t Type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x1234})
        AddMemoryEntries(1, Type);
    Build();
    const MemoryType Expected[] = {Usable, Reserved, ACPIReclaimable, ACPINVS, BadMemory, BootloaderReclaimable,
                                   KernelAndModules, Framebuffer, Unknown, Unknown, Unknown};
    for (size_t i = 0; i < std::size(Expected); i++)
        EXPECT_EQ(Record->Memory.Entry[i].Type, Expected[i]) << i;
}

TEST_F(BootRecordTest, MemoryMapLimit)
{
    // Three default entries plus 253 fill the table exactly, which must not warn yet.
    AddMemoryEntries(253); // 256 in all
    Build();
    EXPECT_EQ(Record->Memory.Entries, 256u);
    EXPECT_EQ(LinesContaining("Too many memory entries"), 0u);

    FakeHardware::Reset();
    AddMemoryEntries(1); // 257
    Build();
    EXPECT_EQ(Record->Memory.Entries, 256u);
    // Entry n is 0x1000 * (n + 1) long, so the 256 kept entries add up to 0x8080000. The dropped
    // 257th would add another 0x101000, so this also shows that its length is left out of the
    // total.
    uint64_t Sum = 0;
    for (uint64_t n = 0; n < 256; n++)
        Sum += 0x1000 * (n + 1);
    EXPECT_EQ(Record->Memory.Size, Sum);
    EXPECT_EQ(LinesContaining("Too many memory entries, skipping the rest..."), 1u);
    // Only one line at WARN level comes from the builder, so the limit is reported once.
    EXPECT_EQ(LinesContaining("WARN |arch/amd64/BootRecord.cpp->"), 1u);
}

TEST_F(BootRecordTest, ModuleLimit)
{
    // With the default module this makes 16, indices 0 to 15, the last count that fits.
    AddModules(15);
    Build();
    EXPECT_EQ(LinesContaining("Too many modules"), 0u);
    EXPECT_EQ(LinesContaining("Path: /boot-module-15.txt"), 1u);

    FakeHardware::Reset();
    AddModules(1);
    Build();
    EXPECT_EQ(LinesContaining("Too many modules, skipping the rest..."), 1u);
    EXPECT_EQ(LinesContaining("Path: /boot-module-16.txt"), 0u);
    // The last slot still holds module 15: the one too many is dropped, not written over it.
    ExpectField(Record->Modules[15].Path, "/boot-module-15.txt");
}

TEST_F(BootRecordTest, FramebufferLimit)
{
    AddFramebuffers(16); // 17 in all
    Build();
    // Both stages see all 17 framebuffers, yet the warning must appear once; BeginBootRecord logs
    // nothing.
    EXPECT_EQ(LinesContaining("Too many framebuffers, skipping the rest..."), 1u);
    EXPECT_EQ(LinesContaining("Framebuffer 15: 1024x768 32 bpp"), 1u);
    EXPECT_EQ(LinesContaining("Framebuffer 16:"), 0u);
    // Each fake framebuffer lies 0x1000000 above the one before, so number 15 is at 0x10c000000,
    // beyond 32 bits.
    EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Framebuffer[15].BaseAddress), 0xfd000000ULL + 15 * 0x1000000ULL);
    // The count is that of the stored framebuffers, 16, not the 17 offered, so a reader looping up
    // to it stays inside the array.
    EXPECT_EQ(Record->HandOff.Framebuffers, 16u);
}

// What the console starts from is in the record before the other checks,
// from whichever of its responses is there, and stays as the rest is built.
TEST_F(BootRecordTest, TheHandOffPartComesFirst)
{
    limine_terminal_response Terminals{};
    // The third row sets a terminal count and a "noconsole" line but passes neither response, so
    // both must be ignored. The second passes a terminal response whose count is 0, which means no
    // terminal.
    const struct
    {
        const char *Name;
        bool WithTerminal;
        uint64_t TerminalCount;
        bool WithKernelFile;
        const char *Line;
        bool WithFramebuffer;
        bool Terminal;
        uint32_t Options, Framebuffers;
    } Rows[] = {
        {"everything", true, 1, true, "mortarv1 noconsole", true, true, BootOptionMortarV1 | BootOptionNoConsole, 1},
        {"a terminal response with none", true, 0, true, "liballoc11", true, false, BootOptionLiballoc11, 1},
        {"no terminal, no kernel file", false, 1, false, "noconsole", true, false, 0, 1},
        {"no framebuffer", true, 2, true, "", false, true, 0, 0},
    };
    for (const auto &Row : Rows)
    {
        Terminals.terminal_count = Row.TerminalCount;
        KernelFile.cmdline = Keep(Row.Line);
        // The missing framebuffer is modelled as a response with a count of zero, not as a null
        // pointer.
        limine_framebuffer_response NoFramebuffer{};
        // Only the first stage runs here, so the checks below see what it wrote by itself.
        BeginBootRecord({Row.WithFramebuffer ? &FramebufferResponse : &NoFramebuffer, Row.WithTerminal ? &Terminals : nullptr,
                         Row.WithKernelFile ? &KernelFileResponse : nullptr, DirectMap},
                        *Record);
        // The loop does not reset the log, so this holds for the rows before it too.
        EXPECT_TRUE(FakeHardware::SerialLines().empty()) << Row.Name;
        EXPECT_EQ(Record->HandOff.Terminal, Row.Terminal) << Row.Name;
        EXPECT_EQ(Record->HandOff.Options, Row.Options) << Row.Name;
        EXPECT_EQ(Record->HandOff.Framebuffers, Row.Framebuffers) << Row.Name;
        EXPECT_EQ(Record->HandOff.DirectMap, DirectMap) << Row.Name;
        if (Row.WithFramebuffer)
        {
            EXPECT_EQ(reinterpret_cast<uint64_t>(Record->Framebuffer[0].BaseAddress), 0xfd000000ULL) << Row.Name;
        }
    }
    // Read from the record's copy: a word past the field's end is not seen.
    KernelFile.cmdline = Keep(std::string(MAX_PATH_LENGTH - 1, 'x') + " noconsole");
    // The x's take up the field's MAX_PATH_LENGTH - 1 usable characters, which pushes the word out
    // completely.
    BeginBootRecord({&FramebufferResponse, nullptr, &KernelFileResponse, DirectMap}, *Record);
    EXPECT_EQ(Record->HandOff.Options, 0u);
    // MAX_PATH_LENGTH - 10 plus the word's 9 letters is MAX_PATH_LENGTH - 1, so the word ends on
    // the last character that fits and must be found.
    KernelFile.cmdline = Keep(std::string(MAX_PATH_LENGTH - 10, 'x') + "noconsole");
    BeginBootRecord({&FramebufferResponse, nullptr, &KernelFileResponse, DirectMap}, *Record);
    EXPECT_EQ(Record->HandOff.Options, uint32_t{BootOptionNoConsole});

    KernelFile.cmdline = Keep("");
    Terminal = &Terminals;
    // Now both stages run. The terminal count is still 2 from the last row, and the empty command
    // line must replace the option left by the call before.
    Build();
    EXPECT_TRUE(Record->HandOff.Terminal);
    EXPECT_EQ(Record->HandOff.Options, 0u);
    EXPECT_EQ(Record->HandOff.Framebuffers, 1u);
}

TEST_F(BootRecordTest, LongStringsAreCutAtTheirField)
{
    std::string Long300(300, 'p');
    std::string Long100(100, 'v');
    Files[0].path = Keep(Long300);
    // One character too many for a 256-byte field, the smallest case that has to be cut.
    Files[0].cmdline = Keep(std::string(256, 'c'));
    KernelFile.cmdline = Keep(Long300);
    Bootloader.name = Keep(Long300);
    Bootloader.version = Keep(Long100);
    AddModules(1);
    Files[1].path = Keep(std::string(255, 'e')); // exactly fits
    Build();
    ExpectField(Record->Modules[0].Path, std::string(255, 'p'));
    ExpectField(Record->Modules[0].CommandLine, std::string(255, 'c'));
    ExpectField(Record->Modules[1].Path, std::string(255, 'e'));
    ExpectField(Record->Kernel.CommandLine, std::string(255, 'p'));
    ExpectField(Record->Bootloader.Name, std::string(255, 'p'));
    // The version field is shorter than the others: 63 characters and the terminator.
    ExpectField(Record->Bootloader.Version, std::string(63, 'v'));
}

TEST_F(BootRecordTest, AbsentBootloaderInfoLeavesItsFieldsEmpty)
{
    WithBootloader = false;
    memset(Record.get(), 0xAB, sizeof(BootInfo)); // "empty" must be written, not left over
    Build();
    EXPECT_TRUE(AllZero(Record->Bootloader));
    // The rest of the record is still built without that response.
    EXPECT_EQ(Record->Memory.Entries, 3u);
}

TEST_F(BootRecordTest, LogLinesOfANormalBoot)
{
    Build();
    auto Lines = FakeHardware::SerialLines();
    // Gives the index of the first line holding the text, or Lines.size() if none does, so the
    // ASSERT_LT checks below catch a missing line before it is used as an index.
    auto Find = [&](const std::string &Start) -> size_t {
        for (size_t i = 0; i < Lines.size(); i++)
            if (Lines[i].find(Start) != std::string::npos)
                return i;
        return Lines.size();
    };
    size_t Framebuffer = Find("Framebuffer 0: 1024x768 32 bpp");
    // The block is the heading, the "More info" line and eleven values, so the last index read is
    // Framebuffer + 12.
    ASSERT_LT(Framebuffer + 12, Lines.size());
    // rfind with position 0 can match only at the start, so this checks the prefix of the line.
    EXPECT_EQ(Lines[Framebuffer].rfind("DEBUG|arch/amd64/BootRecord.cpp->", 0), 0u);
    EXPECT_NE(Lines[Framebuffer + 1].find(": More info:"), std::string::npos);
    const char *Block[] = {"Address: 0x00000000fd000000", "Pitch: 4096", "MemoryModel: 1", "RedMaskSize: 7",
                           "RedMaskShift: 17", "GreenMaskSize: 6", "GreenMaskShift: 9", "BlueMaskSize: 5",
                           "BlueMaskShift: 2", "EDID: 0xffff800000001000", "EDIDSize: 128"};
    // Compared whole: these continuation lines carry no level or file prefix.
    for (size_t i = 0; i < std::size(Block); i++)
        EXPECT_EQ(Lines[Framebuffer + 2 + i], Block[i]);

    size_t Module = Find(": Module 0:");
    ASSERT_LT(Module + 4, Lines.size());
    EXPECT_EQ(Lines[Module + 1], "Address: 0x0000000000200000");
    EXPECT_EQ(Lines[Module + 2], "Path: /boot-module-0.txt");
    EXPECT_EQ(Lines[Module + 3], "Command Line: arg0");
    EXPECT_EQ(Lines[Module + 4], "Size: 100");

    // The RSDP bytes are read through the address as handed over; the
    // converted one points nowhere in this process.
    char Expected[128];
    snprintf(Expected, sizeof(Expected), ": RSDP: 0x%016lx(0x%016lx) [Signature: RSD PTR ] [OEM: BOCHS ]",
             reinterpret_cast<uint64_t>(&Rsdp), DirectMapToPhysical(reinterpret_cast<uint64_t>(&Rsdp)));
    size_t RsdpLine = Find(Expected);
    ASSERT_LT(RsdpLine, Lines.size());
    EXPECT_EQ(Lines[RsdpLine].rfind("TRACE|", 0), 0u);
    // Adjacent indices, so nothing may be logged between the RSDP line and the two kernel
    // addresses.
    EXPECT_EQ(Find(": Kernel physical address: 0x000000001ff00000"), RsdpLine + 1);
    EXPECT_EQ(Find(": Kernel virtual address: 0xffffffff80000000"), RsdpLine + 2);
    // The log order is framebuffers, then modules, then the RSDP.
    EXPECT_LT(Framebuffer, Module);
    EXPECT_LT(Module, RsdpLine);
}
