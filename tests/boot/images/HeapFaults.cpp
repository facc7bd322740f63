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
#include <boot/binfo.hpp>
#include <kernel.hpp>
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
}

EXTERNC void *__wrap__Z10HeapMallocm(uint64_t Size)
{
    if (Asked("null-heap") || (Asked("null-after-first-probe") && FirstProbeGiven))
        return nullptr;
    void *Block = __real__Z10HeapMallocm(Size);
    if (Size == 4096)
        FirstProbeGiven = Asked("null-after-first-probe");
    if (Size < 1024)
        LastSmallBlock = Block;
    return Block;
}

EXTERNC void __wrap__Z8HeapFreePv(void *Address)
{
    if (!(Asked("leak-small-blocks") && Address != nullptr && Address == LastSmallBlock))
        __real__Z8HeapFreePv(Address);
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
