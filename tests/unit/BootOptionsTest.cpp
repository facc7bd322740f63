// The kernel's boot options from its command line: each word anywhere, as a
// substring, exactly as written.
#include <gtest/gtest.h>

#include "../../arch/amd64/BootOptions.hpp"
#include "CaseNames.hpp"

namespace
{
    // Runs ReadBootOptions over a table of command lines, one named test per row, and compares the
    // whole option mask, so an extra bit fails a row just as a missing one does.
    struct OptionsCase
    {
        const char *Name;
        const char *Line;
        uint32_t Options;
    };

    // googletest finds this by argument-dependent lookup and prints the row's name instead of its
    // raw bytes.
    void PrintTo(const OptionsCase &C, std::ostream *Out) { *Out << C.Name; }

    class BootOptions : public ::testing::TestWithParam<OptionsCase>
    {
    };

    // A null line gives 0 like an empty one; case matters, and a word one letter short sets
    // nothing.
    const OptionsCase Cases[] = {
        {"Null", nullptr, 0},
        {"Empty", "", 0},
        {"NoConsole", "noconsole", BootOptionNoConsole},
        {"Mortar", "quiet mortarv1", BootOptionMortarV1},
        {"Liballoc", "liballoc11", BootOptionLiballoc11},
        {"InsideAWord", "xnoconsoley useliballoc11please", BootOptionNoConsole | BootOptionLiballoc11},
        {"All", "liballoc11 mortarv1 noconsole", BootOptionNoConsole | BootOptionMortarV1 | BootOptionLiballoc11},
        {"Capitals", "NoConsole MORTARV1 Liballoc11", 0},
        {"CutShort", "noconsol mortarv liballoc1", 0},
    };
}

TEST_P(BootOptions, FromTheCommandLine) { EXPECT_EQ(ReadBootOptions(GetParam().Line), GetParam().Options); }

INSTANTIATE_TEST_SUITE_P(Table, BootOptions, ::testing::ValuesIn(Cases), NamedCase());
