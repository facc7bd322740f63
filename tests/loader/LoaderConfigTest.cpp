#include "LoaderConfig.hpp"
#include <gtest/gtest.h>
#include <string>

using namespace Loader;

namespace
{
    std::string Str(Text T) { return std::string(T.Data, T.Length); }

    TEST(LoaderConfig, FirstLineIsTheCommandLineThenOneFilePerLine)
    {
        struct Case
        {
            const char *Name, *Whole, *CommandLine;
            std::vector<std::string> Files;
        } Cases[] = {
            {"plain", "mortarv1 -- withhold=rsdp\nkernel.elf\nboot-module.txt some words\n", "mortarv1 -- withhold=rsdp",
             {"kernel.elf", "boot-module.txt some words"}},
            {"dos_line_ends", "a -- \r\nkernel.elf\r\nm.txt\r\n", "a -- ", {"kernel.elf", "m.txt"}},
            {"blank_lines_and_no_last_line_end", " -- \n\n  kernel.elf  \n\nm.txt", " -- ", {"kernel.elf", "m.txt"}},
            {"no_files", "x -- \n", "x -- ", {}},
            {"empty", "", "", {}},
        };
        for (const Case &C : Cases)
        {
            LoaderConfig Config;
            Message Error;
            ASSERT_TRUE(ParseLoaderConfig(Text::Of(C.Whole), Config, Error)) << C.Name;
            EXPECT_EQ(Str(Config.CommandLine), C.CommandLine) << C.Name;
            ASSERT_EQ(Config.FileCount, int(C.Files.size())) << C.Name;
            for (int i = 0; i < Config.FileCount; i++)
                EXPECT_EQ(Str(Config.Files[i]), C.Files[i]) << C.Name << " file " << i;
        }
    }

    TEST(LoaderConfig, MoreFilesThanFitAreRefusedNotCut)
    {
        std::string Whole = "x -- \n";
        for (int i = 0; i < MAX_CONFIG_FILES; i++)
            Whole += "f" + std::to_string(i) + "\n";
        LoaderConfig Config;
        Message Error;
        EXPECT_TRUE(ParseLoaderConfig(Text{Whole.data(), Whole.size()}, Config, Error));
        EXPECT_EQ(Config.FileCount, MAX_CONFIG_FILES);
        Whole += "one-more\n";
        EXPECT_FALSE(ParseLoaderConfig(Text{Whole.data(), Whole.size()}, Config, Error));
        // The multiboot build's words for the same refusal.
        EXPECT_STREQ(Error.CString(), "loader: more than 64 modules given");
    }
}
