// The formatter against the host C library where POSIX fixes the result,
// and on its own for the kernel's particular forms.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include <CaseNames.hpp>
#include <FakeHardware.hpp>
#include <debug.hpp>
#include <printf.hpp>

namespace
{
    // Several tests count the captured serial lines exactly, so each one starts from freshly reset
    // fake hardware.
    class PrintfTest : public ::testing::Test
    {
    protected:
        void SetUp() override { FakeHardware::Reset(); }
    };

    // Formats the same values with both formatters and compares text and length. The arguments go
    // through C varargs with no type check here, so a caller must pass the type each conversion
    // reads.
    template <typename... Args>
    void ExpectLikeHost(const char *Format, Args... Values)
    {
        char Ours[512];
        char Host[512];
        int OurLength = snprintf_(Ours, sizeof(Ours), Format, Values...);
        int HostLength = snprintf(Host, sizeof(Host), Format, Values...);
        // Text and length are checked apart because the returned length counts characters that did
        // not fit, so it can differ while the buffers agree.
        EXPECT_STREQ(Ours, Host) << "format \"" << Format << "\"";
        EXPECT_EQ(OurLength, HostLength) << "format \"" << Format << "\"";
    }

    std::string Collect(const char *Format, ...)
    {
        std::string Out;
        va_list Args;
        va_start(Args, Format);
        // A lambda without captures converts to a plain function pointer, so the string travels
        // through the void pointer. Callers compare whole strings, so a terminator sent to the
        // callback would show up as an extra character.
        vfctprintf([](char C, void *Arg) { static_cast<std::string *>(Arg)->push_back(C); }, &Out, Format, Args);
        va_end(Args);
        return Out;
    }
}

TEST_F(PrintfTest, IntConversionsMatchTheHost)
{
    // Some flags cancel others: 42 under "%08.3d" is "     042", since a precision turns off zero
    // padding, and under "%0-6d|" it is "42    |", since the minus wins.
    const char *Formats[] = {"%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%8.3d", "%-8.3d|",
                             "%08.3d", "%.0d", "%+.0d", "%u", "%x", "%X", "%#x", "%#X", "%#o", "%o", "%#08x",
                             "%-#8x|", "%hhd", "%hhu", "%hd", "%hu", "[%3d]", "%#d", "%%%d%%", "%0-6d|"};
    // 255, 300 and 70000 overflow the short lengths: %hhd turns 300 into 44, and %hd turns 70000
    // into 4464. Zero matters for "%.0d", which prints no digits.
    const int Values[] = {0, 1, -1, 42, -42, 255, 300, 70000, INT_MAX, INT_MIN};
    for (const char *Format : Formats)
        for (int Value : Values)
            ExpectLikeHost(Format, Value);
}

TEST_F(PrintfTest, LongConversionsMatchTheHost)
{
    const char *Formats[] = {"%ld", "%lu", "%lx", "%#lx", "%lld", "%llu", "%llx", "%llX", "%#llx",
                             "%#llu", "%zu", "%zx", "%020llx", "%#018lx", "%-#20lx|", "%+lld", "%.20lu", "%lo"};
    // Every conversion gets a long long, which relies on long and size_t being 64 bits wide too.
    // -0x80000000 under %lx gives ffffffff80000000, so a value cut to 32 bits would be noticed.
    const long long Values[] = {0, 1, -1, 0x3F8, -0x80000000LL, LLONG_MAX, LLONG_MIN, 123456789012345LL};
    for (const char *Format : Formats)
        for (long long Value : Values)
            ExpectLikeHost(Format, Value);
}

// Flags that POSIX gives no effect here: a sign on an unsigned conversion,
// the zero flag beside a precision.
struct FlagCase
{
    const char *Name;
    const char *Format;
};

// googletest finds this by argument-dependent lookup, so it must stay in FlagCase's namespace.
// Failures then show the format instead of raw bytes.
void PrintTo(const FlagCase &C, std::ostream *Out) { *Out << C.Format; }

class PrintfFlag : public PrintfTest, public ::testing::WithParamInterface<FlagCase>
{
};

TEST_P(PrintfFlag, MatchesTheHost)
{
    // Zero is the telling value for a zero precision: "%05.0d" gives five spaces and "%+05.0d"
    // gives four spaces and a plus.
    const int Values[] = {0, 1, -1, 42, -42, 0xbeef, INT_MAX, INT_MIN};
    for (int Value : Values)
        ExpectLikeHost(GetParam().Format, Value);
}

