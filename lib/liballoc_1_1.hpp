#pragma once
// Our liballoc-compatible allocator: the kernel heap's third back-end. Its
// entry points carry the k prefix so they never take the C library's names.
#include <lock.hpp>
#include <types.hpp>

// Hooks the host provides (lib/liballocimpl).
EXTERNC int liballoc_lock();
EXTERNC int liballoc_unlock();
EXTERNC void *liballoc_alloc(size_t Pages);
EXTERNC int liballoc_free(void *Address, size_t Pages);

// The allocator's only lock, taken and released through the two hooks above.
extern LockClass liballocLock;

// Entry points of the allocator (lib/liballoc_1_1).
EXTERNC void *kliballoc_malloc(size_t Size);
EXTERNC void kliballoc_free(void *Block);
EXTERNC void *kliballoc_calloc(size_t Count, size_t Size);
EXTERNC void *kliballoc_realloc(void *Block, size_t Size);

namespace Liballoc
{
    // For host tests only, and defined only in their build (tests/host): in
    // the kernel nothing reads the figures back or forgets the runs.

    // The figures the allocator's summary prints.
    struct Statistics
    {
        uint64_t SystemBytes; // held in page runs taken from liballoc_alloc
        uint64_t InUseBytes;  // sum of the sizes asked for by live blocks
        uint64_t Warnings;
        uint64_t Errors;
        uint64_t PossibleOverruns;
        uint64_t Runs; // page runs held
    };
    Statistics ReadStatistics();

    // Forgets every run (without giving it back) and zeroes the counters, as
    // on a fresh boot.
    void ResetForTesting();
}
