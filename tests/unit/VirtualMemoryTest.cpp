// The mapper over the host arena: tables made on demand, flags, the leaf,
// INVLPG per page, the missing-table report and Unmap.
#include <cstring>
#include <vector>

#include "MemoryTestSupport.hpp"

using namespace MemoryTest;
using Memory::PTFlag;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

    // Bits 0 to 11 and 52 to 63 of a raw entry, which is everything outside the 40-bit frame
    // number that Frame() extracts.
    constexpr uint64_t FlagBits = 0xFFF0000000000FFF;

    // Each test gets a new allocator over 64 MiB of host memory and a fresh top-level table, so
    // differences in Used() count exactly the pages the mapper took.
    class VirtualMemory : public ::testing::Test
    {
    protected:
        Memory::PageTable *Top = nullptr;

        void SetUp() override
        {
            FakeHardware::Reset();
            HostArena::StartKernelAllocator(64 * MiB);
            Top = HostArena::FreshKernelPageTable();
            // The second reset drops whatever the setup itself recorded; the tests compare
            // complete INVLPG lists and counts.
            FakeHardware::Reset();
        }

        // The raw entries met on the way to Address, top level first; the
        // walk stops after the first absent one.
        std::vector<uint64_t> Path(uint64_t Address) { return TablePath(Top, Address); }

        static uint64_t Flags(uint64_t Raw) { return Raw & FlagBits; }
        static uint64_t Frame(uint64_t Raw) { return (Raw >> 12) & 0xFFFFFFFFFF; }
        static uint64_t Used() { return KernelAllocator.GetUsedMemory(); }
        // Table addresses in the arena are host pointers, so a frame taken from an entry can be
        // read directly once shifted back by 12. Counting every non-zero entry, present or not,
        // also catches leftover garbage.
        static uint64_t NonZeroEntries(uint64_t TableAddress)
        {
            auto *T = reinterpret_cast<Memory::PageTable *>(TableAddress);
            uint64_t Count = 0;
            for (auto &E : T->Entries)
                Count += E.Value.raw != 0;
            return Count;
        }
    };

    // Table indices 511, 510, 0 and 0 from the top down, so the page after it lands in the same
    // last-level table.
    const uint64_t KernelPage = 0xffffffff80000000;
}

