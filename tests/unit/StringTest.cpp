#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// After every system header: the kernel's routines under their host names.
#include <HostRuntimeNames.hpp>
#include <string.hpp>

namespace
{
    // A buffer filled with 'X', so bytes a routine must not touch show.
    std::string Untouched(size_t Size) { return std::string(Size, 'X'); }
}

TEST(StringTest, MemcpyCopiesExactlyNBytesAndReturnsDest)
{
    const char Source[] = "abcdef";
    for (size_t N : {0u, 1u, 3u, 6u})
    {
        std::string Buffer = Untouched(8);
        EXPECT_EQ(host_memcpy(Buffer.data(), Source, N), Buffer.data());
        EXPECT_EQ(Buffer, std::string(Source, N) + std::string(8 - N, 'X')) << "n = " << N;
    }
}

TEST(StringTest, MemsetStoresTheLowByteIntoNBytes)
{
    struct Case
    {
        int Data;
        size_t N;
        std::string Expected;
    };
    const Case Cases[] = {
        {'a', 3, "aaaXX"},
        {0x141, 2, "AAXXX"}, // only the low byte counts
        {-1, 1, "\xff" "XXXX"},
        {'z', 0, "XXXXX"},
    };
    for (const Case &C : Cases)
    {
        std::string Buffer = Untouched(5);
        EXPECT_EQ(host_memset(Buffer.data(), C.Data, C.N), Buffer.data());
        EXPECT_EQ(Buffer, C.Expected) << "data " << C.Data << ", n " << C.N;
    }
}

TEST(StringTest, MemmoveHandlesOverlapInBothDirections)
{
    struct Case
    {
        size_t Dest, Src, N;
        std::string Expected; // of "0123456789"
    };
    const Case Cases[] = {
        {1, 0, 4, "0012356789"}, // up by one: no repeated first byte
        {0, 1, 4, "1234456789"}, // down by one
        {3, 0, 6, "0120123459"}, // up, overlapping most of the range
        {0, 3, 6, "3456786789"},
        {2, 2, 5, "0123456789"}, // onto itself
        {6, 0, 3, "0123450129"}, // disjoint
        {4, 1, 0, "0123456789"},
    };
    for (const Case &C : Cases)
    {
        std::string Buffer = "0123456789";
        EXPECT_EQ(host_memmove(Buffer.data() + C.Dest, Buffer.data() + C.Src, C.N), Buffer.data() + C.Dest);
        EXPECT_EQ(Buffer, C.Expected) << "dest " << C.Dest << ", src " << C.Src << ", n " << C.N;
    }
}

TEST(StringTest, MemcmpTakesBytesAsUnsigned)
{
    struct Case
    {
        std::string Left, Right;
        size_t N;
        int Expected;
    };
    const Case Cases[] = {
        {"\x80", "\x01", 1, 0x7f}, // 0x80 - 0x01, not negative
        {"\xff", std::string(1, '\0'), 1, 255},
        {"abc", "abd", 3, 'c' - 'd'},
        {"abc", "abd", 2, 0}, // the difference lies past n
        {"abc", "xyz", 0, 0},
        {std::string("a\0b", 3), std::string("a\0c", 3), 3, 'b' - 'c'}, // no stop at NUL
    };
    for (const Case &C : Cases)
        EXPECT_EQ(host_memcmp(C.Left.data(), C.Right.data(), C.N), C.Expected)
            << "'" << C.Left << "' vs '" << C.Right << "', n " << C.N;
}

TEST(StringTest, Strlen)
{
    for (const char *S : {"", "a", "hello world"})
        EXPECT_EQ(host_strlen(S), std::string(S).size()) << "'" << S << "'";
    EXPECT_EQ(host_strlen("ab\0cd"), 2u);
}

TEST(StringTest, StrcmpTakesBytesAsUnsigned)
{
    struct Case
    {
        const char *Left, *Right;
        int Expected;
    };
    const Case Cases[] = {
        {"\x80", "\x01", 0x7f},
        {"abc", "abc", 0},
        {"", "", 0},
        {"abc", "ab", 'c'}, // the pair at the end of the shorter one
        {"ab", "abc", -'c'},
        {"a", "b", -1},
    };
    for (const Case &C : Cases)
        EXPECT_EQ(host_strcmp(C.Left, C.Right), C.Expected) << "'" << C.Left << "' vs '" << C.Right << "'";
}

TEST(StringTest, StrncmpSignedStopsAtNOrNul)
{
    struct Case
    {
        std::string Left, Right; // compared through .data()
        size_t N;
        int Expected;
    };
    const Case Cases[] = {
        {"\x80", "\x01", 1, -128 - 1}, // a high byte sorts below every low one
        {"\x01", "\xff", 1, 1 - -1},
        {"abc", "abd", 2, 0},
        {"abc", "abd", 3, 'c' - 'd'},
        {"ab", "abc", 5, -'c'},
        {std::string("a\0x", 3), std::string("a\0y", 3), 3, 0}, // a common terminator ends it
        {"abc", "xyz", 0, 0},
    };
    for (const Case &C : Cases)
        EXPECT_EQ(host_strncmp(C.Left.data(), C.Right.data(), C.N), C.Expected)
            << "'" << C.Left << "' vs '" << C.Right << "', n " << C.N;
}

