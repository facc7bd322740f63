// Our liballoc-compatible allocator. Small blocks come in size classes and
// are carved from shared page runs; each class keeps a LIFO free list, so a
// freed block is exactly what the next request of its class gets. A block
// above the largest class gets a run of its own. A run whose blocks are all
// free goes back to the host at once.
#include <liballoc_1_1.hpp>

#include <debug.hpp>
#include <string.hpp>

namespace
{
    constexpr uint64_t l_pageSize = 4096;
    constexpr uint64_t l_pageCount = 16; // the smallest run asked of the host

    // Distinct top bytes, so an overrun into the low bytes of a live magic
    // is told apart from a block that was freed before.
    constexpr uint32_t LiveMagic = 0xc0ffee11;
    constexpr uint32_t FreeMagic = 0x5eed0f7e;
    constexpr uint32_t RunMagic = 0x7a11ab1e;
    constexpr uint32_t ReleasedRunMagic = 0x0dead000;

    // In front of every block's payload.
    struct BlockHeader
    {
        uint32_t Magic;
        uint16_t Class;     // size class, or LargeClass for a block alone in its run
        uint16_t Unused;
        uint32_t Requested; // bytes asked for; a large block's run keeps its own
        uint32_t RunOffset; // from the run's first byte to this header
    };
    static_assert(sizeof(BlockHeader) == 16, "payloads stay 16-byte aligned");
    static_assert(offsetof(BlockHeader, Magic) == 0, "an overrun of the block before meets the magic first");
    static_assert(offsetof(BlockHeader, Class) == 4);
    static_assert(offsetof(BlockHeader, Requested) == 8);
    static_assert(offsetof(BlockHeader, RunOffset) == 12);

    // A free block's payload links it into its class's free list.
    struct FreeLinks
    {
        BlockHeader *Next;
        BlockHeader *Prev;
    };
    static_assert(sizeof(FreeLinks) == 16, "the smallest class holds the links");

    // At the first byte of every run.
    struct RunHeader
    {
        uint32_t Magic;
        uint32_t Unused;
        RunHeader *Next; // shared runs, newest first
        RunHeader *Prev;
        uint64_t Pages;
        uint64_t Carved;     // bytes from the run's start given to headers and blocks
        uint64_t LiveBlocks;
        uint64_t LargeRequested; // the one block's size in a large run
        uint64_t Padding; // to 64 bytes
    };
    static_assert(sizeof(RunHeader) == 64, "the first block header stays 16-byte aligned");
    static_assert(offsetof(RunHeader, Next) == 8);
    static_assert(offsetof(RunHeader, Pages) == 24);
    static_assert(offsetof(RunHeader, Carved) == 32);
    static_assert(offsetof(RunHeader, LiveBlocks) == 40);
    static_assert(offsetof(RunHeader, LargeRequested) == 48);

    // 16-byte steps to 128, then four steps per power of two up to 32 KiB.
    constexpr uint16_t ClassCount = 40;
    constexpr uint16_t LargeClass = 0xffff;
    constexpr uint64_t LargestClassSize = 32768;

    constexpr uint16_t ClassOf(uint64_t Size) // 1 <= Size <= LargestClassSize
    {
        if (Size <= 128)
            return static_cast<uint16_t>((Size + 15) / 16 - 1);
        const uint64_t Below = Size - 1;
        const unsigned Power = 63 - __builtin_clzll(Below);
        return static_cast<uint16_t>(8 + (Power - 7) * 4 + ((Below >> (Power - 2)) & 3));
    }

    constexpr uint64_t ClassSize(uint16_t Class)
    {
        if (Class < 8)
            return (Class + 1) * 16ULL;
        const unsigned Power = 7 + (Class - 8) / 4;
        return (1ULL << Power) + ((Class - 8) % 4 + 1) * (1ULL << (Power - 2));
    }

    constexpr bool ClassesFit()
    {
        for (uint64_t Size = 1; Size <= LargestClassSize; Size++)
        {
            const uint16_t Class = ClassOf(Size);
            if (Class >= ClassCount || ClassSize(Class) < Size || (Class > 0 && ClassSize(Class - 1) >= Size))
                return false;
        }
        return ClassSize(ClassCount - 1) == LargestClassSize;
    }
    static_assert(ClassesFit(), "every size maps to the smallest class that holds it");
    static_assert(sizeof(RunHeader) + sizeof(BlockHeader) + LargestClassSize <= l_pageCount * l_pageSize,
                  "a fresh run holds a block of every class");

