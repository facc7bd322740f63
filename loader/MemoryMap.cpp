#include "MemoryMap.hpp"
#include "Bytes.hpp"
#include <boot/protocols/limine.hpp>

namespace Loader
{
    namespace
    {
        constexpr uint64_t USABLE = LIMINE_MEMMAP_USABLE;

        // Regions the loader hands out merge with their neighbours, as the
        // many small allocations of one kind are one region to the kernel.
        // They are also the kinds the kernel may write to, so they are
        // whole pages.
        bool Mergeable(uint64_t Type) { return Type == USABLE || Type == LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE; }

        // Where firmware entries overlap, the bytes keep the first type of
        // these: whatever the kernel must not touch wins over what it may.
        constexpr uint64_t BY_STRICTNESS[] = {
            LIMINE_MEMMAP_BAD_MEMORY,         LIMINE_MEMMAP_RESERVED,
            LIMINE_MEMMAP_ACPI_NVS,           LIMINE_MEMMAP_ACPI_RECLAIMABLE,
            LIMINE_MEMMAP_FRAMEBUFFER,        LIMINE_MEMMAP_KERNEL_AND_MODULES,
            LIMINE_MEMMAP_BOOTLOADER_RECLAIMABLE, USABLE};
        constexpr int TYPE_COUNT = int(sizeof(BY_STRICTNESS) / sizeof(BY_STRICTNESS[0]));

        // The whole pages an entry touches; the last one ends with the
        // address space.
        uint64_t PageStart(uint64_t Address) { return AlignDown(Address, SMALL_PAGE); }
        uint64_t PageEnd(uint64_t Address) { return Address > ~0ull - (SMALL_PAGE - 1) ? ~0ull : AlignUp(Address, SMALL_PAGE); }
    }

    uint64_t TypeFromMultiboot(uint32_t MultibootType)
    {
        switch (MultibootType)
        {
        case 1: // available
            return LIMINE_MEMMAP_USABLE;
        case 3:
            return LIMINE_MEMMAP_ACPI_RECLAIMABLE;
        case 4:
            return LIMINE_MEMMAP_ACPI_NVS;
        case 5:
            return LIMINE_MEMMAP_BAD_MEMORY;
        default:
            return LIMINE_MEMMAP_RESERVED;
        }
    }

    void MemoryMapBuilder::Insert(const MapEntry &Entry)
    {
        if (Count == Capacity)
        {
            Overflowed = true;
            return;
        }
        Entries[Count++] = Entry;
    }

    void MemoryMapBuilder::RemoveAt(int Index)
    {
        for (int i = Index; i + 1 < Count; i++)
            Entries[i] = Entries[i + 1];
        Count--;
    }

    void MemoryMapBuilder::Sort()
    {
        SortByBase(Entries, Count);
    }

    void MemoryMapBuilder::MergeAdjacent()
    {
        for (int i = 0; i + 1 < Count;)
        {
            MapEntry &A = Entries[i];
            const MapEntry &B = Entries[i + 1];
            if (A.Type == B.Type && Mergeable(A.Type) && B.Base <= A.End())
            {
                if (B.End() > A.End())
                    A.Length = B.End() - A.Base;
                RemoveAt(i + 1);
            }
            else
                i++;
        }
    }

    void MemoryMapBuilder::Carve(uint64_t Base, uint64_t End, uint64_t Type)
    {
        for (int i = 0; i < Count; i++)
        {
            MapEntry E = Entries[i];
            if (E.Type != Type || E.End() <= Base || End <= E.Base)
                continue;
            RemoveAt(i);
            i--;
            if (E.Base < Base)
                Insert({E.Base, Base - E.Base, Type});
            if (End < E.End())
                Insert({End, E.End() - End, Type});
        }
    }

