// Memory start-up over the host arena: the kernel table is walked and
// compared with the ranges it must map, then the log, CR3 and the heap
// back-end chosen from the command line.
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "CaseNames.hpp"
#include "MemoryTestSupport.hpp"

using namespace MemoryTest;
using HostArena::MapEntry;
using Memory::PTFlag;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{
    using Leaves = std::map<uint64_t, uint64_t>; // virtual page -> raw last-level entry

    uint64_t Canonical(uint64_t Address) { return (Address & (1ULL << 47)) ? Address | 0xFFFF000000000000 : Address; }

    Leaves Walk(Memory::PageTable *Top)
    {
        Leaves Found;
        auto Next = [](Memory::PageDirectoryEntry &E) { return reinterpret_cast<Memory::PageTable *>(E.GetAddress() << 12); };
        for (uint64_t a = 0; a < 512; a++)
        {
            if (!Top->Entries[a].GetFlag(PTFlag::P))
                continue;
            Memory::PageTable *L2 = Next(Top->Entries[a]);
            for (uint64_t b = 0; b < 512; b++)
            {
                if (!L2->Entries[b].GetFlag(PTFlag::P))
                    continue;
                Memory::PageTable *L3 = Next(L2->Entries[b]);
                for (uint64_t c = 0; c < 512; c++)
                {
                    if (!L3->Entries[c].GetFlag(PTFlag::P))
                        continue;
                    Memory::PageTable *L4 = Next(L3->Entries[c]);
                    for (uint64_t d = 0; d < 512; d++)
                        if (L4->Entries[d].Value.raw != 0)
                            Found[Canonical(a << 39 | b << 30 | c << 21 | d << 12)] = L4->Entries[d].Value.raw;
                }
            }
        }
        return Found;
    }

    // The first differences only: a whole table would drown the report.
    std::string Difference(const Leaves &Expected, const Leaves &Actual)
    {
        std::ostringstream Out;
        int Shown = 0;
        Out << std::hex;
        for (auto &[Va, Raw] : Expected)
        {
            auto It = Actual.find(Va);
            if (It == Actual.end())
                Out << "missing " << Va << " -> " << Raw << "\n", Shown++;
            else if (It->second != Raw)
                Out << "at " << Va << " expected " << Raw << " got " << It->second << "\n", Shown++;
            if (Shown > 8)
                return Out.str();
        }
        for (auto &[Va, Raw] : Actual)
            if (!Expected.count(Va) && Shown++ <= 8)
                Out << "unexpected " << Va << " -> " << Raw << "\n";
        return Out.str();
    }

    uint64_t CountWith(const Leaves &L, uint64_t Flag)
    {
        uint64_t Count = 0;
        for (auto &[Va, Raw] : L)
            Count += (Raw & Flag) != 0;
        return Count;
    }

    // The four-entry, 65 MiB map; the image sits in its KernelAndModules entry.
    constexpr uint64_t ImageBase = SmallMapImageBase;
    constexpr uint64_t FramebufferBase = 0xfd000000;

    class MemoryInit : public ::testing::Test
    {
    protected:
        BootInfo *Info = nullptr;

        void SetUp() override { Info = FreshStartUp(); }

        void TearDown() override { KeepMortarV1Allocator(); }

        void Framebuffer(int Index, uint64_t Base, uint64_t Pitch, uint64_t Height)
        {
            Info->Framebuffer[Index].BaseAddress = reinterpret_cast<void *>(Base);
            Info->Framebuffer[Index].Pitch = Pitch;
            Info->Framebuffer[Index].Height = Height;
            Info->Framebuffer[Index].Width = Pitch / 4;
            Info->Framebuffer[Index].BitsPerPixel = 32;
        }

        void CommandLine(const char *Text) { SetKernelCommandLine(*Info, Text); }
    };
}

