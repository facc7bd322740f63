// The four hooks the liballoc-compatible allocator needs from the kernel: its
// lock, and whole pages from the page-frame manager. Physical memory is
// mapped at its own address, so a frame's address is the pointer.
#include <liballoc_1_1.hpp>

#include <memory.hpp>

LockClass liballocLock;

EXTERNC int liballoc_lock() { return liballocLock.Lock(); }

EXTERNC int liballoc_unlock() { return liballocLock.Unlock(); }

EXTERNC void *liballoc_alloc(size_t Pages) { return KernelAllocator.RequestPages(Pages); }

EXTERNC int liballoc_free(void *Address, size_t Pages)
{
    KernelAllocator.FreePages(Address, Pages);
    return 0;
}
