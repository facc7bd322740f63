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
    // The file's largest size: 8 KiB, every byte of it.
    constexpr uint64_t MAX_LOADER_CONFIG_SIZE = 8192;

    struct LoaderConfig
    {
        Text CommandLine;
        Text Files[MAX_CONFIG_FILES];
        int FileCount;
    };

    // Blank file lines are skipped. False, with the refusal line, when there
    // are more files than fit.
    bool ParseLoaderConfig(Text Whole, LoaderConfig &Result, Message &Error);

    // False, with the refusal line, when a file of Size bytes is too large.
    bool CheckLoaderConfigSize(uint64_t Size, Message &Error);
    // False, with the refusal line, when the parsed file names no kernel:
    // it is empty, or holds a command line alone.
    bool CheckLoaderConfigNamesKernel(const LoaderConfig &Config, Message &Error);
}
