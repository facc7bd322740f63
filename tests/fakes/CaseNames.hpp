#pragma once
// Names for the cases of a parameterized table, so CTest lists
// "Table/Suite.Test/Hint3Free66" rather than a byte dump of the case: the
// words of a case's printed form (its PrintTo) or of its own description,
// each capitalised, with only the letters, digits and underscores a test
// name may hold; or the name a case carries, as it is written.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

inline std::string CaseName(const std::string &Words)
{
    std::string Name;
    bool WordStart = true, LastWasNumber = false;
    for (char C : Words)
    {
        const unsigned char U = static_cast<unsigned char>(C);
        if (!std::isalnum(U))
        {
            WordStart = true;
            continue;
        }
        if (WordStart)
        {
            // Two numbers in a row stay apart.
            const bool Number = std::isdigit(U) != 0;
            if (Number && LastWasNumber)
                Name += '_';
            LastWasNumber = Number;
        }
        Name += WordStart ? static_cast<char>(std::toupper(U)) : C;
        WordStart = false;
    }
    return Name.empty() ? "Unnamed" : Name;
}

// For INSTANTIATE_TEST_SUITE_P: a case named by its PrintTo.
struct PrintedCaseName
{
    template <typename T> std::string operator()(const testing::TestParamInfo<T> &Info) const
    {
        return CaseName(testing::PrintToString(Info.param));
    }
};

// For INSTANTIATE_TEST_SUITE_P: a case named by its own Name field, which
// is already a test name.
struct NamedCase
{
    template <typename T> std::string operator()(const testing::TestParamInfo<T> &Info) const
    {
        return std::string(Info.param.Name);
    }
};