// SmallMap with the image at ImageBase and one 800x600x4 framebuffer.
Leaves TheSevenRanges(const BootInfo &Info)
{
    Leaves Expected;
    const uint64_t Size = Info.Memory.Size;
    for (uint64_t t = 0; t < Size; t += Page)
    {
        if (t != 0)
            Expected[t] = t | PTFlag::P | PTFlag::RW;
        Expected[DIRECT_MAP_BASE + t] = t | PTFlag::P | PTFlag::RW;
    }
    for (uint64_t i = 0; i < 470; i++)
        Expected[DIRECT_MAP_BASE + FramebufferBase + i * Page] = (FramebufferBase + i * Page) | PTFlag::P | PTFlag::RW | PTFlag::US;
    const KernelImageLayout &I = HostArena::ExampleImage;
    uint64_t Physical = ImageBase;
    for (uint64_t k = I.Start; k < I.End; k += Page, Physical += Page)
    {
        uint64_t Flags = (k >= I.DataEnd && k < I.RoDataEnd) ? PTFlag::P : PTFlag::P | PTFlag::RW;
        Expected[k] = Physical | Flags;
    }
    return Expected;
}

TEST_F(MemoryInit, TheKernelTableMapsExactlyTheSevenRanges)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    Framebuffer(0, FramebufferBase, 3200, 600);
    InitializeMemoryManagement(Info);

    Leaves Expected = TheSevenRanges(*Info);
    ASSERT_NE(KernelPageTable, nullptr);
    Leaves Actual = Walk(KernelPageTable);
    EXPECT_EQ(Actual.size(), Expected.size());
    EXPECT_TRUE(Actual == Expected) << Difference(Expected, Actual);
    // A null pointer faults; physical page 0 stays reachable in the direct map.
    EXPECT_EQ(Actual.count(0), 0u);
    EXPECT_EQ(Actual.count(DIRECT_MAP_BASE), 1u);
    EXPECT_THAT(FakeHardware::Cr3Writes(), ElementsAre(reinterpret_cast<uint64_t>(KernelPageTable)));
    EXPECT_EQ(reinterpret_cast<uint64_t>(KernelPageTable) % Page, 0u);
    EXPECT_EQ(HeapAllocatorTypeForTesting(), Pages);
}

// Pages come back with whatever they held (here every bit set): the top
// table and every table under it must be cleared, not taken as found.
TEST_F(MemoryInit, DirtyMemoryGivesTheSameTable)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    Framebuffer(0, FramebufferBase, 3200, 600);
    std::memset(At(HostArena::Start), 0xFF, Info->Memory.Size - HostArena::Start);
    InitializeMemoryManagement(Info);

    ASSERT_NE(KernelPageTable, nullptr);
    for (int i = 0; i < 512; i++)
        if (i != 0 && i != 256 && i != 511)
        {
            ASSERT_EQ(KernelPageTable->Entries[i].Value.raw, 0u) << "top-level entry " << i;
        }
    Leaves Expected = TheSevenRanges(*Info);
    Leaves Actual = Walk(KernelPageTable);
    EXPECT_TRUE(Actual == Expected) << Difference(Expected, Actual);
}

