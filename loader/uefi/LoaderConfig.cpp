/*
 * Splits the loader's text file into a command line and file lines, and words the refusals for a
 * file that is too large, lists too many files or names no kernel. Parsing accepts an empty file;
 * CheckLoaderConfigNamesKernel, run on the parsed result, is what rejects it.
 */
#include "LoaderConfig.hpp"

namespace Loader
{
    namespace
    {
        // The next line without its line end (a CR LF from a DOS editor too).
        bool NextLine(Text &Rest, Text &Line)
        {
            if (!Rest.Length)
                return false;
            uint64_t End = 0;
            while (End < Rest.Length && Rest.Data[End] != '\n')
                End++;
            // Line points into the caller's text, so that buffer must outlive the parsed
            // LoaderConfig.
            Line = {Rest.Data, End};
            if (Line.Length && Line.Data[Line.Length - 1] == '\r')
                Line.Length--;
            Rest = Rest.From(End + 1);
            return true;
        }
    }

    bool ParseLoaderConfig(Text Whole, LoaderConfig &Result, Message &Error)
    {
        Result = {};
        Text Rest = Whole, Line;
        if (!NextLine(Rest, Line))
            return true;
        // The first line is taken even when blank, so a file name can never move up into the
        // command line's place.
        Result.CommandLine = Line;
        while (NextLine(Rest, Line))
        {
            if (!Line.Trimmed().Length)
                continue;
            // Tested after blank lines are skipped, so blank lines behind the 64th file do no
            // harm.
            if (Result.FileCount == MAX_CONFIG_FILES)
            {
                Error.Add("loader: more than ").AddDecimal(MAX_CONFIG_FILES).Add(" modules given");
                return false;
            }
            Result.Files[Result.FileCount++] = Line.Trimmed();
        }
        return true;
    }

    bool CheckLoaderConfigSize(uint64_t Size, Message &Error)
    {
        if (Size <= MAX_LOADER_CONFIG_SIZE)
            return true;
        Error.Add("loader: ").Add(LOADER_CONFIG_FILE).Add(" is ").AddDecimal(Size).Add(" bytes, more than 8 KiB (")
            .AddDecimal(MAX_LOADER_CONFIG_SIZE).Add(" bytes)");
        return false;
    }

    bool CheckLoaderConfigNamesKernel(const LoaderConfig &Config, Message &Error)
    {
        if (Config.FileCount)
            return true;
        Error.Add("loader: ").Add(LOADER_CONFIG_FILE);
        if (Config.CommandLine.Trimmed().Length)
            Error.Add(" names no kernel file (the line after the command line)");
        else
            Error.Add(" is empty (its first line is the command line, the next the kernel file)");
        return false;
    }
}