    // Past this the page count of a large run would not fit in 64 bits.
    constexpr uint64_t LargestRequest = ~0ULL - l_pageSize - sizeof(RunHeader) - sizeof(BlockHeader);

    // Zero-filled at start: no constructor runs in the kernel.
    struct KitState
    {
        BlockHeader *FreeLists[ClassCount];
        RunHeader *Runs;
        uint64_t SystemBytes;
        uint64_t InUseBytes;
        uint64_t Warnings;
        uint64_t Errors;
        uint64_t PossibleOverruns;
        uint64_t RunCount;
    };
    KitState Kit;

    // Holds the kit's lock through the host hooks for one scope.
    class KitLock
    {
    public:
        KitLock() { liballoc_lock(); }
        ~KitLock() { liballoc_unlock(); }
        KitLock(const KitLock &) = delete;
        KitLock &operator=(const KitLock &) = delete;
    };

#define KitMessage(Format, ...) KLogPlain(DebugLevelTrace, Format, ##__VA_ARGS__)

    // The kit's texts print addresses with %x.
    inline unsigned Hex(const void *Address) { return static_cast<unsigned>(reinterpret_cast<uint64_t>(Address)); }

    inline uint8_t *Bytes(void *Pointer) { return static_cast<uint8_t *>(Pointer); }
    inline FreeLinks *LinksOf(BlockHeader *Block) { return reinterpret_cast<FreeLinks *>(Block + 1); }
    inline RunHeader *RunOf(BlockHeader *Block) { return reinterpret_cast<RunHeader *>(Bytes(Block) - Block->RunOffset); }
    inline uint64_t RunBytes(const RunHeader *Run) { return Run->Pages * l_pageSize; }

    void PushFree(BlockHeader *Block)
    {
        BlockHeader *&Head = Kit.FreeLists[Block->Class];
        LinksOf(Block)->Next = Head;
        LinksOf(Block)->Prev = nullptr;
        if (Head)
            LinksOf(Head)->Prev = Block;
        Head = Block;
    }

    void UnlinkFree(BlockHeader *Block)
    {
        FreeLinks *Links = LinksOf(Block);
        if (Links->Prev)
            LinksOf(Links->Prev)->Next = Links->Next;
        else
            Kit.FreeLists[Block->Class] = Links->Next;
        if (Links->Next)
            LinksOf(Links->Next)->Prev = Links->Prev;
    }

    RunHeader *TakeRun(uint64_t Pages)
    {
        RunHeader *Run = static_cast<RunHeader *>(liballoc_alloc(Pages));
        if (Run == nullptr)
        {
            Kit.Warnings++;
            KitMessage("liballoc: WARNING: liballoc_alloc( %i ) return NULL\n", static_cast<int>(Pages));
            return nullptr;
        }
        Run->Magic = RunMagic;
        Run->Next = Run->Prev = nullptr;
        Run->Pages = Pages;
        Run->Carved = sizeof(RunHeader);
        Run->LiveBlocks = 0;
        Run->LargeRequested = 0;
        Kit.SystemBytes += Pages * l_pageSize;
        Kit.RunCount++;
        return Run;
    }

    void GiveBackRun(RunHeader *Run)
    {
        Run->Magic = ReleasedRunMagic;
        Kit.SystemBytes -= RunBytes(Run);
        Kit.RunCount--;
        liballoc_free(Run, Run->Pages);
    }

    void LinkSharedRun(RunHeader *Run)
    {
        Run->Prev = nullptr;
        Run->Next = Kit.Runs;
        if (Kit.Runs)
            Kit.Runs->Prev = Run;
        Kit.Runs = Run;
    }

    void UnlinkSharedRun(RunHeader *Run)
    {
        if (Run->Prev)
            Run->Prev->Next = Run->Next;
        else
            Kit.Runs = Run->Next;
        if (Run->Next)
            Run->Next->Prev = Run->Prev;
    }

    // Every block of an emptied run is on a free list; they go with the run.
    void RetireSharedRun(RunHeader *Run)
    {
        for (uint64_t Offset = sizeof(RunHeader); Offset < Run->Carved;)
        {
            BlockHeader *Block = reinterpret_cast<BlockHeader *>(Bytes(Run) + Offset);
            UnlinkFree(Block);
            Offset += sizeof(BlockHeader) + ClassSize(Block->Class);
        }
        UnlinkSharedRun(Run);
        GiveBackRun(Run);
    }