    void MemoryMapBuilder::AddFirmware(uint64_t Base, uint64_t Length, uint64_t Type)
    {
        // End() must not wrap: the last byte of the address space is left
        // out, and an entry with nothing left is no entry.
        if (Length > ~0ull - Base)
            Length = ~0ull - Base;
        if (!Length)
            return;
        Insert({Base, Length, Type});
    }

    void MemoryMapBuilder::Join(uint64_t Type, bool Touching)
    {
        // Sorted by base, every range of Type that touches or overlaps
        // Entries[i] follows it, perhaps behind other kinds of entry.
        Sort();
        for (int i = 0; i < Count; i++)
        {
            if (Entries[i].Type != Type)
                continue;
            for (int j = i + 1; j < Count && (Entries[j].Base < Entries[i].End() || (Touching && Entries[j].Base == Entries[i].End()));)
            {
                if (Entries[j].Type != Type)
                {
                    j++;
                    continue;
                }
                if (Entries[j].End() > Entries[i].End())
                    Entries[i].Length = Entries[j].End() - Entries[i].Base;
                RemoveAt(j);
            }
        }
    }

    // The k-th entry of Type in the array, or -1.
    int MemoryMapBuilder::NthOf(uint64_t Type, int K) const
    {
        for (int i = 0; i < Count; i++)
            if (Entries[i].Type == Type && K-- == 0)
                return i;
        return -1;
    }

    bool MemoryMapBuilder::Normalize()
    {
        // A range the firmware lists twice, or in pieces that overlap, is
        // one range; usable and reclaimable pieces that merely meet inside
        // a page are one too: aligned piece by piece, the page holding the
        // split would be neither.
        for (uint64_t Type : BY_STRICTNESS)
            Join(Type, Mergeable(Type));
        // Each entry takes its bytes out of every less strict one, and the
        // whole pages it touches out of the page-sized kinds: a page that
        // holds reclaimable bytes, even too few to keep, is never usable.
        // Carving moves the less strict entries about but keeps the stricter
        // ones in their order, so they are visited by rank, not by index.
        for (int Strict = 0; Strict + 1 < TYPE_COUNT; Strict++)
            for (int Rank = 0;; Rank++)
            {
                int i = NthOf(BY_STRICTNESS[Strict], Rank);
                if (i < 0)
                    break;
                const MapEntry Over = Entries[i];
                for (int Lesser = Strict + 1; Lesser < TYPE_COUNT; Lesser++)
                {
                    uint64_t Type = BY_STRICTNESS[Lesser];
                    if (Mergeable(Type))
                        Carve(PageStart(Over.Base), PageEnd(Over.End()), Type);
                    else
                        Carve(Over.Base, Over.End(), Type);
                }
            }
        // Then what the kernel may write to shrinks to whole pages, and page
        // 0 is never usable; the other kinds keep their bounds as given.
        for (int i = 0; i < Count; i++)
        {
            MapEntry &E = Entries[i];
            if (!Mergeable(E.Type))
                continue;
            uint64_t Base = AlignUp(E.Type == USABLE && E.Base < SMALL_PAGE ? SMALL_PAGE : E.Base, SMALL_PAGE);
            uint64_t End = AlignDown(E.End(), SMALL_PAGE);
            if (End <= Base)
            {
                RemoveAt(i);
                i--;
                continue;
            }
            E.Base = Base;
            E.Length = End - Base;
        }
        Sort();
        MergeAdjacent();
        return Count > 0;
    }

    void MemoryMapBuilder::Claim(uint64_t Base, uint64_t Length, uint64_t Type)
    {
        uint64_t Start = AlignDown(Base, SMALL_PAGE);
        uint64_t End = AlignUp(Base + Length, SMALL_PAGE);
        if (End <= Start)
            return;
        Carve(Start, End, USABLE);
        Insert({Start, End - Start, Type});
        Sort();
        MergeAdjacent();
    }

