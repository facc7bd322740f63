// A test image: the whole kernel, with the heap entry points the self-test
// reaches wrapped at link time (--wrap), so that a heap that breaks in one
// way can be seen to fail the self-test. The command line picks the fault;
// with none of the words below every call goes through unchanged.
//   null-heap              HeapMalloc returns null
//   null-after-first-probe HeapMalloc returns null once the first 4096-byte
//                          block has been given
//   leak-sized-delete      the sized operator delete frees nothing
//   leak-array-delete      operator delete[] frees nothing
//   leak-one-page          FreePage frees nothing
//   leak-page-runs         FreePages frees nothing
//   leak-small-blocks      HeapFree keeps a block asked for with fewer than
//                          1024 bytes
//   leak-odd-arrays        operator delete[] keeps an array of an odd size
// Faults start once the kernel has its own copy of the boot record, which
// is just before the self-test.
// The misuse words make a caller misuse memory, each once, before the
// self-test's first allocation (the last one: after its last free). The
// kernel must refuse each with its line and go on as if nothing happened.
//   misuse-free-reserved-page  FreePage of 0x1234 and of the image's first page
//   misuse-free-inner-page     FreePage of an address inside a page it holds
//   misuse-lock-past-total     LockPage and LockPages past the memory total
//   misuse-heap-free-inside    HeapFree of a pointer inside a live block and
//                              of a stack address
//   misuse-heap-free-twice     HeapFree of the same block twice
//   misuse-heap-overrun        zeros over the next block's header, then a
//                              HeapMalloc
#include <boot/binfo.hpp>
#include <debug.hpp>
#include <kernel.hpp>
#include <memory.hpp>
#include <string.hpp>
#include <types.hpp>

EXTERNC void *__real__Z10HeapMallocm(uint64_t Size);
EXTERNC void __real__Z8HeapFreePv(void *Address);
EXTERNC void *__real__Znam(size_t Size);
EXTERNC void __real__ZdlPvm(void *Pointer, size_t Size);
EXTERNC void __real__ZdaPv(void *Pointer);
EXTERNC void __real__ZN6Memory8Physical8FreePageEPv(void *This, void *Address);
EXTERNC void __real__ZN6Memory8Physical9FreePagesEPvm(void *This, void *Address, uint64_t Count);

namespace
{
    bool Asked(const char *Fault) { return bInfo != nullptr && strstr(bInfo->Kernel.CommandLine, Fault) != nullptr; }

    // The self-test frees each churn block before it takes the next, so the
    // last block of a kind is the one its free hands back.
    void *LastSmallBlock = nullptr;
    void *LastOddArray = nullptr;
    bool FirstProbeGiven = false;
    void *LastTestBlock = nullptr; // the self-test's last block to go back

    inline char *Bytes(void *Pointer) { return static_cast<char *>(Pointer); }

