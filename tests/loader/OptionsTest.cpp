/*
 * Checks how text becomes loader settings: the command line is split at the word "--", option
 * words are parsed into a LoaderOptions, a module's string is split into file and command line,
 * and long strings are filled to a set length. Lines that must parse go through Parse, which
 * expects success; the refused ones call ParseLoaderOptions directly, so that the error line can
 * be compared. A parse starts from a fresh LoaderOptions, so nothing set by one case shows up in
 * the next.
 */
#include "Options.hpp"
#include <gtest/gtest.h>
#include <string>

using namespace Loader;

namespace
{
    // Copies by length, so the comparison does not depend on a terminator after the text.
    std::string Str(Text T) { return std::string(T.Data, T.Length); }

    // Also used by the module string test, where Kernel holds the expected file and Options the
    // expected command line.
    struct SplitCase
    {
        const char *Whole;
        const char *Kernel;
        const char *Options;
    };

    TEST(LoaderCommandLine, SplitsAtDashDashWord)
    {
        // Blanks around both parts are dropped and blanks inside them are kept. In "a--b x-- --
        // modules=2" the dashes inside the first two words do not split, because only a word that
        // is exactly "--" does.
        const SplitCase Cases[] = {
            {"loader.elf mortarv1 -- withhold=rsdp", "mortarv1", "withhold=rsdp"},
            {"loader.elf  -- ", "", ""},
            {"loader.elf", "", ""},
            {"loader.elf a  b", "a  b", ""},                       // no options at all
            {"loader.elf a--b x-- -- modules=2", "a--b x--", "modules=2"}, // only the word counts
            {"loader.elf --", "", ""},
            {"loader.elf a -- b -- c", "a", "b -- c"},            // the first one splits
            {"/path/to/loader.elf   keep  inner  blanks   --  x  y ", "keep  inner  blanks", "x  y"},
        };
        for (const SplitCase &C : Cases)
        {
            // With true the first word, the loader's own name, is left out of Kernel.
            SplitCommandLine S = SplitLoaderCommandLine(Text::Of(C.Whole), true);
            EXPECT_EQ(Str(S.Kernel), C.Kernel) << C.Whole;
            EXPECT_EQ(Str(S.Options), C.Options) << C.Whole;
        }
    }

    // With false there is no program name to skip: passing true for this line would lose mortarv1
    // and leave the kernel part empty.
    TEST(LoaderCommandLine, KeepsTheFirstWordWhenTold)
    {
        SplitCommandLine S = SplitLoaderCommandLine(Text::Of("mortarv1 -- x"), false);
        EXPECT_EQ(Str(S.Kernel), "mortarv1");
        EXPECT_EQ(Str(S.Options), "x");
    }

    // Uses EXPECT_TRUE because googletest's ASSERT macros return without a value and cannot stand
    // in a function that returns one. A failed parse is therefore recorded, and the caller still
    // gets O and goes on.
    LoaderOptions Parse(const char *Line)
    {
        LoaderOptions O;
        Message Error;
        EXPECT_TRUE(ParseLoaderOptions(Text::Of(Line), O, Error)) << Line << ": " << Error.CString();
        return O;
    }

    TEST(LoaderOptionsParse, NoOptionsChangeNothing)
    {
        LoaderOptions O = Parse("");
        for (int i = 0; i < int(Answer::Count); i++)
        {
            EXPECT_FALSE(O.Withhold[i]);
            EXPECT_FALSE(O.ZeroCount[i]);
        }
        // The Has fields tell a count that was given from one that was not, so they must be false
        // here.
        EXPECT_FALSE(O.HasMemmapEntries || O.HasModules || O.HasFramebuffers || O.NullRsdpAddress ||
                     O.NullKernelFile || O.MemmapUnknownType || O.LongCmdline);
    }

    TEST(LoaderOptionsParse, WithholdNamesEachResponse)
    {
        const std::pair<const char *, Answer> Names[] = {
            {"bootloader-info", Answer::BootloaderInfo}, {"terminal", Answer::Terminal},
            {"framebuffer", Answer::Framebuffer}, {"memmap", Answer::Memmap},
            {"entry-point", Answer::EntryPoint}, {"kernel-address", Answer::KernelAddress},
            {"rsdp", Answer::Rsdp}, {"kernel-file", Answer::KernelFile}, {"module", Answer::Module},
            {"hhdm", Answer::Hhdm}};
        for (auto [Name, Which] : Names)
        {
            LoaderOptions O = Parse(("withhold=" + std::string(Name)).c_str());
            // Walks the whole array, not just the named entry, so a name that also withheld
            // another response would fail.
            for (int i = 0; i < int(Answer::Count); i++)
            {
                EXPECT_EQ(O.Withhold[i], i == int(Which)) << Name << " set " << i;
            }
        }
    }