    void MemoryMapBuilder::Retype(uint64_t Base, uint64_t Length, uint64_t From, uint64_t To)
    {
        // An empty range holds no page to retype; widened, it would split
        // the entry around it.
        if (!Length || From == To)
            return;
        uint64_t Start = AlignDown(Base, SMALL_PAGE);
        uint64_t End = AlignUp(Base + Length, SMALL_PAGE);
        // Carving moves entries about: start over after each one.
        for (int i = 0; i < Count; i++)
        {
            const MapEntry &E = Entries[i];
            if (E.Type != From || E.End() <= Start || End <= E.Base)
                continue;
            uint64_t Low = E.Base > Start ? E.Base : Start;
            uint64_t High = E.End() < End ? E.End() : End;
            Carve(Low, High, From);
            Insert({Low, High - Low, To});
            i = -1;
        }
        Sort();
        MergeAdjacent();
    }

    uint64_t MemoryMapBuilder::Allocate(uint64_t Size, uint64_t Type, uint64_t Floor, uint64_t Ceiling)
    {
        Size = AlignUp(Size, SMALL_PAGE);
        if (!Size)
            return 0;
        uint64_t Best = 0;
        for (int i = 0; i < Count; i++)
        {
            const MapEntry &E = Entries[i];
            if (E.Type != USABLE)
                continue;
            uint64_t Low = E.Base > Floor ? E.Base : AlignUp(Floor, SMALL_PAGE);
            uint64_t High = AlignDown(E.End() < Ceiling ? E.End() : Ceiling, SMALL_PAGE);
            if (High <= Low || High - Low < Size)
                continue;
            if (High - Size > Best)
                Best = High - Size;
        }
        if (!Best)
            return 0;
        Claim(Best, Size, Type);
        return Overflowed ? 0 : Best;
    }

    void MemoryMapBuilder::AddRaw(uint64_t Base, uint64_t Length, uint64_t Type)
    {
        Insert({Base, Length, Type});
        Sort();
    }

    bool MemoryMapBuilder::LargestGap(uint64_t Ceiling, uint64_t &Base, uint64_t &Length) const
    {
        bool Found = false;
        uint64_t Covered = SMALL_PAGE; // the end of everything so far
        Length = 0;
        for (int i = 0; i <= Count; i++)
        {
            uint64_t Next = i < Count ? Entries[i].Base : Ceiling;
            if (Next > Ceiling)
                Next = Ceiling;
            if (Next > Covered && Next - Covered > Length)
            {
                Base = Covered;
                Length = Next - Covered;
                Found = true;
            }
            if (i < Count && Entries[i].End() > Covered)
                Covered = Entries[i].End();
        }
        return Found;
    }

    bool MemoryMapBuilder::AddFiller(int Wanted, uint64_t Type, uint64_t Ceiling, uint64_t Spacing, uint64_t Length)
    {
        if (Wanted <= 0)
            return true;
        uint64_t GapBase, GapLength;
        if (!LargestGap(Ceiling, GapBase, GapLength))
            return false;
        uint64_t Start = AlignUp(GapBase, 16);
        uint64_t Room = GapBase + GapLength > Start ? GapBase + GapLength - Start : 0;
        uint64_t Step = AlignDown(Room / uint64_t(Wanted) < Spacing ? Room / uint64_t(Wanted) : Spacing, 16);
        if (Step < 16)
            return false;
        uint64_t Size = Length < Step / 2 ? Length : Step / 2;
        for (int i = 0; i < Wanted; i++)
            AddRaw(Start + uint64_t(i) * Step, Size, Type);
        return !Overflowed;
    }

    void DescribeUnreadMap(const MemoryMapBuilder &Map, Message &Line)
    {
        if (Map.Full())
            Line.Add("loader: the firmware's memory map has more than ").AddDecimal(MemoryMapBuilder::Capacity)
                .Add(" entries, more than the loader holds");
        else
            Line.Add("loader: the firmware's memory map is empty");
    }
}
