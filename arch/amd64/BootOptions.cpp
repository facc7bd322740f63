#include "BootOptions.hpp"

#include <string.hpp>

namespace
{
    // Every word the kernel takes from its command line, and its bit.
    constexpr struct
    {
        const char *Word;
        BootOption Option;
    } BootOptionWords[] = {
        {"noconsole", BootOptionNoConsole},
        {"mortarv1", BootOptionMortarV1},
        {"liballoc11", BootOptionLiballoc11},
    };
}

uint32_t ReadBootOptions(const char *CommandLine)
{
    uint32_t Options = 0;
    if (!CommandLine)
        return Options;
    for (const auto &Entry : BootOptionWords)
        if (strstr(CommandLine, Entry.Word))
            Options |= Entry.Option;
    return Options;
}