    TEST(LoaderOptionsParse, ListsAndWordsCombine)
    {
        // Commas join names within one option and blanks separate options. The two blanks before
        // null-kernel-file check that a run of them makes no empty word.
        LoaderOptions O = Parse("withhold=rsdp,module zero-count=terminal,memmap  null-kernel-file "
                                "memmap-entries=257 modules=17 framebuffers=0 long-cmdline long-module-path");
        EXPECT_TRUE(O.Withheld(Answer::Rsdp));
        EXPECT_TRUE(O.Withheld(Answer::Module));
        // Terminal is only in the zero-count list and Module only in the withhold list, so these
        // checks would catch the two lists writing to the same place.
        EXPECT_FALSE(O.Withheld(Answer::Terminal));
        EXPECT_TRUE(O.Zeroed(Answer::Terminal));
        EXPECT_TRUE(O.Zeroed(Answer::Memmap));
        EXPECT_FALSE(O.Zeroed(Answer::Module));
        EXPECT_TRUE(O.NullKernelFile);
        EXPECT_FALSE(O.NullRsdpAddress);
        EXPECT_TRUE(O.HasMemmapEntries);
        EXPECT_EQ(O.MemmapEntries, 257u);
        EXPECT_TRUE(O.HasModules);
        EXPECT_EQ(O.Modules, 17u);
        EXPECT_TRUE(O.HasFramebuffers); // 0 is a count too, not "not given"
        EXPECT_EQ(O.Framebuffers, 0u);
        EXPECT_TRUE(O.LongCmdline);
        EXPECT_TRUE(O.LongModulePath);
        EXPECT_FALSE(O.LongModuleCmdline);
    }

    TEST(LoaderOptionsParse, EveryFlagHasItsField)
    {
        // Pointers to members let one loop check both the field a word sets and the fields it must
        // leave alone. A new flag needs a row here to be covered by either check.
        const std::pair<const char *, bool LoaderOptions::*> Flags[] = {
            {"null-rsdp-address", &LoaderOptions::NullRsdpAddress},
            {"null-kernel-file", &LoaderOptions::NullKernelFile},
            {"memmap-unknown-type", &LoaderOptions::MemmapUnknownType},
            {"long-bootloader-name", &LoaderOptions::LongBootloaderName},
            {"long-bootloader-version", &LoaderOptions::LongBootloaderVersion},
            {"long-cmdline", &LoaderOptions::LongCmdline},
            {"long-module-path", &LoaderOptions::LongModulePath},
            {"long-module-cmdline", &LoaderOptions::LongModuleCmdline}};
        for (auto [Name, Field] : Flags)
        {
            LoaderOptions O = Parse(Name);
            EXPECT_TRUE(O.*Field) << Name;
            for (auto [Other, OtherField] : Flags)
                if (OtherField != Field)
                {
                    EXPECT_FALSE(O.*OtherField) << Name << " also set " << Other;
                }
        }
    }

    struct BadCase
    {
        const char *Options;
        const char *Error;
    };

    TEST(LoaderOptionsParse, RefusesUnknownInOneLine)
    {
        // The message quotes the offending word, not the whole line, and a bad name in a list is
        // quoted along with its option. An empty list or a trailing comma leaves an empty name,
        // which is refused. zero-count takes fewer names than withhold: rsdp and kernel-file are
        // refused there. 18446744073709551616 is 2 to the 64th, which would wrap to 0 in 64 bits
        // and pass as in range, so overflow has to be noticed while the digits are read.
        const BadCase Cases[] = {
            {"bogus", "loader: unknown option 'bogus'"},
            {"withhold=rsdp bogus", "loader: unknown option 'bogus'"},
            {"withhold=rsdp,nothing", "loader: unknown name 'nothing' in option 'withhold=rsdp,nothing'"},
            {"withhold=", "loader: unknown name '' in option 'withhold='"},
            {"withhold=rsdp,", "loader: unknown name '' in option 'withhold=rsdp,'"},
            {"zero-count=rsdp", "loader: unknown name 'rsdp' in option 'zero-count=rsdp'"},
            {"zero-count=kernel-file", "loader: unknown name 'kernel-file' in option 'zero-count=kernel-file'"},
            {"memmap-entries=", "loader: option 'memmap-entries=' needs a number from 0 to 1024"},
            {"memmap-entries=12x", "loader: option 'memmap-entries=12x' needs a number from 0 to 1024"},
            {"memmap-entries=-1", "loader: option 'memmap-entries=-1' needs a number from 0 to 1024"},
            {"memmap-entries=1025", "loader: option 'memmap-entries=1025' needs a number from 0 to 1024"},
            {"memmap-entries=18446744073709551616", "loader: option 'memmap-entries=18446744073709551616' needs a number from 0 to 1024"},
            {"modules=65", "loader: option 'modules=65' needs a number from 0 to 64"},
            {"framebuffers=65", "loader: option 'framebuffers=65' needs a number from 0 to 64"},
            {"gdt-entries=0", "loader: option 'gdt-entries=0' needs a number from 1 to 7"},
            {"gdt-entries=8", "loader: option 'gdt-entries=8' needs a number from 1 to 7"},
            {"gdt-entries=", "loader: option 'gdt-entries=' needs a number from 1 to 7"},
            {"memmap-entries", "loader: unknown option 'memmap-entries'"},
            {"long-cmdline=1", "loader: unknown option 'long-cmdline=1'"},
            {"WITHHOLD=rsdp", "loader: unknown option 'WITHHOLD=rsdp'"},
        };
        for (const BadCase &C : Cases)
        {
            LoaderOptions O;
            Message Error;
            EXPECT_FALSE(ParseLoaderOptions(Text::Of(C.Options), O, Error)) << C.Options;
            EXPECT_STREQ(Error.CString(), C.Error) << C.Options;
        }
    }

