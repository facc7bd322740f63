#pragma once
// Builds the memory map the kernel gets: the firmware's map cleaned up
// (usable and reclaimable memory 4 KiB aligned, page 0 never usable, no two
// entries over the same byte), then carved by what the loader claims. Also the
// loader's page allocator: it hands out usable memory top-down and records
// it in the same map, so the map stays true.
#include "Text.hpp"
#include <stdint.h>

namespace Loader
{
    struct MapEntry
    {
        uint64_t Base;
        uint64_t Length;
        uint64_t Type; // the protocol's memory-map types

        uint64_t End() const { return Base + Length; }
    };

    // Multiboot memory types to the protocol's.
    uint64_t TypeFromMultiboot(uint32_t MultibootType);

    class MemoryMapBuilder
    {
    public:
        static constexpr int Capacity = 1280;

    private:
        int Count = 0;
        bool Overflowed = false;
        // Last, so that a write past the end leaves the object, where a
        // sanitizer sees it, instead of landing on the count.
        MapEntry Entries[Capacity] = {};

        void Insert(const MapEntry &Entry);
        void RemoveAt(int Index);
        // Takes [Base, End) out of every entry of Type.
        void Carve(uint64_t Base, uint64_t End, uint64_t Type);
        void Sort();
        void MergeAdjacent();
        // Makes overlapping entries of Type one, and touching ones when
        // Touching is set.
        void Join(uint64_t Type, bool Touching);
        int NthOf(uint64_t Type, int K) const;

    public:
        // Firmware entries, in any order and overlapping as they come.
        void AddFirmware(uint64_t Base, uint64_t Length, uint64_t Type);
        // Once all firmware entries are in: usable and bootloader-reclaimable
        // memory shrinks to whole pages (page 0 never usable), entries of one
        // type that overlap become one, and where types overlap the stricter
        // keeps the bytes (and, against those two, the whole pages). False
        // when no entry is left: the map holds no memory at all.
        bool Normalize();

        // Records [Base, Base + Length) (widened to whole pages) as Type,
        // taking it out of usable memory. For ranges that need not lie in
        // usable memory (the framebuffer) use it the same way.
        void Claim(uint64_t Base, uint64_t Length, uint64_t Type);

        // The parts of [Base, Base + Length) (widened to whole pages) that
        // are From become To; the rest stays as it is. An empty range
        // changes nothing.
        void Retype(uint64_t Base, uint64_t Length, uint64_t From, uint64_t To);

        // The highest Size bytes (whole pages) of usable memory lying in
        // [Floor, Ceiling), claimed as Type. 0 when nothing fits.
        uint64_t Allocate(uint64_t Size, uint64_t Type, uint64_t Floor, uint64_t Ceiling);

        // Adds a non-usable entry as is, without touching the others (for
        // entries placed in a gap).
        void AddRaw(uint64_t Base, uint64_t Length, uint64_t Type);

        // The largest gap between entries (not counting page 0) that lies
        // wholly below Ceiling. False when there is none.
        bool LargestGap(uint64_t Ceiling, uint64_t &Base, uint64_t &Length) const;

        // Count entries of Type, each Length bytes (at most) and Spacing
        // apart (or closer when the gap is small), in the largest gap below
        // Ceiling: harmless entries where nothing is. False when they do not fit.
        bool AddFiller(int Count, uint64_t Type, uint64_t Ceiling, uint64_t Spacing, uint64_t Length);

        bool Full() const { return Overflowed; }
        int Size() const { return Count; }
        const MapEntry &operator[](int Index) const { return Entries[Index]; }
    };

    // The refusal line for a firmware map that Map could not take: more
    // entries than it holds, or none at all.
    void DescribeUnreadMap(const MemoryMapBuilder &Map, Message &Line);
}