TEST_F(MemoryInit, LogsTheFiguresTheImageAndTheTopLevelTable)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    Framebuffer(0, FramebufferBase, 3200, 600);
    // Whatever the manager held before, start-up assigns a fresh one.
    Memory::PhysicalTestAccess::SetCounters(KernelAllocator, 1, 2, 5 * GiB, 7 * GiB);
    Memory::PhysicalTestAccess::Index(KernelAllocator) = 99999;
    InitializeMemoryManagement(Info);

    std::vector<std::string> Lines = FakeHardware::SerialLines();
    std::vector<std::string> M = Messages();
    ASSERT_FALSE(M.empty());
    EXPECT_EQ(M.front(), "Initializing Physical Memory Manager");
    EXPECT_THAT(M, ::testing::Contains("Memory Info: 0MB / 65MB (2MB reserved)"));
    EXPECT_THAT(M, ::testing::Contains("Initializing Virtual Memory Manager"));
    EXPECT_THAT(Lines, ::testing::Contains("Start: 0xffffffff80000000 - Text End: 0xffffffff8000c000 - RoEnd: "
                                           "0xffffffff80010000 - End: 0xffffffff80012000"));
    EXPECT_THAT(Lines, ::testing::Contains("Start Physical: 0x4000000 - End Physical: 0x4011000"));
    EXPECT_THAT(M, ::testing::Contains("Applying new page table from address " + Ptr(reinterpret_cast<uint64_t>(KernelPageTable))));

    std::vector<std::string> Entries;
    for (const std::string &Text : M)
        if (Text.rfind("Entry ", 0) == 0)
            Entries.push_back(Text.substr(0, Text.find(':')));
    EXPECT_THAT(Entries, ElementsAre("Entry 0", "Entry 256", "Entry 511"));

    Memory::PageDirectoryEntry &E = KernelPageTable->Entries[511];
    char Expected[128];
    std::snprintf(Expected, sizeof(Expected), "Entry 511: 1 1 0 0 0 0 0 0 0 %d 0 %s-%#lx", static_cast<int>(E.GetAddress() & 1),
                  Ptr(E.GetAddress()).c_str(), static_cast<unsigned long>(E.Value.raw));
    EXPECT_THAT(M, ::testing::Contains(std::string(Expected)));

    // The dump comes last, before the switch.
    EXPECT_EQ(M.back().rfind("Entry 511: ", 0), 0u);
}

// The tables are taken in the order the pages are mapped: page 0's identity
// path first (though page 0 ends unmapped), then its direct-map path, then
// two last-level tables per 2 MiB, the image's path last. So each top-level
// entry's frame lies a fixed distance past the top table's: 65 MiB need 33
// last-level tables in each map.
TEST_F(MemoryInit, DumpFollowsTheMappingOrder)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    InitializeMemoryManagement(Info);

    const uint64_t Top = reinterpret_cast<uint64_t>(KernelPageTable) / Page;
    std::vector<std::string> Dump;
    for (const std::string &Text : Messages())
        if (Text.rfind("Entry ", 0) == 0)
            Dump.push_back(Text);
    auto Line = [](int Index, uint64_t Frame) {
        char Text[128];
        std::snprintf(Text, sizeof(Text), "Entry %d: 1 1 0 0 0 0 0 0 0 %d 0 %s-%#lx", Index, static_cast<int>(Frame & 1),
                      Ptr(Frame).c_str(), static_cast<unsigned long>(Frame << 12 | PTFlag::P | PTFlag::RW));
        return std::string(Text);
    };
    EXPECT_THAT(Dump, ElementsAre(Line(0, Top + 1), Line(256, Top + 4), Line(511, Top + 1 + 2 * (1 + 1 + 33))));
    EXPECT_EQ(Walk(KernelPageTable).count(0), 0u);
}

// At 32 GiB the bitmap alone is 1 MiB, so no figure of the line reads 0:
// used 1 MiB and a page, total 32768 MiB, reserved all but the usable 512 MiB
// and the page after the bitmap.
TEST_F(MemoryInit, MemoryInfoShowsUsedTotalAndReservedInWholeMiB)
{
    HostArena::FillMemoryMap(*Info, {{0, MiB, Reserved}, {MiB, 512 * MiB, Usable}, {513 * MiB, 32 * GiB - 513 * MiB, Reserved}});
    Info->Kernel.PhysicalBase = reinterpret_cast<void *>(64 * MiB);
    InitializeMemoryManagement(Info);
    EXPECT_THAT(Messages(), ::testing::Contains("Memory Info: 1MB / 32768MB (32256MB reserved)"));
}

// What the kernel entry does next: four pages for its copy of the record,
// used through their physical address.
TEST_F(MemoryInit, RecordPagesAreIdentityMapped)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    InitializeMemoryManagement(Info);
    uint64_t Copy = reinterpret_cast<uint64_t>(KernelAllocator.RequestPages(4));
    EXPECT_EQ(Copy % Page, 0u);
    EXPECT_LE(Copy + 4 * Page, Info->Memory.Size);
    Leaves Actual = Walk(KernelPageTable);
    for (uint64_t p = Copy; p < Copy + 4 * Page; p += Page)
        EXPECT_EQ(Actual.at(p), p | PTFlag::P | PTFlag::RW);
}