    TEST(LoaderOptionsParse, LimitsThemselvesAreAccepted)
    {
        // Together with the refusals of 1025 and 65 above, this pins the limits from both sides.
        // Changing one of the constants means changing these numbers and the expected error lines
        // too.
        LoaderOptions O = Parse("memmap-entries=1024 modules=64 framebuffers=64");
        EXPECT_EQ(O.MemmapEntries, MAX_MEMMAP_ENTRIES_OPTION);
        EXPECT_EQ(O.Modules, MAX_MODULES_OPTION);
        EXPECT_EQ(O.Framebuffers, MAX_FRAMEBUFFERS_OPTION);
    }

    // A boot GDT of fewer descriptors than the protocol's seven: the handed
    // table's length, from one descriptor to all of them.
    TEST(LoaderOptionsParse, GdtEntriesTakesOneToSeven)
    {
        // The refusal table rejects 0 for this option, unlike the other counts, so its accepted
        // range starts at 1.
        EXPECT_FALSE(Parse("").HasGdtEntries);
        for (uint64_t N : {1, 5, 7})
        {
            LoaderOptions O = Parse(("gdt-entries=" + std::to_string(N)).c_str());
            EXPECT_TRUE(O.HasGdtEntries) << N;
            EXPECT_EQ(O.GdtEntries, N);
            EXPECT_FALSE(O.HasModules || O.HasFramebuffers || O.HasMemmapEntries) << N;
        }
    }

    TEST(ModuleStrings, NameThenTheWordsAfterIt)
    {
        // In "/abs/module.txt  arg one  two " the first word is the file; the blanks after it and
        // at the end go, and the two inside the arguments stay. A string that is empty or all
        // blanks gives two empty parts.
        const SplitCase Cases[] = {
            {"tools/boot-module.txt", "tools/boot-module.txt", ""},
            {"/abs/module.txt  arg one  two ", "/abs/module.txt", "arg one  two"},
            {"", "", ""},
            {"   ", "", ""},
        };
        for (const SplitCase &C : Cases)
        {
            ModuleString M = ParseModuleString(Text::Of(C.Whole));
            EXPECT_EQ(Str(M.File), C.Kernel) << '"' << C.Whole << '"';
            EXPECT_EQ(Str(M.Cmdline), C.Options) << '"' << C.Whole << '"';
        }
        // BaseName is what follows the last slash: the whole text when there is none, and nothing
        // when the slash comes last.
        EXPECT_EQ(Str(Text::Of("a/b/c.txt").BaseName()), "c.txt");
        EXPECT_EQ(Str(Text::Of("c.txt").BaseName()), "c.txt");
        EXPECT_EQ(Str(Text::Of("dir/").BaseName()), "");
    }

    TEST(LongStrings, HaveExactlyTheLengthAskedFor)
    {
        // Room for the longest request, 300 characters, and its terminator.
        char Out[400];
        // After the 12 characters of the name, the digits 0 to 9 repeat until the length is
        // reached, so a reader can tell from the last digit where a string was cut.
        MakeLongString(Text::Of("KernelLoader"), 300, false, Out);
        EXPECT_EQ(std::string(Out).size(), 300u);
        EXPECT_EQ(std::string(Out).substr(0, 14), "KernelLoader01");
        EXPECT_EQ(Out[299], '7'); // (299 - 12) % 10

        // With true a blank follows the prefix and counts towards the length: 8 characters and the
        // blank put the first digit at index 9.
        MakeLongString(Text::Of("mortarv1"), 300, true, Out);
        EXPECT_EQ(std::string(Out).size(), 300u);
        EXPECT_EQ(std::string(Out).substr(0, 11), "mortarv1 01"); // the keyword stays a word

        // Out still holds 300 characters from the call before, so a terminator missing at index
        // 100 would make the string too long and fail the comparison.
        MakeLongString(Text::Of(""), 100, true, Out); // no blank before nothing
        std::string Digits;
        for (int i = 0; i < 10; i++)
            Digits += "0123456789";
        EXPECT_EQ(std::string(Out), Digits);

        MakeLongString(Text::Of("abcdef"), 4, true, Out); // cut, never longer
        EXPECT_STREQ(Out, "abcd");
    }
}
