// Where the link put the image's sections, where the segment heap lives and
// where physical memory is seen.
// The link layout is arch's (kernel.ld), so its symbols are read here and
// nowhere else; host tests, which have no such image, supply their own.
#include <memory.hpp>

#include "PagePresence.hpp"

// The section boundaries the linker script defines; only their addresses
// mean anything.
extern "C" uint64_t _kernel_start[], _kernel_text_end[], _kernel_data_end[], _kernel_rodata_end[], _kernel_end[];

KernelImageLayout KernelImageBounds()
{
    return {reinterpret_cast<uint64_t>(_kernel_start), reinterpret_cast<uint64_t>(_kernel_text_end),
            reinterpret_cast<uint64_t>(_kernel_data_end), reinterpret_cast<uint64_t>(_kernel_rodata_end),
            reinterpret_cast<uint64_t>(_kernel_end)};
}

void *SegmentHeapBase() { return reinterpret_cast<void *>(MORTAR_HEAP_BASE); }

uint64_t PhysicalMemoryWindow() { return DIRECT_MAP_BASE; }
