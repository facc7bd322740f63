// Host tables hold host addresses, read as they are, and lie anywhere: the
// one map entry shows every frame a host address can have.
#include <arch/amd64/PagePresence.hpp>

uint64_t PhysicalMemoryWindow() { return 0; }

namespace
{
    BootInfo::MemoryInfo HostMemory = {{{nullptr, 1ULL << 56, Usable}}, 1, 1ULL << 56};
    WindowExtent Shown = {0, 0, &HostMemory};
}

WindowExtent &PhysicalWindowExtent() { return Shown; }
