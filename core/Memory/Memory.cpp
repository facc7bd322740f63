// The memory globals, start-up of memory management and the heap's front
// end. No static constructor runs in this kernel: every global here starts
// zero-filled and InitializeMemoryManagement gives them their state.
#include <memory.hpp>

#include <Mortar.hpp>
#include <abi.hpp>
#include <console.hpp>
#include <debug.hpp>
#include <framebuffer_span.hpp>
#include <io.hpp>
#include <liballoc_1_1.hpp>
#include <stacks.hpp>
#include <string.hpp>

Memory::Physical KernelAllocator;
Memory::PageTable *KernelPageTable = nullptr;
Mortar::AllocatorV1 *MortarV1Allocator = nullptr;
static MemoryAllocatorType AllocatorType = None;

void tracepagetable(Memory::PageTable *pt)
{
    for (int i = 0; i < 512; i++)
    {
        Memory::PageDirectoryEntry &E = pt->Entries[i];
        if (!E.Value.Present)
            continue;
        KLog(DebugLevelDebug, "Entry %d: %x %x %x %x %x %x %x %x %x %x %x %p-%#lx", i, E.Value.Present, E.Value.ReadWrite,
             E.Value.UserSupervisor, E.Value.WriteThrough, E.Value.CacheDisable, E.Value.Accessed, E.Value.Dirty,
             E.Value.PageSize, E.Value.Global, E.Value.PageAttributeTable, E.Value.ExecuteDisable,
             reinterpret_cast<void *>(E.GetAddress()), static_cast<unsigned long>(E.Value.raw));
    }
}

// Identity and direct map, the two mappings of each page together: nearly
// all of the boot's time, since each INVLPG may flush the emulator's whole
// TLB and every page the next Map touches is then looked up again. So the
// loop sits in the hot text with Map inlined, and the size lives in a
// register: per page it touches only this code, kva on the start-up
// stack and the four tables.
HOT_TEXT static void MapPhysicalMemory(Memory::Virtual &kva, uint64_t Size, uint64_t VirtualOffsetNormalVMA)
{
    for (uint64_t t = 0; t < Size; t += PAGE_SIZE)
    {
        kva.Map(reinterpret_cast<void *>(t), reinterpret_cast<void *>(t), Memory::PTFlag::RW);
        kva.Map(reinterpret_cast<void *>(VirtualOffsetNormalVMA), reinterpret_cast<void *>(t), Memory::PTFlag::RW);
        VirtualOffsetNormalVMA += PAGE_SIZE;
    }
    // Page 0 leaves the identity map, so a null pointer faults instead of
    // reading physical page 0 (which the frame manager keeps for itself).
    // It is mapped first all the same: the identity map's tables come
    // before the direct map's, in the order the table dump shows.
    kva.Unmap(nullptr);
}

