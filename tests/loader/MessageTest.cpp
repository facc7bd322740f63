#include "Options.hpp"
#include <gtest/gtest.h>
#include <string>

using namespace Loader;

namespace
{
    struct ShownCase
    {
        std::string Given, Shown;
    };

    // What a refusal line shows of the bytes it was given: printable ASCII
    // as it is, every other byte as \xNN in lower-case hex.
    const ShownCase ShownCases[] = {
        {"plain words ~!", "plain words ~!"},
        {"a\x01" "b", "a\\x01b"},
        {"tab\there", "tab\\x09here"},
        {"\r", "\\x0d"},
        {"\x1b[31m", "\\x1b[31m"},
        {"\x7f", "\\x7f"},
        {"\xAB\xff", "\\xab\\xff"},
        {std::string("nul\0in", 6), "nul\\x00in"},
    };

    TEST(LoaderMessage, UnprintableBytesShowAsHex)
    {
        for (const ShownCase &C : ShownCases)
        {
            Message M;
            M.Add(Text{C.Given.data(), C.Given.size()});
            EXPECT_EQ(std::string(M.CString()), C.Shown) << C.Shown;
        }
    }

    // The refusal a user meets for a word of loader.txt (or -append) the
    // loader does not know.
    TEST(LoaderMessage, AnUnknownOptionIsShownWithItsBytesVisible)
    {
        for (const ShownCase &C : ShownCases)
        {
            std::string Word = "x" + C.Given;
            if (Word.find_first_of(" \t") != std::string::npos)
                continue; // blanks split words
            LoaderOptions O;
            Message Error;
            EXPECT_FALSE(ParseLoaderOptions(Text{Word.data(), Word.size()}, O, Error));
            EXPECT_EQ(std::string(Error.CString()), "loader: unknown option 'x" + C.Shown + "'");
        }
    }
}