// googletest allows no percent signs or punctuation in test names, so each case carries a
// spelled-out name, which must be unique.
INSTANTIATE_TEST_SUITE_P(Flags, PrintfFlag,
                         ::testing::Values(FlagCase{"PlusX", "%+x"}, FlagCase{"SpaceX", "% x"}, FlagCase{"PlusUpperX", "%+X"},
                                           FlagCase{"PlusAlternateX", "%+#x"}, FlagCase{"SpaceU", "% u"}, FlagCase{"PlusO", "%+o"},
                                           FlagCase{"ZeroWidthPrecision0", "%05.0d"}, FlagCase{"ZeroWidthPrecision0X", "%05.0x"},
                                           FlagCase{"ZeroWidthPrecision1", "%05.1d"}, FlagCase{"ZeroPlusPrecision0", "%+05.0d"}),
                         NamedCase());

TEST_F(PrintfTest, PointerDifferencesMatchTheHost)
{
    const char *Formats[] = {"%td", "%ti", "%tx", "%tu", "%+td", "%20td|", "%-20td|", "%.12td"};
    // 0x123456789a needs more than 32 bits; read as an int it would shrink to 0x3456789a.
    const ptrdiff_t Values[] = {0, -1, 42, PTRDIFF_MAX, PTRDIFF_MIN, 0x123456789a, -0x123456789a};
    for (const char *Format : Formats)
        for (ptrdiff_t Value : Values)
            ExpectLikeHost(Format, Value);
    // Among more values than the registers hold.
    ExpectLikeHost("%d %d %d %d %d %td %td %d|", 1, 2, 3, 4, 5, ptrdiff_t(-0x123456789a), PTRDIFF_MIN, 8);
}

// %n writes nothing, but its pointer is an argument like any other: the
// conversions after it must read their own values, in registers and on the
// stack alike.
TEST_F(PrintfTest, CountConversionStepsOverItsPointer)
{
    // A character count is never negative, so -7 cannot be mistaken for a stored result. The three
    // widths match %n, %ln and %hhn.
    int Count = -7;
    long Long = -7;
    signed char Char = -7;
    char Buffer[128];
    EXPECT_EQ(snprintf_(Buffer, sizeof(Buffer), "%d%n|%s|%x", 1, &Count, "two", 0x3), 7);
    EXPECT_STREQ(Buffer, "1|two|3");
    snprintf_(Buffer, sizeof(Buffer), "%n%d %ln%lld %hhn%c", &Count, 4, &Long, 5LL, &Char, 'x');
    EXPECT_STREQ(Buffer, "4 5 x");
    // Here the %n pointer lies on the stack. If it were not stepped over, the next %d would print
    // part of an address and %s would take 7 as its string.
    snprintf_(Buffer, sizeof(Buffer), "%d %d %d %d %d %d%n %d %s", 1, 2, 3, 4, 5, 6, &Count, 7, "eight");
    EXPECT_STREQ(Buffer, "1 2 3 4 5 6 7 eight");
    EXPECT_EQ(Count, -7) << "nothing is written through the pointer";
    EXPECT_EQ(Long, -7);
    EXPECT_EQ(Char, -7);
    EXPECT_EQ(Collect("[%n%p]", &Count, reinterpret_cast<void *>(0x1000)), "[0x0000000000001000]");
}

TEST_F(PrintfTest, CharactersAndStringsMatchTheHost)
{
    // Width only pads and precision only cuts: "%10s" leaves the 22-character text whole, while
    // "%10.2s" turns "hello" into eight spaces and "he".
    const char *StringFormats[] = {"%s", "%.3s", "%10s", "%-10s|", "%.0s", "%10.2s", "%-10.2s|", "<%s>"};
    const char *Strings[] = {"", "a", "hello", "a longer text than ten"};
    for (const char *Format : StringFormats)
        for (const char *Text : Strings)
            ExpectLikeHost(Format, Text);

    const char *CharFormats[] = {"%c", "%3c", "%-3c|", "%c%c"};
    // Both characters are passed even to formats with one conversion; C evaluates and ignores
    // surplus arguments.
    for (const char *Format : CharFormats)
        ExpectLikeHost(Format, 'A', 'z');
}

