#pragma once
// The kernel's boot options, read once from its command line in the hand-off.
#include <boot/binfo.hpp>

// The BootOption bits of every option word found anywhere in CommandLine, as
// a substring (so "xnoconsoley" counts too); a null line has none.
uint32_t ReadBootOptions(const char *CommandLine);
