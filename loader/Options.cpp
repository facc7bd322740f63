/*
 * Turns command-line text into loader settings. The text is split at the word "--", and the words
 * after it go to the option parser, which tries the spellings with values of their own kind, then
 * a table of plain flags, then a table of counted options, and refuses the first word that fits
 * none. The tables hold pointers to members, so a further flag or number takes a row here and a
 * field in LoaderOptions. The Text pieces returned point into the caller's string, which must
 * outlive them.
 */
#include "Options.hpp"
#include "Series.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        template <typename T>
        struct Named
        {
            const char *Name;
            T Which;
        };
        using NamedAnswer = Named<Answer>;

        // Has a row for each Answer before Count; a response without one cannot be withheld,
        // because its name is refused as unknown.
        constexpr NamedAnswer WithholdNames[] = {
            {"bootloader-info", Answer::BootloaderInfo},
            {"terminal", Answer::Terminal},
            {"framebuffer", Answer::Framebuffer},
            {"memmap", Answer::Memmap},
            {"entry-point", Answer::EntryPoint},
            {"kernel-address", Answer::KernelAddress},
            {"rsdp", Answer::Rsdp},
            {"kernel-file", Answer::KernelFile},
            {"module", Answer::Module},
            {"hhdm", Answer::Hhdm},
        };

        // A subset on purpose: these responses carry a count of items, so zero-count=hhdm is
        // refused although withhold=hhdm is accepted.
        constexpr NamedAnswer ZeroCountNames[] = {
            {"terminal", Answer::Terminal},
            {"framebuffer", Answer::Framebuffer},
            {"memmap", Answer::Memmap},
            {"module", Answer::Module},
        };

        struct Flag
        {
            const char *Name;
            bool LoaderOptions::*Field;
        };

        constexpr Flag Flags[] = {
            {"null-rsdp-address", &LoaderOptions::NullRsdpAddress},
            {"null-kernel-file", &LoaderOptions::NullKernelFile},
            {"memmap-unknown-type", &LoaderOptions::MemmapUnknownType},
            {"long-bootloader-name", &LoaderOptions::LongBootloaderName},
            {"long-bootloader-version", &LoaderOptions::LongBootloaderVersion},
            {"long-cmdline", &LoaderOptions::LongCmdline},
            {"long-module-path", &LoaderOptions::LongModulePath},
            {"long-module-cmdline", &LoaderOptions::LongModuleCmdline},
        };

        struct Counted
        {
            // Includes the '=', so the digits start right after it.
            const char *Prefix;
            // Set together with Value, so that modules=0 can be told from no modules= at all,
            // which leaves the value at 0 too.
            bool LoaderOptions::*Given;
            uint64_t LoaderOptions::*Value;
            // Limit and Least are both inclusive.
            uint64_t Limit;
            uint64_t Least = 0;
        };

        constexpr Counted CountedOptions[] = {
            {"memmap-entries=", &LoaderOptions::HasMemmapEntries, &LoaderOptions::MemmapEntries, MAX_MEMMAP_ENTRIES_OPTION},
            {"modules=", &LoaderOptions::HasModules, &LoaderOptions::Modules, MAX_MODULES_OPTION},
            {"framebuffers=", &LoaderOptions::HasFramebuffers, &LoaderOptions::Framebuffers, MAX_FRAMEBUFFERS_OPTION},
            {"gdt-entries=", &LoaderOptions::HasGdtEntries, &LoaderOptions::GdtEntries, GDT_ENTRIES, 1},
            {"term-margin=", &LoaderOptions::HasTermMargin, &LoaderOptions::TermMargin, MAX_TERM_MARGIN_OPTION},
            {"refusal-wait=", &LoaderOptions::HasRefusalWait, &LoaderOptions::RefusalWait, MAX_REFUSAL_WAIT_OPTION},
        };

        // Firmware has no row because it is what the cleared result holds when no fb-format= is
        // given.
        constexpr Named<PixelFormat> FormatNames[] = {
            {"rgb888", PixelFormat::Rgb888},
            {"rgb565", PixelFormat::Rgb565},
            {"indexed8", PixelFormat::Indexed8},
        };

        // Sets Set[name] for each comma-separated name of List.
        template <uint64_t N>
        bool ParseNames(Text Option, Text List, const NamedAnswer (&Names)[N], bool *Set, Message &Error)
        {
            uint64_t Start = 0;
            // Runs one step past the last character so that the end of the list closes a name just
            // as a comma does. In "memmap,hhdm" names end at i = 6 and i = 11. An empty list or a
            // trailing comma yields an empty name, which matches no row and is refused.
            for (uint64_t i = 0; i <= List.Length; i++)
            {
                if (i < List.Length && List.Data[i] != ',')
                    continue;
                Text Name{List.Data + Start, i - Start};
                bool Known = false;
                for (const NamedAnswer &Entry : Names)
                    if (Name.Equals(Entry.Name))
                    {
                        // Names add up, within one list and across repeated options; nothing here
                        // clears an earlier one.
                        Set[int(Entry.Which)] = true;
                        Known = true;
                    }
                if (!Known)
                {
                    Error.Add("loader: unknown name '").Add(Name).Add("' in option '").Add(Option).Add("'");
                    return false;
                }
                Start = i + 1;
            }
            return true;
        }
    }

    PixelLayout LayoutOf(PixelFormat Format)
    {
        // Blue in the lowest bits at every depth with masks.
        switch (Format)
        {
        // The numbers after the model are size and shift for red, green and blue in turn. For
        // rgb565 that is 5 bits at 11, 6 at 5 and 5 at 0, so full red is 31 << 11 = 0xf800.
        case PixelFormat::Rgb888:
            return {24, LIMINE_FRAMEBUFFER_RGB, 8, 16, 8, 8, 8, 0};
        case PixelFormat::Rgb565:
            return {16, LIMINE_FRAMEBUFFER_RGB, 5, 11, 6, 5, 5, 0};
        case PixelFormat::Indexed8:
            return {8, FRAMEBUFFER_MODEL_PALETTE, 0, 0, 0, 0, 0, 0};
        case PixelFormat::Firmware:
            break;
        }
        return {32, LIMINE_FRAMEBUFFER_RGB, 8, 16, 8, 8, 8, 0};
    }

    SplitCommandLine SplitLoaderCommandLine(Text Whole, bool SkipFirstWord)
    {
        Words All(Whole);
        Text Word;
        if (SkipFirstWord)
            All.Next(Word);
        Text Rest = All.Remainder().Trimmed();
        // Find the word "--": the kernel's text is everything before it.
        Words Scan(Rest);
        while (Scan.Next(Word))
        {
            // Only a whole word counts, so "a--b" stays in the kernel's text. The first "--" wins;
            // a second one lands among the options and is refused there as unknown.
            if (Word.Equals("--"))
            {
                // Word points into Rest, so the distance between them is the length of the
                // kernel's part. For "quiet -- series=5" it is 6, and trimming "quiet " leaves
                // "quiet".
                Text Kernel{Rest.Data, uint64_t(Word.Data - Rest.Data)};
                return {Kernel.Trimmed(), Scan.Remainder().Trimmed()};
            }
        }
        return {Rest, Text{Rest.Data + Rest.Length, 0}};
    }

    // Stops at the first word it cannot accept, leaving Result with whatever the words before it
    // set, so use Result only after true. When an option with a single value is repeated, the last
    // one wins.
    bool ParseLoaderOptions(Text Options, LoaderOptions &Result, Message &Error)
    {
        Result = {};
        Words All(Options);
        Text Word;
        while (All.Next(Word))
        {
            // Set once the word has been consumed; it keeps the two table loops below from trying
            // it again and the final check from refusing it.
            bool Done = false;
            if (Word.StartsWith("withhold="))
            {
                // The number given to From is the length of the prefix just matched, here and in
                // the branches below; changing a spelling means changing both.
                if (!ParseNames(Word, Word.From(9), WithholdNames, Result.Withhold, Error))
                    return false;
                Done = true;
            }
            else if (Word.StartsWith("zero-count="))
            {
                if (!ParseNames(Word, Word.From(11), ZeroCountNames, Result.ZeroCount, Error))
                    return false;
                Done = true;
            }
            else if (Word.StartsWith("fb-address="))
            {
                if (!ParseNumber(Word.From(11), Result.FramebufferAddress))
                {
                    Error.Add("loader: option '").Add(Word).Add("' needs an address, decimal or hexadecimal after 0x");
                    return false;
                }
                Result.HasFramebufferAddress = true;
                Done = true;
            }
            else if (Word.StartsWith("fb-format="))
            {
                for (const Named<PixelFormat> &F : FormatNames)
                    if (Word.From(10).Equals(F.Name))
                    {
                        Result.Format = F.Which;
                        Done = true;
                    }
                if (!Done)
                {
                    Error.Add("loader: option '").Add(Word).Add("' needs one of rgb888, rgb565, indexed8");
                    return false;
                }
            }
            else if (Word.StartsWith("series="))
            {
                uint64_t Number;
                // FindSeries runs only after the parse succeeded, since Number has no value before
                // that. A number it does not know is refused like a malformed one.
                if (!ParseDecimal(Word.From(7), Number) || !FindSeries(Number))
                {
                    Error.Add("loader: option '").Add(Word).Add("' needs one of 4, 5, 7, 8");
                    return false;
                }
                Result.Series = Number;
                Done = true;
            }
            for (const Flag &F : Flags)
                if (!Done && Word.Equals(F.Name))
                {
                    Result.*F.Field = true;
                    Done = true;
                }
            for (const Counted &C : CountedOptions)
            {
                if (Done || !Word.StartsWith(C.Prefix))
                    continue;
                uint64_t Value;
                // The parse comes first because Value is unset until it succeeds. With limits 1
                // and GDT_ENTRIES, gdt-entries=0 fails on Least; refusal-wait=600 passes and 601
                // fails on Limit.
                if (!ParseDecimal(Word.From(TextLength(C.Prefix)), Value) || Value < C.Least || Value > C.Limit)
                {
                    Error.Add("loader: option '").Add(Word).Add("' needs a number from ").AddDecimal(C.Least).Add(" to ").AddDecimal(C.Limit);
                    return false;
                }
                Result.*C.Given = true;
                Result.*C.Value = Value;
                Done = true;
            }
            if (!Done)
            {
                Error.Add("loader: unknown option '").Add(Word).Add("'");
                return false;
            }
        }
        return true;
    }

    ModuleString ParseModuleString(Text Whole)
    {
        Words All(Whole);
        ModuleString Result;
        // A blank string has no first word; File then becomes an empty text that still points into
        // Whole.
        if (!All.Next(Result.File))
            Result.File = {Whole.Data, 0};
        Result.Cmdline = All.Remainder().Trimmed();
        return Result;
    }

    void MakeLongString(Text Base, uint64_t Length, bool SeparateWithBlank, char *Out)
    {
        uint64_t Used = 0;
        for (; Used < Base.Length && Used < Length; Used++)
            Out[Used] = Base.Data[Used];
        // The blank counts towards Length and is left out when Base has already filled it.
        if (SeparateWithBlank && Base.Length && Used < Length)
            Out[Used++] = ' ';
        // Digit counts apart from Used, so the digits start at 0 wherever Base ended. "kernel"
        // with a blank and Length 10 gives "kernel 012", and the NUL goes to Out[10].
        for (uint64_t Digit = 0; Used < Length; Used++, Digit++)
            Out[Used] = char('0' + Digit % 10);
        Out[Used] = 0;
    }
}