TEST(StringTest, StrcpyCopiesTheTerminatorAndNothingMore)
{
    for (const char *Source : {"", "a", "abc"})
    {
        std::string Buffer = Untouched(6);
        EXPECT_EQ(host_strcpy(Buffer.data(), Source), Buffer.data());
        std::string Expected = std::string(Source) + '\0';
        EXPECT_EQ(Buffer, Expected + std::string(6 - Expected.size(), 'X')) << "'" << Source << "'";
    }
}

TEST(StringTest, NullDestinationIsRefusedWithoutWriting)
{
    EXPECT_EQ(host_strcpy(nullptr, "abc"), nullptr);
    EXPECT_EQ(host_strncpy(nullptr, "abc", 2), nullptr);
    EXPECT_EQ(host_strcat(nullptr, nullptr), nullptr);
}

TEST(StringTest, StrncpyAlwaysTerminatesAndNeverPads)
{
    struct Case
    {
        const char *Source;
        size_t Num;
        std::string Expected; // of an 8-byte buffer of 'X'
    };
    const Case Cases[] = {
        {"abc", 2, std::string("ab\0XXXXX", 8)},  // num + 1 bytes written
        {"a", 4, std::string("a\0XXXXXX", 8)},    // no zeros after the terminator
        {"abc", 3, std::string("abc\0XXXX", 8)},
        {"abc", 0, std::string("\0XXXXXXX", 8)},
        {"", 5, std::string("\0XXXXXXX", 8)},
    };
    for (const Case &C : Cases)
    {
        std::string Buffer = Untouched(8);
        EXPECT_EQ(host_strncpy(Buffer.data(), C.Source, C.Num), Buffer.data());
        EXPECT_EQ(Buffer, C.Expected) << "'" << C.Source << "', num " << C.Num;
    }
}

TEST(StringTest, StrcatAppendsAtTheTerminator)
{
    struct Case
    {
        const char *Destination, *Source;
        std::string Expected; // of an 8-byte buffer of 'X'
    };
    const Case Cases[] = {
        {"ab", "cd", std::string("abcd\0XXX", 8)},
        {"", "xy", std::string("xy\0XXXXX", 8)},
        {"ab", "", std::string("ab\0XXXXX", 8)},
    };
    for (const Case &C : Cases)
    {
        std::string Buffer = Untouched(8);
        host_strcpy(Buffer.data(), C.Destination);
        EXPECT_EQ(host_strcat(Buffer.data(), C.Source), Buffer.data());
        EXPECT_EQ(Buffer, C.Expected) << "'" << C.Destination << "' + '" << C.Source << "'";
    }
}

TEST(StringTest, StrstrFindsTheFirstOccurrence)
{
    struct Case
    {
        const char *Haystack, *Needle;
        int Offset; // -1: not found
    };
    const Case Cases[] = {
        {"aab", "ab", 1}, // a partial match must restart one place on
        {"aaab", "aab", 1}, // a longer partial match, restarting one place on, not after it
        {"abc", "", 0},
        {"", "", 0},
        {"", "a", -1},
        {"abc", "c", 2},    // at the very end
        {"abc", "abc", 0},  // the whole haystack
        {"abc", "abcd", -1}, // runs past the end
        {"ab", "bc", -1},
        {"abcabd", "abd", 3},
        {"mortarv1 x", "mortarv1", 0},
        {"a b liballoc11", "liballoc11", 4},
    };
    for (const Case &C : Cases)
    {
        char *Found = host_strstr(C.Haystack, C.Needle);
        if (C.Offset < 0)
            EXPECT_EQ(Found, nullptr) << "'" << C.Needle << "' in '" << C.Haystack << "'";
        else
            EXPECT_EQ(Found, C.Haystack + C.Offset) << "'" << C.Needle << "' in '" << C.Haystack << "'";
    }
}

TEST(StringTest, IsdigitAndIsspaceOverEveryByteValue)
{
    for (int C = -1; C <= 256; C++)
    {
        EXPECT_EQ(host_isdigit(C), (C >= '0' && C <= '9') ? 1 : 0) << C;
        EXPECT_EQ(host_isspace(C), (C == ' ' || (C >= 9 && C <= 13)) ? 1 : 0) << C;
    }
}

TEST(StringTest, IsemptyMeansOnlyWhiteSpace)
{
    struct Case
    {
        std::string Text;
        int Expected;
    };
    const Case Cases[] = {
        {"", 1},
        {" \t\n", 1},
        {"\v\f\r ", 1},
        {" x ", 0},
        {"x", 0},
        {"   y", 0}, // the last character counts too
        {"\x85", 0},
    };
    for (Case C : Cases)
        EXPECT_EQ(host_isempty(C.Text.data()), C.Expected) << "'" << C.Text << "'";
}
