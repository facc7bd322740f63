/*
 * Gives host tests a stretch of low memory that stands in for physical memory, and answers in the
 * host's way the layout questions the kernel code asks. Mapping happens at most once per range,
 * tracked by one flag each; wiping keeps the mapping and drops its contents. StartKernelAllocator
 * ties the steps together: boot record, memory map, mapped and zeroed arena, then a new
 * KernelAllocator, which FreshKernelPageTable needs before it can take a page. Setup failures
 * abort with a message.
 */
#include "HostArena.hpp"
#include "FakeHardware.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <sys/mman.h>

#include <arch/amd64/PagePresence.hpp>

namespace
{
    void MapFixed(uint64_t Base, uint64_t Size, bool &Done, const char *What)
    {
        if (Done)
            return;
        // MAP_FIXED_NOREPLACE refuses to cover an existing mapping. A kernel that doesn't know the
        // flag takes Base as a hint only, so the result is compared with Base and not just with
        // MAP_FAILED.
        void *Result = mmap(reinterpret_cast<void *>(Base), Size, PROT_READ | PROT_WRITE,
                            MAP_FIXED_NOREPLACE | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (Result != reinterpret_cast<void *>(Base))
        {
            // Without the arena every later step would fault somewhere
            // obscure; stop here with the reason instead.
            std::fprintf(stderr, "HostArena: cannot map the %s at %#llx (%#llx bytes): %s\n", What,
                         static_cast<unsigned long long>(Base), static_cast<unsigned long long>(Size),
                         Result == MAP_FAILED ? std::strerror(errno) : "placed elsewhere");
            std::abort();
        }
        Done = true;
    }

    void Discard(uint64_t Base, uint64_t Size, bool Done)
    {
        // On a private anonymous mapping MADV_DONTNEED makes the next access see zero pages. A
        // range not mapped yet is skipped, so Wipe() before Map() does nothing.
        if (Done && madvise(reinterpret_cast<void *>(Base), Size, MADV_DONTNEED) != 0)
        {
            std::fprintf(stderr, "HostArena: madvise failed: %s\n", std::strerror(errno));
            std::abort();
        }
    }

    bool ArenaMapped = false;
    bool WindowMapped = false;
}

namespace HostArena
{
    KernelImageLayout Image = ExampleImage;

    void Map() { MapFixed(Start, Length, ArenaMapped, "arena"); }
    void Wipe() { Discard(Start, Length, ArenaMapped); }

    void FreshHeapWindow()
    {
        MapFixed(HeapWindow, HeapWindowLength, WindowMapped, "heap window");
        Discard(HeapWindow, HeapWindowLength, WindowMapped);
    }

    BootInfo &FreshBootInfo()
    {
        static BootInfo Info;
        std::memset(&Info, 0, sizeof(Info));
        return Info;
    }

    void FillMemoryMap(BootInfo &Info, const MapEntry *Entries, size_t Count)
    {
        if (Count > MAX_MEMORY_ENTRIES)
        {
            std::fprintf(stderr, "HostArena: %zu memory-map entries, at most %d fit\n", Count, MAX_MEMORY_ENTRIES);
            std::abort();
        }
        uint64_t Index = 0;
        uint64_t Total = 0;
        for (const MapEntry &E : std::span(Entries, Count))
        {
            Info.Memory.Entry[Index].BaseAddress = reinterpret_cast<void *>(E.Base);
            Info.Memory.Entry[Index].Length = E.Length;
            Info.Memory.Entry[Index].Type = E.Type;
            Total += E.Length;
            Index++;
        }
        Info.Memory.Entries = Index;
        Info.Memory.Size = Total;
    }

    void FillArenaMemoryMap(BootInfo &Info, uint64_t UsableLength)
    {
        if (UsableLength > Length)
            UsableLength = Length;
        // With UsableLength 0x200000 the entries are [0, 0x100000) Reserved and [0x100000,
        // 0x300000) Usable, and Memory.Size becomes 0x300000.
        FillMemoryMap(Info, {{0, Start, Reserved}, {Start, UsableLength, Usable}});
    }

    void StartKernelAllocator(uint64_t UsableLength)
    {
        BootInfo &Info = FreshBootInfo();
        FillArenaMemoryMap(Info, UsableLength);
        // Mapped and wiped before Init, so the new allocator starts over zeroed memory. Pages
        // taken from an earlier allocator lose their contents here, and KernelPageTable keeps its
        // old value until FreshKernelPageTable runs.
        Map();
        Wipe();
        KernelAllocator = Memory::Physical();
        KernelAllocator.Init(&Info);
    }

    Memory::PageTable *FreshKernelPageTable()
    {
        void *Page = KernelAllocator.RequestPage();
        std::memset(Page, 0, PAGE_SIZE);
        KernelPageTable = static_cast<Memory::PageTable *>(Page);
        return KernelPageTable;
    }

    bool Contains(uint64_t Address, uint64_t Size)
    {
        // Written with subtractions so that no sum can wrap: 16 bytes at 0x400ffff0 end exactly at
        // the arena's end and pass, 17 do not.
        return Address >= Start && Size <= Length && Address - Start <= Length - Size;
    }
}

KernelImageLayout KernelImageBounds() { return HostArena::Image; }

static_assert(KernelStackCount == 5, "one initializer per kernel stack");
StackBounds HostArena::Stacks[KernelStackCount] = {ExampleStacks[0], ExampleStacks[1], ExampleStacks[2],
                                                  ExampleStacks[3], ExampleStacks[4]};

void HostArena::ResetStacks() { std::copy(std::begin(ExampleStacks), std::end(ExampleStacks), Stacks); }

StackBounds KernelStackBounds(KernelStackId Id) { return HostArena::Stacks[static_cast<size_t>(Id)]; }

void *SegmentHeapBase() { return reinterpret_cast<void *>(HostArena::HeapWindow); }

// Host tables hold host addresses, read as they are.
uint64_t PhysicalMemoryWindow() { return 0; }
uint64_t HostArena::WindowSet = 0;
size_t HostArena::Cr3WritesBeforeWindowSet = 0;
void SetPhysicalMemoryWindow(uint64_t Offset)
{
    HostArena::WindowSet = Offset;
    // Lets a test tell whether the window was set before or after a CR3 write: 0 means none came
    // first.
    HostArena::Cr3WritesBeforeWindowSet = FakeHardware::Cr3Writes().size();
}