// Once the kernel's table is in CR3 physical memory is seen through its own
// direct map, whatever offset the bootloader's had.
TEST_F(MemoryInit, AfterTheSwitchTheWindowIsTheDirectMap)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    HostArena::WindowSet = 0xffff900000000000;
    InitializeMemoryManagement(Info);
    EXPECT_EQ(HostArena::WindowSet, DIRECT_MAP_BASE);
    ASSERT_EQ(FakeHardware::Cr3Writes().size(), 1u);
    EXPECT_EQ(HostArena::Cr3WritesBeforeWindowSet, 1u);
}

TEST_F(MemoryInit, ImageSectionsMapWithTheirFlags)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    InitializeMemoryManagement(Info);
    Leaves Actual = Walk(KernelPageTable);

    const KernelImageLayout &I = HostArena::ExampleImage;
    struct
    {
        uint64_t From, To, Pages, Flags;
    } const Sections[] = {{I.Start, I.TextEnd, 12, PTFlag::P | PTFlag::RW},
                          {I.TextEnd, I.DataEnd, 1, PTFlag::P | PTFlag::RW},
                          {I.DataEnd, I.RoDataEnd, 3, PTFlag::P},
                          {I.RoDataEnd, I.End, 2, PTFlag::P | PTFlag::RW}};
    for (auto &S : Sections)
    {
        auto From = Actual.lower_bound(S.From), To = Actual.lower_bound(S.To);
        EXPECT_EQ(static_cast<uint64_t>(std::distance(From, To)), S.Pages);
        for (auto It = From; It != To; ++It)
            EXPECT_EQ(It->second & 0xFFF, S.Flags) << std::hex << It->first;
    }
    EXPECT_EQ(Actual.rbegin()->first, I.End - Page);
    EXPECT_EQ(Actual.rbegin()->second & ~0xFFFULL, ImageBase + 0x11000);
}

// The zero-filled data ends with stacks, each above a guard page: the guard
// stays unmapped, and what follows it keeps its place in the image's one
// physical run, as under the bootloader's tables.
TEST_F(MemoryInit, GuardPagesStayUnmapped)
{
    constexpr uint64_t K = 0xffffffff80000000;
    HostArena::Image = {K, K + 0xc000, K + 0xd000, K + 0x10000, K + 0x1a000};
    HostArena::Stacks[0] = {K + 0x11000, K + 0x12000, K + 0x14ff0};
    HostArena::Stacks[1] = {K + 0x15000, K + 0x16000, K + 0x19ff0};
    HostArena::FillMemoryMap(*Info, SmallMap);
    InitializeMemoryManagement(Info);
    Leaves Actual = Walk(KernelPageTable);

    for (uint64_t k = K + 0x10000; k < K + 0x1a000; k += Page)
    {
        const bool Guard = k == K + 0x11000 || k == K + 0x15000;
        ASSERT_EQ(Actual.count(k), Guard ? 0u : 1u) << std::hex << k;
        if (!Guard)
        {
            EXPECT_EQ(Actual[k], (ImageBase + (k - K)) | PTFlag::P | PTFlag::RW) << std::hex << k;
        }
    }
    EXPECT_EQ(Actual.rbegin()->first, K + 0x19000);
}

TEST_F(MemoryInit, ImagePagesInUsableMemoryAreMarkedUsed)
{
    // Here the image lies in memory the map calls Usable: it must not be
    // handed out afterwards.
    HostArena::FillMemoryMap(*Info, {{0, 0x100000, Reserved}, {0x100000, 63 * MiB, Usable}});
    Info->Kernel.PhysicalBase = reinterpret_cast<void *>(0x3000000);
    InitializeMemoryManagement(Info);
    Bitmap &B = Memory::PhysicalTestAccess::Pages(KernelAllocator);
    for (uint64_t p = 0x3000000; p < 0x3012000; p += Page)
        EXPECT_TRUE(B[p / Page]) << std::hex << p;
    EXPECT_FALSE(B[0x3012000 / Page]);
}

