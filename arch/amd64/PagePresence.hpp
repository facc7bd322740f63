#pragma once
// Whether an address can be read without a page fault in the page table that
// CR3 names, found by walking its levels through the window where physical
// memory is seen. It takes no lock and allocates nothing, so the exception
// report can ask it about any address, whatever was interrupted.
#include <types.hpp>

// Bits 63-47 all equal: the address can be dereferenced without a #GP.
inline bool IsCanonical(uint64_t Address)
{
    const uint64_t Top = Address >> 47;
    return Top == 0 || Top == 0x1FFFF;
}

// What a reader of memory it does not own asks before each read.
class MappedMemory
{
public:
    // Every byte of [Address, Address + Size) lies on a present page. A
    // range that runs past the top of the address space is never held.
    virtual bool Holds(uint64_t Address, uint64_t Size) const = 0;

protected:
    ~MappedMemory() = default;
};

class PagePresence final : public MappedMemory
{
    uint64_t Root; // the top table's physical address; 0 names none
    uint64_t Window;

public:
    explicit PagePresence(uint64_t Cr3);
    // Every level down to the page has P set; a 1 GiB or 2 MiB page ends
    // the walk early.
    bool Present(uint64_t Address) const;
    bool Holds(uint64_t Address, uint64_t Size) const override;
};
