// The paging formats: entry accessors, the bit-field view the table dump
// reads, and the address splitter.
#include "CaseNames.hpp"
#include "MemoryTestSupport.hpp"

#include <sstream>

using Memory::PageDirectoryEntry;
using Memory::PTFlag;

namespace
{
    // Goes through the raw member of the entry's Value, so a test can start from any 64 bits,
    // including entries that are not present.
    PageDirectoryEntry EntryOf(uint64_t Raw)
    {
        PageDirectoryEntry E;
        E.Value.raw = Raw;
        return E;
    }
}

// Argument is a frame number, not a byte address. RawBefore and RawAfter are whole entries, so a
// case also pins the bits that must survive the call.
struct SetAddressCase
{
    uint64_t RawBefore, Argument, RawAfter;
};

// Keeps CTest's names readable: without it they carry a byte dump of the case.
void PrintTo(const SetAddressCase &C, std::ostream *Out)
{
    *Out << std::hex << "0x" << C.RawBefore << " <- 0x" << C.Argument;
}

class PagingSetAddress : public ::testing::TestWithParam<SetAddressCase>
{
};

TEST_P(PagingSetAddress, FrameOnly)
{
    PageDirectoryEntry E = EntryOf(GetParam().RawBefore);
    E.SetAddress(GetParam().Argument);
    EXPECT_EQ(E.Value.raw, GetParam().RawAfter);
    // The frame field is 40 bits wide, so what reads back is the argument cut to its low 40 bits.
    EXPECT_EQ(E.GetAddress(), GetParam().Argument & 0xFFFFFFFFFF);
}

// The frame sits in bits 12 to 51. Bit 40 of an argument falls outside it and is dropped, so
// 0x10000000000 leaves 0. Writing frame 0 over all ones keeps bits 0 to 11 and 52 to 63. In the
// last case 0xABCDE becomes 1, which shows that the old frame is replaced and not ORed with the
// new one.
INSTANTIATE_TEST_SUITE_P(Table, PagingSetAddress,
                         ::testing::Values(SetAddressCase{0, 0x10000000000, 0},
                                           SetAddressCase{0x8000000000000003, 0x12345, 0x8000000012345003},
                                           SetAddressCase{~0ULL, 0, 0xFFF0000000000FFF},
                                           SetAddressCase{0, 0xFFFFFFFFFF, 0x000FFFFFFFFFF000},
                                           SetAddressCase{0x7FF0000000000000 | (0xABCDEULL << 12), 0x1, 0x7FF0000000001000}),
                         [](const auto &Info) {
                             // GoogleTest takes only letters, digits and underscores in a case
                             // name, and the names must differ, so both numbers go in as bare hex
                             // joined by an underscore.
                             std::ostringstream Name;
                             Name << std::hex << Info.param.RawBefore << "_" << Info.param.Argument;
                             return Name.str();
                         });

TEST(Paging, GetAddressReadsTheFrameNumberNotAnAddress)
{
    // The flags below bit 12 and bit 63 are both stripped. A caller that wants the physical
    // address must shift the result left by 12.
    EXPECT_EQ(EntryOf(0x8000000012345003).GetAddress(), 0x12345u);
    EXPECT_EQ(EntryOf(~0ULL).GetAddress(), 0xFFFFFFFFFFu);
}

TEST(Paging, FlagOperationsWorkOnEveryBitOfTheirArgument)
{
    // With several bits in the argument, one of them being set is enough: RW alone satisfies P |
    // RW, while US alone does not.
    EXPECT_TRUE(EntryOf(PTFlag::RW).GetFlag(PTFlag::P | PTFlag::RW));
    EXPECT_FALSE(EntryOf(PTFlag::US).GetFlag(PTFlag::P | PTFlag::RW));

    PageDirectoryEntry E = EntryOf(PTFlag::P | PTFlag::RW | PTFlag::US | PTFlag::XD);
    // Both named bits change in one call, and P and XD, which are not named, must stay as they
    // were.
    E.SetFlag(PTFlag::RW | PTFlag::US, false);
    EXPECT_EQ(E.Value.raw, PTFlag::P | PTFlag::XD);
    E.SetFlag(PTFlag::RW | PTFlag::US, true);
    EXPECT_EQ(E.Value.raw, PTFlag::P | PTFlag::RW | PTFlag::US | PTFlag::XD);

    E.AddFlag(PTFlag::G);
    EXPECT_TRUE(E.GetFlag(PTFlag::G));

    PageDirectoryEntry Present = EntryOf(0x8000000012345003);
    // The whole entry goes to zero, frame 0x12345 included, not just the flag bits.
    Present.ClearFlags();
    EXPECT_EQ(Present.Value.raw, 0u);
}

