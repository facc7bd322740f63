#pragma once
// Memory management: the paging formats, the physical page-frame manager,
// the page-table mapper and the kernel heap's front end.
#include <bitmap.hpp>
#include <boot/binfo.hpp>
#include <io.hpp>
#include <lock.hpp>
#include <types.hpp>

namespace Mortar
{
    class AllocatorV1;
}

// Where physical memory is seen: before the kernel's own table, the
// bootloader's direct map at the offset it handed over; after it, the
// kernel's direct map. Host tests, whose tables hold host addresses, see it
// at 0 throughout.
uint64_t PhysicalMemoryWindow();
void SetPhysicalMemoryWindow(uint64_t Offset);

namespace Memory
{
    // One bit of a page-table entry (x86-64 four-level paging, 4 KiB pages).
    enum PTFlag : uint64_t
    {
        P = 1ULL << 0,
        RW = 1ULL << 1,
        US = 1ULL << 2,
        PWT = 1ULL << 3,
        PCD = 1ULL << 4,
        A = 1ULL << 5,
        D = 1ULL << 6,
        PS = 1ULL << 7,
        G = 1ULL << 8,
        AVL0 = 1ULL << 9,
        AVL1 = 1ULL << 10,
        AVL2 = 1ULL << 11,
        PAT = 1ULL << 12,
        AVL3 = 1ULL << 52,
        AVL4 = 1ULL << 53,
        AVL5 = 1ULL << 54,
        AVL6 = 1ULL << 55,
        AVL7 = 1ULL << 56,
        AVL8 = 1ULL << 57,
        AVL9 = 1ULL << 58,
        PK0 = 1ULL << 59,
        PK1 = 1ULL << 60,
        PK2 = 1ULL << 61,
        PK3 = 1ULL << 62,
        XD = 1ULL << 63
    };

    union PDEData
    {
        // Read only (the table dump); every operation works on raw.
        struct
        {
            bool Present : 1;
            bool ReadWrite : 1;
            bool UserSupervisor : 1;
            bool WriteThrough : 1;
            bool CacheDisable : 1;
            bool Accessed : 1;
            bool Dirty : 1;
            bool PageSize : 1;
            bool Global : 1;
            uint8_t Available1 : 3;
            bool PageAttributeTable : 1;
            uint64_t Reserved : 39;
            uint32_t Available2 : 7;
            uint16_t ProtectionKey : 4;
            bool ExecuteDisable : 1;
        };
        uint64_t raw;
    };
    static_assert(sizeof(PDEData) == 8, "a page-table entry is one 64-bit word");

    struct PageDirectoryEntry
    {
        PDEData Value;

        void AddFlag(uint64_t Flag) { Value.raw |= Flag; }
        void RemoveFlags(uint64_t Flag) { Value.raw &= ~Flag; }
        void ClearFlags() { Value.raw = 0; }
        void SetFlag(uint64_t Flag, bool Enabled)
        {
            Value.raw &= ~Flag;
            if (Enabled)
                Value.raw |= Flag;
        }
        bool GetFlag(uint64_t Flag) { return (Value.raw & Flag) != 0; }
        // The flag bits (0-11 and 52-63) without the frame number.
        uint64_t GetFlag() { return Value.raw & 0xFFF0000000000FFF; }
        // Takes and returns a frame number (physical address >> 12).
        void SetAddress(uint64_t Address)
        {
            Address &= 0xFFFFFFFFFF;
            Value.raw &= 0xFFF0000000000FFF;
            Value.raw |= (Address << 12);
        }
        uint64_t GetAddress() { return (Value.raw >> 12) & 0xFFFFFFFFFF; }
    };
    static_assert(sizeof(PageDirectoryEntry) == 8);

    struct PageTable
    {
        PageDirectoryEntry Entries[512];
    } __attribute__((aligned(4096)));
    static_assert(sizeof(PageTable) == 4096, "a page table fills one page");

    // Where each level's table index starts in an address, top level first:
    // nine bits each, down to the page offset.
    constexpr int PAGE_TABLE_INDEX_SHIFTS[4] = {39, 30, 21, 12};

    class Physical
    {
    private:
        friend class PhysicalTestAccess; // host tests look at the hint and the bitmap