    // Each misuse logs what the test reads back: the addresses and counts
    // that show whether anything changed.
    void MisuseBeforeTheTest()
    {
        if (Asked("misuse-free-reserved-page"))
        {
            KernelAllocator.FreePage(reinterpret_cast<void *>(0x1234));
            KernelAllocator.FreePage(bInfo->Kernel.PhysicalBase);
            void *Page = KernelAllocator.RequestPage();
            KernelAllocator.FreePage(Page);
            KLog(DebugLevelTrace, "Misuse: the next page is %p", Page);
        }
        if (Asked("misuse-free-inner-page"))
        {
            void *Held = KernelAllocator.RequestPage();
            KernelAllocator.FreePage(Bytes(Held) + 16);
            void *Next = KernelAllocator.RequestPage();
            KLog(DebugLevelTrace, "Misuse: held %p, then given %p", Held, Next);
            KernelAllocator.FreePage(Next);
            KernelAllocator.FreePage(Held);
        }
        if (Asked("misuse-lock-past-total"))
        {
            // The bitmap's last bit: past the total whenever the total is
            // not a whole number of bitmap pages, as on every PC map.
            const uint64_t Bits = ((bInfo->Memory.Size >> 15) + 4095) / 4096 * 4096 * 8;
            void *Past = reinterpret_cast<void *>((Bits - 1) * PAGE_SIZE);
            const uint64_t Before = KernelAllocator.GetFreeMemory();
            KernelAllocator.LockPage(Past);
            KernelAllocator.LockPages(Past, 1);
            KLog(DebugLevelTrace, "Misuse: free %lu bytes before, %lu after", static_cast<unsigned long>(Before),
                 static_cast<unsigned long>(KernelAllocator.GetFreeMemory()));
        }
        if (Asked("misuse-heap-free-inside"))
        {
            void *Block = __real__Z10HeapMallocm(64);
            alignas(16) char OnTheStack[64] = {};
            __real__Z8HeapFreePv(Bytes(Block) + 16);
            __real__Z8HeapFreePv(OnTheStack + 32);
            asm volatile("" : : "r"(OnTheStack) : "memory");
            __real__Z8HeapFreePv(Block);
        }
        if (Asked("misuse-heap-free-twice"))
        {
            void *Before = __real__Z10HeapMallocm(64);
            void *Block = __real__Z10HeapMallocm(64);
            void *After = __real__Z10HeapMallocm(64);
            __real__Z8HeapFreePv(Block);
            __real__Z8HeapFreePv(Block);
            __real__Z8HeapFreePv(Before);
            __real__Z8HeapFreePv(After);
        }
    }

    void MisuseAfterTheTest()
    {
        if (Asked("misuse-heap-overrun"))
        {
            void *Block = __real__Z10HeapMallocm(64);
            __real__Z10HeapMallocm(64);
            __real__Z10HeapMallocm(64);
            memset(Bytes(Block) + 64, 0, 32);
            KLog(DebugLevelTrace, "Misuse: zeros over the header at %p", static_cast<void *>(Bytes(Block) + 64));
            __real__Z10HeapMallocm(16);
            KLog(DebugLevelTrace, "Misuse: the heap went on");
        }
    }
}

EXTERNC void *__wrap__Z10HeapMallocm(uint64_t Size)
{
    static bool MisuseDone = false;
    if (bInfo != nullptr && !MisuseDone)
    {
        MisuseDone = true;
        MisuseBeforeTheTest();
    }
    if (Asked("null-heap") || (Asked("null-after-first-probe") && FirstProbeGiven))
        return nullptr;
    void *Block = __real__Z10HeapMallocm(Size);
    if (Size == 4096)
        FirstProbeGiven = Asked("null-after-first-probe");
    if (Size < 1024)
        LastSmallBlock = Block;
    if (Size == 1569)
        LastTestBlock = Block; // the fourth block held across the passes
    return Block;
}

EXTERNC void __wrap__Z8HeapFreePv(void *Address)
{
    if (!(Asked("leak-small-blocks") && Address != nullptr && Address == LastSmallBlock))
        __real__Z8HeapFreePv(Address);
    if (Address != nullptr && Address == LastTestBlock)
        MisuseAfterTheTest();
}

EXTERNC void *__wrap__Znam(size_t Size)
{
    void *Array = __real__Znam(Size);
    if (Size % 2 == 1)
        LastOddArray = Array;
    return Array;
}

EXTERNC void __wrap__ZN6Memory8Physical8FreePageEPv(void *This, void *Address)
{
    if (!Asked("leak-one-page"))
        __real__ZN6Memory8Physical8FreePageEPv(This, Address);
}

EXTERNC void __wrap__ZN6Memory8Physical9FreePagesEPvm(void *This, void *Address, uint64_t Count)
{
    if (!Asked("leak-page-runs"))
        __real__ZN6Memory8Physical9FreePagesEPvm(This, Address, Count);
}

EXTERNC void __wrap__ZdlPvm(void *Pointer, size_t Size)
{
    if (!Asked("leak-sized-delete"))
        __real__ZdlPvm(Pointer, Size);
}

EXTERNC void __wrap__ZdaPv(void *Pointer)
{
    if (!Asked("leak-array-delete") && !(Asked("leak-odd-arrays") && Pointer != nullptr && Pointer == LastOddArray))
        __real__ZdaPv(Pointer);
}
