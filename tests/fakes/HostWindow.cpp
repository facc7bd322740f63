// Host tables hold host addresses, read as they are.
#include <arch/amd64/PagePresence.hpp>

uint64_t PhysicalMemoryWindow() { return 0; }
