/*
 * Checks how the loader reads loader.txt, whose first line is the kernel's command line and whose
 * further lines each name a file. Three steps are tested apart: CheckLoaderConfigSize judges the
 * length, ParseLoaderConfig splits the text, and CheckLoaderConfigNamesKernel looks at the parsed
 * result. Parsing accepts a text without any file, so the missing kernel is found only by the last
 * step.
 */
#include "LoaderConfig.hpp"
#include <gtest/gtest.h>
#include <string>

using namespace Loader;

namespace
{
    // A Text is a pointer and a length, so the length must be passed on rather than looking for a
    // terminating zero.
    std::string Str(Text T) { return std::string(T.Data, T.Length); }

    TEST(LoaderConfig, FirstLineIsTheCommandLineThenOneFilePerLine)
    {
        struct Case
        {
            const char *Name, *Whole, *CommandLine;
            // The command line keeps its spaces and loses only the line end, \r included: " -- "
            // stays as it is. File lines are trimmed at both ends, blank ones are skipped, and
            // spaces inside a line stay.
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
            // Has to stop the test on a mismatch, because the loop below indexes C.Files by the
            // parsed count.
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
        // Appending may move the string's storage, so the Text for the next call is built anew
        // from Whole.
        Whole += "one-more\n";
        EXPECT_FALSE(ParseLoaderConfig(Text{Whole.data(), Whole.size()}, Config, Error));
        // The multiboot build's words for the same refusal.
        EXPECT_STREQ(Error.CString(), "loader: more than 64 modules given");
    }

    // 8 KiB is the limit, and a file of exactly 8192 bytes is within it.
    TEST(LoaderConfig, SizeUpToEightKiBInclusive)
    {
        // Size 0 passes here; an empty file is reported by the check for the kernel line.
        for (uint64_t Size : {0ull, 1ull, 8191ull, 8192ull})
        {
            Message Error;
            EXPECT_TRUE(CheckLoaderConfigSize(Size, Error)) << Size;
        }
        struct
        {
            // Kept at 64 bits: 1 << 40 cut to 32 bits would be 0 and would pass.
            uint64_t Size;
            const char *Line;
        } Refused[] = {{8193, "loader: loader.txt is 8193 bytes, more than 8 KiB (8192 bytes)"},
                       {1ull << 40, "loader: loader.txt is 1099511627776 bytes, more than 8 KiB (8192 bytes)"}};
        for (const auto &C : Refused)
        {
            Message Error;
            EXPECT_FALSE(CheckLoaderConfigSize(C.Size, Error)) << C.Size;
            EXPECT_STREQ(Error.CString(), C.Line);
        }
    }

    // A file with no kernel line names the file, not a multiboot module.
    TEST(LoaderConfig, NoKernelLineNamesTheFile)
    {
        // A text of nothing but white space counts as empty. Once there is a command line, the
        // message says that the kernel line is missing instead.
        struct
        {
            const char *Whole, *Line;
        } Cases[] = {
            {"", "loader: loader.txt is empty (its first line is the command line, the next the kernel file)"},
            {" \r\n\n\t\n", "loader: loader.txt is empty (its first line is the command line, the next the kernel file)"},
            {"mortarv1 -- withhold=rsdp\n", "loader: loader.txt names no kernel file (the line after the command line)"},
            {" -- x\n  \n\n", "loader: loader.txt names no kernel file (the line after the command line)"},
        };
        for (const auto &C : Cases)
        {
            LoaderConfig Config;
            Message Error;
            ASSERT_TRUE(ParseLoaderConfig(Text::Of(C.Whole), Config, Error)) << C.Whole;
            EXPECT_FALSE(CheckLoaderConfigNamesKernel(Config, Error)) << C.Whole;
            EXPECT_STREQ(Error.CString(), C.Line) << C.Whole;
        }
        LoaderConfig Config;
        Message Error;
        ASSERT_TRUE(ParseLoaderConfig(Text::Of(" -- \nkernel.elf\n"), Config, Error));
        EXPECT_TRUE(CheckLoaderConfigNamesKernel(Config, Error));
    }
}
