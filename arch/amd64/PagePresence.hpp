#pragma once
// Whether an address can be read without a page fault in the page table that
// CR3 names, found by walking its levels through the window where physical
// memory is seen. It takes no lock and allocates nothing, so the exception
// report can ask it about any address, whatever was interrupted.
#include <boot/binfo.hpp>
#include <types.hpp>

// Bits 63-47 all equal: the address can be dereferenced without a #GP.
inline bool IsCanonical(uint64_t Address)
{
    const uint64_t Top = Address >> 47;
    return Top == 0 || Top == 0x1FFFF;
}

// Which frames the window shows, by the table in force: the kernel's own
// maps the pages below the memory total; a bootloader's the first 4 GiB and
// the map's usable, bootloader-reclaimable, kernel-and-module and
// framebuffer entries. A frame a table names is read only if shown: a wild
// entry must not fault the walk that checks it.
struct WindowExtent
{
    uint64_t KernelRoot;                 // the kernel's table; 0 until it is in force
    uint64_t KernelLimit;                // under it, the frames below this
    const BootInfo::MemoryInfo *BootMap; // under any other; null until the record is built
    bool Shows(uint64_t Root, uint64_t Frame) const;
};
// What start-up has told so far: the boot record sets BootMap, memory
// start-up the kernel's table. Zero-filled storage shows the first 4 GiB.
WindowExtent &PhysicalWindowExtent();

// What a reader of memory it does not own asks before each read.
class PagePresence
{
    uint64_t Root; // the top table's physical address; 0 names none
    uint64_t Window;
    WindowExtent Extent;

public:
    explicit PagePresence(uint64_t Cr3, const WindowExtent &Extent = PhysicalWindowExtent());
    // Every level down to the page has P set; a 1 GiB or 2 MiB page ends
    // the walk early.
    bool Present(uint64_t Address) const;
    // Every byte of [Address, Address + Size) lies on a present page. A
    // range that runs past the top of the address space is never held; an
    // empty range, with no byte to read, always is.
    bool Holds(uint64_t Address, uint64_t Size) const;
};