TEST_F(PrintfTest, StarWidthAndPrecisionMatchTheHost)
{
    // A negative star width means left alignment, so -6 with 42 gives "42    |". A negative
    // precision counts as none, so -1 with 7 gives "7|".
    struct
    {
        const char *Format;
        int Star;
        int Value;
    } Cases[] = {{"%*d|", 6, 42},   {"%*d|", -6, 42}, {"%-*d|", 6, 42}, {"%.*d|", 4, 7},
                 {"%.*d|", -1, 7}, {"%.*d|", 0, 0},  {"%0*d|", 5, -3}, {"%*x|", 10, 0xbeef}};
    for (const auto &Case : Cases)
        ExpectLikeHost(Case.Format, Case.Star, Case.Value);
    ExpectLikeHost("%.*s|", 3, "abcdef");
    ExpectLikeHost("%*.*s|", 8, 2, "abcdef");
}

TEST_F(PrintfTest, MixedArgumentsStayInStep)
{
    // More than six integer arguments: the later ones come from the stack.
    ExpectLikeHost("%d %s %lu %c %x %lld %s %d %u|", 1, "two", 3UL, '4', 5, 6LL, "seven", 8, 9u);
}

// The text of %p is implementation-defined, so the expected strings are literals: "0x" and sixteen
// digits make 18.
TEST_F(PrintfTest, PointerIsZeroPaddedTo18Characters)
{
    struct
    {
        uintptr_t Value;
        const char *Expected;
    } Cases[] = {{0x1000, "0x0000000000001000"},
                 {0x1, "0x0000000000000001"},
                 {0xffffffff80000000, "0xffffffff80000000"},
                 {0xffff8000fd000000, "0xffff8000fd000000"}};
    for (const auto &Case : Cases)
        EXPECT_EQ(Collect("%p", reinterpret_cast<void *>(Case.Value)), Case.Expected);
}

// Passing null to %s is undefined for the host, so these results are also literals.
TEST_F(PrintfTest, NullPointerAndNullStringHaveTheirWords)
{
    EXPECT_EQ(Collect("[%p;%ld]", static_cast<void *>(nullptr), 0L), "[(nil);0]");
    EXPECT_EQ(Collect("%s %s", static_cast<const char *>(nullptr), static_cast<const char *>(nullptr)),
              "(null) (null)");
}

TEST_F(PrintfTest, PrecisionNeverReadsPastTheLimit)
{
    // Eight bytes with no terminator, as in a firmware table: under ASan a
    // read of the ninth byte is a heap overflow.
    std::unique_ptr<char[]> Signature(new char[8]);
    memcpy(Signature.get(), "RSD PTR ", 8);
    EXPECT_EQ(Collect("[%.8s]", Signature.get()), "[RSD PTR ]");
    // Starting two bytes in, a precision of 6 ends exactly at the end of the block.
    EXPECT_EQ(Collect("[%.6s]", Signature.get() + 2), "[D PTR ]");
}

TEST_F(PrintfTest, OutputIsPerCharacterWithArg)
{
    struct Record
    {
        std::string Text;
        int Calls = 0;
    } Seen;
    // The returned length equals the number of callbacks, so no call is made for a terminator.
    int Length = fctprintf(
        [](char C, void *Arg) {
            auto *R = static_cast<Record *>(Arg);
            R->Text.push_back(C);
            R->Calls++;
        },
        &Seen, "%s=%d", "x", 12);
    EXPECT_EQ(Seen.Text, "x=12");
    EXPECT_EQ(Seen.Calls, 4);
    EXPECT_EQ(Length, 4);
}

TEST_F(PrintfTest, BoundedFormattingTruncatesAndTerminates)
{
    char Buffer[8];
    memset(Buffer, 'Z', sizeof(Buffer));
    // A count of 5 leaves room for four characters and the terminator, yet the result is the full
    // length, 11.
    EXPECT_EQ(snprintf_(Buffer, 5, "%s", "hello world"), 11);
    EXPECT_STREQ(Buffer, "hell");
    EXPECT_EQ(Buffer[5], 'Z'); // nothing past the count

    memset(Buffer, 'Z', sizeof(Buffer));
    // With a count of 0 not even a terminator is written, which is why a null buffer is accepted
    // next.
    EXPECT_EQ(snprintf_(Buffer, 0, "%d", 12345), 5);
    EXPECT_EQ(Buffer[0], 'Z');
    EXPECT_EQ(snprintf_(nullptr, 0, "%d", 12345), 5);

    EXPECT_EQ(sprintf_(Buffer, "%x-%c", 0xab, 'q'), 4);
    EXPECT_STREQ(Buffer, "ab-q");
}