TEST_F(VirtualMemory, FirstPageMakesThreeTables)
{
    // Leave garbage in the pages the mapper is about to get.
    void *Dirty = KernelAllocator.RequestPages(3);
    // A table that is not zeroed after allocation would keep 0xEE in its other 511 entries, and
    // the NonZeroEntries checks below would fail.
    std::memset(Dirty, 0xEE, 3 * Page);
    KernelAllocator.FreePages(Dirty, 3);

    Memory::Virtual V(Top);
    uint64_t Before = Used();
    V.Map(At(KernelPage), At(0x5000), PTFlag::RW | PTFlag::US);
    EXPECT_EQ(Used() - Before, 3 * Page);

    std::vector<uint64_t> P = Path(KernelPage);
    ASSERT_EQ(P.size(), 4u);
    for (int Level = 0; Level < 3; Level++)
    {
        EXPECT_EQ(Flags(P[Level]), PTFlag::P | PTFlag::RW | PTFlag::US) << Level;
        EXPECT_TRUE(HostArena::Contains(Frame(P[Level]) << 12, Page));
        EXPECT_EQ(NonZeroEntries(Frame(P[Level]) << 12), 1u) << Level;
    }
    EXPECT_EQ(P[3], 0x5000 | PTFlag::P | PTFlag::RW | PTFlag::US);

    // The neighbour needs no new table, and its call without US must leave the shared upper
    // entries as the first call made them.
    V.Map(At(KernelPage + Page), At(0x9000), PTFlag::RW);
    EXPECT_EQ(Used() - Before, 3 * Page);
    std::vector<uint64_t> Next = Path(KernelPage + Page);
    EXPECT_EQ(std::vector<uint64_t>(Next.begin(), Next.begin() + 3), std::vector<uint64_t>(P.begin(), P.begin() + 3));
    EXPECT_EQ(Next[3], 0x9000 | PTFlag::P | PTFlag::RW);

    EXPECT_THAT(FakeHardware::InvlpgAddresses(), ElementsAre(KernelPage, KernelPage + Page));
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(VirtualMemory, RemapOrsFlagsSwapsFrame)
{
    Memory::Virtual V(Top);
    V.Map(At(0x400000), At(0x7000), PTFlag::RW | PTFlag::XD);
    // The old frame has to be cleared before the new one goes in: 0x7000 ORed with 0x8000 would
    // give 0xF000. The flags do accumulate, so RW and XD outlive a call that passes 0.
    V.Map(At(0x400000), At(0x8000), 0);
    EXPECT_EQ(Path(0x400000)[3], 0x8000 | PTFlag::P | PTFlag::RW | PTFlag::XD);
}

TEST_F(VirtualMemory, FlagsZeroStillMakePresentEntries)
{
    Memory::Virtual V(Top);
    V.Map(At(0x600000), At(0x3000), 0);
    // Path includes the absent entry it stops at, so a missing level shows up here as flags
    // without P.
    for (uint64_t Raw : Path(0x600000))
        EXPECT_EQ(Flags(Raw), PTFlag::P);
}

TEST_F(VirtualMemory, ExistingUpperEntriesKeepTheirFlags)
{
    Memory::Virtual V(Top);
    V.Map(At(0x800000), At(0x3000), PTFlag::RW);
    // Both pages share all three upper entries. Unlike a remapped leaf, these do not gain the new
    // call's flags: US reaches only the second leaf.
    V.Map(At(0x801000), At(0x4000), PTFlag::US);
    std::vector<uint64_t> P = Path(0x801000);
    for (int Level = 0; Level < 3; Level++)
        EXPECT_EQ(Flags(P[Level]), PTFlag::P | PTFlag::RW);
    EXPECT_EQ(Flags(P[3]), PTFlag::P | PTFlag::US);
}

TEST_F(VirtualMemory, CountedMapCrossesTables)
{
    Memory::Virtual V(Top);
    // 0x1FF000 is index 511 of its table; the next page, 0x200000, is index 0 of another.
    const uint64_t Start = 0x200000 - Page; // the last page of one last-level table
    V.Map(At(Start), At(0x10000), 3, PTFlag::RW);
    for (uint64_t i = 0; i < 3; i++)
        EXPECT_EQ(Path(Start + i * Page)[3], (0x10000 + i * Page) | PTFlag::P | PTFlag::RW);
    EXPECT_THAT(FakeHardware::InvlpgAddresses(), ElementsAre(Start, Start + Page, Start + 2 * Page));

    FakeHardware::Reset();
    uint64_t Before = Used();
    // A count of 0 must not even create the tables on the way. The top entry found below is left
    // from the first mapping, which lies in the same 512 GiB.
    V.Map(At(0x40000000), At(0x10000), 0, PTFlag::RW);
    EXPECT_EQ(Used(), Before);
    EXPECT_EQ(Path(0x40000000).size(), 2u); // top entry present, nothing below
    EXPECT_EQ(FakeHardware::InvlpgCount(), 0u);
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(VirtualMemory, NoTableReportsEveryPage)
{
    Memory::Virtual V(nullptr);
    uint64_t Before = Used();
    V.Map(At(0x1000), At(0x1000), PTFlag::RW);
    V.Map(At(0x1000), At(0x1000), 3, PTFlag::RW);
    V.Unmap(At(0x1000));
    V.Unmap(At(0x1000), 2);
    std::vector<LogLine> Lines = Log();
    // One report per page, not per call: 1 + 3 from Map, then 1 + 2 from Unmap.
    ASSERT_EQ(Lines.size(), 7u);
    for (size_t i = 0; i < Lines.size(); i++)
    {
        EXPECT_EQ(Lines[i].Level, "ERROR");
        EXPECT_EQ(Lines[i].Message, "No page table");
        EXPECT_EQ(Lines[i].Function, i < 4 ? "Map" : "Unmap");
    }
    EXPECT_EQ(Used(), Before);
    EXPECT_EQ(FakeHardware::InvlpgCount(), 0u);
}

TEST_F(VirtualMemory, LargePageEntriesAreFollowedAsTables)
{
    auto *Prepared = static_cast<Memory::PageTable *>(KernelAllocator.RequestPage());
    std::memset(Prepared, 0, Page);
    // PS is set on an entry that points to a real, zeroed table; the mapper must ignore the bit
    // and descend.
    Top->Entries[5].Value.raw = reinterpret_cast<uint64_t>(Prepared) | PTFlag::P | PTFlag::PS;

    Memory::Virtual V(Top);
    uint64_t Before = Used();
    const uint64_t Address = 5ULL << 39;
    V.Map(At(Address), At(0x3000), PTFlag::RW);
    // The prepared page serves as the second level, so only the two levels below it are allocated.
    EXPECT_EQ(Used() - Before, 2 * Page);
    EXPECT_EQ(NonZeroEntries(reinterpret_cast<uint64_t>(Prepared)), 1u);
    EXPECT_EQ(Path(Address)[3], 0x3000 | PTFlag::P | PTFlag::RW);
}

// An unmapped page must fault: the leaf goes, and the TLB forgets it.
TEST_F(VirtualMemory, UnmapClearsTheLeafOnlyAndInvalidates)
{
    Memory::Virtual V(Top);
    V.Map(At(KernelPage), At(0x5000), 2, PTFlag::RW);
    std::vector<uint64_t> Before = Path(KernelPage);
    uint64_t UsedBefore = Used();
    FakeHardware::Reset();

    V.Unmap(At(KernelPage));
    std::vector<uint64_t> After = Path(KernelPage);
    ASSERT_EQ(After.size(), 4u);
    // The whole entry is zero, frame and flags included, not just its P bit.
    EXPECT_EQ(After[3], 0u);
    EXPECT_EQ(std::vector<uint64_t>(After.begin(), After.begin() + 3), std::vector<uint64_t>(Before.begin(), Before.begin() + 3));
    EXPECT_EQ(Path(KernelPage + Page)[3], 0x6000 | PTFlag::P | PTFlag::RW);
    EXPECT_EQ(Used(), UsedBefore); // no table is freed
    EXPECT_THAT(FakeHardware::InvlpgAddresses(), ElementsAre(KernelPage));

    // The first of these two pages is already unmapped; clearing it again is accepted without a
    // message.
    V.Unmap(At(KernelPage), 2);
    EXPECT_EQ(Path(KernelPage + Page)[3], 0u);
    EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(VirtualMemory, UnmapWithoutPathInvalidates)
{
    Memory::Virtual V(Top);
    V.Map(At(0x200000), At(0x5000), PTFlag::RW);
    std::vector<uint8_t> Snapshot(reinterpret_cast<uint8_t *>(Top), reinterpret_cast<uint8_t *>(Top) + Page);
    uint64_t UsedBefore = Used();
    FakeHardware::Reset();

    // With no leaf to clear, Unmap must neither build tables nor touch the top one, yet it still
    // issues INVLPG for the address.
    V.Unmap(At(0x40000000));    // top entry present, second level absent
    V.Unmap(At(0x7f0000000000)); // top entry absent
    EXPECT_EQ(std::memcmp(Snapshot.data(), Top, Page), 0);
    EXPECT_EQ(Path(0x200000)[3], 0x5000 | PTFlag::P | PTFlag::RW);
    EXPECT_EQ(Used(), UsedBefore);
    EXPECT_THAT(FakeHardware::InvlpgAddresses(), ElementsAre(0x40000000u, 0x7f0000000000u));
}