    BlockHeader *CarveFrom(RunHeader *Run, uint16_t Class)
    {
        BlockHeader *Block = reinterpret_cast<BlockHeader *>(Bytes(Run) + Run->Carved);
        Block->Class = Class;
        Block->Unused = 0;
        Block->RunOffset = static_cast<uint32_t>(Run->Carved);
        Run->Carved += sizeof(BlockHeader) + ClassSize(Class);
        return Block;
    }

    BlockHeader *Carve(uint16_t Class)
    {
        const uint64_t Need = sizeof(BlockHeader) + ClassSize(Class);
        for (RunHeader *Run = Kit.Runs; Run; Run = Run->Next)
            if (RunBytes(Run) - Run->Carved >= Need)
                return CarveFrom(Run, Class);
        RunHeader *Run = TakeRun(l_pageCount);
        if (Run == nullptr)
            return nullptr;
        LinkSharedRun(Run);
        return CarveFrom(Run, Class);
    }

    void *AllocateSmall(uint64_t Size)
    {
        const uint16_t Class = ClassOf(Size);
        BlockHeader *Block = Kit.FreeLists[Class];
        if (Block)
            UnlinkFree(Block);
        else if ((Block = Carve(Class)) == nullptr)
            return nullptr;
        RunOf(Block)->LiveBlocks++;
        Block->Magic = LiveMagic;
        Block->Requested = static_cast<uint32_t>(Size);
        Kit.InUseBytes += Size;
        return Block + 1;
    }

    void *AllocateLarge(uint64_t Size)
    {
        const uint64_t Used = sizeof(RunHeader) + sizeof(BlockHeader) + Size;
        uint64_t Pages = (Used + l_pageSize - 1) / l_pageSize;
        if (Pages < l_pageCount)
            Pages = l_pageCount;
        RunHeader *Run = TakeRun(Pages);
        if (Run == nullptr)
            return nullptr;
        Run->LargeRequested = Size;
        Run->LiveBlocks = 1;
        BlockHeader *Block = CarveFrom(Run, 0);
        Run->Carved = Used;
        Block->Class = LargeClass;
        Block->Requested = 0;
        Block->Magic = LiveMagic;
        Kit.InUseBytes += Size;
        return Block + 1;
    }

    uint64_t RequestedOf(BlockHeader *Block)
    {
        return Block->Class == LargeClass ? RunOf(Block)->LargeRequested : Block->Requested;
    }

    void SetRequested(BlockHeader *Block, uint64_t Size)
    {
        Kit.InUseBytes = Kit.InUseBytes - RequestedOf(Block) + Size;
        if (Block->Class == LargeClass)
            RunOf(Block)->LargeRequested = Size;
        else
            Block->Requested = static_cast<uint32_t>(Size);
    }

    // A header that is ours by its magic must also sit where its run says.
    bool PlacedInItsRun(BlockHeader *Block)
    {
        if (Block->Class == LargeClass)
        {
            if (Block->RunOffset != sizeof(RunHeader))
                return false;
        }
        else if (Block->Class >= ClassCount || Block->RunOffset < sizeof(RunHeader) || Block->RunOffset % 16 != 0)
            return false;
        const RunHeader *Run = RunOf(Block);
        if (Run->Magic != RunMagic)
            return false;
        const uint64_t Payload = Block->Class == LargeClass ? Run->LargeRequested : ClassSize(Block->Class);
        return Block->RunOffset + sizeof(BlockHeader) + Payload <= Run->Carved && Run->Carved <= RunBytes(Run);
    }