TEST_F(PrintfTest, FloatWarnsInLineAndKeepsStep)
{
    char Buffer[64];
    int Length = snprintf_(Buffer, sizeof(Buffer), "a=%d b=%f c=%d e=%e g=%G d=%s", 1, 2.5, 3, 4.0, 5.0, "end");
    // Each float conversion adds no text but still consumes its double, so c and d get their own
    // arguments.
    EXPECT_STREQ(Buffer, "a=1 b= c=3 e= g= d=end");
    EXPECT_EQ(Length, 22);
    auto Lines = FakeHardware::SerialLines();
    ASSERT_EQ(Lines.size(), 3u);
    for (const std::string &Line : Lines)
    {
        // Searching backwards from position 0 can match only there, which makes this a prefix
        // test.
        EXPECT_EQ(Line.rfind("WARN |lib/printf.cpp->", 0), 0u) << Line;
        EXPECT_NE(Line.find(": SSE not supported."), std::string::npos) << Line;
    }
}

TEST_F(PrintfTest, FloatsPastRegistersKeepStep)
{
    // Nine doubles: the ninth travels on the stack among the integers.
    char Buffer[64];
    snprintf_(Buffer, sizeof(Buffer), "%f%f%f%f%f%f%f%f%f%d%Lf%d", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10,
              static_cast<long double>(11.0), 12);
    EXPECT_STREQ(Buffer, "1012");
    // Nine doubles and one long double, with one warning each.
    EXPECT_EQ(FakeHardware::SerialLines().size(), 10u);
}

TEST_F(PrintfTest, LogLineShowsTheWarningWhereTheFormatterWas)
{
    SysDbgWriteLine(DebugLevelInfo, "k.cpp", 7, "f", "before %f after %d", 1.5, 9);
    auto Lines = FakeHardware::SerialLines();
    // The warning lands in the middle of the log line and ends it, so the rest arrives as a second
    // line without a prefix. The assertion guards the indexing below.
    ASSERT_EQ(Lines.size(), 2u);
    EXPECT_EQ(Lines[0].rfind("INFO |k.cpp->f:7: before WARN |lib/printf.cpp->", 0), 0u) << Lines[0];
    EXPECT_NE(Lines[0].find(": SSE not supported."), std::string::npos);
    EXPECT_EQ(Lines[1], " after 9");
}

TEST_F(PrintfTest, DoublesPastRegistersStepOverTheStackSlot)
{
    // Six integers fill the general registers (the buffer, its size and the
    // format take three), so the ninth double and the integers after it
    // share the stack: the double's slot must be stepped over.
    char Buffer[64];
    // 1.0 to 8.0 fill the vector registers, leaving 9.0, 44 and 55 on the stack. Without the step,
    // the first %d after the floats would read the low half of 9.0, which is zero, and the output
    // would be "123|0|44".
    snprintf_(Buffer, sizeof(Buffer), "%d%d%d%f%f%f%f%f%f%f%f%f|%d|%d", 1, 2, 3, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 44,
              55);
    EXPECT_STREQ(Buffer, "123|44|55");
}

TEST_F(PrintfTest, IntmaxLengthMatchesTheHost)
{
    // INTMAX_MIN has no positive counterpart in its own type, so its digits cannot come from a
    // plain signed negation.
    ExpectLikeHost("%jd|%ju", INTMAX_MIN, UINTMAX_MAX);
    ExpectLikeHost("%jd|%jx", static_cast<intmax_t>(-1), static_cast<uintmax_t>(0xfedcba9876543210ULL));
}

TEST_F(PrintfTest, PointerWidthPads)
{
    const void *Pointer = reinterpret_cast<void *>(0x1000);
    EXPECT_EQ(Collect("[%20p]", Pointer), "[  0x0000000000001000]");
    EXPECT_EQ(Collect("[%-20p]", Pointer), "[0x0000000000001000  ]");
    // A width below 18 changes nothing; the digits are not cut.
    EXPECT_EQ(Collect("[%8p]", Pointer), "[0x0000000000001000]");
}
