/*
 * Checks the size worked out for a multiboot module from its start and end addresses, including an
 * empty module, the widest 32-bit range and records that run backwards.
 */
#include "Multiboot.hpp"
#include <gtest/gtest.h>
#include <string>

using namespace Loader;

namespace
{
    TEST(LoaderMultiboot, AModuleSizeIsItsEndLessItsStart)
    {
        struct
        {
            uint32_t Start, End;
            uint64_t Size;
        } Cases[] = {{0x172000, 0x17203c, 0x3c}, {0x200000, 0x200000, 0}, {0, 0xffffffff, 0xffffffff}};
        for (const auto &C : Cases)
        {
            // 7 is none of the expected sizes, so a call that returned true without writing Size
            // would fail below.
            uint64_t Size = 7;
            Message Error;
            EXPECT_TRUE(MultibootModuleSize({C.Start, C.End, 0, 0}, 1, Size, Error)) << C.Start;
            EXPECT_EQ(Size, C.Size);
            EXPECT_STREQ(Error.CString(), "");
        }
    }

    // A record whose end lies below its start would be a module of nearly
    // 4 GiB: refused with a line, never copied.
    TEST(LoaderMultiboot, AModuleEndingBelowItsStartIsRefused)
    {
        // The first end is one byte below its start. In the second, the 32-bit difference would
        // wrap to 1, so a check for huge sizes alone would let it through.
        struct
        {
            uint32_t Start, End, Index;
            const char *Line;
        } Cases[] = {
            {0x200000, 0x1fffff, 0, "loader: multiboot module 0 ends at 0x1fffff, below its start 0x200000"},
            {0xffffffff, 0, 3, "loader: multiboot module 3 ends at 0x0, below its start 0xffffffff"},
        };
        for (const auto &C : Cases)
        {
            uint64_t Size = 7;
            Message Error;
            EXPECT_FALSE(MultibootModuleSize({C.Start, C.End, 0, 0}, C.Index, Size, Error));
            EXPECT_STREQ(Error.CString(), C.Line);
            EXPECT_EQ(Size, 7u) << "no size from a bad record";
        }
    }
}
