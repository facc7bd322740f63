// The loader's command line on arbitrary text: the split at the word "--",
// the option parser, the module strings and the long strings, each against
// a plain reference written here with the C++ library.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.hpp"
#include "Options.hpp"

using namespace Loader;

namespace
{
    // Turns the input into a command line, hands it to the loader's split, option parser,
    // module-string and long-string functions, and compares each result with one worked out here
    // on std::string. The first input byte holds two switches and the rest is the text. WordsOf
    // and TrimmedText supply the expected pieces, which CheckPiece compares with the Text values
    // returned. The options found by the split then go to both ParseLoaderOptions and
    // ReferenceParse, so the split is checked first. Only spaces and tabs separate words
    // throughout.
    bool Blank(char c) { return c == ' ' || c == '\t'; }

    // Half-open: End is the offset just past the last character, so End - Begin is the length.
    struct Piece
    {
        size_t Begin, End; // offsets into the whole text
    };

    // Collects the longest runs of non-blank characters: " a  --" gives {1, 2} and {4, 6}. Offsets
    // count from the start of S even when From is not 0.
    std::vector<Piece> WordsOf(const std::string &S, size_t From = 0)
    {
        std::vector<Piece> Words;
        size_t i = From;
        while (i < S.size())
        {
            while (i < S.size() && Blank(S[i]))
                i++;
            // Trailing blanks end here; without this an empty word would be added at the end.
            if (i == S.size())
                break;
            const size_t Begin = i;
            while (i < S.size() && !Blank(S[i]))
                i++;
            Words.push_back({Begin, i});
        }
        return Words;
    }

    // Needs Begin <= End <= S.size(). A range of blanks only gives an empty string, as the second
    // loop stops at Begin and the length cannot wrap.
    std::string TrimmedText(const std::string &S, size_t Begin, size_t End)
    {
        while (Begin < End && Blank(S[Begin]))
            Begin++;
        while (End > Begin && Blank(S[End - 1]))
            End--;
        return S.substr(Begin, End - Begin);
    }

    // Whether T is the piece of Whole that Expected names, by place, not only by content.
    void CheckPiece(const char *Whole, size_t WholeLength, Text T, const std::string &Expected, const char *What)
    {
        // Comes before the content check, which reads through T.Data. Empty pieces must point into
        // the command line too; its end is allowed.
        FUZZ_CHECK(T.Data >= Whole && T.Data + T.Length <= Whole + WholeLength,
                   "%s lies outside the command line", What);
        FUZZ_CHECK(std::string(T.Data, T.Length) == Expected, "%s is \"%.*s\", not \"%s\"", What,
                   static_cast<int>(T.Length), T.Data, Expected.c_str());
    }

