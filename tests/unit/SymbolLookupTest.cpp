// Address-to-name lookups in a table laid out as the second link step
// writes it, with a gap between two functions.
#include "CaseNames.hpp"
#include <gtest/gtest.h>

#include <string>

#include <arch/amd64/Symbols.hpp>

namespace
{
    // Each entry's third field is a byte offset into this string, terminators counted: "first" and
    // its null take 6 bytes, so "second" is at 6, and its 7 bytes put "third" at 13. Changing a
    // name's length moves every later offset.
    const char Names[] = "first\0second\0third";
    // first [0x1000, 0x1040), second [0x1040, 0x1100), a gap, third [0x1200, 0x1210).
    const KernelSymbol Entries[] = {{0x1000, 0x40, 0}, {0x1040, 0xc0, 6}, {0x1200, 0x10, 13}};
    const SymbolTable Table{Entries, 3, Names};

    struct LookupCase
    {
        const char *What;
        uint64_t Address;
        const char *Name; // null: not found
        // Distance from the symbol's start; not compared when Name is null.
        uint64_t Offset;
    };

    class SymbolLookup : public ::testing::TestWithParam<LookupCase>
    {
    };
}

TEST_P(SymbolLookup, FindsHolder)
{
    const LookupCase &C = GetParam();
    SymbolTable::Match M = Table.Find(C.Address);
    // A miss is judged by the null name alone, so the row's Offset plays no part.
    if (!C.Name)
    {
        EXPECT_EQ(M.Name, nullptr) << C.What;
        return;
    }
    // Stops the case here on a null name, since building a std::string from null below is
    // undefined.
    ASSERT_NE(M.Name, nullptr) << C.What;
    EXPECT_EQ(std::string(M.Name), C.Name) << C.What;
    EXPECT_EQ(M.Offset, C.Offset) << C.What;
}

// The rows sit on both sides of each boundary: second ends at 0x1040 + 0xc0 = 0x1100, so 0x10ff is
// still its byte 0xbf and 0x1100 is already in the gap.
INSTANTIATE_TEST_SUITE_P(Table, SymbolLookup,
                         ::testing::Values(LookupCase{"before the first symbol", 0xfff, nullptr, 0},
                                           LookupCase{"far before the first symbol", 0, nullptr, 0},
                                           LookupCase{"exact start of the first", 0x1000, "first", 0},
                                           LookupCase{"inside the first", 0x1012, "first", 0x12},
                                           LookupCase{"last byte of the first", 0x103f, "first", 0x3f},
                                           LookupCase{"exact start of the next", 0x1040, "second", 0},
                                           LookupCase{"last byte of the second", 0x10ff, "second", 0xbf},
                                           LookupCase{"in the gap after the second", 0x1100, nullptr, 0},
                                           LookupCase{"just before the third", 0x11ff, nullptr, 0},
                                           LookupCase{"exact start of the last", 0x1200, "third", 0},
                                           LookupCase{"inside the last", 0x120f, "third", 0xf},
                                           LookupCase{"just after the last", 0x1210, nullptr, 0},
                                           LookupCase{"far after the last", ~0ULL, nullptr, 0}),
                         [](const auto &Info) { return CaseName(Info.param.What); });

TEST(SymbolTableTest, AnEmptyTableFindsNothing)
{
    EXPECT_EQ(SymbolTable{}.Find(0x1000).Name, nullptr);
}

// Every entry at every position: the search must not lose one at the ends
// or in the middle of an odd or even count.
TEST(SymbolTableTest, EachOfManyEntriesIsFoundAtItsStartAndEnd)
{
    static KernelSymbol Many[37];
    static const char Name[] = "f";
    for (int Count = 1; Count <= 37; Count++)
    {
        // Starts are 0x100 apart and sizes 0x80, so a gap follows each entry: entry 2 holds
        // [0x10200, 0x10280).
        for (int i = 0; i < Count; i++)
            Many[i] = {0x10000 + 0x100 * static_cast<uint64_t>(i), 0x80, 0};
        const SymbolTable T{Many, static_cast<uint64_t>(Count), Name};
        for (int i = 0; i < Count; i++)
        {
            // All entries share one name, so only the offset tells them apart: an answer from the
            // entry before would give 0x100.
            EXPECT_EQ(T.Find(Many[i].Start).Offset, 0u) << Count << " " << i;
            EXPECT_NE(T.Find(Many[i].Start + 0x7f).Name, nullptr) << Count << " " << i;
            // The end is exclusive: this address is the gap's first, though entry i is still the
            // nearest start below it.
            EXPECT_EQ(T.Find(Many[i].Start + 0x80).Name, nullptr) << Count << " " << i;
        }
    }
}
