#pragma once
// What the loader is told under UEFI, in one text file on its volume
// (/loader.txt): the first line as the multiboot command line (the kernel's
// command line, " -- ", the loader's options), then one line per file as a
// multiboot module string (the file's name, then its command line); the
// first file is the kernel.
#include "Options.hpp"

namespace Loader
{
    constexpr const char *LOADER_CONFIG_FILE = "loader.txt";
    // The kernel and its modules together, as many as multiboot's list holds.
    constexpr int MAX_CONFIG_FILES = 64;

    struct LoaderConfig
    {
        Text CommandLine;
        Text Files[MAX_CONFIG_FILES];
        int FileCount;
    };

    // Blank file lines are skipped. False, with the refusal line, when there
    // are more files than fit.
    bool ParseLoaderConfig(Text Whole, LoaderConfig &Result, Message &Error);
}