TEST_F(MemoryInit, OddSizeMapsItsLastBytesPage)
{
    HostArena::FillMemoryMap(*Info, {{0, 0x100000, Reserved},
                                     {0x100000, 62 * MiB, Usable},
                                     {ImageBase - MiB, MiB, KernelAndModules},
                                     {64 * MiB, 0x801, Reserved}});
    Info->Kernel.PhysicalBase = reinterpret_cast<void *>(ImageBase - MiB);
    InitializeMemoryManagement(Info);
    Leaves Actual = Walk(KernelPageTable);

    const uint64_t Pages = 64 * MiB / Page + 1;
    auto Identity = std::distance(Actual.begin(), Actual.lower_bound(1ULL << 47));
    auto Direct = std::distance(Actual.lower_bound(DIRECT_MAP_BASE), Actual.lower_bound(DIRECT_MAP_BASE + 1 * GiB));
    EXPECT_EQ(static_cast<uint64_t>(Identity), Pages - 1); // all but page 0
    EXPECT_EQ(static_cast<uint64_t>(Direct), Pages);
    EXPECT_EQ(Actual.count(64 * MiB), 1u);
    EXPECT_EQ(Actual.count(64 * MiB + Page), 0u);
    EXPECT_EQ(Actual.count(DIRECT_MAP_BASE + 64 * MiB), 1u);
}

struct FramebufferCase
{
    const char *Name;
    int Count;         // records filled in, from index First
    int First;         // 1 leaves record 0 null
    uint64_t BaseStep; // distance between the records' bases
    uint64_t Offset;   // of the first base within its page
    uint64_t Pitch, Height;
    uint64_t ExpectedPages;
};

// Keeps CTest's names readable: without it they carry a byte dump of the case.
void PrintTo(const FramebufferCase &C, std::ostream *Out)
{
    *Out << C.Name;
}

class MemoryInitFramebuffers : public MemoryInit, public ::testing::WithParamInterface<FramebufferCase>
{
};