        LockClass MemoryLock;
        // The bytes the four counters share out: the pages Init counts (the
        // map's total in whole pages, one more for its last part, no more
        // than the bitmap holds), so it may differ from PagesBelowTotal's
        // pages. The counters' own name is kept.
        uint64_t TotalMemory = 0;
        uint64_t FreeMemory = 0;
        uint64_t ReservedMemory = 0;
        uint64_t UsedMemory = 0;
        uint64_t PageBitmapIndex = 0;
        Bitmap PageBitmap{}; // empty until Init, as in a zero-filled object
        // The pages that hold a byte below the memory map's total: the only
        // ones the kernel maps.
        // The bitmap's last storage page may describe pages past them.
        uint64_t PagesBelowTotal = 0;
        // The record Init was given; it lives as long as the kernel. A free
        // is held against its map. Null when the state was set by hand.
        const BootInfo *Record = nullptr;
        // Where the bitmap's storage lies in physical memory, whichever
        // window its buffer is seen through.
        uint64_t BitmapPhysical = 0;

        // The pages that hold Bytes bytes from a page's start, the last one
        // perhaps in part.
        static constexpr uint64_t PagesHolding(uint64_t Bytes) { return Bytes / PAGE_SIZE + (Bytes % PAGE_SIZE != 0); }
        // The page index a search for free pages stops at: PagesBelowTotal or
        // the bitmap's end, whichever comes first.
        uint64_t SearchEnd() const
        {
            const uint64_t Bits = PageBitmap.Size * 8;
            return PagesBelowTotal < Bits ? PagesBelowTotal : Bits;
        }

        // Whether the page is one Init released or could release: below the
        // memory total, in a Usable entry, above the first MiB, outside the
        // bitmap's storage and the kernel image. No other page is ever
        // handed out.
        bool HandsOut(uint64_t Index) const;

        void ReservePage(void *Address);
        // ClearFirst: every bit of the bitmap is cleared before the range is
        // reserved (start-up, on storage that may hold anything).
        void ReservePages(void *Address, uint64_t PageCount, bool ClearFirst = false);
        void UnreservePage(void *Address);
        void UnreservePages(void *Address, uint64_t PageCount);

    public:
        uint64_t GetTotalMemory();
        uint64_t GetFreeMemory();
        uint64_t GetReservedMemory();
        uint64_t GetUsedMemory();

        bool SwapPage(void *Address);
        bool SwapPages(void *Address, uint64_t PageCount);
        bool UnswapPage(void *Address);
        bool UnswapPages(void *Address, uint64_t PageCount);

        void LockPage(void *Address);
        void LockPages(void *Address, uint64_t PageCount);

        void *RequestPage();
        void *RequestPages(uint64_t Count);
        void FreePage(void *Address);
        void FreePages(void *Address, uint64_t Count);

        void Init(BootInfo *Info);
        // The bitmap's pages, seen through another physical memory window.
        void MoveBitmap(uint64_t FromWindow, uint64_t ToWindow);
        Physical();
        ~Physical();
    };

    class Virtual
    {
    private:
        friend class VirtualTestAccess; // host tests use the indexer

        LockClass MemoryLock;
        PageTable *Table = nullptr; // physical, as CR3 holds it
        // Where the tables' physical pages are reached, fixed when the
        // mapper is made.
        uint64_t Window;

        PageTable *Reach(uint64_t Physical) const { return reinterpret_cast<PageTable *>(Physical + Window); }

        class PageMapIndexer
        {
        public:
            uint64_t PDP_i;
            uint64_t PD_i;
            uint64_t PT_i;
            uint64_t P_i;
            PageMapIndexer(uint64_t VirtualAddress)
                : PDP_i((VirtualAddress >> PAGE_TABLE_INDEX_SHIFTS[0]) & 0x1FF),
                  PD_i((VirtualAddress >> PAGE_TABLE_INDEX_SHIFTS[1]) & 0x1FF),
                  PT_i((VirtualAddress >> PAGE_TABLE_INDEX_SHIFTS[2]) & 0x1FF),
                  P_i((VirtualAddress >> PAGE_TABLE_INDEX_SHIFTS[3]) & 0x1FF)
            {
            }
        };

        PageTable *LastLevelTable(const PageMapIndexer &Index, uint64_t Flags, bool Create);
        // The walk's rare ends, kept out of line and off the mapping loop's
        // pages: a fresh table linked into Entry, and the report of a missing
        // top table on behalf of Operation.
        PageTable *LinkNewTable(PageDirectoryEntry &Entry, uint64_t Flags);
        void NoPageTable(const char *Operation);