// The processor reads these positions; the table dump reads the fields.
TEST(Paging, BitFieldViewMatchesTheHardwarePositions)
{
    // Raw has every bit of one field set and no other, and Expected is that field's largest value.
    struct Field
    {
        uint64_t Raw;
        uint64_t (*Read)(const Memory::PDEData &);
        uint64_t Expected;
    };
    // A bit-field has no address and no member pointer, so each one is read through a captureless
    // lambda, which converts to a plain function pointer. The fifteen rows together cover all 64
    // bits.
    const Field Fields[] = {
        {1ULL << 0, [](const Memory::PDEData &D) -> uint64_t { return D.Present; }, 1},
        {1ULL << 1, [](const Memory::PDEData &D) -> uint64_t { return D.ReadWrite; }, 1},
        {1ULL << 2, [](const Memory::PDEData &D) -> uint64_t { return D.UserSupervisor; }, 1},
        {1ULL << 3, [](const Memory::PDEData &D) -> uint64_t { return D.WriteThrough; }, 1},
        {1ULL << 4, [](const Memory::PDEData &D) -> uint64_t { return D.CacheDisable; }, 1},
        {1ULL << 5, [](const Memory::PDEData &D) -> uint64_t { return D.Accessed; }, 1},
        {1ULL << 6, [](const Memory::PDEData &D) -> uint64_t { return D.Dirty; }, 1},
        {1ULL << 7, [](const Memory::PDEData &D) -> uint64_t { return D.PageSize; }, 1},
        {1ULL << 8, [](const Memory::PDEData &D) -> uint64_t { return D.Global; }, 1},
        {7ULL << 9, [](const Memory::PDEData &D) -> uint64_t { return D.Available1; }, 7},
        {1ULL << 12, [](const Memory::PDEData &D) -> uint64_t { return D.PageAttributeTable; }, 1},
        {((1ULL << 39) - 1) << 13, [](const Memory::PDEData &D) -> uint64_t { return D.Reserved; }, (1ULL << 39) - 1},
        {0x7FULL << 52, [](const Memory::PDEData &D) -> uint64_t { return D.Available2; }, 0x7F},
        {0xFULL << 59, [](const Memory::PDEData &D) -> uint64_t { return D.ProtectionKey; }, 0xF},
        {1ULL << 63, [](const Memory::PDEData &D) -> uint64_t { return D.ExecuteDisable; }, 1},
    };
    // Every field is read against every row's pattern: its own must give the full value and all
    // others zero. A field shifted or widened by one bit therefore fails.
    for (const Field &F : Fields)
        for (const Field &Other : Fields)
        {
            Memory::PDEData D;
            D.raw = F.Raw;
            EXPECT_EQ(Other.Read(D), &F == &Other ? Other.Expected : 0) << std::hex << F.Raw;
        }
}

TEST(Paging, OddFrameReadsAsPatBit)
{
    // Bit 0 of the frame number lands on bit 12, which the view calls PageAttributeTable. Frame
    // 0x12345 is odd, so that field reads 1 although no such flag was set.
    PageDirectoryEntry E = EntryOf(PTFlag::RW);
    E.SetAddress(0x12345);
    EXPECT_TRUE(E.Value.PageAttributeTable);
    EXPECT_FALSE(E.Value.Present);
    EXPECT_TRUE(E.Value.ReadWrite);
}

struct IndexCase
{
    uint64_t Address, Top, Second, Third, Last;
};

void PrintTo(const IndexCase &C, std::ostream *Out)
{
    *Out << std::hex << "0x" << C.Address;
}

class PagingIndexer : public ::testing::TestWithParam<IndexCase>
{
};

TEST_P(PagingIndexer, SplitsIntoFour)
{
    Memory::VirtualTestAccess::Indices I = Memory::VirtualTestAccess::Split(GetParam().Address);
    EXPECT_EQ(I.PDP_i, GetParam().Top);
    EXPECT_EQ(I.PD_i, GetParam().Second);
    EXPECT_EQ(I.PT_i, GetParam().Third);
    EXPECT_EQ(I.P_i, GetParam().Last);
}

// Each index is nine bits, taken from bits 39, 30, 21 and 12 upwards. For 0x0000123456789fff,
// shifting right by 39 gives 0x24, and by 30 gives 0x48d1, whose low nine bits are 0xd1.
INSTANTIATE_TEST_SUITE_P(Table, PagingIndexer,
                         ::testing::Values(IndexCase{0xffffffff80000000, 511, 510, 0, 0},
                                           IndexCase{0xffff800000000000, 256, 0, 0, 0},
                                           IndexCase{0xffffc00000000000, 384, 0, 0, 0},
                                           IndexCase{0x7fffffffffff, 255, 511, 511, 511},
                                           // the offset and the sign bits play no part
                                           IndexCase{0x0000123456789fff, 0x24, 0xd1, 0xb3, 0x189},
                                           IndexCase{0xabcd123456789000, 0x24, 0xd1, 0xb3, 0x189}),
                         PrintedCaseName());