// The start-up itself, on the start-up stack (see below).
static void InitializeMemoryManagement(void *Record)
{
    BootInfo *Info = static_cast<BootInfo *>(Record);
    KLog(DebugLevelTrace, "Initializing Physical Memory Manager");
    KernelAllocator = Memory::Physical();
    KernelAllocator.Init(Info);
    KLog(DebugLevelDebug, "Memory Info: %dMB / %dMB (%dMB reserved)", static_cast<int>(KernelAllocator.GetUsedMemory() >> 20),
         static_cast<int>(KernelAllocator.GetTotalMemory() >> 20), static_cast<int>(KernelAllocator.GetReservedMemory() >> 20));

    AllocatorType = Pages;

    KLog(DebugLevelTrace, "Initializing Virtual Memory Manager");
    // Until the switch the tables are built through the bootloader's direct
    // map, which is sure to cover usable memory; after it, the kernel's own.
    const uint64_t BootWindow = PhysicalMemoryWindow();
    KernelPageTable = static_cast<Memory::PageTable *>(KernelAllocator.RequestPage());
    Memory::PageTable *TopTable = reinterpret_cast<Memory::PageTable *>(reinterpret_cast<uint64_t>(KernelPageTable) + BootWindow);
    memset(TopTable, 0, PAGE_SIZE);

    Memory::Virtual kva(KernelPageTable);
    const KernelImageLayout Image = KernelImageBounds();
    uint64_t VirtualOffsetNormalVMA = DIRECT_MAP_BASE;
    uint64_t BaseKernelMapAddress = reinterpret_cast<uint64_t>(Info->Kernel.PhysicalBase);

    MapPhysicalMemory(kva, Info->Memory.Size, VirtualOffsetNormalVMA);

    // One page past the framebuffer's span, so a base inside a page is
    // covered to its end.
    for (int itrfb = 0; itrfb < MAX_FRAMEBUFFERS; itrfb++)
    {
        const BootInfo::FramebufferInfo &Fb = Info->Framebuffer[itrfb];
        if (Fb.BaseAddress == nullptr)
            break;
        const uint64_t Base = reinterpret_cast<uint64_t>(Fb.BaseAddress);
        // A span that wraps is no framebuffer's: mapped, it would wrap the
        // loop too. The console refuses it with a line of its own.
        uint64_t End;
        if (!FramebufferSpanEnd(Base, Fb.Pitch, Fb.Height, End) || End > ~0ull - PAGE_SIZE)
            continue;
        End += PAGE_SIZE;
        for (uint64_t fb_base = Base; fb_base < End; fb_base += PAGE_SIZE)
            kva.Map(reinterpret_cast<void *>(fb_base + DIRECT_MAP_BASE), reinterpret_cast<void *>(fb_base),
                    Memory::PTFlag::RW | Memory::PTFlag::US);
    }

    // The image is taken to be physically contiguous from PhysicalBase.
    struct
    {
        uint64_t From, To, Flags;
    } const Sections[] = {
        {Image.Start, Image.TextEnd, Memory::PTFlag::RW},
        {Image.TextEnd, Image.DataEnd, Memory::PTFlag::RW},
        {Image.DataEnd, Image.RoDataEnd, Memory::PTFlag::P},
        {Image.RoDataEnd, Image.End, Memory::PTFlag::RW},
    };
    for (const auto &Section : Sections)
        for (uint64_t k = Section.From; k < Section.To; k += PAGE_SIZE)
        {
            // A stack's guard page stays unmapped here as under the
            // bootloader's tables; its frame is still the image's.
            if (!IsStackGuardPage(k))
                kva.Map(reinterpret_cast<void *>(k), reinterpret_cast<void *>(BaseKernelMapAddress), Section.Flags);
            KernelAllocator.LockPage(reinterpret_cast<void *>(BaseKernelMapAddress));
            BaseKernelMapAddress += PAGE_SIZE;
        }

    KLog(DebugLevelDebug, "\nStart: %#llx - Text End: %#llx - RoEnd: %#llx - End: %#llx\nStart Physical: %#llx - End Physical: %#llx",
         static_cast<unsigned long long>(Image.Start), static_cast<unsigned long long>(Image.TextEnd),
         static_cast<unsigned long long>(Image.RoDataEnd), static_cast<unsigned long long>(Image.End),
         static_cast<unsigned long long>(reinterpret_cast<uint64_t>(Info->Kernel.PhysicalBase)),
         static_cast<unsigned long long>(BaseKernelMapAddress - PAGE_SIZE));

    KLog(DebugLevelTrace, "Applying new page table from address %p", static_cast<void *>(KernelPageTable));
    tracepagetable(TopTable);
    ShowKernelTableInWindow(reinterpret_cast<uint64_t>(KernelPageTable), Info->Memory.Size);
    Instructions::WriteCR3(reinterpret_cast<uint64_t>(KernelPageTable));
    SetPhysicalMemoryWindow(DIRECT_MAP_BASE);
    KernelAllocator.MoveBitmap(BootWindow, PhysicalMemoryWindow());
    // The one place the console learns the kernel's map. It has drawn
    // through the bootloader's direct map, at the offset the bootloader
    // chose; from here on through the kernel's own, which need not lie at
    // the same offset, so this is a real move (checked again), not a no-op.
    Console::MoveTo(reinterpret_cast<void *>(reinterpret_cast<uint64_t>(Info->Framebuffer[0].BaseAddress) + DIRECT_MAP_BASE));

    // The heap's back-end as the hand-off read it from the command line.
    if (Info->HandOff.Options & BootOptionMortarV1)
    {
        MortarV1Allocator = new Mortar::AllocatorV1(SegmentHeapBase(), false, false);
        AllocatorType = MortarV1;
        KLog(DebugLevelTrace, "MortarV1 Allocator initialized (%p)", static_cast<void *>(MortarV1Allocator));
    }
    else if (Info->HandOff.Options & BootOptionLiballoc11)
        AllocatorType = liballoc11;
}