    public:
        void Map(void *VirtualAddress, void *PhysicalAddress, uint64_t Flags);
        void Map(void *VirtualAddress, void *PhysicalAddress, uint64_t PageCount, uint64_t Flags);
        void Unmap(void *VirtualAddress);
        void Unmap(void *VirtualAddress, uint64_t PageCount);

        Virtual(PageTable *Table = nullptr);
        ~Virtual();
    };

    // The walk and the one-page Map are inline: start-up maps every page of
    // memory twice, and in its loop a Map costs no call, no stack-guard read
    // and no code page beyond the loop's own unless a table must be made.

    // The last-level table that holds the page Index names. With Create, a
    // missing table on the way down is taken, zeroed and linked with P plus
    // Flags; an existing entry is followed as it is (its flags not widened).
    // Without Create, null where the path ends.
    inline __attribute__((always_inline)) PageTable *
    Virtual::LastLevelTable(const PageMapIndexer &Index, uint64_t Flags, bool Create)
    {
        const uint64_t UpperIndices[3] = {Index.PDP_i, Index.PD_i, Index.PT_i};
        PageTable *Level = Reach(reinterpret_cast<uint64_t>(Table));
#pragma GCC unroll 3
        for (uint64_t EntryIndex : UpperIndices)
        {
            PageDirectoryEntry PDE = Level->Entries[EntryIndex];
            if (PDE.GetFlag(PTFlag::P)) [[likely]]
            {
                Level = Reach(PDE.GetAddress() << PAGE_SHIFT);
                continue;
            }
            if (!Create)
                return nullptr;
            Level = LinkNewTable(Level->Entries[EntryIndex], Flags);
        }
        return Level;
    }

    // One walk, one INVLPG, no logging, no work beyond the entries it touches.
    inline __attribute__((always_inline)) void Virtual::Map(void *VirtualAddress, void *PhysicalAddress, uint64_t Flags)
    {
        SmartLock Lock(MemoryLock);
        if (Table == nullptr) [[unlikely]]
        {
            NoPageTable("Map");
            return;
        }

        PageMapIndexer Index(reinterpret_cast<uint64_t>(VirtualAddress));
        PageTable *Level = LastLevelTable(Index, Flags, true);
        PageDirectoryEntry PDE = Level->Entries[Index.P_i];
        PDE.SetAddress(reinterpret_cast<uint64_t>(PhysicalAddress) >> PAGE_SHIFT);
        PDE.SetFlag(PTFlag::P, true);
        PDE.AddFlag(Flags);
        Level->Entries[Index.P_i] = PDE;

        Instructions::Invlpg(VirtualAddress);
    }
}

enum MemoryAllocatorType : uint32_t
{
    None = 0,
    Pages = 1,
    MortarV1 = 2,
    liballoc11 = 3
};

extern Memory::Physical KernelAllocator;
extern Memory::PageTable *KernelPageTable;
extern Mortar::AllocatorV1 *MortarV1Allocator;

// Where the link put the kernel image's sections (page-aligned virtual
// addresses). The kernel takes them from its linker symbols
// (arch/amd64/ImageLayout); host tests, which have no such image, supply
// their own.
struct KernelImageLayout
{
    uint64_t Start;
    uint64_t TextEnd;
    uint64_t DataEnd;
    uint64_t RoDataEnd;
    uint64_t End;
};
KernelImageLayout KernelImageBounds();
// The kernel's table at Root is about to be in force, its direct map holding
// [0, MappedBytes) rounded up to whole pages: from then on an exception
// report's page walk reads its tables only there (arch/amd64/PagePresence).
void ShowKernelTableInWindow(uint64_t Root, uint64_t MappedBytes);
// The segment heap's base: MORTAR_HEAP_BASE in the kernel, a window the
// host can reach in host tests.
void *SegmentHeapBase();

void InitializeMemoryManagement(BootInfo *Info);
void tracepagetable(Memory::PageTable *pt);

void *HeapMalloc(uint64_t Size);
void *HeapCalloc(uint64_t n, uint64_t Size);
void *HeapRealloc(void *Address, uint64_t Size);
void HeapFree(void *Address);

// Host tests only, and defined only in their build (tests/host), so the
// image carries no way to change the back-end: the kernel sets it once,
// during InitializeMemoryManagement, and never again.
MemoryAllocatorType HeapAllocatorTypeForTesting();
void SetHeapAllocatorTypeForTesting(MemoryAllocatorType Type);