TEST_P(MemoryInitFramebuffers, OneMorePage)
{
    const FramebufferCase &C = GetParam();
    HostArena::FillMemoryMap(*Info, SmallMap);
    for (int i = 0; i < C.Count; i++)
        Framebuffer(C.First + i, FramebufferBase + C.Offset + i * C.BaseStep, C.Pitch, C.Height);
    InitializeMemoryManagement(Info);

    Leaves Actual = Walk(KernelPageTable);
    EXPECT_EQ(CountWith(Actual, PTFlag::US), C.ExpectedPages);
    if (C.ExpectedPages)
    {
        EXPECT_EQ(Actual.count(DIRECT_MAP_BASE + FramebufferBase), 1u); // the page holding the base
        EXPECT_EQ(Actual.at(DIRECT_MAP_BASE + FramebufferBase) & 0xFFF, PTFlag::P | PTFlag::RW | PTFlag::US);
        // Shared with the direct map, whose top entry is not user-accessible.
        EXPECT_FALSE(KernelPageTable->Entries[256].GetFlag(PTFlag::US));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryInitFramebuffers,
    ::testing::Values(FramebufferCase{"S800x600x4", 1, 0, 0, 0, 3200, 600, 470},
                      FramebufferCase{"ExactlyPages768", 1, 0, 0, 0, 4096, 768, 769},
                      FramebufferCase{"BaseInsideAPage", 1, 0, 0, 0x800, 4096, 1, 2},
                      FramebufferCase{"FirstBaseNull", 1, 1, 0, 0, 3200, 600, 0},
                      FramebufferCase{"AllSixteen", 16, 0, 0x100000, 0, 4096, 1, 32},
                      // Pitch x height wraps to 0: no span, nothing mapped.
                      FramebufferCase{"SpanWraps", 1, 0, 0, 0, 1ULL << 63, 2, 0}),
    NamedCase());

struct CommandLineCase
{
    const char *Name;
    const char *Line;
    MemoryAllocatorType Expected;
};

void PrintTo(const CommandLineCase &C, std::ostream *Out)
{
    *Out << '"' << C.Line << '"';
}

class MemoryInitCommandLine : public MemoryInit, public ::testing::WithParamInterface<CommandLineCase>
{
};

TEST_P(MemoryInitCommandLine, ChoosesHeap)
{
    const CommandLineCase &C = GetParam();
    HostArena::FillMemoryMap(*Info, SmallMap);
    HostArena::FreshHeapWindow();
    CommandLine(C.Line);
    InitializeMemoryManagement(Info);

    EXPECT_EQ(HeapAllocatorTypeForTesting(), C.Expected);
    std::vector<std::string> M = Messages();
    if (C.Expected == MortarV1)
    {
        ASSERT_NE(MortarV1Allocator, nullptr);
        EXPECT_THAT(M, ::testing::Contains("MortarV1 Allocator initialized (" +
                                           Ptr(reinterpret_cast<uint64_t>(MortarV1Allocator)) + ")"));
    }
    else
    {
        EXPECT_EQ(MortarV1Allocator, nullptr);
        for (const std::string &Text : M)
            EXPECT_EQ(Text.find("MortarV1"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryInitCommandLine,
                         ::testing::Values(CommandLineCase{"Empty", "", Pages},
                                           CommandLineCase{"Liballoc", "liballoc11", liballoc11},
                                           CommandLineCase{"Capitals", "LIBALLOC11 MortarV1", Pages},
                                           CommandLineCase{"InsideAWord", "useliballoc11please", liballoc11},
                                           CommandLineCase{"Mortar", "quiet mortarv1", MortarV1},
                                           CommandLineCase{"BothMortarWins", "liballoc11 mortarv1", MortarV1}),
                         NamedCase());

// The choice is the record's, read once in the hand-off: start-up does not
// read the command line again.
TEST_F(MemoryInit, TheHeapIsTheRecordsChoice)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    HostArena::FreshHeapWindow();
    CommandLine("liballoc11");
    Info->HandOff.Options = BootOptionMortarV1;
    InitializeMemoryManagement(Info);
    EXPECT_EQ(HeapAllocatorTypeForTesting(), MortarV1);
}

// The segment heap is the kernel's: its pages, first and grown, are mapped
// read-write and never user-accessible, down the whole path.
TEST_F(MemoryInit, SegmentHeapPagesAreReadWriteAndNeverUser)
{
    HostArena::FillMemoryMap(*Info, SmallMap);
    HostArena::FreshHeapWindow();
    CommandLine("mortarv1");
    InitializeMemoryManagement(Info);
    ASSERT_EQ(HeapAllocatorTypeForTesting(), MortarV1);
    ASSERT_NE(HeapMalloc(256 * KiB), nullptr); // the heap grows past its first pages

    Leaves Actual = Walk(KernelPageTable);
    auto From = Actual.lower_bound(HostArena::HeapWindow);
    auto To = Actual.lower_bound(HostArena::HeapWindow + HostArena::HeapWindowLength);
    EXPECT_GT(static_cast<uint64_t>(std::distance(From, To)), 256 * KiB / Page);
    for (auto It = From; It != To; ++It)
    {
        EXPECT_EQ(It->second & 0xFFF, PTFlag::P | PTFlag::RW) << std::hex << It->first;
        for (uint64_t Entry : TablePath(KernelPageTable, It->first))
            ASSERT_EQ(Entry & PTFlag::US, 0u) << std::hex << It->first;
    }
}

TEST(TracePageTable, AnEmptyTableWritesNothing)
{
    FakeHardware::Reset();
    static Memory::PageTable Empty;
    std::memset(&Empty, 0, sizeof(Empty));
    tracepagetable(&Empty);
    EXPECT_EQ(FakeHardware::SerialOutput(), "");
}