// Memory start-up runs on a stack of its own, inside the image, which the
// bootloader and the kernel's own table both map with 4 KiB pages: were the
// stack under a large page, every INVLPG made while the mapping loop's lock
// and spills touch it would flush the emulator's whole TLB.
void InitializeMemoryManagement(BootInfo *Info)
{
    void (*OnStartupStack)(void *) = InitializeMemoryManagement;
    Instructions::CallOnStack(reinterpret_cast<void *>(KernelStackBounds(KernelStackId::Startup).Top), OnStartupStack, Info);
}

// The whole-page back-end's count: (bytes >> 12) + 1, so an exact multiple
// of a page still takes one page more.
static uint64_t WholePagesFor(uint64_t Size) { return (Size >> PAGE_SHIFT) + 1; }

void *HeapMalloc(uint64_t Size)
{
    switch (AllocatorType)
    {
    case Pages:
        return KernelAllocator.RequestPages(WholePagesFor(Size));
    case MortarV1:
        return MortarV1Allocator->Malloc(Size);
    case liballoc11:
        return kliballoc_malloc(Size);
    default:
        __cxa_rethrow();
        return nullptr;
    }
}

void *HeapCalloc(uint64_t n, uint64_t Size)
{
    switch (AllocatorType)
    {
    case Pages:
    {
        uint64_t Bytes = 0;
        if (__builtin_mul_overflow(n, Size, &Bytes))
        {
            KLog(DebugLevelWarning, "HeapCalloc: %lu elements of %lu bytes do not fit in 64 bits.", static_cast<unsigned long>(n),
                 static_cast<unsigned long>(Size));
            return nullptr;
        }
        // Whole pages come back with whatever they held.
        void *Block = KernelAllocator.RequestPages(WholePagesFor(Bytes));
        memset(Block, 0, Bytes);
        return Block;
    }
    case MortarV1:
        return MortarV1Allocator->Calloc(n, Size);
    case liballoc11:
        return kliballoc_calloc(n, Size);
    default:
        __cxa_rethrow();
        return nullptr;
    }
}

// With whole pages nothing records a block's size, so the old block can be
// neither copied nor given back.
void *HeapRealloc(void *Address, uint64_t Size)
{
    switch (AllocatorType)
    {
    case Pages:
        return KernelAllocator.RequestPages(WholePagesFor(Size));
    case MortarV1:
        return MortarV1Allocator->Realloc(Address, Size);
    case liballoc11:
        return kliballoc_realloc(Address, Size);
    default:
        __cxa_rethrow();
        return nullptr;
    }
}

// With whole pages only the block's first page goes back.
void HeapFree(void *Address)
{
    switch (AllocatorType)
    {
    case Pages:
        KernelAllocator.FreePage(Address);
        return;
    case MortarV1:
        MortarV1Allocator->Free(Address);
        return;
    case liballoc11:
        kliballoc_free(Address);
        return;
    default:
        __cxa_rethrow();
        return;
    }
}