    // The header of a live block, or null once the misuse is reported.
    BlockHeader *LiveHeader(void *Block, void *Caller)
    {
        const uint64_t Address = reinterpret_cast<uint64_t>(Block);
        if (Address % 16 != 0 || Address < sizeof(RunHeader) + sizeof(BlockHeader))
        {
            Kit.Errors++;
            KitMessage("liballoc: ERROR: Bad PREFIX(free)( %x ) called from %x\n", Hex(Block), Hex(Caller));
            return nullptr;
        }
        BlockHeader *Header = static_cast<BlockHeader *>(Block) - 1;
        if (Header->Magic == FreeMagic)
        {
            Kit.Errors++;
            KitMessage("liballoc: ERROR: multiple PREFIX(free)() attempt on %x from %x.\n", Hex(Block), Hex(Caller));
            return nullptr;
        }
        if (Header->Magic != LiveMagic && (Header->Magic >> 24) == (LiveMagic >> 24))
        {
            // The block before wrote past its end into this magic's low bytes.
            Kit.PossibleOverruns++;
            KitMessage("liballoc: ERROR: Possible 1-3 byte overrun for magic %x != %x\n", Header->Magic, LiveMagic);
            return nullptr;
        }
        if (Header->Magic != LiveMagic || !PlacedInItsRun(Header))
        {
            Kit.Errors++;
            KitMessage("liballoc: ERROR: Bad PREFIX(free)( %x ) called from %x\n", Hex(Block), Hex(Caller));
            return nullptr;
        }
        return Header;
    }

    void Release(BlockHeader *Block)
    {
        RunHeader *Run = RunOf(Block);
        Kit.InUseBytes -= RequestedOf(Block);
        Block->Magic = FreeMagic;
        if (Block->Class == LargeClass)
        {
            GiveBackRun(Run);
            return;
        }
        PushFree(Block);
        if (--Run->LiveBlocks == 0)
            RetireSharedRun(Run);
    }

    void Summary()
    {
        KitMessage("liballoc: ------ Memory data ---------------\n");
        KitMessage("liballoc: System memory allocated: %i bytes\n", static_cast<int>(Kit.SystemBytes));
        KitMessage("liballoc: Memory in used (malloc'ed): %i bytes\n", static_cast<int>(Kit.InUseBytes));
        KitMessage("liballoc: Warning count: %i\n", static_cast<int>(Kit.Warnings));
        KitMessage("liballoc: Error count: %i\n", static_cast<int>(Kit.Errors));
        KitMessage("liballoc: Possible overruns: %i\n", static_cast<int>(Kit.PossibleOverruns));
    }
}

EXTERNC void *kliballoc_malloc(size_t Size)
{
    void *Caller = __builtin_return_address(0);
    {
        KitLock Lock;
        if (Size != 0)
        {
            void *Block = nullptr;
            if (Size <= LargestClassSize)
                Block = AllocateSmall(Size);
            else if (Size <= LargestRequest)
                Block = AllocateLarge(Size);
            if (Block)
                return Block;
            Kit.Warnings++;
            KitMessage("liballoc: WARNING: PREFIX(malloc)( %i ) returning NULL.\n", static_cast<int>(Size));
            Summary();
            return nullptr;
        }
        Kit.Warnings++;
        KitMessage("liballoc: WARNING: alloc( 0 ) called from %x\n", Hex(Caller));
    }
    return kliballoc_malloc(1);
}

EXTERNC void kliballoc_free(void *Block)
{
    void *Caller = __builtin_return_address(0);
    KitLock Lock;
    if (Block == nullptr)
    {
        Kit.Warnings++;
        KitMessage("liballoc: WARNING: PREFIX(free)( NULL ) called from %x\n", Hex(Caller));
        return;
    }
    BlockHeader *Header = LiveHeader(Block, Caller);
    if (Header)
        Release(Header);
}

EXTERNC void *kliballoc_calloc(size_t Count, size_t Size)
{
    // A wrapped product would hand out a block far smaller than asked for.
    size_t Total = 0;
    if (__builtin_mul_overflow(Count, Size, &Total))
        return nullptr;
    void *Block = kliballoc_malloc(Total);
    if (Block)
        memset(Block, 0, Total);
    return Block;
}

EXTERNC void *kliballoc_realloc(void *Block, size_t Size)
{
    void *Caller = __builtin_return_address(0);
    if (Size == 0)
    {
        if (Block)
            kliballoc_free(Block);
        return nullptr;
    }
    if (Block == nullptr)
        return kliballoc_malloc(Size);

    uint64_t Keep = 0;
    {
        KitLock Lock;
        BlockHeader *Header = LiveHeader(Block, Caller);
        if (Header == nullptr)
            return nullptr;
        Keep = RequestedOf(Header);
        if (Keep >= Size)
        {
            SetRequested(Header, Size);
            return Block;
        }
    }

    void *Moved = kliballoc_malloc(Size);
    if (Moved == nullptr)
        return nullptr; // the old block stays as it was
    memcpy(Moved, Block, Keep);
    kliballoc_free(Block);
    return Moved;
}
