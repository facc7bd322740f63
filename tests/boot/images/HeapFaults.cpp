// A test image: the whole kernel, with the heap entry points the self-test
// reaches wrapped at link time (--wrap), so that a heap that breaks in one
// way can be seen to fail the self-test. The command line picks the fault;
// with none of the words below every call goes through unchanged.
//   null-heap            HeapMalloc returns null
//   leak-sized-delete    the sized operator delete frees nothing
//   leak-array-delete    operator delete[] frees nothing
// Faults start once the kernel has its own copy of the boot record, which
// is just before the self-test.
#include <boot/binfo.hpp>
#include <kernel.hpp>
#include <string.hpp>
#include <types.hpp>

EXTERNC void *__real__Z10HeapMallocm(uint64_t Size);
EXTERNC void __real__ZdlPvm(void *Pointer, size_t Size);
EXTERNC void __real__ZdaPv(void *Pointer);

namespace
{
    bool Asked(const char *Fault) { return bInfo != nullptr && strstr(bInfo->Kernel.CommandLine, Fault) != nullptr; }
}

EXTERNC void *__wrap__Z10HeapMallocm(uint64_t Size)
{
    return Asked("null-heap") ? nullptr : __real__Z10HeapMallocm(Size);
}

EXTERNC void __wrap__ZdlPvm(void *Pointer, size_t Size)
{
    if (!Asked("leak-sized-delete"))
        __real__ZdlPvm(Pointer, Size);
}

EXTERNC void __wrap__ZdaPv(void *Pointer)
{
    if (!Asked("leak-array-delete"))
        __real__ZdaPv(Pointer);
}