    // False for empty text, any non-digit, or a number above 2^64 - 1; Value is then left
    // unwritten.
    bool Decimal(const std::string &S, uint64_t &Value)
    {
        if (S.empty() || S.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // Leading zeros add nothing ("0002" is 2); only the digits after
        // them can overflow.
        const std::string Digits = S.substr(std::min(S.find_first_not_of('0'), S.size() - 1));
        // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer is too
        // big. For "000" no non-zero digit is found and the last zero is kept as the number 0.
        if (Digits.size() > 20)
            return false;
        // Twenty digits can still exceed 64 bits, so the sum is built in 128 bits, where it cannot
        // wrap, and compared afterwards.
        unsigned __int128 V = 0;
        for (char c : Digits)
            V = V * 10 + static_cast<unsigned>(c - '0');
        if (V > ~0ULL)
            return false;
        Value = static_cast<uint64_t>(V);
        return true;
    }

    // Decimal, or hexadecimal after "0x", to 64 bits.
    bool Address(const std::string &S, uint64_t &Value)
    {
        // Only a lowercase "0x" selects hexadecimal; "0X10" goes to Decimal, which refuses the
        // 'X'.
        if (S.rfind("0x", 0) != 0)
            return Decimal(S, Value);
        const std::string Hex = S.substr(2);
        // Refuses a bare "0x", and also the signs, blanks and second "0x" that std::stoull would
        // accept by itself.
        if (Hex.empty() || Hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        const std::string Digits = Hex.substr(std::min(Hex.find_first_not_of('0'), Hex.size() - 1));
        // Sixteen hexadecimal digits are exactly 64 bits, so std::stoull below cannot throw for
        // range. Leading zeros are already gone and do not count.
        if (Digits.size() > 16)
            return false;
        Value = std::stoull(Digits, nullptr, 16);
        return true;
    }

    // The options as the loader documents them, parsed the plain way.
    bool ReferenceParse(const std::string &Options, LoaderOptions &R)
    {
        // Starts from the defaults, so options that are not named compare equal to the parser's
        // untouched fields. After a refusal R may be half filled, and the caller does not look at
        // it then.
        R = {};
        const std::map<std::string, Answer> Withhold = {
            {"bootloader-info", Answer::BootloaderInfo}, {"terminal", Answer::Terminal},
            {"framebuffer", Answer::Framebuffer},        {"memmap", Answer::Memmap},
            {"entry-point", Answer::EntryPoint},         {"kernel-address", Answer::KernelAddress},
            {"rsdp", Answer::Rsdp},                      {"kernel-file", Answer::KernelFile},
            {"module", Answer::Module}};
        // Fewer names than for withhold: "withhold=rsdp" is accepted, "zero-count=rsdp" is
        // refused.
        const std::map<std::string, Answer> ZeroCount = {{"terminal", Answer::Terminal},
                                                        {"framebuffer", Answer::Framebuffer},
                                                        {"memmap", Answer::Memmap},
                                                        {"module", Answer::Module}};
        // These match as whole words, so "long-cmdline=1" is not found here and ends up refused.
        const std::map<std::string, bool LoaderOptions::*> Flags = {
            {"null-rsdp-address", &LoaderOptions::NullRsdpAddress},
            {"null-kernel-file", &LoaderOptions::NullKernelFile},
            {"memmap-unknown-type", &LoaderOptions::MemmapUnknownType},
            {"long-bootloader-name", &LoaderOptions::LongBootloaderName},
            {"long-bootloader-version", &LoaderOptions::LongBootloaderVersion},
            {"long-cmdline", &LoaderOptions::LongCmdline},
            {"long-module-path", &LoaderOptions::LongModulePath},
            {"long-module-cmdline", &LoaderOptions::LongModuleCmdline}};
        // An option with a number: Value must lie from Least to Limit, both included, and Given
        // records that it was set. The member pointers let one loop serve all of them.
        struct Counted
        {
            const char *Prefix;
            bool LoaderOptions::*Given;
            uint64_t LoaderOptions::*Value;
            uint64_t Limit;
            uint64_t Least = 0;
        };
        // Only gdt-entries has a lower bound of 1; the others accept 0.
        const Counted CountedOptions[] = {
            {"memmap-entries=", &LoaderOptions::HasMemmapEntries, &LoaderOptions::MemmapEntries, MAX_MEMMAP_ENTRIES_OPTION},
            {"modules=", &LoaderOptions::HasModules, &LoaderOptions::Modules, MAX_MODULES_OPTION},
            {"framebuffers=", &LoaderOptions::HasFramebuffers, &LoaderOptions::Framebuffers, MAX_FRAMEBUFFERS_OPTION},
            {"gdt-entries=", &LoaderOptions::HasGdtEntries, &LoaderOptions::GdtEntries, GDT_ENTRIES, 1}};

        // Walks a comma-separated list and sets one array element per name, indexed by the Answer
        // value. An empty name is unknown, so "withhold=", "terminal," and "terminal,,module" are
        // refused. Repeating a name changes nothing.
        auto Names = [](const std::string &List, const std::map<std::string, Answer> &Known, bool *Set) {
            size_t Start = 0;
            for (;;)
            {
                const size_t Comma = List.find(',', Start);
                const std::string Name = List.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
                auto It = Known.find(Name);
                if (It == Known.end())
                    return false;
                Set[int(It->second)] = true;
                if (Comma == std::string::npos)
                    return true;
                Start = Comma + 1;
            }
        };
        // Words are taken from left to right and a later one overwrites an earlier: "modules=2
        // modules=3" leaves 3, provided both are within the limit.
        for (const Piece &P : WordsOf(Options))
        {
            const std::string Word = Options.substr(P.Begin, P.End - P.Begin);
            // rfind with position 0 looks only at the start, so this is a prefix test. The number
            // given to substr is the length of the prefix, '=' included.
            if (Word.rfind("withhold=", 0) == 0)
            {
                if (!Names(Word.substr(9), Withhold, R.Withhold))
                    return false;
                continue;
            }
            if (Word.rfind("zero-count=", 0) == 0)
            {
                if (!Names(Word.substr(11), ZeroCount, R.ZeroCount))
                    return false;
                continue;
            }
            if (Word.rfind("fb-address=", 0) == 0)
            {
                if (!Address(Word.substr(11), R.FramebufferAddress))
                    return false;
                R.HasFramebufferAddress = true;
                continue;
            }
            if (Word.rfind("fb-format=", 0) == 0)
            {
                const std::map<std::string, PixelFormat> Formats = {
                    {"rgb888", PixelFormat::Rgb888}, {"rgb565", PixelFormat::Rgb565}, {"indexed8", PixelFormat::Indexed8}};
                auto It = Formats.find(Word.substr(10));
                if (It == Formats.end())
                    return false;
                R.Format = It->second;
                continue;
            }
            if (auto It = Flags.find(Word); It != Flags.end())
            {
                R.*(It->second) = true;
                continue;
            }
            bool Done = false;
            for (const Counted &C : CountedOptions)
            {
                const size_t Length = std::strlen(C.Prefix);
                if (Done || Word.rfind(C.Prefix, 0) != 0)
                    continue;
                uint64_t Value;
                // Decimal must come first: Value has no content until it returns true, and the
                // range tests then read it.
                if (!Decimal(Word.substr(Length), Value) || Value < C.Least || Value > C.Limit)
                    return false;
                R.*C.Given = true;
                R.*C.Value = Value;
                Done = true;
            }
            // One unknown word refuses the whole line, even when the words before it were good.
            if (!Done)
                return false;
        }
        return true;
    }

    // Compares field by field, so a field added to LoaderOptions must be added here as well or a
    // difference in it goes unnoticed.
    bool SameOptions(const LoaderOptions &A, const LoaderOptions &B)
    {
        for (int i = 0; i < int(Answer::Count); i++)
            if (A.Withhold[i] != B.Withhold[i] || A.ZeroCount[i] != B.ZeroCount[i])
                return false;
        for (bool LoaderOptions::*F :
             {&LoaderOptions::NullRsdpAddress, &LoaderOptions::NullKernelFile, &LoaderOptions::MemmapUnknownType,
              &LoaderOptions::HasMemmapEntries, &LoaderOptions::HasModules, &LoaderOptions::HasFramebuffers,
              &LoaderOptions::HasGdtEntries, &LoaderOptions::HasFramebufferAddress,
              &LoaderOptions::LongBootloaderName, &LoaderOptions::LongBootloaderVersion, &LoaderOptions::LongCmdline,
              &LoaderOptions::LongModulePath, &LoaderOptions::LongModuleCmdline})
            if (A.*F != B.*F)
                return false;
        // The numbers are compared even when their Has flags are false, so a parser that changes a
        // value without setting its flag is noticed.
        return A.MemmapEntries == B.MemmapEntries && A.Modules == B.Modules && A.Framebuffers == B.Framebuffers &&
               A.GdtEntries == B.GdtEntries && A.FramebufferAddress == B.FramebufferAddress && A.Format == B.Format;
    }

    void CheckMessage(const Message &M)
    {
        // A length below Capacity leaves room for the terminator, and the equal strlen also rules
        // out a NUL in the middle of the line.
        FUZZ_CHECK(M.Length() < Message::Capacity && std::strlen(M.CString()) == M.Length(),
                   "a refusal line of %llu characters is not terminated inside its buffer",
                   static_cast<unsigned long long>(M.Length()));
        FUZZ_CHECK(std::strncmp(M.CString(), "loader: ", 8) == 0, "the refusal line \"%s\" lacks its prefix", M.CString());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1)
        return 0;
    // Bit 0 chooses whether the first word counts as the loader's own name; bit 1 is used further
    // down for the long string.
    const bool SkipFirstWord = Data[0] & 1;
    // The command line is a C string: it ends at the first NUL.
    std::string Whole(reinterpret_cast<const char *>(Data + 1), Size - 1);
    Whole.resize(std::strlen(Whole.c_str()));
    // The loader's functions read this copy, whose block ends right at the terminator, while the
    // reference works on W. Both hold the same text, so offsets agree.
    auto Exact = std::make_unique<char[]>(Whole.size() + 1);
    std::memcpy(Exact.get(), Whole.c_str(), Whole.size() + 1);
    const std::string &W = Whole;

    // The split: the kernel's text runs up to the first word "--" after
    // the loader's own name, the options after it, both trimmed.
    const SplitCommandLine Split = SplitLoaderCommandLine(Text::Of(Exact.get()), SkipFirstWord);
    std::vector<Piece> Words = WordsOf(W);
    // A text without words has no name to skip, so First stays 0.
    size_t First = SkipFirstWord && !Words.empty() ? 1 : 0;
    std::string Kernel, Options;
    // The number of words stands for "no separator found".
    size_t DashDash = Words.size();
    // The word must be exactly "--"; "--x" does not split. The first one wins: with the name
    // skipped, "k a -- b -- c" gives the kernel "a" and the options "b -- c", which the reference
    // then refuses for its unknown word "--".
    for (size_t i = First; i < Words.size(); i++)
        if (W.compare(Words[i].Begin, Words[i].End - Words[i].Begin, "--") == 0)
        {
            DashDash = i;
            break;
        }
    // When no word follows the name, this is the end of the text and the kernel's part is empty.
    const size_t KernelBegin = First < Words.size() ? Words[First].Begin : W.size();
    if (DashDash == Words.size())
        Kernel = TrimmedText(W, KernelBegin, W.size());
    else
    {
        Kernel = TrimmedText(W, KernelBegin, Words[DashDash].Begin);
        Options = TrimmedText(W, Words[DashDash].End, W.size());
    }
    CheckPiece(Exact.get(), W.size(), Split.Kernel, Kernel, "the kernel's command line");
    CheckPiece(Exact.get(), W.size(), Split.Options, Options, "the loader's options");

    // The parser accepts exactly what the reference accepts, with the same result.
    LoaderOptions Ours, Reference;
    Message Error;
    // Error is examined only after a refusal, Ours only after an acceptance.
    const bool Accepted = ParseLoaderOptions(Split.Options, Ours, Error);
    const bool ReferenceAccepted = ReferenceParse(Options, Reference);
    FUZZ_CHECK(Accepted == ReferenceAccepted, "options \"%s\" %s, the reference %s them", Options.c_str(),
               Accepted ? "accepted" : "refused", ReferenceAccepted ? "accepts" : "refuses");
    if (Accepted)
        FUZZ_CHECK(SameOptions(Ours, Reference), "options \"%s\" parsed otherwise than the reference", Options.c_str());
    else
        CheckMessage(Error);

    // A module's string: its file name, then its command line, trimmed.
    const ModuleString Module = ParseModuleString(Text::Of(Exact.get()));
    // The module string is taken from the whole text: no name is skipped and "--" is an ordinary
    // word.
    CheckPiece(Exact.get(), W.size(), Module.File, Words.empty() ? "" : W.substr(Words[0].Begin, Words[0].End - Words[0].Begin),
               "the module's file");
    CheckPiece(Exact.get(), W.size(), Module.Cmdline, Words.empty() ? "" : TrimmedText(W, Words[0].End, W.size()), "the module's command line");

    // A long string of exactly the length asked for, in a block of exactly that size.
    const uint64_t Length = Size % 700;
    const bool Blank = Data[0] & 2;
    // Length is 0 to 699. Below 700 input bytes it equals Size, which is more than the text holds,
    // so padding is needed; from 700 on it can be shorter than the text, as 705 bytes give Length
    // 5.
    auto Long = std::make_unique<char[]>(Length + 1);
    MakeLongString(Text::Of(Exact.get()), Length, Blank, Long.get());
    std::string Expected = W.substr(0, Length);
    // The space is added only between text and padding: not after an empty text, nor when the text
    // already fills the length.
    if (Blank && !W.empty() && Expected.size() < Length)
        Expected += ' ';
    // Digits count up from 0 wherever the padding starts: "ab" with Length 6 gives "ab 012" with
    // the blank and "ab0123" without it.
    for (uint64_t Digit = 0; Expected.size() < Length; Digit++)
        Expected += char('0' + Digit % 10);
    FUZZ_CHECK(std::string(Long.get()) == Expected && Long[Length] == '\0', "the long string of %llu characters differs",
               static_cast<unsigned long long>(Length));
    return 0;
}
