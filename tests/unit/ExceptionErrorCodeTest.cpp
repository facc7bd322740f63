// The error-code decoding and the vector table of the exception report.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include <arch/amd64/ExceptionReport.hpp>

namespace
{
    struct DecodeCase
    {
        uint64_t Vector;
        uint64_t Code;
        const char *Text;
    };

    std::string Decode(uint64_t Vector, uint64_t Code, size_t Size = 128)
    {
        // The buffer starts full of a non-zero byte, so a missing terminator leaves filler in the
        // result instead of passing by luck.
        std::string Text(Size, '\x7f');
        DescribeErrorCode(Vector, Code, Text.data(), Size);
        return Text.substr(0, Text.find('\0'));
    }

    // GoogleTest finds this by argument-dependent lookup to print a failing case, so it has to
    // stay in the same namespace as DecodeCase.
    void PrintTo(const DecodeCase &C, std::ostream *Out)
    {
        *Out << "vector " << C.Vector << " code 0x" << std::hex << C.Code;
    }

    class ErrorCodeDecoding : public ::testing::TestWithParam<DecodeCase>
    {
    };
}

TEST_P(ErrorCodeDecoding, NamesEveryField)
{
    EXPECT_EQ(Decode(GetParam().Vector, GetParam().Code), GetParam().Text)
        << "vector " << GetParam().Vector << " code " << std::hex << GetParam().Code;
}

// In a selector code bit 0 marks an external event, bit 1 the IDT and bit 2 the LDT. So 0x6a has
// the IDT bit set and names vector 0x6a >> 3 = 13, while 0x29 is selector 0x28 plus the external
// bit. For vector 21, bit 15 is the enclave flag and the rest is the kind: 0x8006 has the unnamed
// kind 6, so only the enclave part is printed.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorCodeDecoding,
    ::testing::Values(
        // #PF: every bit on its own, then together.
        DecodeCase{14, 0x0, "not present, read, supervisor"}, DecodeCase{14, 0x1, "present, read, supervisor"},
        DecodeCase{14, 0x2, "not present, write, supervisor"}, DecodeCase{14, 0x3, "present, write, supervisor"},
        DecodeCase{14, 0x4, "not present, read, user"},
        DecodeCase{14, 0x9, "present, read, supervisor, reserved bit"},
        DecodeCase{14, 0x10, "not present, read, supervisor, instruction fetch"},
        DecodeCase{14, 0x11, "present, read, supervisor, instruction fetch"},
        DecodeCase{14, 0x21, "present, read, supervisor, protection key"},
        DecodeCase{14, 0x43, "present, write, supervisor, shadow stack"},
        DecodeCase{14, 0x801f, "present, write, user, reserved bit, instruction fetch, SGX"},
        // Selector codes of #TS, #NP, #SS and #GP.
        DecodeCase{13, 0x0, ""}, DecodeCase{13, 0x28, "GDT selector 0x28"},
        DecodeCase{13, 0x29, "GDT selector 0x28, external event"}, DecodeCase{13, 0x6a, "IDT vector 13"},
        DecodeCase{13, 0x6b, "IDT vector 13, external event"}, DecodeCase{11, 0x34, "LDT selector 0x34"},
        DecodeCase{10, 0x38, "GDT selector 0x38"}, DecodeCase{12, 0x30, "GDT selector 0x30"},
        // #CP names the kind of transfer.
        DecodeCase{21, 1, "near return"}, DecodeCase{21, 3, "ENDBRANCH"},
        DecodeCase{21, 0x8002, "far return or IRET, in an enclave"}, DecodeCase{21, 9, ""},
        // The last kind the table names, and the first past its end.
        DecodeCase{21, 5, "SETSSBSY"}, DecodeCase{21, 0x8005, "SETSSBSY, in an enclave"}, DecodeCase{21, 6, ""},
        DecodeCase{21, 0x8006, "in an enclave"}, DecodeCase{21, 0x7fff, ""},
        // Codes with no fields to decode.
        DecodeCase{8, 0, ""}, DecodeCase{17, 0, ""}, DecodeCase{30, 1, ""}),
    [](const ::testing::TestParamInfo<DecodeCase> &Info)
    {
        // Test names must be unique and free of punctuation. Vector and code together give names
        // such as V14Code0x801f, so the same pair may not be listed twice. The vector is written
        // before the switch to hex and stays decimal.
        std::ostringstream Name;
        Name << "V" << Info.param.Vector << "Code0x" << std::hex << Info.param.Code;
        return Name.str();
    });

TEST(ErrorCodeDecodingTest, ATextThatDoesNotFitIsCutAndEnded)
{
    // One byte always goes to the terminator: size 16 leaves 15 characters, which ends just after
    // the second comma, and size 1 leaves an empty string.
    EXPECT_EQ(Decode(14, 0x801f, 16), "present, write,");
    EXPECT_EQ(Decode(14, 0x801f, 1), "");
    EXPECT_EQ(Decode(14, 0x801f, 9), "present,");
}

// Into a heap buffer of exactly Size bytes, so that the sanitizer sees a
// write past it (a string's inline buffer would hide one): every size cuts
// the same text at Size - 1 and ends it.
TEST(ErrorCodeDecodingTest, ACutTextStaysInsideItsBuffer)
{
    const std::string Full = "present, write, user, reserved bit, instruction fetch, SGX";
    ASSERT_EQ(Decode(14, 0x801f), Full);
    // The full text has 58 characters, so the last size, 59, is the first that holds it whole.
    // Size 0 allows no write at all, not even the terminator, so the result is not read back for
    // it.
    for (size_t Size = 0; Size <= Full.size() + 1; Size++)
    {
        std::unique_ptr<char[]> Text(new char[Size]);
        DescribeErrorCode(14, 0x801f, Text.get(), Size);
        if (Size > 0)
        {
            EXPECT_EQ(std::string(Text.get()), Full.substr(0, Size - 1)) << "size " << Size;
        }
    }
}

TEST(ExceptionVectorsTest, ErrorCodeVectorsAreTheCpus)
{
    const std::set<uint64_t> WithCode = {8, 10, 11, 12, 13, 14, 17, 21, 29, 30};
    // Going through every vector up to 39 also checks the ones that must answer false, including
    // those past 31, the last CPU exception vector.
    for (uint64_t Vector = 0; Vector < 40; Vector++)
        EXPECT_EQ(HasErrorCode(Vector), WithCode.count(Vector) == 1) << Vector;
}

TEST(ExceptionVectorsTest, MnemonicsAndNames)
{
    EXPECT_STREQ(ExceptionMnemonic(0), "#DE");
    EXPECT_STREQ(ExceptionName(0), "divide error");
    EXPECT_STREQ(ExceptionMnemonic(2), "NMI");
    EXPECT_STREQ(ExceptionMnemonic(8), "#DF");
    EXPECT_STREQ(ExceptionName(8), "double fault");
    EXPECT_STREQ(ExceptionMnemonic(14), "#PF");
    EXPECT_STREQ(ExceptionName(14), "page fault");
    EXPECT_STREQ(ExceptionMnemonic(18), "#MC");
    EXPECT_STREQ(ExceptionName(15), "reserved");
    EXPECT_STREQ(ExceptionName(31), "reserved");
    // Vector 32 lies just past the CPU exceptions and must still give a usable name.
    EXPECT_STREQ(ExceptionName(32), "reserved");
}
